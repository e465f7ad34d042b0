/*
 * Runs page component commands the way the shell does, without a window: the access check decides
 * first, then the pure handler answers from a ComponentEnv. The tests cover logging, application
 * queries, deep links, path handling and commands that end in their own error. The two shell
 * validators are called directly, since they only decide whether a target may be opened and start
 * nothing. The fixture holds the settings, the grants and the environment that the calls read.
 */
#include <gtest/gtest.h>

#include "context/component_commands.h"
#include "context/deployment.h"
#include "runtime/log.h"

namespace desktop::context {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so a change to env in one test does not reach
// another.
struct Fixture : ::testing::Test {
  ApplicationConfig config = *make_application_config();
  PackageDetails package = *make_package_details();
  AccessAuthority authority = *make_access_authority();
  // Holds pointers to the two members above, so env must not outlive the fixture. The last value
  // is the directory that relative paths resolve against: "x" and "../y" give /home/user/y.
  ComponentEnv env{&config, &package, {}, "/home/user"};

  // How the shell runs a page's component call: the access check first, then the handler.
  Result<json> call(std::string_view key, const json& args, const PageOrigin& origin) {
    auto admitted = check_command(authority, key, {"main", "main", origin, true});
    if (!admitted) return Err(admitted.error());
    // An empty answer means the command is not a pure one. It is turned into an error here so that
    // a test cannot take it for a result.
    auto answer = handle_pure_component_command(env, key, args);
    if (!answer) return Err("shell's own command");
    return std::move(*answer);
  }
};

// Keeps only records with the target "webview", so log lines from other code cannot disturb the
// exact comparison of records. The message is copied into a string of its own, which stays valid
// after write returns.
struct LogRecorder : log::Sink {
  std::vector<std::pair<log::Level, std::string>> records;
  void write(const log::Record& r) override {
    if (r.target == "webview") records.emplace_back(r.level, std::string(r.message));
  }
};

const PageOrigin kProduction =
    PageOrigin::remote("https://" + std::string(deployment::kWebHostProduction) + "/");
const PageOrigin kUnknown = PageOrigin::remote("https://unknown.example/");

TEST_F(Fixture, LogCommandWritesAtThePageLevelAndARefusedCallWritesNothing) {
  auto recorder = std::make_shared<LogRecorder>();
  // The sink list is shared by the whole process, so the recorder is removed again before the
  // checks. The local shared pointer keeps its records readable after that.
  log::add_sink(recorder);
  EXPECT_TRUE(call("plugin:log|log", {{"level", 3}, {"message", "hello"}}, kProduction).ok());
  EXPECT_TRUE(call("plugin:log|log", {{"level", 5}, {"message", "bad"}}, kProduction).ok());
  auto refused = call("plugin:log|log", {{"level", 5}, {"message", "from elsewhere"}}, kUnknown);
  // Refused before the arguments are looked at: malformed ones give the same text.
  auto malformed = call("plugin:log|log", json("not an object"), kUnknown);
  auto bad_level = call("plugin:log|log", {{"level", 9}, {"message", "x"}}, kProduction);
  log::remove_sink(recorder);

  EXPECT_EQ(refused.error(), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(malformed.error(), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(bad_level.error(), "invalid log level 9");
  // Five calls leave two records: level 3 became Info and level 5 became Error, while the two
  // refused calls and the one with level 9 wrote nothing.
  EXPECT_EQ(recorder->records, (std::vector<std::pair<log::Level, std::string>>{
                                   {log::Level::Info, "hello"}, {log::Level::Error, "bad"}}));
}

TEST_F(Fixture, AppQueriesAndDeepLinkAnswerFromTheContext) {
  EXPECT_EQ(*call("plugin:app|name", {}, kProduction), "Kestrum Agorix");
  EXPECT_EQ(*call("plugin:app|version", {}, kProduction), "0.105.0");
  EXPECT_EQ(*call("plugin:app|identifier", {}, kProduction), config.identifier);
  // With no link received the answer is JSON null, not an empty list. Once a link is set, the
  // answer is a list, even for a single one.
  EXPECT_EQ(*call("plugin:deep-link|get_current", {}, kProduction), json(nullptr));
  env.current_deep_links = {"kestrum://meetings/42"};
  EXPECT_EQ(*call("plugin:deep-link|get_current", {}, kProduction),
            json({"kestrum://meetings/42"}));
}

TEST_F(Fixture, GrantedCommandsWithoutMeaningHereAnswerTheirOwnError) {
  auto image = call("plugin:image|from_path", {{"path", "/etc/passwd"}}, kProduction);
  ASSERT_FALSE(image.ok());
  // The access check let this call through, so the error must come from the handler and must not
  // read like a refusal.
  EXPECT_EQ(image.error().find("not allowed by ACL"), std::string::npos);
  EXPECT_NE(image.error().find("local files"), std::string::npos);
  for (auto key : {"plugin:menu|set_as_help_menu_for_nsapp", "plugin:window|set_overlay_icon",
                   "plugin:tray|set_icon_as_template"}) {
    // An exact match on the handler's text also proves that these keys are granted, since a
    // refusal would carry the access check's text instead.
    auto r = call(key, {}, kProduction);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), std::string(key) + " is not supported on Linux");
  }
  // What needs the windowing system is the shell's.
  EXPECT_FALSE(handle_pure_component_command(env, "plugin:window|close", {}));
  EXPECT_FALSE(handle_pure_component_command(env, "plugin:event|listen", {}));
  EXPECT_FALSE(handle_pure_component_command(env, "start_mixed_capture", {}));
}

// The results follow from the text of the paths alone, so none of them has to exist on the test
// machine.
TEST_F(Fixture, PathCommandsAreLexical) {
  struct Case {
    const char* key;
    json args;
    json expected;  // null: an error
  };
  // Joining "/a", "b/../c" and "d.txt" drops "b" together with the ".." after it and gives
  // /a/c/d.txt. In resolve an absolute part replaces the base directory, so "/abs" and "z" give
  // /abs/z. A missing parent or extension is an error, not an empty string.
  for (const auto& c : std::vector<Case>{
           {"plugin:path|join", {{"paths", {"/a", "b/../c", "d.txt"}}}, "/a/c/d.txt"},
           {"plugin:path|join", {{"paths", json::array()}}, "."},
           {"plugin:path|resolve", {{"paths", {"x", "../y"}}}, "/home/user/y"},
           {"plugin:path|resolve", {{"paths", {"/abs", "z"}}}, "/abs/z"},
           {"plugin:path|normalize", {{"path", "/a/./b//c/"}}, "/a/b/c"},
           {"plugin:path|normalize", {{"path", "/"}}, "/"},
           {"plugin:path|is_absolute", {{"path", "/a"}}, true},
           {"plugin:path|is_absolute", {{"path", "a"}}, false},
           {"plugin:path|dirname", {{"path", "/a/b.txt"}}, "/a"},
           {"plugin:path|dirname", {{"path", "b.txt"}}, nullptr},
           {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, "gz"},
           {"plugin:path|extname", {{"path", "/a/b"}}, nullptr},
           {"plugin:path|basename", {{"path", "/a/b.txt"}}, "b.txt"},
           {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
           {"plugin:path|basename", {{"path", "/a/dir/"}}, "dir"},
           {"plugin:path|basename", {{"path", 42}}, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.key) + " " + c.args.dump());
    auto r = call(c.key, c.args, kProduction);
    // Null marks an expected error, so this table cannot describe a command that succeeds with a
    // null answer.
    if (c.expected.is_null()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST_F(Fixture, ShellOpenKeepsToTheOpenPatternAndTheDefaultHandler) {
  EXPECT_EQ(validate_shell_open(config, {{"path", "https://example.com/x"}})->target,
            "https://example.com/x");
  // A null "with" counts as absent; naming a program, as in the refused list below, is an error.
  EXPECT_EQ(validate_shell_open(config, {{"path", "mailto:a@b.c"}, {"with", nullptr}})->target,
            "mailto:a@b.c");
  for (const json& args : std::vector<json>{
           {{"path", "kestrum://meetings/42"}},  // listed in scope 1, still not in the pattern
           {{"path", "file:///etc/passwd"}},
           {{"path", "https://example.com"}, {"with", "firefox"}},
           {{"path", 1}},
           json::object(),
       }) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(validate_shell_open(config, args).ok());
  }
}

TEST_F(Fixture, ShellExecuteRunsOnlyTheOpenerOnAnAdmittedTarget) {
  // The scope comes from a real access check, so the validator is tested against the values
  // actually granted to this origin.
  auto admitted =
      check_command(authority, "plugin:shell|execute", {"main", "main", kProduction, true});
  ASSERT_TRUE(admitted.ok());
  // Refers into admitted, which therefore has to stay alive for the rest of the test.
  const ScopeValues& scope = admitted->scope;
  auto ok =
      validate_shell_execute(config, scope, {{"program", "open"}, {"args", {"https://x.y/"}}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->target, "https://x.y/");
  // The program must be exactly the name "open", not a path ending in it, and it takes exactly one
  // argument, which must be an admitted target. A second argument is refused even when the first
  // is fine.
  for (const json& args : std::vector<json>{
           {{"program", "sh"}, {"args", {"-c", "id"}}},
           {{"program", "/usr/bin/open"}, {"args", {"https://x.y/"}}},
           {{"program", "open"}, {"args", {"--help"}}},
           {{"program", "open"}, {"args", {"https://x.y/", "file:///etc/passwd"}}},
           {{"program", "open"}, {"args", {"file:///etc/passwd"}}},
           {{"program", "open"}, {"args", json::array()}},
           {{"program", "open"}},
       }) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(validate_shell_execute(config, scope, args).ok());
  }
  // A denied entry of the same name wins over the allowed one.
  ScopeValues denied = scope;
  // The arguments below are the ones accepted above, so the denied entry alone causes the refusal.
  // The change is made on a copy, which leaves scope as granted.
  denied.denied.push_back({{"name", "open"}});
  EXPECT_FALSE(
      validate_shell_execute(config, denied, {{"program", "open"}, {"args", {"https://x.y/"}}})
          .ok());
  // Without scope values nothing runs.
  EXPECT_FALSE(
      validate_shell_execute(config, {}, {{"program", "open"}, {"args", {"https://x.y/"}}}).ok());
}

}  // namespace
}  // namespace desktop::context
