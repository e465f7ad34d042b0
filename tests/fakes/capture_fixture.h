// A capture controller wired to the fakes, with its runtime and blocking pool, for the tests
// of the controller and of the capture commands.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/capture_controller.h"
#include "fakes/capture_fakes.h"
#include "fakes/log_capture.h"

namespace desktop::fakes {

namespace asio = boost::asio;
namespace bus = services::event_bus;
using audio::CaptureController;
using audio::TokenProviderFactory;
using records::CaptureState;
using records::MicrophoneStateHolder;
using namespace std::chrono_literals;

// Waits for a condition that another thread brings about; fails the test after a generous
// time-out instead of hanging.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CaptureFixture : public ::testing::Test {
 protected:
  CaptureFixture() {
    audio::CALL_COUNTER = 0;
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
    devices_->set_default(records::DeviceInfo{"wasapi:{mic-1}", "Desk Mic", true, true});
    controller_ = make_controller({});
  }

  ~CaptureFixture() override {
    spawner_->end_all();
    // A worker's exit callback posts to io_ after the fake counts it ended; joining the
    // thread makes sure that post is done before io_ goes away. A worker that does not end
    // (a real one a failed test left running) is not waited for.
    if (auto handle = worker_handle_->take()) {
      if (wait_until([&] { return handle->is_finished(); }))
        (void)handle->join();
      else
        ADD_FAILURE() << "the worker did not end";
    }
    // Teardown tasks queued by ending workers hold the controller; let them finish first.
    EXPECT_TRUE(wait_until([&] { return spawner_->live() == 0 && controller_.use_count() == 1; }));
    controller_.reset();
    work_.reset();
    io_.stop();
    for (auto& runner : runners_) runner.join();
    blocking_.join();
  }

  std::shared_ptr<CaptureController> make_controller(CaptureController::Options options) {
    CaptureController::Services services;
    services.event_bus = bus_;
    services.device_manager = real_devices_ ? real_devices_ : devices_;
    services.capture_state = state_;
    services.worker_handle = worker_handle_;
    services.repository_slot = repository_slot_;
    services.mic_state = mic_state_;
    services.keepawake = keepawake_;
    services.pelda_sink = pelda_;
    services.repository_factory = repositories_;
    services.worker_spawner = real_spawner_ ? real_spawner_ : spawner_;
    services.transcription_client = transcription_;
    services.ensure_permissions = ensure_permissions_;
    return CaptureController::create(std::move(services), io_.get_executor(),
                                     blocking_.get_executor(), options);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    // Through an optional: a future needs a default value, which results do not have.
    auto future = asio::co_spawn(
        io_,
        [operation = std::move(operation)]() mutable -> asio::awaitable<std::optional<T>> {
          co_return co_await std::move(operation);
        },
        asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::terminate();
    }
    return std::move(*future.get());
  }

  TokenProviderFactory token_factory() {
    return [this]() -> Result<std::shared_ptr<services::api_client::TokenProvider>> {
      ++token_calls_;
      if (token_error_) return Err(*token_error_);
      return std::shared_ptr<services::api_client::TokenProvider>();
    };
  }

  Status start(std::optional<std::string> meeting, std::optional<std::string> mode = std::nullopt,
               std::optional<bool> skip = std::nullopt) {
    return run(controller_->start_mixed_capture(std::move(meeting), std::move(mode), skip,
                                                token_factory()));
  }
  Status stop(std::optional<bool> pause = std::nullopt) {
    return run(controller_->stop_mixed_capture(pause));
  }
  // Every step the fakes saw, in order.
  std::vector<std::string> steps() const { return journal_->entries(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> runners_;
  asio::thread_pool blocking_{2};
  LogCapture logs_{log::Level::Debug};

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<RecordingEventBus> bus_ = std::make_shared<RecordingEventBus>(journal_);
  std::shared_ptr<FakeWorkerSpawner> spawner_ =
      std::make_shared<FakeWorkerSpawner>(journal_, *bus_);
  std::shared_ptr<FakeRepositoryFactory> repositories_ =
      std::make_shared<FakeRepositoryFactory>(journal_);
  std::shared_ptr<FakePeldaSink> pelda_ = std::make_shared<FakePeldaSink>(journal_);
  std::shared_ptr<FakeKeepAwake> keepawake_ = std::make_shared<FakeKeepAwake>(journal_);
  std::shared_ptr<FakeDeviceManager> devices_ = std::make_shared<FakeDeviceManager>(journal_);
  std::shared_ptr<CaptureState> state_ = std::make_shared<CaptureState>();
  std::shared_ptr<audio::manager::AudioWorkerHandle> worker_handle_ =
      std::make_shared<audio::manager::AudioWorkerHandle>();
  std::shared_ptr<services::transcript_repo::TranscriptRepositoryHolder> repository_slot_ =
      std::make_shared<services::transcript_repo::TranscriptRepositoryHolder>();
  std::shared_ptr<MicrophoneStateHolder> mic_state_ = std::make_shared<MicrophoneStateHolder>();
  std::shared_ptr<CaptureController> controller_;
  // Replaces the fake spawner in controllers made after it is set.
  std::shared_ptr<audio::manager::AudioWorkerSpawner> real_spawner_;
  std::shared_ptr<services::transcription::TranscriptionService> transcription_;
  std::shared_ptr<services::device_manager::DeviceManager> real_devices_;
  audio::PermissionCheck ensure_permissions_;
  int token_calls_ = 0;
  std::optional<std::string> token_error_;
};

}  // namespace desktop::fakes
