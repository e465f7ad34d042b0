// The duplicate system-audio segment used as the worked example in several tests.
#pragma once

#include "records/transcript_segment.h"

namespace desktop::testing {

inline records::TranscriptSegment sample_duplicate_segment() {
  records::TranscriptSegment s;
  s.channel_index = {1, 2};
  s.duration = 2.0;
  s.start = 12.25;
  s.is_final = true;
  s.speech_final = true;
  s.channel.alternatives = {{"ok", 0.98}};
  s.request_id = "deepgram-sdk-streaming";
  s.is_duplicate = true;
  s.duplicate_similarity_score = 0.8;
  return s;
}

}  // namespace desktop::testing
