/*
 * Captures audio and follows mute and output changes through PulseAudio's asynchronous API, made
 * to look synchronous. A Connection runs a loop on its own thread; callers take its lock, start an
 * operation and sleep in wait() until a callback signals or a Deadline fires. PulseHost keeps one
 * connection for queries and capture streams and opens separate ones for output changes and for
 * each mute watcher. Devices are snapshots that build a PulseInputStream, which delivers blocks on
 * the loop thread after play(). Code on a loop thread must not wait for the server or release that
 * thread's connection.
 */
#include "platform/linux/pulse_audio_device.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "runtime/log.h"
#include "runtime/throttle.h"

namespace desktop::platform::linux {
namespace {

// Locks the threaded main loop unless the caller is the loop thread, which holds it already.
class LoopLock {
 public:
  // The thread is tested once and the answer kept, so the destructor unlocks exactly when the
  // constructor locked. PulseAudio forbids locking from the loop thread, so callbacks can reach
  // code that uses this class only because of this test.
  explicit LoopLock(pa_threaded_mainloop* loop)
      : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
    if (held_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
  bool held_;
};

// Wakes a wait on the loop once a time limit has passed. Created and freed with the loop lock
// held; its callback runs on the loop thread, under the same lock.
class Deadline {
 public:
  Deadline(pa_context* ctx, pa_threaded_mainloop* loop, std::chrono::milliseconds limit)
      : loop_(loop), api_(pa_threaded_mainloop_get_api(loop)) {
    // The time event wants an absolute time on PulseAudio's own clock, in microseconds: a limit of
    // 250 ms is 250,000 added to the present reading.
    const auto usec =
        pa_usec_t(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    event_ = pa_context_rttime_new(ctx, pa_rtclock_now() + usec, on_time, this);
  }
  ~Deadline() {
    if (event_) api_->time_free(event_);
  }
  // The time event keeps a pointer to this object, so a copy would leave it pointing at the wrong
  // one.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool passed() const { return passed_; }

 private:
  static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
    auto* self = static_cast<Deadline*>(ud);
    self->passed_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

// One server connection: a threaded main loop and its context.
class Connection {
 public:
  using LostCallback = std::function<void()>;

  // Returns a connection only once it is ready. The state callback is set before connecting, so no
  // change of state goes unsignalled. On a failed return the destructor undoes whatever was built,
  // which is why it tests each part.
  static Result<std::shared_ptr<Connection>> open(const std::string& client_name,
                                                  std::chrono::milliseconds timeout) {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->timeout_ = timeout;
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Err(std::string("pa_threaded_mainloop_new failed"));
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
    if (!c->ctx_) return Err(std::string("pa_context_new failed"));
    pa_context_set_state_callback(c->ctx_, on_state, c.get());
    // With PA_CONTEXT_NOAUTOSPAWN a missing server is an error; none is started.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(fmt::format("connect: {}", pa_strerror(pa_context_errno(c->ctx_))));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return Err(std::string("pa_threaded_mainloop_start failed"));
    }
    c->started_ = true;
    // Declared after `c`, and `deadline` after this: on an early return the timer is freed under
    // the lock, then the lock is released, then the connection is closed, the order these need.
    LoopLock lock(c->loop_);
    Deadline deadline(c->ctx_, c->loop_, timeout);
    for (;;) {
      // Tested before the first wait, because the context may have become ready before the lock
      // was taken and a past signal is not remembered.
      const pa_context_state_t state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return Err(fmt::format("connect: {}", pa_strerror(pa_context_errno(c->ctx_))));
      }
      if (deadline.passed()) return Err(c->timed_out("connect"));
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    // The callbacks are cleared before disconnecting, since the disconnect itself moves the
    // context to PA_CONTEXT_TERMINATED and would be reported as a loss. The lock ends with the
    // inner block: pa_threaded_mainloop_stop() waits for the loop thread and would deadlock if it
    // were still held.
    if (ctx_) {
      {
        LoopLock lock(loop_);
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
      }
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool alive() const {
    LoopLock lock(loop_);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  std::string last_error() const {
    // PulseAudio records no error for a limit kept on this side, so a timeout is told from the
    // flag.
    if (timed_out_) return timed_out("server request");
    return pa_strerror(pa_context_errno(ctx_));
  }
  std::string timed_out(std::string_view what) const {
    return fmt::format("{}: the audio server did not answer within {} ms", what, timeout_.count());
  }

  // Runs on the loop thread when the server connection fails or ends; must not block.
  void on_lost(LostCallback callback) {
    LoopLock lock(loop_);
    lost_ = std::move(callback);
  }

  // Waits for an operation started under the lock, at most the time limit; the caller holds
  // the lock. A late answer is dropped with the cancelled operation.
  bool wait(pa_operation* op) {
    // PulseAudio calls give null when a request cannot be started; taking it here lets callers
    // pass their result straight in.
    if (!op) return false;
    timed_out_ = false;
    Deadline deadline(ctx_, loop_, timeout_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) break;
      if (deadline.passed()) {
        timed_out_ = true;
        // The cancel keeps a late callback from writing into a Query on a stack frame that is
        // gone.
        pa_operation_cancel(op);
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // Read before the unref, which may free the operation. A cancelled operation is not DONE, so a
    // timeout gives false.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;

  static void on_state(pa_context* ctx, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    pa_threaded_mainloop_signal(self->loop_, 0);
    const pa_context_state_t state = pa_context_get_state(ctx);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->lost_) {
      self->lost_();
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;  // of the last wait; read and written under the loop lock
  std::chrono::milliseconds timeout_{};
  LostCallback lost_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct ServerDefaults {
  std::string sink, source;
};

// A source or sink as it was when asked. on_source() fills is_monitor and on_sink() fills
// monitor_source; the other one keeps its default.
struct NodeInfo {
  std::string name, description, monitor_source;
  pa_sample_spec sample{};
  std::uint32_t index = PA_INVALID_INDEX;
  bool is_monitor = false;
  bool muted = false;
};

template <class Info>
NodeInfo node_from(const Info* i) {
  // The server's record is valid only during the callback, so its strings are copied, null ones as
  // empty.
  NodeInfo n;
  n.name = i->name ? i->name : "";
  n.description = i->description ? i->description : "";
  n.sample = i->sample_spec;
  n.index = i->index;
  n.muted = i->mute != 0;
  return n;
}

// Where an answer is gathered: it lives on the asker's stack and is filled on the loop thread
// while the asker sleeps in wait().
struct Query {
  Connection* conn;
  std::vector<NodeInfo> nodes;
  std::optional<ServerDefaults> defaults;
};

// Called once for each source with eol 0 and once more at the end with eol set and no record; a
// name the server does not know brings just the final call.
void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* q = static_cast<Query*>(ud);
  if (eol == 0 && i) {
    NodeInfo n = node_from(i);
    n.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    q->nodes.push_back(std::move(n));
  }
  q->conn->signal();
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
  auto* q = static_cast<Query*>(ud);
  if (eol == 0 && i) {
    NodeInfo n = node_from(i);
    n.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
    q->nodes.push_back(std::move(n));
  }
  q->conn->signal();
}

void on_server(pa_context*, const pa_server_info* i, void* ud) {
  auto* q = static_cast<Query*>(ud);
  if (i) {
    q->defaults = ServerDefaults{i->default_sink_name ? i->default_sink_name : "",
                                 i->default_source_name ? i->default_source_name : ""};
  }
  q->conn->signal();
}

// The lock is taken before the request and held until wait() sleeps, so the answer cannot arrive,
// and its signal be missed, in between.
std::optional<ServerDefaults> query_defaults(Connection& c) {
  Query q{&c, {}, {}};
  LoopLock lock(c.loop());
  if (!c.wait(pa_context_get_server_info(c.ctx(), on_server, &q))) return std::nullopt;
  return q.defaults;
}

std::optional<NodeInfo> query_source(Connection& c, const std::string& name) {
  Query q{&c, {}, {}};
  LoopLock lock(c.loop());
  if (!c.wait(pa_context_get_source_info_by_name(c.ctx(), name.c_str(), on_source, &q))) {
    return std::nullopt;
  }
  // An unknown name can still end the operation as DONE, with no entry, so the list is tested too.
  if (q.nodes.empty()) return std::nullopt;
  return q.nodes.front();
}

std::optional<NodeInfo> query_sink(Connection& c, const std::string& name) {
  Query q{&c, {}, {}};
  LoopLock lock(c.loop());
  if (!c.wait(pa_context_get_sink_info_by_name(c.ctx(), name.c_str(), on_sink, &q))) {
    return std::nullopt;
  }
  if (q.nodes.empty()) return std::nullopt;
  return q.nodes.front();
}

// PulseAudio converts any sample type on its side: 16-bit sources are read as 16-bit, all
// others as float, so every source meets a supported callback type.
StreamConfig config_from(const pa_sample_spec& sample) {
  // A 24-bit stereo source at 48000 Hz thus gives {48000, 2, F32}; a 16-bit one gives I16 in
  // either byte order.
  const bool s16 = sample.format == PA_SAMPLE_S16LE || sample.format == PA_SAMPLE_S16BE;
  return {sample.rate, sample.channels, s16 ? SampleFormat::I16 : SampleFormat::F32};
}

class PulseInputStream : public InputStream {
 public:
  PulseInputStream(ConnectionPtr conn, DataCallback data, ErrorCallback error)
      : conn_(std::move(conn)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseInputStream() override {
    if (!stream_) return;
    // Taking the lock waits for a running callback to finish; with the callbacks cleared under it,
    // none runs on this object afterwards. It is released before conn_ goes, since dropping the
    // last reference stops the loop.
    LoopLock lock(conn_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Creates the stream paused (PA_STREAM_START_CORKED) and returns once the server has accepted
  // it; play() starts the sound. The kind of data callback picks the sample format the server
  // converts to. The loop lock is held except while waiting, so on_read() cannot meet a buffer
  // that is not yet sized.
  Status connect(const std::string& source, std::uint32_t rate, std::uint16_t channels) {
    pa_sample_spec sample{};
    sample.rate = rate;
    sample.channels = std::uint8_t(channels);
    if (std::holds_alternative<I16DataCallback>(data_)) {
      sample.format = PA_SAMPLE_S16LE;
    } else if (std::holds_alternative<F32DataCallback>(data_)) {
      sample.format = PA_SAMPLE_FLOAT32LE;
    } else {
      return Err(std::string("PulseAudio has no U16 sample format"));
    }
    if (!pa_sample_spec_valid(&sample)) {
      return Err(fmt::format("invalid sample format: {} Hz, {} channels", rate, channels));
    }
    LoopLock lock(conn_->loop());
    stream_ = pa_stream_new(conn_->ctx(), "capture", &sample, nullptr);
    if (!stream_) return Err(conn_->last_error());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    // About 10 ms per delivery, as a device period would be.
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    // For 48000 Hz stereo float, 10 ms are 480 frames of 8 bytes, so 3840 bytes. With
    // PA_STREAM_ADJUST_LATENCY the server also tunes the source's latency to this.
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample));
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return Err(conn_->last_error());
    }
    // Room for 200 ms, so a read of several fragments is still handed over as one block.
    gathered_.resize(pa_usec_to_bytes(kMaxInputBlockMillis * PA_USEC_PER_MSEC, &sample));
    frame_bytes_ = pa_frame_size(&sample);
    Deadline deadline(conn_->ctx(), conn_->loop(), conn_->timeout());
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return Err(conn_->last_error());
      if (deadline.passed()) return Err(conn_->timed_out("stream connect"));
      pa_threaded_mainloop_wait(conn_->loop());
    }
  }

  Status play() override {
    LoopLock lock(conn_->loop());
    if (!conn_->wait(pa_stream_cork(stream_, 0, on_success, this))) {
      return Err(fmt::format("uncork: {}", conn_->last_error()));
    }
    return {};
  }

 private:
  static void on_success(pa_stream*, int, void* ud) {
    static_cast<PulseInputStream*>(ud)->conn_->signal();
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    self->conn_->signal();
    // Failures before the stream is ready are returned by connect(); ready_seen_ keeps them from
    // being reported through error_ as well.
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->ready_seen_ && self->error_) {
      self->error_(self->conn_->last_error());
    }
    if (pa_stream_get_state(s) == PA_STREAM_READY) self->ready_seen_ = true;
  }

  template <class T>
  void deliver_as(const void* data, std::size_t bytes) {
    const auto& callback = std::get<std::function<void(std::span<const T>)>>(data_);
    // The span counts samples, not frames: 3840 bytes of stereo float are 960 samples, or 480
    // frames.
    if (callback) callback(std::span(static_cast<const T*>(data), bytes / sizeof(T)));
  }
  void deliver(const void* data, std::size_t bytes) {
    if (bytes == 0) return;
    if (std::holds_alternative<I16DataCallback>(data_)) {
      deliver_as<std::int16_t>(data, bytes);
    } else {
      // Float is what remains, since connect() refuses other kinds of callback.
      deliver_as<float>(data, bytes);
    }
  }

  // Everything readable now goes out as one block: the server hands fragments of a few
  // milliseconds, and every block costs the callback its fixed work. Peeked memory is valid only
  // until its drop, so it is gathered into the buffer sized at connect: nothing is allocated on
  // the loop thread.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    auto& gathered = self->gathered_;
    std::size_t held = 0;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // An empty buffer, with no data and no length, must not be dropped. A hole has a length, so
      // it goes on below to be filled with zeros and dropped.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (no data, a length) is silence of its length: the microphone keeps its time
      // against the other stream.
      const auto* in = static_cast<const std::uint8_t*>(data);
      while (bytes > 0) {
        // A full buffer goes out before more is added. With room for 76,800 bytes, a fragment of
        // 80,000 fills it, is sent as 76,800 and leaves 3200 for the next block.
        if (held == gathered.size()) {
          self->deliver(gathered.data(), held);
          held = 0;
        }
        const std::size_t n = std::min(bytes, gathered.size() - held);
        if (in) {
          std::memcpy(gathered.data() + held, in, n);
          in += n;
        } else {
          std::memset(gathered.data() + held, 0, n);
        }
        held += n;
        bytes -= n;
      }
      pa_stream_drop(s);
    }
    // Cut to whole frames, so the callback does not get part of one. With nothing read, deliver()
    // returns without a call.
    self->deliver(gathered.data(), held - held % self->frame_bytes_);
  }

  ConnectionPtr conn_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool ready_seen_ = false;
  std::vector<std::uint8_t> gathered_;
  std::size_t frame_bytes_ = 1;
};

class PulseHost;

// A node as found at lookup; later changes to its format or description do not show. It keeps the
// host alive and asks it for a connection when a stream is built, so it can outlast the connection
// it was found on.
class PulseDevice : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseHost> host, NodeInfo node, bool is_sink)
      : host_(std::move(host)), node_(std::move(node)), is_sink_(is_sink) {}

  Result<std::string> id() const override { return make_device_id(kPulseHostName, node_.name); }
  Result<std::string> name() const override {
    return node_.description.empty() ? node_.name : node_.description;
  }
  Result<StreamConfig> default_input_config() const override { return config_from(node_.sample); }
  Result<StreamConfig> default_output_config() const override {
    if (!is_sink_) return Err(fmt::format("{} is not an output device", node_.name));
    return config_from(node_.sample);
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(std::uint32_t sample_rate,
                                                          std::uint16_t channels, DataCallback data,
                                                          ErrorCallback error) override;

 private:
  std::shared_ptr<PulseHost> host_;
  NodeInfo node_;
  bool is_sink_;
};

constexpr std::string_view kTarget = "desktop::platform::pulse_audio";

// Has its own connection, so a slow device query never delays a mute notification. When the
// server goes away it connects again with a growing wait and binds to the same source by name.
class PulseMuteWatcher : public SourceMuteWatcher {
 public:
  PulseMuteWatcher(std::string client_name, PulseOptions options, ConnectionPtr conn)
      : client_name_(std::move(client_name)), options_(options) {
    // No lock is needed, as the thread starts afterwards. A loss before it runs is not missed:
    // lost_ stays set until reconnect_loop() reads it.
    adopt(std::move(conn));
    reconnector_ = std::thread([this] { reconnect_loop(); });
  }
  ~PulseMuteWatcher() override {
    {
      std::lock_guard lock(wake_mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The thread is joined before detach(), or it could bind the source again. stopping_ cuts its
    // pauses short, but an attempt under way runs to its own time limits.
    reconnector_.join();
    detach();
    // Before the wake-up state goes: the connection's lost callback uses it.
    std::lock_guard lock(mutex_);
    conn_.reset();
  }

  Result<bool> attach(const std::optional<std::string>& endpoint_id,
                      ChangeCallback on_change) override {
    // An earlier binding ends first; detach() takes mutex_ itself, so it must come before the
    // lock.
    detach();
    std::lock_guard lock(mutex_);
    if (!conn_ || !conn_->alive()) {
      conn_.reset();
      auto opened = Connection::open(client_name_, options_.timeout);
      if (!opened) return Err(std::move(opened).error());
      adopt(std::move(opened).value());
    }
    std::string source;
    if (endpoint_id) {
      source = *endpoint_id;
    } else {
      auto defaults = query_defaults(*conn_);
      if (!defaults || defaults->source.empty()) return Err(std::string("no default source"));
      // The default is resolved to a name here and that name is kept, so a later change of default
      // is not followed.
      source = defaults->source;
    }
    // source_ is set only after a successful bind, so reconnect() does not chase a source that was
    // never watched.
    auto muted = bind(source, on_change);
    if (muted) {
      source_ = source;
      bound_callback_ = std::move(on_change);
    }
    return muted;
  }

  void detach() override {
    std::lock_guard lock(mutex_);
    // Cleared even without a connection: this is what makes a reconnect() in progress give up.
    source_.reset();
    bound_callback_ = {};
    if (!conn_) return;
    LoopLock lock_loop(conn_->loop());
    if (index_ == PA_INVALID_INDEX) return;
    index_ = PA_INVALID_INDEX;
    on_change_ = {};
    // wait() below lets the loop run, so the answer to an earlier lookup can still arrive; the new
    // epoch makes on_info() ignore it.
    ++epoch_;
    pa_context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
    conn_->wait(pa_context_subscribe(conn_->ctx(), PA_SUBSCRIPTION_MASK_NULL, on_done, this));
  }

 private:
  // Carried by one state request from on_event() to on_info(), which deletes it at the final call;
  // epoch tells which binding the request was made for.
  struct Lookup {
    PulseMuteWatcher* self;
    std::uint64_t epoch;
  };

  // Called with mutex_ held.
  void adopt(ConnectionPtr conn) {
    conn_ = std::move(conn);
    index_ = PA_INVALID_INDEX;
    // Runs on the loop thread, where the connection cannot be closed, so it only wakes the
    // reconnect thread.
    conn_->on_lost([this] {
      {
        std::lock_guard lock(wake_mutex_);
        lost_ = true;
      }
      wake_.notify_all();
    });
  }

  // Subscribes to the source's changes on the current connection; called with mutex_ held.
  Result<bool> bind(const std::string& source, const ChangeCallback& on_change) {
    auto info = query_source(*conn_, source);
    if (!info) return Err(fmt::format("no source {}", source));
    {
      LoopLock lock(conn_->loop());
      // Set before subscribing, since events may arrive while wait() lets the loop run. The lock
      // order is mutex_, then the loop lock; the loop callbacks of this class do not take mutex_.
      index_ = info->index;
      on_change_ = on_change;
      ++epoch_;
      pa_context_set_subscribe_callback(conn_->ctx(), on_event, this);
      if (!conn_->wait(
              pa_context_subscribe(conn_->ctx(), PA_SUBSCRIPTION_MASK_SOURCE, on_done, this))) {
        index_ = PA_INVALID_INDEX;
        on_change_ = {};
        return Err(fmt::format("subscribe: {}", conn_->last_error()));
      }
    }
    // A change made between the first look and the subscription sent no event: the state is
    // read again now that every later change sends one.
    auto now = query_source(*conn_, source);
    // The same name with another index, say 7 after 3, is a source that was removed and made
    // again; on_event() would compare with the old index and miss its changes.
    if (!now || now->index != info->index) {
      LoopLock lock(conn_->loop());
      index_ = PA_INVALID_INDEX;
      on_change_ = {};
      return Err(fmt::format("no source {}", source));
    }
    return now->muted;
  }

  // True when the watcher is being destroyed.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(wake_mutex_);
    return wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  void reconnect_loop() {
    std::unique_lock lock(wake_mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || lost_; });
      if (stopping_) return;
      // Cleared before the work, so that a loss during reconnect() starts another round.
      // wake_mutex_ is let go because the loop thread needs it to report a loss.
      lost_ = false;
      lock.unlock();
      reconnect();
      lock.lock();
    }
  }

  void reconnect() {
    std::string source;
    {
      std::lock_guard lock(mutex_);
      if (!source_) {
        conn_.reset();  // nothing bound: the next attach connects
        return;
      }
      source = *source_;
    }
    log::warn(kTarget, "⚠️ Mute watcher lost the audio server; reconnecting to watch \"{}\"",
              source);
    // With a first wait of 1 s and a maximum of 5 s, the pauses are 1, 2, 4, 5 and 5 s.
    auto wait = options_.reconnect_first;
    runtime::OccurrenceCounter failures;
    for (std::uint64_t attempt = 1;; ++attempt) {
      if (pause(wait)) return;
      std::string error;
      std::optional<bool> muted;
      ChangeCallback callback;
      {
        std::lock_guard lock(mutex_);
        if (!source_) return;  // detached meanwhile
        conn_.reset();
        if (auto opened = Connection::open(client_name_, options_.timeout)) {
          adopt(std::move(opened).value());
          // A server that has just started may not have the source yet: that counts as a failed
          // attempt and is tried again.
          if (auto bound = bind(*source_, bound_callback_)) {
            muted = bound.value();
            callback = bound_callback_;
          } else {
            error = bound.error();
          }
        } else {
          error = opened.error();
        }
      }
      if (muted) {
        log::info(kTarget, "🔄 Mute watcher bound again to \"{}\" after {} attempt(s)", source,
                  attempt);
        if (callback) callback(*muted);  // a change while the server was away
        return;
      }
      if (auto n = failures.record()) {
        log::warn(kTarget, "Mute watcher reconnect attempt {} failed: {}", *n, error);
      }
      wait = std::min(wait * 2, options_.reconnect_max);
    }
  }

  static void on_done(pa_context*, int, void* ud) {
    static_cast<PulseMuteWatcher*>(ud)->conn_->signal();
  }

  // Runs on the loop thread with the lock held, as does on_info.
  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t idx,
                       void* ud) {
    auto* self = static_cast<PulseMuteWatcher*>(ud);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    if (idx != self->index_) return;
    // The event says that something changed, not what, so the state is asked for. The answer comes
    // later on this same thread; waiting for it here would block the loop.
    auto* lookup = new Lookup{self, self->epoch_};
    pa_operation* op = pa_context_get_source_info_by_index(c, idx, on_info, lookup);
    // The unref gives up this reference only: the request goes on and on_info() frees the lookup.
    // Without a request on_info() never runs, so the lookup is freed here.
    if (op) {
      pa_operation_unref(op);
    } else {
      delete lookup;
    }
  }

  static void on_info(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* lookup = static_cast<Lookup*>(ud);
    if (eol != 0) {
      delete lookup;
      return;
    }
    PulseMuteWatcher* self = lookup->self;
    if (i && lookup->epoch == self->epoch_ && self->on_change_) self->on_change_(i->mute != 0);
  }

  std::string client_name_;
  PulseOptions options_;
  // Owner-side state: the connection and what is bound, by name, for a reconnect.
  std::mutex mutex_;
  ConnectionPtr conn_;
  std::optional<std::string> source_;
  ChangeCallback bound_callback_;
  // Loop-side state, read on the loop thread under its lock.
  std::uint32_t index_ = PA_INVALID_INDEX;
  std::uint64_t epoch_ = 0;
  ChangeCallback on_change_;
  // The reconnect thread's wake-ups; never held across a server call.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool lost_ = false, stopping_ = false;
  std::thread reconnector_;
};

class PulseHost : public AudioHost, public std::enable_shared_from_this<PulseHost> {
 public:
  PulseHost(std::string client_name, PulseOptions options)
      : client_name_(std::move(client_name)), options_(options) {}

  std::string_view name() const override { return kPulseHostName; }

  // Streams hold their own reference, so replacing conn_ leaves a failed connection in place until
  // its streams are gone.
  Result<ConnectionPtr> connection() {
    std::lock_guard lock(mutex_);
    if (conn_ && conn_->alive()) return conn_;
    auto opened = Connection::open(client_name_, options_.timeout);
    if (!opened) return Err(std::move(opened).error());
    // Raised when a lost connection is replaced, not for the first one: 0 at first, 1 after one
    // server restart. A failed open keeps the dead conn_, so a later replacement still counts.
    if (conn_) generation_.fetch_add(1, std::memory_order_release);  // the old one was lost
    conn_ = std::move(opened).value();
    return conn_;
  }

  std::uint64_t server_generation() const override {
    return generation_.load(std::memory_order_acquire);
  }

  // No server, no default and a default that has just gone all give null.
  DevicePtr default_input_device() override {
    auto conn = connection();
    if (!conn) return nullptr;
    auto defaults = query_defaults(**conn);
    if (!defaults || defaults->source.empty()) return nullptr;
    auto info = query_source(**conn, defaults->source);
    if (!info) return nullptr;
    return std::make_shared<PulseDevice>(shared_from_this(), std::move(*info), false);
  }

  DevicePtr default_output_device() override {
    auto conn = connection();
    if (!conn) return nullptr;
    auto defaults = query_defaults(**conn);
    if (!defaults || defaults->sink.empty()) return nullptr;
    auto info = query_sink(**conn, defaults->sink);
    if (!info) return nullptr;
    return std::make_shared<PulseDevice>(shared_from_this(), std::move(*info), true);
  }

  Result<std::vector<DevicePtr>> input_devices() override {
    auto conn = connection();
    if (!conn) return Err(std::move(conn).error());
    Connection& c = **conn;
    Query q{&c, {}, {}};
    {
      LoopLock lock(c.loop());
      if (!c.wait(pa_context_get_source_info_list(c.ctx(), on_source, &q))) {
        return Err(c.last_error());
      }
    }
    std::vector<DevicePtr> out;
    for (auto& node : q.nodes) {
      // Monitors carry what a sink plays; they are reached through the output device instead.
      if (node.is_monitor) continue;
      out.push_back(std::make_shared<PulseDevice>(shared_from_this(), std::move(node), false));
    }
    return out;
  }

  // A connection of its own subscribed to the server's changes (the default sink among them),
  // so a switched output is known at once rather than at the next look.
  bool watch_output_changes() override {
    std::lock_guard lock(watch_mutex_);
    if (watch_ && watch_alive_.load(std::memory_order_acquire)) return true;
    watch_.reset();
    auto opened = Connection::open(client_name_ + "-outputs", options_.timeout);
    if (!opened) return false;
    ConnectionPtr conn = std::move(opened).value();
    conn->on_lost([this] {
      // A loss counts as a change: the output may be another when the server returns, and the
      // cleared flag makes the next call here connect again.
      watch_alive_.store(false, std::memory_order_release);
      counted_output_change();
    });
    // Declared after conn: on a failed return the lock is released before the connection is
    // closed.
    LoopLock loop_lock(conn->loop());
    pa_context_set_subscribe_callback(conn->ctx(), on_server_event, this);
    if (!conn->wait(pa_context_subscribe(conn->ctx(), PA_SUBSCRIPTION_MASK_SERVER, on_subscribed,
                                         conn.get()))) {
      pa_context_set_subscribe_callback(conn->ctx(), nullptr, nullptr);
      return false;
    }
    watch_alive_.store(true, std::memory_order_release);
    watch_ = std::move(conn);
    return true;
  }

  std::uint64_t output_changes() const override {
    return output_changes_.load(std::memory_order_acquire);
  }

  // `wake` runs on the watch's loop thread with wake_mutex_ held: it must be quick and must not
  // call this method, which would deadlock.
  void wake_on_output_change(std::function<void()> wake) override {
    std::lock_guard lock(wake_mutex_);
    wake_ = std::move(wake);
  }

  ~PulseHost() override {
    // wake_mutex_ and wake_ are declared after watch_ and would otherwise be destroyed first,
    // while its loop thread could still use them.
    std::lock_guard lock(watch_mutex_);
    watch_.reset();  // its callbacks point here
  }

  Result<std::unique_ptr<SourceMuteWatcher>> create_mute_watcher() override {
    auto conn = Connection::open(client_name_ + "-mute", options_.timeout);
    if (!conn) return Err(std::move(conn).error());
    return std::unique_ptr<SourceMuteWatcher>(
        new PulseMuteWatcher(client_name_ + "-mute", options_, std::move(conn).value()));
  }

 private:
  std::string client_name_;
  PulseOptions options_;
  static void on_subscribed(pa_context*, int, void* ud) { static_cast<Connection*>(ud)->signal(); }
  // Runs on the watch's loop thread: counts and wakes, nothing that waits on the server.
  static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                              void* ud) {
    // The server facility covers the default source as well, so the count can rise with the output
    // unchanged.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    static_cast<PulseHost*>(ud)->counted_output_change();
  }
  void counted_output_change() {
    // Counted before the wake, so that whoever is woken reads the new number.
    output_changes_.fetch_add(1, std::memory_order_release);
    std::lock_guard lock(wake_mutex_);
    if (wake_) wake_();
  }

  std::mutex mutex_;
  ConnectionPtr conn_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> output_changes_{0};
  std::atomic<bool> watch_alive_{false};
  std::mutex watch_mutex_;
  ConnectionPtr watch_;
  std::mutex wake_mutex_;  // held only to set or call wake_, never across a server call
  std::function<void()> wake_;
};

Result<std::unique_ptr<InputStream>> PulseDevice::build_input_stream(std::uint32_t sample_rate,
                                                                     std::uint16_t channels,
                                                                     DataCallback data,
                                                                     ErrorCallback error) {
  auto conn = host_->connection();
  if (!conn) return Err(std::move(conn).error());
  // The loopback of an output device is its monitor source.
  const std::string source = is_sink_ ? node_.monitor_source : node_.name;
  if (source.empty()) return Err(fmt::format("{} has no monitor source", node_.name));
  auto stream = std::make_unique<PulseInputStream>(std::move(conn).value(), std::move(data),
                                                   std::move(error));
  // A stream that fails to connect is destroyed here; a good one stays paused until play().
  if (auto connected = stream->connect(source, sample_rate, channels); !connected) {
    return Err(std::move(connected).error());
  }
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace

// PulseHost uses shared_from_this(), so it must be owned by a shared_ptr from the start. No
// connection is opened until something asks for one.
std::shared_ptr<AudioHost> make_pulse_audio_host(std::string client_name, PulseOptions options) {
  return std::make_shared<PulseHost>(std::move(client_name), options);
}

}  // namespace desktop::platform::linux
