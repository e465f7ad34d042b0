// The capture paths when the test audio server of scripts/services misbehaves: frozen with
// SIGSTOP, stopped and started again, switched to another default output, and a muted
// microphone. Every test leaves the server as it found it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/manager/microphone/callback.h"
#include "audio/manager/microphone/opener.h"
#include "audio/manager/os_mute/monitor.h"
#include "audio/manager/os_mute/platform_endpoint.h"
#include "audio/manager/system_audio/callback.h"
#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/linux/pulse_audio_device.h"
#include "runtime/runtime.h"
#include "services/device_manager/polling_device_manager.h"

using desktop::records::CaptureState;

namespace desktop::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::CaptureInputMuted;
using records::MicrophonePermissionLost;
using records::RestartAudioStream;
using testing::CollectingSender;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

// The first line a command prints.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, p)) out = line;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

pid_t server_pid() {
  std::ifstream in(env("KESTRUM_AUDIO_SERVER_PIDFILE"));
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Freezes the server while it lives; a failing test still thaws it.
class FrozenServer {
 public:
  FrozenServer() : pid_(server_pid()) { frozen_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~FrozenServer() {
    if (frozen_) ::kill(pid_, SIGCONT);
  }
  bool frozen() const { return frozen_; }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

class ServerFaultsItest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("server_faults_itest_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    tone_ = (dir_ / "tone.wav").string();
    long_tone_ = (dir_ / "long_tone.wav").string();
    ASSERT_EQ(run("sox -n -r 48000 -c 2 '" + tone_ + "' synth 1 sine 440 vol 0.5"), 0);
    ASSERT_EQ(run("sox -n -r 48000 -c 2 '" + long_tone_ + "' synth 4 sine 440 vol 0.5"), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    if (env("KESTRUM_AUDIO_SERVER").empty()) GTEST_SKIP() << "needs scripts/services";
  }

  static void play(const std::string& sink, const std::string& wav) {
    ASSERT_EQ(run("paplay --device=" + sink + " '" + wav + "'"), 0);
  }
  static void restart_server() {
    ASSERT_EQ(run("'" + env("KESTRUM_AUDIO_SERVER") + "' stop"), 0);
    ASSERT_EQ(run("'" + env("KESTRUM_AUDIO_SERVER") + "' start"), 0);
  }
  // Plays a tone and expects it, past the end of playback, in what `sender` collects.
  static void expect_tone(const std::string& sink, const CollectingSender& sender,
                          std::size_t from) {
    play(sink, tone_);
    EXPECT_GT(sender.peak_since(from), 0.3f) << "nothing played to " << sink << " arrived";
  }

  std::shared_ptr<testing::RecordingBus> bus_ = std::make_shared<testing::RecordingBus>();
  static inline fs::path dir_;
  static inline std::string tone_, long_tone_;
};

TEST_F(ServerFaultsItest, AFrozenServerFailsEveryCallWithinItsDeadline) {
  auto host = platform::linux::make_pulse_audio_host("itest-frozen", {.timeout = 500ms});
  manager::microphone::DeviceMicrophoneOpener opener(host);
  auto mic = manager::microphone::open_microphone_with_fallback(
      opener, bus_, std::make_shared<CollectingSender>());
  ASSERT_TRUE(mic.ok()) << mic.error();
  auto watcher = host->create_mute_watcher();
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE(watcher.value()->attach(std::string("vmic"), [](bool) {}).ok());
  services::device_manager::PollingDeviceManager manager(bus_, host);

  const auto started = std::chrono::steady_clock::now();
  {
    FrozenServer frozen;
    ASSERT_TRUE(frozen.frozen());
    EXPECT_EQ(host->default_input_device(), nullptr);
    auto inputs = host->input_devices();
    ASSERT_FALSE(inputs.ok());
    EXPECT_NE(inputs.error().find("did not answer within 500 ms"), std::string::npos)
        << inputs.error();
    EXPECT_TRUE(opener.enumerate_inputs().empty());
    EXPECT_EQ(manager.default_input_device().error(), "No default input device");
    EXPECT_NE(manager.list_input_devices().error().find("did not answer"), std::string::npos);
    // A new connection gives up too.
    auto fresh = platform::linux::make_pulse_audio_host("itest-frozen-2", {.timeout = 500ms});
    EXPECT_EQ(fresh->default_output_device(), nullptr);
    // Stopping a capture completes: the mute watcher unbinds, the stream is dropped.
    watcher.value()->detach();
    mic = Err(std::string("dropped"));
  }
  // A hang guard, not a timing test: nine calls of at most 0.5 s each.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  auto input = host->default_input_device();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->id().value(), "pulse:vmic");
}

// The mute monitor of a capture started while the server is frozen for 10 s has no endpoint at
// first; it keeps trying, so a mute set after the server resumes is reported.
TEST_F(ServerFaultsItest, AMuteSetAfterAFreezeAtCaptureStartIsDetected) {
  fakes::LogCapture logs;
  auto host = platform::linux::make_pulse_audio_host("itest-mute-freeze", {.timeout = 500ms});
  auto state = std::make_shared<CaptureState>();
  std::unique_ptr<manager::os_mute::OsMuteMonitor> monitor;
  {
    FrozenServer frozen;
    ASSERT_TRUE(frozen.frozen());
    monitor = manager::os_mute::OsMuteMonitor::start(
        manager::os_mute::platform_mute_endpoint_factory(host), bus_, state);
    monitor->bind(std::string("vmic"), std::string("Virtual Mic"));
    std::this_thread::sleep_for(10s);  // the freeze itself: the server must stay stopped
    EXPECT_TRUE(logs.contains("has no endpoint source") || logs.contains("could not bind"));
  }
  // Some retries ran into the freeze; the next one after it binds. Mute only then.
  const auto bound_by = std::chrono::steady_clock::now() + 20s;
  while (!logs.contains("OS mute monitor bound \"Virtual Mic\" on a retry") &&
         std::chrono::steady_clock::now() < bound_by)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(run("pactl set-source-mute vmic 1"), 0);
  const bool muted = bus_->wait_for_event<CaptureInputMuted>(1);
  const bool flagged = state->lock()->os_muted;
  run("pactl set-source-mute vmic 0");
  ASSERT_TRUE(muted) << "the mute after the freeze was never reported";
  EXPECT_TRUE(flagged);
  monitor->stop();
}

TEST_F(ServerFaultsItest, CaptureComesBackAfterAServerRestart) {
  fakes::LogCapture logs;
  auto host = platform::linux::make_pulse_audio_host("itest-restart");
  runtime::SystemClock clock;  // outlives the runtime's tasks
  runtime::Runtime rt({.name = "itest-restart", .threads = 2});
  // The microphone, the system audio, the mute monitor and the device monitor of a capture.
  manager::microphone::DeviceMicrophoneOpener opener(host);
  auto mic_sender = std::make_shared<CollectingSender>();
  auto mic = manager::microphone::open_microphone_with_fallback(opener, bus_, mic_sender);
  ASSERT_TRUE(mic.ok()) << mic.error();
  auto sys_sender = std::make_shared<CollectingSender>();
  ASSERT_TRUE(manager::system_audio::start_system_audio(host, sys_sender, bus_, rt, clock).ok());
  auto state = std::make_shared<CaptureState>();
  auto monitor = manager::os_mute::OsMuteMonitor::start(
      manager::os_mute::platform_mute_endpoint_factory(host), bus_, state);
  monitor->bind(std::string("vmic"), "VirtualMic");
  auto manager = std::make_shared<services::device_manager::PollingDeviceManager>(
      bus_, host, std::make_shared<runtime::SystemClock>(), 200ms);
  auto monitoring = rt.spawn(manager->start_monitoring());
  ASSERT_TRUE(mic_sender->wait_for_samples(1600));
  ASSERT_TRUE(sys_sender->wait_for_samples(1600));

  restart_server();
  // The device manager saw the new connection and asks for a restart, as for a new device.
  ASSERT_TRUE(bus_->wait_for_event<RestartAudioStream>());
  // The worker's part: the old stream goes, the microphone opens again.
  mic = Err(std::string("restarting"));
  auto mic_after = std::make_shared<CollectingSender>();
  auto reopened = manager::microphone::open_microphone_with_fallback(opener, bus_, mic_after);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  // The system audio reopens by itself.
  const std::size_t sys_mark = sys_sender->size();
  ASSERT_TRUE(sys_sender->wait_for_samples(sys_mark + 1600));
  expect_tone("spk", *sys_sender, sys_mark);
  ASSERT_TRUE(mic_after->wait_for_samples(1600));
  expect_tone("micfeed", *mic_after, 0);
  // The mute watcher is bound again.
  ASSERT_EQ(run("pactl set-source-mute vmic 1"), 0);
  const bool muted_seen = bus_->wait_for_event<CaptureInputMuted>();
  ASSERT_EQ(run("pactl set-source-mute vmic 0"), 0);
  EXPECT_TRUE(muted_seen);
  EXPECT_TRUE(logs.contains("🔄 Mute watcher bound again to \"vmic\""));
  EXPECT_TRUE(logs.contains("✅ System audio reopened on pulse:spk"));

  manager->stop_monitoring();
  EXPECT_TRUE(monitoring.wait_for(10s).ok());
  manager::system_audio::stop_system_audio();
  monitor->stop();
  rt.shutdown(5s);
}

TEST_F(ServerFaultsItest, SystemAudioFollowsANewDefaultOutput) {
  fakes::LogCapture logs;
  const std::string index = output_of(
      "pactl load-module module-null-sink sink_name=spk2 rate=48000 channels=2 "
      "format=float32le sink_properties=device.description=SecondSpeaker");
  ASSERT_FALSE(index.empty());
  struct Restore {
    std::string index;
    ~Restore() {
      run("pactl set-default-sink spk");
      run("pactl unload-module " + index);
    }
  } restore{index};

  auto host = platform::linux::make_pulse_audio_host("itest-follow");
  runtime::SystemClock clock;
  runtime::Runtime rt({.name = "itest-follow", .threads = 2});
  auto sender = std::make_shared<CollectingSender>();
  ASSERT_TRUE(manager::system_audio::start_system_audio(host, sender, bus_, rt, clock).ok());
  ASSERT_TRUE(sender->wait_for_samples(1600));
  ASSERT_EQ(run("pactl set-default-sink spk2"), 0);
  // Played from the switch on: the loopback moves within the poller's 1 s check, so the tone's
  // later seconds arrive on the system channel.
  const std::size_t mark = sender->size();
  play("spk2", long_tone_);
  ASSERT_TRUE(sender->capture_past_playback());
  EXPECT_GT(sender->peak_since(mark), 0.3f);
  EXPECT_TRUE(logs.contains("🔄 Default output changed: pulse:spk -> pulse:spk2"));
  manager::system_audio::stop_system_audio();
  rt.shutdown(5s);
}

TEST_F(ServerFaultsItest, AMutedMicrophoneIsReportedNotBeforeTheRuleTime) {
  manager::microphone::DeviceMicrophoneOpener opener(
      platform::linux::make_pulse_audio_host("itest-mute"));
  auto sender = std::make_shared<CollectingSender>();
  sender->on_notice(
      [bus = bus_](const ChunkNotice& n) { manager::microphone::report_notice(n, *bus); });
  auto mic = manager::microphone::open_microphone_with_fallback(opener, bus_, sender);
  ASSERT_TRUE(mic.ok()) << mic.error();
  std::thread player([] { play("micfeed", long_tone_); });
  // The tone is flowing, so the silence count starts from nothing.
  const auto loud = std::chrono::steady_clock::now() + 20s;
  while (sender->peak_since(0) < 0.3f && std::chrono::steady_clock::now() < loud) {
    sender->wait_for_samples(sender->size() + 160);
  }
  ASSERT_GT(sender->peak_since(0), 0.3f);
  const std::size_t before = bus_->count<MicrophonePermissionLost>();
  const auto muted_at = std::chrono::steady_clock::now();
  ASSERT_EQ(run("pactl set-source-mute vmic 1"), 0);
  const bool lost = bus_->wait_for_event<MicrophonePermissionLost>(before + 1);
  const auto reported_at = std::chrono::steady_clock::now();
  run("pactl set-source-mute vmic 0");
  player.join();
  ASSERT_TRUE(lost);
  // The rule names 102 callbacks of 10 ms: 1.02 s of silence, whatever the server's block size.
  EXPECT_GE(reported_at - muted_at, 1000ms);
}

}  // namespace
}  // namespace desktop::audio
