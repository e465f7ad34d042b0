// Microphone use from the audio server's introspection: a recording counts when its source
// output belongs to a client of another process, reads a source that is not a monitor, and is
// not corked. Streams a module owns (loopbacks and the like) do not count.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

// One budget for the whole query: connecting and all three lists share the deadline made from it.
constexpr auto kTimeout = std::chrono::seconds(3);

// What the three list callbacks gather. Outputs refer to clients and sources by server index, so
// they are matched up only once all the lists are in.
struct Snapshot {
  struct Output {
    std::uint32_t client;
    std::uint32_t source;
    bool corked;
    bool module_owned;
  };
  std::vector<Output> outputs;
  std::map<std::uint32_t, std::string> client_pids;  // client index -> application.process.id
  struct Source {
    bool monitor;
    std::string description;
  };
  std::map<std::uint32_t, Source> sources;
  // Lists still running: current_use sets it to 3, each callback takes one off at its end marker,
  // and 0 ends the wait.
  int pending = 0;
};

void on_output(pa_context*, const pa_source_output_info* i, int eol, void* ud) {
  auto* s = static_cast<Snapshot*>(ud);
  // A nonzero eol closes the list and comes without an entry, so i must not be read before this
  // return.
  if (eol) {
    --s->pending;
    return;
  }
  // A module's own streams (virtual sources, loopbacks) have no client; a client's stream names
  // the protocol module as its owner, so the owner alone does not tell them apart.
  s->outputs.push_back({i->client, i->source, i->corked != 0, i->client == PA_INVALID_INDEX});
}

void on_client(pa_context*, const pa_client_info* i, int eol, void* ud) {
  auto* s = static_cast<Snapshot*>(ud);
  if (eol) {
    --s->pending;
    return;
  }
  const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // A client without the property still gets an entry, so current_use does not skip its streams as
  // having an unknown client.
  s->client_pids[i->index] = pid ? pid : "";
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* s = static_cast<Snapshot*>(ud);
  if (eol) {
    --s->pending;
    return;
  }
  s->sources[i->index] = {i->monitor_of_sink != PA_INVALID_INDEX,
                          i->description ? i->description : ""};
}

struct Loop {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = nullptr;
  // The context runs on the loop's API, so it has to go before the loop. The null checks cover
  // early returns from a half-built connection.
  ~Loop() {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }
};

class PulseMicrophoneUse final : public MicrophoneUseProbe {
 public:
  Result<MicrophoneUse> current_use() override {
    Loop l;
    if (!l.loop) return Err(std::string("pa_mainloop_new failed"));
    l.ctx = pa_context_new(pa_mainloop_get_api(l.loop), "kestrum-microphone-use");
    if (!l.ctx) return Err(std::string("pa_context_new failed"));
    if (pa_context_connect(l.ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
      return Err(std::string(pa_strerror(pa_context_errno(l.ctx))));
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // Runs one loop step. The poll waits at most 100,000 microseconds, so the deadline is checked
    // about every 100 ms even when the server sends nothing.
    auto iterate = [&]() -> Status {
      if (std::chrono::steady_clock::now() > deadline)
        return Err(std::string("the audio server did not answer in time"));
      if (pa_mainloop_prepare(l.loop, 100'000) < 0 || pa_mainloop_poll(l.loop) < 0 ||
          pa_mainloop_dispatch(l.loop) < 0)
        return Err(std::string("the audio server's loop failed"));
      return {};
    };
    for (;;) {
      auto state = pa_context_get_state(l.ctx);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return Err(std::string(pa_strerror(pa_context_errno(l.ctx))));
      if (auto s = iterate(); !s) return Err(s.error());
    }
    Snapshot snap;
    // Set before the requests go out. Callbacks run only inside iterate, on this thread, so the
    // snapshot needs no lock.
    snap.pending = 3;
    pa_operation* ops[] = {
        pa_context_get_source_output_info_list(l.ctx, on_output, &snap),
        pa_context_get_client_info_list(l.ctx, on_client, &snap),
        pa_context_get_source_info_list(l.ctx, on_source, &snap),
    };
    for (auto* op : ops) {
      if (!op) return Err(std::string(pa_strerror(pa_context_errno(l.ctx))));
      // This gives up only our reference; the request goes on and its callback still fires.
      pa_operation_unref(op);
    }
    while (snap.pending > 0)
      if (auto s = iterate(); !s) return Err(s.error());

    const std::string self = std::to_string(getpid());
    for (const auto& out : snap.outputs) {
      if (out.module_owned || out.corked) continue;
      auto client = snap.client_pids.find(out.client);
      // The lists are separate requests, so a stream may name a client or source that is absent
      // from the others; such a stream is skipped. With own pid 4200, a client reporting "4200" is
      // skipped and one reporting "4300" goes on to the source check.
      if (client == snap.client_pids.end() || client->second == self) continue;
      auto source = snap.sources.find(out.source);
      if (source == snap.sources.end() || source->second.monitor) continue;
      // The first match decides, so with several recordings only one source is described.
      return MicrophoneUse{true, source->second.description};
    }
    return MicrophoneUse{false, std::nullopt};
  }
};

}  // namespace

std::shared_ptr<MicrophoneUseProbe> make_pulse_microphone_use() {
  return std::make_shared<PulseMicrophoneUse>();
}

}  // namespace desktop::platform::linux
