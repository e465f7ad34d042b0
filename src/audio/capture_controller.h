// The controller that starts, pauses and stops captures. The capture record itself is in
// records/capture_state.h, the overlay messages it sends in audio/overlay_messages.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "records/capture_state.h"
#include "audio/manager/worker_handle.h"
#include "runtime/result.h"
#include "records/app_event.h"
#include "services/pelda_ipc/pelda_state.h"

namespace desktop::services::event_bus {
class EventBus;
}
namespace desktop::services::device_manager {
class DeviceManager;
}
namespace desktop::services::api_client {
class TokenProvider;
}
namespace desktop::services::transcription {
class TranscriptionService;
}
namespace desktop::services::transcript_repo {
class TranscriptRepository;
class TranscriptRepositoryFactory;
class TranscriptRepositoryHolder;
}  // namespace desktop::services::transcript_repo
namespace desktop::services::pelda_ipc {
class PeldaSink;
}
namespace desktop::keepawake_utils {
class KeepAwakeState;
}
namespace desktop::audio::manager {
class AudioWorkerSpawner;
}
namespace desktop::runtime {
class AsyncMutex;
class Clock;
}  // namespace desktop::runtime

namespace desktop::audio {

// Numbers every start and every stop or pause call of the process; the first call gets 1.
extern std::atomic<std::uint64_t> CALL_COUNTER;
std::uint64_t next_call_number();

// Demotes this client to backup when the server named another client primary for the running
// meeting. True when it demoted.
bool handle_capture_primary_lost(records::CaptureState& capture_state,
                                 services::event_bus::EventBus& event_bus,
                                 std::string_view meeting_id);

// Log-only tag of a repository object: the same object always gets the same 16 hex digits.
std::string repository_instance_tag(
    const std::shared_ptr<services::transcript_repo::TranscriptRepository>& repository);

using PermissionCheck = std::function<Result<std::string>()>;

using TokenProviderFactory =
    std::function<Result<std::shared_ptr<services::api_client::TokenProvider>>()>;

// Owns the capture operations. Starts and stops (and the teardown after a worker that ended on
// its own) run one at a time per controller, so two calls never build two workers or drop a
// repository without its final save.
class CaptureController : public std::enable_shared_from_this<CaptureController> {
 public:
  struct Options {
    std::chrono::milliseconds transition_pause{100};
    // A final save still running after this goes on in the background; the stop completes.
    std::chrono::milliseconds final_save_bound{10000};
    // Times both of the above; the system clock when empty.
    std::shared_ptr<runtime::Clock> clock;
  };

  struct Services {
    std::shared_ptr<services::event_bus::EventBus> event_bus;
    std::shared_ptr<services::device_manager::DeviceManager> device_manager;
    std::shared_ptr<services::transcription::TranscriptionService> transcription_client;
    std::shared_ptr<records::CaptureState> capture_state;
    std::shared_ptr<manager::AudioWorkerHandle> worker_handle;
    std::shared_ptr<services::transcript_repo::TranscriptRepositoryHolder> repository_slot;
    std::shared_ptr<records::MicrophoneStateHolder> mic_state;
    std::shared_ptr<keepawake_utils::KeepAwakeState> keepawake;
    std::shared_ptr<services::pelda_ipc::PeldaSink> pelda_sink;
    std::shared_ptr<services::transcript_repo::TranscriptRepositoryFactory> repository_factory;
    std::shared_ptr<manager::AudioWorkerSpawner> worker_spawner;
    // The permission checker's ensure_permissions, answering the verdict in its debug form;
    // used only by a start in mode "test". Empty without a checker.
    PermissionCheck ensure_permissions;
  };

  // `runtime` runs the controller's background tasks (device monitoring, teardown after a worker
  // ended by itself); `blocking` runs the joins of worker threads.
  static std::shared_ptr<CaptureController> create(Services services,
                                                   boost::asio::any_io_executor runtime,
                                                   boost::asio::any_io_executor blocking,
                                                   Options options);
  static std::shared_ptr<CaptureController> create(Services services,
                                                   boost::asio::any_io_executor runtime,
                                                   boost::asio::any_io_executor blocking) {
    return create(std::move(services), std::move(runtime), std::move(blocking), Options{});
  }
  ~CaptureController();

  boost::asio::awaitable<Status> start_mixed_capture(std::optional<std::string> meeting_id,
                                                     std::optional<std::string> mode,
                                                     std::optional<bool> skip_intro_panel,
                                                     TokenProviderFactory token_provider_factory);
  // Never fails: every step runs whatever the earlier ones reported.
  boost::asio::awaitable<Status> stop_mixed_capture(std::optional<bool> is_pause);
  Status set_transcriber_role(bool is_transcriber);
  boost::asio::awaitable<Result<std::vector<records::TranscriptSegment>>> get_transcript_segments(
      std::size_t count);
  records::CaptureStateSnapshot get_capture_state() const;

  const Services& services() const { return services_; }

 private:
  CaptureController(Services services, boost::asio::any_io_executor runtime,
                    boost::asio::any_io_executor blocking, Options options);

  boost::asio::awaitable<void> switch_meetings(std::uint64_t call,
                                               const std::optional<std::string>& current,
                                               const std::optional<std::string>& requested);
  Status spawn_worker(std::string mode,
                      std::shared_ptr<services::api_client::TokenProvider> token_provider);
  boost::asio::awaitable<void> install_repository(std::uint64_t call,
                                                  const std::string& meeting_id);
  boost::asio::awaitable<void> show_capture_start(bool skip_intro_panel,
                                                  const std::optional<std::string>& meeting_id);
  boost::asio::awaitable<void> show_stopped(bool is_pause, const std::optional<std::string>& mode);
  // `during` is "" or " during transition": the log lines say which.
  boost::asio::awaitable<void> join_worker(manager::WorkerJoinHandle handle,
                                           std::string_view during);
  boost::asio::awaitable<void> stop_repository(
      std::shared_ptr<services::transcript_repo::TranscriptRepository> repository,
      std::string_view failure_prefix);
  void release_session();
  boost::asio::awaitable<void> teardown_after_worker_ended(std::uint64_t thread_id,
                                                           std::uint64_t owner_call);

  Services services_;
  boost::asio::any_io_executor runtime_;
  boost::asio::any_io_executor blocking_;
  Options options_;
  // At most one start, stop or teardown at a time, first come first served.
  std::unique_ptr<runtime::AsyncMutex> serial_;
};

}  // namespace desktop::audio
