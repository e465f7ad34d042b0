// The attention toast through libnotify against dunst on the private session bus of the test
// services, read back and clicked with dunstctl.
#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "services/workflow_attention/shell_workflow_notification.h"

namespace desktop::services::workflow_attention {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAppId = "com.example.kestrum.toast";

// Collects standard output up to its end and ignores the exit status. A command that fails to
// start gives an empty string, which the callers read as a count of 0 or as no history.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

template <class F>
bool iterate_until(F done) {
  // The condition may itself run a command, so the loop handles everything pending and then sleeps
  // 10 ms before asking again, for at most about 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Posts to the default main context, which the test thread iterates as the program's main
// thread would.
class GlibShell final : public AttentionShell {
 public:
  // The job moves to the heap because it may run after `post` has returned. GLib calls the last
  // function when it is done with the job, which frees the copy whether it ran at once or from the
  // queue.
  Status post(std::function<void()> job) override {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          // Without this a queued job would be run again on each turn of the loop.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }
  // From here on the shell answers as one without a window: the questions get false, and the
  // setters succeed without doing anything.
  bool has_window(std::string_view) override { return false; }
  Result<bool> is_visible(std::string_view) override { return false; }
  Result<bool> is_minimized(std::string_view) override { return false; }
  Result<bool> is_focused(std::string_view) override { return false; }
  Status set_overlay_icon(std::string_view, std::optional<OverlayBadge>) override { return {}; }
  Status emit_to(std::string_view, std::string_view, const std::string&) override { return {}; }
};

// The history entry whose body is `body`, or null.
json history_entry(const std::string& body) {
  // Parsing without exceptions turns empty or broken output into a discarded value. That is not an
  // object, so the answer is null and the caller can simply ask again.
  auto history = json::parse(run("dunstctl history"), nullptr, false);
  if (!history.is_object() || !history.contains("data")) return nullptr;
  for (const auto& group : history["data"])
    for (const auto& entry : group)
      if (entry.value("body", json::object()).value("data", "") == body) return entry;
  return nullptr;
}

TEST(LibnotifyNotifierTest, TheToastReachesTheServerAndAClickRestoresOnTheMainThread) {
  std::atomic<int> restored{0};
  auto main_thread = std::this_thread::get_id();
  // Atomic because the callback could arrive on another thread, which is just what the test would
  // have to notice. It is set before `restored` is raised, so once the count is seen the flag is
  // settled.
  std::atomic<bool> on_main{false};
  AttentionToastNotifier toast(platform::linux::make_libnotify_notifier(),
                               std::make_shared<GlibShell>(), kAppId, false, [&] {
                                 on_main = std::this_thread::get_id() == main_thread;
                                 ++restored;
                               });
  // A count of its own, so that the history entry is this run's.
  std::uint32_t count = 1000 + static_cast<std::uint32_t>(getpid() % 100000);
  // The body is built from the same count as the toast, so it serves as the key for the search in
  // the history. Process 123456 gets the count 24456.
  auto body = attention_toast_body(count);
  ASSERT_TRUE(toast.show_attention_toast(count).ok());
  ASSERT_TRUE(iterate_until([] { return std::atoi(run("dunstctl count displayed").c_str()) > 0; }));

  // The click comes back over the bus, so the main context has to be iterated before the callback
  // can run.
  run("dunstctl action 0");
  ASSERT_TRUE(iterate_until([&] { return restored > 0; }));
  EXPECT_TRUE(on_main);

  // Closing moves the toast into the history, where `history_entry` can find it.
  run("dunstctl close-all");
  json entry;
  // The assignment inside the condition keeps the entry that was found for the checks below.
  ASSERT_TRUE(iterate_until([&] { return !(entry = history_entry(body)).is_null(); }));
  EXPECT_EQ(entry["appname"]["data"], kAppId);
  EXPECT_EQ(entry["summary"]["data"], "Tavik is waiting on you");
}

// Starts a bus of its own with no services to activate, points the session bus at it and shows
// a toast; prints the outcome and ends the process, which owns the bus daemon.
[[noreturn]] void toast_on_an_empty_bus() {
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrum-empty-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the daemon reads it.
  std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:path="
                                  << (dir / "socket").string()
                                  << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                     "</policy></busconfig>";
  // With `--nofork` the daemon stays the process that was spawned, so `pid` is the right one to
  // end later.
  std::string command = "dbus-daemon --nofork --config-file=" + (dir / "bus.conf").string();
  GPid pid = 0;
  gchar** argv = nullptr;
  g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr);
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr);
  g_strfreev(argv);
  // Waits for the socket to appear, at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "socket"); ++i)
    std::this_thread::sleep_for(10ms);
  // Has to be set before the notifier first connects, since a session bus connection already made
  // would stay with the old address.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "socket").string()).c_str(), 1);

  AttentionToastNotifier toast(platform::linux::make_libnotify_notifier(),
                               std::make_shared<GlibShell>(), kAppId, true, [] {});
  auto shown = toast.show_attention_toast(1);
  fprintf(stderr, "%s\n", shown.ok() ? "shown" : shown.error().c_str());
  if (pid > 0) kill(pid, SIGTERM);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  // The exit code is turned round: 0 means the toast was refused, as the test wants, and 1 that it
  // was shown. `_Exit` skips destructors and exit handlers, so the daemon is stopped and the
  // directory removed by hand above.
  std::_Exit(shown.ok() ? 1 : 0);
}

TEST(LibnotifyNotifierTest, ABusWithoutANotificationServerRefusesTheToast) {
  // The threadsafe style runs the test binary afresh for the child, which therefore inherits
  // neither threads nor a bus connection from an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(toast_on_an_empty_bus(), testing::ExitedWithCode(0),
              "toast failed: GDBus\\.Error:org\\.freedesktop\\.DBus\\.Error\\.");
}

}  // namespace
}  // namespace desktop::services::workflow_attention
