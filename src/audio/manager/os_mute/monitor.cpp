/*
 * Follows the OS mute state of one audio endpoint on its own thread, writes it to CaptureState and
 * publishes changes on the event bus. Requests from the owner and changes from the endpoint's
 * callback meet in one queue, so the endpoint and the tracker are touched by that thread alone. A
 * binding that fails is tried again with a growing wait until it succeeds or is replaced or
 * removed. A report counts only while the stop flag is down and no later monitor has raised
 * mute_generation.
 */
#include "audio/manager/os_mute/monitor.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <variant>

#include "runtime/log.h"
#include "runtime/throttle.h"
#include "services/event_bus/event_bus.h"

using desktop::records::CaptureState;

namespace desktop::audio::manager::os_mute {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::os_mute::monitor";

struct Bind {
  std::optional<std::string> endpoint_id, device_name;
};
struct Unbind {};
struct MuteChanged {
  // The number of the binding that produced the change; the thread drops it when another binding
  // has since taken over.
  std::uint64_t epoch;
  bool muted;
};
struct Stop {};
using Message = std::variant<Bind, Unbind, MuteChanged, Stop>;

std::string shown(const std::optional<std::string>& name) {
  return name.value_or("system default");
}

}  // namespace

// Unbounded: neither the change callback nor the worker ever waits on it.
struct OsMuteMonitor::Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Message> queue;
  bool receiver_gone = false;
  // Fulfilled by the thread as its last step. It gives stop() something to wait on with a time
  // limit, which std::thread::join() does not offer.
  std::promise<void> ended;

  void send(Message m) {
    std::lock_guard lock(mutex);
    // Once the thread has closed the channel, later messages are dropped, so a late callback
    // cannot fill a queue that nobody reads.
    if (receiver_gone) return;
    queue.push_back(std::move(m));
    ready.notify_one();
  }
  Message recv() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty(); });
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  }
  std::optional<Message> recv_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    // An empty result means the time ran out, which the thread takes as the moment to retry the
    // binding.
    if (!ready.wait_for(lock, wait, [&] { return !queue.empty(); })) return std::nullopt;
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  }
  void close() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    queue.clear();
  }
};

namespace {

struct MuteReporter {
  std::shared_ptr<services::event_bus::EventBus> event_bus;
  std::shared_ptr<CaptureState> capture_state;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::uint64_t generation;

  void report_mute_change(const std::optional<MuteReport>& report) const {
    if (!report) return;
    // The lock is held across the checks, the write and the publish. A newer monitor therefore
    // cannot raise the generation between the check and the write and have its fresh os_muted
    // overwritten.
    auto state = capture_state->lock();
    if (stop_flag->load() || state->mute_generation != generation) return;
    state->os_muted = report->muted;
    if (report->muted) {
      log::warn(kTarget, "🔇 OS mute ON (\"{}\")", shown(report->device_name));
      event_bus->publish(records::CaptureInputMuted{report->device_name});
    } else {
      log::info(kTarget, "🔊 OS mute OFF");
      event_bus->publish(records::CaptureInputUnmuted{});
    }
  }
};

// The arguments are owned copies, so the thread can outlive the OsMuteMonitor when stop() or the
// destructor detaches it.
void thread_body(std::shared_ptr<MuteEndpointFactory> factory,
                 std::shared_ptr<OsMuteMonitor::Channel> channel, MuteReporter reporter) {
  pthread_setname_np(pthread_self(), "os-mute-monitor");
  std::unique_ptr<MuteEndpoint> endpoint;
  runtime::OccurrenceCounter source_failures, bind_failures;
  // The endpoint source, made again on a retry when it could not be made before (the audio
  // server did not answer when the capture started).
  auto make_endpoint = [&] {
    if (endpoint) return true;
    if (auto made = (*factory)()) {
      endpoint = std::move(made).value();
      return true;
    } else if (auto n = source_failures.record(); n && *n == 1) {
      log::warn(kTarget, "OS mute monitor has no endpoint source, mute will not be detected: {}",
                made.error());
    } else if (n) {
      log::warn(kTarget, "OS mute monitor endpoint source still failing (attempt {}): {}", *n,
                made.error());
    }
    return false;
  };
  // A failure here is not final: attach() calls make_endpoint() again, and it returns at once when
  // the endpoint already exists.
  make_endpoint();
  MuteTracker tracker;
  std::optional<std::string> bound_name;
  std::uint64_t bind_epoch = 0;
  // The endpoint's callback holds the channel weakly, so it does not keep it alive, and a change
  // that comes after the channel is gone is ignored.
  std::weak_ptr<OsMuteMonitor::Channel> weak = channel;
  // The binding asked for that is not set up yet, retried with a growing wait.
  std::optional<Bind> pending;
  auto retry_wait = OsMuteMonitor::kRetryFirst;

  // Sets up the binding of the current epoch; its state, Undetermined when it failed.
  auto attach = [&](const Bind& bind, bool retrying) {
    if (!make_endpoint()) return EndpointMuteState::Undetermined;
    // Copied so that the callback keeps the number of its own binding when bind_epoch moves on.
    const std::uint64_t epoch = bind_epoch;
    auto attached = endpoint->attach(bind.endpoint_id, [weak, epoch](bool muted) {
      if (auto c = weak.lock()) c->send(MuteChanged{epoch, muted});
    });
    if (attached) {
      if (retrying)
        log::info(kTarget, "OS mute monitor bound \"{}\" on a retry", shown(bind.device_name));
      return attached.value() ? EndpointMuteState::Muted : EndpointMuteState::Unmuted;
    }
    if (auto n = bind_failures.record())
      log::warn(kTarget, "OS mute monitor could not bind \"{}\": {}", shown(bind.device_name),
                attached.error());
    return EndpointMuteState::Undetermined;
  };

  for (;;) {
    std::optional<Message> received;
    if (pending) {
      received = channel->recv_for(retry_wait);
      if (!received) {
        auto state = attach(*pending, true);
        if (state != EndpointMuteState::Undetermined) {
          reporter.report_mute_change(tracker.observe(state, pending->device_name));
          pending.reset();
        } else {
          // Each failed retry doubles the wait up to kRetryMax: a first wait of w is followed by
          // 2w, then 4w. A new Bind sets it back to kRetryFirst.
          retry_wait = std::min(retry_wait * 2, OsMuteMonitor::kRetryMax);
        }
        continue;
      }
    } else {
      received = channel->recv();
    }
    Message& message = *received;
    if (auto* bind = std::get_if<Bind>(&message)) {
      bound_name.reset();
      // Raised before attach(), so the new callback carries the new number. If the epoch goes from
      // 3 to 4, a change still queued with 3 fails the comparison below and cannot be taken for
      // the new endpoint's state.
      ++bind_epoch;
      pending.reset();
      retry_wait = OsMuteMonitor::kRetryFirst;
      bind_failures.reset();
      auto state = attach(*bind, false);
      if (state == EndpointMuteState::Undetermined) pending = *bind;
      reporter.report_mute_change(tracker.observe(state, bind->device_name));
      bound_name = bind->device_name;
    } else if (std::holds_alternative<Unbind>(message)) {
      bound_name.reset();
      pending.reset();
      if (endpoint) endpoint->detach();
      reporter.report_mute_change(tracker.observe(EndpointMuteState::Undetermined, std::nullopt));
      // Changes from the removed binding may still be queued behind this message; the new number
      // makes them stale.
      ++bind_epoch;
    } else if (auto* changed = std::get_if<MuteChanged>(&message)) {
      if (changed->epoch != bind_epoch) continue;  // from an earlier binding
      reporter.report_mute_change(tracker.observe(
          changed->muted ? EndpointMuteState::Muted : EndpointMuteState::Unmuted, bound_name));
    } else {
      // The endpoint is detached and destroyed before `ended` is set, so when stop() sees the
      // promise in time, the endpoint is already gone.
      if (endpoint) {
        endpoint->detach();
        endpoint.reset();
      }
      log::info(kTarget, "OS mute monitor stopped");
      channel->close();
      channel->ended.set_value();
      return;
    }
  }
}

}  // namespace

// Undetermined counts as not muted. Muted on "A" reports once and a repeat gives nothing, Muted on
// "B" reports again because the name differs, and Undetermined then gives a single unmuted report.
std::optional<MuteReport> MuteTracker::observe(EndpointMuteState state,
                                               const std::optional<std::string>& name) {
  if (state == EndpointMuteState::Muted) {
    if (muted_ && name_ == name) return std::nullopt;
    muted_ = true;
    name_ = name;
    return MuteReport{true, name};
  }
  if (!muted_) return std::nullopt;
  muted_ = false;
  name_.reset();
  return MuteReport{false, std::nullopt};
}

std::unique_ptr<OsMuteMonitor> OsMuteMonitor::start(
    std::shared_ptr<MuteEndpointFactory> factory,
    std::shared_ptr<services::event_bus::EventBus> event_bus,
    std::shared_ptr<CaptureState> capture_state) {
  auto monitor = std::unique_ptr<OsMuteMonitor>(new OsMuteMonitor());
  monitor->channel_ = std::make_shared<Channel>();
  monitor->stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  monitor->capture_state_ = capture_state;
  {
    auto state = capture_state->lock();
    // Raising the generation under the lock shuts out an earlier monitor: its reports and its
    // clear_if_current() no longer match, so the false written next is not overwritten by it.
    monitor->generation_ = ++state->mute_generation;
    state->os_muted = false;
  }
  MuteReporter reporter{std::move(event_bus), capture_state, monitor->stop_flag_,
                        monitor->generation_};
  try {
    monitor->thread_.emplace(thread_body, std::move(factory), monitor->channel_,
                             std::move(reporter));
  } catch (const std::system_error& e) {
    log::error(kTarget, "OS mute monitor thread failed to start: {}", e.what());
    // The monitor is returned even without a thread. With the channel closed, bind() and unbind()
    // do nothing, and stop() finds no thread to wait for.
    monitor->channel_->close();
  }
  return monitor;
}

void OsMuteMonitor::bind(std::optional<std::string> endpoint_id,
                         std::optional<std::string> device_name) {
  channel_->send(Bind{std::move(endpoint_id), std::move(device_name)});
}

void OsMuteMonitor::unbind() {
  channel_->send(Unbind{});
}

void OsMuteMonitor::clear_if_current() {
  auto state = capture_state_->lock();
  if (state->mute_generation == generation_) state->os_muted = false;
}

void OsMuteMonitor::stop() {
  channel_->send(Stop{});
  if (thread_) {
    std::thread thread = std::move(*thread_);
    // Emptied first, so the destructor or a second stop() does not deal with the same thread
    // again.
    thread_.reset();
    auto ended = channel_->ended.get_future();
    if (ended.wait_for(kStopWait) == std::future_status::ready) {
      thread.join();
    } else {
      log::warn(kTarget, "OS mute monitor abandoned after {}s: the endpoint did not unbind",
                kStopWait.count());
      thread.detach();
    }
  }
  // The flag must go up before the clear. The reporter checks it under the state's lock, so a late
  // report either lands before the clear and is wiped, or sees the flag and is dropped.
  stop_flag_->store(true);
  clear_if_current();
}

OsMuteMonitor::~OsMuteMonitor() {
  // No thread means that stop() has run or the start failed. Otherwise the destructor does not
  // wait: the thread is detached and ends when it reads Stop.
  if (!thread_) return;
  thread_->detach();
  channel_->send(Stop{});
  stop_flag_->store(true);
  clear_if_current();
}

}  // namespace desktop::audio::manager::os_mute
