// Starting the real program, and the desktop tools the end-to-end tests drive it with.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <thread>

#include "context/deployment.h"
#include "fakes/fake_service.h"
#include "fakes/http_probe.h"
#include "fakes/test_paths.h"

extern char** environ;

namespace desktop::e2e {

// The web application's port in the local build, from its address "http://localhost:PORT/".
// A page that runs `script` in the real program, with the helpers the tests' pages share:
// report(name, value) posts to the fake service's "/report", answered(name) gives the two
// callbacks that report an answer or an error, and waitForGo() resolves once "/go" answers 2xx.
inline std::string script_page(std::string_view title, std::string_view script) {
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
  page += title;
  page += "</title></head><body><div id=\"root\">";
  page += title;
  page += "</div>\n<script>\n";
  page += R"JS(  function report(name, value) {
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
)JS";
  page += script;
  page += "</script></body></html>";
  return page;
}

inline int local_port() {
  std::string_view url = context::deployment::kWebAppUrl;
  auto colon = url.rfind(':');
  return std::atoi(std::string(url.substr(colon + 1)).c_str());
}

// The local build's address is fixed, and another test run on this machine may hold its port for
// a while: waits up to `timeout` for it.
inline bool start_on_local_port(fakes::FakeService& service, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!service.start(local_port())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// This process's environment with each "NAME=value" of `overrides` put in place.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : overrides)
      replaced = replaced || entry.starts_with(o.substr(0, o.find('=') + 1));
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

class Process {
 public:
  // Starts argv[0] (looked up on PATH) with `env` and only the standard descriptors; its output
  // goes to `output` when one is given.
  Process(std::vector<std::string> argv, std::vector<std::string> env,
          const std::filesystem::path& output = {}) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Only the standard three: a listening socket of the test's own servers, inherited, would
    // keep its port open in the program and its web processes after the test stops the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status, or nothing when it was still running after `timeout` (it is killed then).
  std::optional<int> wait(std::chrono::seconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto waiter = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    });
    if (waiter.wait_for(timeout) != std::future_status::ready) {
      kill(pid_, SIGKILL);
      waiter.wait();
      exited_ = true;
      return std::nullopt;
    }
    exited_ = true;
    int status = waiter.get();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void stop() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The program of this build with its own state directory and without log upload.
struct ProgramLaunch {
  std::vector<std::string> argv, env;
};
inline ProgramLaunch program_launch(const std::filesystem::path& state_dir) {
  return {
      {fakes::binary_dir() + "/kestrum"},
      environment_with({"XDG_STATE_HOME=" + state_dir.string(), "KESTRUM_DISABLE_LOG_UPLOAD=1"})};
}
inline Process start_program(const std::filesystem::path& state_dir) {
  auto launch = program_launch(state_dir);
  return Process(std::move(launch.argv), std::move(launch.env));
}

// The program's automation bridge on 127.0.0.1 at the build's port: how end-to-end tests drive it.
class BridgeClient {
 public:
  explicit BridgeClient(int port = context::deployment::kWebdriverPort) : port_(port) {}

  fakes::HttpReply health() const { return fakes::http_get(port_, "/webdriver/health"); }
  fakes::HttpReply execute(const std::string& script,
                           std::optional<std::uint64_t> timeout_ms = std::nullopt) const {
    nlohmann::json body{{"script", script}};
    if (timeout_ms) body["timeout_ms"] = *timeout_ms;
    return fakes::http_post_json(port_, "/webdriver/execute", body.dump());
  }
  fakes::HttpReply navigate(const std::string& url) const {
    return fakes::http_post_json(port_, "/webdriver/navigate", nlohmann::json{{"url", url}}.dump());
  }
  fakes::HttpReply reload() const { return fakes::http_post_json(port_, "/webdriver/reload", ""); }
  fakes::HttpReply screenshot() const { return fakes::http_get(port_, "/webdriver/screenshot"); }

  // Waits until the bridge answers its health route.
  bool wait_ready(std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (health().status != 200) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // Waits until the main window's current document has loaded, asking with short waits: a script
  // handed to a document that is being replaced is lost with it.
  bool wait_loaded(std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (execute("return document.readyState", 500).body != R"({"result":"complete"})") {
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
  }

 private:
  int port_;
};

// Runs a tool to its end with its output appended to `output`; its exit status, -1 when it did
// not start or end in time.
inline int run_tool(std::vector<std::string> argv, const std::filesystem::path& output,
                    const std::vector<std::string>& env = {}) {
  Process tool(std::move(argv), environment_with(env), output);
  return tool.wait(std::chrono::seconds(60)).value_or(-1);
}

// Everything the program logged under its state directory.
inline std::string program_log(const std::filesystem::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "logs") continue;
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// How many times `part` occurs in `text`.
inline std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace desktop::e2e
