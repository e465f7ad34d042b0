/*
 * Builds the table of which pages may call which commands and looks calls up in it.
 * make_page_access_policy expands own commands, component rows and updater commands into lists of
 * grants, keyed by the bare command name or by component_key. match_grants filters a key's list by
 * origin and label, after the denied table has been asked. A key without an entry is refused, so a
 * new command stays closed until it is added.
 */
#include "context/page_access_policy.h"

#include <fmt/format.h>

#include "context/app_permissions.h"
#include "context/deployment.h"

namespace desktop::context {

namespace {

constexpr std::string_view kMainWindow = "main";

// One component's granted commands and how often each is granted: every run is one pass of the
// component grant (a local entry, then one entry per remote origin), with its scope id.
struct ComponentGrantRow {
  std::string_view component;
  std::vector<std::string_view> commands;
  std::vector<std::optional<std::uint64_t>> runs;
};

// Built on first use and kept for the program's life, so the reference stays valid. A command
// stands in one row, with all its runs there; window is split over three rows because its commands
// have two, three or one runs.
const std::vector<ComponentGrantRow>& component_rows() {
  static const std::vector<ComponentGrantRow> rows = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"},
       {std::nullopt}},
      {"deep-link", {"get_current"}, {std::nullopt}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {std::nullopt}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {std::nullopt}},
      {"log", {"log"}, {std::nullopt}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {std::nullopt}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {std::nullopt}},
      {"resources", {"close"}, {std::nullopt}},
      // The default set first, then the scoped allow-open.
      {"shell", {"open"}, {std::nullopt, 1}},
      {"shell", {"execute"}, {2}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {std::nullopt}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {std::nullopt}},
      // The window default set arrives through the core default set and again by itself.
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title"},
       {std::nullopt, std::nullopt}},
      {"window", {"is_fullscreen"}, {std::nullopt, std::nullopt, std::nullopt}},
      {"window",
       {"close", "destroy", "hide", "maximize", "minimize", "set_badge_count", "set_badge_label",
        "set_fullscreen", "set_overlay_icon", "start_dragging", "toggle_maximize"},
       {std::nullopt}},
  };
  return rows;
}

// Appends one grant's entries: a local entry, then one per remote pattern, in order.
Status append_run(std::vector<CommandGrant>& list, const std::vector<std::string>& remotes,
                  std::optional<std::uint64_t> scope_id) {
  // A run over n remote patterns adds n + 1 entries, all with the same scope id. The local entry
  // carries no pattern.
  list.push_back({GrantContext{true, std::nullopt}, {std::string(kMainWindow)}, {}, scope_id});
  for (const auto& text : remotes) {
    auto pattern = UrlPattern::compile(text);
    // A pattern that does not compile stops the run with earlier entries already in the list; the
    // callers return the error and drop that list.
    if (!pattern) return Err(fmt::format("URL pattern {}: {}", text, pattern.error()));
    list.push_back(
        {GrantContext{false, std::move(*pattern)}, {std::string(kMainWindow)}, {}, scope_id});
  }
  return {};
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (glob_match(p, label)) return true;
  }
  return false;
}

}  // namespace

std::string component_key(std::string_view component, std::string_view command) {
  return fmt::format("plugin:{}|{}", component, command);
}

// The first bar splits, so a later one stays in the command; "plugin:path|join" gives "path" and
// "join". A key without the prefix or without a bar gives nothing. The parts are views into the
// caller's text and must not outlive it.
std::optional<ComponentCommand> split_component_key(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return ComponentCommand{key.substr(0, bar), key.substr(bar + 1)};
}

bool GrantContext::matches(const PageOrigin& origin) const {
  // A local grant fits only a local page and a remote grant only a remote one: if just one side is
  // local, the answer is false and no pattern is tried.
  if (local || origin.local) return local && origin.local;
  return remote && remote->matches(origin.url);
}

GrantOrigins grant_origins() {
  GrantOrigins o;
  o.dev_server = "http://localhost:*";
  for (auto host : deployment::kWebHosts) o.web.push_back(fmt::format("https://{}", host));
  o.tunnel = fmt::format("https://*.{}", deployment::kTunnelShareDomain);
  return o;
}

Result<PageAccessPolicy> make_page_access_policy() {
  const GrantOrigins origins = grant_origins();
  // Own commands: development server and the five web origins (production last).
  std::vector<std::string> app_remotes = {origins.dev_server};
  app_remotes.insert(app_remotes.end(), origins.web.begin(), origins.web.end());
  // Component commands: the same, with the tunnel hosts before production.
  std::vector<std::string> platform_remotes = app_remotes;
  // end() - 1 is valid because the development server is always in the list. From dev, a and b
  // this makes dev, a, tunnel, b.
  platform_remotes.insert(platform_remotes.end() - 1, origins.tunnel);

  PageAccessPolicy policy;
  for (auto command : kOwnCommands) {
    std::vector<CommandGrant> list;
    if (auto s = append_run(list, app_remotes, std::nullopt); !s) return Err(s.error());
    policy.emplace(std::string(command), std::move(list));
  }
  for (const auto& row : component_rows()) {
    for (auto command : row.commands) {
      std::vector<CommandGrant> list;
      // All runs go into one list, so with n patterns a command of two runs holds 2(n + 1)
      // entries. For shell open, the first half has no scope and the second has scope 1.
      for (auto scope : row.runs) {
        if (auto s = append_run(list, platform_remotes, scope); !s) return Err(s.error());
      }
      policy.emplace(component_key(row.component, command), std::move(list));
    }
  }
  // The updater's default set, granted twice, to local pages only.
  for (auto command : kUpdaterCommands) {
    std::vector<CommandGrant> list;
    for (int i = 0; i < 2; ++i) {
      // The empty remote list leaves just the local entry of each pass, so an updater command ends
      // up with two equal entries.
      if (auto s = append_run(list, {}, std::nullopt); !s) return Err(s.error());
    }
    policy.emplace(component_key("updater", command), std::move(list));
  }
  return policy;
}

std::optional<std::vector<const CommandGrant*>> match_grants(
    const PageAccessPolicy& allowed, const PageAccessPolicy& denied, std::string_view key,
    std::string_view window_label, std::string_view webview_label, const PageOrigin& origin) {
  // Denial looks at the origin only, not at the window or webview label: one denying entry that
  // fits the origin refuses the key before the allowed table is read.
  if (auto d = denied.find(key); d != denied.end()) {
    for (const auto& grant : d->second) {
      if (grant.context.matches(origin)) return std::nullopt;
    }
  }
  auto it = allowed.find(key);
  if (it == allowed.end()) return std::nullopt;
  std::vector<const CommandGrant*> kept;
  for (const auto& grant : it->second) {
    if (!grant.context.matches(origin)) continue;
    // One label match is enough, by webview or by window. Every matching grant is kept, not just
    // the first, so the result carries all their scope ids. The pointers lead into allowed, which
    // must outlive the result unchanged.
    if (any_glob(grant.webviews, webview_label) || any_glob(grant.windows, window_label)) {
      kept.push_back(&grant);
    }
  }
  // No match gives the same empty answer as an unknown or denied key, so a returned list holds at
  // least one grant.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace desktop::context
