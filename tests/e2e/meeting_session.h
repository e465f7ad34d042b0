// The program in a meeting: the fake speech server recognising the meeting's lines on the
// speech endpoint's port, the fake service on the local port serving a page that signs in,
// starts a notes capture as transcriber and stops it when told, and the program of this build
// with a state directory of its own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "context/deployment.h"
#include "fakes/meeting_script.h"
#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/fake_speech_server.h"

namespace desktop::e2e {

inline constexpr std::string_view kMeetingId = "m-meeting";
inline constexpr std::string_view kSavePath = "/api/meetings/m-meeting/transcript";

// Reports every status, the wall-clock seconds in which levels arrived, and the answers of the
// start, the role and the stop; stops once the test answers "/go".
inline constexpr const char* kPageScript = R"JS(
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
)JS";

inline bool is_transcript_save(const fakes::RecordedRequest& r) {
  return r.path == kSavePath && (r.method == "POST" || r.method == "PATCH");
}

// The transcript as the service holds it: a create carries everything, an update appends.
inline std::vector<nlohmann::json> saved_segments(
    const std::vector<fakes::RecordedRequest>& requests) {
  std::vector<nlohmann::json> held;
  for (const auto& r : requests) {
    if (!is_transcript_save(r)) continue;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["segments"].is_array()) continue;
    if (r.method == "POST") held.clear();
    for (auto& s : body["segments"]) held.push_back(s);
  }
  return held;
}

// The transcript of the saves the service answered with success.
inline std::vector<nlohmann::json> stored_segments(const fakes::FakeService& service) {
  std::vector<fakes::RecordedRequest> stored;
  for (auto& r : service.requests())
    if (r.answered && *r.answered / 100 == 2) stored.push_back(std::move(r));
  return saved_segments(stored);
}

struct Heard {
  std::string text;
  std::uint32_t channel;
  double start;  // seconds since the meeting's first sample was played
};

inline std::vector<Heard> heard(const std::vector<nlohmann::json>& segments, double t0) {
  std::vector<Heard> out;
  for (const auto& s : segments)
    out.push_back({s["channel"]["alternatives"][0]["transcript"].get<std::string>(),
                   s["channel_index"][0].get<std::uint32_t>(), s["start"].get<double>() - t0});
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.start < b.start; });
  return out;
}

inline std::string describe(const std::vector<Heard>& all) {
  std::string out;
  for (const auto& h : all) out += fmt::format("  {:7.3f} ch{} {}\n", h.start, h.channel, h.text);
  return out;
}

inline std::uint32_t channel_of(const Spoken& line) {
  return line.side == Side::near ? 0 : 1;  // the microphone, the system audio
}

inline int speech_port() {
  std::string_view url = context::deployment::kSpeechEndpoint;
  return std::atoi(std::string(url.substr(url.rfind(':') + 1)).c_str());
}

// Stops the services' audio server and starts it again with `devices` ("one-clock", or "" for
// the usual ones); false when scripts/services did not start it or a step failed. Through the
// launcher, so the restarted server and its keep-alive stream do not inherit the test's
// listening sockets (the speech server's port would stay taken after the test).
inline bool restart_audio_server(const std::string& devices) {
  const char* helper = std::getenv("KESTRUM_AUDIO_SERVER");
  if (!helper) return false;
  std::vector<std::string> start{helper, "start"};
  if (!devices.empty()) start.push_back(devices);
  return run_tool({helper, "stop"}, "/dev/stderr") == 0 && run_tool(start, "/dev/stderr") == 0;
}

struct MeetingSession {
  std::unique_ptr<fakes::FakeSpeechServer> speech;
  fakes::FakeService service;
  std::optional<Process> program;
  std::filesystem::path dir;
  std::atomic<bool> go{false};
  bool keep_dir = false;  // the program's state and logs stay for a look after a failure

  MeetingSession() = default;
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;
  ~MeetingSession() {
    program.reset();
    service.stop();
    if (speech) speech->stop();
    std::error_code ec;
    if (!dir.empty() && !keep_dir) std::filesystem::remove_all(dir, ec);
  }

  // Starts everything and waits until the capture runs and streams; what failed, empty when
  // nothing did.
  std::string start(const Meeting& meeting, std::string_view dir_prefix) {
    using namespace std::chrono_literals;
    fakes::FakeSpeechServer::Options options;
    options.recognise = meeting.known();
    speech = std::make_unique<fakes::FakeSpeechServer>(options);
    // Another run on this machine may hold the fixed ports for a while.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!speech->start(speech_port()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200ms);
    if (speech->port() != speech_port()) return "the speech port is taken";
    if (!start_on_local_port(service, 120s))
      return "the local port " + std::to_string(local_port()) + " is taken";
    service.set_page(e2e::script_page("Meeting", kPageScript));
    service.route("GET", "/go", [this](const fakes::RecordedRequest&) {
      fakes::Reply reply;
      reply.status = go ? 200 : 404;
      return reply;
    });
    // A folder of its own: one named by the process id is named again by any later run of the
    // same test (in any checkout) that gets the same id, soon on a busy machine, and that run's
    // start and clean end remove it with a failed run's kept state.
    auto folder =
        (std::filesystem::temp_directory_path() / (std::string(dir_prefix) + "XXXXXX")).string();
    if (!::mkdtemp(folder.data())) return "no state folder: " + std::string(std::strerror(errno));
    dir = folder;

    auto launch = program_launch(dir);
    program.emplace(std::move(launch.argv), std::move(launch.env));
    if (!program->started()) return "the program did not start";
    auto started = service.wait_for("start", 90s);
    if (!started || *started != nlohmann::json{{"ok", true}, {"value", nullptr}})
      return "the capture did not start: " + service.reports().dump();
    auto role = service.wait_for("role", 30s);
    if (!role || (*role)["ok"] != true) return "the role was not set: " + service.reports().dump();
    // The speech stream runs before the meeting begins.
    if (!speech->wait(
            [](const auto& c) {
              return !c.empty() && c.back().upgraded && c.back().audio().size() > 20;
            },
            60s))
      return "no audio reached the speech server";
    return {};
  }

  // The page stops the capture, then the program ends on SIGTERM with exit status 0; what
  // failed, empty when nothing did.
  std::string stop_from_page() {
    using namespace std::chrono_literals;
    go = true;
    auto stopped = service.wait_for("stop", 60s);
    if (!stopped || (*stopped)["ok"] != true)
      return "the capture did not stop: " + service.reports().dump();
    program->stop();
    auto status = program->wait(60s);
    if (status != 0)
      return "the program ended with " + (status ? std::to_string(*status) : "a time-out");
    return {};
  }
};

}  // namespace desktop::e2e
