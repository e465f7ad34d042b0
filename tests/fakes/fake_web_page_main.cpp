// `fake_web_page PORT`: serves the fake web application on 127.0.0.1:PORT until stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "fakes/fake_web_page.h"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server thread inherits the mask
  desktop::fakes::FakeWebPage page(port);
  if (!page.listening()) {
    std::fprintf(stderr, "fake_web_page: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("fake_web_page: listening on http://127.0.0.1:%d/\n", page.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
