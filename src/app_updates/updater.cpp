/*
 * Finds, downloads and verifies application updates over HTTP. A check fills in each endpoint's
 * address, asks the endpoints in order until one yields a readable manifest, compares its version
 * with the running one and picks the entry for this platform. The resulting Update carries the
 * address, signature and public key that a later download needs, so the two calls share no state
 * but the configuration and a lazily made transport. Failures become UpdaterError values, which
 * render as a plain message or as debug text. The manifest readers, date formatting and address
 * filling are free functions around that class.
 */
#include "app_updates/updater.h"

#include <array>
#include <fstream>
#include <mutex>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app_updates/semver.h"
#include "context/deployment.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "runtime/strict_json.h"
#include "services/api_client/curl_transport.h"

using desktop::records::UpdateMetadata;

namespace desktop::app_updates {

namespace {

namespace sj = runtime::strict_json;
using services::api_client::CurlTransport;
using services::api_client::HttpRequest;
using services::api_client::HttpResponse;
using services::api_client::TransportFault;

constexpr std::string_view kTarget = "desktop_lib::app_updates::updater";

// ---- the manifest ----

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// The decoded release description. `version` is already in normal form, as read_version leaves it.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<PublicationDate> pub_date;
  // Unset and empty differ: without a table the top-level url and signature are used, while an
  // empty table offers no platform and ends the check in a PlatformEntry error.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

std::string debug_text(const PlatformEntry& e) {
  return runtime::DebugStruct("PlatformEntry")
      .field("url", e.url)
      .field("signature", e.signature)
      .finish();
}

// Dates and platforms are rendered to text first, then the whole is put together. The platform
// table is built by hand as {"key": PlatformEntry..., ...}.
std::string debug_text(const Manifest& m) {
  std::optional<std::string> date;
  if (m.pub_date) date = date_text(*m.pub_date);
  std::optional<std::string> platforms;
  if (m.platforms) {
    std::string out = "{";
    for (std::size_t i = 0; i < m.platforms->size(); ++i) {
      const auto& [key, entry] = (*m.platforms)[i];
      out += (i ? ", " : "") + runtime::debug_quoted(key) + ": " + debug_text(entry);
    }
    platforms = out + "}";
  }
  auto out = runtime::DebugStruct("Manifest")
                 .field("version", m.version)
                 .field("notes", m.notes)
                 .field("pub_date", date)
                 .field("url", m.url)
                 .field("signature", m.signature)
                 .finish();
  // The platform table is already rendered; insert it as it is, not quoted again.
  if (platforms) out.insert(out.size() - 2, ", platforms: Some(" + *platforms + ")");
  return out;
}

// The address must have a scheme and no fragment, which is what an absolute URI means. `out` is
// written before the test, so after a failure it holds the refused text.
Status read_absolute_url(const sj::Value& v, std::string_view field, std::string& out) {
  if (auto s = sj::read(v, out); !s) return s;
  auto parsed = boost::urls::parse_absolute_uri(out);
  if (!parsed)
    return Err(fmt::format("invalid value for `{}`: {}", field, parsed.error().message()));
  return {};
}

// A field read by a function of its own; the manifest is kept whole, so nothing is left out.
template <class Read>
sj::Field field(std::string_view key, sj::Presence presence, Read read,
                std::string_view alias = {}) {
  return {key, presence, std::move(read), sj::Keep{}, alias};
}

// Both fields are required, so an entry without a signature is an error and not an unsigned
// package.
Status read_platform_entry(const sj::Value& v, PlatformEntry& entry) {
  return sj::read_struct(
      v, {"struct PlatformEntry", "", true},
      {field("url", sj::Presence::Required,
             [&](const sj::Value& url) { return read_absolute_url(url, "url", entry.url); }),
       sj::required("signature", entry.signature)});
}

// Entries by key; a repeated key: the later entry stands, as in any map.
Status read_platforms(const sj::Value& v,
                      std::optional<std::vector<std::pair<std::string, PlatformEntry>>>& out) {
  if (v.kind == sj::Value::Kind::Null) return {};
  if (v.kind != sj::Value::Kind::Object) return Err(sj::invalid_type(v, "a map"));
  // Makes the table exist even when the object has no members, which keeps an empty table apart
  // from a missing one.
  out.emplace();
  // One unreadable entry fails the whole manifest, even if it belongs to another platform or a
  // later repeat of its key would have replaced it.
  for (const auto& [name, item] : v.members) {
    PlatformEntry entry;
    if (auto s = read_platform_entry(item, entry); !s) return s;
    // With keys a, b, a the first a is dropped and the last is appended, giving b, a. Unique keys
    // are what let check() search the table without stopping at the first match.
    std::erase_if(*out, [&](const auto& p) { return p.first == name; });
    out->emplace_back(name, std::move(entry));
  }
  return {};
}

// The version with its leading "v"s dropped, in its normal form.
Status read_version(const sj::Value& v, std::string& out) {
  std::string text;
  if (auto s = sj::read(v, text); !s) return s;
  // Only a view into `text`, moved past each lower-case v: "vv1.2.3" becomes "1.2.3", whereas
  // "V1.2.3" is left as it is and refused by the strict parser.
  std::string_view bare = text;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  auto parsed = parse_semver(bare);
  if (!parsed) return Err(parsed.error());
  out = to_string(*parsed);
  return {};
}

// A null date counts as absent, but a date that is present and malformed rejects the manifest.
Status read_pub_date(const sj::Value& v, std::optional<PublicationDate>& out) {
  std::optional<std::string> text;
  if (auto s = sj::read(v, text); !s) return s;
  if (!text) return {};
  auto date = parse_rfc3339(*text);
  if (!date) return Err("invalid value for `pub_date`: " + date.error());
  out = *date;
  return {};
}

// `name` stands for `version`; given beside it, it is a repeat of it.
Result<Manifest> read_manifest(const sj::Value& v) {
  Manifest m;
  using P = sj::Presence;
  auto read =
      sj::read_struct(v, {"struct Manifest", "", true},
                      {field(
                           "version", P::Required,
                           [&](const sj::Value& x) { return read_version(x, m.version); }, "name"),
                       sj::optional("notes", m.notes),
                       field("pub_date", P::Optional,
                             [&](const sj::Value& x) { return read_pub_date(x, m.pub_date); }),
                       field("platforms", P::Optional,
                             [&](const sj::Value& x) { return read_platforms(x, m.platforms); }),
                       field("url", P::Optional,
                             [&](const sj::Value& x) -> Status {
                               if (x.kind == sj::Value::Kind::Null) return {};
                               // Read into a local first, so that m.url is set only by an address
                               // that passed the test.
                               std::string url;
                               if (auto s = read_absolute_url(x, "url", url); !s) return s;
                               m.url = std::move(url);
                               return {};
                             }),
                       sj::optional("signature", m.signature)});
  if (!read) return Err(read.error());
  return m;
}

// The top-level address and signature serve every key when there are no platform entries. They
// are asked for only once the version is newer: a manifest offering nothing newer needs neither.
Status check_top_level(const Manifest& m) {
  // With a platform table present the top-level fields are not needed, even if the table turns out
  // to lack this platform.
  if (m.platforms) return {};
  if (!m.url) return Err(std::string("the `url` field was not set on the updater response"));
  if (!m.signature)
    return Err(std::string("the `signature` field was not set on the updater response"));
  return {};
}

// ---- the request ----

std::string percent_encode_version(std::string_view version) {
  // Escapes control characters, DEL and the plus sign, which many servers read as a space in a
  // query. "1.2.3+build.5" becomes "1.2.3%2Bbuild.5".
  std::string out;
  // The bytes are taken as unsigned because a signed char of 0x80 or above would be negative, pass
  // the test against 0x20 and be escaped.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The search resumes after the inserted value, so a value that contains the pattern is not
// replaced again. `pattern` must not be empty: an empty one matches at each position and the loop
// would not end.
void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  for (auto pos = text.find(pattern); pos != std::string::npos;
       pos = text.find(pattern, pos + value.size()))
    text.replace(pos, pattern.size(), value);
}

// The timeout and connection flags come from the response's fault, whichever kind the caller
// passes.
HttpError http_error_of(HttpError::Kind kind, std::string url, const HttpResponse& r,
                        std::string cause) {
  HttpError e;
  e.kind = kind;
  e.url = std::move(url);
  e.cause = std::move(cause);
  e.timed_out = r.fault == TransportFault::TimedOut;
  e.connect_failed = r.fault == TransportFault::ConnectFailed;
  return e;
}

std::string_view http_kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "Builder";
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Body:
      return "Body";
  }
  return "Request";
}

// The Updater that talks to real endpoints. The configuration is not changed after construction;
// the transport is the one member filled in later, under the mutex.
class HttpUpdater final : public Updater {
 public:
  HttpUpdater(UpdaterConfig config, std::shared_ptr<platform::UpdateTarget> target,
              std::shared_ptr<CurlTransport> transport, InstallHooks hooks)
      : config_(std::move(config)),
        target_(std::move(target)),
        transport_(std::move(transport)),
        hooks_(std::move(hooks)) {}

  // `update` is a reference held across the suspension, so the caller has to keep it alive until
  // the installation is over. The package is kept in memory, verified there and only then handed
  // on to be installed.
  boost::asio::awaitable<InstallResult> download_and_install(
      const Update& update, DownloadProgress progress, std::chrono::seconds stall_limit) override {
    if (!update.download_url.starts_with("https://"))
      log::warn(kTarget, "downloading an update over a connection that is not encrypted");
    auto transport = this->transport();
    if (!transport) co_return Err(UpdaterError::of_http(*transport.error()));
    HttpRequest request;
    request.method = "GET";
    request.url = update.download_url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.connect_timeout = config_.connect_timeout;
    request.stall_limit = stall_limit;
    request.max_body = kMaxPackageBytes;
    // The transport reports the bytes themselves, while the progress callback wants just their
    // count. Without a callback the request gets no chunk handler at all.
    if (progress.on_chunk) {
      request.on_chunk = [on_chunk = progress.on_chunk](std::string_view chunk,
                                                        std::optional<std::uint64_t> total) {
        on_chunk(chunk.size(), total);
      };
    }
    auto exchange = (*transport)->perform(std::move(request));
    HttpResponse response = co_await std::move(exchange);
    // The order of the three tests matters: a status means something only if a response arrived,
    // and a refusal by status is reported as such even when its body was cut short.
    if (response.transport_error)
      co_return Err(UpdaterError::of_http(http_error_of(
          HttpError::Kind::Request, update.download_url, response, *response.transport_error)));
    if (response.status < 200 || response.status > 299)
      co_return Err(UpdaterError::of(
          Kind::Network, "Download request failed with status: " +
                             services::api_client::status_with_reason(response.status)));
    if (response.body_error)
      co_return Err(UpdaterError::of_http(http_error_of(HttpError::Kind::Body, update.download_url,
                                                        response, *response.body_error)));
    // Called for a complete body only, and before verification, so a signature error can still
    // follow it.
    if (progress.on_finish) progress.on_finish();

    // A view of the response body without a copy; `response` has to stay alive and unchanged until
    // install_package returns.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(response.body.data()),
                                        response.body.size());
    // Checks the package against the key and signature carried by the update. install_package is
    // reached only if this succeeds.
    auto verified = verify_minisign(bytes, update.pubkey, update.signature);
    if (!verified) {
      auto error = UpdaterError::of(Kind::Signature, verified.error().message);
      // The error keeps both forms: message() uses the text given above, debug() the signature
      // error stored here.
      error.signature = verified.error();
      co_return Err(std::move(error));
    }
    co_return install_package(bytes, update, hooks_);
  }

  boost::asio::awaitable<CheckResult> check() override {
    using Kind = UpdaterError::Kind;
    // What creating an updater checks.
    if (config_.endpoints.empty()) co_return Err(UpdaterError::of(Kind::NoEndpoints));
    auto executable = target_->executable_path();
    if (!executable) co_return Err(UpdaterError::of(Kind::ExecutableLocation, executable.error()));
    // A bare file name such as "app" has no parent, and a root such as "/" is its own parent;
    // neither gives a directory to install into.
    if (!executable->has_parent_path() || executable->parent_path() == *executable)
      co_return Err(UpdaterError::of(Kind::ExtractLocation));
    // Parsed strictly, without the dropping of a leading "v" that a manifest's version enjoys.
    auto running = parse_semver(config_.current_version);
    if (!running) co_return Err(UpdaterError::of(Kind::Version, running.error()));

    auto identity = target_->identity();
    // Remembers the latest failure that let the loop go on, so it can be returned if no later
    // endpoint gives a manifest.
    std::optional<UpdaterError> last_failure;
    std::optional<Manifest> manifest;
    nlohmann::json manifest_json;
    // Endpoints are tried in order. A transport error, an unsuccessful status or an unreadable
    // manifest moves on to the next one; an invalid address, a failed body or malformed JSON ends
    // the check at once.
    for (const auto& endpoint : config_.endpoints) {
      auto filled = fill_endpoint(endpoint, to_string(*running), identity);
      auto url = boost::urls::parse_uri(filled);
      if (!url) co_return Err(UpdaterError::of(Kind::Url, url.error().message()));
      log::debug(kTarget, "checking for updates {}", filled);
      // The local name hides the method from here on, even in its own initialiser, hence the
      // explicit this.
      auto transport = this->transport();
      if (!transport) co_return Err(UpdaterError::of_http(*transport.error()));

      HttpRequest request;
      request.method = "GET";
      request.url = filled;
      request.headers = {{"accept", "application/json"}};
      request.connect_timeout = config_.connect_timeout;
      request.stall_limit = config_.stall_limit;
      auto exchange = (*transport)->perform(std::move(request));
      HttpResponse response = co_await std::move(exchange);

      if (response.transport_error) {
        auto error =
            http_error_of(HttpError::Kind::Request, filled, response, *response.transport_error);
        log::error(kTarget, "failed to check for updates: {}", error.message());
        last_failure = UpdaterError::of_http(std::move(error));
        continue;
      }
      // A 204 is a full answer, "no update": the remaining endpoints are not asked and an earlier
      // endpoint's failure is dropped.
      if (response.status == 204) {
        log::debug(kTarget, "update endpoint returned 204 No Content");
        co_return std::optional<Update>();
      }
      // This leaves last_failure as it was. If each endpoint answers with such a status, the check
      // ends in NoRelease.
      if (response.status < 200 || response.status > 299) {
        log::error(kTarget, "update endpoint did not respond with a successful status code");
        continue;
      }
      if (response.body_error)
        co_return Err(UpdaterError::of_http(
            http_error_of(HttpError::Kind::Body, filled, response, *response.body_error)));
      auto tree = sj::parse(response.body);
      if (!tree)
        co_return Err(
            UpdaterError::of_http(http_error_of(HttpError::Kind::Body, filled, response,
                                                "error decoding response body: " + tree.error())));
      // The whole response is kept as JSON beside the decoded manifest and travels with the
      // update, including fields that the manifest does not read.
      auto json = sj::to_json(*tree);
      // The replace handler matters because dump throws on invalid UTF-8 by default, and a log
      // line must not end the check.
      log::debug(kTarget, "update response: {}",
                 json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      auto decoded = read_manifest(*tree);
      if (!decoded) {
        log::error(kTarget, "failed to deserialize update response: {}", decoded.error());
        last_failure = UpdaterError::of(Kind::Manifest, decoded.error());
        continue;
      }
      log::debug(kTarget, "parsed release response {}", debug_text(*decoded));
      // Forgets failures of earlier endpoints; otherwise the test after the loop would return one
      // of them in spite of this manifest.
      last_failure.reset();
      manifest = std::move(*decoded);
      manifest_json = std::move(json);
      break;
    }
    if (last_failure) co_return Err(std::move(*last_failure));
    if (!manifest) co_return Err(UpdaterError::of(Kind::NoRelease));

    auto offered = parse_semver(manifest->version);
    // With 1.2.3 running, 1.2.4-rc.1 and 1.2.3+build.5 count as newer, while 1.2.3 and 1.2.3-rc.1
    // do not.
    if (!offered || !is_newer(*offered, *running)) co_return std::optional<Update>();
    if (auto top = check_top_level(*manifest); !top)
      co_return Err(UpdaterError::of(Kind::Manifest, top.error()));

    auto candidates = platform_candidates(identity);
    // Points into the manifest's table or at `top_level`, so both have to stay unchanged until the
    // fields are copied into the update below.
    const PlatformEntry* chosen = nullptr;
    PlatformEntry top_level;
    // The candidates run from specific to general, and the first one found wins.
    for (const auto& key : candidates) {
      log::debug(kTarget, "Searching for updater target '{}' in release data", key);
      if (manifest->platforms) {
        for (const auto& [name, entry] : *manifest->platforms)
          if (name == key) chosen = &entry;
      } else {
        // check_top_level has made sure that both values are set. They fit any key, so the first
        // candidate already settles the search.
        top_level = {*manifest->url, *manifest->signature};
        chosen = &top_level;
      }
      if (chosen) break;
    }
    if (!chosen) {
      auto error = UpdaterError::of(Kind::PlatformEntry);
      // Lists the keys that were looked for, so that the message can name them.
      error.keys = candidates;
      co_return Err(std::move(error));
    }
    Update update;
    update.version = manifest->version;
    update.current_version = to_string(*running);
    update.date = manifest->pub_date;
    update.body = manifest->notes;
    update.download_url = chosen->url;
    update.signature = chosen->signature;
    update.target = identity.target;
    update.pubkey = config_.pubkey;
    update.manifest = std::move(manifest_json);
    co_return std::optional<Update>(std::move(update));
  }

 private:
  // Returns the shared transport, making it on first use. The lock is held while it is made, so
  // two simultaneous calls cannot create two. A failure is not stored, so the next call tries
  // again. The error optional is filled on each failing path, which the callers rely on when they
  // dereference it.
  Result<std::shared_ptr<CurlTransport>, std::optional<HttpError>> transport() {
    std::lock_guard lock(mutex_);
    if (transport_) return transport_;
    auto made = CurlTransport::create(config_.user_agent);
    if (!made) {
      HttpError e;
      e.kind = HttpError::Kind::Builder;
      e.cause = made.error();
      return Err(std::optional<HttpError>(std::move(e)));
    }
    transport_ = *made;
    return transport_;
  }

  UpdaterConfig config_;
  std::shared_ptr<platform::UpdateTarget> target_;
  using Kind = UpdaterError::Kind;

  std::mutex mutex_;
  std::shared_ptr<CurlTransport> transport_;
  InstallHooks hooks_;
};

}  // namespace

Result<PublicationDate> parse_rfc3339(std::string_view text) {
  auto parsed = runtime::parse_rfc3339_fields(text);
  if (!parsed) return Err(std::string("input is not a valid RFC 3339 date and time"));
  return *parsed;
}

// Writes for example "2024-05-01 12:30:00.5 -05:30:00". Years outside 0 to 9999 carry a sign, as
// in "+12024" or "-0005".
std::string date_text(const PublicationDate& d) {
  std::string year =
      d.year >= 0 && d.year <= 9999 ? fmt::format("{:04}", d.year) : fmt::format("{:+05}", d.year);
  // Nine digits, with trailing zeros cut but at least one digit kept: 500000000 gives "5" and 0
  // gives "0".
  std::string fraction = fmt::format("{:09}", d.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is written separately, so the parts are taken from the absolute value: -19800 s gives
  // 5 hours, 30 minutes and 0 seconds after a minus.
  int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, d.month, d.day,
                     d.hour, d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+',
                     offset / 3600, offset / 60 % 60, offset % 60);
}

std::string HttpError::message() const {
  if (url.empty()) return cause;
  return fmt::format("request to {} failed: {}", url, cause);
}

std::string HttpError::debug() const {
  std::string url_field = url.empty() ? "" : ", url: " + runtime::debug_quoted(url);
  return fmt::format("HttpError {{ kind: {}{}, cause: {} }}", http_kind_name(kind), url_field,
                     runtime::debug_quoted(cause));
}

// Meant for kinds other than Http, whose details belong in `http`; an Http error made here has
// only its text to show.
UpdaterError UpdaterError::of(Kind kind, std::string detail) {
  UpdaterError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

UpdaterError UpdaterError::of_http(HttpError error) {
  UpdaterError e;
  e.kind = Kind::Http;
  e.http = std::move(error);
  return e;
}

namespace {
// Puts the keys in quotes without escaping them, as in ["linux-x86_64-deb", "linux-x86_64"].
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
  return out + "]";
}
}  // namespace

// The readable text. Kinds with a fixed sentence ignore `detail`, so anything stored there does
// not show.
std::string UpdaterError::message() const {
  switch (kind) {
    case Kind::NoEndpoints:
      return "Updater does not have any endpoints set.";
    case Kind::ExtractLocation:
      return "Failed to determine updater package extract path.";
    case Kind::NoRelease:
      return "Could not fetch a valid release JSON from the remote";
    case Kind::PlatformEntry:
      return fmt::format(
          "None of the fallback platforms `{}` were found in the response `platforms` object",
          quoted_list(keys));
    case Kind::Http:
      return http ? http->message() : detail;
    case Kind::Network:
      return "`" + detail + "`";
    case Kind::InvalidBinary:
      return "invalid updater binary format";
    case Kind::BinaryNotFound:
      return "binary for the current target not found in the archive";
    case Kind::TempDir:
      return "failed to create temporary directory";
    case Kind::Signature:
    case Kind::Archive:
    case Kind::Io:
    case Kind::ExecutableLocation:
    case Kind::Url:
    case Kind::Manifest:
    case Kind::Version:
      return detail;
  }
  return detail;
}

// The diagnostic form, which names the kind. Some names differ from the enumerators, for example
// InvalidUpdaterFormat for InvalidBinary, so search the logs for the text written here.
std::string UpdaterError::debug() const {
  switch (kind) {
    case Kind::NoEndpoints:
      return "NoEndpoints";
    case Kind::ExtractLocation:
      return "ExtractLocation";
    case Kind::NoRelease:
      return "NoRelease";
    case Kind::PlatformEntry:
      return "PlatformEntry(" + runtime::debug_value(keys) + ")";
    case Kind::Http:
      return "Http(" + (http ? http->debug() : runtime::debug_quoted(detail)) + ")";
    case Kind::ExecutableLocation:
      return "ExecutableLocation(" + runtime::debug_quoted(detail) + ")";
    case Kind::Url:
      return "Url(" + runtime::debug_quoted(detail) + ")";
    case Kind::Manifest:
      return "Manifest(" + runtime::debug_quoted(detail) + ")";
    case Kind::Network:
      return "Network(" + runtime::debug_quoted(detail) + ")";
    case Kind::Version:
      return "Version(" + runtime::debug_quoted(detail) + ")";
    case Kind::Signature:
      return signature ? signature->debug() : "Minisign(" + runtime::debug_quoted(detail) + ")";
    case Kind::InvalidBinary:
      return "InvalidUpdaterFormat";
    case Kind::BinaryNotFound:
      return "BinaryNotFoundInArchive";
    case Kind::TempDir:
      return "TempDirNotFound";
    case Kind::Archive:
      return "Archive(" + runtime::debug_quoted(detail) + ")";
    case Kind::Io:
      return "Io(" + runtime::debug_quoted(detail) + ")";
  }
  return "Unknown";
}

// The date is passed on in the form of date_text, not in the RFC 3339 form the manifest used.
UpdateMetadata metadata_of(const Update& update) {
  UpdateMetadata m;
  m.version = update.version;
  m.current_version = update.current_version;
  if (update.date) m.date = date_text(*update.date);
  m.body = update.body;
  return m;
}

UpdaterConfig deployment_updater_config(std::string current_version) {
  UpdaterConfig config;
  config.endpoints = {std::string(context::deployment::kUpdateEndpoint)};
  config.pubkey = std::string(context::deployment::kUpdatePubkey);
  // Has to come before the next line, which moves the version string away.
  config.user_agent = "kestrum-updater/" + current_version;
  config.current_version = std::move(current_version);
  return config;
}

// Fills each placeholder in its plain form and in the form with percent-encoded braces, since an
// address may hold either. Only the version is escaped; the identity's values go in as they are.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const platform::UpdateIdentity& identity) {
  std::string text(endpoint);
  auto version = percent_encode_version(current_version);
  const std::array<std::pair<std::string_view, std::string_view>, 8> patterns = {{
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", identity.target},
      {"%7B%7Barch%7D%7D", identity.arch},
      {"%7B%7Bbundle_type%7D%7D", identity.installer_kind},
      {"{{current_version}}", version},
      {"{{target}}", identity.target},
      {"{{arch}}", identity.arch},
      {"{{bundle_type}}", identity.installer_kind},
  }};
  for (const auto& [pattern, value] : patterns) replace_all(text, pattern, value);
  return text;
}

// For linux, x86_64 and deb this gives "linux-x86_64-deb", then "linux-x86_64". With an "unknown"
// installer kind only the second remains, so the list is never empty.
std::vector<std::string> platform_candidates(const platform::UpdateIdentity& identity) {
  std::vector<std::string> keys;
  if (identity.installer_kind != "unknown")
    keys.push_back(identity.target + "-" + identity.arch + "-" + identity.installer_kind);
  keys.push_back(identity.target + "-" + identity.arch);
  return keys;
}

// `transport` may be null; the updater then makes its own at the first request, with the
// configured user agent.
std::shared_ptr<Updater> make_http_updater(UpdaterConfig config,
                                           std::shared_ptr<platform::UpdateTarget> target,
                                           std::shared_ptr<CurlTransport> transport,
                                           InstallHooks hooks) {
  return std::make_shared<HttpUpdater>(std::move(config), std::move(target), std::move(transport),
                                       std::move(hooks));
}

}  // namespace desktop::app_updates
