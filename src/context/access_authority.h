// The runtime authority: every access decision the shell takes on a page's command call. It is
// built once and never changes, so the decision is a pure function and needs no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "context/app_permissions.h"
#include "context/page_access_policy.h"
#include "runtime/result.h"

namespace desktop::context {

struct ScopeValues {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

using CommandScopeTable = std::map<std::uint64_t, ScopeValues>;
using GlobalScopeTable = std::map<std::string, ScopeValues, std::less<>>;

struct AccessAuthority {
  AccessControlMap acl;
  PageAccessPolicy allowed;
  PageAccessPolicy denied;
  CommandScopeTable scopes;
  GlobalScopeTable global_scopes;
  bool app_has_own_catalogue = true;
};

CommandScopeTable make_command_scopes();
Result<AccessAuthority> make_access_authority();

// Who makes a call, as the shell sees it at call time.
struct CallerPage {
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin origin;
  bool top_level = true;  // false for a call from a frame
};

// An admitted call: the entries that matched and the scope values they carry.
struct AdmittedCall {
  std::vector<const CommandGrant*> grants;
  ScopeValues scope;
};

// The decision the shell's access-check hook takes before any argument is parsed. A refusal's
// error is exactly the text the page sees.
Result<AdmittedCall> check_command(const AccessAuthority& authority, std::string_view command,
                                   const CallerPage& caller);

}  // namespace desktop::context
