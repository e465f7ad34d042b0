// A link core over the fake pipe on a real runtime in virtual time, with the shell, the
// companion process and the capture record as stand-ins.
#pragma once

#include <gtest/gtest.h>
#include <thread>

#include "audio/capture_controller.h"
#include "fakes/log_capture.h"
#include "fakes/pelda_fakes.h"
#include "platform/fake/fake_pipe.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/core.h"
#include "services/pelda_ipc/pelda_link.h"

namespace desktop::services::pelda_ipc {

using platform::fake::FakePipeConnector;
using platform::fake::FakePipeStream;
using namespace std::chrono_literals;

inline const std::string kPipe(PELDA_PIPE_NAME);
inline const std::string kHello = R"({"pid":4242,"type":"pid"})";
inline const std::string kIdle = R"({"type":"state_update","state":"crescentIdle"})";

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CoreFixture : public ::testing::Test {
 protected:
  ~CoreFixture() override {
    if (running_) {
      (void)call(core->shutdown());
      EXPECT_TRUE(running_->wait_for(10s).ok());
    }
    rt->shutdown(1000ms);
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  // Runs a task on the runtime and waits for its answer.
  template <class T>
  T call(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      auto handle = rt->spawn(std::move(task));
      EXPECT_TRUE(handle.wait_for(10s).ok());
    } else {
      auto handle = rt->spawn(wrapped(std::move(task)));
      auto outcome = handle.wait_for(10s);
      EXPECT_TRUE(outcome.ok() && outcome->has_value());
      return std::move(**outcome);
    }
  }

  void start() { running_ = rt->spawn(core->run()); }

  // A served pipe, the loop started, the greeting and the resync read off the overlay's end.
  std::shared_ptr<FakePipeStream> connect_overlay(const std::string& resync = kIdle) {
    pipes->listen(kPipe);
    pipes->set_peer_process_id(kPipe, 777);
    if (!running_) {
      start();
    } else {
      EXPECT_TRUE(loop_waits());
      clock->advance(PeldaIpcCore::RECONNECT_DELAY);
    }
    auto end = pipes->accept(kPipe, 10s);
    EXPECT_TRUE(end);
    if (!end) return end;
    EXPECT_EQ(end->read_line(10s), kHello);
    EXPECT_EQ(end->read_line(10s), resync);
    EXPECT_TRUE(eventually([&] { return logs.contains("Connected, monitoring connection"); }));
    return end;
  }

  // The loop is parked in its next sleep. A write's time-out (5 s) sleeps on the clock until a
  // moment after its line arrives at the overlay's end, so the count alone could be that sleep's
  // while the loop has not parked yet; the loop's own sleeps are 2 s at most.
  bool loop_waits(std::size_t sleepers = 1) {
    return eventually([&] {
      auto left = clock->time_left();
      return left.size() == sleepers && left.front() <= PeldaIpcCore::RECONNECT_DELAY;
    });
  }

  // Puts the core where the commands and the sink find it.
  void hold_core() {
    auto put = [this]() -> boost::asio::awaitable<void> {
      auto locking = holder->lock();
      auto held = co_await std::move(locking);
      *held = core;
    };
    call(put());
  }

  void set_capture(bool running, std::optional<std::string> meeting,
                   std::optional<std::string> mode) {
    auto fields = capture->lock();
    fields->is_running = running;
    fields->meeting_id = std::move(meeting);
    fields->mode = std::move(mode);
  }

  fakes::LogCapture logs{log::Level::Debug};
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "pelda", .threads = 2});
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakePipeConnector> pipes = std::make_shared<FakePipeConnector>();
  std::shared_ptr<fakes::FakePeldaShell> shell = std::make_shared<fakes::FakePeldaShell>();
  std::shared_ptr<fakes::FakePeldaProcess> process = std::make_shared<fakes::FakePeldaProcess>();
  std::shared_ptr<records::CaptureState> capture = std::make_shared<records::CaptureState>();
  std::shared_ptr<PeldaIpcCore> core =
      std::make_shared<PeldaIpcCore>(std::make_shared<PeldaTransport>(pipes), shell, process,
                                     capture, PeldaCoreOptions{clock, rt, 4242});
  std::shared_ptr<PeldaCoreHolder> holder = std::make_shared<PeldaCoreHolder>();
  std::optional<runtime::JoinHandle<void>> running_;
};

}  // namespace desktop::services::pelda_ipc
