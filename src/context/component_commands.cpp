/*
 * Answers page calls that need no platform work and checks the two shell calls before their target
 * may be opened. handle_pure_component_command splits a key such as "plugin:path|join" and picks a
 * branch by component; the path and log branches hand the arguments to helpers that check their
 * types first. An empty optional means the key is not answered here, while a held error is a final
 * refusal. The validators turn arguments into an OpenRequest and open nothing themselves. No state
 * is kept here between calls.
 */
#include "context/component_commands.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fmt/format.h>

#include "runtime/debug_text.h"
#include "runtime/log.h"

namespace desktop::context {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kShellVersion = "0.1.0";
constexpr std::string_view kPageLogTarget = "webview";

// Granted commands that have no meaning on this platform; they answer their own error.
constexpr std::string_view kNoLinuxMeaning[] = {
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
    "plugin:window|set_badge_label",
    "plugin:window|set_overlay_icon",
};

// The object and key tests must come before args[name], because operator[] on a const json value
// has undefined behaviour for a missing key. An empty text passes.
Result<std::string> string_arg(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
    return Err(fmt::format("missing required text argument {}", name));
  }
  return args[name].get<std::string>();
}

Result<std::vector<std::string>> strings_arg(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_array()) {
    return Err(fmt::format("missing required list argument {}", name));
  }
  std::vector<std::string> out;
  for (const auto& v : args[name]) {
    // One element that is not a text fails the whole list, so callers get all elements in order or
    // an error. An empty list passes.
    if (!v.is_string()) return Err(fmt::format("argument {} must hold texts", name));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// lexically_normal works on the text alone and keeps a trailing slash, so "a/b/../c/" becomes
// "a/c/" and then "a/c". The size test keeps the root "/" whole.
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  if (s.empty()) return ".";
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<json> log_command(const json& args) {
  if (!args.is_object() || !args.contains("level") || !args["level"].is_number_integer()) {
    return Err("missing required argument level");
  }
  auto message = string_arg(args, "message");
  if (!message) return Err(message.error());
  // Page levels 1..5 run from trace to error.
  static constexpr log::Level kLevels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info,
                                           log::Level::Warn, log::Level::Error};
  auto level = args["level"].get<std::int64_t>();
  if (level < 1 || level > 5) return Err(fmt::format("invalid log level {}", level));
  // A line break or other control character from the page would forge a record of its own.
  auto quoted = runtime::debug_quoted(*message);
  // substr drops the enclosing quotes. The page's text goes in as an argument to "{}", so braces
  // in it are not read as a format. Level 1 picks index 0, Trace, and level 5 picks index 4,
  // Error.
  log::log(kLevels[level - 1], kPageLogTarget, "{}",
           std::string_view(quoted).substr(1, quoted.size() - 2));
  return json(nullptr);
}

Result<json> path_command(const ComponentEnv& env, std::string_view command, const json& args) {
  if (command == "join" || command == "resolve") {
    auto parts = strings_arg(args, "paths");
    if (!parts) return Err(parts.error());
    // resolve starts from the working directory, join from an empty path. With "/srv/app", the
    // parts "x" and "../y" resolve to "/srv/app/y" but join to "y". An absolute part replaces what
    // came before it, as operator/= defines.
    fs::path joined = command == "resolve" ? fs::path(env.working_directory) : fs::path();
    for (const auto& p : *parts) joined /= p;
    return json(normal_text(joined));
  }
  auto path = string_arg(args, "path");
  if (!path) return Err(path.error());
  fs::path p(*path);
  if (command == "normalize") return json(normal_text(p));
  if (command == "is_absolute") return json(p.is_absolute());
  // A trailing slash leaves a path without a file name, so it is dropped first: "a/b/" is handled
  // as "a/b", with dirname "a" and basename "b".
  fs::path trimmed = p.has_filename() ? p : p.parent_path();
  if (command == "dirname") {
    if (!trimmed.has_parent_path()) return Err("path has no parent");
    return json(trimmed.parent_path().string());
  }
  if (command == "extname") {
    std::string ext = trimmed.extension().string();
    // The extension carries its dot, so "x.tar.gz" yields ".gz" and answers "gz". The lone dot of
    // "x." counts as no extension, and ".profile" has none either.
    if (ext.size() < 2) return Err("path has no extension");
    return json(ext.substr(1));
  }
  // basename, optionally without a given ending
  std::string name = trimmed.filename().string();
  if (name.empty()) return Err("path has no file name");
  if (args.contains("ext") && args["ext"].is_string()) {
    std::string ext = args["ext"];
    // The ending is cut only when something is left: "a.png" without ".png" is "a", while a file
    // named ".png" keeps its name.
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
    }
  }
  return json(name);
}

}  // namespace

json os_info() {
  // Zeroed first, so version and arch are empty texts should uname fail.
  utsname u{};
  uname(&u);
  return {{"platform", "linux"},  {"family", "unix"},  {"os_type", "linux"},
          {"version", u.release}, {"arch", u.machine}, {"exe_extension", ""},
          {"eol", "\n"}};
}

std::optional<Result<json>> handle_pure_component_command(const ComponentEnv& env,
                                                          std::string_view key, const json& args) {
  // Tested before the key is split because the table holds whole keys; its menu, tray and window
  // commands would otherwise reach the empty answer at the end.
  for (auto k : kNoLinuxMeaning) {
    if (k == key) return Result<json>(Err(fmt::format("{} is not supported on Linux", key)));
  }
  auto parts = split_component_key(key);
  if (!parts) return std::nullopt;
  auto [component, command] = *parts;
  if (component == "app") {
    // config and package must point to live objects before an app command arrives.
    if (command == "name") return Result<json>(json(env.config->product_name));
    if (command == "version") return Result<json>(json(env.package->version.to_string()));
    if (command == "identifier") return Result<json>(json(env.config->identifier));
    if (command == "shell_version") return Result<json>(json(kShellVersion));
    if (command == "bundle_type") return Result<json>(json(nullptr));  // not a known package
    if (command == "supports_multiple_windows") return Result<json>(json(true));
    // The desktop sends no application lifecycle events here: a listener is kept by nobody
    // and never called, so registering and removing one simply succeed.
    if (command == "register_listener" || command == "remove_listener")
      return Result<json>(json(nullptr));
    return std::nullopt;
  }
  if (component == "updater") {
    return Result<json>(
        Err(fmt::format("updater {}: updating from a page is not built yet", command)));
  }
  if (key == "plugin:log|log") return log_command(args);
  if (key == "plugin:deep-link|get_current") {
    if (env.current_deep_links.empty()) return Result<json>(json(nullptr));
    return Result<json>(json(env.current_deep_links));
  }
  // Pages may read no local files, through images neither.
  if (key == "plugin:image|from_path") {
    return Result<json>(Err("image from_path: reading local files is not allowed"));
  }
  if (component == "path") {
    // Pages learn nothing of the local folders: no base directory is resolved for them.
    if (command == "resolve_directory")
      return Result<json>(
          Err(std::string("path resolve_directory: no base directory is available to pages")));
    return path_command(env, command, args);
  }
  return std::nullopt;
}

Result<OpenRequest> validate_shell_open(const ApplicationConfig& config, const json& args) {
  auto target = string_arg(args, "path");
  if (!target) return Err(target.error());
  // A page-chosen program would run anything; only the desktop's default handler opens.
  if (args.contains("with") && !args["with"].is_null()) {
    return Err("shell open: opening with a named program is not allowed");
  }
  if (!open_target_allowed(config, *target)) {
    return Err("shell open: the target does not match the open pattern");
  }
  return OpenRequest{std::move(*target)};
}

Result<OpenRequest> validate_shell_execute(const ApplicationConfig& config,
                                           const ScopeValues& scope, const json& args) {
  auto program = string_arg(args, "program");
  if (!program) return Err(program.error());
  // A scope entry without a name yields null here, which never equals the text in program, so it
  // can neither allow nor deny.
  auto named = [&](const json& entry) {
    return entry.is_object() && entry.value("name", json()) == json(*program);
  };
  bool denied = std::any_of(scope.denied.begin(), scope.denied.end(), named);
  auto entry = std::find_if(scope.allowed.begin(), scope.allowed.end(), named);
  // A denied entry wins over an allowed one of the same name. find_if stops at the first allowed
  // entry with that name, so a later one is not looked at.
  if (denied || entry == scope.allowed.end()) {
    return Err(
        fmt::format("shell execute: program {} is not allowed by the command scope", *program));
  }
  // The name is what the page asks for and cmd is what it stands for, so both are checked. A
  // missing sidecar defaults to true and is refused: the entry must say false outright.
  if (entry->value("cmd", json()) != json("open") || entry->value("sidecar", json(true)) != false) {
    return Err("shell execute: only the system opener may run");
  }
  auto list = strings_arg(args, "args");
  // The size test comes before front(), which needs an element to exist.
  if (!list || list->size() != 1 || !open_target_allowed(config, list->front())) {
    return Err("shell execute: open takes exactly one target that the open pattern admits");
  }
  return OpenRequest{std::move(list->front())};
}

}  // namespace desktop::context
