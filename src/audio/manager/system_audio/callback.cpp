/*
 * Carries system audio from a loopback source through a resampler into the chunk queue, and moves
 * it to another output when the default changes or the stream fails. Starting opens a source and
 * spawns a poller coroutine; each of its rounds drains the source, takes in a finished reopen,
 * checks the default output and parks if there is nothing more to do. Reopens and output checks
 * run on the blocking pool and wake the poller through the wakeup it shares with the source and
 * the stop channel. A process-wide slot keeps the stop sender, by which a second start is
 * recognised and a stop reaches the poller.
 */
#include "audio/manager/system_audio/callback.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/throttle.h"
#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager::system_audio {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::system_audio::callback";
runtime::OccurrenceCounter g_resampler_errors;

}  // namespace

void reset_occurrence_counters() {
  g_resampler_errors.reset();
}

Result<std::shared_ptr<SharedResampler>> create_system_audio_resampler(
    const ResamplerConfig& config) {
  auto resampler = FftResampler::create(config.input_rate, config.output_rate, config.chunk_size);
  if (!resampler) return Err("Failed to create system audio resampler: " + resampler.error());
  log::info(kTarget, "System audio resampler: {}Hz -> {}Hz, output chunk size: {}",
            config.input_rate, config.output_rate, config.chunk_size);
  auto shared = std::make_shared<SharedResampler>();
  shared->resampler = std::move(resampler).value();
  return shared;
}

namespace {

Result<std::shared_ptr<SharedResampler>> resampler_for(const SystemAudioSource& source) {
  const std::uint32_t rate = source.sample_rate();
  // A source that reports rate 0 is taken as 48000 Hz. splice() assumes the same figure, and the
  // two must agree.
  return create_system_audio_resampler(
      {kResamplerChunkSize, rate == 0 ? 48000 : rate, kTargetSampleRate});
}

}  // namespace

Result<std::size_t> resample_system_audio(SharedResampler& resampler, std::span<const float> block,
                                          std::size_t n, std::span<float> output) {
  // Kept per thread so that its capacity is reused from block to block. The copy is cut to the
  // first n samples, or to the whole block when n is larger.
  thread_local std::vector<float> staged;
  staged.assign(block.begin(), block.begin() + std::ptrdiff_t(std::min(n, block.size())));
  std::lock_guard lock(resampler.mutex);
  return resampler.resampler->process(staged, output);
}

std::pair<PollerStopSender, PollerStopReceiver> poller_stop_channel() {
  auto state = std::make_shared<PollerStopSender::State>();
  return {PollerStopSender(state), PollerStopReceiver(state)};
}

bool PollerStopSlot::active() {
  std::lock_guard lock(mutex_);
  // A poller that ended without being stopped leaves its sender here. Dropping it lets the next
  // start go ahead instead of being answered as already running.
  if (sender_ && !sender_->receiver_alive()) sender_.reset();
  return sender_.has_value();
}

void PollerStopSlot::put(PollerStopSender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

std::optional<PollerStopSender> PollerStopSlot::take() {
  std::lock_guard lock(mutex_);
  // Empties the slot in the same locked step, so of two stops only one gets the sender.
  return std::exchange(sender_, std::nullopt);
}

PollerStopSlot& poller_stop_slot() {
  static PollerStopSlot slot;
  return slot;
}

SystemAudioDrain::SystemAudioDrain(std::shared_ptr<SharedResampler> resampler,
                                   ChunkSenderPtr sys_tx)
    : sys_tx_(std::move(sys_tx)) {
  // Sets the buffers up along with the resampler, which must not be null: its mutex is locked at
  // once.
  replace_resampler(std::move(resampler));
}

void SystemAudioDrain::replace_resampler(std::shared_ptr<SharedResampler> resampler) {
  resampler_ = std::move(resampler);
  std::lock_guard lock(resampler_->mutex);
  needed_ = resampler_->resampler->input_frames_next();
  read_block_.assign(needed_, 0.0f);
  output_.assign(resampler_->resampler->output_frames_max(), 0.0f);
  // Carried samples not yet read are dropped here, so what splice() carried over survives only if
  // the resampler is kept.
  carry_.clear();
  carry_.reserve(2 * needed_);
  carry_at_ = 0;
}

// Sends as many whole blocks as are buffered and answers whether it took one up. Carried samples
// fill the front of a block and the source the rest: with 1024 needed and 300 carried, 724 are
// read. A resampler or send failure costs that block only, and the loop goes on.
bool SystemAudioDrain::drain(SystemAudioSource& source) {
  bool took = false;
  while (source.available() >= needed()) {
    took = true;
    const std::size_t carried = std::min(carry_.size() - carry_at_, needed_);
    std::copy_n(carry_.begin() + std::ptrdiff_t(carry_at_), carried, read_block_.begin());
    carry_at_ += carried;
    // Cleared only once fully read; until then carry_at_ marks where the next block continues.
    if (carry_at_ == carry_.size()) {
      carry_.clear();
      carry_at_ = 0;
    }
    const std::size_t n =
        carried + source.read_samples(std::span<float>(read_block_).subspan(carried));
    if (n < needed_) break;  // stopped underneath us
    {
      std::lock_guard lock(resampler_->mutex);
      output_.resize(resampler_->resampler->output_frames_max(), 0.0f);
    }
    auto produced = resample_system_audio(*resampler_, read_block_, n, output_);
    if (!produced) {
      if (auto count = g_resampler_errors.record()) {
        log::error(kTarget, "System audio resampler error (occurrence {}): {}", *count,
                   produced.error());
      }
      continue;
    }
    if (produced.value() == 0) continue;
    // Does not wait for room: a chunk the queue refuses is lost, and the source keeps being
    // emptied.
    auto sent = sys_tx_->try_send(std::span<const float>(output_).first(produced.value()));
    if (!sent && send_failed_.first()) {
      log::warn(kTarget, "❌ Failed to send system audio chunk: {} ({} samples)",
                send_error_text(sent.error()), produced.value());
      if (sent.error() == ChunkSendError::Closed) {
        log::error(kTarget, "🔧 SYSTEM AUDIO CHANNEL RECEIVER DROPPED - sys_rx was dropped!");
      }
    }
  }
  return took;
}

// Joins a fresh source to the old one without repeating or losing time, the old one's unread
// samples being the measure. Fresh audio beyond that span was already sent from the old output and
// is skipped; if the fresh source has less, the old one's oldest samples make up the difference.
SystemAudioDrain::Splice SystemAudioDrain::splice(SystemAudioSource& old,
                                                  SystemAudioSource& fresh) {
  auto rate = [](const SystemAudioSource& s) {
    return s.sample_rate() == 0 ? 48000.0 : double(s.sample_rate());
  };
  const std::size_t held = old.available();
  // The old backlog expressed in samples of the fresh rate, rounded: 4800 held at 48000 Hz is 0.1
  // s, so 4410 are kept at 44100 Hz. With 6000 buffered, 1590 are skipped.
  const auto keep = std::size_t(double(held) / rate(old) * rate(fresh) + 0.5);
  const std::size_t buffered = fresh.available();
  Splice done;
  std::size_t skip = buffered > keep ? buffered - keep : 0;
  // read_block_ serves as scratch space for the samples thrown away. A read that yields nothing
  // ends the loop, so it cannot spin on an empty source.
  while (skip > 0 && !read_block_.empty()) {
    const std::size_t n =
        fresh.read_samples(std::span<float>(read_block_).first(std::min(skip, read_block_.size())));
    if (n == 0) break;
    skip -= n;
    done.skipped += n;
  }
  // Only at equal rates, because carried and fresh samples share one block and one resampler. With
  // 4800 held and 1000 buffered, the old source's first 3800 go ahead of the fresh 1000.
  if (buffered < held && rate(old) == rate(fresh)) {
    const std::size_t at = carry_.size();
    carry_.resize(at + held - buffered);
    done.carried = old.read_samples(std::span<float>(carry_).subspan(at));
    // Cut back to what was really read, so no zero padding is played as audio.
    carry_.resize(at + done.carried);
  }
  return done;
}

Status start_system_audio(std::shared_ptr<platform::AudioHost> host, ChunkSenderPtr sys_tx,
                          std::shared_ptr<services::event_bus::EventBus> event_bus,
                          runtime::Runtime& runtime, runtime::Clock& clock) {
  // A start while a poller is active counts as success and leaves that poller as it is.
  if (poller_stop_slot().active()) {
    log::info(kTarget, "System audio already running (poller active)");
    return {};
  }
  auto [stop_tx, stop_rx] = poller_stop_channel();
  auto source = create_system_audio_source(*host, 0, stop_rx.wakeup());
  if (!source) return Err(source.error().to_string());
  auto resampler = resampler_for(*source.value());
  if (!resampler) return Err(std::move(resampler).error());  // the source is dropped here
  // Filled only once source and resampler exist, so a failed start leaves the slot empty, and
  // before the spawn, so a stop right after the start finds the sender.
  poller_stop_slot().put(std::move(stop_tx));
  runtime.spawn(poll_system_audio(std::move(source).value(), std::move(resampler).value(),
                                  std::move(stop_rx), std::move(sys_tx), std::move(event_bus),
                                  {std::move(host), &runtime, &clock}));
  log::info(kTarget, "System audio capture started");
  return {};
}

// Only signals and does not wait: the poller sees the request at the top of a round and releases
// its source itself. Without a sender in the slot this does nothing.
void stop_system_audio() {
  if (auto sender = poller_stop_slot().take()) sender->send();
}

namespace {

using OpenOutcome = Result<std::unique_ptr<SystemAudioSource>, AudioError>;

// One device call at a time on the runtime's blocking pool, its outcome kept for the poller; the
// poller's wake-up is written once it can be taken, so a switch of output goes on at once rather
// than at the poller's next look.
template <class T>
class BlockingCall {
 public:
  BlockingCall(runtime::Runtime& runtime, std::shared_ptr<const Wakeup> wakeup)
      : runtime_(&runtime), wakeup_(std::move(wakeup)) {}

  bool busy() const { return slot_ != nullptr; }

  template <class F>
  void start(F f) {
    // The slot is shared with the worker, which can still store its outcome if this object goes
    // away first. A caller checks busy() before starting, since a new slot replaces the one being
    // waited for.
    auto slot = std::make_shared<Slot>();
    slot_ = slot;
    handle_ = runtime_->spawn_blocking([slot, wakeup = wakeup_, f = std::move(f)]() mutable {
      // Runs outside the lock, so take() never waits for a device call. If it throws, nothing is
      // stored and no wake-up is written; take() then learns of the end from the handle.
      T value = f();
      {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
      }
      wakeup->notify();
    });
  }

  // The outcome once the call ended (an error text when it threw or never ran); nothing while it
  // runs.
  std::optional<Result<T>> take() {
    if (!slot_) return std::nullopt;
    if (auto value = taken()) return Result<T>(std::move(*value));
    // A wait of zero only looks: abandoned here means the call has not ended yet.
    auto ended = handle_.wait_for(std::chrono::nanoseconds(0));
    if (!ended.ok() && ended.error().kind == runtime::JoinError::Kind::abandoned) {
      return std::nullopt;  // still running
    }
    // Its value may have come between the two looks.
    if (auto value = taken()) return Result<T>(std::move(*value));
    // Frees the object after a failure too, otherwise busy() would stay true and no further call
    // would start.
    slot_.reset();
    return Result<T>(Err(ended.ok() ? std::string("no outcome") : ended.error().message));
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
  };

  std::optional<T> taken() {
    std::optional<T> value;
    {
      // The lock ends before slot_ is reset, because the mutex lives inside the slot and could be
      // destroyed while still held.
      std::lock_guard lock(slot_->mutex);
      value.swap(slot_->value);
    }
    if (value) slot_.reset();
    return value;
  }

  runtime::Runtime* runtime_;
  std::shared_ptr<const Wakeup> wakeup_;
  std::shared_ptr<Slot> slot_;
  runtime::JoinHandle<void> handle_;
};

// Reopens the loopback off the runtime: device calls may wait on the server.
class Reopener {
 public:
  // opening_ takes the runtime from the member context_, as the parameter has been moved from by
  // then. This relies on context_ being declared before opening_.
  Reopener(PollerContext context, std::shared_ptr<const Wakeup> wakeup)
      : context_(std::move(context)), wakeup_(wakeup), opening_(*context_.runtime, wakeup) {}

  bool busy() const { return opening_.busy(); }
  bool due(runtime::Clock::time_point now) const { return !busy() && now >= retry_at_; }

  void start() {
    opening_.start([host = context_.host, wakeup = wakeup_]() {
      return OpenOutcome(create_system_audio_source(*host, 0, wakeup));
    });
  }

  // The reopened source once the open has finished; nothing while it runs or when it failed (a
  // retry is then due after the check interval).
  std::unique_ptr<SystemAudioSource> finished(runtime::Clock::time_point now) {
    auto outcome = opening_.take();
    if (!outcome) return nullptr;
    std::string error;
    // Two layers can fail: the outer result when the call itself threw or never ran, the inner one
    // when the device could not be opened. Both lead to the same retry.
    if (!outcome->ok()) {
      error = outcome->error();
    } else if (!outcome->value().ok()) {
      error = outcome->value().error().to_string();
    } else {
      failures_.reset();
      return std::move(*outcome).value().value();
    }
    // Only due() observes this wait; a change of the default output starts a reopen without it.
    retry_at_ = now + kOutputCheckInterval;
    if (auto n = failures_.record()) {
      log::warn(kTarget, "⚠️ System audio could not be reopened (attempt {}): {}", *n, error);
    }
    return nullptr;
  }

 private:
  PollerContext context_;
  std::shared_ptr<const Wakeup> wakeup_;
  BlockingCall<OpenOutcome> opening_;
  runtime::Clock::time_point retry_at_{};
  runtime::OccurrenceCounter failures_;
};

// Asks the device layer, off the runtime, which output is the default now: whenever the server
// noted a change, where the host passes its notices on (each wakes the poller), else every check
// interval. Each check also sets up the watch of those notices again when it was lost.
class OutputWatch {
 public:
  OutputWatch(PollerContext context, std::shared_ptr<const Wakeup> wakeup)
      : context_(std::move(context)), checking_(*context_.runtime, wakeup) {
    context_.host->wake_on_output_change([wakeup] { wakeup->notify(); });
  }
  // Takes the callback back from the host, which would otherwise go on notifying a wakeup whose
  // poller has ended.
  ~OutputWatch() { context_.host->wake_on_output_change({}); }
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // The default output's id when a check has finished; starts one when one is due.
  std::optional<std::string> poll(runtime::Clock::time_point now) {
    // A round either collects a check or starts one, not both. A check that failed leaves
    // notified_ as it was.
    if (checking_.busy()) {
      auto outcome = checking_.take();
      if (!outcome || !outcome->ok()) return std::nullopt;
      notified_ = outcome->value().notified;
      if (!outcome->value().output.empty()) return std::move(outcome->value().output);
      return std::nullopt;
    }
    const std::uint64_t changes = context_.host->output_changes();
    // With notices working, only a changed count makes a check due: seen_ 4 against 5 now starts
    // one. Without them the time alone decides, as it does for the first check.
    const bool due = notified_ ? changes != seen_ : now >= next_;
    if (due) {
      // Read before the check: a notice that comes during it brings another.
      seen_ = changes;
      next_ = now + kOutputCheckInterval;
      checking_.start([host = context_.host]() -> Checked {
        // The watch is set up before the default is read, so that a change between the two is
        // noted and leads to another check.
        const bool notified = host->watch_output_changes();
        auto device = host->default_output_device();
        // An empty id stands for no device or no known id, and poll() reports neither as an
        // output.
        return {notified, device ? device->id().value_or("") : ""};
      });
    }
    return std::nullopt;
  }

 private:
  struct Checked {
    bool notified = false;
    std::string output;
  };
  PollerContext context_;
  BlockingCall<Checked> checking_;
  runtime::Clock::time_point next_{};
  bool notified_ = false;
  std::uint64_t seen_ = 0;
};

}  // namespace

boost::asio::awaitable<void> poll_system_audio(
    std::unique_ptr<SystemAudioSource> source, std::shared_ptr<SharedResampler> resampler,
    PollerStopReceiver stop, ChunkSenderPtr sys_tx,
    std::shared_ptr<services::event_bus::EventBus> event_bus, PollerContext context) {
  // The context holds the clock and the runtime as plain pointers, so both must outlive this
  // coroutine.
  runtime::Clock& clock = *context.clock;
  SystemAudioDrain drain(std::move(resampler), std::move(sys_tx));
  runtime::RateLimiter overflow_limiter(std::chrono::seconds(30), [&clock] { return clock.now(); });
  std::uint64_t dropped_logged = 0;
  Reopener reopener(context, stop.wakeup());
  OutputWatch output_watch(context, stop.wakeup());
  // Registered once: a park is then one read, not a descriptor set up and torn down each time.
  WakeupPark park(*stop.wakeup(), co_await boost::asio::this_coro::executor);
  for (;;) {
    if (stop.stop_requested()) {
      log::info(kTarget, "Received stop signal for system audio polling task");
      log::info(kTarget, "System audio polling task ended");
      source.reset();
      event_bus.reset();
      co_return;
    }
    // Drained before failed() is looked at, so whole blocks that a broken stream had buffered are
    // still sent.
    const bool took = source && drain.drain(*source);
    const auto now = clock.now();
    if (source && source->dropped_samples() != dropped_logged) {
      if (auto verdict = overflow_limiter.check(); verdict.allowed) {
        // Moves only when a line is logged, so drops noticed while the limiter is quiet stay
        // pending for a later line.
        dropped_logged = source->dropped_samples();
        log::warn(kTarget, "⚠️ System audio buffer full: {} samples dropped so far",
                  dropped_logged);
      }
    }
    if (source && source->failed()) {
      log::warn(kTarget, "🔄 System audio stream failed; reopening on the default output");
      source.reset();
    }
    if (auto reopened = reopener.finished(now)) {
      log::info(kTarget, "✅ System audio reopened on {}", reopened->device_id());
      if (source) {
        // Needs both sources alive, hence before the old one is replaced below. After a failure
        // there is no old source and nothing to join.
        const auto joined = drain.splice(*source, *reopened);
        log::info(kTarget,
                  "System audio on {} joins the previous output's time: {} samples it buffered "
                  "while opening were already covered, {} of the previous output's go first",
                  reopened->device_id(), joined.skipped, joined.carried);
      }
      // At an unchanged rate the resampler stays, and with it the samples splice() just carried
      // over.
      if (!source || reopened->sample_rate() != source->sample_rate()) {
        if (auto r = resampler_for(*reopened)) drain.replace_resampler(std::move(r).value());
      }
      source = std::move(reopened);
    }
    // Polled every round, even without a source, so that a finished check is collected. The old
    // source stays in use while the new one opens, which keeps audio flowing during the switch.
    if (auto output = output_watch.poll(now); output && source && !source->device_id().empty() &&
                                              *output != source->device_id() && !reopener.busy()) {
      log::info(kTarget, "🔄 Default output changed: {} -> {}; system audio follows",
                source->device_id(), *output);
      reopener.start();
    }
    // Covers a stream that failed in this round as well as the retries after a failed reopen.
    if (!source && reopener.due(now)) reopener.start();
    // After taking a block it goes round again before parking, since more may have arrived
    // meanwhile. Otherwise the source is told how many samples should wake it, and a refusal also
    // skips the park.
    if (took || (source && !source->wake_when(drain.needed()))) continue;
    // Parked until the next block is buffered, rather than a look every poll interval: those
    // wake-ups cost more than the work. Without a source (a reopen under way) it looks again
    // every poll interval.
    auto woken = park.wait(clock, source ? kSystemAudioLongestPark : kSystemAudioPollInterval);
    // Only a cancelled poller sees its own park aborted.
    if (const auto error = co_await std::move(woken)) throw boost::system::system_error(error);
  }
}

}  // namespace desktop::audio::manager::system_audio
