/*
 * Builds the configuration and package details from constants, and holds the version and
 * open-target logic they need. A version is cut into build, pre-release and three numbers, each
 * part checked as it is cut off; the comparison then works on the stored parts. The open check
 * reads its pattern back from the same plugin settings that make_application_config fills, so both
 * must agree on the "shell" and "open" keys.
 */
#include "context/app_config.h"

#include <charconv>
#include <regex>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "context/deployment.h"

namespace desktop::context {

namespace {

// Accepts "0" and "10" but not "", "01" or "1x". The end pointer must reach the end of the part,
// as from_chars stops quietly at the first non-digit; a number too large for 64 bits is reported
// through ec.
Result<std::uint64_t> parse_numeric(std::string_view part) {
  std::uint64_t n = 0;
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return Err("invalid version number");
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return Err("invalid version number");
  return n;
}

bool valid_identifiers(std::string_view dotted) {
  if (dotted.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    std::string_view id =
        dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    // Catches a leading, trailing or doubled dot: "a." leaves an empty last identifier.
    if (id.empty()) return false;
    for (char c : id) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // A version without pre-release ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  while (true) {
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    std::strong_ordering c = std::strong_ordering::equal;
    bool na = is_numeric(ia), nb = is_numeric(ib);
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so length and then text order the
      // digits with no conversion that could overflow: 9 comes before 10.
      c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia.compare(ib) <=> 0;
    }
    if (c != 0) return c;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // All identifiers so far were equal, so the side that ends first is the lesser. For "alpha"
    // against "alpha.1", ea is true and eb false, which gives less; when both end they are equal.
    if (ea || eb) return eb <=> ea;
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off before the search for a dash because it may hold one itself: in
  // "1.0.0+a-b" the dash must not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build)) return Err("invalid build metadata");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre)) return Err("invalid pre-release");
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return Err("version needs three numbers");
    auto n = parse_numeric(core.substr(0, dot));
    if (!n) return Err(n.error());
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string SemVer::to_string() const {
  return fmt::format("{}.{}.{}", major, minor, patch);
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  return compare_pre(pre, o.pre);
}

Result<ApplicationConfig> make_application_config() {
  ApplicationConfig c;
  c.product_name = kProductName;
  c.version = kVersionText;
  c.identifier = deployment::kAppIdentifier;

  auto dev = boost::urls::parse_absolute_uri(kDevUrl);
  if (!dev) return Err(fmt::format("development URL: {}", dev.error().message()));
  boost::urls::url dev_url(*dev);
  dev_url.normalize();
  c.dev_url = std::string(dev_url.buffer());
  c.frontend_dist = "../dist";

  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  using nlohmann::json;
  c.plugins["deep-link"] = {{"desktop", {{"schemes", json::array({kDeepLinkScheme})}}}};
  c.plugins["os"] = json::object();
  c.plugins["shell"] = {{"open", kOpenPattern}};
  c.plugins["singleInstance"] = json::object();
  c.plugins["updater"] = {{"endpoints", json::array({deployment::kUpdateEndpoint})},
                          {"pubkey", deployment::kUpdatePubkey}};
  return c;
}

Result<PackageDetails> make_package_details() {
  auto version = SemVer::parse(kVersionText);
  if (!version) return Err(fmt::format("package version: {}", version.error()));
  return PackageDetails{std::string(kProductName), std::move(*version), "you", "Desktop app",
                        "desktop"};
}

bool open_target_allowed(const ApplicationConfig& config, std::string_view target) {
  const auto& shell = config.plugins.find("shell");
  // Each test guards the next: a const JSON object must not be indexed with a missing key.
  // Settings without a usable pattern admit nothing.
  if (shell == config.plugins.end() || !shell->contains("open") || !(*shell)["open"].is_string()) {
    return false;
  }
  // Compiled per call: open is rare and the pattern belongs to the settings, not to this code.
  try {
    std::regex pattern((*shell)["open"].get<std::string>(), std::regex::ECMAScript);
    // The search accepts a match anywhere in the target, so a whole match depends on the ^ and $
    // inside the pattern.
    return std::regex_search(target.begin(), target.end(), pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace desktop::context
