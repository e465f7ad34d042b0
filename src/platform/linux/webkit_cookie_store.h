// The cookie store of one WebKit web context, read so that the engine's network process dying
// costs neither a read nor the session. This engine (2.50) answers reads with an empty list while
// no network process runs, as after one died, and a new network process starts with the
// persistent cookies only: the session's are gone, the signed-in token among them.
//
// So the store keeps a copy of what a new network process would lack (the session cookies; all
// of them for an ephemeral profile, which keeps nothing) and puts it back the moment the old
// process ends, before any page can reach the new one: whatever the page or the service does
// afterwards, a sign-out or a new sign-in, acts on the restored store and wins. The copy follows
// the store through its "changed" signal, with at most one read in flight and one queued, and
// never more than a few a second however fast a page writes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/web_view.h"

typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace desktop::platform::linux {

class WebKitCookieStore {
 public:
  // The cookies of `data`, which it keeps a reference to. `persistent`: the engine keeps the
  // persistent cookies itself. Main thread only.
  WebKitCookieStore(WebKitWebsiteDataManager* data, bool persistent);
  ~WebKitCookieStore();
  WebKitCookieStore(const WebKitCookieStore&) = delete;
  WebKitCookieStore& operator=(const WebKitCookieStore&) = delete;

  // Cookies sent to `url`, or the whole store for an empty one. Starts a network process when
  // none runs, and puts back what the store lacks when it finds the store emptied under it.
  void read(const std::string& url, std::function<void(Result<std::vector<Cookie>>)> done);

  // Shared with the engine's callbacks, which may outlive the store.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace desktop::platform::linux
