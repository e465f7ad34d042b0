// The fake cloud service as a program: `fake_service PORT` serves the API and the web
// application on 127.0.0.1 until it is interrupted or terminated.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fakes/fake_service.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  desktop::fakes::FakeService service;
  if (!service.start(port)) {
    std::fprintf(stderr, "fake_service: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("fake_service listening on %s\n", service.origin().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
