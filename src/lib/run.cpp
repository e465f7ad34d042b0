/*
 * Builds the application from its parts and then hands control to the event loop until it ends.
 * One long function creates the platform, logging, runtime, page assets, updater and command
 * handler in dependency order; the callbacks it registers do their work later. They share
 * ownership of services and configuration but hold a plain reference to the local app, which has
 * to outlive them. A page request goes through the local scheme handler to the embedded assets,
 * while a page command is offered to the component handler first and then to the dispatcher.
 */
#include "lib/run.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <boost/asio/post.hpp>

#include "app_menu/app_menu.h"
#include "app_updates/app_updates.h"
#include "context/access_check.h"
#include "context/app_config.h"
#include "context/component_commands.h"
#include "context/deployment.h"
#include "context/embedded_assets.h"
#include "context/generate_context.h"
#include "lib/app_services.h"
#include "lib/component_handler.h"
#include "lib/dispatcher.h"
#include "context/environment.h"
#include "lib/run_events.h"
#include "lib/setup.h"
#include "menu_actions/menu_actions.h"
#include "platform/linux/argument_deep_link_source.h"
#include "platform/linux/beast_speech_client.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_audio_device.h"
#include "plugins/webdriver/plugin.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/deep_link_component.h"
#include "shell/page_bridge.h"

namespace desktop {
namespace {

constexpr std::string_view kTarget = "desktop_lib";

platform::UriSchemeResponse serve_local(const context::EmbeddedAssets& assets,
                                        const std::string& url) {
  // The origin is cut off by its length. The min turns an address shorter than the origin into an
  // empty path, where substr would otherwise throw.
  std::string path = url.substr(std::min(url.size(), shell::kLocalOrigin.size()));
  // Query and fragment play no part in the lookup: "/index.html?v=2#top" is looked up as
  // "/index.html".
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  auto asset = context::serve_local_asset(assets, path);
  if (!asset) return {404, "text/plain", "not found", {}};
  return {200, asset->content_type, std::string(asset->bytes.begin(), asset->bytes.end()), {}};
}

// On Linux the release field is that of the kernel, not the version of the distribution.
std::string os_version() {
  struct utsname info {};
  if (uname(&info) != 0) return "unknown";
  return info.release;
}

// Keeps an unset variable (nullopt) apart from one that is set but empty (an empty string).
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  // The toolkit starts only in the first instance: a second launch forwards without a display.
  auto made = platform::linux::make_unstarted_platform();
  // Copied out before made is moved into the app; the run-event handler needs the loop later to
  // keep it serving during shutdown waits.
  auto main_loop = made.loop;
  std::error_code ec;
  // The error_code overload does not throw, so a deleted working directory gives an empty string
  // and start-up goes on.
  auto cwd = std::filesystem::current_path(ec).string();
  shell::App app(std::move(made),
                 shell::AppOptions{std::string(context::deployment::kAppIdentifier),
                                   std::vector<std::string>(argv, argv + argc), cwd});
  platform::linux::on_termination_signal([&app] { app.exit(0); });
  auto link_source = std::make_shared<platform::linux::ArgumentDeepLinkSource>(
      std::vector<std::string>(argv, argv + argc));
  auto deep_links = std::make_shared<shell::DeepLinkComponent>(
      link_source,
      [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); });
  app.manage(deep_links);
  // The arguments are read for the log and the window first and moved into the link source last;
  // the other order would log an emptied list.
  app.add_single_instance([&app, link_source](std::vector<std::string> args, std::string dir) {
    lib::on_second_instance(app, args, dir);
    link_source->later_launch(std::move(args));
  });
  app.on_menu_event([&app](const std::string& id) { app_menu::handle_menu_event(app, id); });
  auto environment = context::detect_environment(context::deployment::kApiBase);

  auto services = std::make_shared<lib::AppServices>();
  // Both levels are set before logging is configured, so the first messages are already filtered
  // at "info".
  auto level = log::parse_level("info");
  log::EFFECTIVE_LOG_LEVEL.store(static_cast<std::uint8_t>(level));
  log::CONFIGURED_LOG_LEVEL.store(static_cast<std::uint8_t>(level));
  auto log_dir = log::default_log_directory(context::deployment::kAppIdentifier);
  // Without a log directory the cloud target is not attached either, and the two data directories
  // derived from it below stay unset. A failed configuration is printed to stderr and does not
  // stop the start.
  if (log_dir) {
    auto configured =
        log::configure_logging({*log_dir, lib::cloud_log_target(services->batch_logger)});
    if (!configured) std::fprintf(stderr, "kestrum: %s\n", configured.error().c_str());
  }

  auto shell_runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "shell"});
  if (plugins::webdriver::automation_enabled(environment, context::deployment::kName)) {
    log::info(kTarget, "Webdriver enabled for environment: {}", environment);
    app.add_component(plugins::webdriver::init({.runtime = shell_runtime,
                                                .clock = std::make_shared<runtime::SystemClock>(),
                                                .port = context::deployment::kWebdriverPort}));
  }
  // The spawner shares ownership of the runtime, so tasks can still be started through any copy of
  // it.
  lib::TaskSpawner spawn = [shell_runtime](boost::asio::awaitable<void> task) {
    shell_runtime->spawn(std::move(task));
  };

  auto ctx = context::build_context_on_thread(context::EmbeddedAssets::builtin(),
                                              {std::string(shell::core_page_script()), {}});
  if (ctx.page_scripts) app.add_page_scripts(*ctx.page_scripts);
  auto authority = std::make_shared<const context::AccessAuthority>(std::move(ctx.authority));
  app.set_access_check(context::make_access_check(authority));
  // Shared because the scheme handler keeps serving from the assets after this function has gone
  // on to read the window icon from them.
  std::shared_ptr<const context::EmbeddedAssets> assets = std::move(ctx.assets);
  auto registered = app.register_uri_scheme(
      std::string(shell::kLocalScheme),
      [assets](const std::string& url) { return serve_local(*assets, url); });
  if (!registered) log::error(kTarget, "Local pages unavailable: {}", registered.error());

  auto component_env = std::make_shared<context::ComponentEnv>();
  auto config = std::make_shared<context::ApplicationConfig>(std::move(ctx.config));
  auto package = std::make_shared<context::PackageDetails>(std::move(ctx.package));
  // These are raw pointers into config and package. The command handler below captures both shared
  // pointers, which keeps the targets alive as long as the handler can use component_env.
  component_env->config = config.get();
  component_env->package = package.get();
  component_env->working_directory = cwd;
  if (auto current = deep_links->startup_urls(); current && *current)
    component_env->current_deep_links = **current;
  app_updates::InstallHooks install;
  install.product_name = std::string(context::kProductName);
  // Skips the program name. With argc 3 this takes arguments 1 and 2; with argc 0 the min makes
  // the range empty instead of starting past its end.
  install.program_args = std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
  install.launcher = platform::linux::make_installer_launcher();
  // Uses the same batch logger and runtime as the normal exit, so the installer path flushes the
  // same queue of cloud logs.
  install.before_launch = lib::make_pre_install_exit(app, services->batch_logger, shell_runtime);
  install.end_process = lib::end_process_after_install;
  auto updater = app_updates::make_http_updater(
      app_updates::deployment_updater_config(package->version.to_string()),
      platform::linux::make_update_target(), nullptr, std::move(install));
  auto dispatch = lib::make_invoke_handler({spawn, package->version.to_string(),
                                            [&app] { menu_actions::show_quit_confirmation(app); },
                                            updater, std::make_shared<runtime::SystemClock>()});
  auto components = lib::make_component_handler(component_env, app);
  app.set_command_handler(
      [components, config, package, dispatch](shell::Invocation& call) {
        // The order decides who answers: dispatch sees a call only when components has returned
        // false for it.
        return components(call) || dispatch(call);
      },
      lib::dispatches);

  lib::SetupOptions options;
  options.runtime = shell_runtime;
  options.clock = std::make_shared<runtime::SystemClock>();
  options.audio_host = platform::linux::make_pulse_audio_host();
  options.keep_awake = platform::linux::make_dbus_keep_awake();
  // Reads options.clock, so the clock has to be assigned before this line.
  options.speech_client_builder = platform::linux::make_beast_speech_client_builder(options.clock);
  options.use_mock_device_manager = env_value("USE_MOCK_DEVICE_MANAGER");
  options.app_version = package->version.to_string();
  options.updater = updater;
  options.microphone_use = platform::linux::make_pulse_microphone_use();
  options.notifier = platform::linux::make_libnotify_notifier();
  options.processes = platform::linux::make_posix_process_launcher();
  options.pipes = platform::linux::make_unix_socket_pipe_connector();
  options.os_version = os_version();
  // Both directories become siblings of the log directory: for "/x/logs" they are "/x/webview" and
  // "/x/kept_transcripts".
  if (log_dir) options.webview_data_dir = log_dir->parent_path() / "webview";
  if (log_dir) options.kept_transcripts_dir = log_dir->parent_path() / "kept_transcripts";
  if (auto icon = assets->get_asset("/favicon.ico"))
    options.window_icon_png.assign(icon->begin(), icon->end());
  // The options are copied into the callback here, so a field assigned after this line would not
  // reach setup.
  app.set_setup([services, options](shell::App& a) { return lib::setup(a, services, options); });

  // Blocks until the loop ends. A start-up failure is also printed to stderr, since logging may
  // not have been configured, and gives exit code 1.
  auto result =
      app.run(lib::make_run_event_handler(app, main_loop, services->batch_logger, shell_runtime));
  if (!result) {
    std::fprintf(stderr, "kestrum: start-up failed: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}

}  // namespace desktop
