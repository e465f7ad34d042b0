#include "shell/core_commands.h"

#include <algorithm>
#include <fmt/format.h>

#include "shell/app.h"

namespace desktop::shell {
namespace {

constexpr std::string_view kCoreComponents[] = {"window", "webview", "menu",
                                                "tray",   "image",   "resources"};

std::string_view component_of(std::string_view key) {
  if (!key.starts_with("plugin:")) return {};
  key.remove_prefix(7);
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

// The window a call names ("label"), or the caller's own.
Window* target_window(App& app, const Invocation& call) {
  const auto& args = call.args.json;
  if (args.is_object() && args.contains("label") && args["label"].is_string())
    return app.window(args["label"].get_ref<const std::string&>());
  return app.window(call.caller.window_label);
}

void answer(Invocation& call, const Status& status) {
  if (status)
    call.responder->resolve(nullptr);
  else
    call.responder->reject(status.error());
}

}  // namespace

std::string not_supported_error(std::string_view command) {
  return fmt::format("{} is not supported on this platform", command);
}

bool handle_core_command(App& app, Invocation& call) {
  auto component = component_of(call.command);
  if (std::find(std::begin(kCoreComponents), std::end(kCoreComponents), component) ==
      std::end(kCoreComponents))
    return false;
  const std::string& key = call.command;
  if (key == component_command_key("window", "get_all_windows") ||
      key == component_command_key("webview", "get_all_webviews")) {
    call.responder->resolve(app.window_labels());
    return true;
  }
  if (component != "window") {
    call.responder->reject(not_supported_error(key));
    return true;
  }
  Window* window = target_window(app, call);
  if (!window) {
    call.responder->reject("window not found");
    return true;
  }
  if (key == component_command_key("window", "title")) {
    call.responder->resolve(window->title());
  } else if (key == component_command_key("window", "is_visible")) {
    call.responder->resolve(window->is_visible());
  } else if (key == component_command_key("window", "hide")) {
    answer(call, window->hide());
  } else if (key == component_command_key("window", "close")) {
    // As the close button: the run-event handler may keep the window.
    call.responder->resolve(nullptr);
    std::string label = window->label();
    app.run_on_main([&app, label] {
      if (auto* w = app.window(label)) w->close();
    });
  } else if (key == component_command_key("window", "destroy")) {
    call.responder->resolve(nullptr);
    std::string label = window->label();
    app.run_on_main([&app, label] {
      if (auto* w = app.window(label)) w->destroy();
    });
  } else {
    call.responder->reject(not_supported_error(key));
  }
  return true;
}

}  // namespace desktop::shell
