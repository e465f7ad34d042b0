/*
 * Converts transcript segments to debug text and to both JSON forms, and reads them back. One
 * template writes both forms, with the JSON type deciding the key order, and the payload writer
 * joins cloud-form segments into a request body. Parsing runs the other way: text becomes a
 * strict_json value, then nested field tables fill a segment, and the first error is returned to
 * the caller. A field added to the segment has to go into the debug text, the writer and the field
 * table alike.
 */
#include "records/transcript_segment.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"
#include "runtime/strict_json.h"

namespace desktop::records {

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
  // The default json type sorts its keys while ordered_json keeps insertion order, so the
  // assignments below fix the order of the cloud form.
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
  // A braced list holding one pair that starts with a string is taken as an object, giving
  // {"alternatives":[...]}.
  out["channel"] = Json{{"alternatives", std::move(alternatives)}};
  // An absent optional drops its key instead of writing null; the reader lists the same two keys
  // as optional.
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

namespace {

namespace sj = runtime::strict_json;
using Kind = sj::Value::Kind;

Status read_alternatives(const sj::Value& v, std::vector<Alternative>& out) {
  if (v.kind != Kind::Array) return Err(sj::invalid_type(v, "a sequence"));
  // Drops earlier contents so the result holds only this array's items. On an error the items read
  // before the bad one stay in out, so callers must not use it then.
  out.clear();
  for (const auto& item : v.items) {
    Alternative a;
    auto read = sj::read_struct(
        item, {"struct Alternative", "struct Alternative with 2 elements"},
        {sj::required("transcript", a.transcript), sj::required("confidence", a.confidence)});
    if (!read) return read;
    out.push_back(std::move(a));
  }
  return {};
}

Status read_segment(const sj::Value& v, TranscriptSegment& s) {
  // Captures the segment by reference so the nested reader writes straight into s.channel; it is
  // only valid while s lives.
  auto channel = [&s](const sj::Value& c) {
    return sj::read_struct(
        c, {"struct ChannelData", "struct ChannelData with 1 element"},
        {{"alternatives",
          sj::Presence::Required,
          [&s](const sj::Value& a) { return read_alternatives(a, s.channel.alternatives); },
          {}}});
  };
  // The element counts in the expectation texts are plain literals, so a new field means changing
  // the 9 here or the 1 above by hand.
  return sj::read_struct(
      v, {"struct TranscriptSegment", "struct TranscriptSegment with 9 elements"},
      {sj::required("channel_index", s.channel_index),
       sj::required("duration", s.duration),
       sj::required("start", s.start),
       sj::required("is_final", s.is_final),
       sj::required("speech_final", s.speech_final),
       {"channel", sj::Presence::Required, channel, {}},
       sj::optional("request_id", s.request_id),
       sj::required("is_duplicate", s.is_duplicate),
       sj::optional("duplicate_similarity_score", s.duplicate_similarity_score)});
}

}  // namespace

Result<TranscriptSegment> TranscriptSegment::parse(const runtime::strict_json::Value& value) {
  // Filled locally and returned only on success, so a caller gets either a complete segment or the
  // error.
  TranscriptSegment segment;
  if (auto read = read_segment(value, segment); !read) return Err(read.error());
  return segment;
}

Result<TranscriptSegment> TranscriptSegment::parse(std::string_view json) {
  auto value = sj::parse(json);
  if (!value) return Err(value.error());
  return parse(*value);
}

void serialize_transcript_segment(const TranscriptSegment& segment, std::string& out) {
  // Indent -1 gives compact text and false leaves non-ASCII characters raw. The replace handler
  // substitutes U+FFFD for invalid UTF-8, where the default handler would throw.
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
  // Written as the caller set it, not counted from the segments, so the two can differ.
  out += std::to_string(payload.total_segments);
  out += ",\"last_updated\":";
  // Going through a json value adds the quotes and any escaping; the format of the text is not
  // checked.
  out += nlohmann::json(payload.last_updated)
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

std::string format_last_updated(std::chrono::system_clock::time_point when) {
  // floor rounds towards the past, so 1.2349 s after the epoch prints 00:00:01.234, and 1 ms
  // before it prints 1969-12-31T23:59:59.999Z with no negative parts.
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

}  // namespace desktop::records
