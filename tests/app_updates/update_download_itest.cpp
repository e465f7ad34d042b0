// The download, signature check and install step over loopback: the page's message sequences for
// sized, chunked, "+"-prefixed and empty bodies, a refused download, and a signature that fails
// after the body has arrived.
#include "app_updates/update_install.h"

#include <sodium.h>
#include <unistd.h>
#include <zip.h>
#include <gtest/gtest.h>

#include "app_updates/minisign_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "fakes/raw_http_server.h"
#include "platform/fake/fake_installer_launcher.h"
#include "platform/fake/fake_update_target.h"
#include "runtime/clock.h"
#include "fakes/coroutine_runner.h"

namespace desktop::app_updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::base64;
using test::read_file;

// Takes the background installation from the HTTP response to the launch of the installer, with a
// loopback server that sends exactly the bytes a case lists. SetUp packs a small installer into a
// zip file and signs it with the minisign tool. install() then points an Update at the server,
// runs the task to its end and returns the messages and failures that the page would get. The fake
// launcher and the `order` list show how far an installation went. Both last for a whole test, so
// loops over several cases clear the list or count launches from a starting value.
boost::asio::awaitable<bool> to_end(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

struct Download : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("update-download-" + std::to_string(getpid()));
  std::string package;
  std::string pubkey;
  std::string signature;
  fakes::LogCapture logs{log::Level::Info};
  desktop::test::CoroutineRunner runner;
  std::shared_ptr<platform::fake::FakeInstallerLauncher> launcher =
      std::make_shared<platform::fake::FakeInstallerLauncher>();
  std::vector<std::string> order;  // pre-exit step, launch, end

  void SetUp() override {
    fs::create_directories(dir);
    int error = 0;
    zip_t* archive = zip_open((dir / "p.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // libzip does not copy this buffer and reads it only in zip_close, so the string must outlive
    // that call. The 0 passed as the last argument of zip_source_buffer leaves the memory to its
    // owner.
    static const std::string exe = "MZ stand-in installer";
    zip_file_add(archive, "setup/Kestrum.exe",
                 zip_source_buffer(archive, exe.data(), exe.size(), 0), 0);
    // The archive is written to disk here, so signing has to come after it.
    ASSERT_EQ(zip_close(archive), 0);
    auto run = [&](const std::string& c) {
      return std::system(("cd '" + dir.string() + "' && " + c + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(run("minisign -G -W -p k.pub -s k.sec"), 0);
    ASSERT_EQ(run("minisign -S -W -s k.sec -m p.zip -x p.minisig"), 0);
    package = read_file(dir / "p.zip");
    pubkey = base64(read_file(dir / "k.pub"));
    signature = base64(read_file(dir / "p.minisig"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  struct Outcome {
    std::vector<std::string> sent;
    std::vector<std::string> failures;
  };
  // Serves `response` (head and body pieces) to the download and runs the installation task.
  Outcome install(std::vector<std::string> response) {
    // The connection stays open after the last piece, until the client closes it or ten seconds
    // pass. The client must therefore find the end of the body from its length or its last chunk,
    // not from a closed connection.
    fakes::RawHttpServer server([response](fakes::RawConnection& c) {
      for (const auto& piece : response) c.send(piece);
      c.wait_closed(10s);
    });
    InstallHooks hooks;
    hooks.product_name = "Kestrum Agorix";
    hooks.program_args = {"kestrum://open", "two words"};
    hooks.launcher = launcher;
    hooks.before_launch = [this] { order.push_back("pre-exit"); };
    // Records the exit code where the program would end, so the test goes on and can look at the
    // result.
    hooks.end_process = [this](int code) { order.push_back("end " + std::to_string(code)); };
    UpdaterConfig config;
    // Nothing is asked of this endpoint. The task starts from a finished Update and goes straight
    // to its download_url.
    config.endpoints = {"http://127.0.0.1:1/unused"};
    config.current_version = "0.105.0";
    config.user_agent = "kestrum-updater/0.105.0";
    auto updater = make_http_updater(config, std::make_shared<platform::fake::FakeUpdateTarget>(),
                                     nullptr, hooks);
    Update update;
    update.version = "0.106.0";
    update.download_url = server.origin() + "/p.zip";
    update.signature = signature;
    update.pubkey = pubkey;
    // Shared with the sinks, so the lists live as long as any copy of them.
    auto outcome = std::make_shared<Outcome>();
    InstallSinks sinks{
        [outcome](const DownloadEvent& e) { outcome->sent.push_back(e.to_json().dump()); },
        [outcome](std::string p) { outcome->failures.push_back(std::move(p)); }, [] {}};
    auto flag = std::make_shared<UpdateInstallFlag>();
    // Set beforehand, as for an installation already claimed by its caller. The task has to clear
    // it on success and on failure, which is checked after the run.
    flag->installing = true;
    runner.run(to_end(install_update_in_background(update, updater, sinks, flag, false,
                                                   std::make_shared<runtime::SystemClock>())));
    EXPECT_FALSE(flag->installing);
    return *outcome;
  }
  // "started", the progress lengths summed, and "finished" when present.
  static std::tuple<std::string, std::uint64_t, bool> summary(
      const std::vector<std::string>& sent) {
    // Progress messages depend on how the network splits the body, so their lengths are summed and
    // not compared one by one.
    std::string first;
    std::uint64_t total = 0;
    bool finished = false;
    for (const auto& text : sent) {
      auto m = nlohmann::json::parse(text);
      if (m["event"] == "started") first = text;
      if (m["event"] == "progress") total += m["data"]["chunkLength"].get<std::uint64_t>();
      // Compares addresses, so it is true only if "finished" is the very last message.
      if (m["event"] == "finished") finished = (&text == &sent.back());
    }
    return {first, total, finished};
  }
};

TEST_F(Download, SizedChunkedAndPlusPrefixedBodiesGiveTheirSequencesAndInstall) {
  auto n = std::to_string(package.size());
  auto half = package.size() / 2;
  // Two chunks, each headed by its size in hexadecimal, then the closing chunk of size 0. A
  // package of 301 bytes would go out as 150 and 151 bytes, headed 96 and 97.
  std::string chunked_body;
  for (auto piece : {package.substr(0, half), package.substr(half)})
    chunked_body += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  chunked_body += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> response;
    std::string started;
  };
  // A chunked body has no length known in advance, so "started" reports null. A length written
  // with a plus sign must be read as the same number without it.
  const std::vector<Case> cases = {
      {"sized",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n", package},
       R"({"event":"started","data":{"contentLength":)" + n + "}}"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_body},
       R"({"event":"started","data":{"contentLength":null}})"},
      {"plus-prefixed",
       {"HTTP/1.1 200 OK\r\nContent-Length: +" + n + "\r\n\r\n", package},
       R"({"event":"started","data":{"contentLength":)" + n + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    auto before = launcher->launches().size();
    auto outcome = install(c.response);
    // The text after << is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
    ASSERT_FALSE(outcome.sent.empty());
    EXPECT_EQ(outcome.sent.front(), c.started);
    auto [started, received, finished] = summary(outcome.sent);
    EXPECT_EQ(received, package.size());
    EXPECT_TRUE(finished);
    ASSERT_EQ(launcher->launches().size(), before + 1);
    auto launch = launcher->launches().back();
    EXPECT_EQ(launch.program.filename(), "Kestrum.exe");
    // Only the argument with a space in it is quoted.
    EXPECT_EQ(launch.line, R"(/P /UPDATE /R /ARGS kestrum://open "two words")");
    // The program is still on disk after the task, and its bytes are those that SetUp packed.
    EXPECT_EQ(read_file(launch.program), "MZ stand-in installer");
    EXPECT_EQ(order, (std::vector<std::string>{"pre-exit", "end 0"}));
  }
}

TEST_F(Download, EmptyRefusedAndTamperedBodiesFailWithTheirRenderings) {
  std::string tampered = package;
  // Changes one bit in the middle and keeps the length, so the download completes and the
  // signature check is what rejects it.
  tampered[tampered.size() / 2] ^= 0x20;
  auto n = std::to_string(package.size());
  struct Case {
    std::string name;
    std::vector<std::string> response;
    std::vector<std::string> sent;  // empty: compared whole; otherwise the last one
    std::string failure;
  };
  // An empty body counts as a complete download: "finished" is sent without "started", and the
  // signature then fails. A refused status ends before any message. Its text comes from the code
  // and not from the server's wording, as 599 shows: the reason "Odd" is not repeated.
  const std::vector<Case> cases = {
      {"empty",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       {R"({"event":"finished"})"},
       R"(Minisign("The signature verification failed"))"},
      {"404",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
       {},
       R"(Network("Download request failed with status: 404 Not Found"))"},
      {"402",
       {"HTTP/1.1 402 Payment Required\r\nContent-Length: 0\r\n\r\n"},
       {},
       R"(Network("Download request failed with status: 402 Payment Required"))"},
      {"422",
       {"HTTP/1.1 422 Unprocessable Entity\r\nContent-Length: 0\r\n\r\n"},
       {},
       R"(Network("Download request failed with status: 422 Unprocessable Entity"))"},
      {"599",
       {"HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n"},
       {},
       R"(Network("Download request failed with status: 599 <unknown status code>"))"},
      {"tampered",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n", tampered},
       {R"({"event":"finished"})"},
       R"(Minisign("The signature verification failed"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    auto outcome = install(c.response);
    if (c.sent.empty()) {
      EXPECT_TRUE(outcome.sent.empty());
    } else {
      // Only the last message is compared, because the number of progress messages before it can
      // vary.
      EXPECT_EQ(outcome.sent.back(), c.sent.back());
    }
    if (c.name == "empty") {
      EXPECT_EQ(outcome.sent, c.sent);
    }
    EXPECT_EQ(outcome.failures, (std::vector<std::string>{c.failure}));
    EXPECT_TRUE(order.empty());  // nothing was started, the program goes on
  }
  EXPECT_TRUE(launcher->launches().empty());
}

TEST_F(Download, AnInstallerThatCannotStartIsAnIoErrorAfterThePreExitStep) {
  launcher->error = "Exec format error";
  auto n = std::to_string(package.size());
  auto outcome = install({"HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n", package});
  EXPECT_EQ(outcome.failures, (std::vector<std::string>{R"(Io("Exec format error"))"}));
  // The pre-exit step has already run when the launch fails. There is no "end" entry, so the
  // process is left running and the page gets the error.
  EXPECT_EQ(order, (std::vector<std::string>{"pre-exit"}));
}

}  // namespace
}  // namespace desktop::app_updates
