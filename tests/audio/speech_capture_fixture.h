// A capture on the test PulseAudio server of scripts/services with the fake transcription client:
// a sentence of synthetic speech at 16 kHz made once per suite, and what the client was sent as
// stereo frames and single channels.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/signals.h"
#include "fakes/capture_fixture.h"
#include "fakes/fake_transcription_service.h"
#include "platform/linux/pulse_audio_device.h"

namespace desktop::testing {

class SpeechCaptureFixture : public fakes::CaptureFixture {
 protected:
  // Call from SetUpTestSuite.
  static void make_speech(const std::string& name, const std::string& sentence) {
    dir_ = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string raw = (dir_ / "speech.wav").string();
    ASSERT_EQ(std::system(("espeak-ng -s 150 -w '" + raw + "' '" + sentence + "'").c_str()), 0);
    wav16_ = (dir_ / "speech16k.wav").string();
    ASSERT_EQ(std::system(("sox '" + raw + "' -r 16000 '" + wav16_ + "'").c_str()), 0);
    speech_ = read_wav(wav16_).samples;
    ASSERT_GT(speech_.size(), 16000u);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  SpeechCaptureFixture() { client_->set_running(false); }

  static void play(const std::string& sink) {
    ASSERT_EQ(std::system(("paplay --device=" + sink + " '" + wav16_ + "'").c_str()), 0);
  }
  std::size_t sent_frames() const {
    std::size_t n = 0;
    for (const auto& chunk : client_->sent()) n += chunk.size() / 2;
    return n;
  }
  // Channel `c` of everything sent, from stereo frame `from` on.
  std::vector<float> channel(int c, std::size_t from) const {
    std::vector<float> out;
    for (const auto& chunk : client_->sent())
      for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) out.push_back(chunk[i + c]);
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(std::min(from, out.size())));
    return out;
  }

  std::shared_ptr<platform::AudioHost> host_ = platform::linux::make_pulse_audio_host("itest");
  std::shared_ptr<fakes::FakeTranscriptionService> client_ =
      std::make_shared<fakes::FakeTranscriptionService>();
  static inline std::filesystem::path dir_;
  static inline std::string wav16_;
  static inline std::vector<float> speech_;
};

}  // namespace desktop::testing
