// A notes capture on the test PulseAudio server of scripts/services, through the capture
// controller and the real worker spawner: speech fed to the virtual microphone comes out on
// channel 0 of what the transcription client is sent, speech played to the speakers on
// channel 1, and the level meter follows it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/manager/worker.h"
#include "audio/speech_capture_fixture.h"

namespace desktop::audio {
namespace {

using namespace std::chrono_literals;

class WorkerItest : public testing::SpeechCaptureFixture {
 protected:
  static void SetUpTestSuite() {
    make_speech("worker_itest", "Please send the summary to everyone before Friday.");
  }

  WorkerItest() {
    transcription_ = client_;
    manager::WorkerEnvironment env;
    env.host = host_;
    env.tape = [] { return nullptr; };
    real_spawner_ = std::make_shared<manager::ThreadAudioWorkerSpawner>(std::move(env));
    controller_ = make_controller({});
  }

  // Plays the speech into `sink` and waits until what followed it has been sent.
  std::size_t play_and_collect(const std::string& sink) {
    const std::size_t from = sent_frames();
    play(sink);
    EXPECT_TRUE(
        fakes::wait_until([&] { return sent_frames() >= from + speech_.size() + 8000; }, 30s));
    return from;
  }
  static float loudest(const std::vector<records::AudioLevels>& levels, std::size_t from) {
    float peak = 0.0f;
    for (std::size_t i = from; i < levels.size(); ++i)
      for (float band : levels[i].bands) peak = std::max(peak, band);
    return peak;
  }
};

TEST_F(WorkerItest, ANotesCaptureSendsTheMicrophoneAndTheSpeakersAsTwoChannels) {
  ASSERT_TRUE(start("m-1", "notes"));
  ASSERT_TRUE(fakes::wait_until([&] { return logs_.contains("🎧 Waiting for audio control"); }));
  EXPECT_TRUE(client_->sent().empty());  // not the transcriber yet

  ASSERT_TRUE(controller_->set_transcriber_role(true));
  ASSERT_TRUE(fakes::wait_until([&] { return client_->is_running() && sent_frames() > 16000; }));
  const std::size_t quiet_levels = bus_->events_of<records::AudioLevels>().size();
  const float quiet = loudest(bus_->events_of<records::AudioLevels>(), 0);

  const std::size_t mic_from = play_and_collect("micfeed");
  const double mic_peak = testing::peak_normalised_correlation(speech_, channel(0, mic_from));
  EXPECT_GT(mic_peak, 0.8);
  const float speaking = loudest(bus_->events_of<records::AudioLevels>(), quiet_levels);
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
