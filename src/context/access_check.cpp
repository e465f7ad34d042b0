/*
 * Adapts the shell's caller and origin types to those of the authority and wraps check_command as
 * the hook the shell calls. The hook shares ownership of the authority, which therefore lives at
 * least as long as the hook does.
 */
#include "context/access_check.h"

namespace desktop::context {

PageOrigin page_origin_of(const shell::PageOrigin& origin) {
  // Any kind other than Local is treated as remote and judged by its URL.
  return origin.kind == shell::PageOrigin::Kind::Local ? PageOrigin::local_page()
                                                       : PageOrigin::remote(origin.url);
}

shell::AccessCheck make_access_check(std::shared_ptr<const AccessAuthority> authority) {
  return [authority = std::move(authority)](std::string_view command,
                                            const shell::Caller& caller) -> shell::AccessDecision {
    // The shell reports only the top-level document of a window as a caller.
    CallerPage page{caller.window_label, caller.webview_label, page_origin_of(caller.origin), true};
    auto admitted = check_command(*authority, command, page);
    if (!admitted) return Err(std::move(admitted).error());
    return std::move(admitted->scope.allowed);
  };
}

}  // namespace desktop::context
