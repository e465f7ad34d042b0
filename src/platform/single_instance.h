// One running copy per user session: a second launch hands its arguments to the first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

enum class InstanceRole { Primary, Secondary };

class SingleInstance {
 public:
  using OnSecondLaunch =
      std::function<void(std::vector<std::string> args, std::string working_directory)>;

  virtual ~SingleInstance() = default;
  // Claims `app_id` for this process. Primary: later launches call `on_second` on the main
  // thread. Secondary: `args` and `working_directory` have been delivered to the primary.
  // Without a session bus every launch is primary.
  virtual Result<InstanceRole> claim(const std::string& app_id,
                                     const std::vector<std::string>& args,
                                     const std::string& working_directory,
                                     OnSecondLaunch on_second) = 0;
  // Gives the claim up (before a restart, so the new process becomes primary).
  virtual void release() = 0;
};

}  // namespace desktop::platform
