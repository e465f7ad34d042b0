/*
 * Answers a page's component calls, either by validating a shell open or execute and opening its
 * target, or by passing the call to the context. True means the call was answered; false leaves it
 * untouched for another handler.
 */
#include "lib/component_handler.h"

#include "shell/app.h"

namespace desktop::lib {
namespace {

void answer(shell::Invocation& call, const Result<nlohmann::json>& result) {
  if (result.ok())
    call.responder->resolve(result.value());
  else
    call.responder->reject(result.error());
}

}  // namespace

shell::CommandHandler make_component_handler(std::shared_ptr<const context::ComponentEnv> env,
                                             shell::App& app) {
  // The handler shares ownership of the environment but only borrows the application, which must
  // outlive it.
  return [env = std::move(env), &app](shell::Invocation& call) {
    if (!call.command.starts_with("plugin:")) return false;
    const bool open = call.command == shell::component_command_key("shell", "open");
    if (open || call.command == shell::component_command_key("shell", "execute")) {
      auto request = open
                         ? context::validate_shell_open(*env->config, call.args.json)
                         : context::validate_shell_execute(
                               *env->config, context::ScopeValues{call.scopes, {}}, call.args.json);
      if (!request) {
        call.responder->reject(request.error());
        return true;
      }
      // Open and execute meet here: once validated, both just open the request's target. Success
      // answers null.
      auto opened = app.open_url(request->target);
      answer(call, opened ? Result<nlohmann::json>(nullptr)
                          : Result<nlohmann::json>(Err(opened.error())));
      return true;
    }
    auto answered = context::handle_pure_component_command(*env, call.command, call.args.json);
    if (!answered) return false;
    answer(call, *answered);
    return true;
  };
}

}  // namespace desktop::lib
