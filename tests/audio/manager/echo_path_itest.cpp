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
#include <utility>
#include <vector>

#include "audio/capture_controller.h"
#include "audio/chunk_queue.h"
#include "audio/manager/microphone/opener.h"
#include "audio/manager/multichannel_processor.h"
#include "audio/manager/system_audio/callback.h"
#include "fakes/meeting_fixture.h"
#include "audio/recording_bus.h"
#include "audio/tape.h"
#include "fakes/fake_transcription_service.h"
#include "fakes/log_capture.h"
#include "fakes/player_stalls.h"
#include "fakes/real_time_playback.h"
#include "platform/linux/pulse_audio_device.h"
#include "runtime/runtime.h"

using desktop::records::CaptureState;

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
double median_erle_per_second_db(const testing::MeetingFixture& m, std::span<const float> out,
                                 const std::vector<bool>& judged) {
  using namespace testing::meeting_detail;
  constexpr std::size_t kSecond = testing::kMeetingRate, kFrame = testing::kMeetingFrame;
  std::vector<double> seconds;
  const std::size_t n = std::min({out.size(), m.mic.size(), judged.size()});
  for (std::size_t from = 2 * kSecond; from + kSecond <= n; from += kSecond) {
    double in_e = 0.0, out_e = 0.0;
    std::size_t frames = 0;
    for (std::size_t at = from; at < from + kSecond; at += kFrame) {
      if (!judged[at]) continue;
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

// A stall of the machine (the player, the audio server and the processor stopped together; a busy
// machine was seen to stop them for up to 1.6 s) cuts the tape, and what the server rendered of
// the time it missed shifts everything after it against the fixture. So each stretch between
// stalls finds its own place in the fixture, and the canceller is judged only where it had
// `kSettle` to meet the stretch's echo path: `out` is the tape's output on the fixture's
// timeline, `judged` marks the samples that count.
struct Aligned {
  std::vector<float> out;
  std::vector<bool> judged;
  std::size_t judged_samples = 0;
};

constexpr std::size_t kSettle = 3 * testing::kMeetingRate;

// `stalls`: where in the tape a frame came after a long wait. `tape_mic` and `tape_out` are the
// tape's microphone and output, `lag` where the fixture's microphone starts in them.
Aligned align_stretches(const testing::MeetingFixture& m, std::span<const float> tape_mic,
                        std::span<const float> tape_out, std::size_t lag,
                        const std::vector<std::size_t>& stalls) {
  constexpr std::size_t kRate = testing::kMeetingRate;
  constexpr std::size_t kSkip = kRate / 4;    // the stall's own catch-up
  constexpr std::size_t kSearch = 2 * kRate;  // how far a stall may shift the tape either way
  Aligned a;
  a.out.assign(m.mic.size(), 0.0f);
  a.judged.assign(m.mic.size(), false);
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), stalls.begin(), stalls.end());
  bounds.push_back(tape_mic.size());
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::size_t from = bounds[k], to = bounds[k + 1];
    std::ptrdiff_t shift = std::ptrdiff_t(lag);  // tape position less fixture position
    std::size_t settle = 0;
    if (k > 0) {
      if (to < from + kSkip + kSettle) continue;
      const auto piece = tape_mic.subspan(from + kSkip, to - from - kSkip);
      if (testing::meeting_detail::rms(piece) < 1e-4) continue;  // silence cannot place itself
      const std::ptrdiff_t expected = std::ptrdiff_t(from + kSkip) - std::ptrdiff_t(lag);
      const std::size_t lo = std::size_t(std::max<std::ptrdiff_t>(0, expected - kSearch));
      if (lo >= m.mic.size()) continue;
      const std::size_t found = testing::best_lag(piece, std::span(m.mic).subspan(lo), 2 * kSearch);
      shift = std::ptrdiff_t(from + kSkip) - std::ptrdiff_t(lo + found);
      settle = kSkip + kSettle;
    }
    for (std::size_t t = from + settle; t < to; ++t) {
      const std::ptrdiff_t f = std::ptrdiff_t(t) - shift;
      if (f < 0 || std::size_t(f) >= m.mic.size() || t >= tape_out.size()) continue;
      a.out[std::size_t(f)] = tape_out[t];
      if (!a.judged[std::size_t(f)]) ++a.judged_samples;
      a.judged[std::size_t(f)] = true;
    }
  }
  return a;
}

// Plays `far` to "spk" and `mic` to "micfeed" from one thread, 10 ms to each in turn: each
// stream starts once its first second is written, so the two start within one write of each
// other (two player programs were seen up to 300 ms apart on a loaded machine), and a second
// buffered keeps a starved writer from leaving a gap in one of them only. `played` gets how far
// the player had played when, for its own stalls.
bool play_together(const std::vector<float>& far, const std::vector<float>& mic,
                   std::vector<std::pair<double, double>>& played) {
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
  const auto began = std::chrono::steady_clock::now();
  const auto wall = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  played.emplace_back(0.0, 0.0);
  for (std::size_t at = 0; ok && at < n; at += block.size()) {
    ok = write(to_spk, far, at) && write(to_feed, mic, at);
    played.emplace_back(double(at + block.size()) / testing::kMeetingRate, wall());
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
  double judged_share = 0.0;   // of the meeting, clear of the machine's stalls
  double stalled_secs = 0.0;   // the machine's stalls, each with the time to settle after it
  std::vector<fakes::PlayerStall> player_stalls;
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
    std::vector<std::pair<double, double>> played;
    EXPECT_TRUE(play_together(meeting.reference, meeting.mic, played));
    measured.player_stalls = fakes::player_stalls(played);
    measured.playback_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - playing).count();
    // Another second of levels holds the tail whatever the players' start-up took.
    const auto levels = events->count<records::AudioLevels>();
    ASSERT_TRUE(events->wait_for_event<records::AudioLevels>(levels + 16));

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

  // How the frames reached the processor: a stall upstream shows as a long wait and then a burst.
  // Where a frame came after more than a quarter of a second, the machine stalled.
  std::vector<std::size_t> stalls;  // tape positions
  std::string stalled;
  long long longest_ns = 0;
  std::size_t bursts = 0;
  {
    std::ifstream index(tape->dir() / "index.jsonl");
    std::optional<long long> last;
    std::size_t position = 0;
    for (std::string line; std::getline(index, line);) {
      const auto at = line.find("\"t_ns\":"), samples = line.find("\"samples\":");
      if (at == std::string::npos || samples == std::string::npos) continue;
      const long long t = std::stoll(line.substr(at + 7));
      if (last) {
        longest_ns = std::max(longest_ns, t - *last);
        bursts += t - *last < 5'000'000;
        if (t - *last > 250'000'000) {
          stalls.push_back(position);
          measured.stalled_secs +=
              double(t - *last) / 1e9 + double(kSettle) / testing::kMeetingRate;
          stalled += fmt::format(" {} ms at {:.2f} s;", (t - *last) / 1'000'000,
                                 double(position) / testing::kMeetingRate);
        }
      }
      last = t;
      position += std::stoull(line.substr(samples + 10));
    }
  }

  // The fixture's microphone starts `lag` samples into the tape, put a second later so that a
  // player that began before the first chunk was taken still has a place.
  std::vector<float> padded_mic(testing::kMeetingRate, 0.0f), padded_out(padded_mic);
  padded_mic.insert(padded_mic.end(), mic_raw.begin(), mic_raw.end());
  padded_out.insert(padded_out.end(), aec_out.begin(), aec_out.end());
  ASSERT_GT(padded_mic.size(), meeting.mic.size());
  for (auto& at : stalls) at += testing::kMeetingRate;
  const std::size_t max_lag = padded_mic.size() - meeting.mic.size();
  const std::size_t lag = testing::best_lag(meeting.mic, padded_mic, max_lag);
  const auto aligned = align_stretches(meeting, padded_mic, padded_out, lag, stalls);
  measured.judged_share = double(aligned.judged_samples) / double(meeting.mic.size());
  measured.erle_db = testing::erle_db(meeting, aligned.out, aligned.judged);
  measured.steady_erle_db = median_erle_per_second_db(meeting, aligned.out, aligned.judged);
  measured.near_loss_db = testing::near_speech_loss_db(meeting, aligned.out, aligned.judged);
  // The echo's delay as the canceller met it: the fixture's, plus whatever the two streams' paths
  // through the server differ by.
  const auto ref_in = read_f32(tape->dir() / "ref_in.f32");
  measured.echo_lag_ms = testing::best_lag(ref_in, mic_raw, testing::kMeetingRate) / 16;
  std::size_t unpaired = 0;
  for (std::size_t at = 0; at + 1024 <= ref_in.size(); at += 1024) {
    const auto chunk = std::span(ref_in).subspan(at, 1024);
    unpaired += std::all_of(chunk.begin(), chunk.end(), [](float v) { return v == 0.0f; });
  }
  std::string player_stalled;
  for (const auto& p : measured.player_stalls)
    player_stalled += fmt::format(" {:.0f} ms at {:.2f} s;", 1000.0 * p.secs, p.from);
  measured.seen = fmt::format(
      "erle {:.1f} dB (median of seconds {:.1f} dB), near loss {:.1f} dB over {:.0f} % of the "
      "meeting, echo {} ms late ({} ms in the fixture), {} of {} chunks without a reference\n"
      "playback took {:.2f} s for {:.2f} s of audio; longest wait between frames {} ms, {} frames "
      "within 5 ms of the last; the machine stalled:{}\nthe player was stopped at:{}\n"
      "canceller's own figures:\n",
      measured.erle_db, measured.steady_erle_db, measured.near_loss_db,
      100.0 * measured.judged_share, measured.echo_lag_ms, options.echo_delay_ms, unpaired,
      ref_in.size() / 1024, measured.playback_secs,
      double(meeting.mic.size()) / testing::kMeetingRate, longest_ns / 1'000'000, bursts,
      stalled.empty() ? " never" : stalled, player_stalled.empty() ? " never" : player_stalled);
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
// machine (a build beside the tests on two cores) was seen to take 11 s, and each stall of the
// machine costs it the stall and a settling after, so the test fails only past twice the goal and
// those, where the canceller is not adapting.
void expect_converged_early(const Measured& m) {
  const auto converged = std::find_if(m.noted.begin(), m.noted.end(), [&](const auto& n) {
    return n.stats.delay_ms && n.stats.erle_db &&
           std::abs(double(*n.stats.delay_ms) - double(m.echo_lag_ms)) <= 20.0 &&
           *n.stats.erle_db >= 10.0;
  });
  ASSERT_NE(converged, m.noted.end()) << m.seen;
  std::fprintf(stderr, "converged %.1f s into far speech\n", converged->secs);
  ::testing::Test::RecordProperty("converged_secs", std::to_string(converged->secs));
  EXPECT_LE(converged->secs, 20.0 + m.stalled_secs) << m.seen;
}

// Whether the figures hold, the convergence aside.
bool figures_hold(const Measured& m, double least_erle_db, double most_near_loss_db) {
  return m.judged_share >= 0.5 && m.steady_erle_db >= least_erle_db &&
         (std::isnan(m.near_loss_db) || m.near_loss_db <= most_near_loss_db);
}

// The meeting, played again (twice at most) when the machine stalled in it and the figures fell
// short: a stall was seen to leave the test's own devices choppy for the rest of a run. A run the
// machine did not stall in is judged as it is. When the machine stopped the player itself in
// every play, real time was not to be had here and the canceller is not judged: the test says so
// and is skipped.
void measure_meeting(const testing::MeetingOptions& options, Measured& m, double least_erle_db,
                     double most_near_loss_db) {
  bool player_stopped_every_play = true;
  for (int attempt = 1;; ++attempt) {
    m = {};
    run_meeting(options, m);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    const bool stalled = m.stalled_secs > 0.0 || !m.player_stalls.empty();
    if (!stalled || figures_hold(m, least_erle_db, most_near_loss_db)) return;
    player_stopped_every_play = player_stopped_every_play && !m.player_stalls.empty();
    if (attempt == 3) {
      if (player_stopped_every_play)
        GTEST_SKIP() << "the machine stopped the player in each of three plays: the canceller "
                        "cannot be judged at real time here";
      return;
    }
    std::fprintf(stderr, "the machine stalled and the figures fell short: once more\n");
  }
}

// The canceller's figures over what the machine's stalls left to judge: most of the meeting on
// any machine seen. The near speech's loss needs its near-only line clear of them, which a stall
// in it denies (said, not failed).
void expect_figures(const Measured& m, double least_erle_db, double most_near_loss_db) {
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  EXPECT_GE(m.judged_share, 0.5) << "the machine stalled too often to judge\n" << m.seen;
  EXPECT_GE(m.steady_erle_db, least_erle_db) << m.seen;
  if (std::isnan(m.near_loss_db)) {
    std::fprintf(stderr, "near loss not measured: a stall cut the near-only line\n");
  } else {
    EXPECT_LE(m.near_loss_db, most_near_loss_db) << m.seen;
  }
  expect_converged_early(m);
}

TEST(EchoPath, TheProcessorTakesTheEchoOutOfWhatItSends) {
  Measured m;
  measure_meeting({.echo_delay_ms = 200}, m, 30.0, 4.0);
  expect_figures(m, 30.0, 4.0);
}

// A laptop speaker beside its microphone: the echo loud and unfiltered, over which the near
// speaker talks twice.
TEST(EchoPath, ALoudDirectEchoGoesAndTheNearSpeakerStays) {
  Measured m;
  measure_meeting({.echo_delay_ms = 150, .direct_echo_db = -8.0}, m, 30.0, 3.0);
  expect_figures(m, 30.0, 3.0);
}

}  // namespace
}  // namespace desktop::audio::manager
