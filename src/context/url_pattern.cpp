/*
 * Compiles a URL pattern into one glob per component and tests page URLs against them. compile
 * splits the pattern once; matches parses the URL, normalises its scheme, host and port, and then
 * needs every glob to accept its component. A URL that cannot be parsed or normalised matches
 * nothing.
 */
#include "context/url_pattern.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "runtime/ascii.h"

namespace desktop::context {

namespace {

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// The host as a browser serialises it: lower case, percent escapes decoded. Anything a browser
// would refuse as a host yields nothing, so no trick survives into the comparison.
std::optional<std::string> normalised_host(const boost::urls::url_view& u) {
  // An IPv6 host keeps its brackets and colons, which the character check below would refuse.
  if (u.host_type() == boost::urls::host_type::ipv6) return runtime::ascii_lower(u.encoded_host());
  std::string host = runtime::ascii_lower(u.host());
  if (host.empty()) return std::nullopt;
  // The check runs on the decoded host: "ex%61mple" passes as "example", while "a%2Fb" becomes
  // "a/b" and is refused.
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return std::nullopt;
  }
  return host;
}

// Port in decimal without leading zeros; empty for none or the scheme's default.
std::optional<std::string> normalised_port(const boost::urls::url_view& u,
                                           std::string_view scheme) {
  if (!u.has_port() || u.port().empty()) return std::string();
  std::string_view text = u.port();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  // With https, "0443" becomes 443 and then empty, the same as no port at all; "8443" stays.
  std::string port = std::to_string(value);
  return port == default_port(scheme) ? std::string() : port;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and the rest is tried again. With
      // "*.a.b" and "x.a.a.b", the first try fails at the second "a"; the star then grows to "x.a"
      // and the tail fits.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up, so only trailing stars may remain: "ab*" accepts "ab", "ab?" does not.
  return pi == p.size();
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  UrlPattern p;
  p.source_ = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Err("URL pattern needs a protocol");
  p.protocol_ = runtime::ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Err("URL pattern needs a plain host");
  }
  auto colon = authority.rfind(':');
  p.hostname_ = runtime::ascii_lower(authority.substr(0, colon));
  if (colon != std::string_view::npos) p.port_ = std::string(authority.substr(colon + 1));
  if (p.hostname_.empty()) return Err("URL pattern needs a host");
  // A pattern without a path, or with just "/", keeps the default "*" and so admits every path on
  // the host. A longer path is compared as written, with its case.
  if (!path.empty() && path != "/") p.pathname_ = std::string(path);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const boost::urls::url_view& u = *parsed;
  std::string scheme = runtime::ascii_lower(u.scheme());
  auto host = normalised_host(u);
  auto port = normalised_port(u, scheme);
  if (!host || !port) return false;
  std::string_view path = u.encoded_path();
  // An empty port glob accepts only an empty port, whereas "*" accepts the default port too. The
  // path is compared still percent-encoded, and an empty one counts as "/".
  return glob_match(protocol_, scheme) && glob_match(hostname_, *host) &&
         glob_match(port_, *port) && glob_match(username_, u.encoded_user()) &&
         glob_match(password_, u.encoded_password()) &&
         glob_match(pathname_, path.empty() ? "/" : path) &&
         glob_match(search_, u.encoded_query()) && glob_match(hash_, u.encoded_fragment());
}

}  // namespace desktop::context
