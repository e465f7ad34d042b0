// One stretch of transcribed speech as it travels the bus, reaches the page and is saved to the
// cloud. Two JSON forms: the web form (a JSON value with keys in ascending order) and the cloud
// form (compact text with keys in declaration order).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

#include "runtime/result.h"

namespace desktop::runtime::strict_json {
struct Value;
}

namespace desktop::records {

struct Alternative {
  std::string transcript;
  double confidence = 0.0;

  bool operator==(const Alternative&) const = default;
};

struct ChannelData {
  std::vector<Alternative> alternatives;

  bool operator==(const ChannelData&) const = default;
};

struct TranscriptSegment {
  std::vector<std::uint32_t> channel_index;  // first element: 0 microphone, 1 system audio
  double duration = 0.0;                     // seconds
  double start = 0.0;                        // seconds, normally since the Unix epoch
  bool is_final = false;
  bool speech_final = false;
  ChannelData channel;
  std::optional<std::string> request_id;
  bool is_duplicate = false;
  std::optional<double> duplicate_similarity_score;

  bool operator==(const TranscriptSegment&) const = default;

  // The web form.
  nlohmann::json serialize() const;
  // Either form back, strictly: every member `serialize` always writes is required.
  static Result<TranscriptSegment> parse(const runtime::strict_json::Value& value);
  static Result<TranscriptSegment> parse(std::string_view json);
};

// The body of the transcript create and update requests.
struct TranscriptPayload {
  std::vector<TranscriptSegment> segments;
  std::uint64_t total_segments = 0;
  std::string last_updated;  // YYYY-MM-DDTHH:MM:SS.mmmZ
};

std::string debug_text(const Alternative& alternative);
std::string debug_text(const ChannelData& channel);
std::string debug_text(const TranscriptSegment& segment);

// Cloud form, appended to `out`.
void serialize_transcript_segment(const TranscriptSegment& segment, std::string& out);
std::string serialize_transcript_payload(const TranscriptPayload& payload);

// UTC time with milliseconds truncated, as `last_updated` wants it.
std::string format_last_updated(std::chrono::system_clock::time_point when);

}  // namespace desktop::records
