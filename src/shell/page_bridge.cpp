#include "shell/page_bridge.h"

#include <sodium.h>

#include "runtime/log.h"
#include "shell/app.h"
#include "shell/core_commands.h"

namespace desktop::shell {
namespace {

constexpr std::string_view kTarget = "desktop_lib::shell::page_bridge";

std::optional<std::vector<std::uint8_t>> decode_base64(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string response_detail(const nlohmann::json& id, bool ok, const std::string& json_text) {
  // The value is already JSON text; splice it in rather than parsing it again.
  return "{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") +
         (ok ? ",\"value\":" : ",\"error\":") + json_text + "}";
}

// emit_to's target: a label, or an object that names one.
std::optional<std::string> target_label(const nlohmann::json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object() && target.contains("label") && target["label"].is_string())
    return target["label"].get<std::string>();
  return std::nullopt;
}

// Speaks the request/response/event DOM events that the web view relays; only the top document
// gets it, so a frame of another origin has no way in.
constexpr std::string_view kCorePageScript = R"JS((function () {
  if (window.top !== window || window.__KESTRUM__) return;
  var next = 1, pending = {}, handlers = {}, nextHandler = 1;
  window.addEventListener('desktop-ipc:response', function (e) {
    var r = JSON.parse(e.detail), p = pending[r.id];
    if (!p) return;
    delete pending[r.id];
    if (r.ok) p.resolve(r.value); else p.reject(r.error);
  });
  window.addEventListener('desktop-ipc:event', function (e) {
    var m = JSON.parse(e.detail);
    (handlers[m.event] || []).forEach(function (h) { h.fn({ event: m.event, payload: m.payload }); });
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending[id] = { resolve: resolve, reject: reject };
      window.dispatchEvent(new CustomEvent('desktop-ipc:request',
          { detail: JSON.stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args }) }));
    });
  }
  function listen(name, fn) {
    var id = nextHandler++;
    (handlers[name] = handlers[name] || []).push({ id: id, fn: fn });
    return invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler: id })
      .then(function () {
        return function () {
          handlers[name] = (handlers[name] || []).filter(function (h) { return h.id !== id; });
          return invoke('plugin:event|unlisten', { event: name, eventId: id });
        };
      });
  }
  Object.defineProperty(window, '__KESTRUM__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }),
                           event: Object.freeze({ listen: listen }) }),
    writable: false, configurable: false
  });
})();)JS";

}  // namespace

std::string_view core_page_script() {
  return kCorePageScript;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void PageBridge::add_command(std::string key, CommandHandler handler) {
  commands_[std::move(key)] = std::move(handler);
}

void PageBridge::handle(const std::string& window_label, const platform::BridgeMessage& message) {
  auto request = nlohmann::json::parse(message.request, nullptr, false);
  if (!request.is_object() || !request.contains("id")) {
    log::debug(kTarget, "dropped a malformed bridge request");
    return;
  }
  const nlohmann::json id = request["id"];
  App* app = &app_;
  Invocation call;
  call.app = app;
  call.caller =
      Caller{window_label, window_label, PageOrigin::from_url(message.page_url), message.token};
  call.responder = std::make_shared<Responder>(
      [app, label = window_label, token = message.token, id](bool ok, std::string text) {
        app->run_on_main([app, label, token, detail = response_detail(id, ok, text)] {
          if (auto* window = app->window(label))
            window->web_view().post_to_page(platform::kResponseEvent, detail, token);
        });
      });

  if (!request.contains("cmd") || !request["cmd"].is_string()) {
    call.responder->reject("invalid bridge request: missing command name");
    return;
  }
  call.command = request["cmd"].get<std::string>();
  if (request.contains("bytes") && request["bytes"].is_string()) {
    call.args.bytes = decode_base64(request["bytes"].get<std::string>());
    if (!call.args.bytes) {
      call.responder->reject("invalid bridge request: bad bytes payload");
      return;
    }
  } else if (request.contains("args")) {
    call.args.json = request["args"];
  } else {
    call.args.json = nlohmann::json::object();
  }

  // No check installed refuses everything: a page never gets more than the policy grants.
  if (!access_check_) {
    call.responder->reject(not_allowed_error(call.command));
    return;
  }
  auto decision = access_check_(call.command, call.caller);
  if (!decision) {
    call.responder->reject(decision.error());
    return;
  }
  call.scopes = std::move(decision.value());
  route(call);
}

void PageBridge::route(Invocation& call) {
  if (handle_event_command(call) || handle_core_command(app_, call)) return;
  if (auto it = commands_.find(call.command); it != commands_.end()) {
    if (it->second(call)) return;
  } else if (handler_ && handler_(call)) {
    return;
  }
  call.responder->reject(not_found_error(call.command));
}

// The event component's commands. A page's emit reaches only pages: the program's own native
// code never listens to page events, so a page cannot forge one of the program's events.
bool PageBridge::handle_event_command(Invocation& call) {
  static const std::string listen = component_command_key("event", "listen");
  static const std::string unlisten = component_command_key("event", "unlisten");
  static const std::string emit = component_command_key("event", "emit");
  static const std::string emit_to = component_command_key("event", "emit_to");
  const auto& cmd = call.command;
  if (cmd != listen && cmd != unlisten && cmd != emit && cmd != emit_to) return false;

  const auto& args = call.args.json;
  auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                   ? args["event"].get<std::string>()
                   : std::string();
  if (cmd == unlisten) {
    call.responder->resolve(nullptr);
    return true;
  }
  if (!is_valid_event_name(event)) {
    call.responder->reject("invalid event name");
    return true;
  }
  if (cmd == listen) {
    auto handler = args.contains("handler") && args["handler"].is_number_unsigned()
                       ? args["handler"].get<std::uint64_t>()
                       : next_listener_.fetch_add(1);
    call.responder->resolve(handler);
    return true;
  }
  nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
  if (cmd == emit) {
    app_.emit(event, payload);
    call.responder->resolve(nullptr);
    return true;
  }
  auto label = args.contains("target") ? target_label(args["target"]) : std::nullopt;
  if (!label) {
    call.responder->reject("invalid emit target");
    return true;
  }
  // An unknown window is not the page's fault: the event simply reaches no one.
  if (app_.window(*label)) (void)app_.emit_to(*label, event, payload);
  call.responder->resolve(nullptr);
  return true;
}

}  // namespace desktop::shell
