/*
 * Calls the page-facing application commands directly, with no bridge or window in between. Log
 * output is read back through a LogCapture that each logging test creates before its first call.
 * The permission checker and the keep-awake state are replaced by fakes that record calls and
 * answer from a field, which a test changes between calls to reach the other outcome.
 */
#include "api/app_commands.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace desktop::api {
namespace {

constexpr std::string_view kTarget = "desktop_lib::api::app_commands";

TEST(ReportBlankScreen, WritesOneRedactedErrorLinePerCall) {
  fakes::LogCapture logs(log::Level::Info);
  // User name, password, query and fragment must be gone from the logged address, and a data:
  // address keeps its scheme alone, since the rest is page content.
  report_blank_screen("root-empty-offline", "https://u:p@app.example.com/home?code=1#frag");
  report_blank_screen("", "data:text/html,<b>x</b>");
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].target, kTarget);
  EXPECT_EQ(entries[0].message,
            "blank-screen reason=root-empty-offline url=https://app.example.com/home");
  EXPECT_EQ(entries[1].message, "blank-screen reason= url=data:");
}

TEST(ReportBlankScreen, PageSuppliedReasonCannotForgeLinesOrFloodTheLog) {
  fakes::LogCapture logs(log::Level::Info);
  // A raw newline in the reason could pass for a log entry of its own, and a raw escape byte could
  // drive a terminal. Both must come back as visible text.
  report_blank_screen("x\n[2026-01-01][00:00:00][desktop_lib][INFO] forged\x1b[31m",
                      "https://app.example.com/");
  report_blank_screen(std::string(100000, 'a'), "https://app.example.com/");
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message.find('\n'), std::string::npos);
  EXPECT_EQ(entries[0].message.find('\x1b'), std::string::npos);
  EXPECT_NE(entries[0].message.find("x\\n[2026"), std::string::npos);
  EXPECT_NE(entries[0].message.find("\\u{1b}[31m url=https://app.example.com/"), std::string::npos);
  // The 64 covers what surrounds the reason: 20 bytes of "blank-screen reason=", 5 of " url=", 24
  // of address and 3 for the ellipsis make 52.
  EXPECT_LT(entries[1].message.size(), kMaxBlankScreenReason + 64);
  EXPECT_NE(entries[1].message.find("a… url=https://app.example.com/"), std::string::npos);
}

TEST(ReportBlankScreen, WritesNothingWhenLoggingIsOff) {
  fakes::LogCapture logs(log::Level::Off);
  report_blank_screen("root-empty-online", "https://app.example.com/");
  EXPECT_TRUE(logs.entries().empty());
}

TEST(SanitizeLogText, CutsAtACharacterBoundary) {
  // The dash takes bytes 3 to 5, so a limit of 3 falls inside it: the whole dash goes, and the
  // ellipsis is added beyond the limit. With a limit of 5 the text just fits and stays unchanged.
  EXPECT_EQ(sanitize_log_text("ab\xE2\x80\x94", 3), "ab…");  // never half a character
  EXPECT_EQ(sanitize_log_text("ab\xE2\x80\x94", 5), "ab\xE2\x80\x94");
  // The backslash is doubled as well, so that one from the input cannot be mistaken for the start
  // of an escape.
  EXPECT_EQ(sanitize_log_text("a\\b\t", 10), "a\\\\b\\t");
}

TEST(RequestQuit, OpensTheConfirmationAndLogs) {
  fakes::LogCapture logs(log::Level::Info);
  int shown = 0;
  request_quit([&] { ++shown; });
  // Read right after the call, so the callback must have run before request_quit returns.
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(logs.contains("Frontend requested quit - showing confirmation"));
}

class FakeChecker : public services::audio_permissions::AudioPermissionChecker {
 public:
  using Status = services::audio_permissions::PermissionStatus;
  Status check_permissions() override {
    calls.push_back("check");
    return verdict;
  }
  Result<Status> ensure_permissions() override { return verdict; }
  void describe_microphone_apps() override { calls.push_back("describe"); }
  Status verdict = Status::all_granted();
  std::vector<std::string> calls;
};

TEST(CheckAudioPermissions, AnswersTheVerdictAndListsAppsAfterwards) {
  FakeChecker checker;
  EXPECT_EQ(check_audio_permissions(checker), nlohmann::json({{"type", "AllGranted"}}));
  // The exact list fixes the order: the verdict is obtained before the microphone apps are listed.
  EXPECT_EQ(checker.calls, (std::vector<std::string>{"check", "describe"}));
  checker.verdict = FakeChecker::Status::denied();
  EXPECT_EQ(check_audio_permissions(checker), nlohmann::json({{"type", "Denied"}}));
}

class FakeKeepAwake : public keepawake_utils::KeepAwakeState {
 public:
  Status update(bool display, bool idle, bool sleep, std::string_view reason) override {
    // Recorded before the failure is decided, so a refused update appears in calls too.
    calls.push_back({display, idle, sleep, std::string(reason)});
    if (fail) return Err(std::string("Failed to update keep-awake: denied"));
    return {};
  }
  struct Call {
    bool display, idle, sleep;
    std::string reason;
  };
  std::vector<Call> calls;
  bool fail = false;
};

TEST(ToggleUpdateKeepAwake, PassesTheFlagsWithItsReasonAndReturnsErrors) {
  fakes::LogCapture logs(log::Level::Info);
  FakeKeepAwake state;
  EXPECT_TRUE(toggle_update_keepawake_state(state, true, false, true).ok());
  ASSERT_EQ(state.calls.size(), 1u);
  EXPECT_TRUE(state.calls[0].display && !state.calls[0].idle && state.calls[0].sleep);
  EXPECT_EQ(state.calls[0].reason, "IPC command");

  state.fail = true;
  auto failed = toggle_update_keepawake_state(state, false, false, false);
  ASSERT_FALSE(failed.ok());
  // The caller gets the state's own error text, while the log line below puts a prefix in front of
  // it.
  EXPECT_EQ(failed.error(), "Failed to update keep-awake: denied");
  EXPECT_TRUE(logs.contains(
      "Failed to update keep-awake state via IPC: Failed to update keep-awake: denied",
      log::Level::Error));
}

}  // namespace
}  // namespace desktop::api
