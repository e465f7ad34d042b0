// The updater against the fake service: the request it sends, how it judges each answer, the
// manifest rules and the choice of the platform entry.
#include "app_updates/updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_updates/app_updates.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_update_target.h"
#include "fakes/coroutine_runner.h"

using desktop::records::UpdateMetadata;

namespace desktop::app_updates {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using log::Level;

// These are two log targets, one for the component and one for the flow. `lines()` matches a
// target by equality, so although the second string is a prefix of the first, a component line is
// never counted as a flow line.
constexpr std::string_view kComponent = "desktop_lib::app_updates::updater";
constexpr std::string_view kFlow = "desktop_lib::app_updates";

Reply answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Joins JSON by hand: `rest` is raw members without outer braces or a leading comma, and nothing
// is escaped. An empty `rest` leaves the comma out, so `manifest("0.104.0", "")` gives
// `{"version":"0.104.0"}`, which is still valid JSON.
std::string manifest(const std::string& version, const std::string& rest) {
  return R"({"version":")" + version + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// A complete platform entry. Tests recognise it in the result by its `k.zip` address.
const std::string kEntry = R"({"url":"https://downloads.example.test/k.zip","signature":"c2ln"})";

// Each test gets its own running service, log capture and update target. The target is shared with
// every updater made here, so a test can change it between two checks and the next check sees the
// change. Logs are captured from Debug up because many of the expected lines are written at that
// level.
struct Updater : ::testing::Test {
  fakes::FakeService service;
  test::CoroutineRunner runner;
  fakes::LogCapture logs{Level::Debug};
  std::shared_ptr<platform::fake::FakeUpdateTarget> target =
      std::make_shared<platform::fake::FakeUpdateTarget>();

  // An `ASSERT_` macro cannot be used in a constructor, since it returns from the function, so a
  // service that fails to start is recorded with `EXPECT_TRUE` and the test body still runs.
  Updater() { EXPECT_TRUE(service.start()); }

  // The three placeholders stay unfilled here; filling them is part of what is tested. The user
  // agent must be built before `version` is moved into the config, or it could end in an empty
  // version.
  UpdaterConfig config(std::string version = "0.105.0") {
    UpdaterConfig c;
    c.endpoints = {service.api_base() + "/update/{{target}}/{{arch}}/{{current_version}}"};
    c.pubkey = "cHVia2V5";
    c.user_agent = "kestrum-updater/" + version;
    c.current_version = std::move(version);
    return c;
  }
  // Every check makes a new updater, so nothing an updater holds carries over from one check to
  // the next. A failure to create one arrives through the same result as a failed request.
  CheckResult check(UpdaterConfig c) { return runner.run(make_http_updater(c, target)->check()); }
  CheckResult check() { return check(config()); }
  // The path is relative to the service's API base, which adds the `/api` seen in recorded
  // requests. The wildcard stands for the version, so the same script answers whatever version the
  // config carries.
  void offer(Reply reply) { service.script("GET", "/update/windows/x86_64/*", std::move(reply)); }
  void offer(const std::string& body) { offer(answer(200, body)); }

  // Returns the messages of one target in the order they were logged. Without a level, entries of
  // every level are taken.
  std::vector<std::string> lines(std::string_view target_name, std::optional<Level> level) const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.target == target_name && (!level || e.level == *level)) out.push_back(e.message);
    return out;
  }
};

TEST_F(Updater, AsksForJsonAtTheFilledPathWithItsOwnUserAgent) {
  offer(answer(204, ""));
  auto none = check();
  ASSERT_TRUE(none.ok());
  // There are two layers to read: the outer result says whether the check worked, the inner
  // optional whether an update was found. A 204 is a success with an empty optional.
  EXPECT_FALSE(none->has_value());
  auto sent = service.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "GET");
  EXPECT_EQ(sent->target, "/api/update/windows/x86_64/0.105.0");
  EXPECT_EQ(sent->header("accept"), "application/json");
  EXPECT_EQ(sent->header("user-agent"), "kestrum-updater/0.105.0");
  EXPECT_EQ(sent->body, "");

  // "+" of build metadata goes percent-encoded, so the endpoint does not read it as a blank.
  ASSERT_TRUE(check(config("0.105.0+b.7")).ok());
  EXPECT_EQ(service.last_request()->target, "/api/update/windows/x86_64/0.105.0%2Bb.7");
}

TEST(UpdaterEndpoint, PlaceholdersAreFilledInBothSpellingsAndTheKindOnlyWhereAsked) {
  platform::UpdateIdentity id{"windows", "x86_64", "nsis"};
  // Braces written as `%7B%7B` and `%7D%7D` count as placeholders just like plain ones. The
  // version is percent-encoded as it goes in: `+` becomes `%2B` and the control byte `\x01`
  // becomes `%01`. The installer kind is absent from the result because this address has no
  // placeholder for it.
  EXPECT_EQ(
      fill_endpoint("https://h/api/update/%7B%7Btarget%7D%7D/{{arch}}/%7B%7Bcurrent_version%7D%7D",
                    "1.0.0+x\x01", id),
      "https://h/api/update/windows/x86_64/1.0.0%2Bx%01");
  // A placeholder that occurs twice is filled at both places.
  EXPECT_EQ(fill_endpoint("https://h/{{bundle_type}}/{{target}}-{{target}}", "1.0.0", id),
            "https://h/nsis/windows-windows");
  // The more specific key comes first, and that order decides which manifest entry is taken when
  // both are present.
  EXPECT_EQ(platform_candidates(id),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  // An installer kind of `unknown` adds no key of its own, so only the plain one is left and no
  // lookup for `windows-x86_64-unknown` takes place.
  id.installer_kind = "unknown";
  EXPECT_EQ(platform_candidates(id), (std::vector<std::string>{"windows-x86_64"}));
}

// Each answer with the component's own line and the flow's classified one.
TEST_F(Updater, EachAnswerGivesItsLinesAndFailureKind) {
  // Starting a service and stopping it again yields a well-formed address at which nothing listens
  // any more, so the connection is refused rather than timed out.
  fakes::FakeService closed;
  ASSERT_TRUE(closed.start());
  std::string refused_endpoint =
      closed.api_base() + "/update/{{target}}/{{arch}}/{{current_version}}";
  closed.stop();

  // `setup` is a function, not a ready config, because it also scripts the service and must run
  // after the loop has cleared the previous case's scripts. An empty `component_line` means that
  // line is not checked. The texts are compared as prefixes, since what follows them comes from
  // the parser or the network layer.
  struct Case {
    std::string name;
    std::function<UpdaterConfig()> setup;
    std::string component_line;
    Level component_level;
    std::optional<std::string> message;  // none: success without update
    std::string flow_line;
    Level flow_level;
  };
  const std::vector<Case> cases = {
      {"204",
       [&] {
         offer(answer(204, ""));
         return config();
       },
       "update endpoint returned 204 No Content", Level::Debug, std::nullopt, "", Level::Debug},
      {"500",
       [&] {
         offer(answer(500, R"({"error":"down"})"));
         return config();
       },
       "update endpoint did not respond with a successful status code", Level::Error,
       "Could not fetch a valid release JSON from the remote",
       "Update check failed: Updater(NoRelease)", Level::Error},
      {"200 not JSON",
       [&] {
         // A 200 whose body is not JSON counts as a failed request with a body error, not as a
         // manifest error. The expected texts end just before the parser's own words.
         offer(answer(200, "<html>maintenance</html>"));
         return config();
       },
       "", Level::Error,
       "request to " + service.api_base() +
           "/update/windows/x86_64/0.105.0 failed: error decoding response body: ",
       "Update check failed (request error): HttpError { kind: Body, url: \"" + service.api_base() +
           "/update/windows/x86_64/0.105.0\", cause: \"error decoding response body: ",
       Level::Error},
      {"refused",
       [&] {
         auto c = config();
         c.endpoints = {refused_endpoint};
         return c;
       },
       "failed to check for updates: request to " + closed.api_base(), Level::Error,
       "request to " + closed.api_base(), "Update check skipped (network unavailable): request to ",
       Level::Debug},
      {"stall",
       [&] {
         offer(answer(204, ""));
         // The scripted 204 is held back, so the request connects but gets no answer until the
         // one-second stall limit ends it. The outcome is classed with the refused connection: an
         // error line from the component, but only a debug line from the flow.
         service.hold(true);
         auto c = config();
         c.stall_limit = 1s;
         return c;
       },
       "failed to check for updates: request to " + service.api_base(), Level::Error,
       "request to " + service.api_base(),
       "Update check skipped (network unavailable): request to ", Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs are cleared for each case because the count of flow lines below must cover this case
    // alone.
    logs.clear();
    service.clear_scripts();
    auto result = check(c.setup());
    // The hold is released before any assertion is made, so the next case finds a service that
    // answers again.
    service.hold(false);
    if (!c.component_line.empty()) {
      bool found = false;
      for (const auto& line : lines(kComponent, c.component_level))
        found = found || line.starts_with(c.component_line);
      EXPECT_TRUE(found) << c.component_line;
    }
    if (!c.message) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with(*c.message)) << result.error().message();
    // The check does not write the flow's line itself; this call classifies the error and logs it.
    // Exactly one line is therefore expected at the given level.
    log_check_failure(AppUpdateError::of(result.error()));
    auto flow = lines(kFlow, c.flow_level);
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_TRUE(flow[0].starts_with(c.flow_line)) << flow[0];
    // A quiet skip stays quiet: nothing of the flow at error or info.
    if (c.flow_level == Level::Debug) {
      EXPECT_TRUE(lines(kFlow, Level::Error).empty());
      EXPECT_TRUE(lines(kFlow, Level::Info).empty());
    }
  }
}

TEST_F(Updater, ANewerManifestBecomesTheUpdateObject) {
  offer(
      manifest("v0.106.0", R"("notes":"Faster\nstart","pub_date":"2025-03-04T21:30:15.250+02:00",)"
                           R"("platforms":{"windows-x86_64-nsis":)" +
                               kEntry + "}"));
  auto found = check();
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  // `*found` is the optional and `**found` the update in it. The reference stays valid only as
  // long as `found` lives.
  const Update& u = **found;
  // The leading `v` is stripped from the version, while the kept manifest further down still has
  // the text as it was sent.
  EXPECT_EQ(u.version, "0.106.0");
  EXPECT_EQ(u.current_version, "0.105.0");
  EXPECT_EQ(u.download_url, "https://downloads.example.test/k.zip");
  EXPECT_EQ(u.signature, "c2ln");
  EXPECT_EQ(u.target, "windows");
  EXPECT_EQ(u.pubkey, "cHVia2V5");
  EXPECT_EQ(u.manifest["version"], "v0.106.0");
  // The date is rewritten without changing the moment or the offset:
  // `2025-03-04T21:30:15.250+02:00` becomes `2025-03-04 21:30:15.25 +02:00:00`, with the trailing
  // zero of the fraction dropped and seconds added to the offset.
  EXPECT_EQ(metadata_of(u), (UpdateMetadata{"0.106.0", "0.105.0",
                                            "2025-03-04 21:30:15.25 +02:00:00", "Faster\nstart"}));
  auto debug = lines(kComponent, Level::Debug);
  // The filled address is the first debug line, logged ahead of any line about the platform
  // search.
  EXPECT_EQ(debug.front(),
            "checking for updates " + service.api_base() + "/update/windows/x86_64/0.105.0");
}

TEST_F(Updater, PlatformEntriesAreLookedUpByExactKeyInCandidateOrder) {
  struct Case {
    std::string name;
    std::string rest;
    std::optional<std::string> url;  // none: the check fails with `error`
    std::string error;
  };
  // Its address differs from that of `kEntry`, so the address in the result tells which of two
  // entries was chosen.
  const std::string other =
      R"({"url":"https://downloads.example.test/other.zip","signature":"b3RoZXI="})";
  // The `first key wins` case lists the plain key before the one with the kind and still gets the
  // latter, so the candidate order counts and not the manifest's. `Windows-x86_64` does not match
  // because letter case matters. Without a `platforms` object the top-level address and signature
  // are used, and both are required.
  const std::vector<Case> cases = {
      {"second key only", R"("platforms":{"windows-x86_64":)" + kEntry + "}",
       "https://downloads.example.test/k.zip", ""},
      {"first key wins",
       R"("platforms":{"windows-x86_64":)" + other + R"(,"windows-x86_64-nsis":)" + kEntry + "}",
       "https://downloads.example.test/k.zip", ""},
      {"no key matches",
       R"("platforms":{"Windows-x86_64":)" + kEntry + R"(,"linux-x86_64":)" + kEntry + "}",
       std::nullopt,
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found "
       "in the response `platforms` object"},
      {"top level", R"("url":"https://downloads.example.test/top.zip","signature":"dG9w")",
       "https://downloads.example.test/top.zip", ""},
      {"top level without url", R"("signature":"dG9w")", std::nullopt,
       "the `url` field was not set on the updater response"},
      {"top level without signature", R"("url":"https://downloads.example.test/top.zip")",
       std::nullopt, "the `signature` field was not set on the updater response"},
      {"entry without signature",
       R"("platforms":{"windows-x86_64":{"url":"https://d.test/k.zip"}})", std::nullopt,
       "missing field `signature`"},
      {"relative url", R"("url":"/k.zip","signature":"dG9w")", std::nullopt,
       "invalid value for `url`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_scripts();
    logs.clear();
    offer(manifest("0.106.0", c.rest));
    auto result = check();
    if (c.url) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->download_url, *c.url);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    }
  }
  // The search lines name both keys, in order, when the first is missing.
  service.clear_scripts();
  // The loop's last case left its own lines behind, and the comparison below expects exactly two
  // searches.
  logs.clear();
  offer(manifest("0.106.0", R"("platforms":{"windows-x86_64":)" + kEntry + "}"));
  ASSERT_TRUE(check().ok());
  std::vector<std::string> searches;
  for (const auto& line : lines(kComponent, Level::Debug))
    if (line.starts_with("Searching")) searches.push_back(line);
  EXPECT_EQ(searches, (std::vector<std::string>{
                          "Searching for updater target 'windows-x86_64-nsis' in release data",
                          "Searching for updater target 'windows-x86_64' in release data"}));
}

TEST_F(Updater, ManifestFieldsAndTheVersionRule) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> version;  // the update found; empty text: none offered
    std::string error;
  };
  const std::string top = R"("url":"https://d.test/k.zip","signature":"c2ln")";
  // `name` stands in for `version`, so giving both is a duplicate even when the values agree.
  // Every leading `v` goes, which makes `vv0.105.0` equal to the running version. Build metadata
  // does count: `0.105.0+hotfix` is offered to a client at `0.105.0`. A version needs three parts,
  // so `0.106` is refused, and a date must exist in the calendar, so 30 February is refused.
  const std::vector<Case> cases = {
      {"name for version", R"({"name":"0.107.0",)" + top + "}", "0.107.0", ""},
      {"both", R"({"name":"0.107.0","version":"0.107.0",)" + top + "}", std::nullopt,
       "duplicate field `version`"},
      {"repeated version", R"({"version":"0.107.0","version":"0.108.0",)" + top + "}", std::nullopt,
       "duplicate field `version`"},
      {"neither", "{" + top + "}", std::nullopt, "missing field `version`"},
      {"same version", manifest("0.105.0", top), "", ""},
      {"same with v", manifest("vv0.105.0", top), "", ""},
      // Not newer: the missing platform entry is never looked at.
      {"older without entry", manifest("0.104.0", R"("platforms":{})"), "", ""},
      {"older without platforms or url", manifest("0.104.0", ""), "", ""},
      {"same without signature", manifest("0.105.0", R"("url":"https://d.test/k.zip")"), "", ""},
      {"build of the running version", manifest("0.105.0+hotfix", top), "0.105.0+hotfix", ""},
      {"bad version", manifest("0.106", top), std::nullopt, "unexpected version form"},
      {"bad date", manifest("0.106.0", R"("pub_date":"2025-02-30T00:00:00Z",)" + top), std::nullopt,
       "invalid value for `pub_date`: "},
      {"not an object", "[1,2]", std::nullopt, "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_scripts();
    logs.clear();
    offer(c.body);
    auto result = check();
    if (c.version) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      // An empty expected text turns into `false` here: the check must succeed and yet offer
      // nothing.
      EXPECT_EQ(result->has_value(), !c.version->empty());
      if (result->has_value()) {
        EXPECT_EQ((*result)->version, *c.version);
      }
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, UpdaterError::Kind::Manifest);
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      // A manifest failure is logged once, with the same message the caller receives.
      auto errors = lines(kComponent, Level::Error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "failed to deserialize update response: " + result.error().message());
    }
  }
}

TEST_F(Updater, CreationFailuresComeBeforeAnyRequest) {
  auto none = config();
  // With no endpoint there is nothing to ask, and the check reports this as an error instead of as
  // no update.
  none.endpoints.clear();
  auto no_endpoint = check(none);
  ASSERT_FALSE(no_endpoint.ok());
  EXPECT_EQ(no_endpoint.error().message(), "Updater does not have any endpoints set.");

  target->executable_error = "No such file or directory";
  auto lost = check();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "No such file or directory");
  EXPECT_EQ(lost.error().debug(), R"(ExecutableLocation("No such file or directory"))");

  // The earlier error has to be cleared, or it would be reported again and hide the failure tested
  // next. With `/` as the executable, no extract path can be worked out.
  target->executable_error.reset();
  target->executable = "/";
  auto nowhere = check();
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().message(), "Failed to determine updater package extract path.");
  // The service has recorded requests since the test began, so an empty list covers all three
  // failures at once.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace desktop::app_updates
