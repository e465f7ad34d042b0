/*
 * Splits an absolute URL into scheme, host, port, path, query and fragment in normalised text, and
 * decodes form-encoded pairs. parse_url strips ignored characters, cuts off the fragment and then
 * the query, and hands the rest to parse_hierarchy, which chooses by scheme between file, special,
 * other hierarchical and opaque addresses. Authorities go through parse_authority to the host
 * parsers, paths through path_segments and join_path. A refused scheme, host or port makes the
 * whole parse return nullopt. Apart from one IDNA instance made on first use, nothing is kept
 * between calls.
 */
#include "runtime/url_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include "runtime/ascii.h"
#include "runtime/utf8.h"

namespace desktop::runtime {
namespace {

// An absolute address without a base, split and serialised as the WHATWG parser does; the user
// information is located exactly as it does (everything before the last "@" of the authority).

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

// Expects a lower-case scheme, since the comparison is exact. The pointer leads into the constant
// table; null means the scheme is not special.
const Special* find_special(std::string_view scheme) {
  for (const auto& s : SPECIAL_SCHEMES)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Answers 0 to 15, or -1 for a character that is no hex digit. parse_ipv4_number uses it for every
// radix and compares the result with the radix itself.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// C0 controls and spaces go at both ends, tabs and line breaks anywhere.
std::string strip_ignored(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass the
  // comparison and be trimmed like spaces.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Index of the colon that ends a well-formed scheme. "a+b:x" gives 3, while "1a:x" (no leading
// letter) and "a/b:c" (a slash before the colon) give nullopt.
std::optional<std::size_t> scheme_end(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Appends three characters: 0xE9 becomes "%E9". The byte has to be unsigned, or the shift could
// yield a negative index.
void percent_encode(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 0xf]);
}

// The C0 control percent-encode set: controls and every byte of a non-ASCII character.
bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}

bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

// None of the sets passed in contains "%", so escapes already present survive and are not encoded
// twice: with the path set, "a%20b c" becomes "a%20b%20c". Each set includes the C0 control set,
// which keeps the output plain ASCII.
template <class InSet>
std::string encode(std::string_view s, InSet in_set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c))
      percent_encode(out, c);
    else
      out.push_back(ch);
  }
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". The result can hold any bytes,
// including NUL and malformed UTF-8; callers check or repair it.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// --- hosts

std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  // Piece index at which "::" stood, if it was seen; the pieces read after it are moved to the end
  // of the address later.
  std::optional<std::size_t> compress;
  // Reads past the end as NUL, which matches no digit, colon or dot, so look-ahead needs no
  // separate bounds checks.
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  // A leading colon is valid only as the first half of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    // Keeps every write below inside the eight pieces.
    if (piece == 8) return std::nullopt;
    // The colon that ended the previous piece is already consumed, so another one here means "::",
    // which may appear once.
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < s.size() && hex_value(s[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    // The digits just read as hex were really the first decimal number of an embedded IPv4
    // address, so the position goes back over them. That address fills two pieces, hence at most
    // six may come before it.
    if (at(p) == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (p < s.size()) {
        // -1 means no digit read yet. It tells a lone "0" from a leading zero, so "0" is accepted
        // and "01" is refused.
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (s[p] != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = s[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = n;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 1.2 gives 1 * 0x100 + 2 = 0x102. The index therefore moves
        // on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", promises a piece that never comes.
      if (p >= s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and the starting length of 1
    // leaves a single zero written as "0".
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // Any earlier piece has already written its own colon, so one more completes the "::"; only
      // a run at the very start needs both.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One number of an IPv4 address: decimal, octal with a leading 0, hexadecimal after "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Clamping on each digit keeps the value from wrapping however long the input is, and 2^32 is
    // still refused by every range check in parse_ipv4.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays too large
  }
  return value;
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // One trailing dot is allowed, so "1.2.3.4." still has four labels. The list always keeps at
  // least one entry, which callers rely on when they take the last.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a host has to be an IPv4 address. An all-digit last label counts even when it is
// no valid number: "a.09" is sent to parse_ipv4 and refused there instead of passing as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_labels(host);
  auto last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, of which the last fills all the bytes that remain. "127.1" has two,
// so the last may go up to 2^24 - 1, and 1 + (127 << 24) is written as 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With n numbers the last covers 5 - n bytes: below 2^32 for one number, below 256 for four.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

bool is_forbidden_host_code_point(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// UTS #46 ToASCII as the URL standard asks for it: no hyphen or length checks, no STD3 rules,
// non-transitional, with the bidi and joiner checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  // Plain ASCII needs only lower-casing. Names with "xn--" take the long way even when plain,
  // because their encoded labels have to be validated.
  if (plain && ascii_lower(domain).find("xn--") == std::string::npos) return ascii_lower(domain);

  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }();
  if (!idna) return std::nullopt;
  // These errors are the length and hyphen checks that are not wanted; any other error bit refuses
  // the name.
  constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of that
  // size.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~IGNORED) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// The order matters: percent-decoding comes first, then IDNA mapping, and only then the
// forbidden-character and IPv4 checks, so that they see the final form. "%3127.1" is thus
// recognised as 127.0.0.1.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  for (std::size_t i = 0; i < domain.size();) {
    std::size_t n = utf8::sequence_length(domain, i);
    if (n == 0) return std::nullopt;  // would decode to U+FFFD, which IDNA refuses
    i += n;
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Hosts of schemes that are not special keep their case and their percent escapes and are not read
// as IPv4 or IDNA names: "EXAMPLE" stays "EXAMPLE". Only the bracketed IPv6 form is shared with
// special hosts.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char c : input)
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  return encode(input, in_c0_control_set);
}

// --- authority and path

struct Authority {
  std::string host;  // serialised
  std::string port;  // ":N", or empty
};

// Host and port of an authority whose user information is already gone.
std::optional<Authority> parse_host_and_port(std::string_view hostport, const Special* special) {
  bool brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') brackets = true;
    if (hostport[i] == ']') brackets = false;
    // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" the port starts at the
    // last one.
    if (hostport[i] == ':' && !brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = hostport.substr(0, colon);
  // A port needs a host, whatever the scheme. A host that is empty without a port is refused only
  // for special schemes.
  if (colon != std::string_view::npos && host.empty()) return std::nullopt;
  if (special && host.empty()) return std::nullopt;
  Authority out;
  if (!host.empty()) {
    auto parsed = special ? parse_special_host(host) : parse_opaque_host(host);
    if (!parsed) return std::nullopt;
    out.host = std::move(*parsed);
  }
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit also keeps the 32-bit value from overflowing on long input.
      if (value > 65535) return std::nullopt;
    }
    // Works on the number, not the text, so for http both ":80" and ":0080" disappear, while
    // ":0081" is written as ":81". A bare ":" counts as no port.
    if (!port.empty() && !(special && special->default_port == static_cast<int>(value)))
      out.port = fmt::format(":{}", value);
  }
  return out;
}

// The authority up to the first character in `ends`; user information (up to the last "@")
// is dropped, and an "@" with nothing after it fails as it does in the standard.
std::optional<Authority> parse_authority(std::string_view& rest, std::string_view ends,
                                         const Special* special) {
  auto end = std::min(rest.find_first_of(ends), rest.size());
  std::string_view authority = rest.substr(0, end);
  // Leaves rest at the terminator itself, or empty; the caller drops that character before it
  // parses the path.
  rest.remove_prefix(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  return parse_host_and_port(authority, special);
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e');
}

// Covers "..", ".%2e", "%2e." and "%2e%2e", with the "e" in either case.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) ||
           (s[3] == '.' && is_single_dot(s.substr(0, 3)));
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// "C:" or "C|"; a file path begins with one as "C:".
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Selects the separators and the drive rules: special and file paths also split at a backslash,
// and only file paths treat a drive letter apart.
enum class PathKind { other, special, file };

// The segments of a hierarchical path ("/" already dropped in front), encoded, with "." and
// ".." (plain or percent-encoded) resolved. A file path's drive letter is never climbed out of.
std::vector<std::string> path_segments(std::string_view path, PathKind kind) {
  std::vector<std::string> segments;
  bool file = kind == PathKind::file;
  for (;;) {
    auto slash = kind != PathKind::other ? path.find_first_of("/\\") : path.find('/');
    auto segment = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // True when only the drive is left, so "C:/../x" keeps "C:" and becomes "/C:/x".
      bool at_drive =
          file && segments.size() == 1 && is_drive_letter(segments[0]) && segments[0][1] == ':';
      if (!segments.empty() && !at_drive) segments.pop_back();
      // A final dot segment leaves an empty one behind, so the path keeps its closing slash:
      // "a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else if (file && segments.empty() && is_drive_letter(segment)) {
      // Only the first segment can be a drive, and "C|" is rewritten to "C:" here, which is the
      // form the test for ".." looks for.
      segments.push_back({segment[0], ':'});
    } else {
      segments.push_back(encode(segment, in_path_set));
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Puts a slash before each segment, so a single empty segment gives "/". path_segments returns at
// least one segment, which means its joined result is never empty.
std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out.append("/").append(s);
  return out;
}

bool is_slash(char c, bool special) {
  return c == '/' || (special && c == '\\');
}

std::optional<ParsedUrl> parse_file(std::string_view rest) {
  ParsedUrl url{"file", std::string(), {}, {}, {}, {}};
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    rest.remove_prefix(2);
    auto end = std::min(rest.find_first_of("/\\"), rest.size());
    std::string_view raw = rest.substr(0, end);
    // A drive letter where the host would be is the path's first segment instead.
    if (is_drive_letter(raw)) {
      url.path = join_path(path_segments(rest, PathKind::file));
      return url;
    }
    rest.remove_prefix(end);
    if (!raw.empty()) {
      auto parsed = parse_special_host(raw);
      if (!parsed) return std::nullopt;
      // "localhost" means the same as no host, so the field stays empty.
      if (*parsed != "localhost") url.host = std::move(*parsed);
    }
  }
  if (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
  url.path = join_path(path_segments(rest, PathKind::file));
  return url;
}

// Scheme, authority and path of an address whose query and fragment are already cut off.
std::optional<ParsedUrl> parse_hierarchy(std::string_view s) {
  auto colon = scheme_end(s);
  if (!colon) return std::nullopt;
  std::string scheme = ascii_lower(s.substr(0, *colon));
  std::string_view rest = s.substr(*colon + 1);
  const Special* special = find_special(scheme);

  if (scheme == "file") return parse_file(rest);
  if (special) {
    // Special schemes accept any number of slashes or backslashes before the authority, even none:
    // "http:a", "http:/a" and "http:\\a" all name the host "a".
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    auto authority = parse_authority(rest, "/\\", special);
    if (!authority) return std::nullopt;
    // An address that ends after its host still gets the path "/", because empty text yields one
    // empty segment.
    if (!rest.empty()) rest.remove_prefix(1);
    return ParsedUrl{std::move(scheme),
                     std::move(authority->host),
                     std::move(authority->port),
                     join_path(path_segments(rest, PathKind::special)),
                     {},
                     {}};
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto authority = parse_authority(rest, "/", nullptr);
    if (!authority) return std::nullopt;
    ParsedUrl url{
        std::move(scheme), std::move(authority->host), std::move(authority->port), {}, {}, {}};
    if (!rest.empty()) url.path = join_path(path_segments(rest.substr(1), PathKind::other));
    return url;
  }
  if (rest.starts_with('/'))
    return ParsedUrl{std::move(scheme),
                     {},
                     {},
                     join_path(path_segments(rest.substr(1), PathKind::other)),
                     {},
                     {}};
  // An opaque path, as in "mailto:a@b": no segments, no dot resolution, only controls and
  // non-ASCII bytes are escaped.
  return ParsedUrl{std::move(scheme), {}, {}, encode(rest, in_c0_control_set), {}, {}};
}

// The apostrophe is escaped for special schemes only.
bool in_query_set(unsigned char c, bool special) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         (special && c == '\'');
}

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

// UTF-8 decoding as the Encoding Standard does it: each maximal invalid subpart becomes one
// U+FFFD.
std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t needed = 0;
    // Range allowed for the next byte. The first continuation byte is narrower after some lead
    // bytes, which shuts out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4); the loop then widens it again.
    unsigned char lower = 0x80, upper = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      needed = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      needed = 2;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      needed = 3;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < needed && j < s.size() && byte(j) >= lower && byte(j) <= upper) {
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (needed > 0 && seen == needed)
      out.append(s.substr(i, j - i));
    else
      out += "\xEF\xBF\xBD";
    // Resumes at the byte that broke the sequence, so E2 82 41 gives one U+FFFD and then "A". A
    // byte that cannot start a sequence leaves needed at 0 and is replaced alone.
    i = j;
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  // Has to happen before percent-decoding, so that an escaped plus stays a plus: "a+b%2Bc" becomes
  // "a b+c".
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return decode_utf8_lossy(percent_decode(plus_as_space));
}

}  // namespace

// Returns nullopt when the scheme is missing or the host or port is refused. User information is
// discarded and does not reach the result.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::string s = strip_ignored(text);
  std::optional<std::string> fragment, query;
  // The fragment goes first because it may itself contain "?": in "a:b#c?d" there is no query. An
  // empty fragment is kept as an empty string, distinct from none at all.
  if (auto hash = s.find('#'); hash != std::string::npos) {
    fragment = encode(std::string_view(s).substr(hash + 1), in_fragment_set);
    s.resize(hash);
  }
  std::optional<std::size_t> mark = s.find('?');
  if (*mark == std::string::npos) mark.reset();
  // The hierarchy is parsed before the query is encoded, since the query's escape set depends on
  // the scheme found here.
  auto url = parse_hierarchy(std::string_view(s).substr(0, mark.value_or(s.size())));
  if (!url) return std::nullopt;
  if (mark)
    url->query = encode(std::string_view(s).substr(*mark + 1), [&](unsigned char c) {
      return in_query_set(c, find_special(url->scheme) != nullptr);
    });
  url->fragment = std::move(fragment);
  return url;
}

// Keeps order and duplicates. Splitting comes before decoding, so an escaped "&" or "=" stays
// inside its name or value. "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are skipped and
// a missing "=" means an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    auto amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::optional<std::string> url_scheme(std::string_view text) {
  std::string stripped = strip_ignored(text);
  auto colon = scheme_end(stripped);
  if (!colon) return std::nullopt;
  return ascii_lower(std::string_view(stripped).substr(0, *colon));
}

// A purely syntactic test: a Windows path such as "C:\dir" passes as well, with "C" as its scheme.
bool has_scheme(std::string_view text) {
  return scheme_end(strip_ignored(text)).has_value();
}

}  // namespace desktop::runtime
