// The capture paths against the test PulseAudio server of scripts/services: speech played to the
// null sink "spk" must come back through the loopback, and speech fed to the virtual microphone
// "vmic" through the microphone, as 16 kHz chunks of 1024 that match the source.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/manager/microphone/opener.h"
#include "audio/manager/os_mute/monitor.h"
#include "audio/manager/os_mute/platform_endpoint.h"
#include "audio/manager/system_audio/callback.h"
#include "audio/recording_bus.h"
#include "fakes/signals.h"
#include "platform/linux/pulse_audio_device.h"
#include "runtime/runtime.h"
#include "services/device_manager/polling_device_manager.h"

using desktop::records::CaptureState;

namespace desktop::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::CollectingSender;

// Suite setup synthesises one spoken sentence and resamples it to 16 kHz. The audio tests play
// that file into a sink while a capture runs, then compare what the sender collected with the same
// samples. The clip is shared by the suite, while each test gets its own host and event bus, so
// event counts start at zero.
class CaptureItest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at once out of each other's directory, which
    // teardown deletes whole.
    dir_ = fs::temp_directory_path() / ("capture_itest_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string raw = (dir_ / "speech.wav").string();
    ASSERT_EQ(std::system(
                  ("espeak-ng -s 160 -w '" + raw + "' 'Let us review the action items.'").c_str()),
              0);
    wav16_ = (dir_ / "speech16k.wav").string();
    ASSERT_EQ(std::system(("sox '" + raw + "' -r 16000 '" + wav16_ + "'").c_str()), 0);
    speech_ = testing::read_wav(wav16_).samples;
    // At 16 kHz this demands more than one second of sound, so a nearly empty clip fails here and
    // not later as a poor match.
    ASSERT_GT(speech_.size(), 16000u);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // paplay returns once the clip has been played, so callers must start their capture first. A
  // failed assertion here leaves only this helper, and the calling test goes on.
  static void play(const std::string& sink) {
    ASSERT_EQ(std::system(("paplay --device=" + sink + " '" + wav16_ + "'").c_str()), 0);
  }

  static void expect_speech(const CollectingSender& sender) {
    const auto sizes = sender.sizes();
    ASSERT_FALSE(sizes.empty());
    // Holds for the last chunk too: a shorter remainder delivered at the stop would fail.
    for (std::size_t s : sizes) ASSERT_EQ(s, 1024u);
    // Capture begins before playback, so the two signals need not line up sample by sample; a
    // correlation peak is judged in place of equality.
    const double peak = testing::peak_normalised_correlation(speech_, sender.samples());
    EXPECT_GT(peak, 0.9);
  }

  std::shared_ptr<platform::AudioHost> host_ = platform::linux::make_pulse_audio_host("itest");
  std::shared_ptr<testing::RecordingBus> bus_ = std::make_shared<testing::RecordingBus>();
  static inline fs::path dir_;
  static inline std::string wav16_;
  static inline std::vector<float> speech_;
};

TEST_F(CaptureItest, LoopbackDeliversWhatIsPlayed) {
  auto sender = std::make_shared<CollectingSender>();
  runtime::SystemClock clock;  // outlives the poller's runtime
  runtime::Runtime rt({.name = "itest-audio", .threads = 2});
  ASSERT_TRUE(manager::system_audio::start_system_audio(host_, sender, bus_, rt, clock).ok());
  play("spk");
  EXPECT_TRUE(sender->capture_past_playback());
  manager::system_audio::stop_system_audio();
  rt.shutdown(std::chrono::seconds(5));
  expect_speech(*sender);
}

TEST_F(CaptureItest, VirtualMicrophoneDeliversWhatIsFed) {
  manager::microphone::DeviceMicrophoneOpener opener(host_);
  auto sender = std::make_shared<CollectingSender>();
  auto opened = manager::microphone::open_microphone_with_fallback(opener, bus_, sender);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(opened->entry);
  EXPECT_EQ(opened->entry->id, "pulse:vmic");
  EXPECT_TRUE(opened->entry->is_default);
  // Sound played to the sink "micfeed" is what the source "vmic" records.
  play("micfeed");
  EXPECT_TRUE(sender->capture_past_playback());
  // Capture is ended before the collected samples are read.
  opened->stream.deactivate();
  expect_speech(*sender);
}

TEST_F(CaptureItest, MuteMonitorSeesTheSourceMute) {
  auto state = std::make_shared<CaptureState>();
  auto monitor = manager::os_mute::OsMuteMonitor::start(
      manager::os_mute::platform_mute_endpoint_factory(host_), bus_, state);
  // The label given here is the one the mute event must carry below.
  monitor->bind(std::string(platform::endpoint_of_device_id("pulse:vmic")), "VirtualMic");
  ASSERT_EQ(std::system("pactl set-source-mute vmic 1"), 0);
  const bool reported = bus_->wait_for(1);
  // Read while the source is still muted, as the flag is expected to be clear by the end.
  const bool flagged = state->lock()->os_muted;
  // Unmuted before anything is asserted: the server is shared, and a test that ended here left
  // every later one a silent microphone.
  ASSERT_EQ(std::system("pactl set-source-mute vmic 0"), 0);
  ASSERT_TRUE(reported);
  EXPECT_EQ(bus_->events()[0], records::AppEvent(records::CaptureInputMuted{"VirtualMic"}));
  EXPECT_TRUE(flagged);
  // The count is cumulative: the mute is event 0 and the unmute event 1.
  ASSERT_TRUE(bus_->wait_for(2));
  EXPECT_TRUE(std::holds_alternative<records::CaptureInputUnmuted>(bus_->events()[1]));
  monitor->stop();
  EXPECT_FALSE(state->lock()->os_muted);
}

TEST_F(CaptureItest, PollingManagerSeesADefaultSourceChange) {
  services::device_manager::PollingDeviceManager manager(
      bus_, host_, std::make_shared<runtime::SystemClock>(), 100ms);
  // This first look must publish nothing, since the switch to "silence" is expected as event 0.
  manager.check_devices();  // records vmic
  boost::asio::io_context io;
  boost::asio::co_spawn(io, manager.start_monitoring(), boost::asio::detached);
  // The loop needs its own thread because this one blocks in pactl and in the wait. The coroutine
  // is spawned first, so run() has work and doesn't return at once.
  std::thread runner([&] { io.run(); });
  ASSERT_EQ(std::system("pactl set-default-source silence"), 0);
  const bool seen = bus_->wait_for(2);
  // Must come before the join: run() returns only when the monitoring coroutine has ended.
  manager.stop_monitoring();
  runner.join();
  // Restored before the result is asserted, because the microphone test expects vmic to be the
  // default.
  ASSERT_EQ(std::system("pactl set-default-source vmic"), 0);
  ASSERT_TRUE(seen);
  // Held in a local because `changed` points into it.
  const auto events = bus_->events();
  const auto* changed = std::get_if<records::DeviceChanged>(&events[0]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value.device_id, "pulse:silence");
  EXPECT_TRUE(std::holds_alternative<records::RestartAudioStream>(events[1]));
}

}  // namespace
}  // namespace desktop::audio
