// Waiting in tests that drive a GLib main loop on their own thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace desktop::fakes {

// Runs the default main context until `done` holds or a generous deadline passes.
inline bool run_loop_until(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic wake-up so that the deadline is noticed while nothing else happens.
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

}  // namespace desktop::fakes
