// The echo path end to end on the test PulseAudio server of scripts/services: the far end is
// played to "spk", the microphone's mix (near speech plus the far end heard 200 ms late) to
// "micfeed"; the processor takes the real microphone stream of "vmic" and the real loopback and
// must take the echo out of what it sends.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "audio/capture_controller.h"
#include "audio/chunk_queue.h"
#include "audio/manager/microphone/opener.h"
#include "audio/manager/multichannel_processor.h"
#include "audio/manager/system_audio/callback.h"
#include "audio/meeting_fixture.h"
#include "audio/recording_bus.h"
#include "audio/tape.h"
#include "fakes/fake_transcription_service.h"
#include "fakes/log_capture.h"
#include "fakes/real_time_playback.h"
#include "platform/linux/pulse_audio_device.h"
#include "runtime/runtime.h"

namespace desktop::audio::manager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  return out;
}

// The echo return loss enhancement of each second, over the frames that erle_db counts, and the
// median of those seconds. On a loaded machine the server's loopback content was seen to jump by
// 25-125 ms a few times per run, each jump costing the canceller a second or two; the median
// judges the canceller's steady work, the whole-run figure is reported beside it.
double median_erle_per_second_db(const testing::MeetingFixture& m, std::span<const float> out) {
  using namespace testing::meeting_detail;
  constexpr std::size_t kSecond = testing::kMeetingRate, kFrame = testing::kMeetingFrame;
  std::vector<double> seconds;
  const std::size_t n = std::min(out.size(), m.mic.size());
  for (std::size_t from = 2 * kSecond; from + kSecond <= n; from += kSecond) {
    double in_e = 0.0, out_e = 0.0;
    std::size_t frames = 0;
    for (std::size_t at = from; at < from + kSecond; at += kFrame) {
      if (!loud(std::span(m.echo).subspan(at, kFrame)) || !near_silent(m, at)) continue;
      in_e += energy(std::span(m.mic).subspan(at, kFrame));
      out_e += energy(out.subspan(at, kFrame));
      ++frames;
    }
    if (frames >= 50) seconds.push_back(10.0 * std::log10(in_e / std::max(out_e, 1e-20)));
  }
  if (seconds.empty()) return 0.0;
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// Plays `far` to "spk" and `mic` to "micfeed" from one thread, 10 ms to each in turn: each
// stream starts once its first second is written, so the two start within one write of each
// other (two player programs were seen up to 300 ms apart on a loaded machine), and a second
// buffered keeps a starved writer from leaving a gap in one of them only.
bool play_together(const std::vector<float>& far, const std::vector<float>& mic) {
  // As in the meeting tests: a busy machine can starve the player or the server, and a gap in
  // one stream puts every later frame out of line with the fixture.
  const fakes::RealTimePlayback priority;
  if (!priority.raised()) std::fprintf(stderr, "playing without a real-time priority\n");
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 16000, 1};
  pa_buffer_attr attr{};
  attr.maxlength = attr.minreq = attr.fragsize = std::uint32_t(-1);
  attr.tlength = attr.prebuf = std::uint32_t(pa_usec_to_bytes(1000 * 1000, &format));
  int error = 0;
  auto open = [&](const char* sink) {
    return pa_simple_new(nullptr, "echo-path-itest", PA_STREAM_PLAYBACK, sink, sink, &format,
                         nullptr, &attr, &error);
  };
  pa_simple* to_spk = open("spk");
  pa_simple* to_feed = open("micfeed");
  bool ok = to_spk && to_feed;
  const std::size_t n = std::max(far.size(), mic.size());
  std::vector<float> block(160);
  auto write = [&](pa_simple* s, const std::vector<float>& x, std::size_t at) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = at + i < x.size() ? x[at + i] : 0.0f;
    }
    return pa_simple_write(s, block.data(), block.size() * sizeof(float), &error) == 0;
  };
  for (std::size_t at = 0; ok && at < n; at += block.size()) {
    ok = write(to_spk, far, at) && write(to_feed, mic, at);
  }
  for (pa_simple* s : {to_spk, to_feed}) {
    if (!s) continue;
    ok = pa_simple_drain(s, &error) == 0 && ok;
    pa_simple_free(s);
  }
  return ok;
}

// The real canceller, with its own statistics as they stood 10 s after the reference first
// carried speech, and after each second for a failure's message.
class WatchedCanceller final : public EchoCanceller {
 public:
  struct Noted {
    double secs;  // since the reference first carried speech
    EchoStats stats;
  };
  explicit WatchedCanceller(std::vector<Noted>* noted)
      : inner_(make_echo_canceller(16000)), noted_(noted) {}
  std::vector<float> process(std::span<const float> mic,
                             std::span<const float> reference) override {
    auto out = inner_->process(mic, reference);
    if (!speech_from_) {
      const auto loud = std::find_if(reference.begin(), reference.end(),
                                     [](float v) { return std::fabs(v) > 0.01f; });
      if (loud != reference.end()) speech_from_ = taken_ + std::size_t(loud - reference.begin());
    }
    taken_ += mic.size();
    if (speech_from_ && taken_ >= *speech_from_ + next_ * testing::kMeetingRate) {
      noted_->push_back({double(taken_ - *speech_from_) / testing::kMeetingRate, statistics()});
      ++next_;
    }
    return out;
  }
  EchoStats statistics() const override { return inner_->statistics(); }

 private:
  std::unique_ptr<EchoCanceller> inner_;
  std::vector<Noted>* noted_;
  std::size_t taken_ = 0, next_ = 1;
  std::optional<std::size_t> speech_from_;
};

struct Measured {
  double erle_db = 0.0, steady_erle_db = 0.0, near_loss_db = 0.0;
  std::size_t echo_lag_ms = 0;  // how late the echo reached the canceller after its reference
  std::vector<WatchedCanceller::Noted> noted;
  std::string seen;            // the figures, for a message
  double playback_secs = 0.0;  // how long the players took, their start-up and drain included
};

// The meeting through the real microphone stream of "vmic", the real loopback and the processor
// with the real canceller; its figures read from the tape.
void run_meeting(const testing::MeetingOptions& options, Measured& measured) {
  const auto meeting = testing::make_meeting(options);
  if (!meeting.ok()) GTEST_SKIP() << "espeak-ng is not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("echo_path_itest_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  fakes::LogCapture logs{log::Level::Info};
  auto host = platform::linux::make_pulse_audio_host("echo-itest");
  auto events = std::make_shared<testing::RecordingBroadcastBus>();
  auto client = std::make_shared<fakes::FakeTranscriptionService>();
  auto state = std::make_shared<CaptureState>();
  state->lock()->is_transcriber = true;
  TapeOptions tape_options;
  tape_options.parent = dir;
  auto tape = AudioTape::open(std::move(tape_options));
  ASSERT_TRUE(tape);
  runtime::SystemClock poll_clock;  // outlives the runtime that polls with it
  {
    runtime::Runtime rt({.name = "echo-itest", .threads = 2});
    auto mic_q = make_chunk_queue();
    auto sys_q = make_chunk_queue();
    ProcessorSetup setup;
    setup.host = host;
    setup.clock = std::make_shared<runtime::SystemClock>();
    setup.tape = [&] { return tape.get(); };
    setup.make_canceller = [&]() -> std::unique_ptr<EchoCanceller> {
      measured.noted.clear();
      return std::make_unique<WatchedCanceller>(&measured.noted);
    };
    auto processor = spawn_multichannel_processor(rt, std::move(mic_q.rx), std::move(sys_q.rx),
                                                  client, events, state, std::move(setup));
    ASSERT_TRUE(logs.contains("🔊 Echo cancellation active"));

    microphone::DeviceMicrophoneOpener opener(host);
    auto opened = microphone::open_microphone_with_fallback(opener, events, mic_q.tx);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(opened->entry);
    ASSERT_EQ(opened->entry->id, "pulse:vmic");
    std::optional<microphone::MicrophoneStream> stream(std::move(opened->stream));
    ASSERT_TRUE(system_audio::start_system_audio(host, sys_q.tx, events, rt, poll_clock).ok());
    sys_q.tx.reset();

    const auto playing = std::chrono::steady_clock::now();
    EXPECT_TRUE(play_together(meeting.reference, meeting.mic));
    measured.playback_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - playing).count();
    // Another second of levels holds the tail whatever the players' start-up took.
    const auto levels = events->count<services::event_bus::AudioLevels>();
    ASSERT_TRUE(events->wait_for_event<services::event_bus::AudioLevels>(levels + 16));

    stream->deactivate();
    stream.reset();
    mic_q.tx.reset();
    system_audio::stop_system_audio();
    ASSERT_TRUE(processor.wait_for(10s).ok());
    rt.shutdown(5s);
  }
  std::promise<void> closed;
  tape->close([&] { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(20s), std::future_status::ready);

  const auto mic_raw = read_f32(tape->dir() / "mic_raw.f32");
  const auto aec_out = read_f32(tape->dir() / "aec_out.f32");
  ASSERT_EQ(mic_raw.size(), aec_out.size());

  // What went to the client on channel 0 is what the tape holds as the canceller's output.
  std::vector<float> channel0;
  for (const auto& stereo : client->sent()) {
    for (std::size_t i = 0; i < stereo.size(); i += 2) channel0.push_back(stereo[i]);
  }
  EXPECT_EQ(channel0, aec_out);

  // The fixture's microphone starts `lag` samples into the tape, put a second later so that a
  // player that began before the first chunk was taken still has a place.
  std::vector<float> padded_mic(testing::kMeetingRate, 0.0f), padded_out(padded_mic);
  padded_mic.insert(padded_mic.end(), mic_raw.begin(), mic_raw.end());
  padded_out.insert(padded_out.end(), aec_out.begin(), aec_out.end());
  ASSERT_GT(padded_mic.size(), meeting.mic.size());
  const std::size_t max_lag = padded_mic.size() - meeting.mic.size();
  const std::size_t lag = testing::best_lag(meeting.mic, padded_mic, max_lag);
  const auto out = std::span<const float>(padded_out).subspan(lag);
  measured.erle_db = testing::erle_db(meeting, out);
  measured.steady_erle_db = median_erle_per_second_db(meeting, out);
  measured.near_loss_db = testing::near_speech_loss_db(meeting, out);
  // The echo's delay as the canceller met it: the fixture's, plus whatever the two streams' paths
  // through the server differ by.
  const auto ref_in = read_f32(tape->dir() / "ref_in.f32");
  measured.echo_lag_ms = testing::best_lag(ref_in, mic_raw, testing::kMeetingRate) / 16;
  std::size_t unpaired = 0;
  for (std::size_t at = 0; at + 1024 <= ref_in.size(); at += 1024) {
    const auto chunk = std::span(ref_in).subspan(at, 1024);
    unpaired += std::all_of(chunk.begin(), chunk.end(), [](float v) { return v == 0.0f; });
  }
  measured.seen = fmt::format(
      "erle {:.1f} dB (median of seconds {:.1f} dB), near loss {:.1f} dB, echo {} ms late ({} ms "
      "in the fixture), {} of {} chunks without a reference\ncanceller's own figures:\n",
      measured.erle_db, measured.steady_erle_db, measured.near_loss_db, measured.echo_lag_ms,
      options.echo_delay_ms, unpaired, ref_in.size() / 1024);
  // How the frames reached the processor: a stall upstream shows as a long wait and then a burst.
  {
    std::ifstream index(tape->dir() / "index.jsonl");
    std::string line;
    std::optional<long long> last;
    long long longest_ns = 0;
    std::size_t bursts = 0;
    for (; std::getline(index, line);) {
      const auto at = line.find("\"t_ns\":");
      if (at == std::string::npos) continue;
      const long long t = std::stoll(line.substr(at + 7));
      if (last) {
        longest_ns = std::max(longest_ns, t - *last);
        bursts += t - *last < 5'000'000;
      }
      last = t;
    }
    measured.seen += fmt::format(
        "playback took {:.2f} s for {:.2f} s of audio; longest wait between frames "
        "{} ms, {} frames within 5 ms of the last\n",
        measured.playback_secs, double(meeting.mic.size()) / testing::kMeetingRate,
        longest_ns / 1'000'000, bursts);
  }
  for (const auto& n : measured.noted) {
    measured.seen += fmt::format(
        "  {:4.1f} s: erle {:.1f} erl {:.1f} delay {}\n", n.secs, n.stats.erle_db.value_or(-99.0),
        n.stats.echo_return_loss_db.value_or(-99.0), n.stats.delay_ms.value_or(-1));
  }
  std::fprintf(stderr, "%s", measured.seen.c_str());
  ::testing::Test::RecordProperty("erle_db", std::to_string(measured.erle_db));
  ::testing::Test::RecordProperty("near_loss_db", std::to_string(measured.near_loss_db));
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// The canceller's own figures within 10 s of far speech on a quiet machine: the delay found (the
// echo's as the canceller met it) and the filter taking echo out. The time is reported; a loaded
// machine (a build beside the tests on two cores) was seen to take 11 s, so the test fails only
// past twice the goal, where the canceller is not adapting.
void expect_converged_early(const Measured& m) {
  const auto converged = std::find_if(m.noted.begin(), m.noted.end(), [&](const auto& n) {
    return n.stats.delay_ms && n.stats.erle_db &&
           std::abs(double(*n.stats.delay_ms) - double(m.echo_lag_ms)) <= 20.0 &&
           *n.stats.erle_db >= 10.0;
  });
  ASSERT_NE(converged, m.noted.end()) << m.seen;
  std::fprintf(stderr, "converged %.1f s into far speech\n", converged->secs);
  ::testing::Test::RecordProperty("converged_secs", std::to_string(converged->secs));
  EXPECT_LE(converged->secs, 20.0) << m.seen;
}

TEST(EchoPath, TheProcessorTakesTheEchoOutOfWhatItSends) {
  Measured m;
  run_meeting({.echo_delay_ms = 200}, m);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_GE(m.steady_erle_db, 30.0) << m.seen;
  EXPECT_LE(m.near_loss_db, 4.0) << m.seen;
  expect_converged_early(m);
}

// A laptop speaker beside its microphone: the echo loud and unfiltered, over which the near
// speaker talks twice.
TEST(EchoPath, ALoudDirectEchoGoesAndTheNearSpeakerStays) {
  Measured m;
  run_meeting({.echo_delay_ms = 150, .direct_echo_db = -8.0}, m);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_GE(m.steady_erle_db, 30.0) << m.seen;
  EXPECT_LE(m.near_loss_db, 3.0) << m.seen;
  expect_converged_early(m);
}

}  // namespace
}  // namespace desktop::audio::manager
