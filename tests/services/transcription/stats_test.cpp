/*
 * Checks how transcription statistics turn raw counts into a verdict, a fault transition and log
 * lines. Tests fill the open window through feed and close it through tick, which passes the
 * window length, the mic and transcriber flags and the session's generation to window_tick. The
 * counters sit behind free functions that the tests share, so the fixture begins a session before
 * the test body runs and supplies the clock. A test that begins another session must store the new
 * generation, or its later ticks count as stale.
 */
#include "services/transcription/stats.h"

#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace desktop::services::transcription::stats {
namespace {

using namespace std::chrono_literals;
using F = TranscriptionFault;
using log::Level;

// Arguments of one record_final call. Channel 0 is the mic and 1 the system audio, as ch0(mic) and
// ch1(sys) in the log line show; zero words make the result count as empty.
struct Result {
  bool is_final;
  std::uint32_t channel;
  std::uint64_t words;
};

// What producers put into one window.
struct Feed {
  std::uint64_t tx = 0;
  int errors = 0;
  int dropped = 0;
  std::vector<Result> results = {};
  int unhandled = 0;
  // Each one adds a segment of two words, whatever the word counts in results say.
  int kept = 0;
  int dup = 0;
};

// A zero tx makes no call at all, so a default Feed leaves the window untouched.
void feed(const Feed& f) {
  if (f.tx) add_tx_bytes(f.tx);
  for (int i = 0; i < f.errors; ++i) add_send_error();
  for (int i = 0; i < f.dropped; ++i) add_dropped();
  for (const auto& r : f.results) record_final(r.is_final, r.channel, r.words);
  for (int i = 0; i < f.unhandled; ++i) add_unhandled();
  for (int i = 0; i < f.kept; ++i) add_kept_segment(2);
  for (int i = 0; i < f.dup; ++i) add_duplicate_rejected();
}

struct Stats : ::testing::Test {
  Stats() {
    // The member initializers have already run, so now holds its start value before begin_session
    // could ask for the time.
    set_now_source([this] { return now; });
    generation = begin_session();
  }
  // The source captured this, so it must not stay installed once the fixture is gone.
  ~Stats() override { set_now_source(nullptr); }

  TranscriptionWindowReport tick(const Feed& f, bool mic_speech = true, bool transcriber = true) {
    feed(f);
    return window_tick(30.0, mic_speech, transcriber, generation);
  }

  // Stands still unless a test adds to it. The window length is the 30.0 that tick passes, not
  // time measured here.
  std::chrono::steady_clock::time_point now{std::chrono::hours(5000)};
  std::uint64_t generation = 0;
  fakes::LogCapture logs{Level::Debug};
};

const Feed kHealthy{.tx = 640, .results = {{true, 0, 3}}, .kept = 1};
const Feed kSilentMic{.tx = 640, .results = {{true, 1, 4}}, .kept = 1};
// Judged NoResponses with mic speech and Quiet without it, so a test has to pass the flag it
// means.
const Feed kQuiet{.tx = 640};

// The verdict looks at one window alone: kSilentMic is NoMicWords here at once, although the
// outcome reports that fault only after a second such window.
TEST_F(Stats, VerdictOfAWindow) {
  const Verdict healthy{Verdict::Kind::Healthy}, quiet{Verdict::Kind::Quiet};
  auto fault = [](F f) { return Verdict{Verdict::Kind::Fault, f}; };
  struct Case {
    const char* name;
    Feed feed;
    bool mic_speech;
    Verdict want;
  };
  const Case cases[] = {
      {"nothing sent, nothing failed", {}, true, fault(F::NotSending)},
      {"nothing sent, errors", {.errors = 12}, true, fault(F::SendFailing)},
      {"nothing sent, drops", {.dropped = 1}, false, fault(F::SendFailing)},
      {"final words, nothing kept",
       {.tx = 640, .results = {{true, 0, 3}}},
       true,
       fault(F::Discarding)},
      {"final words, all echo", {.tx = 640, .results = {{true, 1, 3}}, .dup = 1}, false, healthy},
      {"final words on sys only, mic speaking", kSilentMic, true, fault(F::NoMicWords)},
      {"final words on sys only, mic quiet", kSilentMic, false, healthy},
      {"interim sys words only, mic speaking",
       {.tx = 640, .results = {{false, 1, 2}}},
       true,
       fault(F::NoMicWords)},
      {"interim mic words, mic speaking", {.tx = 640, .results = {{false, 0, 2}}}, true, healthy},
      {"no answer at all", {.tx = 640}, true, fault(F::NoResponses)},
      {"only unhandled messages", {.tx = 640, .unhandled = 3}, true, fault(F::NoWords)},
      {"empty finals", {.tx = 640, .results = {{true, 0, 0}}}, true, fault(F::NoWords)},
      {"no speech, no words", kQuiet, false, quiet},
      {"no speech, a kept segment", {.tx = 640, .kept = 1}, false, healthy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session keeps the faults of earlier rows out of this one.
    generation = begin_session();
    auto r = tick(c.feed, c.mic_speech);
    // Ends the test before an empty optional could be dereferenced below.
    ASSERT_TRUE(r.verdict);
    EXPECT_EQ(*r.verdict, c.want);
  }
}

TEST_F(Stats, FaultReportedOnceThenRecovered) {
  EXPECT_EQ(tick({}).outcome, (Outcome{Outcome::Kind::FaultReported, F::NotSending, {}}));
  EXPECT_EQ(tick({}).outcome, Outcome{});
  EXPECT_EQ(tick(kHealthy).outcome, (Outcome{Outcome::Kind::Recovered, F::NotSending, {}}));
  EXPECT_EQ(tick(kHealthy).outcome, Outcome{});
  EXPECT_EQ(logs.count("⚠️ Transcription fault (NotSending)", Level::Warn), 1u);
  EXPECT_EQ(logs.count("✅ Transcription recovered from NotSending", Level::Info), 1u);

  // A different fault replaces the active one and is reported as new.
  tick({.errors = 12});
  EXPECT_EQ(tick({}).outcome,
            (Outcome{Outcome::Kind::FaultReported, F::NotSending, F::SendFailing}));
}

TEST_F(Stats, TwoWindowFaultsNeedTwoWindowsInARow) {
  EXPECT_EQ(tick(kSilentMic).outcome, Outcome{});
  EXPECT_EQ(tick(kSilentMic).outcome, (Outcome{Outcome::Kind::FaultReported, F::NoMicWords, {}}));
  EXPECT_EQ(tick(kSilentMic).outcome, Outcome{});
  EXPECT_EQ(logs.count("Transcription fault (NoMicWords)"), 1u);

  // A judged window in between clears the pending fault, a quiet one included.
  generation = begin_session();
  for (const Feed& between : {kHealthy, kQuiet}) {
    tick(kSilentMic);
    tick(between, /*mic_speech=*/false);
    EXPECT_EQ(tick(kSilentMic).outcome, Outcome{});
    // Clears the fault the tick above left pending. Without this, the first tick of the next round
    // would be the second in a row and report it.
    tick(kHealthy);
  }
  // The log was not cleared, so the single match is still the report from the first half.
  EXPECT_EQ(logs.count("Transcription fault (NoMicWords)"), 1u);
}

TEST_F(Stats, ExactLines) {
  // The wordless interim counts under both interims and empty. The final gives ch0(mic)=3, while
  // words=2 comes from the kept segment.
  tick({.tx = 640,
        .errors = 1,
        .dropped = 2,
        .results = {{true, 0, 3}, {false, 1, 0}},
        .unhandled = 1,
        .kept = 1,
        .dup = 1});
  EXPECT_TRUE(logs.contains(
      "📤 Transcription 30s: tx=640 bytes errors=1 dropped=2 | rx finals=1 interims=1 empty=1 "
      "unhandled=1 | words ch0(mic)=3 ch1(sys)=0 final=3 | kept segments=1 words=2 "
      "dup_rejected=1",
      Level::Info));

  // The last words arrived in the first tick, hence "12s ago". That tick also closed its window,
  // so the second line starts again from errors=0 and dropped=0.
  now += 12s;
  tick({.tx = 320});
  EXPECT_TRUE(logs.contains(
      "⚠️ Transcription fault (NoResponses): audio went out and nothing at all came back over "
      "30s - tx=320 bytes errors=0 dropped=0 | rx finals=0 interims=0 empty=0 unhandled=0 | "
      "words ch0(mic)=0 ch1(sys)=0 final=0 | kept segments=0 words=0 dup_rejected=0 (last "
      "words: 12s ago)",
      Level::Warn));

  // The time of the last words belongs to the session, so a new one reads "never".
  generation = begin_session();
  tick({});
  EXPECT_TRUE(logs.contains("(last words: never)"));
}

TEST_F(Stats, EmptyInterimLeavesTheLastWordsTime) {
  record_final(false, 1, 0);
  auto c = peek();
  EXPECT_EQ(c.interims, 1u);
  EXPECT_EQ(c.empty, 1u);
  EXPECT_FALSE(secs_since_last_words());
  record_final(true, 0, 2);
  now += 1500ms;
  EXPECT_DOUBLE_EQ(*secs_since_last_words(), 1.5);
}

TEST_F(Stats, LosingTheTranscriberRole) {
  tick({.tx = 640, .unhandled = 1});  // NoWords
  logs.clear();
  // Without the role there is no verdict, yet the active fault is still closed with one line. The
  // empty window adds no statistics line, which is why the whole log can be compared.
  auto r = tick({}, true, /*transcriber=*/false);
  EXPECT_FALSE(r.verdict);
  EXPECT_EQ(r.outcome, (Outcome{Outcome::Kind::TranscriberLost, F::NoWords, {}}));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "🟡 Transcription fault (NoWords) unresolved; this client stopped being the "
                "transcriber"}));
  // Empty windows as a backup log nothing; a non-empty one logs its line only.
  logs.clear();
  tick({}, true, false);
  EXPECT_TRUE(logs.messages().empty());
  tick({.tx = 2}, true, false);
  EXPECT_EQ(logs.messages().size(), 1u);
}

TEST_F(Stats, StaleGenerationsTouchNothing) {
  auto old = generation;
  generation = begin_session();
  // Fills the open window, so that a stale call which reset or closed it would show in peek.
  feed(kHealthy);
  auto before = peek();
  logs.clear();
  EXPECT_EQ(window_tick(30.0, true, true, old), TranscriptionWindowReport{});
  EXPECT_EQ(log_session_summary("processor_exit", old), Counters{});
  EXPECT_EQ(peek(), before);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "📤 Transcription window: stale tick from a previous session's task skipped",
                "📤 Transcription session (processor_exit): stale summary from a previous "
                "session's task skipped"}));
}

TEST_F(Stats, SessionSummaryAddsTheOpenWindow) {
  tick({.tx = 100});
  // Stays in the open window: its 50 bytes and the 100 of the closed one give 150.
  feed({.tx = 50, .errors = 1});
  auto totals = log_session_summary("processor_exit", generation);
  EXPECT_EQ(totals.tx_bytes, 150u);
  EXPECT_EQ(totals.send_errors, 1u);
  EXPECT_TRUE(logs.contains("📤 Transcription session (processor_exit): tx=150 bytes errors=1"));
  // A session's totals are handed out once; asking again with the same generation yields empty
  // counters.
  EXPECT_EQ(log_session_summary("again", generation), Counters{});
}

}  // namespace
}  // namespace desktop::services::transcription::stats
