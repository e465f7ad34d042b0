// A scripted updater: each check takes the next scripted answer, at once or when the test
// releases it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "app_updates/updater.h"
#include "runtime/oneshot.h"

namespace desktop::app_updates::test {

inline Update update_of(std::string version, std::string current = "0.105.0") {
  Update u;
  u.version = std::move(version);
  u.current_version = std::move(current);
  u.download_url = "https://downloads.example.test/k.zip";
  u.signature = "c2ln";
  u.target = "windows";
  u.pubkey = "cHVia2V5";
  return u;
}

inline UpdaterError network_down() {
  HttpError e;
  e.url = "https://api.example.test/api/update/windows/x86_64/0.105.0";
  e.cause = "Could not connect to server";
  e.connect_failed = true;
  return UpdaterError::of_http(e);
}

class FakeUpdater : public Updater {
 public:
  void answer(CheckResult result) {
    std::lock_guard lock(mutex_);
    steps_.push_back({std::move(result), std::nullopt});
  }
  // The next check waits until the test sends its answer on the returned end.
  runtime::OneshotSender<CheckResult> hold() {
    auto [tx, rx] = runtime::oneshot<CheckResult>();
    std::lock_guard lock(mutex_);
    steps_.push_back({std::nullopt, std::move(rx)});
    return std::move(tx);
  }

  boost::asio::awaitable<CheckResult> check() override {
    Step step;
    bool scripted = false;
    {
      // Counted once the step is taken, so a test that saw the count knows which step is whose.
      std::lock_guard lock(mutex_);
      scripted = !steps_.empty();
      if (scripted) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      ++calls;
    }
    if (!scripted) co_return std::optional<Update>();
    if (step.result) co_return std::move(*step.result);
    auto receiving = step.gate->recv();
    auto released = co_await std::move(receiving);
    if (!released) co_return Err(UpdaterError::of(UpdaterError::Kind::NoRelease));
    co_return std::move(*released);
  }

  // What download_and_install does: by default reports nothing and succeeds.
  std::function<boost::asio::awaitable<InstallResult>(const Update&, DownloadProgress)> install =
      [](const Update&, DownloadProgress) -> boost::asio::awaitable<InstallResult> {
    co_return InstallResult{};
  };
  boost::asio::awaitable<InstallResult> download_and_install(const Update& update,
                                                             DownloadProgress progress,
                                                             std::chrono::seconds stall) override {
    ++installs;
    last_stall = stall;
    auto run = install(update, std::move(progress));
    co_return co_await std::move(run);
  }

  std::atomic<int> calls{0};
  std::atomic<int> installs{0};
  std::chrono::seconds last_stall{-1};

 private:
  struct Step {
    std::optional<CheckResult> result;
    std::optional<runtime::OneshotReceiver<CheckResult>> gate;
  };
  std::mutex mutex_;
  std::deque<Step> steps_;
};

}  // namespace desktop::app_updates::test
