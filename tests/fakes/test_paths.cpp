/*
 * Hands out the directories that the build defines as macros.
 */
#include "fakes/test_paths.h"

namespace desktop::fakes {

std::string source_dir() {
  return DESKTOP_SOURCE_DIR;
}

std::string binary_dir() {
  return DESKTOP_BINARY_DIR;
}

}  // namespace desktop::fakes
