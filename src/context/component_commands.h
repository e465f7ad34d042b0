// The component commands the grants leave usable from pages, as far as they need no platform:
// app queries, the log command, path arithmetic, deep-link get_current, and the validation of
// shell open and execute. Window, menu, tray, webview, resources and event commands, and the
// actual opening, are the shell's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "context/access_authority.h"
#include "context/app_config.h"
#include "runtime/result.h"

namespace desktop::context {

// What the pure handlers read.
struct ComponentEnv {
  const ApplicationConfig* config = nullptr;
  const PackageDetails* package = nullptr;
  std::vector<std::string> current_deep_links;  // the links of the launch, if any
  std::string working_directory;                // for path|resolve
};

// The object the os queries answer from without a command.
nlohmann::json os_info();

// Answers a component command that needs no platform, or nothing when the key is the shell's to
// handle. Called only after check_command admitted the call.
std::optional<Result<nlohmann::json>> handle_pure_component_command(const ComponentEnv& env,
                                                                    std::string_view key,
                                                                    const nlohmann::json& args);

// What the shell's opener must open with the desktop's default handler: never a shell, never a
// program the page names.
struct OpenRequest {
  std::string target;
};

// shell|open {path, with?}: the target must match the open pattern; a named program is refused.
Result<OpenRequest> validate_shell_open(const ApplicationConfig& config,
                                        const nlohmann::json& args);

// shell|execute {program, args, options?}: only a program the scope allows by name, and for the
// one allowed ("open") exactly one argument that the open pattern admits; the shell then opens
// that target with its fixed opener.
Result<OpenRequest> validate_shell_execute(const ApplicationConfig& config,
                                           const ScopeValues& scope, const nlohmann::json& args);

}  // namespace desktop::context
