// The nine scripts the shell adds to every document of the main window, in order: the shell's
// global interface (written by the shell), then eight component objects that attach to it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

namespace desktop::context {

// The property of the page's window under which script 1 defines the global interface, with at
// least core.invoke(command, args) and event.listen(event, handler) -> promise of an unlisten.
inline constexpr std::string_view kGlobalInterface = "__KESTRUM__";

// Component and property of scripts 2 to 9, in table order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kComponentScripts = {{
    {"deep-link", "deepLink"},
    {"dialog", "dialog"},
    {"log", "log"},
    {"opener", "opener"},
    {"os", "os"},
    {"shell", "shell"},
    {"store", "store"},
    {"updater", "updater"},
}};

using PageScriptTable = std::vector<std::string>;

// Script 1 is the shell's bridge text; `os_info` is the object the os queries answer from.
PageScriptTable make_page_scripts(std::string core_script, const nlohmann::json& os_info);

}  // namespace desktop::context
