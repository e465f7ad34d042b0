// The resolved grant table: which command a page may call, from which origin, in which window.
// Own commands are keyed by their bare name, component commands by "plugin:component|command",
// the form the shell's page bridge routes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/url_pattern.h"
#include "runtime/result.h"

namespace desktop::context {

std::string component_key(std::string_view component, std::string_view command);
struct ComponentCommand {
  std::string_view component;
  std::string_view command;
};
// The parts of a component key; nothing for an own command.
std::optional<ComponentCommand> split_component_key(std::string_view key);

// The page that makes a call: one the shell serves itself, or a remote page at its current URL.
struct PageOrigin {
  bool local = false;
  std::string url;  // remote only: the page's full URL at call time

  static PageOrigin local_page() { return {true, {}}; }
  static PageOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct GrantContext {
  bool local = false;
  std::optional<UrlPattern> remote;  // set when not local

  bool matches(const PageOrigin& origin) const;
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
};

using PageAccessPolicy = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The remote origins of the grants, by role, in grant order.
struct GrantOrigins {
  std::string dev_server;        // "http://localhost:*"
  std::vector<std::string> web;  // LAN, dev, staging, beta, production
  std::string tunnel;            // "https://*." + share domain
};
GrantOrigins grant_origins();

// Builds the table of the three grants: own commands, component commands, updater commands.
// Fails only when a pattern does not compile.
Result<PageAccessPolicy> make_page_access_policy();

// The entries of `key` that admit the caller, or nothing when the call is refused.
std::optional<std::vector<const CommandGrant*>> match_grants(
    const PageAccessPolicy& allowed, const PageAccessPolicy& denied, std::string_view key,
    std::string_view window_label, std::string_view webview_label, const PageOrigin& origin);

// What a refused page call fails with.
std::string refusal_text(std::string_view command);

}  // namespace desktop::context
