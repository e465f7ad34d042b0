// What the tests of scripts/run share: the sample meeting it plays, the console's state as the
// page reports it to the fake service, and text compared word by word.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "e2e/program.h"
#include "fakes/http_probe.h"
#include "fakes/test_paths.h"

namespace desktop::e2e {

// The environment of a new user's shell on a headless machine: no display, audio server or
// session bus, a home of its own; the build of this test is the one run.
inline std::vector<std::string> headless_shell(const std::filesystem::path& home) {
  return {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home.string(),
          "KESTRUM_BUILD_DIR=" + fakes::binary_dir(), "KESTRUM_DISABLE_LOG_UPLOAD=1",
          "LANG=C.UTF-8"};
}

// Stops a run when the test ends, also after a failed assertion.
struct StopAtEnd {
  Process& run;
  ~StopAtEnd() {
    run.stop();
    run.wait(std::chrono::seconds(60));
  }
};

struct SampleLine {
  int channel;  // the near side is the microphone's (0), the far side the system audio's (1)
  std::string text;
};

inline std::vector<SampleLine> sample_meeting() {
  std::ifstream in(fakes::source_dir() + "/tests/fakes/sample_meeting.txt");
  std::vector<SampleLine> out;
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    out.push_back({line.substr(0, tab) == "near" ? 0 : 1, line.substr(tab + 1)});
  }
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Letters, digits and blanks, in lower case: a recogniser's text against the script's.
inline std::string lower_words(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ')
      out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the tools scripts/run makes and hears its sample meeting with are installed.
inline bool sample_meeting_tools() {
  return run_command("command -v espeak-ng sox pocketsphinx_continuous import >/dev/null") == 0;
}

// The page's own state, as it reports it to the service.
inline std::optional<nlohmann::json> console_state() {
  auto reply = fakes::http_get(local_port(), "/reports");
  if (reply.status != 200) return std::nullopt;
  auto reports = nlohmann::json::parse(reply.body, nullptr, false);
  if (!reports.is_object() || !reports.contains("console")) return std::nullopt;
  return reports["console"];
}

// Waits until `ready` holds for the console's state, which it answers.
template <class Ready>
std::optional<nlohmann::json> wait_console(Ready ready, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto state = console_state(); state && ready(*state)) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return std::nullopt;
}

// The lines of `sample` missing from `lines` ({"channel", "text"} objects, or plain texts).
inline std::vector<std::string> missing(const std::vector<SampleLine>& sample,
                                        const nlohmann::json& lines) {
  std::vector<std::string> out;
  for (const auto& want : sample) {
    bool found = std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& l) {
      if (l.is_string()) return lower_words(l.get<std::string>()) == lower_words(want.text);
      return l.value("channel", -1) == want.channel &&
             lower_words(l.value("text", "")) == lower_words(want.text);
    });
    if (!found) out.push_back(want.text);
  }
  return out;
}

}  // namespace desktop::e2e
