// The transcript repository of one meeting: a bus subscriber forwards segments into a channel of
// 100, and one repository task takes them in and starts saves, one at a time and beside it, every
// 5 finals or on a 45 s tick, watches for 12 hours without speech, and makes the final save on
// stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "services/transcript_repo/segment_manager.h"
#include "services/transcript_repo/transcript_repository.h"

namespace desktop::runtime {
class Runtime;
}
namespace desktop::services::api_client {
class ApiClient;
struct TranscriptWriteScope;
}  // namespace desktop::services::api_client
namespace desktop::services::event_bus {
class EventBus;
}

namespace desktop::services::transcript_repo {

inline constexpr std::size_t REPOSITORY_CHANNEL_CAPACITY = 100;

struct RepositoryMessage {
  enum class Kind { Segment, Flush, Shutdown };
  Kind kind = Kind::Segment;
  std::optional<records::TranscriptSegment> segment;  // Segment only
};

// The authoritative role, read from the capture state.
using ReadIsTranscriber = std::function<bool()>;
// Demotes this client to backup capturer of the meeting.
using OnCapturePrimaryLost = std::function<void(const std::string& meeting_id)>;

class KeptTranscripts;
class KeptJournal;

// Where the repository's tasks run and where they take their time from.
struct RepositoryRuntime {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<runtime::Clock> clock;
  // Where what the final save cannot deliver is kept; without it, it is lost (and logged so).
  std::shared_ptr<KeptTranscripts> kept = nullptr;
  // The scope the saves write to, recorded with what is kept; none: the workspace's.
  std::shared_ptr<api_client::TranscriptWriteScope> write_scope = nullptr;
  // The final save tries again within this, from its start; the exit waits 5 s for the whole
  // stop of a capture, and what is left must be on disk before the process ends.
  std::chrono::milliseconds final_save_budget{2500};
};

// The cells the tasks and the saves share with the repository.
struct RepositoryCells {
  RepositoryCells(std::shared_ptr<runtime::Clock> clock,
                  std::shared_ptr<api_client::ApiClient> api_client,
                  std::shared_ptr<event_bus::EventBus> event_bus, ReadIsTranscriber read_role,
                  OnCapturePrimaryLost on_primary_lost);

  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<api_client::ApiClient> api_client;
  std::shared_ptr<event_bus::EventBus> event_bus;
  ReadIsTranscriber read_is_transcriber;
  OnCapturePrimaryLost on_capture_primary_lost;
  SegmentManager segment_manager;

  std::atomic<bool> speech_tracking_active{false};
  std::atomic<bool> running{false};
  std::atomic<bool> needs_post{true};
  std::atomic<bool> save_in_progress{false};

  std::mutex saved_mu;
  std::vector<records::TranscriptSegment> saved_segments;
  std::mutex failures_mu;
  std::uint32_t consecutive_failures = 0;
  std::mutex last_save_mu;
  runtime::Clock::time_point last_save;

  // The file that holds what is pending, kept in step with the segment manager; none: nowhere.
  std::shared_ptr<KeptJournal> journal;
  // Segments the final save could neither save nor keep.
  std::atomic<std::size_t> unkept{0};
};

enum class SaveOutcome {
  Nothing,     // no pending segment
  Skipped,     // another save was marked as running
  Saved,       // the batch is saved
  Dropped,     // refused for lack of credits: the batch is given up
  Failed,      // the service refused, or could not be reached: nothing of it was saved
  Unanswered,  // no answer: the service may have saved the batch
  Gone,        // a POST answered 404: the service has no such meeting
};

struct SaveReport {
  SaveOutcome outcome = SaveOutcome::Nothing;
  std::vector<records::TranscriptSegment> batch;
};

// One save attempt of the pending segments: POST the whole transcript or PATCH the new batch,
// with the 402, 409 and 404 switches; never fails, every outcome is logged and recorded.
// `meeting_id` must outlive the save.
boost::asio::awaitable<SaveReport> save_transcript(RepositoryCells& cells,
                                                   const std::string& meeting_id);

class CloudTranscriptRepository final : public TranscriptRepository {
 public:
  CloudTranscriptRepository(RepositoryConfig config,
                            std::shared_ptr<api_client::ApiClient> api_client,
                            std::shared_ptr<event_bus::EventBus> event_bus,
                            ReadIsTranscriber read_is_transcriber,
                            OnCapturePrimaryLost on_capture_primary_lost, RepositoryRuntime where);

  boost::asio::awaitable<RepoResult<void>> start() override;
  boost::asio::awaitable<RepoResult<void>> stop() override;
  boost::asio::awaitable<RepoResult<std::pair<std::uint32_t, bool>>> flush() override;
  boost::asio::awaitable<RepoResult<std::vector<records::TranscriptSegment>>> get_recent_segments(
      std::size_t count) override;
  boost::asio::awaitable<RepoResult<void>> clear_recent_segments() override;
  bool is_running() const override;
  RepositoryConfig config() const override;

  // The shared cells, for tests that look at the bookkeeping.
  const RepositoryCells& cells() const { return *cells_; }

 private:
  mutable std::mutex config_mu_;
  std::optional<RepositoryConfig> config_;
  RepositoryRuntime where_;
  std::shared_ptr<RepositoryCells> cells_;

  std::mutex handles_mu_;
  std::optional<runtime::JoinHandle<void>> task_handle_;
  std::optional<runtime::JoinHandle<void>> subscriber_handle_;
  std::optional<runtime::Sender<RepositoryMessage>> control_sender_;
  std::optional<runtime::OneshotSender<bool>> subscriber_shutdown_;
};

// Builds repositories that read the role from `read_is_transcriber` and demote through
// `on_capture_primary_lost`.
class CloudTranscriptRepositoryFactory final : public TranscriptRepositoryFactory {
 public:
  CloudTranscriptRepositoryFactory(std::shared_ptr<api_client::ApiClient> api_client,
                                   std::shared_ptr<event_bus::EventBus> event_bus,
                                   ReadIsTranscriber read_is_transcriber,
                                   OnCapturePrimaryLost on_capture_primary_lost,
                                   RepositoryRuntime where);
  std::shared_ptr<TranscriptRepository> create(RepositoryConfig config) override;

 private:
  std::shared_ptr<api_client::ApiClient> api_client_;
  std::shared_ptr<event_bus::EventBus> event_bus_;
  ReadIsTranscriber read_is_transcriber_;
  OnCapturePrimaryLost on_capture_primary_lost_;
  RepositoryRuntime where_;
};

}  // namespace desktop::services::transcript_repo
