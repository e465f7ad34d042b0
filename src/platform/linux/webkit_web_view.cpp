// Windows with a WebKitGTK 4.1 web view. The page bridge's native half lives in an isolated
// script world of the top-level document: WebKit's script messages say nothing about the frame
// or origin that sent them, so the main world never gets a message handler at all.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/linux/glib_error.h"
#include "platform/linux/gtk_menu_bar.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/webkit_cookie_store.h"
#include "platform/linux/webkit_processes.h"
#include "platform/linux/window_badge.h"

namespace desktop::platform::linux {
namespace {

// Scripts, the message handler and the bridge's evaluations must all use this world name. An
// evaluation in another world would not see the functions that kIsolatedScript puts on globalThis.
constexpr const char* kWorld = "desktop-bridge";
// The same name is written out in kIsolatedScript as handlers.desktop_bridge and forms the detail
// of the signal the constructor connects. Change all of them together, or the script finds no
// handler and returns without setting up the bridge.
constexpr const char* kHandler = "desktop_bridge";

// Runs first in every top-level document, in the isolated world. Frames get nothing. A request
// with a lone surrogate cannot travel as JSON text: it goes with the surrogate replaced and a
// note of the defect, so that the call is still answered. Answers and events arrive in batches.
constexpr const char* kIsolatedScript = R"JS((function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.desktop_bridge;
  if (!handler) return;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var token = Array.prototype.map.call(bytes, function (b) {
    return (b + 256).toString(16).slice(1);
  }).join('');
  var lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  window.addEventListener('desktop-ipc:request', function (event) {
    if (typeof event.detail !== 'string') return;
    var message = { url: window.location.href, token: token, request: event.detail };
    lone.lastIndex = 0;
    if (lone.test(event.detail)) {
      message.request = event.detail.replace(lone, '\ufffd');
      message.defect = 'the request text holds a lone surrogate';
    }
    handler.postMessage(JSON.stringify(message));
  }, true);
  // The last link or form the user activated in this document, for the guard: a navigation
  // that leaves the service may go to the system browser only when the user started it here.
  var started = null;
  window.addEventListener('click', function (event) {
    if (!event.isTrusted) return;
    for (var node = event.target; node; node = node.parentNode) {
      if ((node.tagName === 'A' || node.tagName === 'AREA') && node.href) {
        started = { url: String(node.href), target: node.getAttribute('target'), at: Date.now() };
        return;
      }
    }
  }, true);
  window.addEventListener('submit', function (event) {
    if (!event.isTrusted) return;
    var form = event.target, by = event.submitter;
    var target = (by && by.getAttribute('formtarget')) || form.getAttribute('target');
    started = { url: String((by && by.formAction) || form.action), target: target, at: Date.now() };
  }, true);
  function bare(url) {
    var end = url.search(/[?#]/);
    return end < 0 ? url : url.slice(0, end);
  }
  globalThis.__desktopBridgeUserStarted = function (url) {
    var last = started;
    started = null;
    if (!last || Date.now() - last.at > 5000) return false;
    var target = (last.target || '').toLowerCase();
    if (target !== '' && target !== '_self' && target !== '_top') return false;
    return bare(last.url) === bare(url);
  };
  globalThis.__desktopBridgeDeliver = function (batch) {
    for (var i = 0; i < batch.length; ++i) {
      var target = batch[i][0];
      if (target !== null && target !== token) continue;
      window.dispatchEvent(new CustomEvent(batch[i][1], { detail: batch[i][2] }));
    }
  };
})();)JS";

// How often a shown window asks its page, and how late an answer says the page hangs.
constexpr guint kProbeEveryMs = 1000;
// Checked on the probe timer's ticks, so the finding comes up to a tick later than the limit: a
// probe sent at 0 ms is passed over at about 1000 and 2000 ms and found late at about 3000 or 4000
// ms.
constexpr gint64 kProbeLateMs = 3000;

// What eval returns as its error, so that a caller can tell a missing page from a closed window.
constexpr const char* kPageGone =
    "the page is gone: its web process ended and no page has loaded since";

// How much one evaluation carries at most; more waits for the next.
constexpr std::size_t kBatchItems = 512;
// 4 << 20 is 4,194,304 bytes. The size is compared before a post is added, so a script can pass
// this limit by the length of its last post.
constexpr std::size_t kBatchBytes = 4 << 20;

// Lets std::unique_ptr give up one GObject reference instead of deleting. The object lives on if
// the engine or the toolkit still holds a reference of its own.
template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
// Takes over a reference the caller already owns. A borrowed pointer needs g_object_ref before it
// goes in, as ask_whether_user_started does with the policy decision.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Turns text into a quoted literal that can be pasted into a script: a"b becomes "a\"b", so no
// content can end the string early. Bytes that are not valid UTF-8 become the replacement
// character; the default handler would throw instead.
std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The answers and events on their way to the page. One evaluation is in flight at a time; what
// arrives meanwhile goes with the next, many in one script. A new document drops what was queued
// for the old one. Shared with the evaluations' callbacks, which may outlive the window.
struct Delivery {
  // One event for the page. With a token, the page's script dispatches it only in the document
  // that made that token; without one it goes to whichever document is there when the script runs.
  struct Post {
    std::optional<std::string> token;
    std::string event;
    std::string detail;
  };
  WebKitWebView* view = nullptr;  // null once the window is gone
  std::deque<Post> queue;
  // Set by flush and cleared by evaluated or new_document. While it is set, flush returns at once
  // and posts gather in the queue.
  bool in_flight = false;
  std::uint64_t generation = 0;  // counts documents, so a late callback of the old one is ignored
  // The token of the last accepted request. It stays empty until the present document has sent
  // one, because the page makes the token and native code learns it from on_script_message.
  std::optional<std::string> current_token;
  std::deque<std::string> retired_tokens;  // of earlier documents, the last few

  bool retired(const std::string& token) const {
    return std::find(retired_tokens.begin(), retired_tokens.end(), token) != retired_tokens.end();
  }

  // Runs when a load commits and when the web process ends. After a crash followed by a reload it
  // runs twice, which is harmless: the second call finds no current token to retire.
  void new_document() {
    queue.clear();
    // The old evaluation's callback will be ignored for its generation, so nobody else would clear
    // this flag, and the new document's posts would wait for ever.
    in_flight = false;
    ++generation;
    if (current_token) {
      retired_tokens.push_back(*current_token);
      // Keeps the newest 16: retiring a 17th token drops the oldest, which retired() then no
      // longer recognises.
      if (retired_tokens.size() > 16) retired_tokens.pop_front();
    }
    current_token.reset();
  }

  // Called for each new post and again when an evaluation ends, so the queue drains without a
  // timer. It is static and takes the shared pointer because the callback needs a weak reference
  // made from it.
  static void flush(const std::shared_ptr<Delivery>& self) {
    if (!self->view || self->in_flight || self->queue.empty()) return;
    // The typeof test makes the script yield false, not throw, in a document where the bridge
    // script did not set itself up. Two posts give a call such as
    // __desktopBridgeDeliver([[null,"a","x"],["0f…","b","y"]]).
    std::string script = "typeof __desktopBridgeDeliver === 'function' && __desktopBridgeDeliver([";
    std::size_t items = 0;
    // The first post is taken whatever its size. Without the items == 0 case a limit already
    // reached could leave the batch empty and the queue stuck. A single 5 MiB post thus travels
    // alone, as the size test then stops the loop.
    while (!self->queue.empty() && items < kBatchItems &&
           (items == 0 || script.size() < kBatchBytes)) {
      // A reference into the queue, valid until the pop_front at the end of this pass; the script
      // must have its copy of all three parts by then.
      auto& post = self->queue.front();
      if (items++ > 0) script += ',';
      script += '[';
      script += post.token ? js_string(*post.token) : std::string("null");
      script += ',';
      script += js_string(post.event);
      script += ',';
      script += js_string(post.detail);
      script += ']';
      self->queue.pop_front();
    }
    script += "])";
    self->in_flight = true;
    // The callback gets a weak reference, so an evaluation still out does not keep the Delivery
    // alive, and the generation it was sent under, so evaluated can tell whether its document is
    // still the present one.
    auto* done = new std::pair<std::weak_ptr<Delivery>, std::uint64_t>(self, self->generation);
    webkit_web_view_evaluate_javascript(self->view, script.c_str(),
                                        static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, &Delivery::evaluated, done);
  }

  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<std::weak_ptr<Delivery>, std::uint64_t>> done(
        static_cast<std::pair<std::weak_ptr<Delivery>, std::uint64_t>*>(data));
    // A failed evaluation is not repeated: its posts have left the queue already, and the error is
    // freed without being reported.
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
      g_object_unref(value);
    if (error) g_error_free(error);
    auto self = done->first.lock();
    // For an older generation new_document has already cleared in_flight, and a newer evaluation
    // may have set it again. Clearing it here would put two evaluations out at once.
    if (!self || self->generation != done->second) return;
    self->in_flight = false;
    flush(self);
  }
};

using CookiesDone = std::function<void(Result<std::vector<Cookie>>)>;
using SnapshotDone = std::function<void(Status)>;

// One window and its view. The object can outlive the GTK window: window_ turns null when that is
// destroyed, and from then on the calls that need it return an error or an empty value. Signal
// handlers and the probe timer take a raw `this`, so the destructor must remove them; asynchronous
// replies that come back to the window go through alive_ or the shared Delivery instead.
class WebKitWebViewWindow : public WebView {
 public:
  // The order matters: the view is built from the context and the content manager, so schemes,
  // message handler and scripts are in place before any page can load. The window is made last and
  // takes the view in.
  WebKitWebViewWindow(const WebViewOptions& options, WebViewHooks hooks,
                      const std::map<std::string, UriSchemeHandler>& schemes)
      : hooks_(std::move(hooks)), badge_(options.app_id) {
    context_.reset(make_context(options));
    // An empty data_dir means an ephemeral context, and the cookie store must hear the same: it
    // then keeps a copy of all cookies, not just those without an expiry date.
    cookie_store_ = std::make_unique<WebKitCookieStore>(
        webkit_web_context_get_website_data_manager(context_.get()), !options.data_dir.empty());
    for (const auto& [scheme, handler] : schemes) {
      // The registration owns this copy and frees it through the destroy callback, so serve_scheme
      // does not depend on the host or its map still being there.
      auto* copy = new UriSchemeHandler(handler);
      webkit_web_context_register_uri_scheme(
          context_.get(), scheme.c_str(), &WebKitWebViewWindow::serve_scheme, copy,
          [](gpointer data) { delete static_cast<UriSchemeHandler*>(data); });
      auto* security = webkit_web_context_get_security_manager(context_.get());
      // Secure, so that a page served over HTTPS may use the scheme without it counting as mixed
      // content; CORS-enabled, so that cross-origin requests to it are possible at all.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    content_.reset(webkit_user_content_manager_new());
    // Connected before the handler is registered, so that no message can arrive with nobody
    // listening. The part after the double colon must equal the registered name.
    g_signal_connect(content_.get(), (std::string("script-message-received::") + kHandler).c_str(),
                     G_CALLBACK(&WebKitWebViewWindow::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_.get(), kHandler,
                                                                         kWorld);
    // Goes in ahead of the caller's scripts. Those get a null world, which is the page's own main
    // world, and so cannot see the bridge's functions.
    add_script(kIsolatedScript, kWorld);
    for (const auto& script : options.user_scripts) add_script(script.c_str(), nullptr);

    // Both properties can be set only while the object is constructed, hence g_object_new. The new
    // view has a floating reference, which its container takes over further down.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content_.get(), nullptr));
    delivery_->view = view_;
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options.devtools);
    // Stops scripts from opening windows without a user's action; those that still ask arrive in
    // on_decide_policy as new-window actions.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A document restored from the back/forward cache keeps its script state and the bridge
    // token retired when it was left, so its calls would go unanswered: every visit loads anew.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWebViewWindow::on_decide_policy),
                     this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitWebViewWindow::on_load_failed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWebViewWindow::on_load_changed),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&WebKitWebViewWindow::on_web_process_terminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive",
                     G_CALLBACK(&WebKitWebViewWindow::on_responsiveness), this);
    // Runs from the start, even for a window created hidden; probe_page itself skips the ticks on
    // which there is nothing to ask.
    probe_timer_ = g_timeout_add(kProbeEveryMs, &WebKitWebViewWindow::probe, this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_default_size(window_, options.width, options.height);
    // One side above zero is enough to set the hint. With both at zero the window keeps the
    // toolkit's own minimum.
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_width;
      geometry.min_height = options.min_height;
      gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    GtkWidget* content = wrap_with_app_menu(window_, view_);
    gtk_container_add(GTK_CONTAINER(window_), content);
    gtk_widget_show(content);
    // delete-event is the user's wish to close and can be turned down; destroy means the window is
    // going and cannot be stopped.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitWebViewWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebKitWebViewWindow::on_destroy), this);
    // gtk_widget_show acts on one widget and not on its children, so the view needs a call of its
    // own besides the wrapper's.
    gtk_widget_show(GTK_WIDGET(view_));
    if (options.visible) gtk_widget_show(GTK_WIDGET(window_));
  }

  ~WebKitWebViewWindow() override {
    // The timer holds a raw `this` and would otherwise fire on a freed object.
    if (probe_timer_) g_source_remove(probe_timer_);
    // Evaluations still out may briefly hold the Delivery; with no view, flush does nothing for
    // them.
    delivery_->view = nullptr;
    if (window_) {
      // Disconnected before the destroy below, which emits "destroy": on_destroy would otherwise
      // call the owner's hook in the middle of this destructor. If the window was closed earlier,
      // on_destroy has already disconnected the view and this block is skipped.
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_signal_handlers_disconnect_by_data(content_.get(), this);
  }

  Status show() override {
    return with_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide() override {
    return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  // Presenting also shows a hidden window and restores a minimized one; request_focus below does
  // neither.
  Status focus() override {
    return with_window([](GtkWindow* w) { gtk_window_present(w); });
  }
  // Acts only on a window that is mapped. For one that is hidden or was never shown it does
  // nothing and still returns success.
  Status request_focus() override {
    return with_window([](GtkWindow* w) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w)))
        gdk_window_focus(gdk, gtk_get_current_event_time());
    });
  }
  Status unminimize() override {
    return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status set_always_on_top(bool on_top) override {
    return with_window([on_top](GtkWindow* w) { gtk_window_set_keep_above(w, on_top); });
  }
  Status set_title(const std::string& title) override {
    return with_window([&title](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
  }
  // Reports whether the window is shown, not whether it can be seen: a minimized one still counts
  // as visible. A closed window gives false, not an error.
  bool is_visible() const override {
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
  }
  Result<bool> is_minimized() const override {
    if (!window_) return Err(std::string("the window is closed"));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Never shown, so never minimized.
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_focused() const override {
    if (!window_) return Err(std::string("the window is closed"));
    return gtk_window_is_active(window_) != FALSE;
  }
  Status set_overlay_icon(std::optional<OverlayIcon> icon) override {
    if (!window_) return Err(std::string("the window is closed"));
    return badge_.apply(window_, icon);
  }

  std::string title() const override {
    const char* title = window_ ? gtk_window_get_title(window_) : nullptr;
    return title ? title : "";
  }

  // GTK works in logical units and the result is in device pixels, so sizes and positions are
  // multiplied by the scale factor: 800 x 600 at scale 2 is reported as 1600 x 1200.
  Result<WindowState> state() const override {
    if (!window_) return Err(std::string("the window is closed"));
    WindowState out;
    auto* widget = GTK_WIDGET(window_);
    int scale = gtk_widget_get_scale_factor(widget);
    out.scale_factor = scale;
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    out.inner_size = {width * scale, height * scale};
    // A stand-by value for a window not yet realized. Once there is a GdkWindow, the frame extents
    // below replace it and take in the window manager's border and title bar.
    out.outer_size = out.inner_size;
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      out.inner_position = {x * scale, y * scale};
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      out.outer_position = {frame.x * scale, frame.y * scale};
      out.outer_size = {frame.width * scale, frame.height * scale};
      auto flags = gdk_window_get_state(gdk);
      // Each flag is a single bit, and the conversion to bool makes any nonzero result true.
      // Before the window is realized these four keep the defaults of WindowState.
      out.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
      out.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
      out.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
      out.always_on_top = flags & GDK_WINDOW_STATE_ABOVE;
    }
    GtkAllocation view{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &view);
    out.webview_position = {view.x * scale, view.y * scale};
    out.webview_size = {view.width * scale, view.height * scale};
    out.visible = gtk_widget_get_visible(widget);
    out.focused = gtk_window_is_active(window_);
    out.decorated = gtk_window_get_decorated(window_);
    out.resizable = gtk_window_get_resizable(window_);
    out.closable = gtk_window_get_deletable(window_);
    out.enabled = gtk_widget_get_sensitive(widget);
    out.dark_theme = dark_theme();
    return out;
  }

  // Also answers after the window is closed, from the default display; without any display the
  // list is empty.
  std::vector<Monitor> monitors() const override {
    std::vector<Monitor> out;
    GdkDisplay* display =
        window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
    if (!display) return out;
    // May be null, as on Wayland, which has no notion of a primary monitor. The first monitor in
    // the list is then marked as primary, so that a list with entries has one.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // Without a realized window `current` stays null, and no monitor is marked as the current one.
    GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    GdkMonitor* current = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      int scale = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle area{}, work{};
      gdk_monitor_get_geometry(monitor, &area);
      gdk_monitor_get_workarea(monitor, &work);
      const char* model = gdk_monitor_get_model(monitor);
      // A monitor that gives no model is named by its index: the second one becomes "monitor 1".
      out.push_back(Monitor{model ? model : "monitor " + std::to_string(i),
                            {area.x * scale, area.y * scale},
                            {area.width * scale, area.height * scale},
                            {work.x * scale, work.y * scale},
                            {work.width * scale, work.height * scale},
                            static_cast<double>(scale),
                            monitor == primary || (!primary && i == 0),
                            monitor == current});
    }
    return out;
  }

  Result<Point> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Wayland keeps the pointer's place on the screen from clients.
    // (gdkx.h is kept out: Xlib's macros clash with our names.)
    if (!pointer || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0)
      return Err(std::string("the pointer position is not available on this display"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Uses the scale of this window, or 1 once it is closed. start_dragging divides by the same
    // factor to get the logical position back.
    int scale = window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
    return Point{x * scale, y * scale};
  }

  Status set_maximized(bool maximized) override {
    return with_window([maximized](GtkWindow* w) {
      if (maximized)
        gtk_window_maximize(w);
      else
        gtk_window_unmaximize(w);
    });
  }
  Status minimize() override {
    return with_window([](GtkWindow* w) { gtk_window_iconify(w); });
  }
  Status set_fullscreen(bool fullscreen) override {
    return with_window([fullscreen](GtkWindow* w) {
      if (fullscreen)
        gtk_window_fullscreen(w);
      else
        gtk_window_unfullscreen(w);
    });
  }
  Status start_dragging() override {
    if (!window_) return Err(std::string("the window is closed"));
    // The place to drag from comes from cursor_position, so on a display that does not reveal the
    // pointer this returns its error and no drag begins.
    auto pointer = cursor_position();
    if (!pointer) return Err(pointer.error());
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // The drag wants logical root coordinates: at scale 2 a pointer at 300 was reported as 600 and
    // becomes 300 again here.
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, pointer->x / scale, pointer->y / scale,
                               GDK_CURRENT_TIME);
    return {};
  }
  Status toggle_devtools() override {
    if (!window_) return Err(std::string("the window is closed"));
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)))
      return Err(std::string("the developer tools are not enabled"));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    // The inspector has a web view of its own only while it is open, so a null one means closed;
    // that is the whole test for which way to toggle.
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return {};
  }

  // Starts the load and returns; how it went shows later in on_load_changed and on_load_failed.
  // Unlike eval it does not ask for a living page, since a committed load is what clears
  // page_gone_.
  Status navigate(const std::string& url) override {
    if (!window_) return Err(std::string("the window is closed"));
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  }
  Status reload() override {
    if (!window_) return Err(std::string("the window is closed"));
    webkit_web_view_reload(view_);
    return {};
  }
  std::string url() const override {
    const char* uri = window_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  Status eval(const std::string& script) override {
    if (!window_) return Err(std::string("the window is closed"));
    if (page_gone()) return Err(std::string(kPageGone));
    // Runs in the main world, with no callback: the result and any script error are dropped, and
    // success here means the script was handed over, not that it ran.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  Status terminate_web_process() override {
    if (!window_) return Err(std::string("the window is closed"));
    // Gone from now on, before the engine reports the end.
    page_gone_ = true;
    // The end is reported back through on_web_process_terminated, with the reason
    // TERMINATED_BY_API.
    webkit_web_view_terminate_web_process(view_);
    return {};
  }
  void post_to_page(std::string_view event, const std::string& detail,
                    const std::optional<std::string>& token) override {
    // Nothing is returned to the caller: a post for a closed window is dropped silently.
    if (!window_) return;
    // An answer for a document that is gone has no one to settle.
    if (token && delivery_->retired(*token)) return;
    delivery_->queue.push_back({token, std::string(event), detail});
    Delivery::flush(delivery_);
  }

  // Needs no open window, because the cookie store belongs to this object and not to the view.
  void cookies(const std::string& url, CookiesDone done) override {
    cookie_store_->read(url, std::move(done));
  }

  // `done` is called before this returns when the window is closed, and otherwise later from the
  // main loop. Callers must cope with both.
  void snapshot_png(const std::filesystem::path& file, SnapshotDone done) override {
    if (!window_) {
      done(Err(std::string("the window is closed")));
      return;
    }
    // Owned by the callback, which frees it. snapshot_ready uses nothing of this window, so it
    // needs no check that the window is still alive.
    auto* pending = new std::pair<std::filesystem::path, SnapshotDone>(file, std::move(done));
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &WebKitWebViewWindow::snapshot_ready, pending);
  }

  void destroy() override {
    // Runs on_destroy before it returns. Destroying directly emits no delete-event, so
    // close_requested is not asked, and a second call finds window_ null and does nothing.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

 private:
  // Returns a reference the caller owns. Without a data_dir nothing is written to disk; with one,
  // data and cache get directories of their own and the cookies an SQLite file beside them.
  static WebKitWebContext* make_context(const WebViewOptions& options) {
    if (options.data_dir.empty()) return webkit_web_context_new_ephemeral();
    auto data = (options.data_dir / "data").string();
    auto cache = (options.data_dir / "cache").string();
    // Our reference ends with this function; the context made below holds its own, which is how
    // the constructor can fetch the manager from it later.
    GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
    auto* context = webkit_web_context_new_with_website_data_manager(manager.get());
    auto cookies = (options.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;
  }

  // A null `world` means the main world. Scripts run at document start, before the page's own, and
  // in the top frame only.
  void add_script(const char* source, const char* world) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }

  // A dark theme by the toolkit's preference, or by the theme's name as desktops mark it.
  bool dark_theme() const {
    // Needs window_ to be set; state() has checked that before it calls this.
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    std::string theme = name ? name : "";
    // g_object_get hands out a copy of the string, which is ours to free; `theme` took its own
    // copy first.
    g_free(name);
    return prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  }

  // The shared guard of the simple window calls. The toolkit calls made through it report no
  // outcome, so success means that the request was made, not that the window manager followed it.
  template <class F>
  Status with_window(F&& action) {
    if (!window_) return Err(std::string("the window is closed"));
    action(window_);
    return {};
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<UriSchemeHandler*>(data);
    UriSchemeResponse answer = handler(webkit_uri_scheme_request_get_uri(request));
    // The engine reads the stream after this function has returned and `answer` is gone, so the
    // stream gets a copy of the body and frees it with g_free.
    auto* body =
        g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                            static_cast<gssize>(answer.body.size()), g_free);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.body.size())));
    // The response holds its own reference to the stream, so this one can go.
    g_object_unref(body);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
    if (!answer.content_type.empty())
      webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    if (!answer.headers.empty()) {
      // Not freed here: setting the headers on the response hands them over. They are appended, so
      // a name that occurs twice keeps both values.
      auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Entry point of a page's request: checks the form of the message, notes the sender's token and
  // passes the request to the bridge hook. The answer comes back through post_to_page with that
  // token. A malformed message is dropped without an answer.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    if (!window->hooks_.bridge) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // Exceptions are turned off, so bad JSON yields a discarded value. That is not an object, and
    // the check below rejects it along with missing or wrongly typed fields.
    auto message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("url") || !message["url"].is_string() ||
        !message.contains("token") || !message["token"].is_string() ||
        !message.contains("request") || !message["request"].is_string())
      return;
    auto token = message["token"].get<std::string>();
    auto& delivery = *window->delivery_;
    // A request of a document already replaced gets no answer it could read.
    if (delivery.retired(token)) return;
    // Stored before the hook runs, so that if the document is replaced later, new_document knows
    // which token to retire.
    delivery.current_token = token;
    std::string defect;
    if (message.contains("defect") && message["defect"].is_string())
      defect = message["defect"].get<std::string>();
    window->hooks_.bridge(BridgeMessage{message["url"].get<std::string>(), std::move(token),
                                        message["request"].get<std::string>(), std::move(defect)});
  }

  // Returning TRUE tells the engine that the decision is ours, made now or later; FALSE leaves it
  // the default. New windows are sorted out first, then addresses admitted for frames, then
  // redirects, and last the navigations about which the page must be asked.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    // A link clicked with Ctrl or Shift held asks for a new window too.
    bool modified_click =
        webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // Whichever way it goes, this view does not follow the navigation itself; the new_window hook
    // gets the address if a user gesture was behind it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || modified_click) {
      webkit_policy_decision_ignore(decision);
      // Only one the user asked for: no page or frame opens anything on its own.
      if (!gesture) {
        if (window->hooks_.refused) window->hooks_.refused(url);
      } else if (window->hooks_.new_window) {
        window->hooks_.new_window(url);
      }
      return TRUE;
    }
    // Without a navigation hook there is no rule to apply, so the view may go anywhere. The later
    // branches rely on this check, as decide_top calls the hook without testing it.
    if (!window->hooks_.navigation) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Without the frame hook there is nothing to tell frames by, and each remaining navigation is
    // judged by the navigation hook.
    if (!window->hooks_.frame_admitted) {
      decide_top(window, decision, url);
      return TRUE;
    }
    // An address admitted here loads without the navigation hook being asked, whichever frame it
    // is for.
    if (window->hooks_.frame_admitted(url)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The engine does not say whose navigation this is. A redirect is the top document's when
    // the window already shows its target as the address being loaded (a frame's never does);
    // anything else must be a link or form the user activated in the top document, which the
    // page tells. The decision waits for that answer.
    if (webkit_navigation_action_is_redirect(action)) {
      // If the window shows the redirect's target as its address, the top document is what is
      // being redirected, and decide_top judges it; with another address, or without a gesture
      // behind it, the redirect is refused.
      const char* loading = webkit_web_view_get_uri(view);
      if (gesture && loading && url == loading)
        decide_top(window, decision, url);
      else
        refuse(window, decision, url);
      return TRUE;
    }
    // The page is asked only when its answer could matter: a navigation without a gesture, or one
    // aimed at a named frame, cannot be the top document's own link or form.
    if (!gesture || names_frame(webkit_navigation_action_get_frame_name(action))) {
      refuse(window, decision, url);
      return TRUE;
    }
    // Leaves the decision open; TRUE keeps the engine from applying its default while the page is
    // being asked.
    ask_whether_user_started(window, decision, url);
    return TRUE;
  }

  // True for a target other than this document or the top one: null, "", "_self" and "_TOP" give
  // false, while "_parent" or "menu" give true. Case is ignored, as HTML does for these keywords.
  static bool names_frame(const char* target) {
    if (!target || !*target) return false;
    return g_ascii_strcasecmp(target, "_self") != 0 && g_ascii_strcasecmp(target, "_top") != 0;
  }

  static void decide_top(WebKitWebViewWindow* window, WebKitPolicyDecision* decision,
                         const std::string& url) {
    if (window->hooks_.navigation(url) == NavigationDecision::Allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
  }

  static void refuse(WebKitWebViewWindow* window, WebKitPolicyDecision* decision,
                     const std::string& url) {
    webkit_policy_decision_ignore(decision);
    if (window->hooks_.refused) window->hooks_.refused(url);
  }

  // A navigation held until the page says whether the user started it in the top document.
  struct HeldNavigation {
    // A reference of our own: without it the decision could be released once the signal handler
    // returns, before the page has answered.
    GObjectPtr<WebKitPolicyDecision> decision;
    std::string url;
    // Not to be followed unless `alive` can still be locked, since the window object may be
    // deleted while the page is being asked.
    WebKitWebViewWindow* window;
    std::weak_ptr<bool> alive;
    // The answer and the timeout both arrive in the end; whichever is first sets this, and the
    // other then does nothing.
    bool settled = false;
  };

  static void ask_whether_user_started(WebKitWebViewWindow* window, WebKitPolicyDecision* decision,
                                       const std::string& url) {
    // Shared by two callbacks, each with a heap-allocated pointer of its own that it frees. The
    // timer is not cancelled by an early answer: it runs after its two seconds, finds the
    // navigation settled and lets go of the last reference.
    auto held = std::make_shared<HeldNavigation>();
    held->decision.reset(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
    held->url = url;
    held->window = window;
    held->alive = window->alive_;
    // The page forgets the noted click or submit as it answers, so one activation vouches for one
    // navigation. If the bridge script is not set up, the typeof test gives false and the
    // navigation is refused.
    std::string script =
        "typeof __desktopBridgeUserStarted === 'function' && __desktopBridgeUserStarted(" +
        js_string(url) + ")";
    webkit_web_view_evaluate_javascript(
        window->view_, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr, nullptr,
        &WebKitWebViewWindow::page_answered, new std::shared_ptr<HeldNavigation>(held));
    // A page that cannot answer (busy, or waiting for this very decision) does not hold the
    // navigation for long: it is then refused.
    g_timeout_add(2000, &WebKitWebViewWindow::page_answer_late,
                  new std::shared_ptr<HeldNavigation>(held));
  }

  static void page_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<HeldNavigation>> held(
        static_cast<std::shared_ptr<HeldNavigation>*>(data));
    GError* error = nullptr;
    bool user_started = false;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
      // Only a boolean true counts. A failed evaluation or any other value leaves the navigation
      // refused.
      user_started = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    settle(**held, user_started);
  }

  static gboolean page_answer_late(gpointer data) {
    std::unique_ptr<std::shared_ptr<HeldNavigation>> held(
        static_cast<std::shared_ptr<HeldNavigation>*>(data));
    settle(**held, false);
    return G_SOURCE_REMOVE;
  }

  static void settle(HeldNavigation& held, bool user_started) {
    if (std::exchange(held.settled, true)) return;
    auto alive = held.alive.lock();
    WebKitWebViewWindow* window = alive ? held.window : nullptr;
    // The decision has to be completed even if nobody is left to judge it, so for a deleted or
    // closed window it is ignored, and no hook is called.
    if (!window || !window->window_) {
      webkit_policy_decision_ignore(held.decision.get());
      return;
    }
    if (user_started)
      decide_top(window, held.decision.get(), held.url);
    else
      refuse(window, held.decision.get(), held.url);
  }

  // A page that could not be reached (refused, no route, no name) shows no engine error page and
  // reports no finish: the load stays open, as an unanswered one does, so the page-load
  // watchdog sends the window to the offline page. Loads replaced by another end as usual.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                 gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    // Replaced loads, policy decisions (downloads, ignored navigations) and plug-ins keep the
    // engine's handling; refusals and network errors arrive in other domains too (GIO's).
    if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR)
      return FALSE;
    // Read when the load finishes: the engine still sends FINISHED after a failure, and
    // on_load_changed swallows that one. A refused connection therefore gives the hook a Started
    // and no Finished.
    window->unreachable_ = true;
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    window->page_gone_ = true;
    // Posts queued for the dead page are dropped and its token retired, so late answers to its
    // requests are not queued for the next document.
    window->delivery_->new_document();
    // Whatever the ended process did, the next one starts with a clean slate.
    window->engine_responsive_ = true;
    // Comes after engine_responsive_ is set, because it works out the state anew: a page reported
    // as hanging is reported responsive again before the hook below hears that its process ended.
    window->forget_probe();
    if (!window->hooks_.web_process_ended) return;
    // There is no default branch: a reason not listed here is not reported.
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        window->hooks_.web_process_ended(WebProcessEnd::Crashed);
        break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        window->hooks_.web_process_ended(WebProcessEnd::ExceededMemoryLimit);
        break;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        window->hooks_.web_process_ended(WebProcessEnd::TerminatedByApi);
        break;
    }
  }

  // Ended, being ended, or dead already while the engine has not yet said so (no page process of
  // this program runs any more).
  bool page_gone() const {
    // any_running looks at the page processes of the whole program, so another window's living
    // page makes it true. The flag is what speaks for this window alone.
    return page_gone_ || !engine_processes::any_running(engine_processes::Kind::Web);
  }

  // The engine checks its page process only around input and loads; a page whose script never
  // returns while nobody touches the window would go unnoticed. So a shown window also asks its
  // page itself, once a second, in the isolated world; an answer that is late says the same.
  // Removed by the destructor, so `self` is alive whenever it runs.
  static gboolean probe(gpointer self) {
    static_cast<WebKitWebViewWindow*>(self)->probe_page();
    return G_SOURCE_CONTINUE;
  }

  // What a probe's answer needs to find its way back: whether the window object still exists, and
  // which document was asked.
  struct Probe {
    std::weak_ptr<bool> alive;
    WebKitWebViewWindow* window;
    std::uint64_t generation;
  };

  void probe_page() {
    // Hidden windows are not probed, and a page known to be gone could not answer.
    if (!window_ || page_gone_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    const gint64 now = g_get_monotonic_time();
    // One probe at a time: while one is out, a tick only checks its age. The clock counts
    // microseconds, so the limit is 3000 * 1000 = 3,000,000. probe_late_ keeps later ticks from
    // going through the same finding again.
    if (probe_sent_us_) {
      if (!probe_late_ && now - probe_sent_us_ >= kProbeLateMs * 1000) {
        probe_late_ = true;
        update_responsiveness();
      }
      return;
    }
    probe_sent_us_ = now;
    // The script's value does not matter; that the page's thread got round to running it is the
    // answer.
    webkit_web_view_evaluate_javascript(view_, "0", 1, kWorld, nullptr, nullptr,
                                        &WebKitWebViewWindow::probe_answered,
                                        new Probe{alive_, this, delivery_->generation});
  }

  static void probe_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Probe> sent(static_cast<Probe*>(data));
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
      g_object_unref(value);
    // A failed evaluation counts as an answer too, since it came back.
    if (error) g_error_free(error);
    // `alive` is tested first, because the window pointer may be used only if it locks. An answer
    // from an earlier document must not clear a probe sent to the present one.
    if (!sent->alive.lock() || sent->window->delivery_->generation != sent->generation) return;
    sent->window->forget_probe();
  }

  // Answered, or a new document or an ended process: no probe is outstanding any more.
  void forget_probe() {
    // Zero means that no probe is out, which lets the next tick send one.
    probe_sent_us_ = 0;
    probe_late_ = false;
    update_responsiveness();
  }

  // Joins the engine's own view with the probe's and calls the hook on a change only. If the
  // engine says responsive but a probe is late, the hook hears false once, and true once the
  // answer arrives.
  void update_responsiveness() {
    bool responsive = engine_responsive_ && !probe_late_;
    if (responsive == reported_responsive_) return;
    reported_responsive_ = responsive;
    if (hooks_.responsiveness) hooks_.responsiveness(responsive);
  }

  static void on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    window->engine_responsive_ = webkit_web_view_get_is_web_process_responsive(view);
    window->update_responsiveness();
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    // COMMITTED is the point where the new document replaces the old, so posts, token, probe and
    // the gone flag are reset here and not at STARTED, when the old page is still there and may
    // yet stay.
    if (event == WEBKIT_LOAD_COMMITTED) {
      window->delivery_->new_document();
      window->engine_responsive_ = webkit_web_view_get_is_web_process_responsive(view);
      window->forget_probe();
      window->page_gone_ = false;
    }
    if (event == WEBKIT_LOAD_STARTED) window->unreachable_ = false;
    // The exchange runs for FINISHED alone, as the first test cuts it short for other events. It
    // clears the mark while it swallows the finish of a failed load.
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(window->unreachable_, false)) return;
    if (!window->hooks_.page_load) return;
    // Redirects and commits are not passed on; the hook hears starts and finishes.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    window->hooks_.page_load(
        event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished,
        uri ? uri : "");
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    // TRUE keeps the window open. Without a hook, or when the hook returns false, GTK goes on to
    // destroy the window, which leads to on_destroy.
    return window->hooks_.close_requested && window->hooks_.close_requested() ? TRUE : FALSE;
  }

  // Reached when the window is closed by the user or by destroy(), but not from the destructor,
  // which disconnects it first.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebKitWebViewWindow*>(self);
    g_signal_handlers_disconnect_by_data(window->view_, window);
    window->delivery_->view = nullptr;
    // Cleared before the hook is called, so that a hook calling back into this object finds the
    // window closed. view_ keeps its old value and must not be used once this is null.
    window->window_ = nullptr;
    if (window->hooks_.destroyed) window->hooks_.destroyed();
  }

  static void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<std::filesystem::path, SnapshotDone>> pending(
        static_cast<std::pair<std::filesystem::path, SnapshotDone>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      pending->second(Err(take_error(error)));
      return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, pending->first.c_str());
    // The write has finished, so the surface can go before the outcome is looked at; this one call
    // serves both success and failure.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
      pending->second(Err(std::string(cairo_status_to_string(status))));
    else
      pending->second({});
  }

  WebViewHooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // callbacks hold it weakly
  std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  bool unreachable_ = false;  // the load in progress failed to reach its page
  bool page_gone_ = false;    // the page's process ended or is being ended; no document since
  guint probe_timer_ = 0;
  gint64 probe_sent_us_ = 0;  // of the probe not yet answered
  bool probe_late_ = false;
  bool engine_responsive_ = true;
  // What the hook was last told. It starts as true, so the first report a window can make is that
  // its page hangs.
  bool reported_responsive_ = true;
  GObjectPtr<WebKitWebContext> context_;
  // Declared after context_ and therefore destroyed before it, so the store disconnects from the
  // cookie manager while the context still exists.
  std::unique_ptr<WebKitCookieStore> cookie_store_;
  GObjectPtr<WebKitUserContentManager> content_;
  // Valid only while window_ is set.
  WebKitWebView* view_ = nullptr;  // owned by window_
  GtkWindow* window_ = nullptr;
  WindowBadge badge_;
};

// Makes windows and remembers the URI schemes they are to serve. It keeps no list of the windows;
// each belongs to the caller of create.
class WebKitWebViewHost : public WebViewHost {
 public:
  Status register_uri_scheme(const std::string& scheme, UriSchemeHandler handler) override {
    // Registering a scheme again replaces its handler. Windows that exist already have copies of
    // their own, so a change reaches only those created afterwards.
    schemes_[scheme] = std::move(handler);
    return {};
  }
  Result<std::unique_ptr<WebView>> create(const WebViewOptions& options,
                                          WebViewHooks hooks) override {
    return std::unique_ptr<WebView>(
        std::make_unique<WebKitWebViewWindow>(options, std::move(hooks), schemes_));
  }

 private:
  std::map<std::string, UriSchemeHandler> schemes_;
};

}  // namespace

std::shared_ptr<WebViewHost> make_webkit_web_view_host() {
  return std::make_shared<WebKitWebViewHost>();
}

}  // namespace desktop::platform::linux
