// A whole meeting through the real program in the local build: the page starts a notes capture
// as transcriber, the meeting is played into the test audio server (the far side to "spk", the
// near side and the far side's echo to "micfeed"), the real speech client streams to the fake
// speech server, which recognises the utterances in what each channel really delivered, and the
// transcript the fake service receives is what a user would find after the meeting.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "e2e/meeting_script.h"
#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/fake_speech_server.h"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMeetingId = "m-meeting";
constexpr std::string_view kSavePath = "/api/meetings/m-meeting/transcript";

// Reports every status, the wall-clock seconds in which levels arrived, and the answers of the
// start, the role and the stop; stops once the test answers "/go".
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Meeting</title></head><body><div id="root">meeting</div>
<script>
  function report(name, value) {
    return fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ name: name, answer: value }) });
  }
  function answered(name) {
    return [function (v) { return report(name, { ok: true, value: v }); },
            function (e) { return report(name, { ok: false, value: String(e) }); }];
  }
  function waitForGo() {
    return fetch('/go').then(function (r) {
      if (r.ok) return;
      return new Promise(function (done) { setTimeout(done, 200); }).then(waitForGo);
    });
  }
  // the signed-in user: the program's saves carry this cookie as their token
  document.cookie = 'kestrumToken=e2e-user; path=/';
  var k = window.__KESTRUM__, statuses = 0, levelSeconds = {};
  k.event.listen('capture_status_changed', function (e) {
    statuses += 1;
    report('status-' + statuses, e.payload);
  })
  .then(function () {
    return k.event.listen('audio_levels', function () {
      levelSeconds[Math.floor(Date.now() / 1000)] = true;
    });
  })
  .then(function () {
    var a = answered('start');
    return k.core.invoke('start_mixed_capture', { meetingId: 'm-meeting', mode: 'notes' })
        .then(a[0], a[1]);
  })
  .then(function () {
    var a = answered('role');
    return k.core.invoke('set_transcriber_role', { isTranscriber: true }).then(a[0], a[1]);
  })
  .then(waitForGo)
  .then(function () {
    return report('levels', Object.keys(levelSeconds).map(Number));
  })
  .then(function () {
    var a = answered('stop');
    return k.core.invoke('stop_mixed_capture', {}).then(a[0], a[1]);
  });
</script></body></html>)HTML";

int speech_port() {
  std::string_view url = context::deployment::kSpeechEndpoint;
  return std::atoi(std::string(url.substr(url.rfind(':') + 1)).c_str());
}

bool is_transcript_save(const fakes::RecordedRequest& r) {
  return r.path == kSavePath && (r.method == "POST" || r.method == "PATCH");
}

// The transcript as the service holds it: a create carries everything, an update appends.
std::vector<json> saved_segments(const std::vector<fakes::RecordedRequest>& requests) {
  std::vector<json> held;
  for (const auto& r : requests) {
    if (!is_transcript_save(r)) continue;
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["segments"].is_array()) continue;
    if (r.method == "POST") held.clear();
    for (auto& s : body["segments"]) held.push_back(s);
  }
  return held;
}

struct Heard {
  std::string text;
  std::uint32_t channel;
  double start;  // seconds since the meeting's first sample was played
};

std::vector<Heard> heard(const std::vector<json>& segments, double t0) {
  std::vector<Heard> out;
  for (const auto& s : segments)
    out.push_back({s["channel"]["alternatives"][0]["transcript"].get<std::string>(),
                   s["channel_index"][0].get<std::uint32_t>(), s["start"].get<double>() - t0});
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.start < b.start; });
  return out;
}

std::string describe(const std::vector<Heard>& all) {
  std::string out;
  for (const auto& h : all) out += fmt::format("  {:7.3f} ch{} {}\n", h.start, h.channel, h.text);
  return out;
}

TEST(Meeting, EveryUtteranceIsSavedOnceOnItsOwnChannelAtItsTime) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  const auto meeting = e2e::make_meeting();
  if (!meeting.ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";

  fakes::FakeSpeechServer::Options options;
  options.recognise = meeting.known();
  fakes::FakeSpeechServer speech(options);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!speech.start(speech_port()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(speech.port(), speech_port());
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s)) << "port " << e2e::local_port();
  service.set_page(kPage);
  std::atomic<bool> go{false};
  service.route("GET", "/go", [&go](const fakes::RecordedRequest&) {
    fakes::Reply reply;
    reply.status = go ? 200 : 404;
    return reply;
  });
  auto dir = fs::temp_directory_path() / ("kestrum-e2e-meeting-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto program = e2e::start_program(dir);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(service.wait_for("start", 90s)) << service.reports().dump();
  EXPECT_EQ(*service.wait_for("start", 0s), (json{{"ok", true}, {"value", nullptr}}));
  auto role = service.wait_for("role", 30s);
  ASSERT_TRUE(role) << service.reports().dump();
  EXPECT_EQ((*role)["ok"], true);
  // The speech stream runs before the meeting begins.
  ASSERT_TRUE(speech.wait(
      [](const auto& c) { return !c.empty() && c.back().upgraded && c.back().audio().size() > 20; },
      60s));

  double t0 = 0.0;
  ASSERT_TRUE(e2e::play_meeting(meeting, [&] {
    t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }));
  const double played_until =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The last line is recognised once its audio and the settling frames arrived.
  speech.wait(
      [&](const auto& connections) {
        for (const auto& line : meeting.lines) {
          const std::uint32_t channel = line.side == e2e::Side::near ? 0 : 1;
          bool found = false;
          for (const auto& c : connections)
            for (const auto& r : c.recognised)
              found = found || (r.transcript == line.text && r.channel == channel);
          if (!found) return false;
        }
        return true;
      },
      20s);
  go = true;
  auto stopped = service.wait_for("stop", 60s);
  ASSERT_TRUE(stopped) << service.reports().dump();
  EXPECT_EQ((*stopped)["ok"], true);
  program.stop();
  EXPECT_EQ(program.wait(60s), 0);

  const auto all = heard(saved_segments(service.requests()), t0);
  std::string answered;
  for (const auto& c : speech.connections())
    for (const auto& r : c.recognised)
      answered += fmt::format("  {:7.3f} ch{} {}\n", r.start, r.channel, r.transcript);
  SCOPED_TRACE("saved:\n" + describe(all) + "answered (stream clock):\n" + answered);
  // Each line once, on its side's channel (0 the microphone, 1 the system audio), near its time.
  std::vector<const Heard*> matched;
  for (const auto& line : meeting.lines) {
    const std::uint32_t channel = line.side == e2e::Side::near ? 0 : 1;
    std::vector<const Heard*> found;
    for (const auto& h : all)
      if (h.text == line.text && h.channel == channel) found.push_back(&h);
    ASSERT_EQ(found.size(), 1u) << line.text;
    EXPECT_NEAR(found[0]->start, line.start, 0.3) << line.text;
    matched.push_back(found[0]);
  }
  EXPECT_EQ(all.size(), meeting.lines.size()) << "something was heard twice or on the wrong side";
  for (std::size_t i = 1; i < matched.size(); ++i)
    EXPECT_LT(matched[i - 1]->start, matched[i]->start) << meeting.lines[i].text;

  // The page heard the capture start and stop, and levels in every second of the meeting.
  auto first = service.wait_for("status-1", 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["isCapturing"], true);
  EXPECT_EQ((*first)["meetingId"], kMeetingId);
  auto levels = service.wait_for("levels", 0s);
  ASSERT_TRUE(levels);
  std::set<long> seconds;
  for (const auto& s : *levels) seconds.insert(s.get<long>());
  for (long s = long(t0) + 1; s < long(played_until); ++s)
    EXPECT_TRUE(seconds.count(s)) << "no levels in second " << s - long(t0);
  bool stopped_status = false;
  for (int i = 2; auto s = service.wait_for("status-" + std::to_string(i), 0s); ++i)
    stopped_status = stopped_status || (*s)["isCapturing"] == false;
  EXPECT_TRUE(stopped_status) << service.reports().dump();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace desktop
