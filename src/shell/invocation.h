// How a page's command call reaches native code: name, arguments, the calling window and the
// calling page's origin, plus a one-shot responder. The access check runs before any handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "runtime/result.h"
#include "runtime/strict_json.h"
#include "shell/ordered_json.h"
#include "shell/page_host.h"

namespace desktop::shell {

// The shell's own address for the pages it serves itself.
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// Where the calling page comes from: one of the shell's own pages, or a remote address (the
// top-level document's full URL at the time of the call).
struct PageOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  std::string url;

  static PageOrigin from_url(std::string url);
};

struct Caller {
  std::string window_label;
  std::string webview_label;
  PageOrigin origin;
  std::string document_token;  // the calling document; answers and channels go only to it
};

// A page-side component function's command key, for example component "log", command "log".
// The program's own commands are keyed by their bare names.
std::string component_command_key(std::string_view component, std::string_view command);

// What the access check decides for one call: go ahead with the scope values of the matching
// grants, or refuse with the text the page receives.
using AccessDecision = Result<std::vector<nlohmann::json>>;
using AccessCheck = std::function<AccessDecision(std::string_view command, const Caller& caller)>;

// The text every refused call receives.
std::string not_allowed_error(std::string_view command);
// The text a call receives when no handler took it.
std::string not_found_error(std::string_view command);

// The argument body: JSON (normally an object) or raw bytes. A page's call to one of the
// application's commands keeps the request's text, which that command reads once with the strict
// reader; the shell's component commands, and calls made in native code, have the tree.
struct InvokeBody {
  nlohmann::json json;
  std::optional<std::vector<std::uint8_t>> bytes;
  // The request as the page wrote it; its member "args" holds the arguments.
  std::shared_ptr<const std::string> request = nullptr;

  bool is_bytes() const { return bytes.has_value(); }
};

// How deeply a call's arguments may nest, as for every strictly read input.
inline constexpr std::size_t kMaxArgumentDepth = runtime::strict_json::kMaxDepth;

// The call's arguments, building only what `keep` asks for: from the request text when there is
// one, else from the tree; an empty object when the request has none.
Result<runtime::strict_json::Value> read_arguments(const InvokeBody& body,
                                                   const runtime::strict_json::Keep& keep);

// Answers one call exactly once; later answers are ignored. Thread-safe; the answer reaches
// the page through the main thread.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string json_text)>;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}

  // A value that cannot be written as JSON fails the call with the writer's message.
  void resolve(const nlohmann::json& value);
  template <OrderedJson J>
  void resolve(const J& value) {
    resolve_dumped([&value] { return value.dump(); });
  }
  // The page's promise rejects with this string.
  void reject(std::string_view error);
  bool answered() const { return answered_.load(); }

 private:
  bool claim() { return !answered_.exchange(true); }
  void resolve_dumped(const std::function<std::string()>& dump);
  Deliver deliver_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  InvokeBody args;
  Caller caller;
  std::vector<nlohmann::json> scopes;  // from the access decision
  std::shared_ptr<Responder> responder;
  CommandHost* app = nullptr;  // the application of the calling window; never null in the shell
};

// Handles an allowed call. Returns false when the command is not its own: the shell then
// answers "Command {} not found". A handler that returns true answers now or later.
using CommandHandler = std::function<bool(Invocation&)>;
// Whether a command reads its arguments from the request text rather than from the tree.
using ReadsText = std::function<bool(std::string_view command)>;

// A page-side channel passed as an argument (for progress messages): the page creates it and
// passes its reference; native code sends JSON messages to the page's callback.
class Channel {
 public:
  // Reads a channel reference from a JSON argument; nothing when it is not one.
  static std::optional<Channel> from_json(const nlohmann::json& value, const Invocation& call);
  static std::optional<Channel> from_reference(std::string_view text, const Invocation& call);
  std::uint64_t id() const { return id_; }
  // Queues the message for the calling document; fails only when it cannot be written as JSON.
  Status send(const nlohmann::json& message) const;
  template <OrderedJson J>
  Status send(const J& message) const {
    return send_dumped([&message] {
      nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
      wrapped["message"] = message;
      return wrapped.dump();
    });
  }

 private:
  Channel(std::uint64_t id, PageHost* host, std::string window_label, std::string token)
      : id_(id), host_(host), window_label_(std::move(window_label)), token_(std::move(token)) {}
  // `dump` writes {"message": …}; the id goes in front.
  Status send_dumped(const std::function<std::string()>& dump) const;
  std::uint64_t id_;
  PageHost* host_;
  std::string window_label_;
  std::string token_;
};

// The form of a channel reference in the arguments: "__CHANNEL__:" followed by its number.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace desktop::shell
