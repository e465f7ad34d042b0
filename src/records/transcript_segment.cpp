#include "records/transcript_segment.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"

namespace desktop::services::transcription {

std::string debug_text(const Alternative& alternative) {
  return runtime::DebugStruct("Alternative")
      .field("transcript", alternative.transcript)
      .field("confidence", alternative.confidence)
      .finish();
}

std::string debug_text(const ChannelData& channel) {
  return runtime::DebugStruct("ChannelData").field("alternatives", channel.alternatives).finish();
}

std::string debug_text(const TranscriptSegment& segment) {
  return runtime::DebugStruct("TranscriptSegment")
      .field("channel_index", segment.channel_index)
      .field("duration", segment.duration)
      .field("start", segment.start)
      .field("is_final", segment.is_final)
      .field("speech_final", segment.speech_final)
      .field("channel", segment.channel)
      .field("request_id", segment.request_id)
      .field("is_duplicate", segment.is_duplicate)
      .field("duplicate_similarity_score", segment.duplicate_similarity_score)
      .finish();
}

namespace {

// Both forms share keys, values and omission rules; only the key order differs.
template <class Json>
Json segment_json(const TranscriptSegment& segment) {
  Json alternatives = Json::array();
  for (const auto& alternative : segment.channel.alternatives) {
    Json entry = Json::object();
    entry["transcript"] = alternative.transcript;
    entry["confidence"] = alternative.confidence;
    alternatives.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["channel_index"] = segment.channel_index;
  out["duration"] = segment.duration;
  out["start"] = segment.start;
  out["is_final"] = segment.is_final;
  out["speech_final"] = segment.speech_final;
  out["channel"] = Json{{"alternatives", std::move(alternatives)}};
  if (segment.request_id) out["request_id"] = *segment.request_id;
  out["is_duplicate"] = segment.is_duplicate;
  if (segment.duplicate_similarity_score)
    out["duplicate_similarity_score"] = *segment.duplicate_similarity_score;
  return out;
}

}  // namespace

nlohmann::json TranscriptSegment::serialize() const {
  return segment_json<nlohmann::json>(*this);
}

void serialize_transcript_segment(const TranscriptSegment& segment, std::string& out) {
  out += segment_json<nlohmann::ordered_json>(segment).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serialize_transcript_payload(const TranscriptPayload& payload) {
  std::string out = "{\"segments\":[";
  for (std::size_t i = 0; i < payload.segments.size(); ++i) {
    if (i > 0) out += ',';
    serialize_transcript_segment(payload.segments[i], out);
  }
  out += "],\"total_segments\":";
  out += std::to_string(payload.total_segments);
  out += ",\"last_updated\":";
  out += nlohmann::json(payload.last_updated)
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

std::string format_last_updated(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     (ms - secs).count());
}

}  // namespace desktop::services::transcription
