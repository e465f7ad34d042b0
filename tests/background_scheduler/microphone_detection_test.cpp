// The microphone-detection run on a virtual clock with a scripted detector: a running capture,
// the cool-down after a stop, a first detection and its event, the same answer again, the use
// ending, a failed probe, and the companion's own device.
#include "background_scheduler/microphone_detection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/capture_controller.h"
#include "fakes/log_capture.h"
#include "runtime/clock.h"
#include "services/event_bus/event_bus.h"

namespace desktop::background_scheduler {
namespace {

using namespace std::chrono_literals;
using log::Level;
using microphone_detector::MicrophoneUsage;
using records::AppEvent;
using records::MicrophoneState;
using records::MicrophoneStateChanged;

// Stands in for the event bus and keeps what is published in order, so a test can check both the
// count and the content. There is no real subscription behind it: subscribe() hands out a null
// pointer.
class RecordingBus final : public services::event_bus::EventBus {
 public:
  bool publish(AppEvent event) override {
    published.push_back(std::move(event));
    return false;
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override { return nullptr; }
  std::vector<AppEvent> published;
};

// GoogleTest builds a fresh fixture for each test, but within one test the clock, the states and
// the bus carry over from one run() to the next. The tests for repeated answers and for the
// cool-down depend on that.
struct Detection : ::testing::Test {
  fakes::LogCapture logs{Level::Debug};
  boost::asio::io_context io;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<records::CaptureState> capture = std::make_shared<records::CaptureState>();
  std::shared_ptr<records::MicrophoneStateHolder> mic =
      std::make_shared<records::MicrophoneStateHolder>();
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  Result<MicrophoneUsage> answer = MicrophoneUsage{"Default Microphone", "Linux", false, {}};
  int asked = 0;

  void run() {
    // The probe reads `answer` when it is called, so using_mic() between two runs changes what the
    // next one sees. `asked` tells a skipped probe from one that found nothing.
    MicrophoneDetectionInputs in{capture, mic, bus,
                                 [this]() -> Result<MicrophoneUsage> {
                                   ++asked;
                                   return answer;
                                 },
                                 clock};
    boost::asio::co_spawn(io, run_microphone_detection(in), boost::asio::detached);
    // io.run() leaves the context stopped once it is out of work. Without restart() a second run()
    // in the same test would return without running the new coroutine.
    io.restart();
    io.run();
  }
  void using_mic(bool in_use, std::optional<std::string> device = std::nullopt) {
    answer = MicrophoneUsage{"Default Microphone", "Linux", in_use, std::move(device)};
  }
};

TEST_F(Detection, ARunningCaptureSkipsWithoutALine) {
  capture->lock()->is_running = true;
  // The answer would be a change from Off if the detector were asked, so the empty bus below shows
  // a real skip.
  using_mic(true);
  run();
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_TRUE(bus->published.empty());
}

TEST_F(Detection, TheCooldownAfterAStopGivesItsRemainingTime) {
  capture->lock()->last_stopped_at = clock->now();
  // The message fixes the length of the cool-down: 45.3 s gone and 14.7 s remaining make 60 s.
  clock->advance(45300ms);
  using_mic(true);
  run();
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(
      logs.contains("Mic detection skipped - within cooldown (14.7s remaining)", Level::Debug));
  // Lands exactly on 60 s, where the cool-down is already over and the detector is asked.
  clock->advance(14700ms);
  run();
  EXPECT_EQ(asked, 1);
}

TEST_F(Detection, ChangesArePublishedOnceEachWay) {
  using_mic(true);
  run();
  EXPECT_EQ(mic->get(), MicrophoneState::StreamingAudio);
  EXPECT_TRUE(
      logs.contains("Microphone state changed: Off -> StreamingAudio (device: Default "
                    "Microphone, manufacturer: Linux)",
                    Level::Info));
  ASSERT_EQ(bus->published.size(), 1u);
  // The event carries the new state first and the previous one second, the reverse of the log
  // line's "Off -> StreamingAudio".
  EXPECT_EQ(bus->published[0],
            AppEvent(MicrophoneStateChanged{MicrophoneState::StreamingAudio, MicrophoneState::Off,
                                            "Default Microphone", "Linux"}));
  logs.clear();
  run();  // the same answer
  EXPECT_EQ(bus->published.size(), 1u);
  EXPECT_TRUE(logs.entries().empty());

  using_mic(false);
  run();
  EXPECT_EQ(mic->get(), MicrophoneState::Off);
  ASSERT_EQ(bus->published.size(), 2u);
  EXPECT_EQ(bus->published[1],
            AppEvent(MicrophoneStateChanged{MicrophoneState::Off, MicrophoneState::StreamingAudio,
                                            "Default Microphone", "Linux"}));
}

TEST_F(Detection, AFailedProbeChangesNothing) {
  // Starting from StreamingAudio makes a wrong fallback visible: an error taken for "not in use"
  // would turn the state Off and publish an event.
  mic->set(MicrophoneState::StreamingAudio);
  answer = Err(std::string("Connection refused"));
  run();
  EXPECT_TRUE(logs.contains("Microphone detection failed: Connection refused", Level::Error));
  EXPECT_EQ(mic->get(), MicrophoneState::StreamingAudio);
  EXPECT_TRUE(bus->published.empty());
}

TEST_F(Detection, TheCompanionsOwnDeviceIsNoMeeting) {
  using_mic(true, "Kestrum Capture Device (virtual)");
  run();
  EXPECT_TRUE(
      logs.contains("Mic detection ignored - active device 'Kestrum Capture Device "
                    "(virtual)' is a Kestrum capture device, not an external meeting",
                    Level::Debug));
  EXPECT_TRUE(bus->published.empty());
  // With the state Off, ignoring the device left nothing to change. From StreamingAudio the same
  // answer counts as not in use, so the state falls to Off and one event goes out.
  mic->set(MicrophoneState::StreamingAudio);
  run();
  EXPECT_EQ(mic->get(), MicrophoneState::Off);
  ASSERT_EQ(bus->published.size(), 1u);
}

}  // namespace
}  // namespace desktop::background_scheduler
