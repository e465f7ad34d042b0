// The GTK main loop. Jobs from any thread go through one queue so they keep their order.
#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

class GtkMainLoop : public MainLoop {
 public:
  // One idle source serves the whole queue: three posts in a row add three jobs but schedule one
  // dispatch().
  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
    // Default priority rather than idle priority, so jobs are not held back until the loop has no
    // events left.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainLoop::dispatch, this, nullptr);
  }
  Status start() override {
    if (!gtk_init_check(nullptr, nullptr)) return Err(std::string("cannot open a display"));
    return {};
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  int run() override {
    // The thread that calls run() becomes the main thread for on_main_thread(), in place of the
    // one that created the loop.
    main_ = std::this_thread::get_id();
    // A quit() that came before run() is honoured by not entering gtk_main() at all, and its code
    // is returned.
    if (!quit_pending_) {
      running_ = true;
      gtk_main();
      running_ = false;
    }
    quit_pending_ = false;
    return code_;
  }
  void quit(int code) override {
    code_ = code;
    if (running_)
      gtk_main_quit();
    else
      quit_pending_ = true;
  }
  bool iterate() override { return g_main_context_iteration(nullptr, FALSE); }

 private:
  static gboolean dispatch(gpointer self) {
    auto* loop = static_cast<GtkMainLoop*>(self);
    std::deque<std::function<void()>> jobs;
    {
      // The queue is taken whole and the lock released before the jobs run, so a job may itself
      // call post(); with scheduled_ cleared under the same lock, that post schedules a new
      // dispatch.
      std::lock_guard lock(loop->mutex_);
      jobs.swap(loop->jobs_);
      loop->scheduled_ = false;
    }
    for (auto& job : jobs) job();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  std::thread::id main_ = std::this_thread::get_id();
  bool running_ = false;
  bool quit_pending_ = false;
  int code_ = 0;
};

}  // namespace

std::shared_ptr<MainLoop> gtk_main_loop() {
  // Never destroyed: idle sources may still point at it while the process ends.
  static auto* loop = new std::shared_ptr<MainLoop>(std::make_shared<GtkMainLoop>());
  return *loop;
}

Platform make_unstarted_platform() {
  // GLib falls back to the user's cache folder when XDG_RUNTIME_DIR is not set.
  auto runtime = std::filesystem::path(g_get_user_runtime_dir()) / "kestrum";
  return Platform{
      gtk_main_loop(),           make_webkit_web_view_host(), make_gio_single_instance(),
      make_gtk_dialogs(),        make_gio_opener(),           make_gtk_menus(),
      make_ayatana_tray(runtime)};
}

Result<Platform> make_platform() {
  auto platform = make_unstarted_platform();
  if (auto started = platform.loop->start(); !started) return Err(started.error());
  return platform;
}

}  // namespace desktop::platform::linux
