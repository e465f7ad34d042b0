// The processes a test's program started, read from /proc: how tests find the web engine's
// helper processes to measure or kill them.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace desktop::fakes {

// The live children of `parent` whose command name is `name`, as the kernel keeps it (cut to 15
// characters: "WebKitWebProces", "WebKitNetworkPr").
std::vector<pid_t> children_named(pid_t parent, std::string_view name);

// Every other live process whose environment holds `entry` ("NAME=value"): what a run left
// behind in sessions of its own.
std::vector<pid_t> processes_with_environment(std::string_view entry);

inline constexpr std::string_view kWebProcessName = "WebKitWebProces";
inline constexpr std::string_view kNetworkProcessName = "WebKitNetworkPr";

}  // namespace desktop::fakes
