// Starts the installer as a process of its own, made executable first. It outlives the program,
// which ends right after the start.
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/linux_platform.h"

extern char** environ;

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
    std::string program = launch.program.string();
    std::vector<std::string> args = {program};
    args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child gets standard input, output and error only, whatever else is open here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Err(std::string(std::strerror(rc)));
    return {};
  }
};

}  // namespace

std::shared_ptr<InstallerLauncher> make_installer_launcher() {
  return std::make_shared<SpawnInstallerLauncher>();
}

}  // namespace desktop::platform::linux
