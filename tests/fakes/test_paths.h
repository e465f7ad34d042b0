// Where this clone's sources and build directory lie, for tests that read assets or start the
// program and its helpers.
#pragma once

#include <string>

namespace desktop::fakes {

std::string source_dir();
std::string binary_dir();

}  // namespace desktop::fakes
