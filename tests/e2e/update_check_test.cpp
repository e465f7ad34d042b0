// The real program in the local build against the fake service offering a newer version: the
// start-up check asks the update endpoint about 5 s after launch and the page hears of the
// update through its event.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e/program.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(UpdateCheck, ThePageHearsOfANewerVersionAfterTheStartUpDelay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, std::chrono::seconds(120)))
      << "port " << e2e::local_port() << " stayed taken";
  fakes::Reply manifest;
  manifest.body = R"({"version":"v0.106.0","notes":"Notes","pub_date":"2025-03-04T09:05:00Z",)"
                  R"("platforms":{"windows-x86_64":{"url":"http://127.0.0.1:1/k.zip",)"
                  R"("signature":"c2ln"}}})";
  // Offered once the page's own trigger_update has had its answer (it would find the update
  // first and start installing it); the time of the first offer is kept.
  auto offered = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  service.route("GET", "/api/update/",
                [&service, manifest, offered](const fakes::RecordedRequest&) {
                  if (!service.reports().contains("trigger_update")) {
                    fakes::Reply none;
                    none.status = 204;
                    return none;
                  }
                  std::chrono::steady_clock::rep unset = 0;
                  offered->compare_exchange_strong(
                      unset, std::chrono::steady_clock::now().time_since_epoch().count());
                  return manifest;
                });
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-update-" + std::to_string(getpid()));
  fs::create_directories(state_dir);

  auto launched = std::chrono::steady_clock::now();
  auto program = e2e::start_program(state_dir);
  ASSERT_TRUE(program.started());
  auto asked = service.wait_for_request("GET", "/api/update/windows/x86_64/0.105.0",
                                        std::chrono::seconds(90));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->header("accept"), "application/json");

  auto heard = service.wait_for("desktop_update_available", std::chrono::seconds(60));
  ASSERT_TRUE(heard) << service.reports().dump();
  auto first_offer =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(offered->load()));
  EXPECT_GE(first_offer - launched, std::chrono::seconds(5));
  EXPECT_EQ((*heard)["value"], (json{{"version", "0.106.0"},
                                     {"currentVersion", "0.105.0"},
                                     {"date", "2025-03-04 9:05:00.0 +00:00:00"},
                                     {"body", "Notes"}}));

  program.stop();
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0);
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

}  // namespace
}  // namespace desktop
