#include "platform/linux/webkit_cookie_store.h"

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/linux/glib_error.h"
#include "platform/linux/webkit_processes.h"

namespace desktop::platform::linux {
namespace {

// A session cookie of our own, for a host that never exists: while the store holds it, the store
// is the one the page filled; once it is gone, the network process was replaced unseen.
constexpr const char* kCanaryName = "desktop-store-canary";
constexpr const char* kCanaryDomain = "store-canary.invalid";

// The copy follows the store at most this often, so that a page writing cookies in a loop costs
// a few reads a second.
constexpr guint kRefreshGapMs = 250;

struct SoupCookieDeleter {
  void operator()(SoupCookie* cookie) const { soup_cookie_free(cookie); }
};
using SoupCookiePtr = std::unique_ptr<SoupCookie, SoupCookieDeleter>;

struct CookieListDeleter {
  void operator()(GList* list) const {
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
};
using CookieList = std::unique_ptr<GList, CookieListDeleter>;

// A cookie's identity in the store.
using Key = std::tuple<std::string, std::string, std::string>;

std::string text(const char* value) {
  return value ? value : "";
}

Key key_of(SoupCookie* cookie) {
  return {text(soup_cookie_get_name(cookie)), text(soup_cookie_get_domain(cookie)),
          text(soup_cookie_get_path(cookie))};
}

bool is_canary(SoupCookie* cookie) {
  return g_strcmp0(soup_cookie_get_name(cookie), kCanaryName) == 0 &&
         g_strcmp0(soup_cookie_get_domain(cookie), kCanaryDomain) == 0;
}

bool holds_canary(GList* list) {
  for (GList* item = list; item; item = item->next)
    if (is_canary(static_cast<SoupCookie*>(item->data))) return true;
  return false;
}

bool expired(SoupCookie* cookie) {
  GDateTime* expires = soup_cookie_get_expires(cookie);
  if (!expires) return false;
  GDateTime* now = g_date_time_new_now_utc();
  bool past = g_date_time_compare(expires, now) <= 0;
  g_date_time_unref(now);
  return past;
}

std::vector<Cookie> to_cookies(GList* list) {
  std::vector<Cookie> cookies;
  for (GList* item = list; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    if (is_canary(cookie)) continue;
    cookies.push_back(
        Cookie{text(soup_cookie_get_name(cookie)), text(soup_cookie_get_value(cookie)),
               text(soup_cookie_get_domain(cookie)), text(soup_cookie_get_path(cookie))});
  }
  return cookies;
}

SoupCookiePtr new_canary() {
  return SoupCookiePtr(soup_cookie_new(kCanaryName, "1", kCanaryDomain, "/", -1));
}

}  // namespace

struct WebKitCookieStore::State {
  // References of ours. The cookie manager crashes on any call, and when it is finalised, once
  // its data manager is gone: the data manager is held as long as the manager may be touched.
  WebKitWebsiteDataManager* data = nullptr;
  WebKitCookieManager* manager = nullptr;
  bool persistent = false;
  // What a new network process would lack, as the store last held it with the canary.
  std::map<Key, SoupCookiePtr> kept;
  bool canary_planted = false;
  // Restores since the store last held the canary: a store that refuses it is not refilled for
  // ever.
  int restores = 0;
  gulong changed = 0;
  unsigned watch = 0;
  // The copy's reads: one in flight, one queued, none sooner than the gap after the last.
  bool refresh_in_flight = false;
  bool refresh_queued = false;
  guint refresh_timer = 0;
  gint64 last_refresh_us = 0;
  // The store is gone, and with it maybe the engine's context: the reads still in flight stop
  // without touching the manager.
  bool closed = false;
  // Engine calls were in flight at the close: the last of them ends with the state, while the
  // engine's task still holds the manager, so the references go only once that task is gone.
  bool release_later = false;

  bool worth_keeping(SoupCookie* cookie) const {
    return !is_canary(cookie) && (!persistent || !soup_cookie_get_expires(cookie));
  }

  void keep(GList* all) {
    std::map<Key, SoupCookiePtr> now;
    for (GList* item = all; item; item = item->next) {
      auto* cookie = static_cast<SoupCookie*>(item->data);
      if (worth_keeping(cookie))
        now.insert_or_assign(key_of(cookie), SoupCookiePtr(soup_cookie_copy(cookie)));
    }
    kept = std::move(now);
  }

  ~State() {
    if (refresh_timer) g_source_remove(refresh_timer);
    if (!release_later) {
      release(manager, data);
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer refs) -> gboolean {
          auto* held =
              static_cast<std::pair<WebKitCookieManager*, WebKitWebsiteDataManager*>*>(refs);
          release(held->first, held->second);
          delete held;
          return G_SOURCE_REMOVE;
        },
        new std::pair<WebKitCookieManager*, WebKitWebsiteDataManager*>(manager, data), nullptr);
  }

  // The manager first: the data manager finalises it in turn when it holds the last reference.
  static void release(WebKitCookieManager* manager, WebKitWebsiteDataManager* data) {
    if (manager) g_object_unref(manager);
    if (data) g_object_unref(data);
  }
};

namespace {

using Shared = std::shared_ptr<WebKitCookieStore::State>;
using Weak = std::weak_ptr<WebKitCookieStore::State>;
using Done = std::function<void(Result<std::vector<Cookie>>)>;

// One read on its way through the steps below.
struct Read {
  Shared state;
  std::string url;
  Done done;
  bool refresh = false;  // the copy's own read
  bool restored = false;
};

void list_all(std::unique_ptr<Read> read);
void request_refresh(const Shared& state);

// Adds `cookies` (ours to free) and then calls `then`.
void add_all(const Shared& state, std::vector<SoupCookiePtr> cookies, std::function<void()> then) {
  struct Pending {
    std::size_t left = 0;
    std::function<void()> then;
    Shared state;  // the manager's data manager lives while the calls are out
  };
  auto* pending = new Pending{cookies.size(), std::move(then), state};
  for (const auto& cookie : cookies) {
    webkit_cookie_manager_add_cookie(
        state->manager, cookie.get(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* error = nullptr;
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error) g_error_free(error);
          if (--pending->left > 0) return;
          std::unique_ptr<Pending> last(pending);
          if (last->then) last->then();
        },
        pending);
  }
}

// The kept cookies the store lacks (none of `present`), not expired, and the canary.
std::vector<SoupCookiePtr> missing(const WebKitCookieStore::State& state, GList* present) {
  std::map<Key, bool> there;
  for (GList* item = present; item; item = item->next)
    there[key_of(static_cast<SoupCookie*>(item->data))] = true;
  std::vector<SoupCookiePtr> back;
  for (const auto& [key, cookie] : state.kept)
    if (!there.count(key) && !expired(cookie.get()))
      back.emplace_back(soup_cookie_copy(cookie.get()));
  back.push_back(new_canary());
  return back;
}

void answer(std::unique_ptr<Read> read, GList* all) {
  if (read->refresh || read->url.empty()) {
    if (read->done) read->done(to_cookies(all));
    return;
  }
  auto* manager = read->state->manager;
  std::string url = read->url;
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        GError* error = nullptr;
        CookieList list(webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, &error));
        if (!read->done) return;
        if (error)
          read->done(Err(take_error(error)));
        else
          read->done(to_cookies(list.get()));
      },
      read.release());
}

// A read that comes back once the store is gone: its answer is not the store's any more (an
// engine without its context answers nothing), so it says so instead.
bool stopped_by_close(const std::unique_ptr<Read>& read) {
  if (!read->state->closed) return false;
  if (read->done) read->done(Err(std::string("the window is closed")));
  return true;
}

void refresh_done(const Shared& state) {
  state->refresh_in_flight = false;
  state->last_refresh_us = g_get_monotonic_time();
  if (std::exchange(state->refresh_queued, false)) request_refresh(state);
}

void listed(std::unique_ptr<Read> read, GList* all) {
  if (stopped_by_close(read)) return;
  auto state = read->state;
  constexpr int kMaxRestores = 3;
  // A replacement the process watch did not see: put back what the store lacks, never over what
  // it holds.
  if (state->canary_planted && !holds_canary(all) && !read->restored &&
      state->restores < kMaxRestores) {
    ++state->restores;
    read->restored = true;
    auto back = missing(*state, all);
    auto* raw = read.release();
    add_all(state, std::move(back), [raw] { list_all(std::unique_ptr<Read>(raw)); });
    return;
  }
  if (holds_canary(all)) {
    state->restores = 0;
    state->keep(all);
  }
  const bool refresh = read->refresh;
  answer(std::move(read), all);
  if (refresh) refresh_done(state);
}

void list_all(std::unique_ptr<Read> read) {
  if (stopped_by_close(read)) return;
  auto* manager = read->state->manager;
  webkit_cookie_manager_get_all_cookies(
      manager, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        GError* error = nullptr;
        CookieList all(webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                    result, &error));
        if (error) {
          auto state = read->state;
          if (read->done) read->done(Err(take_error(error)));
          if (read->refresh) refresh_done(state);
          return;
        }
        listed(std::move(read), all.get());
      },
      read.release());
}

// Asking for the accept policy starts a network process when none runs, and changes nothing.
void start_read(std::unique_ptr<Read> read) {
  auto* manager = read->state->manager;
  webkit_cookie_manager_get_accept_policy(
      manager, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        GError* error = nullptr;
        webkit_cookie_manager_get_accept_policy_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                       &error);
        if (error) g_error_free(error);
        list_all(std::move(read));
      },
      read.release());
}

void start_refresh(const Shared& state) {
  state->refresh_in_flight = true;
  auto read = std::make_unique<Read>(Read{state, {}, nullptr});
  read->refresh = true;
  start_read(std::move(read));
}

void request_refresh(const Shared& state) {
  if (state->closed) return;
  if (state->refresh_in_flight || state->refresh_timer) {
    state->refresh_queued = true;
    return;
  }
  const gint64 since_ms = (g_get_monotonic_time() - state->last_refresh_us) / 1000;
  if (state->last_refresh_us == 0 || since_ms >= kRefreshGapMs) return start_refresh(state);
  state->refresh_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRefreshGapMs - static_cast<guint>(since_ms),
      +[](gpointer data) -> gboolean {
        if (auto state = static_cast<Weak*>(data)->lock()) {
          state->refresh_timer = 0;
          start_refresh(state);
        }
        return G_SOURCE_REMOVE;
      },
      new Weak(state), +[](gpointer data) { delete static_cast<Weak*>(data); });
}

// The network process ended: its replacement has none of the kept cookies, and no page has
// reached it yet. They go back now, ahead of anything a page sends.
void restore_at_once(const Shared& state) {
  if (!state->canary_planted) return;
  std::vector<SoupCookiePtr> back;
  for (const auto& [key, cookie] : state->kept)
    if (!expired(cookie.get())) back.emplace_back(soup_cookie_copy(cookie.get()));
  back.push_back(new_canary());
  add_all(state, std::move(back), nullptr);
}

}  // namespace

WebKitCookieStore::WebKitCookieStore(WebKitWebsiteDataManager* data, bool persistent)
    : state_(std::make_shared<State>()) {
  state_->data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(data));
  auto* manager = webkit_website_data_manager_get_cookie_manager(data);
  state_->manager = WEBKIT_COOKIE_MANAGER(g_object_ref(manager));
  state_->persistent = persistent;
  auto canary = new_canary();
  webkit_cookie_manager_add_cookie(
      manager, canary.get(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shared> state(static_cast<Shared*>(data));
        GError* error = nullptr;
        bool added =
            webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error) g_error_free(error);
        if (added) (*state)->canary_planted = true;
      },
      new Shared(state_));
  // What the page changes is kept as it changes, so that a cookie it deleted never comes back.
  state_->changed = g_signal_connect_data(
      manager, "changed", G_CALLBACK(+[](WebKitCookieManager*, gpointer data) {
        if (auto state = static_cast<Weak*>(data)->lock()) request_refresh(state);
      }),
      new Weak(state_), +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); },
      GConnectFlags(0));
  state_->watch =
      engine_processes::watch_ends(engine_processes::Kind::Network, [weak = Weak(state_)] {
        if (auto state = weak.lock()) restore_at_once(state);
      });
}

WebKitCookieStore::~WebKitCookieStore() {
  state_->closed = true;
  state_->release_later = state_.use_count() > 1;
  if (state_->refresh_timer) g_source_remove(std::exchange(state_->refresh_timer, 0));
  engine_processes::unwatch(state_->watch);
  g_signal_handler_disconnect(state_->manager, state_->changed);
}

void WebKitCookieStore::read(const std::string& url, Done done) {
  start_read(std::make_unique<Read>(Read{state_, url, std::move(done)}));
}

}  // namespace desktop::platform::linux
