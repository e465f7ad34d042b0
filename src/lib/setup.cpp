#include "lib/setup.h"

#include "runtime/redact_url.h"
#include "runtime/debug_text.h"
#include "runtime/log.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {
constexpr std::string_view kTarget = "desktop_lib";
}

Status setup(shell::App& app, std::shared_ptr<AppServices> services, const SetupOptions& options) {
  log::info("desktop_lib::services::trace_debug::flag_poller",
            "trace_debug: log level {} (raised to TRACE by feature flag when enabled)",
            log::level_name(log::effective_level()));

  // Subscribers make their own receivers; the bus keeps none of its own.
  std::shared_ptr<services::event_bus::EventBus> bus =
      std::make_shared<services::event_bus::BroadcastEventBus>();
  app.manage(bus);
  if (options.on_registered) options.on_registered("EventBus");
  log::debug(kTarget, "✅ EventBus initialized");

  app.manage(std::move(services));
  if (options.on_registered) options.on_registered("AppServices");

  return setup_hook(app, options);
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& /*working_directory*/) {
  std::string shown = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Any argument may carry a secret, however it is written (quoted, without a scheme, a
    // "//user:password@host" form): each goes through the same redaction as addresses.
    if (i > 0) shown += ", ";
    shown += runtime::debug_quoted(runtime::url_for_log(args[i]));
  }
  shown += "]";
  log::debug(kTarget, "New app instance opened with args: {}", shown);

  auto* window = app.window("main");
  if (!window) {
    log::warn(kTarget, "No main window found in single instance handler");
    return;
  }
  // Each step is tried even when an earlier one failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace desktop::lib
