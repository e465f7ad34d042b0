#include "runtime/redact_url.h"

#include <fmt/format.h>

#include "runtime/url_parser.h"

namespace desktop::runtime {
namespace {

constexpr std::string_view UNPARSEABLE = "(unparseable)";

}  // namespace

std::string redact_url(std::string_view text) {
  if (text.size() >= 5 && text.substr(0, 5) == "data:") return "data:";
  auto url = parse_url(text);
  if (!url) return std::string(UNPARSEABLE);
  if (url->host) return url->scheme + "://" + *url->host + url->port + url->path;
  // Without a host, a path beginning with an empty segment would read back as an authority.
  std::string prefix = url->path.starts_with("//") ? "/." : "";
  return url->scheme + ":" + prefix + url->path;
}

std::string url_for_log(std::string_view text) {
  std::string redacted = redact_url(text);
  if (redacted != UNPARSEABLE) return redacted;
  if (auto scheme = url_scheme(text))
    return fmt::format("(unparseable {}: address, {} bytes)", *scheme, text.size());
  return fmt::format("(unparseable, {} bytes)", text.size());
}

}  // namespace desktop::runtime
