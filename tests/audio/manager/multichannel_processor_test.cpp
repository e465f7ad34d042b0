#include "audio/manager/multichannel_processor.h"

#include <gtest/gtest.h>

#include "audio/capture_controller.h"
#include "audio/chunk_queue.h"
#include "audio/manager/microphone/callback.h"
#include "audio/manager/stand_in_canceller.h"
#include "audio/recording_bus.h"
#include "fakes/fake_transcription_service.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"
#include "runtime/runtime.h"

using desktop::records::CaptureState;

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;

// A microphone chunk carries its number k as 0.01·k, a system chunk its number j as 0.1 + 0.01·j.
AudioChunk mic_chunk(int k) {
  return AudioChunk(1024, 0.01f * float(k));
}
AudioChunk sys_chunk(int j) {
  return AudioChunk(1024, 0.1f + 0.01f * float(j));
}
int sys_number(const std::vector<float>& stereo) {
  const float v = stereo.at(1);
  if (std::fabs(v) <= 0.001f) return 0;  // comfort noise: nothing paired
  return int(std::lround((v - 0.1f) / 0.01f));
}

struct Processor : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt{{.name = "test", .threads = 0}};
  std::shared_ptr<testing::RecordingBroadcastBus> events =
      std::make_shared<testing::RecordingBroadcastBus>();
  std::shared_ptr<fakes::FakeTranscriptionService> client =
      std::make_shared<fakes::FakeTranscriptionService>();
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
  std::shared_ptr<platform::fake::FakeAudioHost> host =
      std::make_shared<platform::fake::FakeAudioHost>();
  fakes::LogCapture logs{log::Level::Debug};
  ChunkSenderPtr mic_tx, sys_tx;
  runtime::JoinHandle<void> processor;
  int cancellers = 0, cancel_calls = 0;
  std::vector<float> last_reference;  // what the canceller was last given beside the microphone
  float gain = 1.0f;

  Processor() {
    clock->settle_with(rt.context());
    host->add_output({.endpoint = "spk", .name = "Built-in Speakers"});
    host->add_output({.endpoint = "hs", .name = "USB Headset"});
    host->set_default_output("spk");
    auto s = state->lock();
    s->is_transcriber = true;
    s->meeting_id = "meeting-1";
  }
  ~Processor() override {
    if (mic_tx) finish();
  }

  void start() {
    auto [mtx, mrx] = make_chunk_queue();
    auto [stx, srx] = make_chunk_queue();
    // As the worker hands them over.
    mrx.set_notice_handler(
        [bus = events](const ChunkNotice& n) { microphone::report_notice(n, *bus); });
    mic_tx = std::move(mtx);
    sys_tx = std::move(stx);
    ProcessorSetup setup;
    setup.host = host;
    setup.clock = clock;
    setup.make_canceller = [this]() -> std::unique_ptr<EchoCanceller> {
      ++cancellers;
      return std::make_unique<desktop::testing::StandInCanceller>(gain, &cancel_calls,
                                                                  &last_reference);
    };
    setup.tape = [] { return nullptr; };
    processor = spawn_multichannel_processor(rt, std::move(mrx), std::move(srx), client, events,
                                             state, std::move(setup));
    settle();
  }
  void settle() {
    while (rt.poll() > 0) {
    }
  }
  // Runs handlers until `done`, for work that finishes on the blocking pool's threads.
  template <class P>
  bool run_until(P done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      rt.context().restart();
      rt.context().run_one_for(20ms);
    }
    return true;
  }
  void mic(AudioChunk c) {
    ASSERT_TRUE(mic_tx->try_send(c).ok());
    settle();
  }
  void sys(AudioChunk c) {
    ASSERT_TRUE(sys_tx->try_send(c).ok());
    settle();
  }
  void advance(runtime::Clock::duration d) {
    clock->advance(d);
    settle();
  }
  // Time passes with a quiet microphone chunk every second, so the microphone never stalls.
  void live(runtime::Clock::duration d) {
    for (auto left = d; left > runtime::Clock::duration::zero(); left -= 1s) {
      mic(AudioChunk(1024, 0.0f));
      advance(std::min<runtime::Clock::duration>(left, 1s));
    }
  }
  void publish(records::AppEvent e) {
    events->publish(std::move(e));
    settle();
  }
  void finish() {
    mic_tx.reset();
    advance(kReferenceWait);  // a chunk still waiting for its reference goes out first
    ASSERT_TRUE(run_until([&] { return processor.wait_for(0ns).ok(); }));
    sys_tx.reset();
  }
  std::vector<std::vector<float>> sent() const { return client->sent(); }

  // Plays chunk periods: B both arrive (system first), S only the system chunk (the microphone's
  // is lost), L only the system chunk (the microphone's comes later), M only the microphone chunk
  // (the system chunk comes later), . nothing yet (both come later), R the worker restarts the
  // microphone. Then checks that every period is in the stream
  // once and in order, each with the system audio of its time, and every microphone chunk once and
  // in order; answers how many went out beside silence.
  int play_periods_in_step(const std::string& periods) {
    int k = 0, j = 0, mic_owed = 0, sys_owed = 0;
    std::size_t played = 0;
    for (const char p : periods) {
      if (p == 'R') {
        publish(records::RestartAudioStream{});
        continue;
      }
      ++played;
      if (p == 'B') {
        for (; sys_owed >= 0; --sys_owed) sys(sys_chunk(++j));
        for (; mic_owed >= 0; --mic_owed) mic(mic_chunk(++k));
        sys_owed = mic_owed = 0;
      } else if (p == 'S' || p == 'L') {
        sys(sys_chunk(++j));
        mic_owed += p == 'L';
      } else if (p == 'M') {
        ++sys_owed;
        for (; mic_owed >= 0; --mic_owed) mic(mic_chunk(++k));
        mic_owed = 0;
      } else {
        ++mic_owed;
        ++sys_owed;
      }
      advance(kChunkPeriod);
    }
    const auto all = sent();
    EXPECT_EQ(all.size(), played);
    int filled = 0, last_mic = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(sys_number(all[i]), int(i) + 1) << "chunk " << i;
      if (all[i].at(0) == 0.0f) {
        ++filled;
        continue;
      }
      EXPECT_EQ(int(std::lround(all[i].at(0) / 0.01f)), ++last_mic) << "chunk " << i;
    }
    EXPECT_EQ(last_mic, k);
    return filled;
  }
};

TEST_F(Processor, PairsSystemChunksOldestFirstAndWaitsForALateOne) {
  // S: a system chunk arrives, M: a microphone chunk, P: one chunk period passes, T: the wait for a
  // late reference passes.
  struct Case {
    const char* name;
    const char* arrivals;
    std::vector<int> paired;  // the system chunk sent beside each microphone chunk, 0 for none
  };
  const Case cases[] = {
      {"in step", "SMSMSM", {1, 2, 3}},
      {"the order flips: the microphone waits for its reference", "SMMSSM", {1, 2, 3}},
      {"three waiting: the oldest is paired, the others wait", "SSSMMM", {1, 2, 3}},
      {"no system audio yet: chunks pass at once", "MM", {0, 0}},
      {"a reference later by a period, within the wait: the pair holds", "SMMPSMS", {1, 2, 3}},
      {"a reference later than the wait: the chunk goes without", "SMMTSM", {1, 0, 2}},
      {"after one went without the next wait no more", "SMMTMM", {1, 0, 0, 0}},
  };
  const std::string beyond = std::string(kMaxWaitingSystemChunks + 2, 'S') + "MM";
  const Case overflow{"beyond the ring's size the oldest are dropped", beyond.c_str(), {3, 4}};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(overflow);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    int k = 0, j = 0;
    for (const char* a = c.arrivals; *a; ++a) {
      if (*a == 'S') sys(sys_chunk(++j));
      if (*a == 'M') mic(mic_chunk(++k));
      if (*a == 'P') advance(kChunkPeriod);
      if (*a == 'T') advance(kReferenceWait);
    }
    std::vector<int> paired;
    for (const auto& stereo : sent()) paired.push_back(sys_number(stereo));
    EXPECT_EQ(paired, c.paired);
    finish();
  }
  EXPECT_TRUE(logs.contains(
      "System audio: 2 chunks dropped to keep the reference in step with the microphone",
      log::Level::Debug));
  // The drop is told once for both.
  EXPECT_EQ(logs.count(fmt::format("more than {} chunks waiting for the microphone",
                                   kMaxWaitingSystemChunks)),
            1u);
}

// A held chunk waits its own full time, whether the wait of one let go before it is still running
// or one already ran out.
TEST_F(Processor, AHeldChunkWaitsItsOwnTimeForItsReference) {
  start();
  sys(sys_chunk(1));
  mic(mic_chunk(1));
  mic(mic_chunk(2));  // held
  advance(kChunkPeriod);
  sys(sys_chunk(2));  // let go, its wait not yet over
  mic(mic_chunk(3));  // held, a period after the first
  ASSERT_EQ(sent().size(), 2u);
  advance(kReferenceWait - kChunkPeriod);
  EXPECT_EQ(sent().size(), 2u);  // the first one's time passed, not this one's
  advance(kChunkPeriod - 1ms);
  EXPECT_EQ(sent().size(), 2u);
  advance(1ms);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sys_number(sent()[2]), 0);

  // The system audio back, the next held chunk again waits the whole time.
  sys(sys_chunk(3));
  mic(mic_chunk(4));
  mic(mic_chunk(5));
  ASSERT_EQ(sent().size(), 4u);
  advance(kReferenceWait - 1ms);
  EXPECT_EQ(sent().size(), 4u);
  advance(1ms);
  ASSERT_EQ(sent().size(), 5u);
  EXPECT_EQ(sys_number(sent()[4]), 0);
}

// Stopped while it waits, with nothing to do or with a chunk held for its reference, the
// processor ends at once, not at the next tick or deadline.
TEST_F(Processor, AnAbortEndsTheWaitAtOnce) {
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "a chunk held" : "nothing held");
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    sys(sys_chunk(1));
    mic(mic_chunk(1));
    if (holding) mic(mic_chunk(2));
    processor.abort();
    settle();
    const auto outcome = processor.wait_for(0ns);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, runtime::JoinError::Kind::cancelled);
    EXPECT_EQ(sent().size(), 1u);
    mic_tx.reset();
    sys_tx.reset();
  }
}

// What the microphone's callback reports is logged when it comes, though no chunk follows it (a
// resampler failing on every block sends none), also while a chunk waits for its reference.
TEST_F(Processor, ANoticeIsReportedWhenItComesWithOrWithoutAChunk) {
  start();
  auto resampler_failed = [&](std::uint64_t occurrence) {
    ChunkNotice notice;
    notice.kind = ChunkNotice::Kind::ResamplerError;
    notice.value = occurrence;
    std::snprintf(notice.text, sizeof notice.text, "input of %d frames", int(occurrence));
    ASSERT_TRUE(mic_tx->post_notice(notice));
    settle();
  };
  resampler_failed(1);
  EXPECT_TRUE(logs.contains("Mic resampler error (occurrence 1): input of 1 frames"));

  sys(sys_chunk(1));
  mic(mic_chunk(1));
  mic(mic_chunk(2));  // waits for the next system chunk
  ASSERT_EQ(sent().size(), 1u);
  resampler_failed(2);
  EXPECT_TRUE(logs.contains("Mic resampler error (occurrence 2): input of 2 frames"));
  EXPECT_EQ(sent().size(), 1u);  // the waiting chunk still waits
  sys(sys_chunk(2));
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_FALSE(logs.contains("MICROPHONE STREAM STALLED"));
}

// Sources ready at the same moment, round after round: whichever the loop takes first, every
// chunk and every event is handled once and in its order.
TEST_F(Processor, WhatIsReadyTogetherIsHandledOnceAndInOrder) {
  struct Case {
    const char* name;
    bool waits_for_reference;  // each microphone chunk is held until its system chunk comes
  };
  const Case cases[] = {
      {"a microphone chunk and an event", false},
      {"a late system chunk and an event", true},
  };
  constexpr int kRounds = 40;
  auto attempts = [&] {
    std::vector<std::uint32_t> seen;
    const std::string_view marker = "reconnecting (attempt ";
    for (const auto& line : logs.messages()) {
      const auto at = line.find(marker);
      if (at != std::string::npos)
        seen.push_back(std::uint32_t(std::stoul(line.substr(at + marker.size()))));
    }
    return seen;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    int first = 1;
    if (c.waits_for_reference) {
      sys(sys_chunk(1));  // the system audio is arriving: later microphone chunks wait for theirs
      mic(mic_chunk(1));
      first = 2;
    }
    std::vector<std::uint32_t> published;
    for (int k = first; k <= kRounds; ++k) {
      if (c.waits_for_reference) mic(mic_chunk(k));
      published.push_back(std::uint32_t(k));
      events->publish(records::TranscriptionReconnecting{std::uint32_t(k)});
      if (c.waits_for_reference) {
        ASSERT_TRUE(sys_tx->try_send(sys_chunk(k)).ok());
      } else {
        ASSERT_TRUE(mic_tx->try_send(mic_chunk(k)).ok());
      }
      settle();
    }
    std::vector<int> mics, refs, expected_mics, expected_refs;
    for (const auto& stereo : sent()) {
      mics.push_back(int(std::lround(stereo.at(0) / 0.01f)));
      refs.push_back(sys_number(stereo));
    }
    for (int k = 1; k <= kRounds; ++k) {
      expected_mics.push_back(k);
      expected_refs.push_back(c.waits_for_reference ? k : 0);
    }
    EXPECT_EQ(mics, expected_mics);
    EXPECT_EQ(refs, expected_refs);
    EXPECT_EQ(attempts(), published);
    finish();
  }
}

// A reference device whose clock runs fast, or a burst of system chunks at the start, leaves
// chunks waiting after every pairing; left alone each reference would be older than its echo by
// the whole surplus.
TEST_F(Processor, ASurplusOfSystemChunksIsTrimmedSoTheReferenceStaysInStep) {
  struct Case {
    const char* name;
    int burst;        // system chunks ahead of the first microphone chunk
    int extra_every;  // one more system chunk every so many rounds; 0 for none
  };
  const Case cases[] = {
      {"a burst of five at the start", 5, 0},
      {"one extra system chunk every sixteenth round", 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    int j = 0;
    for (int i = 0; i < c.burst - 1; ++i) sys(sys_chunk(++j));
    for (int k = 1; k <= 136; ++k) {
      sys(sys_chunk(++j));
      if (c.extra_every > 0 && k % c.extra_every == 0) sys(sys_chunk(++j));
      mic(mic_chunk(k));
      advance(kChunkPeriod);
    }
    // The last microphone chunk is paired with one of the four newest; untrimmed, eight would wait.
    const auto all = sent();
    ASSERT_EQ(all.size(), 136u);
    EXPECT_GE(sys_number(all.back()), j - 3);
    finish();
  }
}

// The stream keeps to real time with the system audio as its clock: while the microphone is
// restarted (its device vanished, the default input changed) and sends nothing, the gap goes out
// as system audio beside silence, and the microphone that comes back meets the system audio of its
// own moment. A microphone that is only late, alone or with the whole machine, keeps its pairs and
// adds nothing.
TEST_F(Processor, AMicrophoneRestartLeavesNoHoleInTheStreamAndComesBackInStep) {
  struct Case {
    const char* name;
    std::string periods;  // as play_periods_in_step reads them
    int filled;           // system chunks sent beside silence
  };
  const std::string steady(20, 'B');
  const Case cases[] = {
      {"the restart at once, the microphone away for ten periods",
       steady + "R" + std::string(10, 'S') + steady, 10},
      {"the device vanished, its restart six periods later", steady + "SSSSSSR" + "SSSS" + steady,
       10},
      {"a short restart of two periods", steady + "RSS" + steady, 2},
      {"a restart that loses one period, the microphone back before the system audio",
       steady + "RSM" + steady, 1},
      {"a restart that loses one period", steady + "RS" + steady, 1},
      {"the whole machine busy for six periods", steady + std::string(6, '.') + steady, 0},
      {"the microphone alone late by six periods", steady + std::string(6, 'L') + steady, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    EXPECT_EQ(play_periods_in_step(c.periods), c.filled);
    // Back from a restart the canceller starts afresh.
    EXPECT_EQ(cancellers, c.filled > 0 ? 2 : 1);
    cancellers = 0;
    finish();
  }
}

// A loaded machine delivers both lanes in bursts, the microphone's alone seconds late, or the
// system audio several periods late. Every system chunk of a burst waits for the microphone chunk
// of its own period, and a microphone chunk for its late reference: none is dropped or sent
// without, and the backlog the microphone catches up on back to back is not trimmed as a surplus.
TEST_F(Processor, BurstsUnderLoadKeepEverySystemChunkBesideTheMicrophoneOfItsPeriod) {
  struct Case {
    const char* name;
    std::string periods;  // as play_periods_in_step reads them
  };
  const std::string steady(20, 'B'), busy(20, '.');
  const Case cases[] = {
      {"the whole machine busy for twenty periods", steady + busy + steady},
      {"busy again and again", steady + busy + "BBB" + busy + "B" + busy + steady},
      {"the microphone alone late by seventy periods", steady + std::string(70, 'L') + steady},
      {"the microphone late, then the whole machine",
       steady + std::string(30, 'L') + busy + steady},
      {"the system audio late by five periods", steady + "MMMMM" + steady},
      {"the system audio late, again and again", steady + "MMMB" + "MMMMMMB" + "MB" + steady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    EXPECT_EQ(play_periods_in_step(c.periods), 0);
    finish();
    EXPECT_FALSE(logs.contains("chunks dropped to keep the reference in step", log::Level::Debug));
    EXPECT_FALSE(logs.contains("chunks waiting for the microphone", log::Level::Warn));
  }
}

// The speech service times its results by the audio it was given, so a stretch that neither lane
// delivered (the audio server restarted, or frozen and only partly caught up) goes out as silence
// right before the first lane that comes back: the stream carries as much audio as time went by.
// What a lane still owes is audio, not a gap.
TEST_F(Processor, AGapNeitherLaneDeliveredGoesOutAsSilenceSoTheStreamKeepsTheCaptureTime) {
  struct Case {
    const char* name;
    bool system;                // system audio arrives beside the microphone in steady flow
    std::function<void()> gap;  // between two steady seconds
    int silent_periods;         // of silence that fills the gap
    float first_after = 0.01f;  // what follows it: the microphone's chunk, or the system's (0.1)
    int ahead_periods = 0;      // the stream may end this far ahead of the time
  };
  auto periods = [](int n) { return n * kChunkPeriod; };
  const Case cases[] = {
      {"the server restarted: both lanes gone for 24 periods", true,
       [&] {
         publish(records::RestartAudioStream{});
         advance(periods(24));
       },
       24, 0.1f},
      {"the server restarted, the system audio back 8 periods before the microphone: the "
       "silence goes before the system audio",
       true,
       [&] {
         publish(records::RestartAudioStream{});
         advance(periods(16));
         for (int i = 0; i < 8; ++i) {
           sys(sys_chunk(0));
           advance(kChunkPeriod);
         }
       },
       16, 0.1f},
      // The next steady period's system chunk, before the microphone's, is the 140th.
      {"frozen 160 periods, 140 of them caught up by the system audio while the microphone "
       "stalled",
       true,
       [&] {
         advance(periods(160));
         for (int i = 0; i < 139; ++i) ASSERT_TRUE(sys_tx->try_send(sys_chunk(0)).ok());
         settle();
       },
       20},
      {"stalled 160 periods with no system audio", false, [&] { advance(periods(160)); }, 160},
      // A frozen server renders what it missed into the stream opened while it was frozen: the
      // audio of the gap comes after its silence, and goes no further than a quarter second.
      {"stalled 160 periods, the microphone restarted into the server's catch-up", false,
       [&] {
         advance(periods(160));
         mic(mic_chunk(1));
         for (int i = 0; i < 160; ++i) ASSERT_TRUE(mic_tx->try_send(mic_chunk(1)).ok());
         settle();
         advance(kChunkPeriod);
       },
       160, 0.01f, 2},
      {"stalled 160 periods, the microphone back with all it owes", false,
       [&] {
         advance(periods(160));
         for (int i = 0; i <= 160; ++i) ASSERT_TRUE(mic_tx->try_send(mic_chunk(1)).ok());
         settle();
         advance(kChunkPeriod);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<fakes::FakeTranscriptionService>();
    start();
    const auto began = clock->now();
    auto steady = [&] {
      for (int i = 0; i < 16; ++i) {
        if (c.system) sys(sys_chunk(0));
        mic(mic_chunk(1));
        advance(kChunkPeriod);
      }
    };
    steady();
    c.gap();
    steady();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - began);
    finish();  // a microphone chunk still waiting for its reference goes out
    std::size_t frames = 0, silent = 0, after_silence = 0;
    const auto all = sent();
    // What the silence does not fill is told as skipped time, right after it.
    const auto skips = client->skips();
    for (const auto& skip : skips) frames += skip.samples / 2;
    for (std::size_t i = 0; i < all.size(); ++i) {
      frames += all[i].size() / 2;
      // Silence: nothing on the microphone's channel, comfort noise on the system's.
      if (all[i].at(0) == 0.0f && std::fabs(all[i].at(1)) <= 0.001f) {
        silent += all[i].size() / 2;
        after_silence = i + 1;
      }
    }
    const std::size_t gap = std::size_t(c.silent_periods) * 1024;
    EXPECT_EQ(silent, std::min(gap, kGapSilenceFrames));
    if (gap > kGapSilenceFrames) {
      ASSERT_EQ(skips.size(), 1u);
      EXPECT_EQ(skips[0].samples, 2 * (gap - kGapSilenceFrames));
      EXPECT_EQ(skips[0].before, after_silence);
    } else {
      EXPECT_TRUE(skips.empty());
    }
    EXPECT_EQ(frames,
              std::size_t(elapsed.count()) * 16 / 1000 + std::size_t(c.ahead_periods) * 1024);
    if (silent > 0) {
      ASSERT_LT(after_silence, all.size());
      EXPECT_EQ(all[after_silence].at(c.first_after == 0.01f ? 0 : 1), c.first_after)
          << "the silence stands right before the lane that came back";
    }
  }
}

// An audio server frozen for ten minutes: a few seconds of silence go out, the rest is told as
// skipped time, so the first chunk after the freeze keeps its place on the capture's time.
TEST_F(Processor, ALongFreezeSendsCappedSilenceAndTellsTheRestAsSkipped) {
  start();
  const auto began = clock->now();
  for (int i = 0; i < 16; ++i) {
    mic(mic_chunk(1));
    advance(kChunkPeriod);
  }
  advance(10min);
  const auto back_at = clock->now();
  mic(mic_chunk(2));
  const auto all = sent();
  const auto skips = client->skips();
  std::size_t silent = 0, before_back = 0;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].at(0) == 0.0f) silent += all[i].size() / 2;
    before_back += all[i].size() / 2;
  }
  ASSERT_FALSE(all.empty());
  EXPECT_FLOAT_EQ(all.back().at(0), 0.02f) << "the chunk after the freeze goes out last";
  EXPECT_EQ(silent, kGapSilenceFrames);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].before, all.size() - 1) << "the skip comes right before that chunk";
  EXPECT_EQ(skips[0].samples % 2, 0u) << "counted over both channels";
  const double placed = double(before_back + skips[0].samples / 2) / kTargetSampleRate;
  const double truth = std::chrono::duration<double>(back_at - began).count();
  EXPECT_NEAR(placed, truth, 0.3);
}

TEST_F(Processor, FirstAndEmptyChunks) {
  start();
  mic({});
  mic(mic_chunk(1));
  mic({});
  EXPECT_EQ(events->count<records::MicrophoneFramesStarted>(), 1u);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(logs.contains("Mic frame empty - skipping (occurrence 1)", log::Level::Debug));
  EXPECT_TRUE(logs.contains("Mic frame empty - skipping (occurrence 2)", log::Level::Debug));
}

TEST_F(Processor, AClosedBusOnlyLeavesItsEventsOut) {
  start();
  events->close();
  settle();
  mic(mic_chunk(1));
  EXPECT_EQ(sent().size(), 1u);
  advance(10s);
  EXPECT_EQ(events->count<records::MicrophoneStreamStalled>(), 1u);
}

TEST_F(Processor, AClosedSystemQueueIsLoggedOnceAndTheLevelsLoseTheirSystemBands) {
  state->lock()->is_running = true;  // closed while the capture runs: an error
  start();
  sys(sys_chunk(1));
  mic(mic_chunk(1));
  sys_tx.reset();
  mic(mic_chunk(2));
  advance(kLevelsInterval);
  mic(mic_chunk(3));
  EXPECT_EQ(logs.count("❌ System audio channel closed at loop ", log::Level::Error), 1u);
  EXPECT_EQ(sent().size(), 3u);
  const auto all = events->events();
  const auto last = std::find_if(all.rbegin(), all.rend(), [](const records::AppEvent& e) {
    return std::holds_alternative<records::AudioLevels>(e);
  });
  ASSERT_NE(last, all.rend());
  EXPECT_FALSE(std::get<records::AudioLevels>(*last).system);
}

TEST_F(Processor, AMicrophoneChunkWithoutReferencePassesWithComfortNoiseBesideIt) {
  start();
  mic(mic_chunk(3));
  ASSERT_EQ(sent().size(), 1u);
  const auto stereo = sent()[0];
  ASSERT_EQ(stereo.size(), 2048u);
  EXPECT_EQ(stereo[0], 0.03f);
  EXPECT_EQ(stereo[2046], 0.03f);
  EXPECT_NEAR(stereo[1], 0.00065515f, 1e-8);
  EXPECT_NEAR(stereo[3], 0.00030481f, 1e-8);
  EXPECT_NEAR(stereo[5], 0.00067496f, 1e-8);
  EXPECT_EQ(cancel_calls, 0);
  // Silent system audio is replaced as well, while the microphone still goes through the
  // canceller.
  sys(AudioChunk(1024, 0.0005f));
  mic(mic_chunk(4));
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(cancel_calls, 1);
  const auto second = sent()[1];
  EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + 6),
            (std::vector<float>{0.04f, stereo[1], 0.04f, stereo[3], 0.04f, stereo[5]}));
}

TEST(InterleaveStereo, ChannelsPaddingAndComfortNoise) {
  EXPECT_TRUE(interleave_stereo({}, std::vector<float>{0.5f}).empty());
  const std::vector<float> p = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(interleave_stereo(p, std::vector<float>{0.5f, -0.5f}),
            (std::vector<float>{0.1f, 0.5f, 0.2f, -0.5f, 0.3f, 0.0f}));
  EXPECT_EQ(interleave_stereo(p, std::vector<float>{0.5f, -0.5f, 0.25f, 0.75f}),
            (std::vector<float>{0.1f, 0.5f, 0.2f, -0.5f, 0.3f, 0.25f}));
  const auto noise = interleave_stereo(std::vector<float>(4096, 0.0f), {});
  for (std::size_t i = 1; i < noise.size(); i += 2) {
    ASSERT_GE(noise[i], -0.001f);
    ASSERT_LT(noise[i], 0.001f);
  }
  // Every call starts the sequence afresh; 0.001 itself still counts as silence.
  EXPECT_EQ(interleave_stereo(std::vector<float>(4096, 0.0f), std::vector<float>(10, 0.001f)),
            noise);
}

TEST_F(Processor, SystemAudioStartsAndStopsArriving) {
  start();
  sys(sys_chunk(1));
  mic(mic_chunk(1));
  EXPECT_EQ(logs.count("🔊 System audio frames STARTED arriving (AEC reference active)"), 1u);
  for (int i = 0; i < 30; ++i) {
    mic(mic_chunk(2));
    advance(kChunkPeriod);
  }
  EXPECT_FALSE(logs.contains("STOPPED arriving"));
  // While system audio arrives, a chunk without its reference still goes through the canceller,
  // beside silence of its length.
  EXPECT_EQ(cancel_calls, 31);
  EXPECT_EQ(last_reference, std::vector<float>(1024, 0.0f));
  mic(mic_chunk(2));
  advance(kChunkPeriod);
  EXPECT_EQ(logs.count("🔇 System audio frames STOPPED arriving for 2s (mic passthrough)"), 1u);
  // No longer arriving: the next chunk goes at once, and past the canceller.
  mic(mic_chunk(3));
  EXPECT_EQ(sent().size(), 33u);
  EXPECT_EQ(cancel_calls, 32);
  sys(sys_chunk(2));
  mic(mic_chunk(4));
  EXPECT_EQ(logs.count("STARTED arriving"), 2u);
}

TEST_F(Processor, AStallIsReportedOnceAfterMoreThanFiveSecondsAndRecoveryRebuildsTheCanceller) {
  start();
  EXPECT_EQ(cancellers, 1);
  advance(5s);  // exactly 5 s without a chunk is no stall
  EXPECT_EQ(events->count<records::MicrophoneStreamStalled>(), 0u);
  advance(5s);
  ASSERT_EQ(events->count<records::MicrophoneStreamStalled>(), 1u);
  EXPECT_TRUE(logs.contains("⚠️ MICROPHONE STREAM STALLED: No audio callbacks for 10s",
                            log::Level::Warn));
  advance(5s);
  EXPECT_EQ(events->count<records::MicrophoneStreamStalled>(), 1u);

  // While stalled the system audio goes out alone, zeros on the microphone's channel.
  sys(sys_chunk(1));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0][0], 0.0f);
  EXPECT_EQ(sys_number(sent()[0]), 1);
  auto levels = events->events();
  ASSERT_TRUE(std::holds_alternative<records::AudioLevels>(levels.back()));
  EXPECT_EQ(std::get<records::AudioLevels>(levels.back()).bands, records::BandLevels{});

  mic(mic_chunk(1));
  EXPECT_EQ(events->count<records::MicrophoneStreamRecovered>(), 1u);
  EXPECT_TRUE(logs.contains("✅ Microphone stream recovered after stall, resetting echo canceller"));
  EXPECT_EQ(cancellers, 2);
}

// A restart that begins while the microphone is stalled, whether it finds the microphone away
// (it had sent before) or not: the microphone that comes back ends the stall as well.
TEST_F(Processor, ARestartDuringAStallStillEndsTheStallWhenTheMicrophoneComesBack) {
  for (const bool sent_before : {false, true}) {
    SCOPED_TRACE(sent_before ? "away for the restart" : "never sent before");
    events = std::make_shared<testing::RecordingBroadcastBus>();
    logs.clear();
    start();
    if (sent_before) mic(mic_chunk(1));
    advance(10s);
    ASSERT_EQ(events->count<records::MicrophoneStreamStalled>(), 1u);
    publish(records::RestartAudioStream{});
    EXPECT_EQ(logs.contains("Microphone away for a restart"), sent_before);
    sys(sys_chunk(1));
    mic(mic_chunk(2));
    EXPECT_EQ(events->count<records::MicrophoneStreamRecovered>(), 1u);
    EXPECT_EQ(logs.count("✅ Microphone stream recovered after stall, resetting echo canceller"),
              1u);
    EXPECT_TRUE(logs.contains("✅ Microphone back after its restart, resetting echo canceller"));
    advance(5s);
    EXPECT_EQ(events->count<records::MicrophoneStreamStalled>(), 1u);
    finish();
  }
}

TEST_F(Processor, RouteChangesApplyOnTheTickAndActiveAgainBuildsAFreshCanceller) {
  start();
  auto next_check = [&] {
    // The watcher re-checks on the pool; the processor sees the answer at its next tick.
    const auto checks = logs.count("AEC route changed mid-session");
    live(kProcessorTick);
    return run_until([&] { return logs.count("AEC route changed mid-session") > checks; });
  };
  host->set_default_output("hs");
  ASSERT_TRUE(next_check());
  live(kProcessorTick);
  sys(sys_chunk(1));
  mic(mic_chunk(1));
  EXPECT_EQ(cancel_calls, 0);  // bypassed

  host->set_default_output("spk");
  ASSERT_TRUE(next_check());
  live(kProcessorTick);
  EXPECT_EQ(cancellers, 2);
  // (the live ticks' microphone chunks went through it beside silence: no reference was due)
  const int before = cancel_calls;
  sys(sys_chunk(2));
  mic(mic_chunk(2));
  EXPECT_EQ(cancel_calls, before + 1);
  ASSERT_EQ(last_reference.size(), 1024u);
  EXPECT_FLOAT_EQ(last_reference[0], 0.12f);  // beside its own reference

  host->set_default_output(std::nullopt);  // Active { "unknown" }: still active, same canceller
  ASSERT_TRUE(next_check());
  live(kProcessorTick);
  EXPECT_EQ(cancellers, 2);
}

TEST_F(Processor, SendingFollowsTheRole) {
  struct Step {
    std::optional<records::AppEvent> event;
    bool running = true;
    std::optional<bool> role_in_state;
    bool sends;
  };
  struct Case {
    const char* name;
    bool starts_as_transcriber;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a role gained by event",
       false,
       {{std::nullopt, true, {}, false}, {records::TranscriberRoleChanged{true}, true, {}, true}}},
      {"a disconnect stops sending; a new connection alone does not resume it",
       true,
       {{records::TranscriptionDisconnected{}, false, {}, false},
        {records::TranscriptionConnected{"r2"}, true, {}, false},
        {records::TranscriberRoleChanged{true}, true, {}, true}}},
      {"an error stops sending; missed events re-read the role",
       true,
       {{records::TranscriptionError{"gone"}, true, {}, false},
        {records::EventsMissed{3}, true, true, true}}},
      {"a late disconnect from a client that runs again is ignored",
       true,
       {{records::TranscriptionDisconnected{}, true, {}, true}}},
      {"nothing goes to a client that is not running", true, {{std::nullopt, false, {}, false}}},
      {"missed events that show the role lost",
       true,
       {{records::EventsMissed{1}, true, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<fakes::FakeTranscriptionService>();
    state->lock()->is_transcriber = c.starts_as_transcriber;
    start();
    for (const auto& step : c.steps) {
      client->set_running(step.running);
      if (step.role_in_state) state->lock()->is_transcriber = *step.role_in_state;
      if (step.event) publish(*step.event);
      const auto before = sent().size();
      mic(mic_chunk(1));
      EXPECT_EQ(sent().size() - before, step.sends ? 1u : 0u);
    }
    finish();
  }
  EXPECT_TRUE(logs.contains(
      "⚠️ Missed 3 events - re-read authoritative role: is_transcriber false -> true",
      log::Level::Warn));
}

TEST_F(Processor, FailedSendsAreQuietWhileReconnectingAndThrottledAfter) {
  start();
  client->fail_sends_with(fakes::FakeTranscriptionService::Error::audio_send_failed("queue gone"));
  publish(records::TranscriptionReconnecting{2});
  EXPECT_TRUE(
      logs.contains("⏸️ Transcription reconnecting (attempt 2), suppressing error logs..."));
  mic(mic_chunk(1));
  EXPECT_FALSE(logs.contains("Failed to send audio"));
  publish(records::TranscriptionConnected{"r"});
  EXPECT_TRUE(logs.contains("▶️ Transcription reconnected, resuming normal operation"));
  mic(mic_chunk(1));
  EXPECT_EQ(logs.count("Failed to send audio to transcription: "), 1u);
  advance(10s);
  mic(mic_chunk(1));
  EXPECT_EQ(logs.count("Failed to send audio to transcription: "), 1u);
  advance(20s);
  mic(mic_chunk(1));
  EXPECT_EQ(logs.count("(1 further failures suppressed in the last 30s)", log::Level::Error), 1u);
}

TEST_F(Processor, ClippingAfterTheCancellerIsThrottled) {
  gain = 4.0f;
  start();
  auto clip = [&] {
    sys(sys_chunk(1));
    mic(AudioChunk(1024, 0.5f));
  };
  clip();
  EXPECT_EQ(logs.count("📢 POST-AEC CLIPPING: peak 2.00 exceeds full scale, raw mic peak was 0.50 "
                       "(sys 0.1100)",
                       log::Level::Warn),
            1u);
  live(10s);
  clip();
  EXPECT_EQ(logs.count("POST-AEC CLIPPING"), 1u);
  live(20s);
  clip();
  EXPECT_TRUE(logs.contains("(sys 0.1100), 1 more suppressed"));
}

TEST_F(Processor, TheEndLogsSummariesClearsAnOnsetAndKeepsTheGraceForThisMeeting) {
  state->lock()->silence_grace_secs = 100.0;
  start();
  // A pause keeps the meeting: the grace goes back for the next capture of it.
  finish();
  const auto lines = logs.messages();
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const auto closed =
      at("❌ MICROPHONE CHANNEL CLOSED (from mic_rx.recv()) - multichannel processor "
         "exiting");
  ASSERT_NE(closed, lines.end());
  EXPECT_NE(at("   Loop iteration: "), lines.end());
  EXPECT_LT(closed, at("❌ Multichannel audio processor task exiting"));
  EXPECT_DOUBLE_EQ(state->lock()->silence_grace_secs, 100.0);

  // A full stop clears the grace and the meeting before the processor ends: it stays cleared.
  start();
  {
    auto s = state->lock();
    s->silence_grace_secs = 0.0;
    s->meeting_id.reset();
  }
  finish();
  EXPECT_DOUBLE_EQ(state->lock()->silence_grace_secs, 0.0);
}

// The queue closes after a stop at every ordinary end; only a close nobody asked for is an error.
TEST_F(Processor, TheQueueClosingIsAnErrorOnlyWhenTheCaptureWasNotStopped) {
  struct Case {
    const char* name;
    bool running_at_end;
    bool stop_published;
    log::Level level;
  };
  const Case cases[] = {
      {"stopped: the capture no longer runs", false, false, log::Level::Info},
      {"stopped, a new capture already running", true, true, log::Level::Info},
      {"closed while the capture runs", true, false, log::Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    state->lock()->is_running = true;
    start();
    if (c.stop_published) events->publish(records::StopCapture{});
    state->lock()->is_running = c.running_at_end;
    finish();
    EXPECT_EQ(logs.count("❌ MICROPHONE CHANNEL CLOSED", c.level), 1u);
    EXPECT_EQ(logs.count("   Loop iteration: ", c.level), 1u);
    EXPECT_EQ(logs.count("", log::Level::Error), c.level == log::Level::Error ? 2u : 0u);
  }
}

TEST_F(Processor, SilenceThroughTheProcessorIsReportedAfterTwoWindowsAndClearedAtTheEnd) {
  start();
  // 30 s of digital silence per window, 64 ms a chunk, no system audio.
  for (int window = 0; window < 2; ++window) {
    for (int i = 0; i < 468; ++i) {
      mic(AudioChunk(1024, 0.0f));
      advance(64ms);
    }
    advance(30s - 468 * 64ms);
  }
  ASSERT_EQ(events->count<records::CaptureInputSilent>(), 1u);
  finish();
  EXPECT_EQ(events->count<records::CaptureInputRecovered>(), 1u);
  EXPECT_TRUE(logs.contains("🔊 Silent input CLEARED (processor_exit) after 60s"));
}

}  // namespace
}  // namespace desktop::audio::manager
