// Plays a meeting's two tracks in lock-step, as a call and its user would be heard: FAR.wav (the
// other side) into the sink "spk", MIC.wav (the user and the far side's echo) into "micfeed", the
// virtual microphone's feed. Both are 16-bit mono WAV at 48 kHz. Separate players start apart
// by up to a few hundred milliseconds, and an echo that comes before its source cannot be
// cancelled. usage: meeting_player FAR.wav MIC.wav
#include <cstdio>

#include "fakes/signals.h"
#include "fakes/meeting_script.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FAR.wav MIC.wav\n", argv[0]);
    return 2;
  }
  using namespace desktop;
  auto far = desktop::testing::read_wav(argv[1]);
  auto mic = desktop::testing::read_wav(argv[2]);
  for (const auto* w : {&far, &mic}) {
    if (w->rate != e2e::kDeviceRate || w->channels != 1 || w->samples.empty()) {
      std::fprintf(stderr, "meeting_player: the tracks must be mono 16-bit WAV at 48 kHz\n");
      return 2;
    }
  }
  e2e::Meeting meeting;
  meeting.far = std::move(far.samples);
  meeting.mic = std::move(mic.samples);
  meeting.far.resize(meeting.mic.size(), 0.0f);
  if (!e2e::play_meeting(meeting, [](double) { return true; })) {
    std::fprintf(stderr, "meeting_player: the audio server refused a stream\n");
    return 1;
  }
  return 0;
}
