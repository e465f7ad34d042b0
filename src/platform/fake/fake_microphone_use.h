// A scripted microphone-use probe: answers what the test set, counting the questions.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/microphone_use.h"

namespace desktop::platform::fake {

class FakeMicrophoneUse : public MicrophoneUseProbe {
 public:
  Result<MicrophoneUse> current_use() override {
    ++asked;
    std::lock_guard lock(mutex_);
    return answer_;
  }
  void answer(Result<MicrophoneUse> a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::atomic<int> asked{0};

 private:
  std::mutex mutex_;
  Result<MicrophoneUse> answer_{MicrophoneUse{}};
};

}  // namespace desktop::platform::fake
