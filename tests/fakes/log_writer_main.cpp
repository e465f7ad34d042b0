// Logs a few INFO lines into the log folder given as its argument, says "logged" on standard
// output and then waits to be killed: a test's stand-in for a program that dies without exit.
#include <unistd.h>

#include <cstdio>

#include "runtime/log.h"

int main(int argc, char** argv) {
  using namespace desktop;
  if (argc != 2) return 2;
  if (auto status = log::configure_logging({argv[1], nullptr}); !status) {
    std::fprintf(stderr, "log_writer: %s\n", status.error().c_str());
    return 1;
  }
  for (int i = 1; i <= 3; ++i) log::info("desktop_lib", "line {} of a long run", i);
  std::fputs("logged\n", stdout);
  std::fflush(stdout);
  for (;;) pause();
}
