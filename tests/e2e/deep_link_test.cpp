// Links of the program's scheme through the real program in the local build: a sign-in link it
// was started with waits for the page's consume call; a link opened on the desktop while it
// runs (through the installed desktop file) reaches the page as one event and is never buffered.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "e2e/program.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reports every answer as the text the page received, so key order shows.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Links</title></head><body><div id="root">links</div>
<script>
  function report(name, value) {
    return fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ name: name, answer: value }) });
  }
  var k = window.__KESTRUM__, events = 0;
  function consume(command, name) {
    return k.core.invoke(command, {}).then(
        function (v) { return report(name, JSON.stringify(v)); },
        function (e) { return report(name, 'error: ' + e); });
  }
  k.event.listen('deep-link', function (e) {
    events += 1;
    report('deep-link-' + events, e.payload)
      .then(function () { return k.core.invoke('consume_pending_deep_link', {}); })
      .then(function (v) { return report('consume-after-event', JSON.stringify(v)); });
  })
  .then(function () { return k.deepLink.onOpenUrl(function (urls) { report('new-url', urls); }); })
  .then(function () { return k.deepLink.getCurrent(); })
  .then(function (current) { return report('current', current); })
  .then(function () { return consume('consume_pending_auth_callback', 'callback'); })
  .then(function () { return consume('consume_pending_auth_callback', 'callback-again'); })
  .then(function () { return consume('consume_pending_deep_link', 'link'); })
  .then(function () { return report('loaded', location.href); });
</script></body></html>)HTML";

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller, not as an exception.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DeepLinks, ColdStartIsBufferedAndARunningLinkArrivesOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  using namespace std::chrono_literals;
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s)) << "port " << e2e::local_port();
  service.set_page(kPage);
  auto dir = fs::temp_directory_path() / ("kestrum-links-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  std::string binary = std::string(DESKTOP_BINARY_DIR) + "/kestrum";
  // In form encoding "+" stands for a space and "%2B" for a plus, so this code must decode to
  // "c0de x+y", which has 8 characters.
  const std::string code = "c0de+x%2By";

  // The program and the later gio call share these settings: the desktop file and the default
  // handler are looked up in the test's own directories, and the log lands under the test's state
  // directory.
  std::vector<std::string> env = {
      "XDG_STATE_HOME=" + (dir / "state").string(), "KESTRUM_DISABLE_LOG_UPLOAD=1",
      "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CONFIG_HOME=" + (dir / "config").string()};
  e2e::Process first({binary, "kestrum://auth/callback?code=" + code + "&exchange_challenge=ch#f"},
                     e2e::environment_with(env), dir / "first.out");
  ASSERT_TRUE(first.started());
  // The page sends "loaded" at the end of its promise chain, each step waiting for the one before,
  // so the snapshot taken next already holds the answers compared below.
  ASSERT_TRUE(service.wait_for("loaded", 90s)) << service.reports().dump();
  auto reports = service.reports();
  // The answer is compared as JSON text. The fragment "#f" must not end up in the challenge, which
  // stays "ch".
  EXPECT_EQ(reports["callback"], R"({"code":"c0de x+y","exchangeChallenge":"ch"})");
  // The first consume call emptied the buffer, so the second gets null.
  EXPECT_EQ(reports["callback-again"], "null");
  EXPECT_EQ(reports["link"], "null");
  // Unlike the callback, the current link is handed over as it was given, still encoded and with
  // its fragment.
  EXPECT_EQ(reports["current"],
            json::array({"kestrum://auth/callback?code=" + code + "&exchange_challenge=ch#f"}));

  // The desktop file of the package, its Exec pointing at a wrapper that runs this build and
  // keeps the second copy's exit status.
  fs::create_directories(dir / "data" / "applications");
  fs::create_directories(dir / "config");
  auto wrapper = dir / "launch";
  // The status is written to a .tmp file and then renamed, so the polling loop below can't see the
  // file before its content is complete. The stream is a temporary and closes at the end of this
  // statement, before the script is run.
  std::ofstream(wrapper) << "#!/bin/sh\n\"" << binary << "\" \"$@\"\necho $? > \""
                         << (dir / "status").string() << ".tmp\"\nmv \""
                         << (dir / "status").string() << ".tmp\" \"" << (dir / "status").string()
                         << "\"\n";
  // A file made by ofstream has no execute permission, and the launcher needs it.
  fs::permissions(wrapper, fs::perms::owner_all);
  std::string desktop = read(fs::path(DESKTOP_SOURCE_DIR) / "packaging" / "linux" /
                             (std::string(context::deployment::kAppIdentifier) + ".desktop"));
  ASSERT_NE(desktop.find("MimeType=x-scheme-handler/kestrum;"), std::string::npos);
  auto exec = desktop.find("Exec=");
  ASSERT_NE(exec, std::string::npos);
  auto exec_end = desktop.find('\n', exec);
  std::string line = desktop.substr(exec, exec_end - exec);
  ASSERT_TRUE(line.ends_with(" %u")) << line;
  // The "%u" has to stay: the launcher puts the link in its place, and the wrapper passes it on
  // through "$@".
  desktop.replace(exec, exec_end - exec, "Exec=" + wrapper.string() + " %u");
  std::string app_file = std::string(context::deployment::kAppIdentifier) + ".desktop";
  std::ofstream(dir / "data" / "applications" / app_file) << desktop;
  // The handler is named by the desktop file's name, so both must use the same app_file.
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/kestrum=" << app_file << "\n";

  EXPECT_EQ(
      e2e::run_tool({"gio", "open", "kestrum://app/meetings/9?tab=notes"}, dir / "gio.out", env), 0)
      << read(dir / "gio.out");
  ASSERT_TRUE(service.wait_for("consume-after-event", 60s)) << service.reports().dump();
  // Waits at most 600 × 100 ms, one minute. If the file never appears, the read below gives an
  // empty string and the check fails.
  for (int i = 0; i < 600 && !fs::exists(dir / "status"); ++i)
    std::this_thread::sleep_for(100ms);  // the wrapper's own end, not the program's timing
  EXPECT_EQ(read(dir / "status"), "0\n");
  reports = service.reports();
  // The host "app" is dropped from the path, the query loses its "?", and a missing fragment is
  // null, not an empty string.
  EXPECT_EQ(reports["deep-link-1"],
            (json{{"path", "/meetings/9"}, {"queryString", "tab=notes"}, {"fragment", nullptr}}));
  EXPECT_EQ(reports["new-url"], json::array({"kestrum://app/meetings/9?tab=notes"}));
  EXPECT_EQ(reports["consume-after-event"], "null");
  EXPECT_FALSE(reports.contains("deep-link-2"));

  first.stop();
  EXPECT_EQ(first.wait(30s), 0);
  // Read after the program has ended, so the lines it wrote while shutting down are covered too.
  std::string log =
      read(dir / "state" / std::string(context::deployment::kAppIdentifier) / "logs" / "kestrum");
  EXPECT_NE(log.find("Buffered cold-start auth callback for frontend (code length: 8)"),
            std::string::npos);
  // "c0de" begins both the encoded and the decoded code, so this one search finds a leak of either
  // form.
  EXPECT_EQ(log.find("c0de"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace desktop
