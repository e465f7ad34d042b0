// The fake speech server as a program: `fake_speech_server PORT [KNOWN_DIR]` accepts listen
// sessions over ws on 127.0.0.1 until it is interrupted or terminated. Audio that matches one of
// the utterances in KNOWN_DIR (NAME.wav with its text in NAME.txt) is answered with that text;
// any other speech is recognised with pocketsphinx. Nothing is answered before audio arrives.
#include <cstdio>
#include <cstdlib>

#include "fakes/fake_speech_server.h"
#include "fakes/termination.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [KNOWN_DIR]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  auto signals = desktop::fakes::block_termination_signals();

  desktop::fakes::FakeSpeechServer::Options options;
  if (argc == 3) options.recognise = desktop::fakes::load_known_utterances(argv[2]);
  options.hear_speech = desktop::fakes::SpeechDecoder::available();
  if (!options.hear_speech)
    std::fprintf(stderr,
                 "fake_speech_server: no pocketsphinx model; only known utterances are "
                 "heard (scripts/setup installs it)\n");
  desktop::fakes::FakeSpeechServer server(options);
  if (!server.start(port)) {
    std::fprintf(stderr, "fake_speech_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("fake_speech_server listening on %s (%zu known utterances)\n",
              server.base_url("").c_str(), options.recognise.size());
  std::fflush(stdout);
  desktop::fakes::wait_for_termination(signals);
  server.stop();
  return 0;
}
