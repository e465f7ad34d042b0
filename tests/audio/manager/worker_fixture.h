// The audio worker under test: a session on the fake device layer with a scripted opener, the
// fake transcription client and overlay, and a virtual clock; helpers to wait for what the
// session did.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/manager/echo_canceller.h"
#include "audio/manager/scripted_opener.h"
#include "audio/manager/session_config.h"
#include "audio/manager/worker.h"
#include "fakes/capture_fixture.h"
#include "fakes/fake_transcription_service.h"
#include "platform/fake/fake_audio_device.h"
#include "runtime/runtime.h"
#include "services/api_client/scripted_tokens.h"

namespace desktop::audio::manager {

namespace bus = services::event_bus;
namespace pelda = services::pelda_ipc;
using fakes::wait_until;
using namespace std::chrono_literals;

class PassThrough final : public EchoCanceller {
 public:
  std::vector<float> process(std::span<const float> mic, std::span<const float>) override {
    return {mic.begin(), mic.end()};
  }
  EchoStats statistics() const override { return {}; }
};

struct WorkerFixture : ::testing::Test {
  // Never freed: the detached tasks of a finished session (route watcher, system-audio poller)
  // stay parked on it after their runtime is gone, and freeing them then would touch the
  // runtime's freed io_context. The system clock's timers die with their io_context instead.
  std::shared_ptr<runtime::VirtualClock> clock{new runtime::VirtualClock, [](auto*) {}};
  std::shared_ptr<fakes::Journal> journal = std::make_shared<fakes::Journal>();
  std::shared_ptr<fakes::RecordingEventBus> events =
      std::make_shared<fakes::RecordingEventBus>(journal);
  std::shared_ptr<records::CaptureState> state = std::make_shared<records::CaptureState>();
  std::shared_ptr<fakes::FakeTranscriptionService> client =
      std::make_shared<fakes::FakeTranscriptionService>();
  std::shared_ptr<fakes::FakePeldaSink> overlay = std::make_shared<fakes::FakePeldaSink>(journal);
  std::shared_ptr<test::ScriptedTokens> tokens =
      std::make_shared<test::ScriptedTokens>(std::string("Bearer tok-1"));
  std::shared_ptr<platform::fake::FakeAudioHost> host =
      std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<testing::ScriptedOpener> opener = std::make_shared<testing::ScriptedOpener>(host);
  fakes::LogCapture logs{log::Level::Debug};
  std::function<std::unique_ptr<runtime::Runtime>()> make_runtime = [] {
    return std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.name = "worker-test", .threads = 2, .max_blocking_threads = 8});
  };
  WorkerJoinHandle thread;
  int barriers = 0;

  WorkerFixture() {
    host->add_device({.endpoint = "mic", .name = "Desk Mic"});
    host->add_device({.endpoint = "usb", .name = "USB Mic"});
    host->set_default_input("mic");
    host->add_output({.endpoint = "spk", .name = "Built-in Speakers"});
    host->set_default_output("spk");
    client->set_running(false);
    auto fields = state->lock();
    fields->is_running = true;
    fields->meeting_id = "m-1";
    fields->mode = "notes";
    fields->owner_call = 7;
  }
  ~WorkerFixture() override {
    host->set_hang_on_detach(false);
    for (const char* endpoint : {"mic", "usb", "bt"}) host->set_hang_on_drop(endpoint, false);
    host->release_hangs();
    opener->release_sender();
    if (thread.valid() && !thread.is_finished()) stop();
  }

  WorkerEnvironment environment() {
    WorkerEnvironment env;
    env.host = host;
    env.clock = clock;
    env.speech_endpoint = "wss://speech.example.test";
    env.make_opener = [this] { return opener; };
    env.make_runtime = make_runtime;
    env.make_canceller = [] { return std::make_unique<PassThrough>(); };
    env.tape = [] { return nullptr; };
    return env;
  }
  void start(std::string mode = "notes") {
    if (mode != "notes") state->lock()->mode = mode;
    AudioWorker worker(events, state, tokens, overlay, client, mode, is_mic_only(mode));
    ThreadAudioWorkerSpawner spawner(environment());
    thread = spawner.spawn(std::move(worker));
    ASSERT_TRUE(logged("🎧 Waiting for audio control events..."));
  }
  bool logged(std::string_view text, std::size_t n = 1) {
    return wait_until([&] { return logs.count(text) >= n; });
  }
  // Returns once the session has handled everything published before.
  void sync() {
    const std::string name = "barrier-" + std::to_string(++barriers);
    events->publish(records::DeviceChanged{{"fake:" + name, name, true, false}});
    ASSERT_TRUE(logged("🎤 Device changed notification: " + name + " "));
  }
  void publish(records::AppEvent event) {
    events->publish(std::move(event));
    sync();
  }
  void finish() {
    ASSERT_TRUE(wait_until([&] { return thread.is_finished(); }));
    EXPECT_TRUE(thread.join().ok());
  }
  void stop() {
    events->publish(records::StopCapture{});
    finish();
  }
  // Puts the overlay in `s` as if another component had sent it.
  void show(pelda::PeldaState s) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, overlay->send_state(s, {}), boost::asio::detached);
    io.run();
  }
  // The poller closes the loopback at its next poll, which waits for the virtual clock.
  bool microphone_closed() const {
    bool any = false;
    for (const auto& stream : host->streams()) {
      if (stream->endpoint != "mic" && stream->endpoint != "usb") continue;
      any = true;
      if (!stream->dropped()) return false;
    }
    return any;
  }
  // The messages of this worker's target, in order.
  std::vector<std::string> worker_lines() const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.target == "desktop_lib::audio::manager::worker") out.push_back(e.message);
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : worker_lines()) out += "  " + l + "\n";
    return out;
  }
  // Whether the lines appear in this order (others may come between).
  ::testing::AssertionResult in_order(const std::vector<std::string>& expected) const {
    auto lines = worker_lines();
    auto at = lines.begin();
    for (const auto& want : expected) {
      at = std::find_if(at, lines.end(),
                        [&](const std::string& l) { return l.find(want) != std::string::npos; });
      if (at == lines.end()) {
        auto failure = ::testing::AssertionFailure() << "missing in order: " << want << "\n";
        for (const auto& l : lines) failure << "  " << l << "\n";
        return failure;
      }
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
};

}  // namespace desktop::audio::manager
