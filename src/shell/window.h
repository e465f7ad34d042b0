// A labelled window of the application and its web view. Main thread only, unless a method
// says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"
#include "runtime/result.h"
#include "shell/ordered_json.h"

namespace desktop::shell {

class Window;

enum class PageLoad { Started, Finished };

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  // Empty: an ephemeral profile (nothing is kept on disk).
  std::filesystem::path data_dir;
  // Run after the components' page scripts, at the start of every top-level document.
  std::vector<std::string> initialization_scripts;
  // Allow (true) or deny (false) a navigation of this window's top document. Missing: allow
  // all.
  std::function<bool(Window&, const std::string& url)> on_navigation;
  // Whether a frame of the page may load this address; a frame it refuses stays empty, and
  // on_navigation is not asked. With it, on_navigation is asked about an address it refuses
  // only for a load the user started in the top document; the rest go to on_refused_navigation.
  // Missing: frames are decided by on_navigation too.
  std::function<bool(Window&, const std::string& url)> admits_frame;
  std::function<void(Window&, const std::string& url)> on_refused_navigation;
  std::function<void(Window&, const std::string& url, PageLoad event)> on_page_load;
  // A page asked for a new window; none is created. Missing: the request is dropped.
  std::function<void(Window&, const std::string& url)> on_new_window;
  // The process running the page ended; the window shows a dead page until it loads one.
  std::function<void(Window&, platform::WebProcessEnd reason)> on_web_process_ended;
  // The process running the page stopped or started again answering.
  std::function<void(Window&, bool responsive)> on_responsiveness;
};

// What a window needs of the application that owns it.
class WindowOwner {
 public:
  virtual ~WindowOwner() = default;
  // Sends the close request, which the run-event handler may prevent.
  virtual void request_close(const std::string& label) = 0;
  // Opens the address in the desktop's handler, within the application's limit.
  virtual Status open_url(const std::string& url) = 0;
};

class Window {
 public:
  Window(WindowOwner& owner, std::string label, std::unique_ptr<platform::WebView> view);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  WindowOwner& owner() { return owner_; }

  Status show() { return view_->show(); }
  Status hide() { return view_->hide(); }
  Status set_focus() { return view_->focus(); }
  Status request_focus() { return view_->request_focus(); }
  Status unminimize() { return view_->unminimize(); }
  Status set_always_on_top(bool on_top) { return view_->set_always_on_top(on_top); }
  Result<bool> is_fullscreen() const {
    auto state = view_->state();
    if (!state) return Err(state.error());
    return state->fullscreen;
  }
  Status set_fullscreen(bool fullscreen) { return view_->set_fullscreen(fullscreen); }
  Status set_title(const std::string& title) { return view_->set_title(title); }
  bool is_visible() const { return view_->is_visible(); }
  std::string title() const { return view_->title(); }

  Status navigate(const std::string& url) { return view_->navigate(url); }
  Status reload() { return view_->reload(); }
  std::string url() const { return view_->url(); }
  Status eval(const std::string& script) { return view_->eval(script); }

  // Delivers an event to the page's listeners, in the order of calls.
  Status emit(std::string_view event, const nlohmann::json& payload);
  template <OrderedJson J>
  Status emit(std::string_view event, const J& payload) {
    return emit_ordered(event, payload);
  }
  Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);

  void cookies(const std::string& url,
               std::function<void(Result<std::vector<platform::Cookie>>)> done) {
    view_->cookies(url, std::move(done));
  }
  void snapshot_png(const std::filesystem::path& file, std::function<void(Status)> done) {
    view_->snapshot_png(file, std::move(done));
  }

  // Asks to close, as the user's close button does: the close request may be prevented.
  void close();
  // Closes at once, without a close request.
  void destroy() { view_->destroy(); }

  platform::WebView& web_view() { return *view_; }

 private:
  WindowOwner& owner_;
  std::string label_;
  std::unique_ptr<platform::WebView> view_;
};

}  // namespace desktop::shell
