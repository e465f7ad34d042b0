// Runs the component page scripts in node against a stand-in of the global interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "context/access_authority.h"
#include "context/component_commands.h"
#include "context/deployment.h"
#include "context/page_scripts.h"

namespace desktop::context {
namespace {

using nlohmann::json;

// Loads scripts 2..9 into a fresh window object, once without and once with the global
// interface, calls every function the web application relies on and prints what happened.
constexpr std::string_view kHarness = R"JS(
const fs = require("fs");
const vm = require("vm");
const scripts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const G = process.argv[3];

function runAll(window) {
  const context = vm.createContext({ window, console, Error, Object, JSON, Promise, String });
  for (const s of scripts) vm.runInContext(s, context);
}

const bare = {};
runAll(bare);
const untouched = Object.getOwnPropertyNames(bare).length === 0;

const calls = [];
const listens = [];
const global = {
  core: { invoke: (cmd, args) => { calls.push(cmd); return Promise.resolve(null); } },
  event: { listen: (event, handler) => { listens.push(event); return Promise.resolve(() => {}); } },
};
const window = {};
window[G] = global;
runAll(window);

const props = {};
for (const name of ["deepLink", "dialog", "log", "opener", "os", "shell", "store", "updater"]) {
  const d = Object.getOwnPropertyDescriptor(global, name);
  props[name] = !!d && !d.writable && !d.enumerable && !d.configurable;
}

function used(fn) {
  calls.length = 0;
  listens.length = 0;
  const value = fn();
  return { calls: calls.slice(), listens: listens.slice(), value: typeof value === "string" ? value : null };
}
const g = global;
const uses = {
  "deepLink.getCurrent": used(() => g.deepLink.getCurrent()),
  "deepLink.onOpenUrl": used(() => g.deepLink.onOpenUrl(() => {})),
  "log.info": used(() => g.log.info("hi")),
  "log.attachConsole": used(() => g.log.attachConsole()),
  "shell.open": used(() => g.shell.open("https://example.com")),
  "shell.execute": used(() => g.shell.Command.create("open", ["https://example.com"]).execute()),
  "os.platform": used(() => g.os.platform()),
  "os.eol": used(() => g.os.eol()),
  "os.hostname": used(() => g.os.hostname()),
  "updater.check": used(() => g.updater.check()),
  "dialog.message": used(() => g.dialog.message("hi")),
  "dialog.open": used(() => g.dialog.open()),
  "opener.openUrl": used(() => g.opener.openUrl("https://example.com")),
  "store.load": used(() => g.store.load("settings.json")),
};
try { g.log = null; delete g.log; } catch (e) {}
const reassigned = g.log === null || g.log === undefined;
console.log(JSON.stringify({ untouched, props, uses, reassigned, enumerable: Object.keys(g) }));
)JS";

// Returns what the command writes to standard output; its error output goes to the test's own. The
// exit status is not looked at, so callers judge by the text, and a shell that cannot be started
// gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the command to end as well as closing the pipe.
  pclose(p);
  return out;
}

TEST(PageScripts, NineScriptsInTableOrderWithTheBridgeFirst) {
  auto table = make_page_scripts("/* bridge */", os_info());
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table[0], "/* bridge */");
  // Slot 0 is the bridge, so script i belongs to component i - 1: table[1] goes with the first
  // entry of kComponentScripts and table[8] with the eighth.
  for (std::size_t i = 1; i < 9; ++i) {
    EXPECT_NE(table[i].find(std::string("window.") + std::string(kGlobalInterface)),
              std::string::npos);
    EXPECT_NE(table[i].find('"' + std::string(kComponentScripts[i - 1].second) + '"'),
              std::string::npos);
  }
}

// The harness swaps the real interface for one that only notes command and event names, then
// prints a single JSON object. This test reads that object and puts the noted command names to the
// real access check, which ties the scripts to the grants.
TEST(PageScripts, ComponentObjectsAttachOnlyToTheGlobalInterface) {
  // The shell prints a path when it finds node and nothing otherwise, so a machine without it
  // skips the test instead of failing.
  if (run("command -v node").empty()) GTEST_SKIP() << "node is not installed";
  auto dir = std::filesystem::path(::testing::TempDir()) / "page_scripts_test";
  std::filesystem::create_directories(dir);
  auto table = make_page_scripts("", os_info());
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before node reads it. The bridge in slot 0 is left out because the harness supplies its own
  // interface.
  std::ofstream(dir / "scripts.json")
      << json(std::vector<std::string>(table.begin() + 1, table.end()));
  std::ofstream(dir / "harness.js") << kHarness;
  // Node puts its own path and the harness path first, so the script list arrives as
  // process.argv[2] and the interface name as process.argv[3].
  std::string out = run("node " + (dir / "harness.js").string() + " " +
                        (dir / "scripts.json").string() + " " + std::string(kGlobalInterface));
  // With exceptions turned off, bad or empty output gives a discarded value, and the next check
  // can print what node wrote.
  auto r = json::parse(out, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << out;

  EXPECT_TRUE(r["untouched"]) << "a page without the interface was changed";
  // True means the property exists and is neither writable, enumerable nor configurable.
  for (const auto& [name, sealed] : r["props"].items()) EXPECT_TRUE(sealed) << name;
  // The harness tried both to overwrite and to delete the log object; neither may take effect.
  EXPECT_FALSE(r["reassigned"]);
  // The component objects are not enumerable, so listing the keys shows only the two that were
  // there before the scripts ran.
  EXPECT_EQ(r["enumerable"], json({"core", "event"}));  // the stand-in's own

  const auto& uses = r["uses"];
  EXPECT_EQ(uses["deepLink.onOpenUrl"]["listens"], json({"deep-link://new-url"}));
  EXPECT_EQ(uses["log.attachConsole"]["listens"], json({"log://log"}));
  // The platform name is already in the script, taken from the os_info() passed in above, so
  // asking for it sends no command.
  EXPECT_EQ(uses["os.platform"]["calls"], json::array());
  EXPECT_EQ(uses["os.platform"]["value"], "linux");
  EXPECT_EQ(uses["os.eol"]["value"], "\n");

  // From the web application: what each function asks is decided by the grant table alone.
  AccessAuthority authority = *make_access_authority();
  PageOrigin web = PageOrigin::remote("https://" + std::string(deployment::kWebHostProduction));
  // The names must match those in the harness, because uses is const and reading a missing key
  // through a const json object is not allowed. True means only that the command itself is
  // granted: check_command is not given the arguments, so a shell target still has to pass its own
  // validation.
  std::map<std::string, bool> usable = {
      {"deepLink.getCurrent", true}, {"log.info", true},     {"shell.open", true},
      {"shell.execute", true},       {"os.hostname", false}, {"updater.check", false},
      {"dialog.message", false},     {"dialog.open", false}, {"opener.openUrl", false},
      {"store.load", false},
  };
  for (const auto& [fn, expected] : usable) {
    SCOPED_TRACE(fn);
    const auto& calls = uses[fn]["calls"];
    // Each function must send exactly one command. The assertion also guards calls[0] below, which
    // needs an element to read.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        check_command(authority, calls[0].get<std::string>(), {"main", "main", web, true}).ok(),
        expected);
  }
}

}  // namespace
}  // namespace desktop::context
