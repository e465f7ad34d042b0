/*
 * Builds the one platform in a static initialiser on the first call; later calls return a
 * reference to the same object.
 */
#include "fakes/gtk_toolkit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/linux_platform.h"

namespace desktop::fakes {

platform::Platform& gtk_platform() {
  static platform::Platform platform = [] {
    auto made = platform::linux::make_platform();
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return std::move(made.value());
  }();
  return platform;
}

}  // namespace desktop::fakes
