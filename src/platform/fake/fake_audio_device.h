// A scripted audio device layer for tests: devices with readable or failing ids, names and
// configurations, streams that fail to build or start or hang while building, blocks delivered
// by the test on its own thread, and mute switches the test flips.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace desktop::platform::fake {

struct FakeDeviceScript {
  std::string endpoint;  // the id is "<host>:<endpoint>"
  std::string name;
  bool id_fails = false;
  bool name_fails = false;
  Result<StreamConfig> input_config = StreamConfig{48000, 1, SampleFormat::F32};
  Result<StreamConfig> output_config = StreamConfig{48000, 2, SampleFormat::F32};
  std::optional<std::string> build_error = std::nullopt;
  std::optional<std::string> play_error = std::nullopt;
  bool hang_on_build = false;  // build blocks until FakeAudioHost::release_hangs()
};

class FakeAudioHost;

// The live end of a built stream, kept by the host so the test can feed it.
class FakeStreamHandle {
 public:
  std::string endpoint;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool playing() const;
  bool dropped() const;
  // Calls the data callback of the stream's sample type; false when the type differs or the
  // stream is gone.
  bool deliver(std::span<const float> block);
  bool deliver(std::span<const std::int16_t> block);
  bool deliver(std::span<const std::uint16_t> block);
  void fail(std::string_view error);

 private:
  friend class FakeInputStream;
  friend class FakeDevice;
  mutable std::mutex mutex_;
  DataCallback data_;
  ErrorCallback error_;
  bool playing_ = false;
  bool dropped_ = false;
};

class FakeAudioHost : public AudioHost, public std::enable_shared_from_this<FakeAudioHost> {
 public:
  explicit FakeAudioHost(std::string host_name = "fake") : name_(std::move(host_name)) {}

  // Scripting (any thread).
  void add_device(FakeDeviceScript script, bool input = true);
  void add_output(FakeDeviceScript script) { add_device(std::move(script), false); }
  void remove_device(const std::string& endpoint);
  void set_default_input(std::optional<std::string> endpoint);
  void set_default_output(std::optional<std::string> endpoint);
  void set_enumeration_error(std::optional<std::string> error);
  void release_hangs();
  // Dropping a stream of this endpoint blocks until release_hangs().
  void set_hang_on_drop(const std::string& endpoint, bool hang);
  // Mute switches by endpoint; flipping one notifies the watchers bound to it.
  void set_muted(const std::string& endpoint, bool muted);
  void set_mute_watcher_error(std::optional<std::string> error);
  void set_attach_error(std::optional<std::string> error);
  void set_hang_on_detach(bool hang);
  // As if the server connection was lost and made again.
  void reconnect_server() { ++server_generation_; }
  // While on, the host passes on change notices: each set_default_output() is one.
  void set_output_notices(bool on) { output_notices_ = on; }

  // Inspection.
  std::vector<std::shared_ptr<FakeStreamHandle>> streams() const;
  std::shared_ptr<FakeStreamHandle> last_stream() const;
  int watchers_attached() const;
  int default_output_queries() const { return default_output_queries_.load(); }

  // AudioHost
  std::string_view name() const override { return name_; }
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  Result<std::vector<DevicePtr>> input_devices() override;
  Result<std::unique_ptr<SourceMuteWatcher>> create_mute_watcher() override;
  std::uint64_t server_generation() const override { return server_generation_.load(); }
  bool watch_output_changes() override { return output_notices_.load(); }
  std::uint64_t output_changes() const override { return output_changes_.load(); }
  void wake_on_output_change(std::function<void()> wake) override;

 private:
  friend class FakeDevice;
  friend class FakeMuteWatcher;
  friend class FakeInputStream;
  struct Watch {
    std::string endpoint;
    SourceMuteWatcher::ChangeCallback callback;
  };
  DevicePtr make_device(const FakeDeviceScript& script);
  const FakeDeviceScript* find(const std::string& endpoint) const;
  void wait_for_release();
  bool drop_hangs(const std::string& endpoint) const;

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t release_generation_ = 0;
  std::vector<FakeDeviceScript> inputs_, outputs_;
  std::optional<std::string> default_input_, default_output_;
  std::optional<std::string> enumeration_error_;
  std::vector<std::shared_ptr<FakeStreamHandle>> streams_;
  std::map<std::string, bool> muted_;
  std::set<std::string> hang_on_drop_;
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t next_watch_ = 1;
  std::optional<std::string> mute_watcher_error_, attach_error_;
  bool hang_on_detach_ = false;
  std::atomic<std::uint64_t> server_generation_{0};
  std::atomic<bool> output_notices_{false};
  std::atomic<std::uint64_t> output_changes_{0};
  std::function<void()> output_wake_;  // under mutex_
  std::atomic<int> default_output_queries_{0};
};

}  // namespace desktop::platform::fake
