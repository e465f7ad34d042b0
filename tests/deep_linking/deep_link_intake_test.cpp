// Links at start-up (buffered for the page, at most one) and while running (published, with a
// focus request), through the shell's deep-link component over a scripted source.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "deep_linking/pending_links.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_deep_link_source.h"
#include "platform/fake/fake_platform.h"
#include "services/event_bus/event_bus.h"
#include "shell/app.h"
#include "shell/deep_link_component.h"

namespace desktop::deep_linking {
namespace {

using nlohmann::json;
using records::AppEvent;
using records::DeepLinkAuthCallback;
using records::DeepLinkNavigation;

// Links enter here in two ways: init() reads the source's start-up arguments and leaves a usable
// link in a pending slot, while launch() on the source sends later ones to the bus and the page.
// The fixture manages the component, a recording bus and both slots on one app, and each test sets
// the source up before it calls init(). kSecret is planted in codes and other query values, and
// the fixture's destructor looks for it in the log lines captured by then.
constexpr std::string_view kSecret = "s3cr3t-c0de";

// Keeps events in the order they were published, so tests can count and index them. No test here
// reads through a subscription, hence the null one.
class RecordingBus : public services::event_bus::EventBus {
 public:
  // The event is recorded before the answer is given, so a test can see what was published even
  // when `subscribed` is false.
  bool publish(AppEvent event) override {
    published.push_back(std::move(event));
    return subscribed;
  }
  std::unique_ptr<services::event_bus::EventSubscription> subscribe() override { return nullptr; }
  std::vector<AppEvent> published;
  bool subscribed = true;
};

// `logs` is declared first, so it captures from Trace up before the platform and the app are
// built, and it is destroyed after them.
struct Intake : ::testing::Test {
  fakes::LogCapture logs{log::Level::Trace};
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {"prog"}, "/tmp"}};
  std::shared_ptr<platform::fake::FakeDeepLinkSource> source =
      std::make_shared<platform::fake::FakeDeepLinkSource>();
  std::vector<json> page_events;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<PendingDeepLink> links = std::make_shared<PendingDeepLink>();
  std::shared_ptr<PendingAuthCallback> callbacks = std::make_shared<PendingAuthCallback>();

  // Everything is managed but init() is left to the tests, because `startup` or `startup_error`
  // must be set on the source before it runs.
  Intake() {
    app.manage(std::make_shared<shell::DeepLinkComponent>(
        source, [this](std::string_view event, const json& payload) {
          EXPECT_EQ(event, "deep-link://new-url");
          page_events.push_back(payload);
        }));
    // Managed as the interface type; `bus` keeps the concrete pointer to the same object, through
    // which tests read `published` and set `subscribed`.
    app.manage(std::shared_ptr<services::event_bus::EventBus>(bus));
    app.manage(links);
    app.manage(callbacks);
  }
  // Runs after the test body while `logs` is still alive, so a code logged at any captured level
  // fails the test that caused it.
  ~Intake() override {
    for (const auto& line : logs.messages())
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  // Returns the fake's own view, whose recorded calls and `refuse_focus` the tests use. EXPECT is
  // used because gtest's ASSERT macros need a function returning void.
  platform::fake::FakeWebView& open_main() {
    shell::WindowConfig config;
    config.label = "main";
    EXPECT_TRUE(app.create_window(config).ok());
    return *fakes.web_views->view("main");
  }
  // Matches level and target exactly and keeps the order, so a test can compare the whole list
  // without lines of other components disturbing it.
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.level == level && e.target == "desktop_lib::deep_linking") out.push_back(e.message);
    return out;
  }
  // `extra` is appended as it stands, so a further parameter must bring its own ampersand, as in
  // "&exchange_challenge=ch".
  std::string code_url(std::string extra = "") const {
    return "kestrum://auth/callback?code=" + std::string(kSecret) + extra;
  }
};

TEST_F(Intake, ColdStartBuffersTheFirstUsableLinkOnly) {
  // Both slots and the warnings are compared in full: nullopt demands an empty slot, and an empty
  // list demands that nothing was warned about.
  struct Case {
    std::vector<std::string> arguments;
    std::optional<json> link;
    std::optional<json> callback;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, {}},
      {{code_url("&exchange_challenge=ch")},
       std::nullopt,
       json{{"code", kSecret}, {"exchangeChallenge", "ch"}},
       {}},
      {{code_url()}, std::nullopt, json{{"code", kSecret}, {"exchangeChallenge", nullptr}}, {}},
      // The later sign-in callback is never examined.
      {{"https://example.com/x", "--flag", "kestrum://app/m/1?tab=a#b", code_url()},
       json{{"path", "/m/1"}, {"queryString", "tab=a"}, {"fragment", "b"}},
       std::nullopt,
       {}},
      {{"kestrum://auth/callback?state=" + std::string(kSecret), "kestrum://app/x"},
       json{{"path", "/x"}, {"queryString", nullptr}, {"fragment", nullptr}},
       std::nullopt,
       {"Cold-start auth callback missing code parameter: kestrum://auth/callback"}},
      {{"kestrum:/app/x?code=" + std::string(kSecret),
        "kestrum://auth/callback?code=", "kestrum://nowhere"},
       std::nullopt,
       std::nullopt,
       {"Cold-start deep link has /app/ path but no host, skipping: kestrum:/app/x",
        "Cold-start auth callback missing code parameter: kestrum://auth/callback"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    source->startup = c.arguments;
    // Each row gets its own app and slots, so a link buffered by one row cannot satisfy the next.
    // The source and the bus are shared.
    shell::App fresh{fakes.bundle(), shell::AppOptions{"com.example.test", {"prog"}, "/tmp"}};
    auto component = std::make_shared<shell::DeepLinkComponent>(source, nullptr);
    fresh.manage(component);
    fresh.manage(std::shared_ptr<services::event_bus::EventBus>(bus));
    auto link_slot = std::make_shared<PendingDeepLink>();
    auto callback_slot = std::make_shared<PendingAuthCallback>();
    fresh.manage(link_slot);
    fresh.manage(callback_slot);
    ASSERT_TRUE(init(fresh).ok());

    auto link = link_slot->take();
    auto callback = callback_slot->take();
    // Parsing the dump back into plain json, which sorts object keys, makes this a comparison of
    // content only; the order of keys is checked on the text in the next test.
    EXPECT_EQ(link ? std::optional<json>(json::parse(to_json(*link).dump())) : std::nullopt,
              c.link);
    EXPECT_EQ(callback ? std::optional<json>(json::parse(to_json(*callback).dump())) : std::nullopt,
              c.callback);
    EXPECT_EQ(lines(log::Level::Warn), c.warnings);
    auto infos = lines(log::Level::Info);
    // A start without arguments must not log at any level. Otherwise the detection line has to
    // come first among the Info lines, before any line about buffering.
    if (c.arguments.empty()) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      ASSERT_FALSE(infos.empty());
      EXPECT_TRUE(infos[0].starts_with("Cold-start deep link detected (")) << infos[0];
    }
    // Start-up links go to the slots only. As the bus is shared by the rows, one event from any
    // earlier row would show here too.
    EXPECT_TRUE(bus->published.empty());
  }
}

// Compares the dumped text, since sorted keys would put "fragment" before "path". An absent part
// is written as null, not left out.
TEST_F(Intake, AnswersKeepTheirDeclaredKeyOrder) {
  EXPECT_EQ(to_json(AppLink{"/p", std::nullopt, "f"}).dump(),
            R"({"path":"/p","queryString":null,"fragment":"f"})");
  EXPECT_EQ(to_json(AuthCallback{"c", "e"}).dump(), R"({"code":"c","exchangeChallenge":"e"})");
}

// Of three arguments one parses as a URL, hence "1 URL(s)". The others are logged by size instead
// of content: "not a url" is 9 bytes.
TEST_F(Intake, ColdStartCountsOnlyArgumentsThatAreUrls) {
  source->startup = {"--flag", "not a url", "kestrum://app/x"};
  ASSERT_TRUE(init(app).ok());
  EXPECT_TRUE(logs.contains("Cold-start deep link detected (1 URL(s)), buffering for frontend"));
  EXPECT_TRUE(logs.contains("Buffered cold-start deep link for frontend: /x"));
  EXPECT_TRUE(links->take());
  EXPECT_TRUE(logs.contains("(unparseable, 9 bytes)", log::Level::Debug));
}

// The source's error comes back unchanged. The launch afterwards carries a link that would be
// published as /x had init() registered its listener.
TEST_F(Intake, SourceFailureFailsInitAndInstallsNoListener) {
  source->startup_error = "registry unavailable";
  auto status = init(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "registry unavailable");
  open_main();
  source->launch({"prog", "kestrum://app/x"});
  EXPECT_TRUE(bus->published.empty());
}

// Built without the fixture, whose constructor always manages a bus.
TEST(IntakeWithoutBus, FailsBeforeBufferingOrListening) {
  fakes::LogCapture logs;
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {"prog"}, "/tmp"}};
  auto source = std::make_shared<platform::fake::FakeDeepLinkSource>();
  source->startup = {"kestrum://app/x"};
  app.manage(std::make_shared<shell::DeepLinkComponent>(source, nullptr));
  auto links = std::make_shared<PendingDeepLink>();
  app.manage(links);
  auto status = init(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "EventBus must be managed before deep_linking::init() is called");
  EXPECT_TRUE(logs.contains("EventBus not found in app state during deep_linking::init()",
                            log::Level::Error));
  // Zero queries show that the bus is checked before the source is asked, so the waiting link is
  // neither read nor buffered.
  EXPECT_EQ(source->startup_queries, 0);
  EXPECT_FALSE(links->take());
}

// One launch carries a callback without a code, an app link and a good callback. The first is
// logged as an error and passed over, the second is published, and the third is not, because
// handling ends at the first usable link.
TEST_F(Intake, RunningLinksArePublishedWithOneFocusRequest) {
  auto& view = open_main();
  ASSERT_TRUE(init(app).ok());
  // A stray argument beside the links does not drop them.
  ASSERT_TRUE(source->launch({"prog", "--flag", "kestrum://auth/callback?x=" + std::string(kSecret),
                              "kestrum://app/m/2?tab=b", code_url()}));

  ASSERT_EQ(bus->published.size(), 1u);
  EXPECT_EQ(std::get<DeepLinkNavigation>(bus->published[0]),
            (DeepLinkNavigation{"/m/2", "tab=b", std::nullopt}));
  EXPECT_EQ(view.calls, (std::vector<std::string>{"request_focus"}));
  EXPECT_EQ(lines(log::Level::Error),
            (std::vector<std::string>{"Failed to handle auth callback: deep link missing code "
                                      "query parameter: kestrum://auth/callback"}));
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{
                "Extracted app path from deep link: /m/2",
                "📡 Published DeepLinkNavigation event to EventBus for path: /m/2"}));
  EXPECT_TRUE(logs.contains("Successfully handled app deep link", log::Level::Debug));
  // The log names the path /m/2 but not the query.
  EXPECT_FALSE(logs.contains("tab=b"));
  // Pages get the same event, the stray argument left out.
  ASSERT_EQ(page_events.size(), 1u);
  // Of five arguments, "prog" and "--flag" are dropped and three links remain. The page gets all
  // three, including those that were not published.
  EXPECT_EQ(page_events[0].size(), 3u);
  EXPECT_FALSE(links->take());
  EXPECT_FALSE(callbacks->take());
}

// publish() answers false here, yet the event is recorded and nothing is logged as a warning or
// error. The app link after the callback is not published, so the count stays at one.
TEST_F(Intake, RunningSignInPublishesEvenWithoutSubscriberOrWindow) {
  ASSERT_TRUE(init(app).ok());
  bus->subscribed = false;
  // No main window: the focus request is skipped without a line.
  source->launch({"prog", code_url("&exchange_challenge=ch"), "kestrum://app/x"});
  ASSERT_EQ(bus->published.size(), 1u);
  EXPECT_EQ(std::get<DeepLinkAuthCallback>(bus->published[0]),
            (DeepLinkAuthCallback{std::string(kSecret), "ch"}));
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{"Extracted code from deep link (exchange_challenge present: "
                                      "true)",
                                      "📡 Published DeepLinkAuthCallback event to EventBus"}));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  EXPECT_TRUE(lines(log::Level::Error).empty());

  // A refused focus request is ignored as well.
  auto& view = open_main();
  // The count rising to two shows that a refused focus does not hold back the event.
  view.refuse_focus = true;
  source->launch({"prog", code_url()});
  EXPECT_EQ(bus->published.size(), 2u);
  EXPECT_FALSE(callbacks->take());
}

// Calls the handler directly, without init(), to give it payloads of any shape. One bad element
// rejects the whole array, even when a usable link stands before it.
TEST_F(Intake, PayloadsThatAreNotArraysOfUrlsAreIgnoredSilently) {
  auto& view = open_main();
  const std::vector<json> payloads = {
      json::object(), json("kestrum://app/x"), json::array({"kestrum://app/x", 1}),
      json::array({"kestrum://app/x", "no url"}), json::array({"kestrum://app/x", nullptr})};
  for (const auto& payload : payloads) {
    logs.clear();
    handle_deep_link_urls(app, *bus, payload);
    EXPECT_TRUE(logs.messages().empty()) << payload.dump();
  }
  EXPECT_TRUE(bus->published.empty());
  EXPECT_TRUE(view.calls.empty());
  // An empty array is an array: only the listing line.
  handle_deep_link_urls(app, *bus, json::array());
  EXPECT_EQ(logs.messages().size(), 1u);
}

// Without a URL among the arguments the page is not even sent an empty list.
TEST_F(Intake, LaunchesWithoutLinksSendNothing) {
  ASSERT_TRUE(init(app).ok());
  source->launch({"prog"});
  source->launch({"prog", "--flag"});
  EXPECT_TRUE(page_events.empty());
  EXPECT_TRUE(bus->published.empty());
}

}  // namespace
}  // namespace desktop::deep_linking
