/*
 * Reduces an address to its scheme, host, port and path, leaving out user information, query and
 * fragment. redact_url first cleans and cuts the text, then rewrites it into a form the strict URL
 * parser accepts, and finally builds the result from the parsed parts. The order matters, because
 * the rewriting depends on the scheme and the parser sees only rewritten text. Helpers report
 * failure as an empty optional, which ends in one fixed text that holds nothing of the input.
 */
#include "lib/redact_url.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "runtime/ascii.h"

namespace desktop::lib {
namespace {

constexpr std::string_view UNPARSEABLE = "(unparseable)";

struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};
constexpr std::array<Special, 6> SPECIAL_SCHEMES{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", -1},
}};

// Expects the scheme in lower case. Null means a scheme without the special rules, which leaves
// its slashes and host spelling as they are.
const Special* find_special(std::string_view scheme) {
  for (const auto& s : SPECIAL_SCHEMES)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

// The WHATWG parser trims C0 controls and spaces at both ends and drops tabs and line breaks
// anywhere.
std::string strip_ignored(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Query and fragment go before anything else looks at the text, so that whatever they hold can
// neither leak nor make the rest unparseable.
void cut_query_and_fragment(std::string& s) {
  // find returns npos when the mark is absent; the minimum then keeps the full length.
  s.resize(std::min(s.find('#'), s.size()));
  s.resize(std::min(s.find('?'), s.size()));
}

// Index of the colon that ends the scheme, 5 for "https:x". A character not allowed in a scheme
// before any colon means there is none, as in "host/a:b".
std::optional<std::size_t> scheme_end(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Characters a WHATWG parser percent-encodes in a path but an RFC 3986 parser rejects.
std::string encode_lenient(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the list, so existing escapes are not encoded twice. A space becomes %20, and
    // the two UTF-8 bytes C3 A9 become %C3%A9.
    bool encode = c <= 0x20 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '`' ||
                  ch == '{' || ch == '}';
    if (!encode) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xf]);
  }
  return out;
}

// Special schemes treat backslashes as slashes and ignore any number of slashes before the
// host ("https:example.com", "https:///example.com" both name example.com).
std::string normalise_special_prefix(std::string_view scheme, std::string_view rest) {
  std::string out(scheme);
  auto first = std::min(rest.find_first_not_of("/\\"), rest.size());
  if (scheme == "file" && first >= 2 && rest[0] == '/' && rest[1] == '/') first = 2;
  out.append(scheme == "file" && first != 2 ? ":///" : "://");
  for (char c : rest.substr(first)) out.push_back(c == '\\' ? '/' : c);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = runtime::ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A domain of a special scheme: percent-decoded and lower-cased. Non-ASCII would need IDNA,
// which we do not do; forbidden code points fail as they do in the WHATWG parser.
std::optional<std::string> domain_host(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
        hex_value(encoded[i + 2]) >= 0) {
      // 4 and 1 give 4 * 16 + 1 = 65, the letter A, which is then stored as a. Decoding before the
      // tests below means that an escaped forbidden character is refused like a plain one.
      c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    out.push_back(runtime::ascii_lower(c));
  }
  return out;
}

std::optional<std::string> serialise_host(const boost::urls::url_view& u, const Special* special) {
  using boost::urls::host_type;
  switch (u.host_type()) {
    case host_type::ipv6:
      return std::string("[").append(u.host_ipv6_address().to_string()).append("]");
    case host_type::ipv4:
      return std::string(u.encoded_host());
    case host_type::ipvfuture:
      return std::nullopt;
    case host_type::none:
      return std::string();
    case host_type::name:
      break;
  }
  // Other schemes keep the host as written, with its escapes and letter case.
  if (!special) return std::string(u.encoded_host());
  auto host = domain_host(u.encoded_host());
  if (!host) return std::nullopt;
  if (special->scheme == "file") {
    if (*host == "localhost") host->clear();
  } else if (host->empty()) {
    return std::nullopt;
  }
  return host;
}

// "" when the port is absent, empty or the scheme's default; nullopt when out of range.
std::optional<std::string> serialise_port(const boost::urls::url_view& u, const Special* special) {
  if (!u.has_port() || u.port().empty()) return std::string();
  unsigned long value = 0;
  for (char c : u.port()) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Leaving inside the loop keeps a long run of digits from overflowing the value.
    if (value > 65535) return std::nullopt;
  }
  // Compared as a number, so 0443 is also recognised as the default of https and left out.
  if (special && special->default_port == static_cast<int>(value)) return std::string();
  return std::string(":").append(std::to_string(value));
}

bool is_single_dot(std::string_view s) {
  return s == "." ||
         (s.size() == 3 && s[0] == '%' && s[1] == '2' && runtime::ascii_lower(s[2]) == 'e');
}

// Accepts "..", ".%2e", "%2e." and "%2e%2e", with the e in either case.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) ||
           (s[3] == '.' && is_single_dot(s.substr(0, 3)));
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// A hierarchical path with "." and ".." segments (plain or percent-encoded) resolved.
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // A ".." with nothing left to remove is ignored, so the path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one behind to keep the final slash: "/a/b/.."
      // gives "/a/" and not "/a".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto s : segments) {
    out.push_back('/');
    out.append(s);
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view text) {
  // Returns before the content of a data: address is copied or parsed.
  if (text.size() >= 5 && text.substr(0, 5) == "data:") return "data:";

  std::string s = strip_ignored(text);
  cut_query_and_fragment(s);
  auto colon = scheme_end(s);
  if (!colon) return std::string(UNPARSEABLE);
  std::string scheme = s.substr(0, *colon);
  for (char& c : scheme) c = runtime::ascii_lower(c);
  const Special* special = find_special(scheme);
  std::string rest = s.substr(*colon + 1);
  s = special ? normalise_special_prefix(scheme, rest) : scheme + ":" + rest;

  std::string encoded = encode_lenient(s);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return std::string(UNPARSEABLE);
  // The view, and the path taken from it, point into `encoded`, which must stay alive and
  // unchanged until the result is built.
  const boost::urls::url_view& u = *parsed;

  std::string out = scheme + ":";
  std::string_view path = u.encoded_path();
  if (u.has_authority()) {
    auto host = serialise_host(u, special);
    auto port = serialise_port(u, special);
    if (!host || !port) return std::string(UNPARSEABLE);
    out.append("//").append(*host).append(*port);
  }
  if (u.has_authority() || (!path.empty() && path.front() == '/')) {
    // A special scheme with an empty path gets "/", while other schemes stay without one.
    if (!path.empty() || special) out += resolve_dot_segments(path);
  } else {
    // A path without a leading slash and without a host, as in "mailto:a@b", has no segments to
    // resolve and is kept as it is.
    out += path;
  }
  return out;
}

}  // namespace desktop::lib
