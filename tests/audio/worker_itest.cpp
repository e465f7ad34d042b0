// A notes capture on the test PulseAudio server of scripts/services, through the capture
// controller and the real worker spawner: speech fed to the virtual microphone comes out on
// channel 0 of what the transcription client is sent, speech played to the speakers on
// channel 1, and the level meter follows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "audio/manager/worker.h"
#include "audio/signals.h"
#include "fakes/capture_fixture.h"
#include "fakes/fake_transcription_service.h"
#include "platform/linux/pulse_audio_device.h"

namespace desktop::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bus = services::event_bus;

class WorkerItest : public fakes::CaptureFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("worker_itest_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string raw = (dir_ / "speech.wav").string();
    ASSERT_EQ(std::system(("espeak-ng -s 150 -w '" + raw +
                           "' 'Please send the summary to everyone before Friday.'")
                              .c_str()),
              0);
    wav16_ = (dir_ / "speech16k.wav").string();
    ASSERT_EQ(std::system(("sox '" + raw + "' -r 16000 '" + wav16_ + "'").c_str()), 0);
    speech_ = testing::read_wav(wav16_).samples;
    ASSERT_GT(speech_.size(), 16000u);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  WorkerItest() {
    client_->set_running(false);
    transcription_ = client_;
    manager::WorkerEnvironment env;
    env.host = host_;
    env.tape = [] { return nullptr; };
    real_spawner_ = std::make_shared<manager::ThreadAudioWorkerSpawner>(std::move(env));
    controller_ = make_controller({});
  }

  static void play(const std::string& sink) {
    ASSERT_EQ(std::system(("paplay --device=" + sink + " '" + wav16_ + "'").c_str()), 0);
  }
  std::size_t sent_frames() const {
    std::size_t n = 0;
    for (const auto& chunk : client_->sent()) n += chunk.size() / 2;
    return n;
  }
  // Channel `c` of everything sent from stereo frame `from` on.
  std::vector<float> channel(int c, std::size_t from) const {
    std::vector<float> out;
    for (const auto& chunk : client_->sent())
      for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) out.push_back(chunk[i + c]);
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(std::min(from, out.size())));
    return out;
  }
  // Plays the speech into `sink` and waits until what followed it has been sent.
  std::size_t play_and_collect(const std::string& sink) {
    const std::size_t from = sent_frames();
    play(sink);
    EXPECT_TRUE(
        fakes::wait_until([&] { return sent_frames() >= from + speech_.size() + 8000; }, 30s));
    return from;
  }
  static float loudest(const std::vector<bus::AudioLevels>& levels, std::size_t from) {
    float peak = 0.0f;
    for (std::size_t i = from; i < levels.size(); ++i)
      for (float band : levels[i].bands) peak = std::max(peak, band);
    return peak;
  }

  std::shared_ptr<platform::AudioHost> host_ = platform::linux::make_pulse_audio_host("itest");
  std::shared_ptr<fakes::FakeTranscriptionService> client_ =
      std::make_shared<fakes::FakeTranscriptionService>();
  static inline fs::path dir_;
  static inline std::string wav16_;
  static inline std::vector<float> speech_;
};

TEST_F(WorkerItest, ANotesCaptureSendsTheMicrophoneAndTheSpeakersAsTwoChannels) {
  ASSERT_TRUE(start("m-1", "notes"));
  ASSERT_TRUE(fakes::wait_until([&] { return logs_.contains("🎧 Waiting for audio control"); }));
  EXPECT_TRUE(client_->sent().empty());  // not the transcriber yet

  ASSERT_TRUE(controller_->set_transcriber_role(true));
  ASSERT_TRUE(fakes::wait_until([&] { return client_->is_running() && sent_frames() > 16000; }));
  const std::size_t quiet_levels = bus_->events_of<bus::AudioLevels>().size();
  const float quiet = loudest(bus_->events_of<bus::AudioLevels>(), 0);

  const std::size_t mic_from = play_and_collect("micfeed");
  const double mic_peak = testing::peak_normalised_correlation(speech_, channel(0, mic_from));
  EXPECT_GT(mic_peak, 0.8);
  const float speaking = loudest(bus_->events_of<bus::AudioLevels>(), quiet_levels);
  EXPECT_GT(speaking, quiet + 0.05f) << "quiet " << quiet;

  const std::size_t spk_from = play_and_collect("spk");
  const double spk_peak = testing::peak_normalised_correlation(speech_, channel(1, spk_from));
  EXPECT_GT(spk_peak, 0.9);

  ASSERT_TRUE(stop());
  EXPECT_TRUE(worker_handle_->empty());
  EXPECT_TRUE(logs_.contains("Audio worker task shutting down"));

  // The next capture is a session of its own: fresh queues, a fresh processor.
  logs_.clear();
  ASSERT_TRUE(start("m-2", "notes"));
  ASSERT_TRUE(fakes::wait_until([&] { return logs_.contains("🎧 Waiting for audio control"); }));
  EXPECT_TRUE(logs_.contains("🔧 Created fresh audio channels"));
  EXPECT_TRUE(logs_.contains("Multichannel processor initialized"));
  ASSERT_TRUE(stop());
  EXPECT_TRUE(logs_.contains("Audio worker task shutting down"));
}

}  // namespace
}  // namespace desktop::audio
