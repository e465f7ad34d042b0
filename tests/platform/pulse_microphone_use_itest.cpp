// Microphone use on the real audio server of scripts/services: a recorder of another process on
// the virtual microphone is a use; one on the sink's monitor, a recording of this process and
// the module-owned streams of the virtual source are not; once the recorder ends, no use.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_audio_device.h"

extern char** environ;

namespace desktop::platform::linux {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  explicit Recorder(const std::string& device) {
    std::vector<std::string> args = {"parecord", "--device=" + device, "--raw", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "parecord", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Recorder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Asks until the answer is `expected` or the time is up; the last answer.
std::optional<MicrophoneUse> settle(MicrophoneUseProbe& probe, bool expected) {
  std::optional<MicrophoneUse> last;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto use = probe.current_use();
    if (!use) return std::nullopt;
    last = *use;
    if (use->in_use == expected) return last;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

struct MicrophoneUseItest : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") && !std::getenv("XDG_RUNTIME_DIR"))
      GTEST_SKIP() << "needs the test audio server (run under scripts/services)";
  }
  std::shared_ptr<MicrophoneUseProbe> probe = make_pulse_microphone_use();
};

TEST_F(MicrophoneUseItest, AnotherProcessRecordingTheMicrophoneIsAUseUntilItEnds) {
  auto idle = settle(*probe, false);
  ASSERT_TRUE(idle) << "the audio server does not answer";
  EXPECT_FALSE(idle->in_use) << "the virtual source's own streams are the module's";

  Recorder recorder("vmic");
  ASSERT_TRUE(recorder.started());
  auto used = settle(*probe, true);
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->in_use);
  EXPECT_EQ(used->device, "VirtualMic");

  recorder.stop();
  auto ended = settle(*probe, false);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->in_use);
}

TEST_F(MicrophoneUseItest, TheMonitorAndThisProcessDoNotCount) {
  Recorder monitor("spk.monitor");
  ASSERT_TRUE(monitor.started());
  // Give the recorder time to connect, then it must still read as no use.
  auto host = make_pulse_audio_host("microphone-use-itest");
  auto device = host->default_input_device();
  ASSERT_NE(device, nullptr);
  auto data = make_data_callback(SampleFormat::F32, [](auto) {});
  ASSERT_TRUE(data);
  auto own = device->build_input_stream(48000, 1, *data, [](auto&&...) {});
  ASSERT_TRUE(own.ok()) << own.error();
  ASSERT_TRUE((*own)->play().ok());
  for (int i = 0; i < 20; ++i) {
    auto use = probe->current_use();
    ASSERT_TRUE(use.ok()) << use.error();
    EXPECT_FALSE(use->in_use) << "round " << i;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
}  // namespace desktop::platform::linux
