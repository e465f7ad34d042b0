// The native half of the page bridge: reads one request from a document, applies the access
// check, routes the call to the event commands, a component or the application's handler, and
// answers the document that asked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web_view.h"
#include "runtime/strict_json.h"
#include "shell/invocation.h"
#include "shell/page_host.h"

namespace desktop::shell {

// The page half of the bridge, added first to every document: window.__KESTRUM__ with
// core.invoke(command, args) -> promise and event.listen(event, handler) -> promise of an unlisten.
std::string_view core_page_script();

// Added after the components' scripts: the global interface takes no further members once they
// have attached theirs.
std::string_view freeze_page_script();

// Event names a page or the program may use: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// The detail of an event delivered to a page's listeners; fails when it cannot be written.
Result<std::string> event_detail(std::string_view event, const nlohmann::json& payload);
// The same with the payload's keys in their order.
Result<std::string> ordered_event_detail(std::string_view event,
                                         const nlohmann::ordered_json& payload);

// How many calls one document may have unanswered; further ones are refused at once. A page
// that floods the bridge gets errors, not the program's memory.
inline constexpr std::size_t kMaxCallsInFlight = 1000;

class PageBridge {
 public:
  // The bridge itself only finds windows, posts to their pages and runs work on the main thread;
  // the calls it routes receive the host as their application.
  explicit PageBridge(CommandHost& host) : host_(host) {}

  void set_access_check(AccessCheck check) { access_check_ = std::move(check); }
  // `reads_text` names the commands of the handler that read their arguments from the request
  // text; the others get the tree.
  void set_command_handler(CommandHandler handler, ReadsText reads_text = nullptr) {
    handler_ = std::move(handler);
    reads_text_ = std::move(reads_text);
  }
  // The shell's own component commands, tried right after the event commands.
  void set_shell_commands(CommandHandler handler) { shell_commands_ = std::move(handler); }
  void add_command(std::string key, CommandHandler handler);

  // Main thread.
  void handle(const std::string& window_label, const platform::BridgeMessage& message);

 private:
  bool handle_event_command(Invocation& call);
  void route(Invocation& call);
  void emit_to_page(const std::string& label, const std::string& detail);

  // The calls in flight of each document (by its token); main thread. An answer, or the end of
  // a call that is never answered, counts down from any thread.
  std::shared_ptr<std::atomic<std::size_t>> in_flight(const std::string& token);

  CommandHost& host_;
  std::map<std::string, std::shared_ptr<std::atomic<std::size_t>>, std::less<>> in_flight_;
  AccessCheck access_check_;
  CommandHandler handler_;
  ReadsText reads_text_;
  CommandHandler shell_commands_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
  std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace desktop::shell
