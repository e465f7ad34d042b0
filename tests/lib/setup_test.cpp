#include "lib/setup.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"

namespace desktop::lib {
namespace {

// A later launch's arguments reach the log only as the address redaction shows them, whatever
// form they take: no secret of any of them appears.
TEST(SecondInstance, EveryArgumentIsLoggedRedacted) {
  platform::fake::FakePlatform fakes;
  shell::App app{fakes.bundle(), shell::AppOptions{"com.example.test", {}, "/tmp"}};
  fakes::LogCapture logs(log::Level::Debug);
  on_second_instance(
      app,
      {"kestrum", "kestrum://open?code=SECRET1#SECRET2", "\"kestrum://open?code=SECRET3\"",
       "//u:SECRET4@h/?token=SECRET5", "SECRET6", "https://u:SECRET7@example.com/p?q=SECRET8"},
      "/");
  auto messages = logs.messages();
  auto line = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("New app instance opened with args: ");
  });
  ASSERT_NE(line, messages.end());
  EXPECT_EQ(line->find("SECRET"), std::string::npos) << *line;
  EXPECT_NE(line->find("\"kestrum://open\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"https://example.com/p\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"(unparseable, 7 bytes)\""), std::string::npos) << *line;
}

}  // namespace
}  // namespace desktop::lib
