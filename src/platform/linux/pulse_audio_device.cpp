#include "platform/linux/pulse_audio_device.h"

#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

namespace desktop::platform::linux {
namespace {

// Locks the threaded main loop unless the caller is the loop thread, which holds it already.
class LoopLock {
 public:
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

// One server connection: a threaded main loop and its context.
class Connection {
 public:
  static Result<std::shared_ptr<Connection>> open(const std::string& client_name) {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Err(std::string("pa_threaded_mainloop_new failed"));
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
    if (!c->ctx_) return Err(std::string("pa_context_new failed"));
    pa_context_set_state_callback(
        c->ctx_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        c->loop_);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(fmt::format("connect: {}", pa_strerror(pa_context_errno(c->ctx_))));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return Err(std::string("pa_threaded_mainloop_start failed"));
    }
    c->started_ = true;
    LoopLock lock(c->loop_);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return Err(fmt::format("connect: {}", pa_strerror(pa_context_errno(c->ctx_))));
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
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
  bool alive() const {
    LoopLock lock(loop_);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Waits for an operation started under the lock; the caller holds the lock.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) break;
      pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct ServerDefaults {
  std::string sink, source;
};

struct NodeInfo {
  std::string name, description, monitor_source;
  pa_sample_spec sample{};
  std::uint32_t index = PA_INVALID_INDEX;
  bool is_monitor = false;
  bool muted = false;
};

template <class Info>
NodeInfo node_from(const Info* i) {
  NodeInfo n;
  n.name = i->name ? i->name : "";
  n.description = i->description ? i->description : "";
  n.sample = i->sample_spec;
  n.index = i->index;
  n.muted = i->mute != 0;
  return n;
}

struct Query {
  Connection* conn;
  std::vector<NodeInfo> nodes;
  std::optional<ServerDefaults> defaults;
};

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
  const bool s16 = sample.format == PA_SAMPLE_S16LE || sample.format == PA_SAMPLE_S16BE;
  return {sample.rate, sample.channels, s16 ? SampleFormat::I16 : SampleFormat::F32};
}

class PulseInputStream : public InputStream {
 public:
  PulseInputStream(ConnectionPtr conn, DataCallback data, ErrorCallback error)
      : conn_(std::move(conn)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseInputStream() override {
    if (!stream_) return;
    LoopLock lock(conn_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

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
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample));
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return Err(conn_->last_error());
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return Err(conn_->last_error());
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
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->ready_seen_ && self->error_) {
      self->error_(self->conn_->last_error());
    }
    if (pa_stream_get_state(s) == PA_STREAM_READY) self->ready_seen_ = true;
  }

  template <class T>
  void deliver(const void* data, std::size_t bytes) {
    const auto& callback = std::get<std::function<void(std::span<const T>)>>(data_);
    if (callback) callback(std::span(static_cast<const T*>(data), bytes / sizeof(T)));
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        if (std::holds_alternative<I16DataCallback>(self->data_)) {
          self->deliver<std::int16_t>(data, bytes);
        } else {
          self->deliver<float>(data, bytes);
        }
      }
      pa_stream_drop(s);  // also skips a hole (data == nullptr)
    }
  }

  ConnectionPtr conn_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool ready_seen_ = false;
};

class PulseHost;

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

class PulseMuteWatcher : public SourceMuteWatcher {
 public:
  explicit PulseMuteWatcher(ConnectionPtr conn) : conn_(std::move(conn)) {}
  ~PulseMuteWatcher() override { detach(); }

  Result<bool> attach(const std::optional<std::string>& endpoint_id,
                      ChangeCallback on_change) override {
    detach();
    std::string source;
    if (endpoint_id) {
      source = *endpoint_id;
    } else {
      auto defaults = query_defaults(*conn_);
      if (!defaults || defaults->source.empty()) return Err(std::string("no default source"));
      source = defaults->source;
    }
    auto info = query_source(*conn_, source);
    if (!info) return Err(fmt::format("no source {}", source));
    LoopLock lock(conn_->loop());
    index_ = info->index;
    on_change_ = std::move(on_change);
    ++epoch_;
    pa_context_set_subscribe_callback(conn_->ctx(), on_event, this);
    if (!conn_->wait(
            pa_context_subscribe(conn_->ctx(), PA_SUBSCRIPTION_MASK_SOURCE, on_done, this))) {
      index_ = PA_INVALID_INDEX;
      on_change_ = {};
      return Err(fmt::format("subscribe: {}", conn_->last_error()));
    }
    return info->muted;
  }

  void detach() override {
    LoopLock lock(conn_->loop());
    if (index_ == PA_INVALID_INDEX) return;
    index_ = PA_INVALID_INDEX;
    on_change_ = {};
    ++epoch_;
    pa_context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
    conn_->wait(pa_context_subscribe(conn_->ctx(), PA_SUBSCRIPTION_MASK_NULL, on_done, this));
  }

 private:
  struct Lookup {
    PulseMuteWatcher* self;
    std::uint64_t epoch;
  };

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
    auto* lookup = new Lookup{self, self->epoch_};
    pa_operation* op = pa_context_get_source_info_by_index(c, idx, on_info, lookup);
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

  ConnectionPtr conn_;
  std::uint32_t index_ = PA_INVALID_INDEX;
  std::uint64_t epoch_ = 0;
  ChangeCallback on_change_;
};

class PulseHost : public AudioHost, public std::enable_shared_from_this<PulseHost> {
 public:
  explicit PulseHost(std::string client_name) : client_name_(std::move(client_name)) {}

  std::string_view name() const override { return kPulseHostName; }

  Result<ConnectionPtr> connection() {
    std::lock_guard lock(mutex_);
    if (conn_ && conn_->alive()) return conn_;
    auto opened = Connection::open(client_name_);
    if (!opened) return Err(std::move(opened).error());
    conn_ = std::move(opened).value();
    return conn_;
  }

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
      if (node.is_monitor) continue;
      out.push_back(std::make_shared<PulseDevice>(shared_from_this(), std::move(node), false));
    }
    return out;
  }

  Result<std::unique_ptr<SourceMuteWatcher>> create_mute_watcher() override {
    auto conn = Connection::open(client_name_ + "-mute");
    if (!conn) return Err(std::move(conn).error());
    return std::unique_ptr<SourceMuteWatcher>(new PulseMuteWatcher(std::move(conn).value()));
  }

 private:
  std::string client_name_;
  std::mutex mutex_;
  ConnectionPtr conn_;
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
  if (auto connected = stream->connect(source, sample_rate, channels); !connected) {
    return Err(std::move(connected).error());
  }
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(std::string client_name) {
  return std::make_shared<PulseHost>(std::move(client_name));
}

}  // namespace desktop::platform::linux
