#include "services/transcript_repo/segment_manager.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "runtime/clock.h"
#include "services/transcript_repo/segments.h"

namespace desktop::services::transcript_repo {
namespace {

using namespace std::chrono_literals;
using testing::kMic;
using testing::kSystem;
using testing::segment;

// A text of `length` distinct ideographs (one word each, alphabetic), the first `shared` of which
// both texts of a pair have in common: its Dice coefficient with the pair's other half is exact.
std::string ideographs(int first, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    char32_t c = static_cast<char32_t>(first + i);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}
std::pair<std::string, std::string> pair_sharing(int shared_chars, int length) {
  return {ideographs(0x4E00, length),
          ideographs(0x4E00, shared_chars) + ideographs(0x7000, length - shared_chars)};
}

class SegmentManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  SegmentManager manager_{clock_};
};

TEST(NormalizeTranscriptText, KeepsLettersDigitsAndSingleSpacesLowerCased) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"We should ship it today.", "we should ship it today"},
      {"don't  co-op\t\nGo!", "dont coop go"},
      {"  Hello,   world!  ", "hello world"},
      {"...?", ""},
      {"Ünïcode ÆØÅ ΣΊΣΥΦΟΣ 42 ½ Ⅻ", "ünïcode æøå σίσυφος 42 ½ ⅻ"},  // final sigma, numbers
      {"emoji 🙂 gone", "emoji gone"},
      {"İ", "i̇"},  // full lower-casing may lengthen a text
      {"a\xFF"
       "b",
       "ab"},  // bytes that are no UTF-8 are dropped
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_transcript_text(in), out) << in;
}

TEST(EchoSimilarity, WorkedExamples) {
  struct Case {
    std::string_view system, mic;
    double words, characters, similarity;
  };
  const Case cases[] = {
      {"We should ship it today.", "we should ship it", 0.8, 26.0 / 31.0, 0.8387096774193549},
      {"thanks everyone", "thanks, every one", 0.25, 1.0, 1.0},
      {"See you tomorrow", "see you on Monday", 0.4, 6.0 / 13.0, 6.0 / 13.0},
      {"...", "?", 0.0, 1.0, 1.0},  // both normalise to nothing
      {"a", "b", 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    auto a = normalize_transcript_text(c.system);
    auto b = normalize_transcript_text(c.mic);
    EXPECT_DOUBLE_EQ(word_overlap(a, b), c.words) << c.system;
    EXPECT_DOUBLE_EQ(character_overlap(a, b), c.characters) << c.system;
    EXPECT_EQ(echo_similarity(c.system, c.mic), c.similarity) << c.system;
  }
  EXPECT_EQ(count_words(" one\u00A0two\u2003 three "), 3u);
}

TEST_F(SegmentManagerTest, EchoRuleTable) {
  auto at_07 = pair_sharing(701, 1001);    // 700 of 1000 bigrams each: 0.7
  auto at_0699 = pair_sharing(700, 1001);  // 699: 0.699
  ASSERT_EQ(echo_similarity(at_07.first, at_07.second), 0.7);
  ASSERT_EQ(echo_similarity(at_0699.first, at_0699.second), 0.699);
  struct Case {
    std::string system, mic;
    bool echo;
    double score;
  };
  const Case cases[] = {
      {"We should ship it today.", "we should ship it", true, 0.8387096774193549},
      {"thanks everyone", "thanks, every one", true, 1.0},
      {"See you tomorrow", "see you on Monday", false, 0},
      {"hello world", "Hello, world!", true, 1.0},
      {"...", "?", true, 1.0},
      {at_07.first, at_07.second, true, 0.7},
      {at_0699.first, at_0699.second, false, 0},
  };
  for (const auto& c : cases) {
    SegmentManager manager(clock_);
    fakes::LogCapture logs;
    ASSERT_TRUE(manager.add_segment(segment(kSystem, c.system)));
    EXPECT_EQ(manager.add_segment(segment(kMic, c.mic)), !c.echo) << c.system;
    auto pending = manager.pending_copy();
    ASSERT_EQ(pending.size(), c.echo ? 1u : 2u);
    EXPECT_EQ(pending[0].is_duplicate, c.echo);
    EXPECT_EQ(manager.final_count(), c.echo ? 1u : 2u);
    if (!c.echo) continue;
    EXPECT_EQ(pending[0].duplicate_similarity_score, c.score);
    EXPECT_FALSE(manager.recent_segments(10)[0].is_duplicate);  // the recent copy stays unmarked
    EXPECT_EQ(logs.count(fmt::format("🔍 Detected echo: System audio (ch [1, 2]) duplicated in mic "
                                     "(ch [0, 2]), similarity: {:.3}",
                                     c.score),
                         log::Level::Info),
              1u);
  }
}

TEST_F(SegmentManagerTest, OnlyAFinalMicSegmentAfterAPendingSystemSegmentIsCompared) {
  // Mic first, then system: nothing is compared.
  EXPECT_TRUE(manager_.add_segment(segment(kMic, "hello")));
  EXPECT_TRUE(manager_.add_segment(segment(kSystem, "hello")));
  // System, system: no comparison either.
  EXPECT_TRUE(manager_.add_segment(segment(kSystem, "hello")));
  // A non-final mic segment is stored without a comparison and without counting.
  EXPECT_TRUE(manager_.add_segment(segment(kMic, "hello", false)));
  EXPECT_EQ(manager_.final_count(), 3u);
  EXPECT_EQ(manager_.pending_copy().size(), 4u);

  // Only the last pending system segment is compared, not an earlier one.
  manager_.take_pending();
  ASSERT_TRUE(manager_.add_segment(segment(kSystem, "first thing said")));
  ASSERT_TRUE(manager_.add_segment(segment(kSystem, "something else entirely")));
  EXPECT_TRUE(manager_.add_segment(segment(kMic, "first thing said")));
  ASSERT_TRUE(manager_.add_segment(segment(kSystem, "x")));

  // After take_pending there is nothing to compare with, even for a repeat of what was taken.
  manager_.take_pending();
  EXPECT_TRUE(manager_.add_segment(segment(kMic, "x")));
  EXPECT_EQ(manager_.final_count(), 1u);
}

TEST_F(SegmentManagerTest, RecentKeepsTheNewestHundredAndPendingHasNoLimit) {
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(manager_.add_segment(segment(kMic, "word " + std::to_string(i))));
  auto recent = manager_.recent_segments(1000);
  ASSERT_EQ(recent.size(), RECENT_SEGMENTS_CAP);
  EXPECT_EQ(recent.front().channel.alternatives[0].transcript, "word 1");
  EXPECT_EQ(recent.back().channel.alternatives[0].transcript, "word 100");
  EXPECT_EQ(manager_.pending_copy().size(), 101u);
  auto last_two = manager_.recent_segments(2);
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_EQ(last_two[0].channel.alternatives[0].transcript, "word 99");
  EXPECT_TRUE(manager_.recent_segments(0).empty());

  auto taken = manager_.take_pending();
  EXPECT_EQ(taken.size(), 101u);
  EXPECT_EQ(taken.front().channel.alternatives[0].transcript, "word 0");
  EXPECT_EQ(manager_.final_count(), 0u);
  EXPECT_FALSE(manager_.has_pending());
  EXPECT_EQ(manager_.recent_segments(1000).size(), 100u);  // taking leaves the recent list

  fakes::LogCapture logs;
  manager_.clear_recent();
  EXPECT_TRUE(manager_.recent_segments(10).empty());
  EXPECT_TRUE(logs.contains("🧹 Cleared 100 recent transcript segments for new meeting"));
}

TEST_F(SegmentManagerTest, RecentOfFewerThanAsked) {
  for (int i = 0; i < 4; ++i) manager_.add_segment(segment(kMic, "w"));
  EXPECT_EQ(manager_.recent_segments(10).size(), 4u);
}

TEST_F(SegmentManagerTest, NoSpeechForNeedsGraceSpeechAndTheLimit) {
  // No speech recorded yet: never, however long.
  clock_->advance(24h);
  EXPECT_FALSE(manager_.no_speech_for(300, 43200));

  SegmentManager fresh(clock_);
  ASSERT_TRUE(fresh.add_segment(segment(kMic, "hello")));
  EXPECT_FALSE(fresh.no_speech_for(300, 0));  // inside the grace, whatever last speech says
  clock_->advance(299s);
  EXPECT_FALSE(fresh.no_speech_for(300, 0));
  clock_->advance(1s);
  EXPECT_TRUE(fresh.no_speech_for(300, 0));
  EXPECT_FALSE(fresh.no_speech_for(300, 43200));
  clock_->advance(43200s - 300s - 1ms);
  EXPECT_FALSE(fresh.no_speech_for(300, 43200));  // whole seconds only
  clock_->advance(1ms);
  EXPECT_TRUE(fresh.no_speech_for(300, 43200));

  // Blank or non-final segments do not count as speech; a final one with text does.
  ASSERT_TRUE(fresh.add_segment(segment(kMic, "  \t ")));
  ASSERT_TRUE(fresh.add_segment(segment(kMic, "interim", false)));
  EXPECT_TRUE(fresh.no_speech_for(300, 43200));
  EXPECT_EQ(fresh.final_count(), 2u);  // the blank final still counts
  ASSERT_TRUE(fresh.add_segment(segment(kMic, "again")));
  EXPECT_FALSE(fresh.no_speech_for(300, 1));

  fakes::LogCapture logs;
  clock_->advance(1h);
  fresh.reset_speech_tracking();
  EXPECT_FALSE(fresh.no_speech_for(300, 1));
  EXPECT_TRUE(logs.contains("Speech tracking reset (demoted to backup capturer)"));
}

}  // namespace
}  // namespace desktop::services::transcript_repo
