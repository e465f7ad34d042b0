// The callback command as the page calls it: how the payload is read, and that only the exact
// id of a waiting request takes its result.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "fakes/capture_fixture.h"
#include "fakes/log_capture.h"
#include "lib/dispatcher.h"
#include "platform/fake/fake_platform.h"
#include "plugins/webdriver/state.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace desktop::plugins::webdriver {
namespace {

using nlohmann::json;

// What the page would get back: whether the command succeeded, and the answer's text parsed as
// JSON. A refusal is a JSON string, so `value` can be compared with plain text.
struct Answer {
  bool ok = false;
  json value;
};

// Runs the command through the same handler that the page's calls go through, without a window or
// a server. The command runs on the runtime's threads while the test's thread waits in call().
struct Callback : ::testing::Test {
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  runtime::Runtime runtime{{.name = "test", .threads = 2}};
  lib::DispatcherContext context{
      [this](boost::asio::awaitable<void> task) { runtime.spawn(std::move(task)); }, "1.2.3", {}};
  std::shared_ptr<WebdriverState> state = std::make_shared<WebdriverState>();

  // The app and the fixture hold the same state object, so a test can plant a waiting request and
  // later see whether the command took it out.
  Callback() { app.manage(state); }

  // Sends one payload and blocks until the responder has answered. The payload is nested under the
  // key `payload`, the argument name that the refusal texts repeat.
  Answer call(const json& payload) {
    std::mutex mutex;
    std::optional<Answer> answer;
    shell::Invocation invocation;
    invocation.command = "webdriver_callback";
    invocation.args = shell::InvokeBody{json{{"payload", payload}}, std::nullopt};
    invocation.app = &app;
    // May run on one of the runtime's threads, hence the lock here and in the polling below.
    invocation.responder = std::make_shared<shell::Responder>([&](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      answer = Answer{ok, json::parse(text)};
    });
    EXPECT_TRUE(lib::invoke_handler(invocation, context));
    EXPECT_TRUE(fakes::wait_until([&] {
      std::lock_guard lock(mutex);
      return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    // After a wait that ran out there is no answer. The default then reads as a refusal with a
    // null value, and the test goes on to report its own mismatch.
    return answer.value_or(Answer{});
  }

  // A request waiting under `id`; its receiving end.
  runtime::OneshotReceiver<CallbackPayload> wait_under(const std::string& id) {
    // The sending end goes into the map, where the callback command looks it up by id. The test
    // keeps the receiving end in the place of an execute route.
    auto [tx, rx] = runtime::oneshot<CallbackPayload>();
    state->pending.insert_or_assign(id, std::move(tx));
    // The move is written out because a structured binding is not moved implicitly on return.
    return std::move(rx);
  }
};

const std::string kArgs = "invalid args `payload` for command `webdriver_callback`: ";

// The object form may leave out `result` and `error`, while the array form needs exactly three
// elements, nulls included. Field names are case-sensitive, so `Id` is ignored like `extra`. An
// empty error stays an empty string and does not turn into a missing one, which matters because an
// execute reply treats it as a failure.
TEST_F(Callback, PayloadsAreReadAsObjectsOrTriplesAndDeliveredWhole) {
  struct Case {
    json payload;
    std::optional<CallbackPayload> delivered;  // nothing: refused with `error`
    std::string error = {};
  };
  const Case cases[] = {
      {{{"id", "req_1"}, {"result", "2"}}, CallbackPayload{"req_1", "2", std::nullopt}},
      {{{"id", "req_1"}, {"result", nullptr}, {"error", nullptr}}, CallbackPayload{"req_1"}},
      {{{"id", "req_1"}}, CallbackPayload{"req_1"}},
      {{{"id", "req_1"}, {"error", ""}}, CallbackPayload{"req_1", std::nullopt, ""}},
      {{{"id", "req_1"}, {"result", "r"}, {"error", "e"}, {"extra", {1, 2}}, {"Id", 5}},
       CallbackPayload{"req_1", "r", "e"}},
      {json::array({"req_1", "r", nullptr}), CallbackPayload{"req_1", "r", std::nullopt}},
      {json::array({"req_1", nullptr, "e"}), CallbackPayload{"req_1", std::nullopt, "e"}},
      {json::array({"req_1", "r"}), std::nullopt,
       kArgs + "invalid length 2, expected struct CallbackPayload with 3 elements"},
      {json::array({"req_1", nullptr, nullptr, nullptr}), std::nullopt,
       kArgs + "invalid length 4, expected fewer elements in array"},
      {json::array({1, nullptr, nullptr}), std::nullopt,
       kArgs + "invalid type: integer `1`, expected a string"},
      {{{"id", "req_1"}, {"result", 5}},
       std::nullopt,
       kArgs + "invalid type: integer `5`, expected a string"},
      {{{"id", "req_1"}, {"error", {{"m", 1}}}},
       std::nullopt,
       kArgs + "invalid type: map, expected a string"},
      {{{"id", nullptr}}, std::nullopt, kArgs + "invalid type: null, expected a string"},
      {{{"result", "x"}}, std::nullopt, kArgs + "missing field `id`"},
      {nullptr, std::nullopt, kArgs + "invalid type: null, expected struct CallbackPayload"},
      {"req_1", std::nullopt,
       kArgs + "invalid type: string \"req_1\", expected struct CallbackPayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Each row plants a fresh request under the same id, so a row can't pass on what an earlier
    // one delivered.
    auto rx = wait_under("req_1");
    auto answer = call(c.payload);
    if (c.delivered) {
      EXPECT_TRUE(answer.ok);
      // The command has no result of its own, so success is answered with JSON null.
      EXPECT_EQ(answer.value, nullptr);
      auto got = rx.try_recv();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), *c.delivered);
      EXPECT_TRUE(state->pending.empty());
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
      // The request keeps waiting for its own time limit.
      EXPECT_EQ(state->pending.count("req_1"), 1u);
      // A refused payload leaves its entry in the map, and this gives the next row an empty one.
      state->pending.clear();
    }
  }
}

TEST_F(Callback, OnlyTheExactIdTakesTheResultAndOnlyOnce) {
  fakes::LogCapture logs;
  auto rx = wait_under("req_1");
  auto empty_rx = wait_under("");
  // Near misses of req_1: another case, a trailing space, a longer id that starts with it, and a
  // shorter one that it starts with.
  for (std::string id : {"REQ_1", "req_1 ", "req_10", "req_"}) {
    auto answer = call({{"id", id}, {"result", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Unknown request ID: " + id);
    EXPECT_TRUE(logs.contains("Received callback for unknown request: " + id, log::Level::Warn));
  }
  // None of the near misses may have sent anything to the real waiter.
  EXPECT_FALSE(rx.try_recv().ok());

  EXPECT_TRUE(call({{"id", "req_1"}, {"result", "first"}}).ok);
  // The first call removed the entry, so the same id is now as unknown as one that was never given
  // out.
  auto second = call({{"id", "req_1"}, {"result", "second"}});
  EXPECT_EQ(second.value, "Unknown request ID: req_1");
  EXPECT_EQ(rx.try_recv().value().result, "first");
  auto lines = logs.messages();
  // Compares whole lines, because a search for this text would also match the earlier line for
  // req_10. Just the second call for req_1 may have logged it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Received callback for unknown request: req_1"),
            1);

  // The empty string is an ordinary key: it reaches the request waiting under it and no other.
  EXPECT_TRUE(call({{"id", ""}}).ok);
  EXPECT_EQ(empty_rx.try_recv().value().id, "");
}

TEST_F(Callback, AGoneWaiterTakesThePayloadSilentlyAndAHostileIdIsLoggedEscaped) {
  fakes::LogCapture logs;
  { auto dropped = wait_under("req_7"); }
  // The receiver is gone, as it was when a client has left, but its sender still sits in the map.
  // The id is therefore known, the page gets a success and the entry is removed.
  auto answer = call({{"id", "req_7"}, {"result", "late"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(state->pending.empty());
  EXPECT_TRUE(logs.messages().empty());

  // A newline followed by text that looks like a log header, which would show up as a second entry
  // if it were written out raw.
  const std::string forged = "x\n[2026-01-01][00:00:00][desktop_lib][ERROR] forged";
  auto refused = call({{"id", forged}});
  // The page gets the id back unchanged; escaping is for the log alone, where the newline becomes
  // a backslash and an n.
  EXPECT_EQ(refused.value, "Unknown request ID: " + forged);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0],
            "Received callback for unknown request: x\\n[2026-01-01][00:00:00][desktop_lib][ERROR] "
            "forged");
}

}  // namespace
}  // namespace desktop::plugins::webdriver
