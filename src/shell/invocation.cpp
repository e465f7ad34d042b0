/*
 * Covers a call's way in and out: classifying the page's address, reading the arguments, settling
 * the call once and sending channel messages. Responder and Channel both write their value as text
 * on the calling thread, so a value that cannot be written turns into an error there. Responder
 * then passes the text to its deliver function, while Channel queues a post for the main thread.
 */
#include "shell/invocation.h"

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/web_view.h"

namespace desktop::shell {

PageOrigin PageOrigin::from_url(std::string url) {
  // Only the shell's own scheme with its own host counts as local; "app://evil" does not.
  const std::string local_prefix = std::string(kLocalOrigin) + "/";
  bool local = url == kLocalOrigin || url.starts_with(local_prefix);
  return PageOrigin{local ? Kind::Local : Kind::Remote, std::move(url)};
}

std::string component_command_key(std::string_view component, std::string_view command) {
  return fmt::format("plugin:{}|{}", component, command);
}

std::string not_allowed_error(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_error(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

void Responder::resolve(const nlohmann::json& value) {
  resolve_dumped([&value] { return value.dump(); });
}

void Responder::resolve_dumped(const std::function<std::string()>& dump) {
  std::string text;
  try {
    // Written before the claim: if the answer were claimed first, the reject below would be
    // ignored and the page would never hear of the failure.
    text = dump();
  } catch (const nlohmann::json::exception& e) {
    reject(e.what());
    return;
  }
  if (claim()) deliver_(true, std::move(text));
}

void Responder::reject(std::string_view error) {
  if (claim())
    deliver_(false, nlohmann::json(std::string(error))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<runtime::strict_json::Value> read_arguments(const InvokeBody& body,
                                                   const runtime::strict_json::Keep& keep) {
  namespace sj = runtime::strict_json;
  // The tree is written back to text so that both forms of body pass the same strict reader and
  // depth limit.
  if (!body.request)
    return sj::parse(body.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), keep,
                     kMaxArgumentDepth);
  sj::Keep request{sj::Keep::Form::Record, {}};
  request.members.emplace_back("args", keep);
  // One level more than the arguments: the request around them.
  auto parsed = sj::parse(*body.request, request, kMaxArgumentDepth + 1);
  if (!parsed) return parsed;
  // The last "args", as the request's other members are read.
  for (auto it = parsed->members.rbegin(); it != parsed->members.rend(); ++it)
    if (it->first == "args") return std::move(it->second);
  sj::Value none;
  none.kind = sj::Value::Kind::Object;
  return none;
}

std::optional<Channel> Channel::from_json(const nlohmann::json& value, const Invocation& call) {
  if (!value.is_string()) return std::nullopt;
  return from_reference(value.get_ref<const std::string&>(), call);
}

std::optional<Channel> Channel::from_reference(std::string_view text, const Invocation& call) {
  if (call.app == nullptr || !text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must be one number: "12" gives 12, "12x" stops early at the x, and a value
  // beyond 64 bits sets `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return std::nullopt;
  return Channel(id, call.app, call.caller.window_label, call.caller.document_token);
}

Status Channel::send(const nlohmann::json& message) const {
  return send_dumped([&message] { return nlohmann::json{{"message", message}}.dump(); });
}

Status Channel::send_dumped(const std::function<std::string()>& dump) const {
  std::string detail;
  try {
    // {"message":…} becomes {"id":N,"message":…}.
    detail = dump();
    // Index 1 is just behind the opening brace; the added comma needs at least one member to
    // follow.
    detail.insert(1, "\"id\":" + std::to_string(id_) + ",");
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
  PageHost* host = host_;
  // The job captures copies, not `this`, because the Channel may be gone when it runs; the host
  // must still exist then.
  host->run_on_main([host, label = window_label_, token = token_, detail = std::move(detail)] {
    host->post_to_page(label, platform::kChannelEvent, detail, token);
  });
  return {};
}

}  // namespace desktop::shell
