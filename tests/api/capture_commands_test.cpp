/*
 * Runs the capture commands on the controller of CaptureFixture and compares their answers with
 * the exact JSON or error text a page would get. Starting, stopping and reading segments go
 * through the fixture's run(); the other commands answer directly. The write-scope test needs no
 * controller and works on a plain atomic flag.
 */
#include <gtest/gtest.h>

#include "api/capture_commands.h"
#include "fakes/capture_fixture.h"

namespace desktop::api {
namespace {

using nlohmann::json;

class CaptureCommandsTest : public fakes::CaptureFixture {
 protected:
  // With no mode given the capture runs as "notes", which is why most tests pass only a meeting
  // id.
  CommandResult start_command(std::optional<std::string> meeting,
                              std::optional<std::string> mode = std::nullopt) {
    return run(api::start_mixed_capture(*controller_, token_factory(), std::move(meeting),
                                        std::move(mode), std::nullopt));
  }
};

TEST_F(CaptureCommandsTest, CaptureStateAnswersFollowTheCapture) {
  // Before the first start the unknown fields are present as null, not left out.
  EXPECT_EQ(get_capture_state(*controller_).dump(),
            R"({"is_capturing":false,"meeting_id":null,"mode":null})");
  ASSERT_TRUE(start_command("M").ok());
  EXPECT_EQ(get_capture_state(*controller_).dump(),
            R"({"is_capturing":true,"meeting_id":"M","mode":"notes"})");
  // Stopping with true keeps the meeting id in the state. The second stop, with no flag, clears it
  // although the capture has already ended; the mode survives both.
  EXPECT_EQ(run(api::stop_mixed_capture(*controller_, true)).value(), json(nullptr));
  EXPECT_EQ(get_capture_state(*controller_).dump(),
            R"({"is_capturing":false,"meeting_id":"M","mode":"notes"})");
  EXPECT_EQ(run(api::stop_mixed_capture(*controller_, std::nullopt)).value(), json(nullptr));
  EXPECT_EQ(get_capture_state(*controller_).dump(),
            R"({"is_capturing":false,"meeting_id":null,"mode":"notes"})");
}

TEST_F(CaptureCommandsTest, ErrorTextsReachThePageUnchanged) {
  auto refused = start_command(std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "notes capture requires a meeting id");

  // The role can be set only during a capture: this call fails, and the same call after the start
  // below succeeds.
  auto role = set_transcriber_role(*controller_, true);
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error(), "Capture is not running");

  ASSERT_TRUE(start_command("M").ok());
  EXPECT_EQ(set_transcriber_role(*controller_, true).value(), json(nullptr));
}

TEST_F(CaptureCommandsTest, TestModeOnlyChecksPermissions) {
  ASSERT_TRUE(start_command("M").ok());
  // Drops what the notes start recorded, so that the empty steps() at the end speaks for test mode
  // alone.
  journal_->clear();
  std::optional<std::string> refusal;
  int checks = 0;
  // The function reads refusal by reference, so setting it later turns the next check into a
  // failure without building another controller.
  ensure_permissions_ = [&]() -> Result<std::string> {
    ++checks;
    if (refusal) return Err(*refusal);
    return std::string("AllGranted");
  };
  // Rebuilt after ensure_permissions_ is set so that the new controller uses it. The state still
  // holds "M" and "notes" from the first start, and test mode must leave both alone.
  controller_ = make_controller({});

  // Test mode is accepted without a meeting id, which a notes capture would refuse.
  EXPECT_EQ(start_command(std::nullopt, "test").value(), json(nullptr));
  EXPECT_TRUE(logs_.contains("✅ Test mode completed with status: AllGranted"));
  refusal = "registry unreadable";
  auto failed = start_command("M", "test");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to ensure permissions: registry unreadable");

  EXPECT_EQ(checks, 2);
  EXPECT_EQ(token_calls_, 1);  // only the notes start before
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(state_->copy().meeting_id, "M");
  EXPECT_EQ(state_->copy().mode, "notes");
}

TEST_F(CaptureCommandsTest, TranscriptSegmentsAnswerTheWebForm) {
  // With no capture started the answer is an empty list, not an error.
  EXPECT_EQ(run(get_transcript_segments(*controller_, 5)).value().dump(),
            R"({"transcript":{"segments":[]}})");
  records::TranscriptSegment segment;
  segment.channel_index = {1};
  segment.start = 2.5;
  repositories_->prepare([&](fakes::FakeTranscriptRepository& repository, std::size_t) {
    repository.segments_ = {segment, segment};
  });
  ASSERT_TRUE(start_command("M").ok());
  // A count of 0 gives no segments even though the repository now holds two; the count of 7 below
  // gives both, as fewer exist than were asked for.
  EXPECT_EQ(run(get_transcript_segments(*controller_, 0)).value().dump(),
            R"({"transcript":{"segments":[]}})");
  auto answer = run(get_transcript_segments(*controller_, 7)).value();
  ASSERT_EQ(answer["transcript"]["segments"].size(), 2u);
  EXPECT_EQ(answer["transcript"]["segments"][0], segment.serialize());
  EXPECT_TRUE(logs_.contains("get_transcript_segments called with count: 7"));
}

TEST(SetTranscriptWriteScope, AcceptsExactlyTheTwoScopes) {
  fakes::LogCapture logs;
  std::atomic<bool> user_scope{false};
  EXPECT_EQ(set_transcript_write_scope(user_scope, "user").value(), json(nullptr));
  EXPECT_TRUE(user_scope.load());
  // The scope is "user" while these are tried, so a refused value that fell back to the workspace
  // scope would show in the flag. Case and surrounding spaces count.
  for (const char* refused : {"User", " user", "user ", "", "workspaces"}) {
    auto result = set_transcript_write_scope(user_scope, refused);
    ASSERT_FALSE(result.ok()) << refused;
    EXPECT_EQ(result.error(), std::string("unknown transcript write scope: ") + refused);
    EXPECT_TRUE(user_scope.load()) << refused;
  }
  EXPECT_EQ(set_transcript_write_scope(user_scope, "workspace").value(), json(nullptr));
  EXPECT_FALSE(user_scope.load());
  // Seven calls but two lines: only the accepted ones log the scope.
  EXPECT_EQ(logs.count("🎯 set_transcript_write_scope: scope="), 2u);
}

}  // namespace
}  // namespace desktop::api
