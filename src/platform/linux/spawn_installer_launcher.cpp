// Starts the installer as a process of its own, made executable first. It outlives the program,
// which ends right after the start.
#include "platform/linux/linux_platform.h"
#include "platform/linux/spawn.h"

namespace desktop::platform::linux {
namespace {

class SpawnInstallerLauncher final : public InstallerLauncher {
 public:
  Status launch(const InstallerLaunch& launch) override {
    std::error_code ec;
    std::filesystem::permissions(
        launch.program, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
        std::filesystem::perm_options::add, ec);
    if (ec) return Err(ec.message());
    auto started = spawn_program(launch.program.string(), launch.arguments);
    if (!started) return Err(started.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<InstallerLauncher> make_installer_launcher() {
  return std::make_shared<SpawnInstallerLauncher>();
}

}  // namespace desktop::platform::linux
