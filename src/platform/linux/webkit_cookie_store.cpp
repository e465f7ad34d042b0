#include "platform/linux/webkit_cookie_store.h"

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/linux/glib_error.h"

namespace desktop::platform::linux {
namespace {

// A session cookie of our own, for a host that never exists: while the store holds it, the store
// is the one the page filled; once it is gone, the network process was replaced.
constexpr const char* kCanaryName = "desktop-store-canary";
constexpr const char* kCanaryDomain = "store-canary.invalid";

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
    const char* domain = soup_cookie_get_domain(cookie);
    const char* path = soup_cookie_get_path(cookie);
    cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                             domain ? domain : "", path ? path : ""});
  }
  return cookies;
}

}  // namespace

struct WebKitCookieStore::State {
  WebKitCookieManager* manager = nullptr;  // a reference of ours
  // What the store held when it last held the canary, the canary aside.
  std::vector<SoupCookiePtr> kept;
  bool canary_planted = false;
  // Restores since the store last held the canary: a store that refuses it is not refilled for
  // ever.
  int restores = 0;
  gulong changed = 0;

  ~State() {
    if (manager) g_object_unref(manager);
  }
};

namespace {

using Shared = std::shared_ptr<WebKitCookieStore::State>;
using Done = std::function<void(Result<std::vector<Cookie>>)>;

// One read on its way through the steps below.
struct Read {
  Shared state;
  std::string url;
  Done done;
  bool restored = false;
};

void list_all(std::unique_ptr<Read> read);

void answer(std::unique_ptr<Read> read, GList* all) {
  if (read->url.empty()) {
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

// Puts back what the store held, then lists it again.
void restore(std::unique_ptr<Read> read) {
  read->restored = true;
  auto& state = *read->state;
  std::vector<SoupCookie*> back;
  for (const auto& cookie : state.kept)
    if (!expired(cookie.get())) back.push_back(soup_cookie_copy(cookie.get()));
  back.push_back(soup_cookie_new(kCanaryName, "1", kCanaryDomain, "/", -1));
  struct Pending {
    std::unique_ptr<Read> read;
    std::size_t left = 0;
  };
  auto* pending = new Pending{std::move(read), back.size()};
  for (SoupCookie* cookie : back) {
    webkit_cookie_manager_add_cookie(
        state.manager, cookie, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* error = nullptr;
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error) g_error_free(error);
          if (--pending->left > 0) return;
          std::unique_ptr<Pending> last(pending);
          list_all(std::move(last->read));
        },
        pending);
    soup_cookie_free(cookie);
  }
}

void listed(std::unique_ptr<Read> read, GList* all) {
  auto& state = *read->state;
  constexpr int kMaxRestores = 3;
  if (state.canary_planted && !holds_canary(all) && !read->restored &&
      state.restores < kMaxRestores) {
    ++state.restores;
    return restore(std::move(read));
  }
  if (holds_canary(all)) {
    state.restores = 0;
    state.kept.clear();
    for (GList* item = all; item; item = item->next) {
      auto* cookie = static_cast<SoupCookie*>(item->data);
      if (!is_canary(cookie)) state.kept.emplace_back(soup_cookie_copy(cookie));
    }
  }
  answer(std::move(read), all);
}

void list_all(std::unique_ptr<Read> read) {
  auto* manager = read->state->manager;
  webkit_cookie_manager_get_all_cookies(
      manager, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        GError* error = nullptr;
        CookieList all(webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                    result, &error));
        if (error) {
          if (read->done) read->done(Err(take_error(error)));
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

}  // namespace

WebKitCookieStore::WebKitCookieStore(WebKitCookieManager* manager)
    : state_(std::make_shared<State>()) {
  state_->manager = WEBKIT_COOKIE_MANAGER(g_object_ref(manager));
  SoupCookie* canary = soup_cookie_new(kCanaryName, "1", kCanaryDomain, "/", -1);
  webkit_cookie_manager_add_cookie(
      manager, canary, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
        GError* error = nullptr;
        bool added =
            webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error) g_error_free(error);
        if (auto state = weak->lock(); state && added) state->canary_planted = true;
      },
      new std::weak_ptr<State>(state_));
  soup_cookie_free(canary);
  // What the page changes is kept as it changes, so that a cookie it deleted never comes back.
  state_->changed = g_signal_connect_data(
      manager, "changed", G_CALLBACK(+[](WebKitCookieManager*, gpointer data) {
        auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (state) start_read(std::make_unique<Read>(Read{state, {}, nullptr}));
      }),
      new std::weak_ptr<State>(state_),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
      GConnectFlags(0));
}

WebKitCookieStore::~WebKitCookieStore() {
  g_signal_handler_disconnect(state_->manager, state_->changed);
}

void WebKitCookieStore::read(const std::string& url, Done done) {
  start_read(std::make_unique<Read>(Read{state_, url, std::move(done)}));
}

}  // namespace desktop::platform::linux
