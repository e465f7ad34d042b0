/*
 * Counts what passes through the transcription path and turns the counts of each window into a
 * verdict. Producers add to the atomics of one open window; window_tick empties it into the
 * session's totals, judges it and compares the verdict with the remembered fault, so that a
 * lasting fault is reported once. begin_session must come first in a session, and its generation
 * goes with each later tick and summary, so that a task left over from an older session cannot
 * take the new one's counts. Totals, fault state, last-words time and clock source each have their
 * own mutex.
 */
#include "services/transcription/stats.h"

#include <array>
#include <atomic>
#include <mutex>

#include "runtime/log.h"

namespace desktop::services::transcription::stats {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::transcription::stats";

// The counters are atomic one by one, not as a group: a window taken while a result is being
// recorded may hold its final but not yet its words.
struct Window {
  std::atomic<std::uint64_t> tx_bytes{0}, send_errors{0}, dropped{0}, rx_finals{0}, interims{0},
      empty{0}, unhandled{0}, words_mic{0}, words_sys{0}, final_words{0}, kept_segments{0},
      kept_words{0}, duplicates_rejected{0};

  // Every member in the order of Counters, for taking and peeking alike.
  template <class F>
  Counters each(F&& f) {
    // Counters is filled by position and its members share one type, so a swapped pair would
    // compile and mislabel the counts.
    return {f(tx_bytes),           f(send_errors), f(dropped),       f(rx_finals),
            f(interims),           f(empty),       f(unhandled),     f(words_mic),
            f(words_sys),          f(final_words), f(kept_segments), f(kept_words),
            f(duplicates_rejected)};
  }
};

// active is the fault last reported and not yet cleared. pending is a two-window fault seen in the
// latest window and waiting for the next one to confirm it.
struct FaultState {
  std::optional<TranscriptionFault> active;
  std::optional<TranscriptionFault> pending;
};

struct Stats {
  Window window;
  std::atomic<std::uint64_t> generation{0};
  std::mutex totals_mu;
  Counters totals;
  std::mutex fault_mu;
  FaultState faults;
  std::mutex words_mu;
  std::optional<std::chrono::steady_clock::time_point> last_words;
  std::mutex now_mu;
  NowSource now = &std::chrono::steady_clock::now;
};

// Built on first use, which the language makes thread-safe.
Stats& state() {
  static Stats s;
  return s;
}

// The source runs while now_mu is held, so it must not call set_now_source.
std::chrono::steady_clock::time_point now() {
  auto& s = state();
  std::lock_guard lock(s.now_mu);
  return s.now();
}

// Relaxed order is enough because no counter is used to publish other data.
void add(std::atomic<std::uint64_t>& c, std::uint64_t n) {
  c.fetch_add(n, std::memory_order_relaxed);
}

// Reading and zeroing are one exchange, so an add that races with it lands in this window or the
// next and is not lost.
Counters take_window() {
  return state().window.each(
      [](std::atomic<std::uint64_t>& c) { return c.exchange(0, std::memory_order_relaxed); });
}

// A new counter must be added here as well as in Window::each and format_counters, or the totals
// would miss it.
Counters& operator+=(Counters& a, const Counters& b) {
  a.tx_bytes += b.tx_bytes;
  a.send_errors += b.send_errors;
  a.dropped += b.dropped;
  a.rx_finals += b.rx_finals;
  a.interims += b.interims;
  a.empty += b.empty;
  a.unhandled += b.unhandled;
  a.words_mic += b.words_mic;
  a.words_sys += b.words_sys;
  a.final_words += b.final_words;
  a.kept_segments += b.kept_segments;
  a.kept_words += b.kept_words;
  a.duplicates_rejected += b.duplicates_rejected;
  return a;
}

// These two need two windows in a row, as words and the segment or channel they belong to can fall
// on either side of a window's edge.
bool two_window_fault(TranscriptionFault f) {
  return f == TranscriptionFault::NoMicWords || f == TranscriptionFault::Discarding;
}

Verdict fault(TranscriptionFault f) {
  return {Verdict::Kind::Fault, f};
}
constexpr Verdict kHealthy{Verdict::Kind::Healthy};
constexpr Verdict kQuiet{Verdict::Kind::Quiet};

// The order of the tests matters, as the first match wins. No bytes sent with 3 send errors is
// SendFailing, and with no errors or drops NotSending. Bytes sent, 5 final words and nothing kept
// or rejected is Discarding, whether or not the mic had speech.
Verdict judge(const Counters& c, bool mic_speech) {
  using F = TranscriptionFault;
  const bool mic_silent_sys_words = c.words_mic == 0 && c.words_sys != 0;
  // Kept and rejected segments count as words, so a window that sees only the keeping of words
  // counted earlier does not look wordless.
  const bool any_words =
      c.words_mic + c.words_sys != 0 || c.kept_segments != 0 || c.duplicates_rejected != 0;
  if (c.tx_bytes == 0)
    return fault(c.send_errors != 0 || c.dropped != 0 ? F::SendFailing : F::NotSending);
  if (c.final_words != 0) {
    if (c.kept_segments == 0 && c.duplicates_rejected == 0) return fault(F::Discarding);
    if (mic_speech && mic_silent_sys_words) return fault(F::NoMicWords);
    return kHealthy;
  }
  if (mic_speech) {
    if (mic_silent_sys_words) return fault(F::NoMicWords);
    if (any_words) return kHealthy;
    // Any answer, even an empty or unhandled one, makes this NoWords; NoResponses needs all three
    // counters at zero.
    if (c.rx_finals + c.interims != 0 || c.unhandled != 0) return fault(F::NoWords);
    return fault(F::NoResponses);
  }
  // Without mic speech, silence proves nothing: the window is Quiet, which neither clears nor
  // raises a fault.
  return any_words ? kHealthy : kQuiet;
}

Outcome update_faults(const Verdict& verdict) {
  auto& s = state();
  std::lock_guard lock(s.fault_mu);
  // pending is emptied on every call, so only the very next window can confirm it. Discarding
  // twice running is reported the second time; Discarding, Quiet, Discarding is not reported yet.
  auto pending = std::exchange(s.faults.pending, std::nullopt);
  switch (verdict.kind) {
    case Verdict::Kind::Quiet:
      return {};
    case Verdict::Kind::Healthy:
      if (!s.faults.active) return {};
      return {Outcome::Kind::Recovered, std::exchange(s.faults.active, std::nullopt), {}};
    case Verdict::Kind::Fault:
      break;
  }
  auto f = verdict.fault;
  // Already reported, so nothing more is said until the fault changes or clears.
  if (s.faults.active == f) return {};
  if (two_window_fault(f) && pending != f) {
    s.faults.pending = f;
    return {};
  }
  // A new fault replaces the active one without a recovery in between; the old one is handed out
  // as previous.
  auto previous = std::exchange(s.faults.active, f);
  return {Outcome::Kind::FaultReported, f, previous};
}

std::string last_words_text() {
  auto secs = secs_since_last_words();
  return secs ? fmt::format("{:.0f}s ago", *secs) : std::string("never");
}

}  // namespace

// Indexed by the enum's value, as are the descriptions: both arrays must follow the order of
// TranscriptionFault.
std::string_view fault_name(TranscriptionFault f) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "NotSending", "SendFailing", "NoResponses", "NoWords", "NoMicWords", "Discarding"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view fault_description(TranscriptionFault f) {
  static constexpr std::array<std::string_view, 6> kTexts = {
      "no audio reached the transcriber while this client was the transcriber",
      "every send attempt failed; the stream is likely connecting or reconnecting",
      "audio went out and nothing at all came back",
      "the transcriber answered but returned no words for speech",
      "the mic carried speech and produced no words while system audio transcribed",
      "words came back and no segment was kept",
  };
  return kTexts[static_cast<std::size_t>(f)];
}

// The generation is raised before the reset, so a tick that starts from here on with an older
// number is turned away. The open window is taken and thrown away.
std::uint64_t begin_session() {
  auto& s = state();
  auto generation = s.generation.fetch_add(1) + 1;
  take_window();
  {
    std::lock_guard lock(s.totals_mu);
    s.totals = {};
  }
  {
    std::lock_guard lock(s.fault_mu);
    s.faults = {};
  }
  std::lock_guard lock(s.words_mu);
  s.last_words.reset();
  return generation;
}

std::uint64_t current_generation() {
  return state().generation.load();
}

void add_tx_bytes(std::uint64_t bytes) {
  add(state().window.tx_bytes, bytes);
}
void add_send_error() {
  add(state().window.send_errors, 1);
}
void add_dropped() {
  add(state().window.dropped, 1);
}
void add_unhandled() {
  add(state().window.unhandled, 1);
}
void add_kept_segment(std::uint64_t words) {
  add(state().window.kept_segments, 1);
  add(state().window.kept_words, words);
}
void add_duplicate_rejected() {
  add(state().window.duplicates_rejected, 1);
}

// words_mic and words_sys include interims, final_words does not: an interim of 3 words and then a
// final of 4 on channel 0 give words_mic 7 and final_words 4. A result without words adds to empty
// on top of its final or interim count and leaves the last-words time alone.
void record_final(bool is_final, std::uint32_t channel, std::uint64_t words) {
  auto& w = state().window;
  if (is_final) {
    add(w.rx_finals, 1);
    add(w.final_words, words);
  } else {
    add(w.interims, 1);
  }
  if (words == 0) {
    add(w.empty, 1);
    return;
  }
  add(channel == 0 ? w.words_mic : w.words_sys, words);
  // The time is read before words_mu is taken, so the two mutexes are not held together.
  auto t = now();
  std::lock_guard lock(state().words_mu);
  state().last_words = t;
}

TranscriptionWindowReport window_tick(double window_secs, bool mic_speech, bool is_transcriber,
                                      std::uint64_t generation) {
  auto& s = state();
  // The check comes before take_window, as a stale tick would otherwise empty the current
  // session's window.
  if (generation != s.generation.load()) {
    log::debug(kTarget,
               "📤 Transcription window: stale tick from a previous session's task skipped");
    return {};
  }
  auto window = take_window();
  {
    std::lock_guard lock(s.totals_mu);
    s.totals += window;
  }
  // A client that is not the transcriber still adds to the totals, but is not judged; a fault left
  // active is dropped and reported as TranscriberLost.
  if (!is_transcriber) {
    auto lost = note_transcriber_lost();
    if (!window.all_zero())
      log::info(kTarget, "📤 Transcription {:.0f}s: {}", window_secs, format_counters(window));
    Outcome outcome;
    if (lost) outcome = {Outcome::Kind::TranscriberLost, lost, {}};
    return {window, std::nullopt, outcome};
  }
  log::info(kTarget, "📤 Transcription {:.0f}s: {}", window_secs, format_counters(window));
  auto verdict = judge(window, mic_speech);
  auto outcome = update_faults(verdict);
  if (outcome.kind == Outcome::Kind::FaultReported) {
    log::warn(kTarget, "⚠️ Transcription fault ({}): {} over {:.0f}s - {} (last words: {})",
              fault_name(*outcome.fault), fault_description(*outcome.fault), window_secs,
              format_counters(window), last_words_text());
  } else if (outcome.kind == Outcome::Kind::Recovered) {
    log::info(kTarget, "✅ Transcription recovered from {}", fault_name(*outcome.fault));
  }
  return {window, verdict, outcome};
}

// Adds the still open window to the totals and resets both, so a second call answers only what was
// counted since. The generation stays as it is.
Counters log_session_summary(std::string_view label, std::uint64_t generation) {
  auto& s = state();
  if (generation != s.generation.load()) {
    log::debug(kTarget,
               "📤 Transcription session ({}): stale summary from a previous session's task skipped",
               label);
    return {};
  }
  Counters totals;
  {
    std::lock_guard lock(s.totals_mu);
    s.totals += take_window();
    totals = std::exchange(s.totals, Counters{});
  }
  log::info(kTarget, "📤 Transcription session ({}): {}", label, format_counters(totals));
  std::lock_guard lock(s.fault_mu);
  s.faults = {};
  return totals;
}

// A pending fault is dropped too, but only an active one is logged and answered. The lock is
// released before logging.
std::optional<TranscriptionFault> note_transcriber_lost() {
  std::optional<TranscriptionFault> active;
  {
    auto& s = state();
    std::lock_guard lock(s.fault_mu);
    active = s.faults.active;
    s.faults = {};
  }
  if (active)
    log::info(kTarget,
              "🟡 Transcription fault ({}) unresolved; this client stopped being the transcriber",
              fault_name(*active));
  return active;
}

// None until a result with words arrives in this session; otherwise the age in fractional seconds.
std::optional<double> secs_since_last_words() {
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    std::lock_guard lock(state().words_mu);
    last = state().last_words;
  }
  if (!last) return std::nullopt;
  return std::chrono::duration<double>(now() - *last).count();
}

std::string format_counters(const Counters& c) {
  return fmt::format(
      "tx={} bytes errors={} dropped={} | rx finals={} interims={} empty={} unhandled={} | words "
      "ch0(mic)={} ch1(sys)={} final={} | kept segments={} words={} dup_rejected={}",
      c.tx_bytes, c.send_errors, c.dropped, c.rx_finals, c.interims, c.empty, c.unhandled,
      c.words_mic, c.words_sys, c.final_words, c.kept_segments, c.kept_words,
      c.duplicates_rejected);
}

Counters peek() {
  return state().window.each(
      [](std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); });
}

// An empty source brings the steady clock back.
void set_now_source(NowSource source) {
  auto& s = state();
  std::lock_guard lock(s.now_mu);
  s.now = source ? std::move(source) : NowSource(&std::chrono::steady_clock::now);
}

}  // namespace desktop::services::transcription::stats
