/*
 * Builds the application context on a separate thread and hands it to the caller, or ends the
 * process. build_context_on_thread wraps generate_context in a closure, run_context_thread runs it
 * and waits, and the result travels back through a ThreadJob on the waiting caller's stack.
 * Configuration, package and authority errors stop the build, while a failed icon is only logged.
 */
#include "context/generate_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "context/component_commands.h"
#include "runtime/log.h"

namespace desktop::context {

namespace {

constexpr std::string_view kLogTarget = "desktop_lib::context";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fail(std::string_view why) {
  std::fprintf(stderr, "the generated application context failed during creation: %.*s\n",
               static_cast<int>(why.size()), why.data());
  // _Exit runs no exit handlers or static destructors and need not flush streams, hence the flush
  // before it.
  std::fflush(stderr);
  std::_Exit(101);
}

struct ThreadJob {
  std::function<Result<ApplicationContext>()> build;
  std::optional<Result<ApplicationContext>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "context-create");
  // An exception leaving a thread's start function would terminate the process without fail's
  // message, so it becomes an error result. bad_alloc is caught first because it is itself a
  // std::exception.
  try {
    job->result.emplace(job->build());
  } catch (const std::bad_alloc&) {
    std::abort();  // out of memory ends the process at once
  } catch (const std::exception& e) {
    job->result.emplace(Err(std::string(e.what())));
  }
  return nullptr;
}

}  // namespace

Result<ApplicationContext> generate_context(EmbeddedAssets assets, ContextInputs inputs) {
  auto config = make_application_config();
  if (!config) return Err(config.error());
  auto package = make_package_details();
  if (!package) return Err(package.error());

  std::optional<WindowIcon> icon;
  if (inputs.load_window_icon) {
    if (auto loaded = inputs.load_window_icon()) {
      icon = std::move(*loaded);
    } else {
      log::warn(kLogTarget,
                "failed to load the default window icon from the application icon resource: {}",
                loaded.error());
    }
  }

  auto authority = make_access_authority();
  if (!authority) return Err(authority.error());

  return ApplicationContext{
      std::move(*config),    std::make_unique<const EmbeddedAssets>(std::move(assets)),
      std::move(icon),       std::move(*package),
      std::move(*authority), make_page_scripts(std::move(inputs.core_script), os_info()),
  };
}

ApplicationContext run_context_thread(std::function<Result<ApplicationContext>()> build) {
  ThreadJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, &context_thread_main, &job) != 0) {
    fail("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  // The join must come before the result is read and before job goes out of scope, since the
  // thread writes into it; it also makes a lock needless.
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    fail(job.result ? job.result->error() : "no context was built");
  }
  return std::move(*job.result).value();
}

ApplicationContext build_context_on_thread(EmbeddedAssets assets, ContextInputs inputs) {
  // mutable lets the closure move its captures out, so they are whole only for the first call;
  // run_context_thread calls it once.
  return run_context_thread([assets = std::move(assets),
                             inputs = std::move(inputs)]() mutable -> Result<ApplicationContext> {
    return generate_context(std::move(assets), std::move(inputs));
  });
}

}  // namespace desktop::context
