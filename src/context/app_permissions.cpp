/*
 * Generates the permission catalogues from the command lists. Each command yields an allow and a
 * deny permission, and sets then refer to the permissions by identifier. Both sides get the
 * identifier from permission_id, which keeps set members and catalogue keys equal; expand follows
 * those references back to command names.
 */
#include "context/app_permissions.h"

#include <algorithm>

namespace desktop::context {

namespace {

// The identifier is dashed while the command keeps its underscores: "allow" and "get_version" give
// "allow-get-version" with "get_version" in the allowed list. Any prefix other than "allow" fills
// the denied list.
PermissionDecl single_command(std::string_view prefix, std::string_view command) {
  PermissionDecl p;
  p.identifier = permission_id(prefix, command);
  (prefix == "allow" ? p.allowed_commands : p.denied_commands).emplace_back(command);
  return p;
}

void add_command_permissions(PermissionCatalogue& c, std::string_view command) {
  for (std::string_view prefix : {"allow", "deny"}) {
    auto p = single_command(prefix, command);
    // The map's pair builds its key before its value, so the identifier is copied before the
    // declaration is moved from.
    c.permissions.emplace(p.identifier, std::move(p));
  }
}

}  // namespace

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id = std::string(prefix) + "-" + std::string(command);
  // Starts after the prefix and its dash, so the prefix is left as given. Commands that differ
  // only in "_" against "-" would share an identifier, and emplace would keep the first.
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, id.end(), '_', '-');
  return id;
}

PermissionCatalogue make_app_catalogue() {
  PermissionCatalogue c;
  PermissionSetDecl set{std::string(kAppCommandsSet), "", {}};
  for (auto command : kOwnCommands) {
    add_command_permissions(c, command);
    // The set lists the allow permissions alone; the deny ones are in the catalogue but belong to
    // no set.
    set.permissions.push_back(permission_id("allow", command));
  }
  c.sets.emplace(set.identifier, std::move(set));
  return c;
}

ExpandedGrant expand(const PermissionCatalogue& catalogue, std::string_view identifier) {
  ExpandedGrant out;
  auto add = [&](const PermissionDecl& p) {
    out.allowed.insert(out.allowed.end(), p.allowed_commands.begin(), p.allowed_commands.end());
    out.denied.insert(out.denied.end(), p.denied_commands.begin(), p.denied_commands.end());
  };
  // A set is preferred to a permission of the same name, and for "default" the catalogue's default
  // set comes before both. An unknown identifier gives two empty lists.
  const PermissionSetDecl* set = nullptr;
  if (auto s = catalogue.sets.find(identifier); s != catalogue.sets.end()) set = &s->second;
  if (identifier == "default" && catalogue.default_set) set = &*catalogue.default_set;
  if (set) {
    for (const auto& member : set->permissions) {
      // Members are looked up among this catalogue's permissions only, and one not found is
      // skipped. A member that names a set is not followed: the default set of "core" lists
      // "core:path:default" and the like, so it expands to nothing.
      if (auto p = catalogue.permissions.find(member); p != catalogue.permissions.end()) {
        add(p->second);
      }
    }
  } else if (auto p = catalogue.permissions.find(identifier); p != catalogue.permissions.end()) {
    add(p->second);
  }
  return out;
}

AccessControlMap make_access_control_map() {
  AccessControlMap map;
  map.emplace(kAppAclKey, make_app_catalogue());
  // The components' own catalogues: no page decision reads them, so they keep only their
  // default sets where another catalogue or a grant names them.
  constexpr std::string_view core_parts[] = {"path",  "event",     "window", "webview", "app",
                                             "image", "resources", "menu",   "tray"};
  PermissionCatalogue core;
  core.default_set = PermissionSetDecl{"default", "", {}};
  for (auto part : core_parts) {
    std::string key = "core:" + std::string(part);
    // The key is used here before it is moved into the map below.
    core.default_set->permissions.push_back(key + ":default");
    PermissionCatalogue component;
    component.default_set = PermissionSetDecl{"default", "", {}};
    map.emplace(std::move(key), std::move(component));
  }
  map.emplace("core", std::move(core));
  for (std::string_view key : {"deep-link", "dialog", "log", "opener", "os", "shell", "store"}) {
    PermissionCatalogue component;
    component.default_set = PermissionSetDecl{"default", "", {}};
    map.emplace(std::string(key), std::move(component));
  }
  // Unlike the other components, this one has no default set, so expanding "default" on it gives
  // nothing.
  map.emplace("devtools", PermissionCatalogue{});
  PermissionCatalogue updater;
  updater.default_set = PermissionSetDecl{"default", "", {}};
  // The updater gets real permissions, so its default set expands to the four commands in the
  // order of the list.
  for (auto command : kUpdaterCommands) {
    add_command_permissions(updater, command);
    updater.default_set->permissions.push_back(permission_id("allow", command));
  }
  map.emplace("updater", std::move(updater));
  return map;
}

}  // namespace desktop::context
