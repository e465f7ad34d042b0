// The shell's access-check hook over the runtime authority: every page call passes it before
// any argument is parsed.
#pragma once

#include <memory>

#include "context/access_authority.h"
#include "shell/invocation.h"

namespace desktop::context {

PageOrigin page_origin_of(const shell::PageOrigin& origin);

// Admits a call with the allowed scope values of the grants that matched, or refuses it with
// "Command {name} not allowed by ACL".
shell::AccessCheck make_access_check(std::shared_ptr<const AccessAuthority> authority);

}  // namespace desktop::context
