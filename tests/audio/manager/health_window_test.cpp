#include "audio/manager/health_window.h"

#include <gtest/gtest.h>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
using Kind = SilenceTransition::Kind;

struct TickCall {
  double secs;
  bool mic_speech, transcriber;
};

// One health window at a time over a recording bus; the transcription statistics answer the
// words the test sets.
struct Windows : ::testing::Test {
  using time_point = HealthWindow::time_point;
  time_point t0 = time_point(std::chrono::hours(1));
  time_point now = t0;
  std::unique_ptr<testing::RecordingBus> bus_ = std::make_unique<testing::RecordingBus>();
  fakes::LogCapture logs{log::Level::Trace};
  WindowTranscription words;
  std::vector<TickCall> ticks;
  std::optional<EchoStats> aec;
  int transcriber_reads = 0;
  bool transcriber_state = true;
  std::unique_ptr<HealthWindow> window;

  void start(double grace = 0.0, bool muted = false) {
    now = t0;
    window = std::make_unique<HealthWindow>(t0, grace, muted);
  }
  // One window of `chunks` counted chunks at these levels, this client the transcriber.
  void run_window(std::size_t chunks, float rms, float peak, bool transcriber = true) {
    for (std::size_t i = 0; i < chunks; ++i) {
      window->count_mic_chunk();
      window->accumulate({rms, peak, rms, peak, 0.0f, 0.0f});
    }
    if (transcriber) window->mark_transcriber();
    close_window();
  }
  void close_window() {
    now += HealthWindow::kLength;
    HealthWindow::Inputs in;
    in.aec = aec;
    in.transcriber_now = [this] {
      ++transcriber_reads;
      return transcriber_state;
    };
    in.tick = [this](double secs, bool speech, bool transcriber) {
      ticks.push_back({secs, speech, transcriber});
      return words;
    };
    ASSERT_TRUE(window->due(now));
    window->evaluate(now, in, *bus_);
  }
  std::vector<records::CaptureInputSilent> onsets() const {
    std::vector<records::CaptureInputSilent> out;
    for (const auto& e : bus_->events()) {
      if (auto* s = std::get_if<records::CaptureInputSilent>(&e)) out.push_back(*s);
    }
    return out;
  }
  std::size_t recoveries() const { return bus_->count<records::CaptureInputRecovered>(); }
};

TEST_F(Windows, AWindowIsSilentOnlyBelowEveryBound) {
  struct Case {
    const char* name;
    float rms, peak;
    std::uint64_t words_ch0;
    bool onset;
  };
  const Case cases[] = {
      {"digital silence", 0.0f, 0.0f, 0, true},
      {"a quiet line", 0.0005f, 0.0029f, 0, true},
      {"a peak of 0.004 is sound", 0.0005f, 0.004f, 0, false},
      {"a mean of 0.001 is sound", 0.001f, 0.002f, 0, false},
      {"words on the microphone's channel are sound", 0.0f, 0.0f, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_ = std::make_unique<testing::RecordingBus>();
    start();
    words.words_ch0 = c.words_ch0;
    run_window(400, c.rms, c.peak);
    EXPECT_TRUE(onsets().empty());
    run_window(400, c.rms, c.peak);
    EXPECT_EQ(onsets().size(), c.onset ? 1u : 0u);
  }
}

TEST_F(Windows, TheOnsetComesAfterExactlyTwoWindowsWithItsKind) {
  struct Case {
    const char* name;
    float first_peak, second_peak;
    records::SilenceKind kind;
  };
  const Case cases[] = {
      {"both windows exactly zero", 0.0f, 0.0f, records::SilenceKind::ExactZero},
      {"the first had a sample above zero", 0.0001f, 0.0f, records::SilenceKind::LowLevel},
      {"the second had a sample above zero", 0.0f, 0.0001f, records::SilenceKind::LowLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_ = std::make_unique<testing::RecordingBus>();
    logs.clear();
    start();
    run_window(400, 0.0f, c.first_peak);
    run_window(400, 0.0f, c.second_peak);
    ASSERT_EQ(onsets().size(), 1u);
    EXPECT_EQ(onsets()[0], (records::CaptureInputSilent{c.kind, 60}));
    EXPECT_TRUE(logs.contains(fmt::format("🔇 Silent input ONSET: kind={} silent_secs=60 - mic_raw "
                                          "rms=0.000000 peak={:.6f} frames=400 | rx finals=0 "
                                          "words ch0=0 ch1=0",
                                          records::name_of(c.kind), c.second_peak),
                              log::Level::Warn));
    // Reported once: further silence adds nothing.
    run_window(400, 0.0f, 0.0f);
    EXPECT_EQ(onsets().size(), 1u);
  }
}

TEST_F(Windows, SoundClearsAnOnsetAndGrantsTenMinutesOfGrace) {
  start();
  run_window(400, 0.0f, 0.0f);
  run_window(400, 0.0f, 0.0f);
  ASSERT_EQ(onsets().size(), 1u);
  run_window(400, 0.05f, 0.4f);
  EXPECT_EQ(recoveries(), 1u);
  EXPECT_TRUE(logs.contains("🔊 Silent input CLEARED (sound_returned) after 60s - mic_raw",
                            log::Level::Info));
  EXPECT_DOUBLE_EQ(window->grace(), 600.0);
  // Ten minutes of silence: the grace runs out with the twentieth window.
  for (int i = 0; i < 19; ++i) run_window(400, 0.0f, 0.0f);
  EXPECT_EQ(onsets().size(), 1u);
  // A muted window and one without counted chunks leave the grace as it is.
  window->set_muted(true);
  run_window(400, 0.0f, 0.0f);
  window->set_muted(false);
  run_window(0, 0.0f, 0.0f);
  EXPECT_DOUBLE_EQ(window->grace(), 30.0);
  run_window(400, 0.0f, 0.0f);
  ASSERT_EQ(onsets().size(), 2u);
  EXPECT_EQ(onsets()[1].silent_secs, 600u);
}

TEST_F(Windows, ResetsClearAReportedOnsetWithTheirReason) {
  struct Case {
    const char* reason;
    std::function<void(Windows&)> reset;
  };
  const Case cases[] = {
      {"os_muted", [](Windows& w) { w.window->reset_silence("os_muted", *w.bus_); }},
      {"role_lost", [](Windows& w) { w.window->reset_silence("role_lost", *w.bus_); }},
      {"processor_exit", [](Windows& w) { w.window->reset_silence("processor_exit", *w.bus_); }},
      {"not_transcriber", [](Windows& w) { w.run_window(400, 0.0f, 0.0f, false); }},
      {"not_transcriber",
       [](Windows& w) {
         w.window->arm_skip();
         w.run_window(400, 0.0f, 0.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    bus_ = std::make_unique<testing::RecordingBus>();
    logs.clear();
    start();
    run_window(400, 0.0f, 0.0f);
    run_window(400, 0.0f, 0.0f);
    ASSERT_EQ(onsets().size(), 1u);
    c.reset(*this);
    EXPECT_EQ(recoveries(), 1u);
    EXPECT_TRUE(logs.contains(fmt::format("🔊 Silent input CLEARED ({}) after 60s", c.reason)));
    // The count starts afresh: one more silent window is not yet an onset.
    run_window(400, 0.0f, 0.0f);
    EXPECT_EQ(onsets().size(), 1u);
    run_window(400, 0.0f, 0.0f);
    EXPECT_EQ(onsets().size(), 2u);
  }
  // A reset without a reported onset reports nothing.
  bus_ = std::make_unique<testing::RecordingBus>();
  start();
  run_window(400, 0.0f, 0.0f);
  window->reset_silence("os_muted", *bus_);
  EXPECT_EQ(recoveries(), 0u);
}

TEST_F(Windows, MutedOrUncountedWindowsLeaveTheSilenceAsItWas) {
  start();
  run_window(400, 0.0f, 0.0f);
  window->set_muted(true);
  run_window(400, 0.0f, 0.0f);
  window->set_muted(false);
  // Only empty chunks: counted as arrived, not measured.
  window->count_mic_chunk();
  window->mark_transcriber();
  close_window();
  EXPECT_TRUE(onsets().empty());
  run_window(400, 0.0f, 0.0f);
  EXPECT_EQ(onsets().size(), 1u);
  EXPECT_EQ(transcriber_reads, 0);
}

TEST_F(Windows, WithoutAnyMicrophoneChunkTheRoleIsReadAtTheWindowsEnd) {
  start();
  run_window(400, 0.0f, 0.0f);
  transcriber_state = false;
  close_window();  // nothing arrived: not the transcriber now, so the count restarts
  EXPECT_EQ(transcriber_reads, 1);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_FALSE(ticks[1].transcriber);
  run_window(400, 0.0f, 0.0f);
  EXPECT_TRUE(onsets().empty());
  // An empty chunk arrived and the role was not marked: not read, not the transcriber.
  transcriber_state = true;
  window->count_mic_chunk();
  close_window();
  EXPECT_EQ(transcriber_reads, 1);
  EXPECT_FALSE(ticks.back().transcriber);
}

TEST_F(Windows, TheWindowTickGetsItsLengthSpeechAndRole) {
  start();
  run_window(14, 0.02f, 0.1f);
  run_window(15, 0.02f, 0.1f);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_DOUBLE_EQ(ticks[0].secs, 30.0);
  EXPECT_FALSE(ticks[0].mic_speech);
  EXPECT_TRUE(ticks[1].mic_speech);
  EXPECT_TRUE(ticks[1].transcriber);
  EXPECT_TRUE(logs.contains("🩺 Mic health: 15 frames in 30s (0.5 fps)", log::Level::Trace));
}

TEST_F(Windows, LevelsLineAndHeavySuppression) {
  start();
  // 15 chunks of speech over system audio of which 40 % survives, and 5 of silence.
  for (int i = 0; i < 15; ++i) {
    window->accumulate({0.1f, 0.5f, 0.04f, 0.2f, 0.01f, 0.05f});
  }
  for (int i = 0; i < 5; ++i) window->accumulate({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  close_window();
  EXPECT_TRUE(
      logs.contains("🔬 Levels 30s: mic_raw rms=0.075000 peak=0.500000 | mic_postAEC rms=0.030000 "
                    "peak=0.200000 | sys rms=0.010000 peak=0.050000 | retained=40.0%",
                    log::Level::Info));
  EXPECT_TRUE(logs.contains(
      "⚠️ AEC heavy suppression: only 40.0% of the mic signal survived over 15 frames of "
      "speech "
      "(raw 0.075000 -> post 0.030000) while system audio was present - the canceller may be "
      "removing speech",
      log::Level::Warn));

  logs.clear();
  // Fourteen such chunks are too few to judge; without system audio retained is 100.
  for (int i = 0; i < 14; ++i) window->accumulate({0.1f, 0.5f, 0.04f, 0.2f, 0.01f, 0.05f});
  close_window();
  EXPECT_FALSE(logs.contains("heavy suppression"));
  window->accumulate({0.1f, 0.5f, 0.1f, 0.5f, 0.0f, 0.0f});
  close_window();
  EXPECT_TRUE(logs.contains("sys rms=0.000000 peak=0.000000 | retained=100.0%"));

  // Echo alone: loud on the microphone, little left by the canceller's linear stage, all of it
  // suppressed. That is the canceller at work, not speech removed; near speech over it, which the
  // linear stage leaves and the suppressor keeps, is what is judged.
  logs.clear();
  for (int i = 0; i < 30; ++i) window->accumulate({0.1f, 0.5f, 0.0f, 0.0f, 0.01f, 0.05f}, 0.004f);
  for (int i = 0; i < 15; ++i) window->accumulate({0.1f, 0.5f, 0.08f, 0.3f, 0.01f, 0.05f}, 0.09f);
  close_window();
  EXPECT_TRUE(logs.contains("retained=88.9%"));
  EXPECT_FALSE(logs.contains("heavy suppression"));
  // The suppressor taking what the linear stage left of the near speech is reported.
  for (int i = 0; i < 15; ++i) window->accumulate({0.1f, 0.5f, 0.02f, 0.1f, 0.01f, 0.05f}, 0.09f);
  close_window();
  EXPECT_TRUE(
      logs.contains("⚠️ AEC heavy suppression: only 22.2% of the mic signal survived over "
                    "15 frames"));
  // No counted chunk: no levels line.
  logs.clear();
  close_window();
  EXPECT_FALSE(logs.contains("🔬 Levels"));
}

TEST_F(Windows, EchoCancellerLines) {
  struct Case {
    EchoStats stats;
    const char* line;
    bool delay_warning;
  };
  const Case cases[] = {
      {{}, "🎯 AEC3: erle=- echo_return_loss=- delay=-ms", false},
      {{12.34, 41.26, 60}, "🎯 AEC3: erle=41.3dB echo_return_loss=12.3dB delay=60ms", false},
      {{-30.0, std::nullopt, 150}, "🎯 AEC3: erle=- echo_return_loss=-30.0dB delay=150ms", false},
      {{std::nullopt, 0.18, 151}, "🎯 AEC3: erle=0.2dB echo_return_loss=- delay=151ms", true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs.clear();
    aec = c.stats;
    close_window();
    EXPECT_TRUE(logs.contains(c.line, log::Level::Info));
    EXPECT_EQ(logs.contains("⚠️ AEC3 echo delay 151ms - echo cancellation may be unable to "
                            "converge. A Bluetooth microphone is the usual cause.",
                            log::Level::Warn),
              c.delay_warning);
  }
  // Echo cancellation inactive: no line.
  logs.clear();
  aec.reset();
  close_window();
  EXPECT_FALSE(logs.contains("AEC3:"));
}

TEST(WholeSeconds, RoundHalfAwayFromZeroNegativesZero) {
  const std::pair<double, std::uint64_t> cases[] = {{0.0, 0},   {0.49, 0}, {0.5, 1}, {59.5, 60},
                                                    {60.0, 60}, {-3.0, 0}, {-0.5, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(whole_seconds(in), out) << in;
}

}  // namespace
}  // namespace desktop::audio::manager
