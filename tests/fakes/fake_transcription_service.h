// A scripted transcription client for the audio tests: runs or not as the test says, answers
// sends with success or a set error, and keeps every buffer it was sent and every skip told.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "services/transcription/transcription_service.h"

namespace desktop::fakes {

// Plays the client interface in memory. Setters store a running flag and optional errors, the
// interface calls act on them and add to the logs, and the getters return copies. One mutex guards
// all of this, so a test may change or inspect the fake while another thread sends. An error stays
// in force until it is replaced or cleared with an empty optional.
class FakeTranscriptionService : public services::transcription::TranscriptionService {
 public:
  using Error = services::transcription::TranscriptionClientError;
  using Result = services::transcription::TranscriptionResult;

  boost::asio::awaitable<Result> start(
      services::transcription::TranscriptionConfig config) override {
    std::lock_guard lock(mutex_);
    ++starts_;
    config_ = std::move(config);
    // The call is already counted and its config kept, so a failed start still shows in starts()
    // and stored_config(); running_ keeps the value it had.
    if (start_failure_) co_return Err(*start_failure_);
    running_ = true;
    co_return Result{};
  }
  boost::asio::awaitable<Result> stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
    co_return Result{};
  }
  Result send_audio(std::span<const float> samples) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so sent() also holds buffers whose send was answered with
    // an error.
    sent_.emplace_back(samples.begin(), samples.end());
    if (failure_) return Err(*failure_);
    return {};
  }
  void skip_audio(std::uint64_t samples) override {
    std::lock_guard lock(mutex_);
    // The position is the number of sends so far: after two sends, a skip of 480 samples is stored
    // as {2, 480}, just before sent()[2].
    skips_.push_back({sent_.size(), samples});
  }
  bool is_running() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::optional<services::transcription::TranscriptionConfig> stored_config() const override {
    std::lock_guard lock(mutex_);
    return config_;
  }

  void set_running(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
  }
  void fail_sends_with(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<std::vector<float>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // A skip told before the send at `before` (an index into sent()).
  struct Skip {
    std::size_t before;
    std::uint64_t samples;
  };
  std::vector<Skip> skips() const {
    std::lock_guard lock(mutex_);
    return skips_;
  }
  void fail_starts_with(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    start_failure_ = std::move(error);
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = true;
  std::optional<services::transcription::TranscriptionConfig> config_;
  std::optional<Error> failure_;
  std::optional<Error> start_failure_;
  int starts_ = 0;
  int stops_ = 0;
  std::vector<std::vector<float>> sent_;
  std::vector<Skip> skips_;
};

}  // namespace desktop::fakes
