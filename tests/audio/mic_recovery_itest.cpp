// Microphone recovery on the test PulseAudio server of scripts/services: the virtual microphone's
// module is unloaded under a running capture (by its index) and loaded again. A worker alone
// recovers through the stall and the walk over inputs; under the capture controller the polling
// device manager's restarts follow the default input. The server is left as found.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "audio/manager/scripted_opener.h"
#include "audio/manager/worker.h"
#include "audio/speech_capture_fixture.h"
#include "services/device_manager/polling_device_manager.h"
#include "services/pelda_ipc/pelda_sink.h"

namespace desktop::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives back what the command printed, less trailing newlines and spaces. The exit status is
// dropped, so a pipe that fails to open and a command that prints nothing both yield an empty
// string, which callers read as "not there" or "failed".
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), int(buffer.size()), pipe)) out += buffer.data();
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The module that made "vmic", found by its arguments; unloaded by index only.
std::string vmic_module_index() {
  return shell(
      "pactl list short modules | awk -F'\\t' '$2 == \"module-virtual-source\" && "
      "$3 ~ /source_name=vmic( |$)/ {print $1; exit}'");
}

// Other code leans on these values: vmic_module_index searches for source_name=vmic, the first
// test plays into micfeed, and both wait for "VirtualMic" in a log line.
const char* kVmicArguments =
    "source_name=vmic master=silence uplink_sink=micfeed channels=1 rate=48000 "
    "source_properties=device.description=VirtualMic";

class MicRecoveryItest : public testing::SpeechCaptureFixture {
 protected:
  static void SetUpTestSuite() {
    make_speech("mic_recovery_itest", "The microphone is back after the restart.");
  }

  // Runs even when an ASSERT ended the test between unload and load. The index is looked up first
  // so that a module still in place is not loaded a second time.
  ~MicRecoveryItest() override {
    // As found: the virtual microphone loaded and the default input.
    if (vmic_module_index().empty()) load_vmic();
    shell("pactl set-default-source vmic");
  }

  // An ASSERT here leaves only this helper, not the calling test; the test then goes on to its
  // next wait.
  void unload_vmic() {
    const auto index = vmic_module_index();
    ASSERT_FALSE(index.empty()) << "no module made vmic";
    ASSERT_EQ(std::system(("pactl unload-module " + index).c_str()), 0);
  }
  // pactl prints the new module's index on success, so empty output means the load failed.
  static void load_vmic() {
    ASSERT_FALSE(
        shell(std::string("pactl load-module module-virtual-source ") + kVmicArguments).empty());
  }
  static std::string default_source() { return shell("pactl get-default-source"); }

  // n is a total over the lines held in logs_, not a count from this call on; to wait for a
  // repeated message, ask for one more than before.
  bool logged(std::string_view text, std::size_t n = 1, std::chrono::milliseconds limit = 30s) {
    return fakes::wait_until([&] { return logs_.count(text) >= n; }, limit);
  }
  // Tests take the last id as the device now in use, after checking that the list is not empty.
  std::vector<std::string> announced() const {
    std::vector<std::string> ids;
    for (const auto& changed : bus_->events_of<records::DeviceChanged>())
      ids.push_back(changed.value.device_id);
    return ids;
  }
};

TEST_F(MicRecoveryItest, AWorkerRecoversThroughTheWalkAndReturnsOnRestart) {
  ASSERT_EQ(default_source(), "vmic");
  // No controller runs in this test, so the state it would find is set by hand before the worker
  // starts.
  state_->lock()->is_running = true;
  state_->lock()->is_transcriber = true;
  manager::WorkerEnvironment env;
  env.host = host_;
  env.tape = [] { return nullptr; };
  manager::ThreadAudioWorkerSpawner spawner(std::move(env));
  auto thread =
      spawner.spawn(manager::AudioWorker(bus_, state_, nullptr, pelda_, client_, "notes", false));
  ASSERT_TRUE(logged("Microphone capture started"));
  // Frames must be flowing before the module goes, so that the unload hits a running capture and
  // not one still opening.
  ASSERT_TRUE(fakes::wait_until([&] { return sent_frames() > 16000; }));

  unload_vmic();
  ASSERT_TRUE(logged("❌ Mic stream stalled (", 1, 60s));
  ASSERT_TRUE(logged("✅ Mic frames flowing during automatic recovery", 1, 60s));
  EXPECT_FALSE(bus_->events_of<records::MicrophoneStreamRecovered>().empty());
  auto ids = announced();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(ids.back().ends_with(":silence")) << ids.back();

  load_vmic();
  ASSERT_TRUE(fakes::wait_until([&] { return default_source() == "vmic"; }));
  // Nothing here watches the server for a new default, so the test publishes the restart itself,
  // and only once vmic is the default again.
  bus_->publish(records::RestartAudioStream{});
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"VirtualMic\"", 1, 30s));
  EXPECT_TRUE(announced().back().ends_with(":vmic"));

  // Marked before playback so that the correlation sees only sound captured after the restart. The
  // 8000 extra frames leave room for playback starting late.
  const std::size_t from = sent_frames();
  play("micfeed");
  ASSERT_TRUE(fakes::wait_until([&] { return sent_frames() >= from + speech_.size() + 8000; }));
  EXPECT_GT(testing::peak_normalised_correlation(speech_, channel(0, from)), 0.8);

  // The worker has to be told to stop before the join, which waits for its thread to end.
  bus_->publish(records::StopCapture{});
  EXPECT_TRUE(thread.join().ok());
}

TEST_F(MicRecoveryItest, UnderTheControllerEachDefaultChangeMovesTheCapture) {
  ASSERT_EQ(default_source(), "vmic");
  transcription_ = client_;
  real_devices_ = std::make_shared<services::device_manager::PollingDeviceManager>(
      bus_, host_, std::make_shared<runtime::SystemClock>(), 500ms);
  manager::WorkerEnvironment env;
  env.host = host_;
  env.tape = [] { return nullptr; };
  real_spawner_ = std::make_shared<manager::ThreadAudioWorkerSpawner>(std::move(env));
  controller_ = make_controller({});
  ASSERT_TRUE(start("m-1", "notes"));
  ASSERT_TRUE(logged("🎧 Waiting for audio control events"));

  unload_vmic();
  ASSERT_TRUE(logged("🔄 Received RestartAudioStream event", 1, 30s));
  // Any device name matches here; the announced id below settles that it was the silence source.
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"", 1, 30s));
  auto ids = announced();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(ids.back().ends_with(":silence")) << ids.back();

  load_vmic();
  // The first restart's line is still in the log, so waiting for one would pass at once; two
  // proves that loading the module caused another restart.
  ASSERT_TRUE(logged("🔄 Received RestartAudioStream event", 2, 30s));
  ASSERT_TRUE(logged("✅ Microphone stream restarted on \"VirtualMic\"", 1, 30s));
  EXPECT_TRUE(announced().back().ends_with(":vmic")) << announced().back();
  ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace desktop::audio
