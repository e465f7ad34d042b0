/*
 * Finds processes by walking /proc, matching either a parent and command name or one environment
 * variable. Nothing is kept between calls, so each result is a snapshot, and a process whose files
 * cannot be read is passed over.
 */
#include "fakes/child_processes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace desktop::fakes {

std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // "pid (name) state ppid ...": the name may hold spaces and parentheses itself.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The outermost parentheses bound the name: "42 (a) b) S 7" gives the name "a) b", then state
    // S and parent 7.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // A zombie has already ended and only waits to be reaped, so it is not counted as live.
    if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
      pids.push_back(std::stoi(entry.path().filename().string()));
  }
  return pids;
}

std::vector<pid_t> processes_with_environment(std::string_view entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::ifstream in(process.path() / "environ", std::ios::binary);
    // Variables end in NUL and are compared whole, so "A=1" does not match "A=12".
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == entry) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

}  // namespace desktop::fakes
