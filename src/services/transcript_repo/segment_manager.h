// The per-meeting segment store of a transcript repository: segments waiting for the next save,
// the newest ones for the web application, the count of finals since the last save, the time
// speech was last heard, and the echo rule that drops microphone segments repeating the system
// audio just heard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcript_segment.h"

namespace desktop::runtime {
class Clock;
}

namespace desktop::services::transcript_repo {

inline constexpr double ECHO_SIMILARITY_THRESHOLD = 0.7;
inline constexpr std::size_t RECENT_SEGMENTS_CAP = 100;

// Keeps alphabetic, numeric and white-space characters, collapses white-space runs to single
// spaces (none at the ends) and lower-cases the result.
std::string normalize_transcript_text(std::string_view text);

// Jaccard index of the white-space separated word sets; 0.0 when both are empty.
double word_overlap(std::string_view normalized_a, std::string_view normalized_b);
// Sørensen–Dice coefficient over code-point bigrams, white space removed.
double character_overlap(std::string_view normalized_a, std::string_view normalized_b);
// The larger of the two overlaps of the normalised texts.
double echo_similarity(std::string_view text_a, std::string_view text_b);

// Words separated by Unicode white space.
std::size_t count_words(std::string_view text);

class SegmentManager {
 public:
  using TranscriptSegment = records::TranscriptSegment;
  using time_point = std::chrono::steady_clock::time_point;

  explicit SegmentManager(std::shared_ptr<runtime::Clock> clock);

  // False when the segment was discarded as the microphone's echo of the last pending system
  // segment.
  bool add_segment(const TranscriptSegment& segment);
  std::vector<TranscriptSegment> take_pending();
  // Puts segments that passed the echo rule before back as pending, after what is there.
  void restore_pending(const std::vector<TranscriptSegment>& segments);
  // Removes the `count` oldest pending segments, those a save copied, and their finals from the
  // final count; what arrived since stays for the next save.
  void take_saved(std::size_t count);
  std::vector<TranscriptSegment> pending_copy() const;
  // The newest pending segment, which the echo rule may have marked since it came.
  std::optional<TranscriptSegment> last_pending() const;
  bool has_pending() const;
  std::uint64_t final_count() const;

  std::vector<TranscriptSegment> recent_segments(std::size_t count) const;
  void clear_recent();

  void reset_speech_tracking();
  bool no_speech_for(std::uint64_t grace_secs, std::uint64_t limit_secs) const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  time_point created_at_;
  // Lock order: pending, recent, final count, last speech.
  mutable std::mutex pending_mu_;
  std::vector<TranscriptSegment> pending_;
  mutable std::mutex recent_mu_;
  std::deque<TranscriptSegment> recent_;
  mutable std::mutex final_count_mu_;
  std::uint64_t final_count_ = 0;
  mutable std::mutex last_speech_mu_;
  std::optional<time_point> last_speech_;
};

}  // namespace desktop::services::transcript_repo
