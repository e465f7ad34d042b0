// Process-wide counters of the transcription path, from audio sent to segments kept, closed
// into windows by the multichannel processor. Each window is logged and judged; a silent
// failure (speech went in, no usable text came out) is named once, and its recovery once.
// Counter updates are single lock-free atomic adds: safe on the audio path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::services::transcription::stats {

// The thirteen counters, in the order of the log text.
struct Counters {
  std::uint64_t tx_bytes = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t dropped = 0;
  std::uint64_t rx_finals = 0;
  std::uint64_t interims = 0;
  std::uint64_t empty = 0;
  std::uint64_t unhandled = 0;
  std::uint64_t words_mic = 0;  // channel 0
  std::uint64_t words_sys = 0;  // every other channel
  std::uint64_t final_words = 0;
  std::uint64_t kept_segments = 0;
  std::uint64_t kept_words = 0;
  std::uint64_t duplicates_rejected = 0;

  bool operator==(const Counters&) const = default;
  bool all_zero() const { return *this == Counters{}; }
};

enum class TranscriptionFault : std::uint8_t {
  NotSending,
  SendFailing,
  NoResponses,
  NoWords,
  NoMicWords,
  Discarding,
};
std::string_view fault_name(TranscriptionFault fault);
std::string_view fault_description(TranscriptionFault fault);

struct Verdict {
  enum class Kind : std::uint8_t { Healthy, Quiet, Fault };
  Kind kind = Kind::Quiet;
  TranscriptionFault fault = TranscriptionFault::NotSending;  // when kind is Fault

  bool operator==(const Verdict&) const = default;
};

struct Outcome {
  enum class Kind : std::uint8_t { Nothing, FaultReported, Recovered, TranscriberLost };
  Kind kind = Kind::Nothing;
  // FaultReported: the new fault; Recovered and TranscriberLost: the fault that was active.
  std::optional<TranscriptionFault> fault;
  std::optional<TranscriptionFault> previous;  // FaultReported: the fault active before it

  bool operator==(const Outcome&) const = default;
};

struct TranscriptionWindowReport {
  Counters counters;
  std::optional<Verdict> verdict;  // none for a stale tick or a window as non-transcriber
  Outcome outcome;

  bool operator==(const TranscriptionWindowReport&) const = default;
};

// Starts a new generation: every counter, total and fault state reset. Answers the generation.
std::uint64_t begin_session();

// The generation of the last begin_session, so a caller can tell whether its own is current.
std::uint64_t current_generation();

// Producers.
void add_tx_bytes(std::uint64_t bytes);
void add_send_error();
void add_dropped();
void add_unhandled();
void add_kept_segment(std::uint64_t words);
void add_duplicate_rejected();
// Every Nova result with a transcript, final or not.
void record_final(bool is_final, std::uint32_t channel, std::uint64_t words);

// Closes the window of the caller's generation: logs it, judges it and answers its counters.
TranscriptionWindowReport window_tick(double window_secs, bool mic_speech, bool is_transcriber,
                                      std::uint64_t generation);
// Logs and answers the totals of the generation, resetting them and the fault state.
Counters log_session_summary(std::string_view label, std::uint64_t generation);
// Drops the fault state; answers the fault that was active.
std::optional<TranscriptionFault> note_transcriber_lost();
std::optional<double> secs_since_last_words();

std::string format_counters(const Counters& c);

// The window counters as they stand (not taken), for tests and diagnostics.
Counters peek();

// Monotonic time for the last-words age; tests hand in their virtual clock's.
using NowSource = std::function<std::chrono::steady_clock::time_point()>;
void set_now_source(NowSource now);

}  // namespace desktop::services::transcription::stats
