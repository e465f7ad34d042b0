/*
 * Buffers a meeting's transcript segments between saves and decides which microphone finals merely
 * repeat the system audio. add_segment is the entry: it compares a microphone final with the
 * newest pending segment through echo_similarity, then either marks that segment or stores the new
 * one for saving and for display. A save either empties the buffer with take_pending, with
 * restore_pending as the way back, or works on pending_copy and then calls take_saved with the
 * number it copied. The text helpers are pure functions; the buffers, count and speech time each
 * have their own mutex.
 */
#include "services/transcript_repo/segment_manager.h"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/log.h"

namespace desktop::services::transcript_repo {

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::transcript_repo::segment_manager";

bool is_white_space(UChar32 c) {
  return u_isUWhiteSpace(c) != 0;
}

// Combining marks without the alphabetic property, punctuation and symbols fail here and are
// deleted without leaving a gap, so "don't" becomes "dont" and "well-known" becomes "wellknown".
bool is_kept(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_white_space(c)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls `f` with every code point of `text`; bytes that are not UTF-8 are skipped.
template <class F>
void for_each_code_point(std::string_view text, F f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves past an ill-formed sequence and yields a negative value for it.
    if (c >= 0) f(c);
  }
}

std::u16string root_lower(const std::u16string& text) {
  std::u16string out(text.size(), u'\0');
  // The first try assumes the length stays the same; on overflow ICU reports the length needed,
  // and the second try has that room. One case that grows is U+0130, one unit, which becomes "i"
  // plus U+0307, two units.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    auto n = u_strToLower(out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                          static_cast<std::int32_t>(text.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {  // full lower-casing can grow a text
      out.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    // A result that exactly fills the buffer is only a not-terminated warning, which passes this
    // test. On a real failure the text is compared in its original case.
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units.
  out.reserve(text.size() * 3);
  const auto* s = text.data();
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(s, i, length, c);
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, U8_MAX_LENGTH, c, error);
    // An unpaired surrogate cannot be encoded, so it is left out.
    if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

// Splits at U+0020 alone, so the input must be normalised first. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> word_set(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // shared_count needs sorted input, and removing repeats lets word_overlap compute the union from
  // the sizes.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::vector<UChar32> code_points_without_space(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c) {
    if (!is_white_space(c)) out.push_back(c);
  });
  return out;
}

std::vector<std::uint64_t> sorted_bigrams(const std::vector<UChar32>& cps) {
  std::vector<std::uint64_t> out;
  // Without this return an empty input would wrap the size in the reserve below.
  if (cps.size() < 2) return out;
  out.reserve(cps.size() - 1);
  for (std::size_t i = 0; i + 1 < cps.size(); ++i)
    out.push_back((static_cast<std::uint64_t>(cps[i]) << 32) |
                  static_cast<std::uint32_t>(cps[i + 1]));
  std::sort(out.begin(), out.end());
  return out;
}

// Size of the multiset intersection of two sorted lists.
template <class T>
std::size_t shared_count(const std::vector<T>& a, const std::vector<T>& b) {
  // Equal items pair off one to one: {a, a, b} and {a, b, b} share 2.
  std::size_t n = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// Returns a view into the segment, valid only while the segment lives unchanged.
std::string_view first_transcript(const records::TranscriptSegment& segment) {
  const auto& alternatives = segment.channel.alternatives;
  return alternatives.empty() ? std::string_view() : std::string_view(alternatives[0].transcript);
}

bool has_channel(const records::TranscriptSegment& segment, std::uint32_t channel) {
  const auto& list = segment.channel_index;
  return std::find(list.begin(), list.end(), channel) != list.end();
}

// One alternative with a non-space character is enough, even if the first is blank; punctuation
// counts as text.
bool has_text(const records::TranscriptSegment& segment) {
  for (const auto& alternative : segment.channel.alternatives) {
    bool blank = true;
    for_each_code_point(alternative.transcript,
                        [&](UChar32 c) { blank = blank && is_white_space(c); });
    if (!blank) return true;
  }
  return false;
}

std::string channel_list(const std::vector<std::uint32_t>& list) {
  return fmt::format("[{}]", fmt::join(list, ", "));
}

}  // namespace

std::string normalize_transcript_text(std::string_view text) {
  std::u16string kept;
  kept.reserve(text.size());
  bool pending_space = false;
  for_each_code_point(text, [&](UChar32 c) {
    if (!is_kept(c)) return;
    if (is_white_space(c)) {
      // A space is only remembered here and written before the next kept character, which leaves
      // none at either end. In "Hello - World" the dash is dropped and both spaces merge, giving
      // "hello world".
      pending_space = !kept.empty();
      return;
    }
    if (pending_space) kept.push_back(u' ');
    pending_space = false;
    if (U_IS_BMP(c)) {
      kept.push_back(static_cast<char16_t>(c));
    } else {
      kept.push_back(static_cast<char16_t>(U16_LEAD(c)));
      kept.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  });
  return to_utf8(root_lower(kept));
}

double word_overlap(std::string_view normalized_a, std::string_view normalized_b) {
  auto a = word_set(normalized_a);
  auto b = word_set(normalized_b);
  std::size_t shared = shared_count(a, b);
  // "the red car" and "the red bus" share 2 of 3 + 3 - 2 = 4 words, giving 0.5.
  std::size_t all = a.size() + b.size() - shared;
  if (all == 0) return 0.0;
  return static_cast<double>(shared) / static_cast<double>(all);
}

double character_overlap(std::string_view normalized_a, std::string_view normalized_b) {
  auto a = code_points_without_space(normalized_a);
  auto b = code_points_without_space(normalized_b);
  // Settles equal texts too short for bigrams, and also gives 1.0 when both are empty, where
  // word_overlap gives 0.0.
  if (a == b) return 1.0;
  if (a.size() < 2 || b.size() < 2) return 0.0;
  auto bigrams_a = sorted_bigrams(a);
  auto bigrams_b = sorted_bigrams(b);
  auto shared = shared_count(bigrams_a, bigrams_b);
  // "night" and "nacht" have four bigrams each and share only "ht": 2 * 1 / 8 = 0.25.
  return 2.0 * static_cast<double>(shared) /
         static_cast<double>(bigrams_a.size() + bigrams_b.size());
}

double echo_similarity(std::string_view text_a, std::string_view text_b) {
  auto a = normalize_transcript_text(text_a);
  auto b = normalize_transcript_text(text_b);
  // The measures cover different mismatches: "ice cream" against "icecream" scores 0 by words but
  // 1.0 by characters, while reordered words still score 1.0 by words.
  return std::max(word_overlap(a, b), character_overlap(a, b));
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for_each_code_point(text, [&](UChar32 c) {
    bool space = is_white_space(c);
    // Counts the starts of words in raw text, so a lone dash between spaces is a word too.
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

// The clock must not be null, and clock_ must stay declared before created_at_, which is
// initialised from it.
SegmentManager::SegmentManager(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)), created_at_(clock_->now()) {}

bool SegmentManager::add_segment(const TranscriptSegment& segment) {
  // All three locks are held from the echo test to the store, so the segment compared stays the
  // newest pending one.
  std::lock_guard pending_lock(pending_mu_);
  std::lock_guard recent_lock(recent_mu_);
  std::lock_guard count_lock(final_count_mu_);
  if (segment.is_final && has_channel(segment, 0) && !pending_.empty() &&
      has_channel(pending_.back(), 1)) {
    auto& system = pending_.back();
    double similarity = echo_similarity(first_transcript(system), first_transcript(segment));
    // "we start at nine" against "we start at nine now" shares 4 of 5 words, 0.8, and is an echo.
    // The microphone segment then reaches neither buffer, the final count nor the speech time.
    if (similarity >= ECHO_SIMILARITY_THRESHOLD) {
      system.is_duplicate = true;
      system.duplicate_similarity_score = similarity;
      log::info(kTarget,
                "🔍 Detected echo: System audio (ch {}) duplicated in mic (ch {}), similarity: "
                "{:.3}",
                channel_list(system.channel_index), channel_list(segment.channel_index),
                similarity);
      return false;
    }
  }
  if (segment.is_final) {
    ++final_count_;
    // Blank finals are stored and counted but do not count as speech.
    if (has_text(segment)) {
      std::lock_guard speech_lock(last_speech_mu_);
      last_speech_ = clock_->now();
    }
  }
  pending_.push_back(segment);
  recent_.push_back(segment);
  if (recent_.size() > RECENT_SEGMENTS_CAP) recent_.pop_front();
  log::debug(kTarget, "Added segment to buffer. Total: {}, Final: {}", pending_.size(),
             final_count_);
  return true;
}

std::vector<SegmentManager::TranscriptSegment> SegmentManager::take_pending() {
  std::lock_guard pending_lock(pending_mu_);
  std::lock_guard count_lock(final_count_mu_);
  final_count_ = 0;
  return std::exchange(pending_, {});
}

// Leaves the recent list alone and does not run the echo rule again.
void SegmentManager::restore_pending(const std::vector<TranscriptSegment>& segments) {
  std::lock_guard pending_lock(pending_mu_);
  std::lock_guard count_lock(final_count_mu_);
  pending_.insert(pending_.end(), segments.begin(), segments.end());
  final_count_ += static_cast<std::uint64_t>(
      std::count_if(segments.begin(), segments.end(), [](const auto& s) { return s.is_final; }));
}

// Relies on new segments joining at the back: after a copy of 3 and 2 arrivals, a count of 3
// leaves those 2. Taking the pending segments between copy and call would make the count hit
// segments that were not copied.
void SegmentManager::take_saved(std::size_t count) {
  std::lock_guard pending_lock(pending_mu_);
  std::lock_guard count_lock(final_count_mu_);
  auto end = pending_.begin() + static_cast<std::ptrdiff_t>(std::min(count, pending_.size()));
  auto finals = static_cast<std::uint64_t>(
      std::count_if(pending_.begin(), end, [](const TranscriptSegment& s) { return s.is_final; }));
  // The cap keeps the unsigned count from wrapping below zero.
  final_count_ -= std::min(finals, final_count_);
  pending_.erase(pending_.begin(), end);
}

std::vector<SegmentManager::TranscriptSegment> SegmentManager::pending_copy() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

std::optional<SegmentManager::TranscriptSegment> SegmentManager::last_pending() const {
  std::lock_guard lock(pending_mu_);
  if (pending_.empty()) return std::nullopt;
  return pending_.back();
}

bool SegmentManager::has_pending() const {
  std::lock_guard lock(pending_mu_);
  return !pending_.empty();
}

std::uint64_t SegmentManager::final_count() const {
  std::lock_guard lock(final_count_mu_);
  return final_count_;
}

// Oldest first among the newest `count`; fewer when less is held.
std::vector<SegmentManager::TranscriptSegment> SegmentManager::recent_segments(
    std::size_t count) const {
  std::lock_guard lock(recent_mu_);
  auto n = std::min(count, recent_.size());
  return {recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end()};
}

void SegmentManager::clear_recent() {
  std::lock_guard lock(recent_mu_);
  auto dropped = recent_.size();
  recent_.clear();
  log::info(kTarget, "🧹 Cleared {} recent transcript segments for new meeting", dropped);
}

void SegmentManager::reset_speech_tracking() {
  std::lock_guard lock(last_speech_mu_);
  // With no time set, no_speech_for answers false until another final with text arrives.
  last_speech_.reset();
  log::info(kTarget, "Speech tracking reset (demoted to backup capturer)");
}

bool SegmentManager::no_speech_for(std::uint64_t grace_secs, std::uint64_t limit_secs) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto now = clock_->now();
  auto whole_secs = [&](time_point since) {
    auto d = duration_cast<seconds>(now - since).count();
    // `now` is read before the lock, so speech may be stamped later than it; a negative span cast
    // to unsigned would look like an enormous silence.
    return d < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d);
  };
  if (whole_secs(created_at_) < grace_secs) return false;
  std::lock_guard lock(last_speech_mu_);
  // Silence is reported only after speech was heard at least once. Whole seconds are compared, so
  // 299.9 seconds do not reach a limit of 300.
  return last_speech_ && whole_secs(*last_speech_) >= limit_secs;
}

}  // namespace desktop::services::transcript_repo
