// The real program in the local build installs a signed zip that holds the installer stand-in:
// the page's channel gets the download's messages, the stand-in records the installer's
// arguments, and the program ends with 0 after flushing its logs.
#include <unistd.h>
#include <zip.h>
#include <gtest/gtest.h>

#include "app_updates/minisign_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <string>

#include "e2e/program.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using app_updates::test::base64;
using app_updates::test::read_file;

TEST(UpdateInstall, ASignedPackageStartsItsInstallerAndTheProgramEnds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  auto dir = fs::temp_directory_path() / ("kestrum-e2e-install-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto package = dir / "package.zip";
  {
    int error = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    zip_source_t* readme = zip_source_buffer(archive, "notes", 5, 0);
    zip_file_add(archive, "readme.txt", readme, 0);
    zip_source_t* installer = zip_source_file(
        archive, (std::string(DESKTOP_BINARY_DIR) + "/installer_stand_in").c_str(), 0, -1);
    ASSERT_NE(installer, nullptr);
    ASSERT_GE(zip_file_add(archive, "Kestrum Agorix_0.106.0_installer.exe", installer, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  auto key = std::string(DESKTOP_BINARY_DIR) + "/generated/deployment/update.key";
  ASSERT_EQ(std::system(("minisign -S -W -s '" + key + "' -m '" + package.string() + "' -x '" +
                         (dir / "package.minisig").string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  auto zip_bytes = read_file(package);
  auto signature = base64(read_file(dir / "package.minisig"));

  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, std::chrono::seconds(120)))
      << "port " << e2e::local_port() << " stayed taken";
  fakes::Reply manifest;
  manifest.body =
      json{{"version", "0.106.0"},
           {"platforms",
            {{"windows-x86_64",
              {{"url", service.origin() + "/downloads/package.zip"}, {"signature", signature}}}}}}
          .dump();
  // Offered only once the page has made its usual first calls (among them trigger_update, which
  // would install at once), so that the page's own steps install it.
  service.route("GET", "/api/update/", [&service, manifest](const fakes::RecordedRequest&) {
    if (service.reports().contains("loaded")) return manifest;
    fakes::Reply none;
    none.status = 204;
    return none;
  });
  service.route("GET", "/downloads/", [zip_bytes](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.body = zip_bytes;
    r.content_type = "application/zip";
    // The program ends as soon as the installer starts; the pause gives the page the time to
    // report the download's first messages before it goes with the program.
    r.pause_in_body = std::chrono::seconds(2);
    return r;
  });
  service.route("GET", "/page-steps", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.body = R"([{"command":"check_for_updates"},)"
             R"({"command":"install_update","args":{"restartAfter":false},"channel":"onEvent"}])";
    return r;
  });

  auto record = dir / "installer-args";
  auto state_dir = dir / "state";
  e2e::Process program(
      {std::string(DESKTOP_BINARY_DIR) + "/kestrum"},
      e2e::environment_with({"XDG_STATE_HOME=" + state_dir.string(), "KESTRUM_DISABLE_LOG_UPLOAD=1",
                             "KESTRUM_STAND_IN_RECORD=" + record.string()}));
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(180)), 0) << service.reports().dump();

  auto reports = service.reports();
  // The answer (null, at once) may not have reached the service before the program ended.
  if (reports.contains("install_update")) {
    EXPECT_EQ(reports["install_update"], (json{{"ok", true}, {"value", nullptr}}));
  }
  auto messages = reports["channel"]["value"];
  ASSERT_TRUE(messages.is_array() && !messages.empty()) << reports.dump();
  EXPECT_EQ(messages[0],
            (json{{"event", "started"}, {"data", {{"contentLength", zip_bytes.size()}}}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (messages[i]["event"] == "finished") {
      EXPECT_EQ(i, messages.size() - 1);
      EXPECT_EQ(received, zip_bytes.size());
    } else {
      EXPECT_EQ(messages[i]["event"], "progress");
      received += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
  }

  // The stand-in ran as a process of its own and may still be writing.
  for (int i = 0; i < 600 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(record), "/P /UPDATE /R /ARGS");

  auto log =
      read_file(state_dir / std::string(context::deployment::kAppIdentifier) / "logs" / "kestrum");
  auto flushed = log.find("before installer start");
  EXPECT_NE(flushed, std::string::npos) << log;
  EXPECT_NE(log.find("Update download finished"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace desktop
