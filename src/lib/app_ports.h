// The running shell behind the narrow ports of the services that need its windows.
#pragma once

#include <memory>

namespace desktop::shell {
class RunningApp;
}
namespace desktop::services::pelda_ipc {
class PeldaDesktop;
}
namespace desktop::services::workflow_attention {
class AttentionShell;
}

namespace desktop::lib {

// The overlay link's desktop: the executable's folder, the main thread, the pages and windows.
std::shared_ptr<services::pelda_ipc::PeldaDesktop> make_app_desktop(shell::RunningApp& app);

// The workflow-attention notification's windows.
std::shared_ptr<services::workflow_attention::AttentionShell> make_app_attention_shell(
    shell::RunningApp& app);

}  // namespace desktop::lib
