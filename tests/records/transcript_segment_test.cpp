/*
 * Checks the JSON forms of a transcript segment, the payload around a list of them, its timestamp
 * and the debug text. The cloud form is written straight into a string in declaration order, while
 * the web form is an nlohmann::json value that sorts its keys. Exact text pins the first, and
 * parsing it shows that both carry the same data.
 */
#include "records/transcript_segment.h"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/transcription/sample_segment.h"

namespace desktop::records {
namespace {

using testing::sample_duplicate_segment;

std::string cloud(const TranscriptSegment& s) {
  std::string out;
  serialize_transcript_segment(s, out);
  return out;
}

TEST(TranscriptSegment, CloudFormKeepsDeclarationOrder) {
  EXPECT_EQ(
      cloud(sample_duplicate_segment()),
      R"({"channel_index":[1,2],"duration":2.0,"start":12.25,"is_final":true,)"
      R"("speech_final":true,"channel":{"alternatives":[{"transcript":"ok","confidence":0.98}]},)"
      R"("request_id":"deepgram-sdk-streaming","is_duplicate":true,)"
      R"("duplicate_similarity_score":0.8})");
}

TEST(TranscriptSegment, WebFormSortsKeysAndParsesEqualToCloudForm) {
  const auto s = sample_duplicate_segment();
  const std::string web = s.serialize().dump();
  // Position 1 is right after the opening brace, so "channel" is the first key. The closing quote
  // in the search keeps "channel_index" from matching.
  EXPECT_EQ(web.find("\"channel\""), 1u);
  EXPECT_LT(web.find("\"channel_index\""), web.find("\"duplicate_similarity_score\""));
  EXPECT_LT(web.find("\"confidence\""), web.find("\"transcript\""));
  EXPECT_EQ(s.serialize(), nlohmann::json::parse(cloud(s)));
}

TEST(TranscriptSegment, AbsentOptionalsAndEmptyListsAndOddNumbers) {
  TranscriptSegment s;
  s.duration = 3.0;
  // JSON has no NaN, so start is written as null. The whole duration keeps its fraction as 3.0.
  s.start = std::nan("");
  const std::string text = cloud(s);
  EXPECT_EQ(text, R"({"channel_index":[],"duration":3.0,"start":null,"is_final":false,)"
                  R"("speech_final":false,"channel":{"alternatives":[]},"is_duplicate":false})");
  const auto web = s.serialize();
  EXPECT_FALSE(web.contains("request_id"));
  EXPECT_FALSE(web.contains("duplicate_similarity_score"));
}

TEST(TranscriptPayload, WrapsSegmentsWithCountAndTime) {
  TranscriptPayload empty{{}, 0, "2026-12-15T04:00:00.000Z"};
  EXPECT_EQ(serialize_transcript_payload(empty),
            R"({"segments":[],"total_segments":0,"last_updated":"2026-12-15T04:00:00.000Z"})");
  TranscriptPayload three{
      {sample_duplicate_segment(), sample_duplicate_segment(), sample_duplicate_segment()}, 3, "t"};
  auto parsed = nlohmann::json::parse(serialize_transcript_payload(three));
  EXPECT_EQ(parsed["segments"].size(), 3u);
  EXPECT_EQ(parsed["total_segments"], 3);
}

TEST(TranscriptPayload, LastUpdatedTruncatesToMilliseconds) {
  using namespace std::chrono;
  // 89999 microseconds are 89.999 ms: truncation gives .089, padded to three digits, where
  // rounding would give .090.
  const sys_time<microseconds> when =
      sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{89999};
  EXPECT_EQ(format_last_updated(time_point_cast<system_clock::duration>(when)),
            "2026-03-04T05:06:07.089Z");
}

TEST(TranscriptSegment, DebugTextNestsTheChannelRecords) {
  TranscriptSegment s;
  s.channel_index = {0};
  s.channel.alternatives = {{"a \"b\"", 1.0}};
  // Absent optionals show as None here, although both JSON forms drop their keys.
  EXPECT_EQ(debug_text(s),
            "TranscriptSegment { channel_index: [0], duration: 0.0, start: 0.0, is_final: false, "
            "speech_final: false, channel: ChannelData { alternatives: [Alternative { "
            R"(transcript: "a \"b\"", confidence: 1.0 }] }, request_id: None, )"
            "is_duplicate: false, duplicate_similarity_score: None }");
}

}  // namespace
}  // namespace desktop::records
