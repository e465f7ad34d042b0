/*
 * Decides for each address whether the window may load it, the system browser should get it, or it
 * is dropped. parse_origin reduces the address to scheme, host and port, and decide_navigation
 * compares these with the settings without side effects. navigation_guard acts on the decision: it
 * logs refusals and calls the opener. No state is kept between calls.
 */
#include "lib/navigation_guard.h"

#include <algorithm>
#include <cctype>

#include "runtime/ascii.h"
#include "context/deployment.h"
#include "runtime/redact_url.h"
#include "runtime/log.h"

namespace desktop::lib {
namespace {

constexpr std::string_view kTarget = "desktop_lib";

// -1 also marks the schemes for which parse_origin accepts an empty host.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix. An empty suffix matches every text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

NavigationSettings deployment_navigation_settings() {
  namespace d = context::deployment;
  NavigationSettings s;
  s.web_app_url = std::string(d::kWebAppUrl);
  for (auto host : d::kWebHosts) s.web_hosts.emplace_back(host);
  for (auto host : d::kHelpHosts) s.help_hosts.emplace_back(host);
  s.tunnel_suffix = std::string(d::kTunnelSuffix);
  s.lan_host = std::string(d::kWebHostLan);
  return s;
}

std::string external_webview_url() {
  return std::string(context::deployment::kWebAppUrl);
}

Result<Origin> parse_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha((unsigned char)url[0]))
    return Err(std::string("not an absolute address"));
  for (char c : url.substr(0, colon))
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.')
      return Err(std::string("invalid scheme"));
  Origin origin;
  origin.scheme = runtime::ascii_lower(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  // Without "//" there is no host to read: "mailto:a@b" gives the scheme, an empty host and port
  // -1.
  if (rest.substr(0, 2) != "//") {
    origin.port = default_port(origin.scheme);
    return origin;
  }
  // A backslash ends the authority too, as browsers treat it in web addresses. For "//a\@b" the
  // host is therefore a; reading on to the '@' would give b.
  auto authority = rest.substr(2, rest.find_first_of("/?#\\", 2) - 2);
  // The last '@' counts, since the user part may itself contain one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "[::1]" and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("invalid host"));
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(std::string("invalid host"));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  origin.host = runtime::ascii_lower(host);
  if (port.empty()) {
    origin.port = default_port(origin.scheme);
  } else {
    // At most five digits keep std::stoi within int. 99999 gets through here and fails the range
    // test below.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return Err(std::string("invalid port"));
    origin.port = std::stoi(std::string(port));
    if (origin.port > 65535) return Err(std::string("invalid port"));
  }
  if (default_port(origin.scheme) != -1 && origin.host.empty())
    return Err(std::string("missing host"));
  return origin;
}

bool is_allowed_help_host(const NavigationSettings& settings, std::string_view host) {
  for (const auto& help : settings.help_hosts) {
    if (host == help) return true;
    // The character before the suffix must be a dot. With the help host help.example,
    // a.help.example passes but nothelp.example does not. The strict size comparison keeps the
    // index in range.
    if (host.size() > help.size() && ends_with(host, help) &&
        host[host.size() - help.size() - 1] == '.')
      return true;
  }
  return false;
}

bool is_local_development(const NavigationSettings& settings) {
  auto own = parse_origin(settings.web_app_url);
  if (!own.ok()) return false;
  return is_loopback(own.value().host) || own.value().host == settings.lan_host;
}

NavigationDecision decide_navigation(const NavigationSettings& settings, std::string_view target) {
  auto parsed = parse_origin(target);
  if (!parsed.ok()) return NavigationDecision::Drop;
  const auto& t = parsed.value();
  auto own = parse_origin(settings.web_app_url);
  // Comes before the scheme rules, so a web application on plain http or an unusual port can still
  // load its own pages. A default port compares equal whether it is written or not.
  if (own.ok() && own.value() == t) return NavigationDecision::Allow;
  // The offline fallback page is itself a data: address and needs this rule to load.
  if (t.scheme == "data" || t.scheme == "blob" || t.scheme == "about")
    return NavigationDecision::Allow;
  if (t.scheme == "http" || t.scheme == "https") {
    bool local = is_local_development(settings);
    if (local && is_loopback(t.host)) return NavigationDecision::Allow;
    // The host lists count only for https on port 443; a listed host on port 8443 falls through to
    // the system browser unless an earlier rule allowed it.
    if (t.scheme == "https" && t.port == 443) {
      if (std::find(settings.web_hosts.begin(), settings.web_hosts.end(), t.host) !=
          settings.web_hosts.end())
        return NavigationDecision::Allow;
      if (is_allowed_help_host(settings, t.host)) return NavigationDecision::Allow;
      // The empty test matters: an empty suffix would match every host.
      if (local && !settings.tunnel_suffix.empty() && ends_with(t.host, settings.tunnel_suffix))
        return NavigationDecision::Allow;
    }
    return NavigationDecision::OpenExternally;
  }
  if (t.scheme == "mailto") return NavigationDecision::OpenExternally;
  return NavigationDecision::Drop;
}

bool navigation_guard(const NavigationSettings& settings, const std::string& target,
                      const OpenExternal& open_external) {
  switch (decide_navigation(settings, target)) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::OpenExternally: {
      log::info(kTarget,
                "blocked webview navigation to external url, opening in system browser: {}",
                runtime::url_for_log(target));
      // Calling an empty std::function would throw, so a missing opener becomes an ordinary error
      // and is logged. The navigation is refused either way.
      auto opened = open_external ? open_external(target) : Status(Err(std::string("no opener")));
      if (!opened.ok())
        log::error(kTarget, "failed to open external url in system browser: {}", opened.error());
      return false;
    }
    case NavigationDecision::Drop:
      break;
  }
  log::info(kTarget, "blocked webview navigation to unsupported scheme, dropping: {}",
            runtime::url_for_log(target));
  return false;
}

}  // namespace desktop::lib
