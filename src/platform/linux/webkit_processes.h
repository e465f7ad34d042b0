// The web engine's helper processes, seen from where this process launches them. The engine
// (WebKitGTK 2.50) says nothing when its network process ends and offers no way to tell whether a
// page's process still runs; and when a helper dies before it sent its pid on the launch socket,
// it aborts this whole process (g_error in its pid read). So the launch and that read are
// wrapped here: this file defines g_subprocess_launcher_spawnv and recvmsg, which the engine's
// calls reach before GIO's and libc's, and forwards both.
//
// A pid read that finds its socket closed with nothing sent is answered as if the helper had sent
// a pid that no process can have: the engine goes on to its connection, finds it closed too, and
// reports the helper's end as it reports any crash.
#pragma once

#include <cstddef>
#include <functional>

namespace desktop::platform::linux::engine_processes {

enum class Kind { Web, Network };

// Calls `ended` on the main loop, ahead of other work, each time a helper of that kind ends.
// Main thread.
unsigned watch_ends(Kind kind, std::function<void()> ended);
void unwatch(unsigned id);

// Whether a helper of that kind still runs; true too when none was launched yet or it cannot be
// told. Main thread.
bool any_running(Kind kind);

// Launches whose helper died before it sent its pid, answered instead of aborting.
std::size_t early_deaths();

}  // namespace desktop::platform::linux::engine_processes
