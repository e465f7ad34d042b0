/*
 * Turns a page's request text into an Invocation, takes it through the access check and routes it
 * to the first handler that accepts it. The text is read in two passes: a streaming one picks out
 * the id, the command and a few flags, and only once access is granted are the arguments decoded,
 * parsed or handed on as text. Answers go through the call's Responder, which releases the call's
 * in-flight slot and posts from the main thread to the document that asked. Events skip that path
 * and are posted by window label. The scripts that form the page's end of the exchange are here
 * too.
 */
#include "shell/page_bridge.h"

#include <sodium.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/log.h"

namespace desktop::shell {
namespace {

constexpr std::string_view kTarget = "desktop_lib::shell::page_bridge";

std::optional<std::vector<std::uint8_t>> decode_base64(const std::string& text) {
  // Repeated calls are fine: sodium_init returns 1 when the library is already set up and a
  // negative value only on failure.
  if (sodium_init() < 0) return std::nullopt;
  // An upper bound: 8 characters get 9 bytes of room and decode to at most 6. The extra 3 cover a
  // partial last group; the resize below trims the rest.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  // With no ignore list and no end pointer, whitespace or any unread remainder makes the decoding
  // fail instead of ending it early.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// For id 7 and the text 5 this gives {"id":7,"ok":true,"value":5}. `json_text` must be one
// complete JSON value, or the page's JSON.parse fails on the whole detail.
std::string response_detail(const nlohmann::json& id, bool ok, const std::string& json_text) {
  // The value is already JSON text; splice it in rather than parsing it again.
  return "{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") +
         (ok ? ",\"value\":" : ",\"error\":") + json_text + "}";
}

// emit_to's target: a label, or an object that names one.
std::optional<std::string> target_label(const nlohmann::json& target) {
  if (target.is_string()) return target.get<std::string>();
  // {"label":"main"} gives "main"; an object without a string label, such as {"kind":"Any"}, gives
  // nothing.
  if (target.is_object() && target.contains("label") && target["label"].is_string())
    return target["label"].get<std::string>();
  return std::nullopt;
}

// The request's own members, read without building its arguments: the access check comes
// before anything touches them. Nesting is only counted, so no depth can exhaust the stack.
struct Envelope {
  // Unset when the id is missing, or is an object or array. A null id counts as one and is echoed.
  std::optional<nlohmann::json> id;
  std::optional<std::string> cmd;
  std::optional<std::string> bytes;
  bool has_args = false;
  bool too_deep = false;
  std::optional<std::string> error;  // the text could not be read as JSON
};

// Depth 1 means directly inside the request object, and only values there are recorded. A callback
// that returns false stops the parse, but what was read before stays in the envelope, so a text
// that breaks after its id can still be answered.
class EnvelopeReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EnvelopeReader(Envelope& out) : out_(out) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override {
    // These two count only as strings: {"id":1,"cmd":5} leaves `cmd` unset and is later refused
    // for a missing command name.
    if (member()) {
      if (key_ == "cmd") out_.cmd = value;
      if (key_ == "bytes") out_.bytes = value;
    }
    return scalar(value);
  }
  // JSON text has no binary values; the library calls this only for its binary formats.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    // Without this, the elements of a root array would sit at depth 1 and pass for members.
    if (depth_ == 0) {
      out_.error = "the request is not an object";
      return false;
    }
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& value) override {
    // Nested keys are passed over: in {"args":{"id":9},"id":3} the inner "id" arrives at depth 2,
    // so the call's id is 3.
    if (depth_ == 1) key_ = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] parse error at ..: " prefix.
    if (auto colon = what.find(": "); colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
    out_.error = std::string(what);
    return false;
  }

 private:
  bool member() const { return depth_ == 1; }
  template <class T>
  bool scalar(T&& value) {
    // Reached by a bare root value such as 5 or "x".
    if (depth_ == 0) {
      out_.error = "the request is not an object";
      return false;
    }
    if (member()) {
      // A repeated member overwrites the earlier one, so the last plain id is the one used.
      if (key_ == "id") out_.id = nlohmann::json(std::forward<T>(value));
      if (key_ == "args") out_.has_args = true;
    }
    return true;
  }
  bool open() {
    if (member()) {
      if (key_ == "args") out_.has_args = true;
      // Only a plain value can be echoed back as the call's id.
      if (key_ == "id") out_.id.reset();
    }
    ++depth_;
    // The request object takes the first level, hence the one extra. The flag does not stop the
    // parse: an id or command written after the deep arguments is still found, so the refusal can
    // reach the caller.
    if (depth_ > kMaxArgumentDepth + 1) out_.too_deep = true;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Envelope& out_;
  std::size_t depth_ = 0;
  std::string key_;
};

Envelope read_envelope(const std::string& text) {
  Envelope envelope;
  EnvelopeReader reader(envelope);
  // The last argument makes text after the object an error. The result can be ignored because the
  // reader notes failures in `error`.
  nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  return envelope;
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
  // Not frozen yet: the components' scripts attach their members first.
  Object.defineProperty(window, '__KESTRUM__', {
    value: { core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen }) },
    writable: false, configurable: false
  });
})();)JS";

// The core script has already fixed the property; this closes the object behind it. It has to run
// after the components' scripts, whose new members a frozen object would not take.
constexpr std::string_view kFreezePageScript = R"JS((function () {
  if (window.top !== window) return;
  var g = window.__KESTRUM__;
  if (typeof g === 'object' && g !== null) Object.freeze(g);
})();)JS";

}  // namespace

std::string_view core_page_script() {
  return kCorePageScript;
}

std::string_view freeze_page_script() {
  return kFreezePageScript;
}

Result<std::string> event_detail(std::string_view event, const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return Err(std::string("invalid event name"));
  try {
    // Each inner list is a pair that starts with a string, so the library builds an object, not an
    // array. dump() throws on strings that are not valid UTF-8, which becomes the error below.
    return nlohmann::json{{"event", event}, {"payload", payload}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
}

Result<std::string> ordered_event_detail(std::string_view event,
                                         const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return Err(std::string("invalid event name"));
  try {
    // Filled member by member in an ordered object, so "event" comes first and the payload keeps
    // its key order. Both JSON types throw the same exception class, so the catch below covers
    // this one too.
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
    detail["event"] = event;
    detail["payload"] = payload;
    return detail.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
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
  // A second handler under the same key replaces the first.
  commands_[std::move(key)] = std::move(handler);
}

namespace {
// Counts one call of a document as in flight until it is answered or dropped unanswered.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ~InFlight() { done(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void done() {
    // Runs on the answer and again on destruction; the exchange lets only the first lower the
    // count, which is unsigned and would otherwise wrap around below zero.
    if (!done_.exchange(true)) count_->fetch_sub(1);
  }

 private:
  // Shared with the bridge's map, so the count stays valid for a late answer whatever happens to
  // the map entry.
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::atomic<bool> done_{false};
};
}  // namespace

// The map itself is not locked here, so handle() must not run on two threads at once. Only the
// counts are atomic, as answers may come from other threads.
std::shared_ptr<std::atomic<std::size_t>> PageBridge::in_flight(const std::string& token) {
  // Documents whose calls have all been answered are forgotten: a reloaded page leaves nothing.
  std::erase_if(in_flight_, [&](const auto& entry) {
    return entry.first != token && entry.second->load() == 0;
  });
  auto& count = in_flight_[token];
  if (!count) count = std::make_shared<std::atomic<std::size_t>>(0);
  return count;
}

void PageBridge::handle(const std::string& window_label, const platform::BridgeMessage& message) {
  Envelope envelope = read_envelope(message.request);
  if (!envelope.id) {
    // Without an id there is no promise on the page to settle.
    log::debug(kTarget, "dropped a bridge request without an id");
    return;
  }
  CommandHost* host = &host_;
  Invocation call;
  call.app = host;
  call.caller =
      Caller{window_label, window_label, PageOrigin::from_url(message.page_url), message.token};
  auto count = in_flight(message.token);
  // Read before this call is counted: with exactly kMaxCallsInFlight calls open, the next one is
  // refused. The refused call raises the count too, until its rejection lowers it again.
  const bool over_cap = count->load() >= kMaxCallsInFlight;
  // Shared because std::function needs a copyable callable and InFlight is not one. If the
  // responder is dropped unanswered, the last copy goes with it and the slot is released.
  auto held = std::make_shared<InFlight>(count);
  call.responder =
      std::make_shared<Responder>([host, label = window_label, token = message.token,
                                   id = *envelope.id, held](bool ok, std::string text) {
        // The slot is freed as soon as the answer is given, without waiting for the main thread to
        // post it.
        held->done();
        host->run_on_main([host, label, token, detail = response_detail(id, ok, text)] {
          host->post_to_page(label, platform::kResponseEvent, detail, token);
        });
      });

  if (over_cap) {
    call.responder->reject(
        fmt::format("invalid bridge request: more than {} calls of this page are unanswered",
                    kMaxCallsInFlight));
    return;
  }
  if (!message.defect.empty()) {
    call.responder->reject("invalid bridge request: " + message.defect);
    return;
  }
  // A read error is named at this point only when no command was found before it.
  if (!envelope.cmd) {
    call.responder->reject(envelope.error ? "invalid bridge request: " + *envelope.error
                                          : "invalid bridge request: missing command name");
    return;
  }
  call.command = std::move(*envelope.cmd);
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

  // A text that breaks after its "cmd" gets this far, so a command that is not allowed gets the
  // access refusal instead of the parse error.
  if (envelope.error) {
    call.responder->reject("invalid bridge request: " + *envelope.error);
    return;
  }
  // Must stay ahead of the branches below, which build the argument tree or hand the text to the
  // command's reader.
  if (envelope.too_deep) {
    call.responder->reject(fmt::format(
        "invalid bridge request: arguments nested deeper than {} levels", kMaxArgumentDepth));
    return;
  }
  // Bytes take precedence: "args" in the same request is ignored and the tree stays null.
  if (envelope.bytes) {
    call.args.bytes = decode_base64(*envelope.bytes);
    if (!call.args.bytes) {
      call.responder->reject("invalid bridge request: bad bytes payload");
      return;
    }
  } else if (reads_text_ && reads_text_(call.command)) {
    // Readable and within the depth limit, as the envelope showed; the command reads it once.
    call.args.request = std::make_shared<const std::string>(message.request);
  } else if (envelope.has_args) {
    // The first pass has accepted this same text and seen "args", so the parse succeeds and the
    // member exists.
    auto request = nlohmann::json::parse(message.request, nullptr, false);
    call.args.json = std::move(request["args"]);
  } else {
    call.args.json = nlohmann::json::object();
  }
  route(call);
}

// Order matters: event commands, then the shell's, then the registered ones, so an earlier stage
// hides a later handler of the same name. The general handler is asked only when no key matches; a
// registered handler that returns false leads straight to "not found".
void PageBridge::route(Invocation& call) {
  if (handle_event_command(call) || (shell_commands_ && shell_commands_(call))) return;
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

  // The tree is null when the call carried bytes, hence the object check. A missing or non-string
  // event becomes the empty name, which the validity check refuses.
  const auto& args = call.args.json;
  auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                   ? args["event"].get<std::string>()
                   : std::string();
  // Nothing to undo, since listen stores nothing here; the page script filters out its own
  // handler. So even an invalid event name gets a normal answer.
  if (cmd == unlisten) {
    call.responder->resolve(nullptr);
    return true;
  }
  if (!is_valid_event_name(event)) {
    call.responder->reject("invalid event name");
    return true;
  }
  // No listener is recorded: events go to the window and the page script picks its handlers. The
  // reply repeats the page's handler number, so 4 returns 4; a missing or negative one gets a
  // number from the counter.
  if (cmd == listen) {
    auto handler = args.contains("handler") && args["handler"].is_number_unsigned()
                       ? args["handler"].get<std::uint64_t>()
                       : next_listener_.fetch_add(1);
    call.responder->resolve(handler);
    return true;
  }
  // A missing payload is sent as null.
  auto detail = event_detail(event, args.contains("payload") ? args["payload"] : nlohmann::json());
  if (!detail) {
    call.responder->reject(detail.error());
    return true;
  }
  if (cmd == emit) {
    // The sending page's own window is not left out.
    for (const auto& label : host_.window_labels()) emit_to_page(label, *detail);
    call.responder->resolve(nullptr);
    return true;
  }
  auto label = args.contains("target") ? target_label(args["target"]) : std::nullopt;
  if (!label) {
    call.responder->reject("invalid emit target");
    return true;
  }
  // An unknown window is not the page's fault: the event simply reaches no one.
  emit_to_page(*label, *detail);
  call.responder->resolve(nullptr);
  return true;
}

void PageBridge::emit_to_page(const std::string& label, const std::string& detail) {
  // No token is passed: an event is addressed to a window, not to the one document that made a
  // call, as an answer is.
  host_.post_to_page(label, platform::kEventEvent, detail, std::nullopt);
}

}  // namespace desktop::shell
