// The component commands a page reaches beyond the shell's own window commands: the ones the
// context answers without a platform, and shell open and execute, which open their target
// with the desktop's default handler through the application (never a program the page names).
#pragma once

#include <memory>

#include "context/component_commands.h"
#include "shell/invocation.h"

namespace desktop::shell {
class App;
}

namespace desktop::lib {

// Takes component calls ("plugin:…"); false for every other command.
shell::CommandHandler make_component_handler(std::shared_ptr<const context::ComponentEnv> env,
                                             shell::App& app);

}  // namespace desktop::lib
