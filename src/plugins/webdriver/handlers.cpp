/*
 * Runs the automation routes as coroutines that reach the page through WindowAccess and return a
 * Reply. An execute request files a one-shot sender in the pending table under a fresh id, hands
 * the wrapped script to the main thread, then waits for the callback bearing that id, for its
 * deadline or for a navigation to fail it. The table is touched here only under its mutex.
 * Navigation and reload empty it before their own script goes out, while screenshots queue on a
 * separate lock.
 */
#include "plugins/webdriver/handlers.h"

#include <fmt/format.h>

#include <limits>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "plugins/webdriver/screenshot.h"
#include "runtime/log.h"
#include "runtime/recv_for.h"

namespace desktop::plugins::webdriver {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "desktop_lib::plugins::webdriver::server";
constexpr std::string_view kNoMainWindow = "Main webview window not found";
constexpr std::string_view kInterrupted = "Navigation interrupted";
// Used as it stands when a request names no timeout; the margin below is added only to a timeout
// the caller gave.
constexpr std::uint64_t kDefaultWaitMs = 32000;
constexpr std::uint64_t kWaitMarginMs = 2000;

std::string json_string(std::string_view text) {
  // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw. The
  // result carries its own quotes, so it can be set straight into script text.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply error_reply(unsigned status, std::string text) {
  Reply reply{status, {}};
  reply.body.error = std::move(text);
  return reply;
}

Reply ok_reply() {
  Reply reply{200, {}};
  reply.body.status = "ok";
  return reply;
}

// Hands `script` to the main window and waits, without holding a thread, until the main thread
// has taken it over.
asio::awaitable<HandOver> hand_over(WindowAccess& window, std::string script) {
  auto [tx, rx] = runtime::oneshot<HandOver>();
  window.eval_in_window(std::string(kMainWindow), std::move(script),
                        [tx = std::move(tx)](HandOver outcome) mutable { tx.send(outcome); });
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  // An empty receive means the sender went away without a value; it is reported as a refusal so
  // that callers handle one kind of failure.
  if (!got) co_return HandOver{HandOver::Kind::refused, "the main thread dropped the script"};
  co_return std::move(*got);
}

// Takes its arguments by value because EntryGuard runs it detached, when the guard and the route's
// frame may be gone. Erasing an id that a callback or a navigation has already taken does nothing.
asio::awaitable<void> remove_entry(std::shared_ptr<WebdriverState> pending, std::string id) {
  auto locking = pending->mutex.lock();
  auto guard = co_await std::move(locking);
  pending->pending.erase(id);
}

// Removes a request's entry when its route ends without doing so itself: the HTTP client went
// away mid-wait and the route was cancelled.
class EntryGuard {
 public:
  EntryGuard(asio::any_io_executor executor, std::shared_ptr<WebdriverState> pending,
             std::string id)
      : executor_(std::move(executor)), pending_(std::move(pending)), id_(std::move(id)) {}
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  ~EntryGuard() {
    // A destructor cannot await the mutex, so the removal runs as a coroutine of its own, whose
    // copy of the shared pointer keeps the table alive until it is done.
    if (pending_) asio::co_spawn(executor_, remove_entry(pending_, id_), asio::detached);
  }
  // Clearing the pointer disarms the destructor, so call this only once the entry has been
  // removed.
  void release() { pending_.reset(); }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<WebdriverState> pending_;
  std::string id_;
};

}  // namespace

std::string to_json(const WebdriverResponse& response) {
  // The ordered variant keeps insertion order, where plain json would sort the keys by name:
  // status "ok" with port 9000 gives {"status":"ok","port":9000}.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (response.status) out["status"] = *response.status;
  if (response.port) out["port"] = *response.port;
  if (response.result) out["result"] = *response.result;
  if (response.error) out["error"] = *response.error;
  if (response.data) out["data"] = *response.data;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string wrapper_script(std::string_view request_id, std::string_view script) {
  // Doubled braces are literal ones to fmt; the two single pairs take the id and the script. The
  // script sits on lines of its own so that a trailing // comment in it cannot swallow the closing
  // brace. Results travel as strings: 5 becomes "5" and a string stays as it is, while undefined
  // becomes null but null becomes the string "null".
  return fmt::format(R"JS((async function() {{
    var _reqId = {};
    var _result = null;
    var _error = null;
    try {{
        var _val = await (async function() {{
{}
        }})();
        if (_val === undefined) {{
            _result = null;
        }} else if (typeof _val === 'string') {{
            _result = _val;
        }} else {{
            _result = JSON.stringify(_val);
        }}
    }} catch (_e) {{
        _error = _e ? _e.toString() : 'Unknown error';
    }}
    // Wait a little before reporting. The page's UI framework batches the state changes and
    // DOM work a script causes and flushes them in microtasks and animation-frame callbacks,
    // which a single zero-delay timer does not cover. Reporting at once would let the next
    // command run against a page that has not caught up with this one.
    // Ten milliseconds is enough for those flushes and short enough to go unnoticed in a test
    // run of many commands.
    // The script's outcome is settled already; only its report waits.
    await new Promise(function(_r) {{ setTimeout(_r, 10); }});
    await window.__WEBDRIVER__._sendCallback(_reqId, _result, _error);
}})())JS",
                     json_string(request_id), script);
}

std::string navigate_script(std::string_view url) {
  // Quotes and backslashes in the address come out escaped, so it stays a single literal.
  return "window.location.href = " + json_string(url);
}

std::uint64_t execute_wait_ms(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultWaitMs;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because the sum itself could wrap: 5000 gives 7000, and a value within
  // 2000 of the maximum gives the maximum.
  return *timeout_ms > max - kWaitMarginMs ? max : *timeout_ms + kWaitMarginMs;
}

Reply webdriver_health(const ServerState& state) {
  Reply reply = ok_reply();
  reply.body.port = state.port;
  return reply;
}

asio::awaitable<void> fail_pending_requests(WebdriverState& pending) {
  auto locking = pending.mutex.lock();
  auto guard = co_await std::move(locking);
  // The ids are gathered first because erasing inside a range loop would invalidate the iterator
  // it stands on. The mutex is held to the end, so no new request can slip in midway.
  std::vector<std::string> ids;
  ids.reserve(pending.pending.size());
  for (const auto& [id, sender] : pending.pending) ids.push_back(id);
  for (const auto& id : ids) {
    auto it = pending.pending.find(id);
    if (it == pending.pending.end()) continue;
    auto sender = std::move(it->second);
    pending.pending.erase(it);
    // The waiting execute route wakes with an error payload and answers 500 at once instead of
    // running to its timeout.
    sender.send(CallbackPayload{id, std::nullopt, std::string(kInterrupted)});
  }
}

asio::awaitable<Reply> webdriver_execute(ServerState& state, ExecuteRequest request) {
  // fetch_add returns the value before the addition, so the first id is req_1 and concurrent
  // requests draw different numbers.
  const std::uint64_t number = state.request_counter.fetch_add(1);
  std::string id = fmt::format("req_{}", number);
  auto [tx, rx] = runtime::oneshot<CallbackPayload>();
  {
    auto locking = state.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    // The sender must be filed before the script goes out, or a quick script could call back under
    // an id the table does not hold yet.
    state.pending->pending.insert_or_assign(id, std::move(tx));
  }
  auto executor = co_await asio::this_coro::executor;
  // Armed once the entry exists: if the coroutine is destroyed while suspended, or an exception
  // unwinds it, the destructor takes the entry out.
  EntryGuard entry(executor, state.pending, id);

  auto handing = hand_over(*state.window, wrapper_script(id, request.script));
  HandOver handed = co_await std::move(handing);
  if (handed.kind != HandOver::Kind::taken) {
    auto removing = remove_entry(state.pending, id);
    co_await std::move(removing);
    // Disarmed only after the removal has finished; the other way round, a cancellation during the
    // removal could leave the entry behind.
    entry.release();
    if (handed.kind == HandOver::Kind::no_window)
      co_return error_reply(500, std::string(kNoMainWindow));
    co_return error_reply(500, "Failed to eval in webview: " + handed.error);
  }

  const std::uint64_t wait_ms = execute_wait_ms(request.timeout_ms);
  // A wait the clock cannot represent has no deadline: only the channel ends it.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      runtime::Clock::time_point::max() - state.clock->now());
  std::optional<CallbackPayload> payload;
  // The test also keeps wait_ms within the signed range of milliseconds before the conversion; the
  // saturated maximum takes the untimed branch.
  if (wait_ms < static_cast<std::uint64_t>(room.count())) {
    auto waiting = rx.recv_for(*state.clock, std::chrono::milliseconds(wait_ms));
    auto got = co_await std::move(waiting);
    // A failed receive leaves payload empty, which ends as the 504 below.
    if (got.ok()) payload = std::move(got).value();
  } else {
    auto waiting = rx.recv();
    payload = co_await std::move(waiting);
  }
  // After a callback the entry is already gone. After a timeout it is still there, and removing it
  // makes a late callback count as unknown.
  auto removing = remove_entry(state.pending, id);
  co_await std::move(removing);
  entry.release();

  if (!payload) co_return error_reply(504, "Timeout waiting for script execution result");
  // An error wins over a result. With neither set, the reply is a 200 without a result key.
  if (payload->error) co_return error_reply(500, std::move(*payload->error));
  Reply reply{200, {}};
  reply.body.result = std::move(payload->result);
  co_return reply;
}

namespace {

// Navigation and reload: the waiting requests first, then the script for the page.
asio::awaitable<Reply> move_page(ServerState& state, std::string script, std::string_view failure) {
  // The page that would call back is about to be replaced, so its waiters are failed first. They
  // stay failed even if the hand-over below does not succeed.
  auto failing = fail_pending_requests(*state.pending);
  co_await std::move(failing);
  auto handing = hand_over(*state.window, std::move(script));
  HandOver handed = co_await std::move(handing);
  if (handed.kind == HandOver::Kind::no_window)
    co_return error_reply(500, std::string(kNoMainWindow));
  if (handed.kind == HandOver::Kind::refused)
    co_return error_reply(500, std::string(failure) + handed.error);
  // This says that the main thread took the script, not that the new page has loaded.
  co_return ok_reply();
}

}  // namespace

asio::awaitable<Reply> webdriver_navigate(ServerState& state, NavigateRequest request) {
  // Hands back move_page's awaitable unawaited, so nothing runs until the caller awaits it. The
  // script is built by then, and the route no longer needs the request.
  return move_page(state, navigate_script(request.url), "Failed to navigate: ");
}

asio::awaitable<Reply> webdriver_reload(ServerState& state) {
  return move_page(state, "window.location.reload()", "Failed to reload: ");
}

asio::awaitable<Reply> webdriver_screenshot(ServerState& state) {
  // Declared outside the block, with a placeholder error, so that the result outlives the lock.
  Result<std::string> captured = Err(std::string());
  {
    auto locking = state.screenshot_lock.lock();
    // The permit is held until the block ends, so the next capture can start while this reply is
    // still being built.
    auto permit = co_await std::move(locking);
    auto capturing = capture_main_window(*state.window, *state.clock);
    captured = co_await std::move(capturing);
    if (!captured) log::error(kTarget, "Screenshot failed: {}", captured.error());
  }
  if (!captured) co_return error_reply(500, std::move(captured).error());
  Reply reply{200, {}};
  reply.body.data = std::move(captured).value();
  co_return reply;
}

}  // namespace desktop::plugins::webdriver
