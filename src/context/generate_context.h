// The application context: everything the program knows about itself, built once at start-up
// on a thread of its own and then owned by the shell.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/access_authority.h"
#include "context/app_config.h"
#include "context/embedded_assets.h"
#include "context/page_scripts.h"
#include "runtime/result.h"

namespace desktop::context {

struct ApplicationContext {
  ApplicationConfig config;
  std::unique_ptr<const EmbeddedAssets> assets;
  std::optional<WindowIcon> default_window_icon;
  PackageDetails package;
  AccessAuthority authority;
  std::optional<PageScriptTable> page_scripts;
};

// What the shell and the platform contribute.
struct ContextInputs {
  std::string core_script;                               // script 1, the shell's bridge
  std::function<Result<WindowIcon>()> load_window_icon;  // empty: the platform has no icon
};

Result<ApplicationContext> generate_context(EmbeddedAssets assets, ContextInputs inputs);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A failure writes one line to
// standard error and ends the process with status 101.
ApplicationContext run_context_thread(std::function<Result<ApplicationContext>()> build);

// Start-up's entry: generate_context on the context thread.
ApplicationContext build_context_on_thread(EmbeddedAssets assets, ContextInputs inputs);

}  // namespace desktop::context
