// The built-in configuration and package details. Every value is a constant of the executable;
// host names and keys come from the deployment settings (context/deployment.h).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "runtime/result.h"

namespace desktop::context {

inline constexpr std::string_view kProductName = "Kestrum Agorix";
inline constexpr std::string_view kVersionText = "0.105.0";
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kDeepLinkScheme = "kestrum";
// A shell open target must match this, whole.
inline constexpr std::string_view kOpenPattern =
    R"(^(x-apple\.systempreferences:.*|ms-settings:.*|https?://.*|mailto:.*)$)";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  // Strict major.minor.patch[-pre][+build] with no leading zeros.
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;  // major.minor.patch
  // Precedence order; build metadata plays no part.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;  // parsed once at build; held in its normalised form
  std::filesystem::path frontend_dist;
  std::vector<std::string> bundle_icons;
  std::optional<std::string> content_security_policy;  // none, built pages or development
  bool freeze_prototype = false;
  bool with_global_interface = true;
  // Component settings by key; each component reads its own entry.
  nlohmann::json plugins = nlohmann::json::object();
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

// 8-bit RGBA pixels.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

Result<ApplicationConfig> make_application_config();
Result<PackageDetails> make_package_details();

// Whether a shell open target is admitted by the open pattern of the "shell" settings.
bool open_target_allowed(const ApplicationConfig& config, std::string_view target);

}  // namespace desktop::context
