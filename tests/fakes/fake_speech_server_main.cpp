// The fake speech server as a program: `fake_speech_server PORT` accepts listen sessions over
// ws on 127.0.0.1 until it is interrupted or terminated, with a final result every 3 s of audio.
#include <cstdio>
#include <cstdlib>

#include "fakes/fake_speech_server.h"
#include "fakes/termination.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  auto signals = desktop::fakes::block_termination_signals();

  desktop::fakes::FakeSpeechServer::Options options;
  options.result_every = 300;  // 10 ms chunks
  desktop::fakes::FakeSpeechServer server(options);
  if (!server.start(port)) {
    std::fprintf(stderr, "fake_speech_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("fake_speech_server listening on %s\n", server.base_url("").c_str());
  std::fflush(stdout);
  desktop::fakes::wait_for_termination(signals);
  server.stop();
  return 0;
}
