// The application menu on a real WebKit main window, on an X server and with a window manager of
// the test's own: the six submenus above the page, Ctrl+K through XTest reaching the page as the
// palette request, and F11 switching full screen on and off.
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_menu/app_menu.h"
#include "fakes/glib_loop.h"
#include "fakes/private_display.h"
#include "platform/linux/linux_platform.h"
#include "shell/app.h"
#include "shell/page_bridge.h"

extern char** environ;

namespace desktop::app_menu {
namespace {

using nlohmann::json;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><input id="i" autofocus><script>
  var k = window.__KESTRUM__;
  k.event.listen('open_command_palette', function (e) {
    k.core.invoke('report', { name: 'palette', value: e.payload });
  }).then(function () { return k.core.invoke('report', { name: 'listening', value: true }); });
</script></body></html>)HTML";

bool wait_for(const std::function<bool()>& done) {
  return fakes::run_loop_until(done);
}

// A tool run to its end while the loop keeps serving the window; GLib reaps children here, so
// its child watch reports the status.
int run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                     &pid, &error)) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return -1;
  }
  std::optional<int> status;
  g_child_watch_add(
      pid,
      +[](GPid child, gint wait_status, gpointer data) {
        *static_cast<std::optional<int>*>(data) = wait_status;
        g_spawn_close_pid(child);
      },
      &status);
  if (!wait_for([&] { return status.has_value(); })) return -1;
  return g_spawn_check_wait_status(*status, nullptr) ? 0 : 1;
}

// A window manager runs once the root window names its check window.
bool window_manager_running() {
  FILE* out = popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
  if (!out) return false;
  char buffer[256] = {};
  std::string text;
  while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
  pclose(out);
  return text.find("window id") != std::string::npos;
}

class WindowManager {
 public:
  WindowManager() {
    std::string program = "openbox";
    char* argv[] = {program.data(), nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> menu_bar_labels(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next)
      labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    g_list_free(children);
    return labels;
  }
  if (!GTK_IS_CONTAINER(widget)) return {};
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  std::vector<std::string> found;
  for (GList* c = children; c && found.empty(); c = c->next)
    found = menu_bar_labels(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

TEST(GtkMenuBar, SubmenusShortcutsAndFullScreenOnTheMainWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  // The keys go to whichever window has the focus, and the window manager moves every window on
  // its display: neither may meet another test's windows. Set before the toolkit opens a display,
  // for this process, the engine's and the tools it starts alike.
  const auto xvfb_log = std::filesystem::temp_directory_path() /
                        ("menu-bar-xvfb-" + std::to_string(::getpid()) + ".log");
  fakes::PrivateDisplay display(xvfb_log);
  const auto name = display.wait_ready(std::chrono::seconds(30));
  ASSERT_FALSE(name.empty()) << "Xvfb did not start; its output in " << xvfb_log;
  ::setenv("DISPLAY", name.c_str(), 1);
  auto made = platform::linux::make_platform();
  ASSERT_TRUE(made.ok()) << made.error();
  WindowManager wm;
  ASSERT_TRUE(wm.started());
  ASSERT_TRUE(wait_for(window_manager_running));

  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  std::map<std::string, json> reports;
  {
    shell::App app{*made, shell::AppOptions{}};
    app.add_page_scripts({std::string(shell::core_page_script())});
    app.set_access_check([](std::string_view, const shell::Caller&) -> shell::AccessDecision {
      return std::vector<json>{};
    });
    app.set_command_handler([&](shell::Invocation& call) {
      if (call.command != "report") return false;
      reports[call.args.json["name"].get<std::string>()] = call.args.json["value"];
      call.responder->resolve(nullptr);
      return true;
    });
    app.on_menu_event([&app](const std::string& id) { handle_menu_event(app, id); });
    ASSERT_TRUE(setup_app_menu(app).ok());
    shell::WindowConfig config;
    config.label = "main";
    config.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto window = app.create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_TRUE(wait_for([&] { return reports.count("listening") > 0; }));

    GtkWidget* toplevel = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next)
      if (gtk_widget_get_visible(GTK_WIDGET(t->data))) toplevel = GTK_WIDGET(t->data);
    g_list_free(toplevels);
    ASSERT_TRUE(toplevel);
    EXPECT_EQ(menu_bar_labels(toplevel), (std::vector<std::string>{"Kestrum Agorix", "File", "Edit",
                                                                   "View", "Window", "Help"}));

    (void)(*window)->set_focus();
    ASSERT_TRUE(wait_for([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)); }));
    EXPECT_EQ(run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+k"}), 0);
    ASSERT_TRUE(wait_for([&] { return reports.count("palette") > 0; }));
    EXPECT_EQ(reports["palette"], nullptr);

    auto fullscreen = [&] { return (*window)->is_fullscreen().value_or(false); };
    EXPECT_EQ(run_tool({"xdotool", "key", "F11"}), 0);
    EXPECT_TRUE(wait_for(fullscreen));
    // The window manager moves the focus while it makes a window full screen: a key sent before
    // the window has it again and has settled was seen to be lost. A key that still finds the
    // window full screen after ten seconds was lost, and is sent again.
    EXPECT_TRUE(wait_for([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)); }));
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    wait_for([&] { return std::chrono::steady_clock::now() >= settled; });
    for (int press = 0; press < 3 && fullscreen(); ++press) {
      EXPECT_EQ(run_tool({"xdotool", "key", "F11"}), 0);
      fakes::run_loop_until([&] { return !fullscreen(); }, std::chrono::seconds(10));
    }
    EXPECT_FALSE(fullscreen());

    (*window)->destroy();
    wait_for([&] { return app.window_labels().empty(); });
  }
  server.stop();
  serving.join();
  if (!::testing::Test::HasFailure()) std::filesystem::remove(xvfb_log);
}

}  // namespace
}  // namespace desktop::app_menu
