// A transcription client on a manual runtime in virtual time, against the scripted speech
// service, with every published event recorded.
#pragma once

#include <mutex>
#include <vector>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "platform/fake/fake_speech_client.h"
#include "runtime/runtime.h"
#include "services/event_bus/event_bus.h"
#include "services/transcription/transcription_client.h"

namespace desktop::services::transcription {

// Keeps published events in order, under a lock, for a test to read later. It serves code that
// publishes and not code that listens: publish reports success with no listener, and subscribe
// gives null.
class RecordingBus final : public event_bus::EventBus {
 public:
  bool publish(records::AppEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    return true;
  }
  std::unique_ptr<event_bus::EventSubscription> subscribe() override { return nullptr; }
  std::vector<records::AppEvent> take() {
    std::lock_guard lock(mu_);
    // Hands the events over and leaves the list empty, so a second call returns what came since
    // the first.
    return std::exchange(events_, {});
  }
  // Copies the events of one type in publishing order and, unlike take(), leaves them recorded.
  template <class E>
  std::vector<E> of() {
    std::lock_guard lock(mu_);
    std::vector<E> out;
    for (const auto& e : events_)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<records::AppEvent> events_;
};

struct ClientFixture : ::testing::Test {
  // Ties the clock to the runtime's context; tests read the results of an advance without polling
  // themselves.
  ClientFixture() { clock->settle_with(rt.context()); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Bounds the wait, so a task that hangs does not block the test run forever.
    auto r = rt.block_on(std::move(task), std::chrono::seconds(30));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  TranscriptionResult start(TranscriptionMode mode = TranscriptionMode::Notes) {
    auto r = run(client.start(config(mode)));
    // Lets the work that the start left on the runtime go ahead before the test continues.
    rt.poll();
    return r;
  }
  TranscriptionResult stop() {
    auto r = run(client.stop());
    rt.poll();
    return r;
  }
  // The chunks that have reached connection `index` (-1 the latest): the stream task moves them
  // from the start's queue one at a time, as the connection takes them.
  std::vector<platform::SpeechChunk> audio(int index = -1) {
    std::vector<platform::SpeechChunk> out;
    // Ends at the first round that brings nothing; a single poll and drain could miss chunks still
    // in the queue.
    for (;;) {
      rt.poll();
      auto got = speech->drain_audio(index);
      if (got.empty()) return out;
      for (auto& c : got) out.push_back(std::move(c));
    }
  }
  static TranscriptionConfig config(TranscriptionMode mode) {
    return {"http://127.0.0.1:1/transcription/notes/", "tok", false, mode};
  }

  fakes::LogCapture logs{log::Level::Debug};
  // Without worker threads, tasks advance when the test drives the runtime, which keeps their
  // order repeatable.
  runtime::Runtime rt{runtime::RuntimeOptions{.name = "test", .threads = 0}};
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<platform::fake::FakeSpeechService> speech =
      platform::fake::make_fake_speech_service();
  int timeouts = 0;
  bool chat_mode = true;
  // Declared last because it is built from the members above and its callbacks use this fixture;
  // it is also destroyed first, while they still exist.
  TranscriptionClient client{bus, [this] { ++timeouts; }, [this] { return chat_mode; },
                             speech->builder(), clock};
};

}  // namespace desktop::services::transcription
