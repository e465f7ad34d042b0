// A top-level window hosting one web view, as the shell needs it. The shell is the only user;
// back ends: linux/webkit_web_view.cpp (GTK 3 + WebKitGTK 4.1) and fake/fake_web_view.h.
//
// The page bridge travels as text. The back end runs a small script of its own in an isolated
// script world of the top-level document only; that script listens for `kRequestEvent` on the
// page's window (a CustomEvent whose detail is a string) and forwards it together with the
// document's address as that world sees it, so a page can neither forge its origin nor reach
// the native side from a frame. Answers and events go the other way: `post_to_page` makes the
// isolated world dispatch a CustomEvent with a string detail on the top-level window.
//
// The details, all JSON texts (what the page-side global interface speaks):
//   request   {"id": <any JSON, echoed>, "cmd": "<command key>", "args": <JSON, default {}>}
//             or, for a raw-bytes body, "bytes": "<base64>" in place of "args"
//   response  {"id": <id>, "ok": true, "value": <JSON>}
//             or {"id": <id>, "ok": false, "error": "<text>"}
//   event     {"event": "<name>", "payload": <JSON>}
//   channel   {"id": <channel number>, "message": <JSON>}; a channel is passed in the
//             arguments as the string "__CHANNEL__:<number>"
// Listening: the page keeps its handlers itself and calls "event|listen" with
// {"event", "target", "handler": <number>} (answered with that number) so that the access check
// sees it; each event detail goes to the handlers of its name in the order they were added.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

// Window geometry in physical pixels, positions on the virtual screen.
struct Point {
  int x = 0;
  int y = 0;
};
struct Size {
  int width = 0;
  int height = 0;
};

// What the window queries read, taken in one go from the windowing system.
struct WindowState {
  Point inner_position;  // the content area
  Size inner_size;
  Point outer_position;  // including the frame the window manager draws
  Size outer_size;
  Point webview_position;  // the web view inside the window
  Size webview_size;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  bool dark_theme = false;
};

struct Monitor {
  std::string name;
  Point position;
  Size size;
  Point work_position;  // less panels and docks
  Size work_size;
  double scale_factor = 1.0;
  bool primary = false;
  bool current = false;  // the one the window is on
};

// DOM events of the page bridge, dispatched on the top-level window with a string detail.
inline constexpr std::string_view kRequestEvent = "desktop-ipc:request";    // page -> shell
inline constexpr std::string_view kResponseEvent = "desktop-ipc:response";  // shell -> page
inline constexpr std::string_view kEventEvent = "desktop-ipc:event";        // shell -> page
inline constexpr std::string_view kChannelEvent = "desktop-ipc:channel";    // shell -> page

// One request as the isolated world forwards it.
struct BridgeMessage {
  std::string page_url;  // the top-level document's address when it sent the request
  std::string token;     // identifies that document; answers carry it back
  std::string request;   // the detail string the page dispatched, unparsed
  // Why the request text could not be passed on as written (a lone surrogate, replaced by
  // U+FFFD in `request`); empty when it was.
  std::string defect = {};
};

// The badge over a window's taskbar entry: the picture and the number it shows, for launchers
// that draw their own badge from the number.
struct OverlayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
  std::uint32_t count = 0;
};

enum class PageLoadEvent { Started, Finished };
enum class NavigationDecision { Allow, Deny };

// Why the process that ran the window's page ended.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };

inline std::string_view web_process_end_name(WebProcessEnd reason) {
  switch (reason) {
    case WebProcessEnd::Crashed:
      return "crashed";
    case WebProcessEnd::ExceededMemoryLimit:
      return "exceeded-memory-limit";
    case WebProcessEnd::TerminatedByApi:
      return "terminated-by-api";
  }
  return "unknown";
}

struct WebViewHooks {
  // Before each navigation of the top document; a missing hook allows everything.
  std::function<NavigationDecision(const std::string& url)> navigation;
  // Whether an address may be loaded by a frame as well as by the top document, without side
  // effects. With it, a navigation to an address it refuses goes to `navigation` only when the
  // user started it in the top document (a click on a link or a form of that document, or a
  // redirect of such a load); a frame's, a script's or a redirected frame's is not loaded and
  // goes to `refused` instead. Without it, `navigation` decides frames too.
  std::function<bool(const std::string& url)> frame_admitted;
  std::function<void(const std::string& url)> refused;
  std::function<void(PageLoadEvent, const std::string& url)> page_load;
  // A page asked for a new window (window.open, target=_blank). No window is ever created.
  std::function<void(const std::string& url)> new_window;
  // The user asked to close the window. Return true to keep it open.
  std::function<bool()> close_requested;
  // Called after the window is gone (closed or destroyed).
  std::function<void()> destroyed;
  // The page's process ended; the window shows nothing live until it navigates or reloads.
  std::function<void(WebProcessEnd)> web_process_ended;
  // The page's process stopped or started again answering the engine.
  std::function<void(bool responsive)> responsiveness;
  std::function<void(BridgeMessage)> bridge;
};

struct WebViewOptions {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  // Scripts run at the start of every top-level document, before the page's own, in order.
  std::vector<std::string> user_scripts;
  // Cookies, storage and cache live here; empty means an ephemeral (in-memory) profile.
  std::filesystem::path data_dir;
  bool devtools = false;
  // The application's identifier; its desktop entry "<app_id>.desktop" names the taskbar entry.
  std::string app_id;
};

struct UriSchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;
};
// Serves one request of a custom scheme: the full request address in, the answer out.
using UriSchemeHandler = std::function<UriSchemeResponse(const std::string& url)>;

class WebView {
 public:
  virtual ~WebView() = default;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  // Asks for the input focus only: a hidden or minimised window stays so.
  virtual Status request_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual bool is_visible() const = 0;
  // Fail when the windowing system cannot tell.
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  // The taskbar badge; none takes it away.
  virtual Status set_overlay_icon(std::optional<OverlayIcon> icon) = 0;
  virtual std::string title() const = 0;

  virtual Result<WindowState> state() const = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  // The pointer on the virtual screen; fails where the windowing system keeps it to itself.
  virtual Result<Point> cursor_position() const = 0;
  virtual Status set_maximized(bool maximized) = 0;
  virtual Status minimize() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
  // Lets the user move the window with the pointer, as a title-bar drag does.
  virtual Status start_dragging() = 0;
  virtual Status toggle_devtools() = 0;

  virtual Status navigate(const std::string& url) = 0;
  virtual Status reload() = 0;
  virtual std::string url() const = 0;
  // Runs a script in the page's own world of the top-level document; the result is dropped.
  // Fails while there is no page to run it: its process ended and no new document has come.
  virtual Status eval(const std::string& script) = 0;
  // Ends the page's process; the end is reported as `WebProcessEnd::TerminatedByApi`, and from
  // now on `eval` fails.
  virtual Status terminate_web_process() {
    return Err(std::string("this web view cannot end its page's process"));
  }
  // Dispatches `event` with `detail` on the top-level window from the isolated world. With a
  // token, only the document that sent that token receives it.
  virtual void post_to_page(std::string_view event, const std::string& detail,
                            const std::optional<std::string>& token) = 0;

  // Cookies the web view would send to `url`; an empty url lists the whole store. Answers from
  // the store as it is, also after the engine's network process was replaced.
  virtual void cookies(const std::string& url,
                       std::function<void(Result<std::vector<Cookie>>)> done) = 0;
  // Writes what the window shows as a PNG file.
  virtual void snapshot_png(const std::filesystem::path& file,
                            std::function<void(Status)> done) = 0;

  // Closes the window without asking (no close request).
  virtual void destroy() = 0;
};

// Creates windows and owns what they share. Main thread only.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Must be called before the first window is created.
  virtual Status register_uri_scheme(const std::string& scheme, UriSchemeHandler handler) = 0;
  virtual Result<std::unique_ptr<WebView>> create(const WebViewOptions& options,
                                                  WebViewHooks hooks) = 0;
};

}  // namespace desktop::platform
