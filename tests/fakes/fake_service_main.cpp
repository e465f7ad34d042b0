// The fake cloud service as a program: `fake_service PORT` serves the API and, at "/", the local
// console (signed in) on 127.0.0.1 until it is interrupted or terminated.
#include <cstdio>
#include <cstdlib>

#include "fakes/fake_service.h"
#include "fakes/fake_service_console.h"
#include "fakes/termination.h"
#include "fakes/test_paths.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  auto signals = desktop::fakes::block_termination_signals();

  desktop::fakes::FakeService service;
  desktop::fakes::serve_console(service, desktop::fakes::source_dir() + "/tests/fakes/console",
                                "local-user");
  if (!service.start(port)) {
    std::fprintf(stderr, "fake_service: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("fake_service listening on %s\n", service.origin().c_str());
  std::fflush(stdout);
  desktop::fakes::wait_for_termination(signals);
  service.stop();
  return 0;
}
