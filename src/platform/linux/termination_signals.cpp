// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl-C) become an ordinary exit request on the main
// loop, so a running capture is stopped and the logs are written out as on any other quit.
#include <glib-unix.h>

#include <csignal>
#include <functional>
#include <memory>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {

void on_termination_signal(std::function<void()> handler) {
  auto* shared = new std::function<void()>(std::move(handler));  // lives as long as the process
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        shared);
  }
}

}  // namespace desktop::platform::linux
