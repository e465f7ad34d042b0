/*
 * Notices when the main window shows nothing and replaces the blank screen. The native watchdogs
 * share one counter of page load events: each sleeps for the time-out, then compares the counter
 * with the value it expects, and an unchanged count means loading has stalled, so the window is
 * sent to the fallback address. on_page_load advances the counter and starts a watchdog for each
 * load that begins. A page that loads but draws nothing is left to the script, which runs inside
 * the page and works without the counter.
 */
#include "lib/watchdog.h"

#include "lib/navigation_guard.h"
#include "runtime/redact_url.h"
#include "runtime/log.h"

namespace desktop::lib {
namespace {

constexpr std::string_view kTarget = "desktop_lib";

// Checks that the address parses before navigating, so a malformed fallback is logged and the
// window stays where it is. Neither failure is retried or reported to the caller.
void go_to_fallback(WatchedWindow& window, const std::string& fallback_url) {
  if (auto parsed = parse_origin(fallback_url); !parsed.ok()) {
    log::error(kTarget, "failed to parse offline fallback url: {}", parsed.error());
    return;
  }
  if (auto navigated = window.navigate(fallback_url); !navigated.ok())
    log::error(kTarget, "failed to navigate to offline fallback: {}", navigated.error());
}

// Page script: inline styles only, so the message pages work when the app's styles failed.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  try {
    if (window.top !== window.self) return;
  } catch (e) {
    return;
  }
  if (window.location.protocol === "data:") return;

  var BLANK_TIMEOUT_MS = 12000;
  var reported = false;
  var armed = false;

  function report(reason) {
    if (reported) return;
    reported = true;
    try {
      var g = window.__KESTRUM__;
      if (g && g.core && typeof g.core.invoke === "function") {
        var p = g.core.invoke("report_blank_screen", { reason: reason, url: window.location.href });
        if (p && typeof p.catch === "function") p.catch(function () {});
      }
    } catch (e) {}
  }

  function rendered() {
    var root = document.getElementById("root");
    if (!root) return false;
    var text = root.innerText !== undefined ? root.innerText : root.textContent;
    return (text || "").trim().length > 0;
  }

  function probe() {
    if (navigator.onLine === false) return Promise.resolve(false);
    var url = window.location.origin + "/favicon.ico?_bsw=" + Date.now();
    return fetch(url, { method: "HEAD", cache: "no-store", credentials: "omit" })
      .then(function (r) { return r.status > 0; })
      .catch(function () { return false; });
  }

  function el(tag, style, text) {
    var node = document.createElement(tag);
    node.setAttribute("style", style);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function showMessage(title, text, button, status) {
    var doc = document.implementation.createHTMLDocument("Kestrum");
    var body = doc.body;
    body.setAttribute("style",
      "margin:0;height:100vh;overflow:hidden;border-radius:10px;color:#fff;" +
      "background:linear-gradient(to top,#0e2a44 0%,#0b4378 93%);" +
      "font-family:-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;" +
      "display:flex;align-items:center;justify-content:center;");
    body.appendChild(el("div",
      "position:fixed;top:0;left:0;right:0;height:32px;-webkit-app-region:drag;"));
    var card = el("div", "max-width:420px;padding:32px;text-align:center;");
    card.appendChild(el("div", "font-size:20px;font-weight:600;margin:0 0 12px 0;", title));
    card.appendChild(el("div",
      "font-size:14px;line-height:1.5;color:rgba(255,255,255,0.75);margin:0 0 24px 0;", text));
    if (button) {
      var b = el("button",
        "-webkit-app-region:no-drag;background:#0577c9;color:#fff;border:none;" +
        "padding:10px 18px;border-radius:8px;font-size:14px;font-weight:500;cursor:pointer;",
        button.label);
      b.id = "__kestrum_bsw_action";
      b.addEventListener("click", button.action);
      card.appendChild(b);
    }
    if (status) {
      var s = el("div", "font-size:12px;color:rgba(255,255,255,0.55);", status);
      s.id = "__kestrum_bsw_spinner";
      card.appendChild(s);
    }
    body.appendChild(card);
    var adopted = document.importNode(doc.documentElement, true);
    document.replaceChild(adopted, document.documentElement);
    document.title = "Kestrum";
  }

  function check() {
    if (rendered()) return;
    probe().then(function (online) {
      var origin = window.location.origin;
      if (online) {
        report("root-empty-online");
        showMessage("Kestrum failed to load",
          "Something went wrong while starting the app. Sign in again to get back in.",
          { label: "Sign in", action: function () { window.location.href = origin + "/signin"; } },
          null);
      } else {
        report("root-empty-offline");
        showMessage("You're offline",
          "Kestrum needs an internet connection to start. We'll reload as soon as you're back online.",
          null, "Waiting for connection…");
        window.addEventListener("online", function () {
          window.location.replace(origin + "/");
        }, { once: true });
      }
    });
  }

  function arm() {
    if (armed) return;
    armed = true;
    setTimeout(check, BLANK_TIMEOUT_MS);
  }

  if (document.readyState === "complete") arm();
  else window.addEventListener("load", arm, { once: true });
})();
)JS";

}  // namespace

// The context is taken by value because the coroutine outlives the on_page_load call that creates
// it. Any later event cancels it: with expected 5, a finished load makes the counter 6 and the
// watchdog ends silently. A newer start does the same and brings a watchdog of its own.
boost::asio::awaitable<void> cold_navigation_watchdog(WatchdogContext context,
                                                      std::uint64_t expected) {
  co_await context.clock->sleep(kNavigationWatchdogTimeout);
  if (context.counter->load() != expected) co_return;
  // A window already on a data: page is left alone, so a data: fallback that is slow to finish is
  // not navigated to again. An address that cannot be read or parsed does not count as data: and
  // leads to the fallback.
  auto current = context.window->current_url();
  if (current.ok() && parse_origin(current.value()).ok() &&
      parse_origin(current.value()).value().scheme == "data")
    co_return;
  log::error(kTarget, "blank-screen reason=cold-navigation-timeout url={}",
             current.ok() ? runtime::url_for_log(current.value()) : std::string());
  go_to_fallback(*context.window, context.fallback_url);
}

// Compares with zero rather than an expected number, so a single event of either kind, started or
// finished, is enough to stand it down.
boost::asio::awaitable<void> navigation_never_started_watchdog(WatchdogContext context) {
  co_await context.clock->sleep(kNavigationWatchdogTimeout);
  if (context.counter->load() != 0) co_return;
  log::error(kTarget, "blank-screen reason=navigation-never-started");
  go_to_fallback(*context.window, context.fallback_url);
}

// Both kinds of event advance the counter, which is what lets a finish or a newer start cancel a
// pending watchdog.
void on_page_load(const WatchdogContext& context, const std::string& url, PageLoadEvent event) {
  if (event == PageLoadEvent::Finished) {
    log::info(kTarget, "page_load finished url={}", runtime::url_for_log(url));
    context.counter->fetch_add(1);
    return;
  }
  log::info(kTarget, "page_load started url={}", runtime::url_for_log(url));
  // fetch_add returns the old value, so adding one gives the number this very start produced: from
  // 4 the counter goes to 5 and expected is 5. Reading the counter again instead could pick up an
  // event that came in between, and the watchdog would wait on the wrong number.
  auto expected = context.counter->fetch_add(1) + 1;
  // Without a spawn function the load is still counted, but no watchdog follows it.
  if (context.spawn) context.spawn(cold_navigation_watchdog(context, expected));
}

// The view refers to static storage and stays valid for the whole run. The script acts only in the
// top frame and not on data: pages. It checks once, 12000 ms after load, whether the element root
// has text; whitespace alone counts as blank. It then requests the site's icon to choose the
// message: any HTTP status, even 404, means online, and a failed request means offline. In the
// offline case it loads the start page when the browser reports a connection again.
std::string_view blank_screen_watchdog_script() {
  return kScript;
}

}  // namespace desktop::lib
