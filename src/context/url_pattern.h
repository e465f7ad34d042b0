// The subset of URL patterns the grant table uses: "scheme://host[:port][/path]", where any
// component may hold "*" wildcards. Matching compares the page URL component by component after
// the normalisation a browser applies, so look-alike hosts and user-info tricks fail.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace desktop::context {

// A glob where "*" matches any run of characters (also none) and "?" any one character.
bool glob_match(std::string_view pattern, std::string_view text);

class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);

  bool matches(std::string_view url) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string protocol_;
  std::string username_ = "*";
  std::string password_ = "*";
  std::string hostname_;
  std::string port_;  // empty: the scheme's default port only
  std::string pathname_ = "*";
  std::string search_ = "*";
  std::string hash_ = "*";
};

}  // namespace desktop::context
