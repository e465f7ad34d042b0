// The native half of the page bridge: reads one request from a document, applies the access
// check, routes the call to the event commands, a component or the application's handler, and
// answers the document that asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/web_view.h"
#include "shell/invocation.h"

namespace desktop::shell {

class App;

// The page half of the bridge, added first to every document: window.__KESTRUM__ with
// core.invoke(command, args) -> promise and event.listen(event, handler) -> promise of an unlisten.
std::string_view core_page_script();

// Event names a page or the program may use: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

class PageBridge {
 public:
  explicit PageBridge(App& app) : app_(app) {}

  void set_access_check(AccessCheck check) { access_check_ = std::move(check); }
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  void add_command(std::string key, CommandHandler handler);

  // Main thread.
  void handle(const std::string& window_label, const platform::BridgeMessage& message);

 private:
  bool handle_event_command(Invocation& call);
  void route(Invocation& call);

  App& app_;
  AccessCheck access_check_;
  CommandHandler handler_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
  std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace desktop::shell
