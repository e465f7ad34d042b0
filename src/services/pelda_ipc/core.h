// The live link to one launch of the companion overlay: keeps it connected, greets it, shows it
// the capture's state, writes every line it gets (one at a time, each bounded), relaunches the
// companion when it stays unreachable, and reads what the overlay sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/pipe.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "services/pelda_ipc/protocol.h"

namespace desktop::records {
class CaptureState;
}  // namespace desktop::records
namespace desktop::runtime {
class Clock;
class Runtime;
}  // namespace desktop::runtime

namespace desktop::services::pelda_ipc {

using namespace std::chrono_literals;

inline constexpr std::string_view PELDA_PIPE_NAME = "kestrum-pelda";

// The pipe the companion serves, opened by name.
class PeldaTransport {
 public:
  explicit PeldaTransport(std::shared_ptr<platform::PipeConnector> connector,
                          std::string name = std::string(PELDA_PIPE_NAME))
      : connector_(std::move(connector)), name_(std::move(name)) {}

  std::string endpoint() const { return connector_->endpoint(name_); }
  std::string_view kind() const { return "pipe"; }
  // Never waits; "Failed to connect to pelda pipe: {}" with the system's reason.
  Result<std::shared_ptr<platform::PipeStream>> connect();

 private:
  std::shared_ptr<platform::PipeConnector> connector_;
  std::string name_;
};

// What the link needs of the desktop shell. Each call hands its work on and returns at once.
class PeldaShell {
 public:
  virtual ~PeldaShell() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void focus_main_window() = 0;
  virtual void store_pending_navigation(const std::string& intent_id,
                                        const nlohmann::json& payload) = 0;
  // Calls `handler` for each internal dismiss event.
  virtual void listen_dismiss(std::function<void()> handler) = 0;
  virtual void unlisten_dismiss() = 0;
};

// The companion process of this link.
class PeldaProcess {
 public:
  virtual ~PeldaProcess() = default;
  virtual Status launch() = 0;
  virtual boost::asio::awaitable<Status> stop() = 0;
  // The running companion's id, which must be the pipe's server; none when none runs.
  virtual std::optional<std::uint32_t> child_process_id() = 0;
};

struct PeldaCoreOptions {
  std::shared_ptr<runtime::Clock> clock;
  // Runs the reader tasks and the blocking pipe calls; must outlive the core's tasks.
  std::weak_ptr<runtime::Runtime> runtime;
  std::uint32_t own_process_id = 0;  // sent in the hello
};

class PeldaIpcCore : public std::enable_shared_from_this<PeldaIpcCore> {
 public:
  static constexpr auto RECONNECT_DELAY = 2s;
  static constexpr auto CONNECTION_POLL_INTERVAL = 1s;
  static constexpr std::uint32_t RELAUNCH_EVERY_FAILURES = 5;
  static constexpr std::uint32_t MAX_RELAUNCHES = 10;
  static constexpr auto WRITE_TIMEOUT = 5s;
  static constexpr std::size_t READ_BUFFER_SIZE = 8192;
  // A longer inbound line is dropped; the reader picks up again at the next line feed.
  static constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

  PeldaIpcCore(std::shared_ptr<PeldaTransport> transport, std::shared_ptr<PeldaShell> shell,
               std::shared_ptr<PeldaProcess> process,
               std::shared_ptr<records::CaptureState> capture_state, PeldaCoreOptions options);
  ~PeldaIpcCore();

  // The connection loop, until shutdown.
  boost::asio::awaitable<void> run();

  // Writes one line under the writer lock, bounded once the lock is held. With `expected`, only
  // while the last recorded state equals it (false otherwise); `record` is remembered on success.
  boost::asio::awaitable<Result<bool>> write_line(std::string line,
                                                  std::optional<PeldaState> expected,
                                                  std::optional<PeldaState> record);
  boost::asio::awaitable<Status> send_line(std::string line);
  boost::asio::awaitable<Status> send_state(PeldaState state, PeldaStatePayload payload);
  boost::asio::awaitable<Result<bool>> send_state_if_current(PeldaState expected, PeldaState state,
                                                             PeldaStatePayload payload);
  std::optional<PeldaState> current_state() const;
  boost::asio::awaitable<Status> send_error(bool shake, std::optional<std::string> message);
  // Shows the state that follows from the capture; failures are logged.
  boost::asio::awaitable<void> restore_capture_state();
  // Ends the loop, writes the terminate line while stopping the companion, disconnects; answers
  // the stop's result.
  boost::asio::awaitable<Status> shutdown();

  bool connected() const { return connected_->load(); }
  PeldaShell& shell() { return *shell_; }
  runtime::Clock& clock() { return *options_.clock; }

 private:
  using StopSignal = std::monostate;

  boost::asio::awaitable<void> connection_loop();
  boost::asio::awaitable<void> disconnect();
  boost::asio::awaitable<Status> connect_once();
  boost::asio::awaitable<void> resync_from_capture_state();
  void relaunch(std::uint32_t failures, std::uint32_t& relaunches);
  std::shared_ptr<runtime::Runtime> runtime() const;

  std::shared_ptr<PeldaTransport> transport_;
  std::shared_ptr<PeldaShell> shell_;
  std::shared_ptr<PeldaProcess> process_;
  std::shared_ptr<records::CaptureState> capture_state_;
  PeldaCoreOptions options_;

  runtime::AsyncMutex writer_lock_;
  std::shared_ptr<platform::PipeStream> writer_;  // under writer_lock_
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  runtime::WatchSender<bool> shutdown_tx_{false};
  runtime::AsyncMutex reader_stop_lock_;
  std::optional<runtime::Sender<StopSignal>> reader_stop_tx_;  // under reader_stop_lock_
  mutable std::mutex last_sent_mutex_;
  std::optional<PeldaState> last_sent_state_;

  friend boost::asio::awaitable<void> serve_connection(std::shared_ptr<platform::PipeStream>,
                                                       runtime::Receiver<std::monostate>,
                                                       std::shared_ptr<std::atomic<bool>>,
                                                       std::shared_ptr<PeldaIpcCore>);
};

// The reader task of one connection: handles the overlay's lines until told to stop, the
// overlay closes its end or reading fails.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<platform::PipeStream> stream,
                                              runtime::Receiver<std::monostate> stop,
                                              std::shared_ptr<std::atomic<bool>> connected,
                                              std::shared_ptr<PeldaIpcCore> core);

// Gives the navigation a fresh intent id "nav-{ms}-{n}", stores it as pending, then emits it.
void emit_navigate_to_url(PeldaIpcCore& core, NavigatePayload payload,
                          std::chrono::system_clock::time_point now);

}  // namespace desktop::services::pelda_ipc
