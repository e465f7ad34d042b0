// The real program in the local build on the test audio server: the page starts a notes capture,
// hears its status and, while speech is fed to the virtual microphone, its levels rise; the
// stop answers and the program exits cleanly.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/program.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reports the start, each status, the first levels and every new loudest level; stops the
// capture once the test answers "/go".
constexpr const char* kPageScript = R"JS(
  var k = window.__KESTRUM__, statuses = 0, levels = 0, loudest = 0;
  k.event.listen('capture_status_changed', function (e) {
    statuses += 1;
    report('status-' + statuses, e.payload);
  })
  .then(function () {
    return k.event.listen('audio_levels', function (e) {
      levels += 1;
      var peak = Math.max.apply(null, e.payload.bands);
      if (levels === 1) report('levels-first', e.payload);
      if (peak > loudest + 0.05) {
        loudest = peak;
        report('levels-loudest', { peak: peak, count: levels });
      }
    });
  })
  .then(function () {
    var a = answered('start');
    return k.core.invoke('start_mixed_capture', { meetingId: 'm-e2e', mode: 'notes' })
        .then(a[0], a[1]);
  })
  .then(waitForGo)
  .then(function () {
    var a = answered('stop');
    return k.core.invoke('stop_mixed_capture', {}).then(a[0], a[1]);
  });
)JS";

TEST(Capture, ThePageStartsANotesCaptureHearsItsLevelsAndStopsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s)) << "port " << e2e::local_port();
  service.set_page(e2e::script_page("Capture", kPageScript));
  std::atomic<bool> go{false};
  service.route("GET", "/go", [&go](const fakes::RecordedRequest&) {
    fakes::Reply reply;
    reply.status = go ? 200 : 404;
    return reply;
  });
  auto dir = fs::temp_directory_path() / ("kestrum-e2e-capture-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string raw = (dir / "speech.wav").string();
  ASSERT_EQ(
      std::system(("espeak-ng -s 150 -w '" + raw + "' 'The notes of this meeting are being taken.'")
                      .c_str()),
      0);

  auto program = e2e::start_program(dir);
  ASSERT_TRUE(program.started());
  auto started = service.wait_for("start", 90s);
  ASSERT_TRUE(started) << service.reports().dump();
  EXPECT_EQ(*started, (json{{"ok", true}, {"value", nullptr}}));
  auto status = service.wait_for("status-1", 30s);
  ASSERT_TRUE(status) << service.reports().dump();
  EXPECT_EQ((*status)["isCapturing"], true);
  EXPECT_EQ((*status)["meetingId"], "m-e2e");
  ASSERT_TRUE(service.wait_for("levels-first", 30s)) << service.reports().dump();

  ASSERT_EQ(std::system(("paplay --device=micfeed '" + raw + "'").c_str()), 0);
  auto loud = service.wait_for("levels-loudest", 30s);
  ASSERT_TRUE(loud) << service.reports().dump();
  EXPECT_GT((*loud)["peak"].get<double>(), 0.05);

  go = true;
  auto stopped = service.wait_for("stop", 60s);
  ASSERT_TRUE(stopped) << service.reports().dump();
  EXPECT_EQ((*stopped)["ok"], true);

  program.stop();
  EXPECT_EQ(program.wait(60s), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace desktop
