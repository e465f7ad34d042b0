// The command dispatcher: the web application's 25 commands by name. Six answer at once on the
// delivering thread; the rest run as tasks handed to the shell's runtime.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>

#include "shell/invocation.h"

namespace desktop::app_updates {
class Updater;
}
namespace desktop::runtime {
class Clock;
}

namespace desktop::lib {

// Hands a task to the shell's asynchronous runtime and returns at once.
using TaskSpawner = std::function<void(boost::asio::awaitable<void>)>;

struct DispatcherContext {
  TaskSpawner spawn;
  std::string version;  // the package version the version commands answer
  std::function<void()> show_quit_confirmation;
  // The updater the update commands check with; null where updates are not configured.
  std::shared_ptr<app_updates::Updater> updater = nullptr;
  // The installation task's deadline runs on it.
  std::shared_ptr<runtime::Clock> clock = nullptr;
};

// The 25 command names in table order.
std::span<const std::string_view> command_names();
bool runs_at_once(std::string_view command);
// Whether the name is one of the 25; they read their arguments from the request's text.
bool dispatches(std::string_view command);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view reason);

// True when the name is one of the 25: the call is answered now or by the task started for it.
// False leaves the call unanswered (the shell then answers "Command {} not found").
bool invoke_handler(shell::Invocation& call, const DispatcherContext& context);

shell::CommandHandler make_invoke_handler(DispatcherContext context);

}  // namespace desktop::lib
