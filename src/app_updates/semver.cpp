/*
 * Reads versions of the form major.minor.patch with optional pre-release and build parts, writes
 * them back, and decides whether an offered version is newer than the running one. parse_semver
 * cuts the text at its separators and lets the helpers check each piece, so the comparisons can
 * count on well-formed identifiers. is_newer first asks compare_precedence, which leaves build
 * metadata out, and uses the build only to break a tie.
 */
#include "app_updates/semver.h"

#include <charconv>
#include <fmt/format.h>

namespace desktop::app_updates {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Takes "0" but not "01" or an empty part. Digits that do not fit 64 bits, such as
// 18446744073709551616, are reported as too large instead of wrapping.
Status parse_number(std::string_view part, std::string_view what, std::uint64_t& out) {
  if (!is_digits(part)) return Err(fmt::format("invalid {} number '{}'", what, part));
  if (part.size() > 1 && part[0] == '0')
    return Err(fmt::format("invalid leading zero in {} number '{}'", what, part));
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  if (ec != std::errc() || end != part.data() + part.size())
    return Err(fmt::format("{} number '{}' is too large", what, part));
  return {};
}

Status parse_identifiers(std::string_view text, bool numeric_rule, std::string_view what,
                         std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty text as well as a doubled or final dot, so "1.2.3-", "1.2.3-rc..1" and
    // "1.2.3-rc." are all refused.
    if (id.empty()) return Err(fmt::format("empty identifier in {}", what));
    for (char c : id)
      if (!is_identifier_char(c))
        return Err(fmt::format("invalid character in {} identifier '{}'", what, id));
    // Only pre-release identifiers have this rule: "1.2.3-01" is refused, "1.2.3+01" is accepted.
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
      return Err(fmt::format("invalid leading zero in {} identifier '{}'", what, id));
    out.emplace_back(id);
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Identifiers as pre-release precedence orders them: numeric below alphanumeric, numbers by
// value, texts in ASCII order, a shorter list below a longer one with the same start.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]), bn = is_digits(b[i]);
    if (an && bn) {
      // No leading zeros (build metadata aside): the longer number is the larger one.
      auto as = a[i].find_first_not_of('0'), bs = b[i].find_first_not_of('0');
      // Numbers are compared as digit strings, so their length cannot overflow. "2" is below "10"
      // because it is shorter; "7" and "007" both strip to "7" and tie; a zero strips to nothing
      // and so stays below "1".
      std::string_view av = as == std::string::npos ? "" : std::string_view(a[i]).substr(as);
      std::string_view bv = bs == std::string::npos ? "" : std::string_view(b[i]).substr(bs);
      if (av.size() != bv.size()) return av.size() < bv.size() ? -1 : 1;
      if (int c = av.compare(bv); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build is cut off before a dash is looked for, since it may hold dashes itself: "1.2.3+a-b"
  // has no pre-release. In "1.2.3-rc-1" the first dash separates, which leaves "rc-1" as one
  // identifier.
  auto plus = text.find('+');
  std::string_view core_pre = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    if (auto s = parse_identifiers(text.substr(plus + 1), false, "build metadata", v.build); !s)
      return Err(s.error());
  }
  auto dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos) {
    if (auto s = parse_identifiers(core_pre.substr(dash + 1), true, "pre-release", v.pre); !s)
      return Err(s.error());
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      core.find('.', d2 + 1) != std::string_view::npos)
    return Err(fmt::format("unexpected version form '{}', expected major.minor.patch", text));
  if (auto s = parse_number(core.substr(0, d1), "major", v.major); !s) return Err(s.error());
  if (auto s = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor", v.minor); !s)
    return Err(s.error());
  if (auto s = parse_number(core.substr(d2 + 1), "patch", v.patch); !s) return Err(s.error());
  return v;
}

std::string to_string(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

// Returns -1, 0 or 1. Versions that differ only in build metadata give 0, so 0 does not mean that
// the texts are equal.
int compare_precedence(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return compare_identifiers(a.pre, b.pre);
}

bool is_newer(const SemVer& offered, const SemVer& running) {
  int c = compare_precedence(offered, running);
  if (c != 0) return c > 0;
  // Exactly one side has a build here, and the one that has it counts as newer: 1.2.3+1 replaces
  // 1.2.3, but not the other way round.
  if (offered.build.empty() != running.build.empty()) return running.build.empty();
  // 1.2.3+10 is newer than 1.2.3+9, as numeric builds go by value. Equal versions give 0 and so
  // false, which keeps a version from being offered to itself.
  return compare_identifiers(offered.build, running.build) > 0;
}

}  // namespace desktop::app_updates
