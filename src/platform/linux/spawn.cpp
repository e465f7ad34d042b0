/*
 * Builds a null-terminated argument array over its own copies of the strings and starts the
 * program with this process's environment.
 */
#include "platform/linux/spawn.h"

#include <spawn.h>

#include <cstring>

extern char** environ;

namespace desktop::platform::linux {

Result<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must stay unchanged until posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number directly, so errno is not consulted.
  if (error != 0) return Err(std::string(std::strerror(error)));
  return pid;
}

}  // namespace desktop::platform::linux
