// Scripted stand-ins for what the capture controller drives: the bus (recording), the worker
// spawner, the transcript repository, the overlay sink, keep-awake, the device manager and the
// permission checker. Every fake notes its calls in one shared journal, so tests can assert on
// the order of steps across services.
#pragma once

#include <algorithm>
#include <any>
#include <atomic>
#include <system_error>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/capture_controller.h"
#include "audio/manager/worker.h"
#include "keepawake_utils/keepawake_utils.h"
#include "services/device_manager/device_manager.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/pelda_ipc/pelda_sink.h"
#include "services/transcript_repo/transcript_repository.h"
#include "records/transcript_segment.h"

namespace desktop::fakes {

// Thread-safe list of the steps the fakes saw, in the order they happened.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands back a copy, so a test can walk the list while other threads go on adding to it.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Entries that start with `prefix`, in order.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    // No lock is taken here: entries() takes the mutex itself, and locking it twice on one thread
    // would deadlock.
    std::vector<std::string> out;
    for (auto& entry : entries())
      if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
    return out;
  }
  bool contains(std::string_view entry) const {
    // The copy is kept in a variable because both iterators have to come from the same vector. The
    // whole entry must match: "repo stop" does not find "repo stop m1", for which with_prefix() is
    // the one to use.
    auto all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Opens once; every waiter before and after goes through.
class AsyncGate {
 public:
  explicit AsyncGate(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::awaitable<void> wait() {
    std::shared_ptr<Channel> channel;
    {
      // The check of open_ and the registration share one lock, so open() cannot slip in between
      // and miss this waiter. The block ends before the co_await, since a mutex held across a
      // suspension would block open().
      std::lock_guard lock(mutex_);
      if (open_) co_return;
      // Room for one message lets open() send before the receive below has begun. With no buffer
      // that try_send would fail and the waiter would stay suspended.
      channel = std::make_shared<Channel>(executor_, 1);
      waiters_.push_back(channel);
    }
    // The local shared_ptr keeps the channel alive here after open() has dropped its own reference
    // from waiters_.
    co_await channel->async_receive(boost::asio::use_awaitable);
  }
  // Nothing sets open_ back to false, so later calls of wait() return at once, and a second open()
  // finds no waiters left to wake.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& waiter : waiters_) waiter->try_send(boost::system::error_code{});
    waiters_.clear();
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::shared_ptr<Channel>> waiters_;
};

// Records every publish ("publish <Variant>") and hands subscriptions out from a real bus.
class RecordingEventBus : public services::event_bus::EventBus {
 public:
  using AppEvent = records::AppEvent;

  explicit RecordingEventBus(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // The order is fixed: hook, record, journal, observers, then the real bus. An observer has
  // therefore acted on an event before it is handed to the bus for the subscribers.
  bool publish(AppEvent event) override {
    // The hook is copied out under the lock and called without it, so it may take its time or call
    // events() without blocking other threads or itself.
    std::function<void(const AppEvent&)> before;
    {
      std::lock_guard lock(mutex_);
      before = before_;
    }
    if (before) before(event);
    std::vector<std::function<void(const AppEvent&)>> observers;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      // Copied for the same reason as the hook: an observer may publish or query this bus from
      // inside its call.
      observers = observers_;
    }
    journal_->add("publish " + std::string(records::variant_name(event)));
    for (auto& observer : observers) observer(event);
    return inner_.publish(std::move(event));
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override {
    return inner_.subscribe();
  }

  // Runs on the publishing thread before the event is recorded: a slow publish.
  void before_publish(std::function<void(const AppEvent&)> hook) {
    // A new hook replaces the former one, while observe() adds to a list.
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
  }
  // Runs on the publishing thread, after the event is recorded.
  void observe(std::function<void(const AppEvent&)> observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
  }
  std::vector<AppEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters a snapshot by the variant's held type and copies the matches out in publishing order.
  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (auto& event : events())
      if (auto* value = std::get_if<T>(&event)) out.push_back(*value);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& event : events()) out.emplace_back(records::variant_name(event));
    return out;
  }
  void clear() {
    // Only the recorded events go; the hook, the observers and the journal's entries stay.
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::shared_ptr<Journal> journal_;
  services::event_bus::BroadcastEventBus inner_;
  mutable std::mutex mutex_;
  std::vector<AppEvent> events_;
  std::vector<std::function<void(const AppEvent&)>> observers_;
  std::function<void(const AppEvent&)> before_;
};

// Spawns workers that run until a StopCapture is published after their start, or until the test
// ends them ("on its own").
class FakeWorkerSpawner : public audio::manager::AudioWorkerSpawner {
 public:
  // What the controller asked for in one spawn, kept after the worker has ended.
  struct Spawned {
    std::uint64_t id = 0;
    std::string mode;
    bool mic_only = false;
    std::uint64_t owner_call = 0;
  };
  enum class Ending { Normally, Panic };

  FakeWorkerSpawner(std::shared_ptr<Journal> journal, RecordingEventBus& bus)
      : journal_(std::move(journal)) {
    // The observer holds a plain pointer to the spawner and the bus has no way to remove it, so no
    // event may be published once the spawner is gone.
    bus.observe([this](const records::AppEvent& event) {
      if (std::holds_alternative<records::StopCapture>(event)) stop_all_live();
    });
  }
  // This tells the workers to end but does not join them. Their threads still use the spawner on
  // the way out, which is why CaptureFixture joins the worker before it lets go of the spawner.
  ~FakeWorkerSpawner() override { end_all(); }

  audio::manager::WorkerJoinHandle spawn(audio::manager::AudioWorker worker) override {
    if (fail_next_) {
      // Cleared before the throw, so one request fails one spawn and the next succeeds. The
      // exception has the type std::thread throws when the system cannot start a thread.
      fail_next_ = false;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "failed to spawn thread");
    }
    auto control = std::make_shared<Control>();
    // Held until the worker is fully registered. An ending can reach the new thread only through
    // controls_, so the index is set and live_ raised before the thread can read the one or lower
    // the other.
    std::lock_guard lock(mutex_);
    auto handle = audio::manager::WorkerJoinHandle::spawn([this, control] {
      std::unique_lock wait(control->mutex);
      // The predicate covers an ending that was set before the thread got to this wait, as well as
      // spurious wake-ups.
      control->cv.wait(wait, [&] { return control->ending.has_value(); });
      const auto ending = *control->ending;
      // Released before mutex_ is taken. The two mutexes are not held together anywhere in this
      // class, so no lock order has to be kept.
      wait.unlock();
      {
        std::lock_guard lock(mutex_);
        --live_;
      }
      // Runs after live_ was lowered, so the callback finds this worker no longer counted by
      // live().
      if (on_end_) on_end_(control->index);
      // Comes last so that a panicking worker is counted out and reported like one that ends
      // normally.
      if (ending == Ending::Panic) throw std::runtime_error("boom");
    });
    // The position in spawned_ and controls_, 0 for the first spawn; end() and the on_worker_end
    // callback use the same number.
    control->index = spawned_.size();
    spawned_.push_back({handle.id(), worker.mode(), worker.mic_only(), worker.owner_call()});
    controls_.push_back(control);
    ++live_;
    // A high-water mark that shows whether workers overlapped: spawn, end, spawn leaves 1 if the
    // first was counted out in time, while two spawns without an end between them leave 2.
    max_live_ = std::max(max_live_, live_);
    journal_->add("spawn " + worker.mode());
    return handle;
  }

  // Ends the worker of spawn number `index` as if its capture ended by itself.
  void end(std::size_t index, Ending ending = Ending::Normally) {
    std::shared_ptr<Control> control;
    {
      std::lock_guard lock(mutex_);
      // Throws std::out_of_range for a number that was not spawned yet.
      control = controls_.at(index);
    }
    finish(*control, ending);
  }
  // The next StopCapture makes live workers end by a panic instead.
  void panic_on_stop() { panic_on_stop_ = true; }
  void fail_next_spawn() { fail_next_ = true; }
  // Runs on the worker thread just before it returns.
  void on_worker_end(std::function<void(std::size_t)> callback) { on_end_ = std::move(callback); }

  void end_all() {
    std::vector<std::shared_ptr<Control>> controls;
    {
      std::lock_guard lock(mutex_);
      controls = controls_;
    }
    for (auto& control : controls) finish(*control, Ending::Normally);
  }

  std::vector<Spawned> spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  // Drops when the worker's thread wakes, not when its end is requested, so tests have to poll
  // this rather than read it once after end().
  int live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  int max_live() const {
    std::lock_guard lock(mutex_);
    return max_live_;
  }

 private:
  // The meeting point of one worker thread and whoever ends it, shared by both so that it outlives
  // either.
  struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Ending> ending;
    std::size_t index = 0;
  };

  static void finish(Control& control, Ending ending) {
    std::lock_guard lock(control.mutex);
    // The first ending wins. A worker ended with Panic stays so when a StopCapture or end_all()
    // follows, and repeated calls for finished workers change nothing.
    if (!control.ending) control.ending = ending;
    control.cv.notify_all();
  }
  // Called on the thread that publishes StopCapture, and returns without waiting for the workers.
  // Those spawned after the copy is taken are not touched.
  void stop_all_live() {
    std::vector<std::shared_ptr<Control>> controls;
    {
      std::lock_guard lock(mutex_);
      controls = controls_;
    }
    for (auto& control : controls)
      finish(*control, panic_on_stop_ ? Ending::Panic : Ending::Normally);
  }

  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::vector<Spawned> spawned_;
  std::vector<std::shared_ptr<Control>> controls_;
  int live_ = 0;
  int max_live_ = 0;
  // Stays on once set, unlike fail_next_, which is used up by one spawn.
  bool panic_on_stop_ = false;
  bool fail_next_ = false;
  std::function<void(std::size_t)> on_end_;
};

class FakeTranscriptRepository : public services::transcript_repo::TranscriptRepository {
 public:
  using Error = services::transcript_repo::TranscriptRepositoryError;
  template <class T>
  using R = services::transcript_repo::RepoResult<T>;

  FakeTranscriptRepository(services::transcript_repo::RepositoryConfig config,
                           std::shared_ptr<Journal> journal)
      : config_(std::move(config)), journal_(std::move(journal)) {}

  boost::asio::awaitable<R<void>> start() override {
    // Noted before the hold, so a test can wait for this entry and know that start() is under way
    // while is_running() is still false.
    journal_->add("repo start " + config_.meeting_id);
    if (start_hold_) co_await start_hold_->wait();
    running_ = true;
    co_return R<void>{};
  }
  // The final save takes until the gate opens.
  boost::asio::awaitable<R<void>> stop() override {
    journal_->add("repo stop " + config_.meeting_id);
    if (stop_hold_) co_await stop_hold_->wait();
    running_ = false;
    // Counts stops that got past the gate, not those still held at it.
    ++stops_;
    journal_->add("repo final save " + config_.meeting_id);
    // Checked last: a stop that reports an error has still left the final save in the journal and
    // is_running() false.
    if (stop_error_) co_return Err(*stop_error_);
    co_return R<void>{};
  }
  boost::asio::awaitable<R<std::pair<std::uint32_t, bool>>> flush() override {
    co_return std::pair<std::uint32_t, bool>{0, true};
  }
  boost::asio::awaitable<R<std::vector<records::TranscriptSegment>>> get_recent_segments(
      std::size_t count) override {
    if (segments_error_) co_return Err(*segments_error_);
    // Limits the request to what is there. With three segments, a count of 2 gives the last two in
    // their order, a count of 10 gives all three, and an empty list gives an empty result.
    const auto n = std::min(count, segments_.size());
    co_return std::vector<records::TranscriptSegment>(segments_.end() - n, segments_.end());
  }
  boost::asio::awaitable<R<void>> clear_recent_segments() override { co_return R<void>{}; }
  bool is_running() const override { return running_; }
  services::transcript_repo::RepositoryConfig config() const override { return config_; }

  // The gate is looked at once, as start() runs, so it has to be set before that; prepare() on the
  // factory is the place for it.
  void hold_start(std::shared_ptr<AsyncGate> gate) { start_hold_ = std::move(gate); }
  void hold_stop(std::shared_ptr<AsyncGate> gate) { stop_hold_ = std::move(gate); }
  int stops() const { return stops_; }
  std::vector<records::TranscriptSegment> segments_;
  std::optional<Error> segments_error_;
  std::optional<Error> stop_error_;

 private:
  services::transcript_repo::RepositoryConfig config_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<AsyncGate> start_hold_;
  std::shared_ptr<AsyncGate> stop_hold_;
  std::atomic<bool> running_{false};
  std::atomic<int> stops_{0};
};

class FakeRepositoryFactory : public services::transcript_repo::TranscriptRepositoryFactory {
 public:
  explicit FakeRepositoryFactory(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::shared_ptr<services::transcript_repo::TranscriptRepository> create(
      services::transcript_repo::RepositoryConfig config) override {
    journal_->add("repo create " + config.meeting_id);
    auto repository = std::make_shared<FakeTranscriptRepository>(config, journal_);
    std::lock_guard lock(mutex_);
    // Called with mutex_ held, so the callback must not call created() or prepare() on this
    // factory. The index is the place the repository is about to take in created(), from 0.
    if (prepare_) prepare_(*repository, created_.size());
    created_.push_back(repository);
    return repository;
  }

  // Adjusts each new repository (its gates, its segments) before the controller sees it.
  void prepare(std::function<void(FakeTranscriptRepository&, std::size_t index)> prepare) {
    std::lock_guard lock(mutex_);
    prepare_ = std::move(prepare);
  }
  std::vector<std::shared_ptr<FakeTranscriptRepository>> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeTranscriptRepository>> created_;
  std::function<void(FakeTranscriptRepository&, std::size_t)> prepare_;
};

// A connected overlay: remembers the last state sent, journals "pelda <State>".
class FakePeldaSink : public services::pelda_ipc::PeldaSink {
 public:
  using PeldaState = services::pelda_ipc::PeldaState;
  using PeldaStateUpdate = services::pelda_ipc::PeldaStateUpdate;

  explicit FakePeldaSink(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  boost::asio::awaitable<Status> send_state(
      PeldaState state, services::pelda_ipc::PeldaStatePayload payload) override {
    co_return record(std::nullopt, state, std::move(payload));
  }
  boost::asio::awaitable<Result<bool>> send_state_if_current(
      PeldaState expected, PeldaState state,
      services::pelda_ipc::PeldaStatePayload payload) override {
    {
      // The block ends before record(), which locks the same mutex. Before the first successful
      // send current_ is empty and equals no state, so a conditional send then answers false and
      // leaves no journal entry.
      std::lock_guard lock(mutex_);
      if (current_ != expected) co_return false;
    }
    auto sent = record(expected, state, std::move(payload));
    // Keeps the outcomes apart: false means the overlay was in another state, an error means the
    // send itself failed.
    if (!sent) co_return Err(sent.error());
    co_return true;
  }
  boost::asio::awaitable<std::optional<PeldaState>> current_state() override {
    std::lock_guard lock(mutex_);
    co_return current_;
  }

  // Runs before each send is recorded.
  void on_send(std::function<void(const PeldaStateUpdate&)> hook) { on_send_ = std::move(hook); }
  // Every send fails from here on until this is called again with no value.
  void fail_with(std::optional<std::string> error) { error_ = std::move(error); }
  std::vector<PeldaStateUpdate> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The expected state of each conditional send, none for plain sends.
  std::vector<std::optional<PeldaState>> expectations() const {
    std::lock_guard lock(mutex_);
    return expectations_;
  }

 private:
  Status record(std::optional<PeldaState> expected, PeldaState state,
                services::pelda_ipc::PeldaStatePayload payload) {
    PeldaStateUpdate message{state, std::move(payload)};
    // Called without the lock, so the hook may read sent() or expectations(), which do not hold
    // this message yet.
    if (on_send_) on_send_(message);
    journal_->add("pelda " + std::string(services::pelda_ipc::state_name(state)));
    std::lock_guard lock(mutex_);
    // A failed send is already in the journal but leaves current_, sent_ and expectations_ as they
    // were, so the last two keep matching index by index.
    if (error_) return Err(*error_);
    current_ = state;
    sent_.push_back(std::move(message));
    expectations_.push_back(expected);
    return {};
  }

  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::optional<PeldaState> current_;
  std::vector<PeldaStateUpdate> sent_;
  std::vector<std::optional<PeldaState>> expectations_;
  std::optional<std::string> error_;
  std::function<void(const PeldaStateUpdate&)> on_send_;
};

// Journals "keepawake on" / "keepawake off" with the reason.
class FakeKeepAwake : public keepawake_utils::KeepAwakeState {
 public:
  explicit FakeKeepAwake(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Status update(bool display, bool idle, bool sleep, std::string_view reason) override {
    const bool all = display && idle && sleep;
    // Any mix of the three flags is journalled as "partial": display and idle without sleep is
    // neither all nor none.
    const bool none = !display && !idle && !sleep;
    journal_->add(std::string("keepawake ") +
                  (all    ? "on"
                   : none ? "off"
                          : "partial") +
                  " " + std::string(reason));
    // The attempt is in the journal even when it fails, and the error stays until the test resets
    // it.
    if (error_) return Err(*error_);
    return {};
  }
  std::optional<std::string> error_;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeDeviceManager : public services::device_manager::DeviceManager {
 public:
  explicit FakeDeviceManager(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  boost::asio::awaitable<void> start_monitoring() override {
    // Only counted, whereas a stop also goes into the journal, where its place among the other
    // steps can be checked.
    ++starts_;
    co_return;
  }
  void stop_monitoring() override {
    ++stops_;
    journal_->add("monitor stop");
  }
  Result<records::DeviceInfo> default_input_device() override {
    std::lock_guard lock(mutex_);
    if (!default_device_) return Err(std::string("No default input device"));
    return *default_device_;
  }
  Result<std::vector<records::DeviceInfo>> list_input_devices() override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  // The any holds a FakeDeviceManager*, and any_cast succeeds only with exactly that pointer type.
  std::any as_any() override { return this; }

  void set_default(std::optional<records::DeviceInfo> device) {
    std::lock_guard lock(mutex_);
    default_device_ = std::move(device);
    // The list is rebuilt to hold just the default device. Without a value, default_input_device()
    // gives an error while list_input_devices() succeeds with an empty list.
    devices_.clear();
    if (default_device_) devices_.push_back(*default_device_);
  }
  int starts() const { return starts_; }
  int stops() const { return stops_; }

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex mutex_;
  std::optional<records::DeviceInfo> default_device_;
  std::vector<records::DeviceInfo> devices_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

}  // namespace desktop::fakes
