/*
 * Formats the failure text that StateRegistry::get_for returns when try_get finds no value of the
 * requested type.
 */
#include "shell/state_registry.h"

#include <fmt/format.h>

namespace desktop::shell {

std::string state_not_managed_error(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

}  // namespace desktop::shell
