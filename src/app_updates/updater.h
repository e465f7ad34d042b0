// The updater: asks the update endpoint whether a newer version is offered, reads the manifest
// strictly, applies the version rule and picks the platform entry. Failures are values of
// `UpdaterError`, whose kinds the update check tells apart.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_updates/minisign.h"
#include "records/update_metadata.h"
#include "platform/installer_launcher.h"
#include "platform/update_target.h"
#include "runtime/result.h"
#include "runtime/rfc3339.h"

namespace desktop::services::api_client {
class CurlTransport;
}

namespace desktop::app_updates {

// An RFC 3339 date and time with the offset it was written with.
using PublicationDate = runtime::Rfc3339Fields;

Result<PublicationDate> parse_rfc3339(std::string_view text);
// "2025-03-04 9:05:00.0 +00:00:00": the offset as written, nothing converted.
std::string date_text(const PublicationDate& date);

// The HTTP client's error.
struct HttpError {
  enum class Kind : std::uint8_t { Builder, Request, Body };
  Kind kind = Kind::Request;
  std::string url;  // empty when no address was involved
  std::string cause;
  bool timed_out = false;       // a time limit passed, anywhere in the exchange
  bool connect_failed = false;  // no connection could be set up

  std::string message() const;
  // HttpError { kind: Request, url: "…", cause: "…" }
  std::string debug() const;
};

struct UpdaterError {
  enum class Kind : std::uint8_t {
    NoEndpoints,
    ExecutableLocation,
    ExtractLocation,
    Url,
    Http,
    Manifest,
    NoRelease,
    PlatformEntry,
    Network,
    Version,
    Signature,
    InvalidBinary,
    BinaryNotFound,
    TempDir,
    Archive,
    Io,
  };
  Kind kind = Kind::NoRelease;
  std::string detail;                      // the carried text, where the kind carries one
  std::optional<HttpError> http;           // Kind::Http
  std::vector<std::string> keys;           // Kind::PlatformEntry: the candidates
  std::optional<MinisignError> signature;  // Kind::Signature

  static UpdaterError of(Kind kind, std::string detail = {});
  static UpdaterError of_http(HttpError error);

  // What the page is told; a Network message is framed by backquotes.
  std::string message() const;
  // The kind's name, with its data in parentheses: Http(HttpError { … }), NoRelease.
  std::string debug() const;
};

// The offered update, with everything downloading and installing need.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<PublicationDate> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  std::string target;
  std::string pubkey;
  nlohmann::json manifest;
};

records::UpdateMetadata metadata_of(const Update& update);

using CheckResult = Result<std::optional<Update>, UpdaterError>;
using InstallResult = Result<void, UpdaterError>;

// The download's progress: each body piece with the announced length, then the end of the body.
struct DownloadProgress {
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_finish;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // No update when the endpoint has none or offers nothing newer.
  virtual boost::asio::awaitable<CheckResult> check() = 0;
  // Downloads the package (no byte for `stall_limit` fails it; 0 for no limit), verifies its
  // signature and starts its installer, after which the program ends. Cancelling the awaiting
  // coroutine abandons the transfer; nothing is installed then.
  virtual boost::asio::awaitable<InstallResult> download_and_install(
      const Update& update, DownloadProgress progress, std::chrono::seconds stall_limit) = 0;
};

// What the install step needs of the program around the installer's start.
struct InstallHooks {
  std::string product_name;
  std::vector<std::string> program_args;  // the program's own arguments after the executable
  std::shared_ptr<platform::InstallerLauncher> launcher;
  // The bounded pre-exit step and the shell's release of its windows, before the launch.
  std::function<void()> before_launch;
  // Ends the process once the installer has started; tests return from it.
  std::function<void(int)> end_process;
};

inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // address templates with {{target}}, {{arch}}, …
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;
  std::string user_agent;  // "name/version"
  // A silent server must not hold a check for ever: no connection within this time, or no byte
  // for the stall limit, ends the request as a time-out.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_limit{120};
};

// The configuration of this build: its endpoint and key, and the package version.
UpdaterConfig deployment_updater_config(std::string current_version);

// The endpoint with its placeholders filled, in the fixed order of the eight patterns.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const platform::UpdateIdentity& identity);

// The platform keys tried in order: target-arch-kind (unless the kind is unknown), target-arch.
std::vector<std::string> platform_candidates(const platform::UpdateIdentity& identity);

// The updater over the libcurl transport; `transport` may be null (one is made at first use).
std::shared_ptr<Updater> make_http_updater(
    UpdaterConfig config, std::shared_ptr<platform::UpdateTarget> target,
    std::shared_ptr<services::api_client::CurlTransport> transport = nullptr,
    InstallHooks hooks = {});

// The install step of verified bytes: the installer (from a zip archive or the bytes themselves)
// written into a new temporary folder, the hooks' pre-exit step, the launch, the end. Defined in
// install_package.cpp, beside the steps it takes.
InstallResult install_package(std::span<const std::uint8_t> bytes, const Update& update,
                              const InstallHooks& hooks);

}  // namespace desktop::app_updates
