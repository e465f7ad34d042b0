// Peak resident memory of the test process while some work runs, for tests that show a flood or
// a hostile peer cannot make memory grow without bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace desktop::fakes {

// Peak resident memory of the process while `work` runs, above where it started.
template <class Work>
std::size_t peak_growth_bytes(Work work) {
  auto read_kb = [](std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
    return 0ul;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  auto start = read_kb("VmRSS:");
  work();
  return (read_kb("VmHWM:") - std::min(start, read_kb("VmHWM:"))) * 1024;
}

}  // namespace desktop::fakes
