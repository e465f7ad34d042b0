/*
 * Adapts the device layer's source mute watcher to the MuteEndpoint interface. The factory asks
 * the host for a watcher when it is called, not when it is made, and returns an endpoint that owns
 * it; a failed creation comes back as the error.
 */
#include "audio/manager/os_mute/platform_endpoint.h"

namespace desktop::audio::manager::os_mute {
namespace {

class PlatformMuteEndpoint : public MuteEndpoint {
 public:
  explicit PlatformMuteEndpoint(std::unique_ptr<platform::SourceMuteWatcher> watcher)
      : watcher_(std::move(watcher)) {}
  ~PlatformMuteEndpoint() override { detach(); }
  Result<bool> attach(const std::optional<std::string>& endpoint_id,
                      MuteChangeCallback callback) override {
    return watcher_->attach(endpoint_id, std::move(callback));
  }
  void detach() override { watcher_->detach(); }

 private:
  std::unique_ptr<platform::SourceMuteWatcher> watcher_;
};

}  // namespace

std::shared_ptr<MuteEndpointFactory> platform_mute_endpoint_factory(
    std::shared_ptr<platform::AudioHost> host) {
  // The lambda holds its own reference to the host, which therefore lives as long as the factory.
  return std::make_shared<MuteEndpointFactory>([host]() -> Result<std::unique_ptr<MuteEndpoint>> {
    auto watcher = host->create_mute_watcher();
    if (!watcher) return Err(std::move(watcher).error());
    return std::unique_ptr<MuteEndpoint>(new PlatformMuteEndpoint(std::move(watcher).value()));
  });
}

}  // namespace desktop::audio::manager::os_mute
