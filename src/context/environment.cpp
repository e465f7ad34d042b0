/*
 * Classifies an address by the first test that hits, so order decides: one holding both "dev" and
 * "beta" is "dev", and no hit means "production".
 */
#include "context/environment.h"

namespace desktop::context {

std::string_view detect_environment(std::string_view url) {
  if (url.find("lan") != std::string_view::npos || url.find("127.0.0.1") != std::string_view::npos)
    return "local";
  if (url.find("dev") != std::string_view::npos) return "dev";
  if (url.find("beta") != std::string_view::npos) return "beta";
  if (url.find("stage") != std::string_view::npos) return "staging";
  return "production";
}

}  // namespace desktop::context
