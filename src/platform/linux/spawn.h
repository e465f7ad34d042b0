// Starting a program through posix_spawn, shared by the process and installer launchers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform::linux {

// Starts `program` (its path, also its argv[0]) with `args`; the child gets standard input, output
// and error only, whatever else is open here. The child's id, or the reason it did not start.
Result<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace desktop::platform::linux
