// Segments for the repository tests: a final segment of one channel with one transcript.
#pragma once

#include <cstdint>
#include <string>

#include "records/transcript_segment.h"

namespace desktop::testing {

inline constexpr std::uint32_t kMic = 0;
inline constexpr std::uint32_t kSystem = 1;

inline records::TranscriptSegment segment(std::uint32_t channel, std::string text,
                                          bool is_final = true) {
  records::TranscriptSegment s;
  s.channel_index = {channel, 2};
  s.duration = 1.5;
  s.start = 100.0;
  s.is_final = is_final;
  s.speech_final = is_final;
  s.channel.alternatives = {{std::move(text), 0.9}};
  return s;
}

}  // namespace desktop::testing
