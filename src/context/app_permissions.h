// Permission catalogues: the program's own (under "__app-acl__") and the declarations the shell
// components keep beside it. Which call is allowed is decided on the resolved grant table
// (page_access_policy.h), never on these catalogues.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

namespace desktop::context {

inline constexpr std::string_view kAppAclKey = "__app-acl__";
inline constexpr std::string_view kAppCommandsSet = "app-commands";

// The program's own commands, in the member order of "app-commands".
inline constexpr std::array<std::string_view, 25> kOwnCommands = {
    "start_mixed_capture",
    "stop_mixed_capture",
    "get_transcript_segments",
    "check_for_updates",
    "install_update",
    "trigger_update",
    "get_version",
    "get_app_capabilities",
    "restart_app",
    "show_notification_window",
    "toggle_update_keepawake_state",
    "get_capture_state",
    "check_audio_permissions",
    "simulate_device_change",
    "set_transcriber_role",
    "set_transcript_write_scope",
    "pelda_send_state",
    "pelda_set_enabled",
    "consume_pending_deep_link",
    "consume_pending_auth_callback",
    "report_blank_screen",
    "consume_pending_navigation",
    "ack_navigation_intent",
    "request_quit",
    "webdriver_callback",
};

// The updater component's commands, in its default set's order.
inline constexpr std::array<std::string_view, 4> kUpdaterCommands = {"check", "download", "install",
                                                                     "download_and_install"};

struct PermissionDecl {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;
};

struct PermissionSetDecl {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // stored order
};

struct PermissionCatalogue {
  std::optional<PermissionSetDecl> default_set;
  std::map<std::string, PermissionDecl, std::less<>> permissions;
  std::map<std::string, PermissionSetDecl, std::less<>> sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// "allow-"/"deny-" followed by the command with every "_" turned into "-".
std::string permission_id(std::string_view prefix, std::string_view command);

PermissionCatalogue make_app_catalogue();

// The commands a permission set (or a single permission) of one catalogue allows and denies.
struct ExpandedGrant {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};
ExpandedGrant expand(const PermissionCatalogue& catalogue, std::string_view identifier);

using AccessControlMap = std::map<std::string, PermissionCatalogue, std::less<>>;

// The program's catalogue and the shell components' catalogues, 20 keys. The component
// catalogues carry only what a decision could observe (no page decision reads them).
AccessControlMap make_access_control_map();

}  // namespace desktop::context
