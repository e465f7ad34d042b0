// Semantic Versioning 2.0.0: parsing, precedence, and the update rule (a strictly greater
// version, build metadata breaking a tie of precedence).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::app_updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  bool operator==(const SemVer&) const = default;
};

// Exactly the grammar of the standard: no leading zeros in numbers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// "1.2.3-rc.1+build.5"
std::string to_string(const SemVer& version);

// Negative, zero or positive, by the standard's precedence (build metadata ignored).
int compare_precedence(const SemVer& a, const SemVer& b);

// Whether `offered` should replace `running`: greater in precedence or, equal there, greater by
// build metadata (none ranks below any, identifiers compare as pre-release ones do).
bool is_newer(const SemVer& offered, const SemVer& running);

}  // namespace desktop::app_updates
