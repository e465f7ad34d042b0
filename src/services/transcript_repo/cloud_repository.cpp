#include "services/transcript_repo/cloud_repository.h"

#include <array>
#include <algorithm>
#include <cstdio>
#include <random>
#include <variant>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/interval.h"
#include "runtime/recv_for.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/api_client/api_client.h"
#include "services/event_bus/event_bus.h"
#include "services/transcript_repo/kept_transcripts.h"
#include "services/transcription/stats.h"

namespace desktop::services::transcript_repo {

namespace {

using boost::asio::awaitable;
using records::TranscriptSegment;
using Segments = std::vector<TranscriptSegment>;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "desktop_lib::services::transcript_repo::cloud_repository";
constexpr std::uint32_t kMaxRetries = 3;
constexpr auto kKillswitchPeriod = 60s;
constexpr auto kFlushWait = 100ms;

enum class Mode { Post, Patch };

std::string_view mode_name(Mode mode) {
  return mode == Mode::Post ? "POST" : "PATCH";
}

records::TranscriptPayload build_transcript_payload(Segments segments,
                                                    const runtime::Clock& clock) {
  records::TranscriptPayload payload;
  payload.total_segments = segments.size();
  payload.segments = std::move(segments);
  payload.last_updated = records::format_last_updated(clock.system_now());
  return payload;
}

// Everything saved so far, then the batch: the body of a POST.
Segments build_full_segment_list(RepositoryCells& cells, const Segments& batch) {
  Segments all;
  {
    std::lock_guard lock(cells.saved_mu);
    all.reserve(cells.saved_segments.size() + batch.size());
    all = cells.saved_segments;
  }
  all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

using SaveResult = Result<std::optional<bool>, api_client::ApiError>;

awaitable<SaveResult> send(RepositoryCells& cells, Mode mode, const std::string& meeting_id,
                           const Segments& batch) {
  // Arguments are built before the await: g++ 12 mishandles temporaries inside co_await.
  auto body = build_transcript_payload(
      mode == Mode::Post ? build_full_segment_list(cells, batch) : batch, *cells.clock);
  auto request = mode == Mode::Post
                     ? cells.api_client->create_transcript(meeting_id, std::move(body))
                     : cells.api_client->patch_transcript(meeting_id, std::move(body));
  co_return co_await std::move(request);
}

// The kept file follows the segment manager: the batch leaves both, and the file records what
// a POST would need.
void settle_journal(RepositoryCells& cells, const Segments& batch) {
  if (!cells.journal) return;
  Segments saved;
  const bool needs_post = cells.needs_post;
  if (needs_post) {
    std::lock_guard lock(cells.saved_mu);
    saved = cells.saved_segments;
  }
  cells.journal->settle(batch, needs_post, saved);
}

void complete_after_success(RepositoryCells& cells, const std::string& meeting_id,
                            std::optional<bool> capture_primary, Mode mode, const Segments& batch) {
  // Intake goes on during a save: only the segments the batch copied are done with.
  cells.segment_manager.take_saved(batch.size());
  {
    std::lock_guard lock(cells.saved_mu);
    cells.saved_segments.insert(cells.saved_segments.end(), batch.begin(), batch.end());
  }
  if (mode == Mode::Post) cells.needs_post = false;
  settle_journal(cells, batch);
  {
    std::lock_guard lock(cells.failures_mu);
    cells.consecutive_failures = 0;
  }
  {
    std::lock_guard lock(cells.last_save_mu);
    cells.last_save = cells.clock->now();
  }
  if (capture_primary == false && cells.speech_tracking_active) {
    log::warn(kTarget,
              "Transcript write for meeting {} returned capture_primary=false: demoting to backup",
              meeting_id);
    cells.on_capture_primary_lost(meeting_id);
  }
}

// Adds one failure and answers the new count.
std::uint32_t count_failure(RepositoryCells& cells) {
  std::lock_guard lock(cells.failures_mu);
  return ++cells.consecutive_failures;
}

bool has_status(const api_client::ApiError& error, std::uint16_t status) {
  return error.status == status;
}

SaveOutcome failure_kind(const api_client::ApiError& error) {
  return error.unanswered ? SaveOutcome::Unanswered : SaveOutcome::Failed;
}

// The single retry after a 409 on a POST (now PATCH) or a 404 on a PATCH (now POST).
awaitable<SaveOutcome> retry_switched(RepositoryCells& cells, const std::string& meeting_id,
                                      Mode mode, const Segments& batch) {
  cells.needs_post = mode == Mode::Post;
  auto result = co_await send(cells, mode, meeting_id, batch);
  if (result) {
    log::info(kTarget, "{}",
              mode == Mode::Patch ? "✅ Successfully patched after 409 conflict"
                                  : "✅ Successfully created transcript after 404 on PATCH");
    complete_after_success(cells, meeting_id, *result, mode, batch);
    co_return SaveOutcome::Saved;
  }
  if (mode == Mode::Patch)
    log::error(kTarget, "PATCH failed after 409: {}", result.error().message);
  else
    log::error(kTarget, "POST failed after 404 on PATCH: {}", result.error().message);
  settle_journal(cells, {});  // the switch changed what a send of the file must do
  if (mode == Mode::Post && result.error().status == 404) {
    count_failure(cells);
    co_return SaveOutcome::Gone;
  }
  count_failure(cells);
  co_return failure_kind(result.error());
}

// Clears the in-progress mark on every way out of a save, an abandoned one included.
struct SaveMark {
  std::atomic<bool>& flag;
  ~SaveMark() { flag = false; }
};

}  // namespace

RepositoryCells::RepositoryCells(std::shared_ptr<runtime::Clock> clock_in,
                                 std::shared_ptr<api_client::ApiClient> api,
                                 std::shared_ptr<event_bus::EventBus> bus,
                                 ReadIsTranscriber read_role, OnCapturePrimaryLost on_primary_lost)
    : clock(std::move(clock_in)),
      api_client(std::move(api)),
      event_bus(std::move(bus)),
      read_is_transcriber(std::move(read_role)),
      on_capture_primary_lost(std::move(on_primary_lost)),
      segment_manager(clock),
      last_save(clock->now()) {}

awaitable<SaveReport> save_transcript(RepositoryCells& cells, const std::string& meeting_id) {
  if (cells.save_in_progress) {
    log::warn(kTarget, "Save already in progress, skipping");
    co_return SaveReport{SaveOutcome::Skipped, {}};
  }
  const Mode mode = cells.needs_post ? Mode::Post : Mode::Patch;
  SaveReport report{SaveOutcome::Nothing, cells.segment_manager.pending_copy()};
  const Segments& batch = report.batch;
  if (batch.empty()) {
    log::debug(kTarget, "No segments to save");
    co_return report;
  }
  cells.save_in_progress = true;
  SaveMark mark{cells.save_in_progress};

  auto result = co_await send(cells, mode, meeting_id, batch);
  log::info(kTarget, "💾 Transcript save attempt: {} segments for meeting {} ({})", batch.size(),
            meeting_id, mode_name(mode));
  if (result) {
    log::info(kTarget, "✅ Successfully saved {} segments for meeting {} ({})", batch.size(),
              meeting_id, mode_name(mode));
    complete_after_success(cells, meeting_id, *result, mode, batch);
    report.outcome = SaveOutcome::Saved;
    co_return report;
  }
  const auto& error = result.error();
  if (has_status(error, 402)) {
    log::error(kTarget, "❌ Insufficient credits for meeting {}: {}", meeting_id, error.message);
    cells.segment_manager.take_saved(batch.size());
    settle_journal(cells, batch);
    std::lock_guard lock(cells.failures_mu);
    cells.consecutive_failures = 0;
    report.outcome = SaveOutcome::Dropped;
    co_return report;
  }
  if (has_status(error, 409) && mode == Mode::Post) {
    log::warn(kTarget, "Transcript exists for meeting {}, switching to PATCH", meeting_id);
    auto retry = retry_switched(cells, meeting_id, Mode::Patch, batch);
    report.outcome = co_await std::move(retry);
    co_return report;
  }
  if (has_status(error, 404) && mode == Mode::Patch) {
    log::warn(kTarget, "Transcript not found for meeting {} on PATCH, switching to POST",
              meeting_id);
    auto retry = retry_switched(cells, meeting_id, Mode::Post, batch);
    report.outcome = co_await std::move(retry);
    co_return report;
  }
  log::error(kTarget, "Failed to save transcript: {}", error.message);
  if (count_failure(cells) >= kMaxRetries) {
    log::error(kTarget, "Max retry attempts ({}) reached for meeting {}", kMaxRetries, meeting_id);
    std::lock_guard lock(cells.failures_mu);
    cells.consecutive_failures = 0;
  }
  report.outcome =
      mode == Mode::Post && has_status(error, 404) ? SaveOutcome::Gone : failure_kind(error);
  co_return report;
}

namespace {

awaitable<void> log_transcript_s3_path(std::shared_ptr<api_client::ApiClient> api,
                                       std::string meeting_id, std::shared_ptr<KeptJournal> journal,
                                       bool user_scope) {
  auto profile = co_await api->get_user_profile();
  if (!profile) {
    log::warn(kTarget, "Could not fetch user profile for S3 path logging: {}",
              profile.error().message);
    co_return;
  }
  // The kept file belongs to this sign-in: it is sent only while it holds.
  if (journal) journal->set_owner({profile->id, profile->workspace.id}, user_scope);
  log::debug(kTarget, "📄 Transcript S3 path: {}",
             fmt::format("{}/meetings/transcripts/{}/{}.json", profile->workspace.id, meeting_id,
                         profile->id));
}

// What woke the repository task.
struct Wake {
  enum class Kind { Message, Closed, SaveTick, KillswitchTick, SaveDone };
  Kind kind = Kind::Closed;
  std::optional<RepositoryMessage> message;
};

// What is ready now, looked at in `order`; nothing taken when none is.
std::optional<Wake> take_ready(runtime::Receiver<RepositoryMessage>& rx,
                               runtime::Interval& save_tick, runtime::Interval& killswitch_tick,
                               runtime::Receiver<bool>& save_done,
                               const std::array<int, 3>& order) {
  // A finished save is taken first: the next one may start at once, and nothing waits on it.
  if (save_done.try_recv().ok()) return Wake{Wake::Kind::SaveDone, std::nullopt};
  for (int which : order) {
    if (which == 0) {
      auto message = rx.try_recv();
      if (message.ok()) return Wake{Wake::Kind::Message, std::move(message).value()};
      if (message.error() == runtime::RecvError::closed)
        return Wake{Wake::Kind::Closed, std::nullopt};
    } else if (which == 1) {
      if (save_tick.try_tick()) return Wake{Wake::Kind::SaveTick, std::nullopt};
    } else if (killswitch_tick.try_tick()) {
      return Wake{Wake::Kind::KillswitchTick, std::nullopt};
    }
  }
  return std::nullopt;
}

// The first of the three to be ready, in a fresh random order each time, since the first one
// looked at wins when several are ready at once. The wait only watches for readiness and the
// winner is taken afterwards: a select whose operands took their item or tick would lose the
// losers' ones.
awaitable<Wake> next_wake(runtime::Receiver<RepositoryMessage>& rx, runtime::Interval& save_tick,
                          runtime::Interval& killswitch_tick, runtime::Receiver<bool>& save_done,
                          std::minstd_rand& rng, runtime::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::array<int, 3> order{0, 1, 2};
  for (;;) {
    std::shuffle(order.begin(), order.end(), rng);
    if (auto wake = take_ready(rx, save_tick, killswitch_tick, save_done, order))
      co_return std::move(*wake);
    auto message = rx.ready();
    auto save = clock.sleep_until(save_tick.next_due());
    auto killswitch = clock.sleep_until(killswitch_tick.next_due());
    auto done = save_done.ready();
    co_await (std::move(message) || std::move(save) || std::move(killswitch) || std::move(done));
  }
}

std::uint64_t whole_secs_since(const runtime::Clock& clock, runtime::Clock::time_point since) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// One save running beside the task. A final save still waiting for its answer when the stop's
// time is up is left to end by itself, after its segments were kept with the rest: if the
// service then answers that it saved them, they leave the kept file, so a late answer sends
// nothing twice; the meeting stays held until then.
struct SaveTicket {
  std::mutex mu;
  bool finished = false;
  SaveReport report;
  // Set when the task left the save running: whose hold and file the late answer ends.
  std::shared_ptr<KeptTranscripts> orphaned_to;
  std::shared_ptr<KeptJournal> journal;
  std::string meeting_id;

  void finish(SaveReport done) {
    std::shared_ptr<KeptTranscripts> store;
    std::shared_ptr<KeptJournal> file;
    {
      std::lock_guard lock(mu);
      finished = true;
      report = std::move(done);
      store = orphaned_to;
      file = journal;
    }
    if (!store) return;
    // The save itself took its batch out of the file, wherever it stood.
    if (report.outcome == SaveOutcome::Saved)
      log::info(kTarget, "💾 A late answer saved {} kept segments of meeting {}",
                report.batch.size(), meeting_id);
    if (file) file->close();
    store->release(meeting_id);
  }
};

// Saves run beside the task, one at a time, so that intake never waits on the API: a save that
// hangs until its time-out would otherwise hold every segment behind it until the channel and
// then the bus subscription overflow. What triggers a save while one runs is remembered and
// looked at again once it has ended, as if it had come then.
class Saves {
 public:
  Saves(std::shared_ptr<RepositoryCells> cells, const RepositoryConfig& config,
        runtime::Runtime& runtime)
      : cells_(std::move(cells)), config_(config), runtime_(runtime) {
    auto [tx, rx] = runtime::channel<bool>(1);
    done_tx_ = std::move(tx);
    done_rx_.emplace(std::move(rx));
  }

  runtime::Receiver<bool>& done() { return *done_rx_; }

  void after_segment() {
    if (running_)
      segment_arrived_ = true;
    else if (batch_due())
      begin();
  }
  void on_tick() {
    if (running_)
      tick_due_ = true;
    else if (tick_finds_due())
      begin();
  }
  void now() {
    if (running_)
      requested_ = true;
    else
      begin();
  }
  // The running save has ended: a trigger that came meanwhile starts the next one.
  void ended() {
    running_ = false;
    bool again = requested_ || (segment_arrived_ && batch_due()) || (tick_due_ && tick_finds_due());
    requested_ = segment_arrived_ = tick_due_ = false;
    if (again) begin();
  }

  // The final save: after the running one, saves until nothing is pending, trying again after a
  // refusal (the first wait 200 ms, doubling) until `deadline`. A write that got no answer is
  // not repeated: the service may have taken it. Answers the save still running at the
  // deadline, if one is.
  awaitable<std::shared_ptr<SaveTicket>> final_round(runtime::Clock::time_point deadline) {
    using namespace std::chrono_literals;
    requested_ = segment_arrived_ = tick_due_ = false;
    runtime::Clock& clock = *cells_->clock;
    runtime::Clock::duration pause = 200ms;
    for (bool first = true;; first = false) {
      if (!running_) {
        if (!first && !cells_->segment_manager.has_pending()) break;
        begin();
      }
      auto left = deadline - clock.now();
      auto waiting = done_rx_->recv_for(clock, left > left.zero() ? left : left.zero());
      auto done = co_await std::move(waiting);
      if (!done) {
        if (done.error() == runtime::RecvError::timed_out) co_return ticket_;
        break;
      }
      running_ = false;
      SaveOutcome outcome;
      {
        std::lock_guard lock(ticket_->mu);
        outcome = ticket_->report.outcome;
      }
      ticket_.reset();
      if (outcome == SaveOutcome::Unanswered || outcome == SaveOutcome::Skipped) break;
      if (outcome != SaveOutcome::Failed && outcome != SaveOutcome::Gone) continue;
      if (clock.now() + pause >= deadline) break;
      auto pausing = clock.sleep(pause);
      co_await std::move(pausing);
      pause *= 2;
    }
    co_return nullptr;
  }

 private:
  bool batch_due() const {
    return cells_->segment_manager.final_count() >= config_.save_batch_threshold;
  }
  bool tick_finds_due() const {
    runtime::Clock::time_point last_save;
    {
      std::lock_guard lock(cells_->last_save_mu);
      last_save = cells_->last_save;
    }
    return cells_->segment_manager.has_pending() &&
           whole_secs_since(*cells_->clock, last_save) >= config_.save_interval_secs;
  }
  static awaitable<void> save_then_signal(std::shared_ptr<RepositoryCells> cells,
                                          std::string meeting, runtime::Sender<bool> done,
                                          std::shared_ptr<SaveTicket> ticket) {
    struct Signal {
      runtime::Sender<bool>& done;
      ~Signal() { (void)done.try_send(true); }
    } signal{done};
    auto saving = save_transcript(*cells, meeting);
    auto report = co_await std::move(saving);
    ticket->finish(std::move(report));
  }
  void begin() {
    running_ = true;
    ticket_ = std::make_shared<SaveTicket>();
    ticket_->meeting_id = config_.meeting_id;
    runtime_.spawn(save_then_signal(cells_, config_.meeting_id, done_tx_, ticket_));
  }

  std::shared_ptr<RepositoryCells> cells_;
  const RepositoryConfig& config_;
  runtime::Runtime& runtime_;
  runtime::Sender<bool> done_tx_;
  std::optional<runtime::Receiver<bool>> done_rx_;
  std::shared_ptr<SaveTicket> ticket_;  // of the running save
  bool running_ = false;
  bool requested_ = false, segment_arrived_ = false, tick_due_ = false;
};

// What the final save left pending is in the kept file once the file is written through.
// Under the running save's lock, if one runs on: its answer then finds the file written.
// Answers whether that save now owns the meeting's hold and file.
bool keep_unsaved(RepositoryCells& cells, const std::string& meeting,
                  const RepositoryRuntime& where, const std::shared_ptr<SaveTicket>& running) {
  const auto& store = where.kept;
  std::unique_lock<std::mutex> lock;
  bool orphan = false;
  if (running) {
    lock = std::unique_lock(running->mu);
    orphan = !running->finished && store;
  }
  if (orphan) {
    running->orphaned_to = store;
    running->journal = cells.journal;
  }
  const auto pending = cells.segment_manager.pending_copy().size();
  if (pending == 0) return orphan;
  if (!cells.journal) {
    cells.unkept = pending;
    log::error(kTarget, "❌ {} unsaved segments of meeting {} lost: nowhere to keep them", pending,
               meeting);
    return orphan;
  }
  if (auto synced = cells.journal->sync(); !synced) {
    cells.unkept = pending;
    auto text = fmt::format("❌ {} unsaved segments of meeting {} neither saved nor kept: {}",
                            pending, meeting, synced.error());
    log::error(kTarget, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return orphan;
  }
  log::warn(kTarget,
            "💾 Kept {} unsaved segments of meeting {} in {}; they are sent once the "
            "service answers again",
            pending, meeting, cells.journal->path().string());
  return orphan;
}

awaitable<void> run_repository_task(std::shared_ptr<RepositoryCells> cells, RepositoryConfig config,
                                    runtime::Receiver<RepositoryMessage> rx,
                                    RepositoryRuntime where) {
  const std::string& meeting = config.meeting_id;
  log::info(kTarget, "📝 Transcript repository started for meeting {}", meeting);
  auto& runtime = where.runtime;
  // A file kept earlier for this meeting waits while this repository saves it.
  if (where.kept) {
    where.kept->hold(meeting);
    cells->journal = where.kept->open(meeting, where.write_scope && where.write_scope->user.load());
  }
  runtime->spawn(log_transcript_s3_path(cells->api_client, meeting, cells->journal,
                                        where.write_scope && where.write_scope->user.load()));
  bool hold_handed_over = false;
  runtime::Interval save_tick(*cells->clock, std::chrono::seconds(config.save_interval_secs));
  runtime::Interval killswitch_tick(*cells->clock, kKillswitchPeriod);
  std::minstd_rand rng(std::random_device{}());
  Saves saves(cells, config, *runtime);
  auto final_save = [&]() -> awaitable<void> {
    auto deadline = cells->clock->now() + where.final_save_budget;
    auto saving = saves.final_round(deadline);
    auto running = co_await std::move(saving);
    hold_handed_over = keep_unsaved(*cells, meeting, where, running);
  };
  for (bool running = true; running;) {
    auto waking = next_wake(rx, save_tick, killswitch_tick, saves.done(), rng, *cells->clock);
    auto wake = co_await std::move(waking);
    switch (wake.kind) {
      case Wake::Kind::Closed:
        log::warn(kTarget, "Transcript repository channel closed");
        running = false;
        break;
      case Wake::Kind::SaveDone:
        saves.ended();
        break;
      case Wake::Kind::Message:
        switch (wake.message->kind) {
          case RepositoryMessage::Kind::Segment: {
            const auto& segment = *wake.message->segment;
            // Only finals with words count for the transcription statistics.
            const std::size_t words = segment.is_final && !segment.channel.alternatives.empty()
                                          ? count_words(segment.channel.alternatives[0].transcript)
                                          : 0;
            if (cells->segment_manager.add_segment(segment)) {
              if (cells->journal) cells->journal->add(segment);
              if (words != 0) transcription::stats::add_kept_segment(words);
              saves.after_segment();
            } else {
              // The echo rule marked the system line it repeats.
              if (auto last = cells->segment_manager.last_pending(); last && cells->journal)
                cells->journal->amend_last(*last);
              if (words != 0) transcription::stats::add_duplicate_rejected();
            }
          } break;
          case RepositoryMessage::Kind::Flush:
            saves.now();
            break;
          case RepositoryMessage::Kind::Shutdown: {
            log::info(kTarget, "🛑 Stopping transcript repository for meeting {}", meeting);
            co_await final_save();
            running = false;
          } break;
        }
        break;
      case Wake::Kind::SaveTick:
        saves.on_tick();
        break;
      case Wake::Kind::KillswitchTick:
        if (cells->speech_tracking_active &&
            cells->segment_manager.no_speech_for(config.killswitch_grace_secs,
                                                 config.no_speech_timeout_secs)) {
          log::warn(kTarget,
                    "🔇 No speech detected for {} minutes, triggering killswitch for meeting {}",
                    config.no_speech_timeout_secs / 60, meeting);
          co_await final_save();
          cells->event_bus->publish(records::NoTranscriptionsProcessed{meeting});
          running = false;
        }
        break;
    }
  }
  if (where.kept && !hold_handed_over) {
    if (cells->journal) cells->journal->close();
    where.kept->release(meeting);
  }
  // A save still running (the channel closed under it) keeps the cells alive on its own.
  log::info(kTarget, "📝 Transcript repository task ended for meeting {}", meeting);
}

void apply_role(RepositoryCells& cells, bool is_transcriber) {
  cells.speech_tracking_active = is_transcriber;
  if (!is_transcriber) cells.segment_manager.reset_speech_tracking();
}

// Acts on one bus event; false once the repository channel is closed.
awaitable<bool> forward(RepositoryCells& cells, runtime::Sender<RepositoryMessage>& tx,
                        records::AppEvent event) {
  if (auto* missed = std::get_if<records::EventsMissed>(&event)) {
    bool role = cells.read_is_transcriber();
    log::warn(kTarget,
              "⚠️ Transcript repo subscriber missed {} events - re-read authoritative role: "
              "is_transcriber={}",
              missed->count, role);
    if (!role) cells.segment_manager.reset_speech_tracking();
    cells.speech_tracking_active = role;
  } else if (auto* role = std::get_if<records::TranscriberRoleChanged>(&event)) {
    apply_role(cells, role->is_transcriber);
  } else if (auto* segment = std::get_if<records::TranscriptionSegment>(&event)) {
    auto sending =
        tx.send(RepositoryMessage{RepositoryMessage::Kind::Segment, std::move(segment->segment)});
    auto sent = co_await std::move(sending);
    if (!sent) {
      log::debug(kTarget, "📡 EventBus subscriber: message channel closed, exiting");
      co_return false;
    }
  }
  co_return true;
}

awaitable<void> run_repository_subscriber(runtime::OneshotReceiver<bool> shutdown,
                                          std::unique_ptr<event_bus::EventSubscription> events,
                                          runtime::Sender<RepositoryMessage> tx,
                                          std::shared_ptr<RepositoryCells> cells) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // The shutdown loses on every event: a readiness wait, which ends without an exception.
    auto stop_signal = shutdown.ready();
    auto next_event = events->recv();
    auto next = co_await (std::move(stop_signal) || std::move(next_event));
    if (next.index() == 0) {
      // What the bus already handed this subscription still belongs to the final save.
      while (auto held = events->try_recv())
        if (auto step = forward(*cells, tx, std::move(*held)); !co_await std::move(step)) co_return;
      log::info(kTarget, "📡 EventBus subscriber received shutdown signal, exiting");
      co_return;
    }
    auto& event = std::get<1>(next);
    if (!event) {
      log::debug(kTarget, "📡 EventBus subscriber: EventBus closed, exiting");
      co_return;
    }
    if (auto step = forward(*cells, tx, std::move(*event)); !co_await std::move(step)) co_return;
  }
}

TranscriptRepositoryError error_of(TranscriptRepositoryError::Kind kind, std::string text = {}) {
  return TranscriptRepositoryError{kind, std::move(text)};
}

}  // namespace

CloudTranscriptRepository::CloudTranscriptRepository(
    RepositoryConfig config, std::shared_ptr<api_client::ApiClient> api_client,
    std::shared_ptr<event_bus::EventBus> event_bus, ReadIsTranscriber read_is_transcriber,
    OnCapturePrimaryLost on_capture_primary_lost, RepositoryRuntime where)
    : config_(std::move(config)),
      where_(std::move(where)),
      cells_(std::make_shared<RepositoryCells>(where_.clock, std::move(api_client),
                                               std::move(event_bus), std::move(read_is_transcriber),
                                               std::move(on_capture_primary_lost))) {
  cells_->speech_tracking_active = cells_->read_is_transcriber();
}

awaitable<RepoResult<void>> CloudTranscriptRepository::start() {
  using Kind = TranscriptRepositoryError::Kind;
  if (cells_->running) co_return Err(error_of(Kind::AlreadyRunning));
  std::optional<RepositoryConfig> config;
  {
    std::lock_guard lock(config_mu_);
    config = config_;
  }
  if (!config) co_return Err(error_of(Kind::NotInitialized));
  auto [tx, rx] = runtime::channel<RepositoryMessage>(REPOSITORY_CHANNEL_CAPACITY);
  auto [shutdown_tx, shutdown_rx] = runtime::oneshot<bool>();
  auto subscription = cells_->event_bus->subscribe();
  cells_->speech_tracking_active = cells_->read_is_transcriber();
  auto subscriber = where_.runtime->spawn(
      run_repository_subscriber(std::move(shutdown_rx), std::move(subscription), tx, cells_));
  auto task =
      where_.runtime->spawn(run_repository_task(cells_, std::move(*config), std::move(rx), where_));
  {
    std::lock_guard lock(handles_mu_);
    // Dropping an earlier one-shot sender ends a subscriber left from an earlier start.
    subscriber_shutdown_ = std::move(shutdown_tx);
    subscriber_handle_ = std::move(subscriber);
    task_handle_ = std::move(task);
    control_sender_ = std::move(tx);
  }
  cells_->running = true;
  log::info(kTarget, "✅ Transcript repository started");
  co_return RepoResult<void>{};
}

awaitable<RepoResult<void>> CloudTranscriptRepository::stop() {
  if (!cells_->running) co_return RepoResult<void>{};
  std::optional<runtime::OneshotSender<bool>> shutdown;
  std::optional<runtime::JoinHandle<void>> subscriber;
  {
    std::lock_guard lock(handles_mu_);
    shutdown = std::exchange(subscriber_shutdown_, std::nullopt);
    subscriber = std::exchange(subscriber_handle_, std::nullopt);
  }
  if (shutdown) shutdown->send(true);
  // The subscriber forwards what it still holds first, so Shutdown comes after those segments.
  if (subscriber) co_await subscriber->join();
  std::optional<runtime::Sender<RepositoryMessage>> control;
  {
    std::lock_guard lock(handles_mu_);
    control = control_sender_;
  }
  if (control) {
    auto sending =
        control->send(RepositoryMessage{RepositoryMessage::Kind::Shutdown, std::nullopt});
    co_await std::move(sending);
  }
  control.reset();
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(handles_mu_);
    task = std::exchange(task_handle_, std::nullopt);
  }
  if (task) co_await task->join();  // a task that failed counts as ended
  cells_->running = false;
  {
    std::lock_guard lock(handles_mu_);
    control_sender_.reset();
  }
  if (auto unkept = cells_->unkept.exchange(0); unkept > 0) {
    auto text = fmt::format(
        "❌ Transcript repository stopped: {} segments of meeting {} neither saved nor kept", unkept,
        config().meeting_id);
    log::error(kTarget, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    co_return RepoResult<void>{};
  }
  log::info(kTarget, "✅ Transcript repository stopped");
  co_return RepoResult<void>{};
}

awaitable<RepoResult<std::pair<std::uint32_t, bool>>> CloudTranscriptRepository::flush() {
  using Kind = TranscriptRepositoryError::Kind;
  if (!cells_->running) co_return Err(error_of(Kind::NotInitialized));
  std::optional<runtime::Sender<RepositoryMessage>> control;
  {
    std::lock_guard lock(handles_mu_);
    control = control_sender_;
  }
  if (control) {
    auto sending = control->send(RepositoryMessage{RepositoryMessage::Kind::Flush, std::nullopt});
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err(error_of(Kind::Internal, "channel closed"));
    control.reset();
  }
  co_await cells_->clock->sleep(kFlushWait);
  std::uint32_t failures;
  {
    std::lock_guard lock(cells_->failures_mu);
    failures = cells_->consecutive_failures;
  }
  co_return std::pair<std::uint32_t, bool>{failures, cells_->needs_post.load()};
}

awaitable<RepoResult<std::vector<TranscriptSegment>>>
CloudTranscriptRepository::get_recent_segments(std::size_t count) {
  co_return cells_->segment_manager.recent_segments(count);
}

awaitable<RepoResult<void>> CloudTranscriptRepository::clear_recent_segments() {
  cells_->segment_manager.clear_recent();
  co_return RepoResult<void>{};
}

bool CloudTranscriptRepository::is_running() const {
  return cells_->running;
}

RepositoryConfig CloudTranscriptRepository::config() const {
  std::lock_guard lock(config_mu_);
  return config_.value_or(RepositoryConfig{});
}

CloudTranscriptRepositoryFactory::CloudTranscriptRepositoryFactory(
    std::shared_ptr<api_client::ApiClient> api_client,
    std::shared_ptr<event_bus::EventBus> event_bus, ReadIsTranscriber read_is_transcriber,
    OnCapturePrimaryLost on_capture_primary_lost, RepositoryRuntime where)
    : api_client_(std::move(api_client)),
      event_bus_(std::move(event_bus)),
      read_is_transcriber_(std::move(read_is_transcriber)),
      on_capture_primary_lost_(std::move(on_capture_primary_lost)),
      where_(std::move(where)) {}

std::shared_ptr<TranscriptRepository> CloudTranscriptRepositoryFactory::create(
    RepositoryConfig config) {
  return std::make_shared<CloudTranscriptRepository>(std::move(config), api_client_, event_bus_,
                                                     read_is_transcriber_, on_capture_primary_lost_,
                                                     where_);
}

}  // namespace desktop::services::transcript_repo
