/*
 * Builds the authority's tables and decides single calls against them. A call must come from the
 * top-level document and match the policies; the grants that matched then lead, through their
 * scope ids, to the scope values handed back with the admission. Both kinds of refusal give the
 * same text, so the page cannot tell which check failed.
 */
#include "context/access_authority.h"

#include <fmt/format.h>

#include "context/app_config.h"

namespace desktop::context {

namespace {

// The component a key belongs to; own commands belong to the application's catalogue.
std::string_view component_of(std::string_view key) {
  auto parts = split_component_key(key);
  return parts ? parts->component : kAppAclKey;
}

// Adds to what is there and drops no duplicates: two grants with the same scope id contribute its
// values twice.
void append(ScopeValues& into, const ScopeValues& from) {
  into.allowed.insert(into.allowed.end(), from.allowed.begin(), from.allowed.end());
  into.denied.insert(into.denied.end(), from.denied.begin(), from.denied.end());
}

}  // namespace

CommandScopeTable make_command_scopes() {
  using nlohmann::json;
  // The keys 1 and 2 are what a grant's scope_id is looked up by, so they must stay in step with
  // the ids in the page policy.
  CommandScopeTable table;
  ScopeValues open;
  const std::string deep_links = fmt::format("^{}://.*", kDeepLinkScheme);
  for (std::string_view validator :
       {std::string_view(R"(^x-apple\.systempreferences:.*)"), std::string_view("^ms-settings:.*"),
        std::string_view("^https?://.+"), std::string_view(deep_links),
        std::string_view("^mailto:.*")}) {
    json entry = json::object();
    entry["sidecar"] = false;
    entry["validator"] = validator;
    open.allowed.push_back(std::move(entry));
  }
  table.emplace(1, std::move(open));
  json execute = json::object();
  execute["args"] = true;
  execute["cmd"] = "open";
  execute["name"] = "open";
  execute["sidecar"] = false;
  table.emplace(2, ScopeValues{{std::move(execute)}, {}});
  return table;
}

Result<AccessAuthority> make_access_authority() {
  auto policy = make_page_access_policy();
  if (!policy) return Err(policy.error());
  // The global scopes stay empty here, so with this authority the scope of an admitted call comes
  // from its grants' scope ids alone.
  AccessAuthority a;
  a.acl = make_access_control_map();
  a.allowed = std::move(*policy);
  a.scopes = make_command_scopes();
  return a;
}

Result<AdmittedCall> check_command(const AccessAuthority& authority, std::string_view command,
                                   const CallerPage& caller) {
  // The bridge belongs to the top-level document; a frame, even a same-origin one, gets nothing.
  if (!caller.top_level) return Err(refusal_text(command));
  auto kept = match_grants(authority.allowed, authority.denied, command, caller.window_label,
                           caller.webview_label, caller.origin);
  if (!kept) return Err(refusal_text(command));
  AdmittedCall call{std::move(*kept), {}};
  for (const CommandGrant* grant : call.grants) {
    // A grant without a scope id, or with one the table lacks, still admits the call; it just adds
    // no values.
    if (!grant->scope_id) continue;
    if (auto s = authority.scopes.find(*grant->scope_id); s != authority.scopes.end()) {
      append(call.scope, s->second);
    }
  }
  if (auto g = authority.global_scopes.find(component_of(command));
      g != authority.global_scopes.end()) {
    append(call.scope, g->second);
  }
  return call;
}

}  // namespace desktop::context
