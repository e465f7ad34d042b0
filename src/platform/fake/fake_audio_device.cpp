/*
 * Plays the part of an audio system from scripts held by the host. The host turns a script into a
 * device, the device builds an input stream, and each build leaves a shared handle in the host's
 * list through which the test pushes blocks and errors into the stream's callbacks. Devices,
 * streams and mute watchers hold the host only weakly, so they can outlive it. Scripted hangs in
 * build, drop and detach all block in wait_for_release() until the next release_hangs(). The host
 * and each handle have their own mutex, and neither is recursive.
 */
#include "platform/fake/fake_audio_device.h"

#include <algorithm>

namespace desktop::platform::fake {
namespace {

template <class T>
bool call_data(const DataCallback& data, std::span<const T> block) {
  using Callback = std::function<void(std::span<const T>)>;
  // The callback variant holds one sample type, so a block of another type finds no match and is
  // refused rather than converted. An empty callback is refused too.
  const auto* callback = std::get_if<Callback>(&data);
  if (!callback || !*callback) return false;
  (*callback)(block);
  return true;
}

}  // namespace

bool FakeStreamHandle::playing() const {
  std::lock_guard lock(mutex_);
  return playing_ && !dropped_;
}

bool FakeStreamHandle::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool FakeStreamHandle::deliver(std::span<const float> block) {
  // The callback runs with the handle's mutex held. Dropping the stream on another thread
  // therefore waits for a running delivery, and the callback itself must not call this handle or
  // destroy the stream.
  std::lock_guard lock(mutex_);
  return !dropped_ && call_data(data_, block);
}
bool FakeStreamHandle::deliver(std::span<const std::int16_t> block) {
  std::lock_guard lock(mutex_);
  return !dropped_ && call_data(data_, block);
}
bool FakeStreamHandle::deliver(std::span<const std::uint16_t> block) {
  std::lock_guard lock(mutex_);
  return !dropped_ && call_data(data_, block);
}

void FakeStreamHandle::fail(std::string_view error) {
  std::lock_guard lock(mutex_);
  // Reporting an error changes no state: the stream still counts as playing and can still take
  // blocks afterwards.
  if (!dropped_ && error_) error_(error);
}

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStreamHandle> handle, std::optional<std::string> play_error,
                  std::weak_ptr<FakeAudioHost> host)
      : handle_(std::move(handle)), play_error_(std::move(play_error)), host_(std::move(host)) {}
  ~FakeInputStream() override {
    // The hang comes before the handle is locked, so the test can still deliver blocks and query
    // the handle while the drop is stuck.
    if (auto host = host_.lock(); host && host->drop_hangs(handle_->endpoint))
      host->wait_for_release();
    std::lock_guard lock(handle_->mutex_);
    // The host's list keeps the handle alive after the stream is gone. Marking it dropped and
    // clearing the callbacks stops further deliveries and frees whatever the callbacks captured.
    handle_->dropped_ = true;
    handle_->data_ = {};
    handle_->error_ = {};
  }
  Status play() override {
    if (play_error_) return Err(*play_error_);
    std::lock_guard lock(handle_->mutex_);
    handle_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamHandle> handle_;
  std::optional<std::string> play_error_;
  std::weak_ptr<FakeAudioHost> host_;
};

class FakeDevice : public Device {
 public:
  FakeDevice(std::weak_ptr<FakeAudioHost> host, FakeDeviceScript script)
      : host_(std::move(host)), script_(std::move(script)) {}

  Result<std::string> id() const override {
    if (script_.id_fails) return Err(std::string("id unreadable"));
    auto host = host_.lock();
    return make_device_id(host ? host->name() : "fake", script_.endpoint);
  }
  Result<std::string> name() const override {
    if (script_.name_fails) return Err(std::string("name unreadable"));
    return script_.name;
  }
  Result<StreamConfig> default_input_config() const override { return script_.input_config; }
  Result<StreamConfig> default_output_config() const override { return script_.output_config; }

  Result<std::unique_ptr<InputStream>> build_input_stream(std::uint32_t sample_rate,
                                                          std::uint16_t channels, DataCallback data,
                                                          ErrorCallback error) override {
    auto host = host_.lock();
    if (!host) return Err(std::string("host gone"));
    // The hang comes first, so a script with both a hang and a build error blocks until release
    // and then fails. A failed build adds no handle to the host's list.
    if (script_.hang_on_build) host->wait_for_release();
    if (script_.build_error) return Err(*script_.build_error);
    auto handle = std::make_shared<FakeStreamHandle>();
    handle->endpoint = script_.endpoint;
    handle->sample_rate = sample_rate;
    handle->channels = channels;
    handle->data_ = std::move(data);
    handle->error_ = std::move(error);
    {
      // The handle is filled in before it is published, which is why its fields are written above
      // without its mutex. From here on the test can reach it through streams() or last_stream().
      std::lock_guard lock(host->mutex_);
      host->streams_.push_back(handle);
    }
    return std::unique_ptr<InputStream>(new FakeInputStream(handle, script_.play_error, host_));
  }

 private:
  std::weak_ptr<FakeAudioHost> host_;
  FakeDeviceScript script_;
};

class FakeMuteWatcher : public SourceMuteWatcher {
 public:
  explicit FakeMuteWatcher(std::weak_ptr<FakeAudioHost> host) : host_(std::move(host)) {}
  ~FakeMuteWatcher() override { detach(); }

  Result<bool> attach(const std::optional<std::string>& endpoint_id,
                      ChangeCallback on_change) override {
    // Any earlier watch is removed first, so a watcher has at most one entry in the host. This
    // must precede the lock below because detach() takes the same mutex.
    detach();
    auto host = host_.lock();
    if (!host) return Err(std::string("host gone"));
    std::lock_guard lock(host->mutex_);
    if (host->attach_error_) return Err(*host->attach_error_);
    // The default input is resolved once, at attach time. A later set_default_input() does not
    // move the watch to the new endpoint.
    const std::string endpoint = endpoint_id.value_or(host->default_input_.value_or(""));
    watch_ = host->next_watch_++;
    host->watches_[watch_] = {endpoint, std::move(on_change)};
    // An endpoint whose switch was never set is entered as false, so it reads as not muted.
    return host->muted_[endpoint];
  }

  void detach() override {
    auto host = host_.lock();
    // Watch ids start at 1, so 0 means nothing is attached and a repeated detach does nothing.
    if (!host || watch_ == 0) return;
    bool hang;
    {
      std::lock_guard lock(host->mutex_);
      hang = host->hang_on_detach_;
    }
    // wait_for_release() locks the host itself, so the flag was read in a scope of its own. The
    // watch stays registered during the hang and still receives mute changes.
    if (hang) host->wait_for_release();
    std::lock_guard lock(host->mutex_);
    host->watches_.erase(watch_);
    watch_ = 0;
  }

 private:
  std::weak_ptr<FakeAudioHost> host_;
  std::uint64_t watch_ = 0;
};

void FakeAudioHost::add_device(FakeDeviceScript script, bool input) {
  std::lock_guard lock(mutex_);
  (input ? inputs_ : outputs_).push_back(std::move(script));
}

void FakeAudioHost::remove_device(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  // The defaults are left alone: if the removed endpoint was a default, the lookup yields null
  // until a device with that endpoint is added again.
  for (auto* list : {&inputs_, &outputs_}) {
    std::erase_if(*list, [&](const FakeDeviceScript& s) { return s.endpoint == endpoint; });
  }
}

void FakeAudioHost::set_default_input(std::optional<std::string> endpoint) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(endpoint);
}

void FakeAudioHost::set_default_output(std::optional<std::string> endpoint) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(endpoint);
  if (!output_notices_) return;
  // The count rises before the wake call, so whoever is woken can already see the change. Setting
  // the same endpoint again counts as another change. The wake function runs under mutex_ and must
  // not call host methods that lock it.
  ++output_changes_;
  if (output_wake_) output_wake_();
}

void FakeAudioHost::wake_on_output_change(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  output_wake_ = std::move(wake);
}

void FakeAudioHost::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeAudioHost::release_hangs() {
  std::lock_guard lock(mutex_);
  ++release_generation_;
  released_.notify_all();
}

void FakeAudioHost::set_hang_on_drop(const std::string& endpoint, bool hang) {
  std::lock_guard lock(mutex_);
  if (hang)
    hang_on_drop_.insert(endpoint);
  else
    hang_on_drop_.erase(endpoint);
}

bool FakeAudioHost::drop_hangs(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  return hang_on_drop_.count(endpoint) > 0;
}

void FakeAudioHost::wait_for_release() {
  std::unique_lock lock(mutex_);
  // Only a release made after this point ends the wait. If the generation is 3 on entry, the
  // waiter sleeps until release_hangs() makes it 4; an earlier release is not saved up. One
  // release frees all current waiters.
  const auto generation = release_generation_;
  released_.wait(lock, [&] { return release_generation_ != generation; });
}

void FakeAudioHost::set_muted(const std::string& endpoint, bool muted) {
  // Callbacks are copied under the lock and called after it is released, so a callback may use the
  // host, for example to detach its watcher. They are called even if the value did not change.
  std::vector<SourceMuteWatcher::ChangeCallback> notify;
  {
    std::lock_guard lock(mutex_);
    muted_[endpoint] = muted;
    for (auto& [_, watch] : watches_) {
      if (watch.endpoint == endpoint) notify.push_back(watch.callback);
    }
  }
  for (auto& callback : notify) callback(muted);
}

void FakeAudioHost::set_mute_watcher_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  mute_watcher_error_ = std::move(error);
}

void FakeAudioHost::set_attach_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  attach_error_ = std::move(error);
}

void FakeAudioHost::set_hang_on_detach(bool hang) {
  std::lock_guard lock(mutex_);
  hang_on_detach_ = hang;
}

std::vector<std::shared_ptr<FakeStreamHandle>> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStreamHandle> FakeAudioHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

int FakeAudioHost::watchers_attached() const {
  std::lock_guard lock(mutex_);
  return int(watches_.size());
}

// The caller must hold mutex_ and use the result before releasing it, since it points into a
// vector that may grow or shrink. Inputs are searched first, so an endpoint in both lists yields
// its input script.
const FakeDeviceScript* FakeAudioHost::find(const std::string& endpoint) const {
  for (const auto* list : {&inputs_, &outputs_}) {
    for (const auto& s : *list) {
      if (s.endpoint == endpoint) return &s;
    }
  }
  return nullptr;
}

DevicePtr FakeAudioHost::make_device(const FakeDeviceScript& script) {
  // The device gets its own copy of the script, so later changes to the lists do not affect it.
  // The host must be owned by a shared_ptr; otherwise the weak pointer is empty and builds fail
  // with "host gone".
  return std::make_shared<FakeDevice>(weak_from_this(), script);
}

DevicePtr FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  const FakeDeviceScript* s = default_input_ ? find(*default_input_) : nullptr;
  return s ? make_device(*s) : nullptr;
}

DevicePtr FakeAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  ++default_output_queries_;
  const FakeDeviceScript* s = default_output_ ? find(*default_output_) : nullptr;
  return s ? make_device(*s) : nullptr;
}

Result<std::vector<DevicePtr>> FakeAudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return Err(*enumeration_error_);
  std::vector<DevicePtr> out;
  for (const auto& s : inputs_) out.push_back(make_device(s));
  return out;
}

Result<std::unique_ptr<SourceMuteWatcher>> FakeAudioHost::create_mute_watcher() {
  std::lock_guard lock(mutex_);
  if (mute_watcher_error_) return Err(*mute_watcher_error_);
  return std::unique_ptr<SourceMuteWatcher>(new FakeMuteWatcher(weak_from_this()));
}

}  // namespace desktop::platform::fake
