/*
 * Answers the window and monitor commands that a page sends under "plugin:<component>|<command>"
 * keys. handle_core_command splits the key, refuses what the desktop does not offer, finds the
 * target window and then tries the groups in turn: single queries, monitors, actions and last the
 * window's state. The helpers signal "not mine" with an empty optional or false, and the next
 * group takes over. A call that is accepted here gets its answer through the responder; one that
 * is not is left untouched for the caller.
 */
#include "shell/core_commands.h"

#include <algorithm>
#include <fmt/format.h>

#include "shell/window.h"

namespace desktop::shell {
namespace {

using nlohmann::json;

// Listing a component claims its keys. Most calls to menu, tray, image and resources are claimed
// only to be refused with a clear error.
constexpr std::string_view kCoreComponents[] = {"window", "webview", "menu",
                                                "tray",   "image",   "resources"};

// Granted, but the desktop has nothing they could stand for.
constexpr std::string_view kWithoutMeaning[] = {
    "activity_name", "scene_identifier", "set_badge_count", "set_badge_label", "set_overlay_icon"};

// "plugin:window|close" gives "window"; 7 is the length of "plugin:". A key without the prefix or
// the bar gives an empty view, which matches no core component. The result points into the key,
// which must outlive it.
std::string_view component_of(std::string_view key) {
  if (!key.starts_with("plugin:")) return {};
  key.remove_prefix(7);
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

std::string_view command_of(std::string_view key) {
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(bar + 1);
}

// The window a call names ("label"), or the caller's own.
Window* target_window(CoreCommandHost& app, const Invocation& call) {
  // A label that is missing or not a string falls back to the caller's own window. A string that
  // names no open window gives null instead, so a mistyped label does not act on the caller.
  const auto& args = call.args.json;
  if (args.is_object() && args.contains("label") && args["label"].is_string())
    return app.window(args["label"].get_ref<const std::string&>());
  return app.window(call.caller.window_label);
}

json to_json(const platform::Point& p) {
  return {{"x", p.x}, {"y", p.y}};
}
json to_json(const platform::Size& s) {
  return {{"width", s.width}, {"height", s.height}};
}
json to_json(const platform::Monitor& m) {
  return {{"name", m.name},
          {"position", to_json(m.position)},
          {"size", to_json(m.size)},
          {"workArea", {{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

template <class Pick>
json monitor_where(const std::vector<platform::Monitor>& monitors, Pick pick) {
  auto it = std::find_if(monitors.begin(), monitors.end(), pick);
  // No match becomes JSON null, a valid answer to the page and not an error.
  return it == monitors.end() ? json(nullptr) : to_json(*it);
}

// Success without a value resolves to null. It settles the call, so it may be used once per
// invocation.
void answer(Invocation& call, const Status& status) {
  if (status)
    call.responder->resolve(nullptr);
  else
    call.responder->reject(status.error());
}

// Queries answered from the window's state.
std::optional<json> state_query(std::string_view command, const platform::WindowState& s) {
  // The state is one snapshot taken by the caller. Falling through to nullopt means the command is
  // unknown, which is the last stop before the not-supported error.
  if (command == "inner_position") return to_json(s.inner_position);
  if (command == "outer_position") return to_json(s.outer_position);
  if (command == "inner_size") return to_json(s.inner_size);
  if (command == "outer_size") return to_json(s.outer_size);
  if (command == "webview_position") return to_json(s.webview_position);
  if (command == "webview_size") return to_json(s.webview_size);
  if (command == "scale_factor") return s.scale_factor;
  if (command == "is_visible") return s.visible;
  if (command == "is_focused") return s.focused;
  if (command == "is_maximized") return s.maximized;
  if (command == "is_minimized") return s.minimized;
  if (command == "is_fullscreen") return s.fullscreen;
  if (command == "is_decorated") return s.decorated;
  if (command == "is_resizable") return s.resizable;
  // The toolkit maximises only what may be resized, and has no way to forbid minimising.
  if (command == "is_maximizable") return s.resizable;
  if (command == "is_minimizable") return true;
  if (command == "is_closable") return s.closable;
  if (command == "is_enabled") return s.enabled;
  if (command == "is_always_on_top") return s.always_on_top;
  if (command == "theme") return s.dark_theme ? "dark" : "light";
  return std::nullopt;
}

std::optional<json> monitor_query(std::string_view command, const Invocation& call,
                                  const std::vector<platform::Monitor>& monitors) {
  using platform::Monitor;
  // An optional that holds JSON null says "no such monitor", while nullopt says "not a monitor
  // command"; the caller resolves the first and goes on with the second.
  if (command == "available_monitors") {
    json list = json::array();
    for (const auto& m : monitors) list.push_back(to_json(m));
    return list;
  }
  if (command == "current_monitor")
    return monitor_where(monitors, [](const Monitor& m) { return m.current; });
  if (command == "primary_monitor")
    return monitor_where(monitors, [](const Monitor& m) { return m.primary; });
  if (command == "monitor_from_point") {
    const auto& args = call.args.json;
    // A coordinate that is left out counts as 0.
    double x = args.is_object() ? args.value("x", 0.0) : 0.0;
    double y = args.is_object() ? args.value("y", 0.0) : 0.0;
    return monitor_where(monitors, [x, y](const Monitor& m) {
      // The right and bottom edges are excluded, so neighbours do not both claim a point: with
      // monitors 1920 wide at x = 0 and x = 1920, the point x = 1920 belongs to the second alone.
      return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
             y < m.position.y + m.size.height;
    });
  }
  return std::nullopt;
}

// The window actions; false when the command is none of them.
bool window_action(CoreCommandHost& app, Window& window, std::string_view command,
                   Invocation& call) {
  auto& view = window.web_view();
  const auto& args = call.args.json;
  // False when absent; of the actions below only set_fullscreen reads it.
  bool value = args.is_object() && args.value("value", false);
  std::string label = window.label();
  if (command == "close" || command == "destroy") {
    // Close asks as the close button does: the run-event handler may keep the window.
    call.responder->resolve(nullptr);
    bool ask = command == "close";
    // Queued, because `window` and `view` are still in use here and may be the caller's own. The
    // reply has been given before, while the page is there to receive it. The job looks the label
    // up again, as the window may be gone by then.
    app.run_on_main([&app, label, ask] {
      if (auto* w = app.window(label)) ask ? w->close() : w->destroy();
    });
  } else if (command == "hide") {
    answer(call, view.hide());
  } else if (command == "maximize") {
    answer(call, view.set_maximized(true));
  } else if (command == "minimize") {
    answer(call, view.minimize());
  } else if (command == "set_fullscreen") {
    answer(call, view.set_fullscreen(value));
  } else if (command == "start_dragging") {
    answer(call, view.start_dragging());
  } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    // There is no toggle in the view, so the present state is read and its opposite set; if it
    // cannot be read, nothing is changed.
    auto state = view.state();
    if (!state) {
      call.responder->reject(state.error());
    } else if (command == "internal_toggle_maximize" && !state->resizable) {
      // The title bar's double click changes nothing on a window of fixed size.
      call.responder->resolve(nullptr);
    } else {
      answer(call, view.set_maximized(!state->maximized));
    }
  } else {
    // The responder has not been used on this path, so the caller can still answer.
    return false;
  }
  return true;
}

}  // namespace

// Callers here pass the whole key, which gives for example "plugin:tray|new is not supported on
// this platform".
std::string not_supported_error(std::string_view command) {
  return fmt::format("{} is not supported on this platform", command);
}

// True means the call has been answered, be it with an error; false means the component is foreign
// and the responder unused. Each branch must answer exactly once before it returns true.
bool handle_core_command(CoreCommandHost& app, Invocation& call) {
  auto component = component_of(call.command);
  if (std::find(std::begin(kCoreComponents), std::end(kCoreComponents), component) ==
      std::end(kCoreComponents))
    return false;
  const std::string& key = call.command;
  auto command = command_of(key);
  // Both lists are the window labels, as each window holds one web view. Handled before the lookup
  // below, so they need no target window.
  if (key == component_command_key("window", "get_all_windows") ||
      key == component_command_key("webview", "get_all_webviews")) {
    call.responder->resolve(app.window_labels());
    return true;
  }
  // Outside the window component only these three commands go on to a window. The rest is refused
  // before any lookup, so its error does not depend on which windows are open.
  bool window_query = component == "window" || command == "webview_position" ||
                      command == "webview_size" || command == "internal_toggle_devtools";
  if (!window_query || std::find(std::begin(kWithoutMeaning), std::end(kWithoutMeaning), command) !=
                           std::end(kWithoutMeaning)) {
    call.responder->reject(not_supported_error(key));
    return true;
  }
  Window* window = target_window(app, call);
  if (!window) {
    call.responder->reject("window not found");
    return true;
  }
  auto& view = window->web_view();
  if (command == "title") {
    call.responder->resolve(window->title());
    return true;
  }
  if (command == "internal_toggle_devtools") {
    answer(call, view.toggle_devtools());
    return true;
  }
  if (command == "cursor_position") {
    auto point = view.cursor_position();
    point ? call.responder->resolve(to_json(*point)) : call.responder->reject(point.error());
    return true;
  }
  // Tried ahead of the actions and the state; the monitors are read for every command that gets
  // this far, whether or not it asks for them.
  if (auto monitors = monitor_query(command, call, view.monitors())) {
    call.responder->resolve(*monitors);
    return true;
  }
  if (window_action(app, *window, command, call)) return true;
  // Read last, since only the remaining queries need it. An unknown window command also comes this
  // way and reports the state's error if reading fails.
  auto state = view.state();
  if (!state) {
    call.responder->reject(state.error());
    return true;
  }
  // This variable hides the function answer() within the if and its else, so both branches call
  // the responder directly.
  if (auto answer = state_query(command, *state)) {
    call.responder->resolve(*answer);
  } else {
    call.responder->reject(not_supported_error(key));
  }
  return true;
}

}  // namespace desktop::shell
