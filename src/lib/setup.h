// The set-up closure the shell calls once before the loop: the log level, the event bus and
// the service bundle, then the set-up hook.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/app_services.h"
#include "lib/setup_hook.h"

namespace desktop::shell {
class App;
}

namespace desktop::lib {

Status setup(shell::App& app, std::shared_ptr<AppServices> services, const SetupOptions& options);

// A later launch reached the running copy: raise the main window.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& working_directory);

}  // namespace desktop::lib
