// Keeps the main window on the service's own pages; every other web or mail link goes to the
// system browser. The decision is a pure function over the deployment settings, so the guard
// and the page access policy read the same host lists.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::lib {

struct NavigationSettings {
  std::string web_app_url;              // EXTERNAL_WEBVIEW_URL
  std::vector<std::string> web_hosts;   // the five web-application hosts
  std::vector<std::string> help_hosts;  // .com first, then .help
  std::string tunnel_suffix;            // with its leading dot
  std::string lan_host;                 // the web application's LAN host
};

// The settings of this build (context/deployment.h).
NavigationSettings deployment_navigation_settings();

// The web application's address, as the window loads it first.
std::string external_webview_url();

enum class NavigationDecision { Allow, OpenExternally, Drop };

// Scheme (lower case), host (lower case) and port (the scheme's default when none is written;
// -1 when the scheme has none) of an absolute address. Errors on anything else.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};
Result<Origin> parse_origin(std::string_view url);

// Whether the host equals a help host or is a subdomain of one.
bool is_allowed_help_host(const NavigationSettings& settings, std::string_view host);

// Local development: the web application itself is served from loopback or the LAN host.
bool is_local_development(const NavigationSettings& settings);

NavigationDecision decide_navigation(const NavigationSettings& settings, std::string_view target);

using OpenExternal = std::function<Status(const std::string& url)>;

// The web view's navigation handler: true lets the navigation happen. Links that leave the
// service are logged (redacted) and handed, unredacted, to `open_external`.
bool navigation_guard(const NavigationSettings& settings, const std::string& target,
                      const OpenExternal& open_external);

}  // namespace desktop::lib
