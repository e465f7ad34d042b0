// Scripted platform back ends for tests of the shell: a main loop driven by the test, windows that
// record what was asked of them, and dialogs, opener and single instance with set answers.
#pragma once

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fake/fake_menus.h"
#include "platform/platform.h"

namespace desktop::platform::fake {

// Jobs wait in one queue guarded by mutex_. A test runs them either by blocking in run() until a
// job quits, or without blocking through iterate() and drain().
class FakeMainLoop : public MainLoop {
 public:
  // The toolkit's start: counted, and failing with `start_error` when one is set.
  Status start() override {
    ++starts;
    if (start_error) return Err(*start_error);
    return {};
  }
  int starts = 0;
  std::optional<std::string> start_error;

  void post(std::function<void()> job) override {
    {
      // The lock ends with this block, so a thread woken by the notification does not find the
      // mutex still held here.
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }
  // Until run() is called, the thread that constructed the loop counts as the main thread, so a
  // test that only drains on that thread passes this check.
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  int run() override {
    // The calling thread becomes the main thread before the first job runs.
    main_ = std::this_thread::get_id();
    // An earlier quit() is forgotten here, so only a quit during this run ends it.
    quit_ = false;
    while (!quit_) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate lets a job posted before the wait through at once and sends a spurious
        // wake-up back to waiting.
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs with the mutex released because it may call post(), which locks the same
      // non-recursive mutex.
      job();
    }
    return code_;
  }
  // Called from a job, this ends run() as soon as that job returns. Jobs still queued stay there
  // for a later run() or iterate().
  void quit(int code) override {
    quit_ = true;
    code_ = code;
  }
  // Runs at most one job and never waits for one; false means the queue was empty.
  bool iterate() override {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }
  // Runs queued jobs, and the jobs they queue, on the calling thread.
  int drain() {
    // Counts the follow-up jobs too: two queued jobs, one of which posts a third, give 3. A job
    // that always posts itself again would keep this from returning.
    int ran = 0;
    while (iterate()) ++ran;
    return ran;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::thread::id main_ = std::this_thread::get_id();
  bool quit_ = false;
  int code_ = 0;
};

// A window without a toolkit. The shell's calls change plain fields or are appended to lists that
// the test reads, and the methods on the test's side play the page and the user by firing the
// hooks given at creation.
class FakeWebView : public WebView {
 public:
  struct Posted {
    std::string event;
    std::string detail;
    std::optional<std::string> token;
  };

  // visible_ reads options_ and not the parameter, which has been moved from by then. This relies
  // on options_ being declared before visible_.
  FakeWebView(WebViewOptions options, WebViewHooks hooks)
      : options_(std::move(options)), hooks_(std::move(hooks)), visible_(options_.visible) {}

  Status show() override { return set_visible(true); }
  Status hide() override { return set_visible(false); }
  Status focus() override { return record("focus"); }
  Status request_focus() override {
    // Checked before record(), so a refused request leaves no entry in calls. focus() ignores this
    // switch.
    if (refuse_focus) return Err(std::string("focus refused"));
    return record("request_focus");
  }
  Status unminimize() override {
    // The state changes before the call is recorded, so it is changed even when fail_call makes
    // this return an error.
    window_state.minimized = false;
    return record("unminimize");
  }
  Status set_always_on_top(bool on_top) override {
    window_state.always_on_top = on_top;
    // Each direction has its own name, so a test can tell them apart in calls or make just one of
    // them fail.
    return record(on_top ? "always_on_top" : "not_always_on_top");
  }
  Status set_title(const std::string& title) override {
    options_.title = title;
    return {};
  }
  bool is_visible() const override { return visible_; }
  Result<bool> is_minimized() const override {
    if (query_error) return Err(*query_error);
    return window_state.minimized;
  }
  Result<bool> is_focused() const override {
    if (query_error) return Err(*query_error);
    return window_state.focused;
  }
  Status set_overlay_icon(std::optional<OverlayIcon> icon) override {
    if (overlay_error) return Err(*overlay_error);
    overlay_icons.push_back(std::move(icon));
    return {};
  }
  std::string title() const override { return options_.title; }

  Result<WindowState> state() const override {
    if (state_error) return Err(*state_error);
    WindowState out = window_state;
    // visible_ wins over whatever the test put into window_state.visible, which keeps state() in
    // step with is_visible().
    out.visible = visible_;
    return out;
  }
  std::vector<Monitor> monitors() const override { return monitor_list; }
  Result<Point> cursor_position() const override { return Point{}; }
  Status set_maximized(bool maximized) override {
    window_state.maximized = maximized;
    return {};
  }
  Status minimize() override {
    window_state.minimized = true;
    return {};
  }
  Status set_fullscreen(bool fullscreen) override {
    // Stays in force until the test clears it, and leaves the fullscreen state as it was.
    if (fail_fullscreen) return Err(*fail_fullscreen);
    window_state.fullscreen = fullscreen;
    return {};
  }
  Status start_dragging() override { return record("start_dragging"); }
  Status toggle_devtools() override { return record("toggle_devtools"); }

  Status navigate(const std::string& url) override {
    // The result of load() is dropped: a navigation the policy hook denies still returns success,
    // and shows only in url() staying the same.
    load(url);
    return {};
  }
  Status reload() override {
    // Only counted. No hook fires, and page_gone keeps its value, so it takes a load() to make
    // eval() work again.
    ++reloads;
    return {};
  }
  std::string url() const override { return url_; }
  Status eval(const std::string& script) override {
    if (page_gone) return Err(std::string("the page is gone"));
    evals.push_back(script);
    return {};
  }
  void post_to_page(std::string_view event, const std::string& detail,
                    const std::optional<std::string>& token) override {
    posted.push_back({std::string(event), detail, token});
  }
  void cookies(const std::string& url,
               std::function<void(Result<std::vector<Cookie>>)> done) override {
    cookie_requests.push_back(url);
    // Answers before returning, so the caller's callback runs inside its own call. Put an error
    // into cookie_jar to make the request fail.
    done(cookie_jar);
  }
  void snapshot_png(const std::filesystem::path& file, std::function<void(Status)> done) override {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // when done runs.
    std::ofstream(file, std::ios::binary) << "\x89PNG";
    done({});
  }
  void destroy() override {
    if (destroyed) return;
    // Set before the hook runs, so a hook that calls destroy() again returns at once and the hook
    // fires only once.
    destroyed = true;
    if (hooks_.destroyed) hooks_.destroyed();
  }

  // --- the test's side
  // A navigation as the page starts it: the policy hook decides, then the page loads.
  bool load(const std::string& url) {
    // Without a hook every navigation is allowed. A denied one returns before url_ and page_gone
    // are touched.
    if (hooks_.navigation && hooks_.navigation(url) == NavigationDecision::Deny) return false;
    // Updated ahead of the page_load hooks, so a handler that asks for url() or calls eval()
    // already meets the new page.
    url_ = url;
    page_gone = false;
    if (hooks_.page_load) {
      hooks_.page_load(PageLoadEvent::Started, url);
      hooks_.page_load(PageLoadEvent::Finished, url);
    }
    return true;
  }
  // The page dispatched a bridge request from the document identified by `token`.
  void page_request(const std::string& request, const std::string& token = "doc-1") {
    // The message carries the current url_, which is empty until the first load().
    if (hooks_.bridge) hooks_.bridge(BridgeMessage{url_, token, request});
  }
  // The user pressed the close button.
  void user_close() {
    // The hook answers true to keep the window open; without a hook the window is destroyed.
    bool keep = hooks_.close_requested && hooks_.close_requested();
    if (!keep) destroy();
  }
  void page_new_window(const std::string& url) {
    if (hooks_.new_window) hooks_.new_window(url);
  }
  // The page's process ended: scripts fail until the next load.
  void end_web_process(WebProcessEnd reason) {
    // Set before the hook, so a script the handler tries to run already fails.
    page_gone = true;
    if (hooks_.web_process_ended) hooks_.web_process_ended(reason);
  }
  const WebViewOptions& options() const { return options_; }
  WindowState window_state;
  std::vector<Monitor> monitor_list;

  std::vector<std::string> evals;
  std::vector<Posted> posted;
  std::vector<std::string> calls;
  std::vector<std::string> cookie_requests;
  Result<std::vector<Cookie>> cookie_jar = std::vector<Cookie>{};
  int reloads = 0;
  bool page_gone = false;
  bool destroyed = false;
  bool refuse_focus = false;
  std::optional<std::string> state_error;
  std::optional<std::string> fail_fullscreen;
  // A recorded call that fails with "nope" (and is not recorded).
  std::optional<std::string> fail_call;
  // Set: the minimized and focused queries fail with it.
  std::optional<std::string> query_error;
  std::optional<std::string> overlay_error;
  std::vector<std::optional<OverlayIcon>> overlay_icons;

 private:
  // The name must match exactly: with fail_call set to "hide", hide() fails and show() still
  // succeeds. The setting is not used up by a failure.
  Status record(std::string call) {
    if (fail_call && *fail_call == call) return Err(std::string("nope"));
    calls.push_back(std::move(call));
    return {};
  }
  Status set_visible(bool visible) {
    // Changed ahead of record(), so a show() made to fail still leaves is_visible() true.
    visible_ = visible;
    return record(visible ? "show" : "hide");
  }

  WebViewOptions options_;
  WebViewHooks hooks_;
  bool visible_;
  std::string url_;
};

// Gives each created view to the caller and keeps a plain pointer to it for the test. That pointer
// is valid only while the caller keeps the view alive.
class FakeWebViewHost : public WebViewHost {
 public:
  Status register_uri_scheme(const std::string& scheme, UriSchemeHandler handler) override {
    schemes[scheme] = std::move(handler);
    return {};
  }
  Result<std::unique_ptr<WebView>> create(const WebViewOptions& options,
                                          WebViewHooks hooks) override {
    if (fail_create) return Err(*fail_create);
    auto view = std::make_unique<FakeWebView>(options, std::move(hooks));
    // Noted before ownership moves away in the return below. A second window with the same label
    // replaces the first in this map.
    views[options.label] = view.get();
    return std::unique_ptr<WebView>(std::move(view));
  }
  // The view of the last window created with this label (owned by the shell's Window).
  FakeWebView* view(const std::string& label) { return views.at(label); }

  std::map<std::string, UriSchemeHandler> schemes;
  std::map<std::string, FakeWebView*> views;
  std::optional<std::string> fail_create;
};

// Dialogs that never wait: both kinds are noted as "title: message" and answered inside the call
// itself.
class FakeDialogs : public Dialogs {
 public:
  void message(const std::string& title, const std::string& message, MessageKind,
               std::function<void()> closed) override {
    shown.push_back(title + ": " + message);
    if (closed) closed();
  }
  void confirm(const ConfirmOptions& options, std::function<void(bool)> answered) override {
    shown.push_back(options.title + ": " + options.message);
    // Called without a check, so the callback must not be empty; closed in message() may be.
    answered(confirm_answer);
  }
  std::vector<std::string> shown;
  bool confirm_answer = false;
};

class FakeOpener : public Opener {
 public:
  Status open_url(const std::string& url) override {
    // Noted before the failure check, so failed attempts appear in the list as well.
    opened.push_back(url);
    if (fail) return Err(*fail);
    return {};
  }
  Status open_folder(const std::filesystem::path& folder) override {
    // Folders share the list and the injected failure with URLs.
    return open_url(folder.string());
  }
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

// Keeps what the shell passed to claim() and answers with the preset role. The test plays a later
// launch by calling on_second_launch itself.
class FakeSingleInstance : public SingleInstance {
 public:
  Result<InstanceRole> claim(const std::string& app_id, const std::vector<std::string>& args,
                             const std::string& working_directory,
                             OnSecondLaunch on_second) override {
    claimed_id = app_id;
    forwarded_args = args;
    forwarded_cwd = working_directory;
    on_second_launch = std::move(on_second);
    return role;
  }
  void release() override { released = true; }

  InstanceRole role = InstanceRole::Primary;
  std::string claimed_id;
  std::vector<std::string> forwarded_args;
  std::string forwarded_cwd;
  OnSecondLaunch on_second_launch;
  bool released = false;
};

// Every fake together, with the shell's Platform bundle pointing at them.
struct FakePlatform {
  // The members keep their concrete types, so a test can script and inspect here what the shell
  // reaches through bundle().
  std::shared_ptr<FakeMainLoop> loop = std::make_shared<FakeMainLoop>();
  std::shared_ptr<FakeWebViewHost> web_views = std::make_shared<FakeWebViewHost>();
  std::shared_ptr<FakeSingleInstance> single_instance = std::make_shared<FakeSingleInstance>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeMenus> menus = std::make_shared<FakeMenus>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();

  Platform bundle() const {
    return Platform{loop, web_views, single_instance, dialogs, opener, menus, tray};
  }
};

}  // namespace desktop::platform::fake
