/*
 * Drives pelda_send_state with a state name and a JSON payload and checks what comes out at the
 * overlay's end of a fake pipe. A call can end in three ways: an error text, a line on the pipe,
 * or an ok answer with nothing sent, which is told from the log. Lines keep their order on the
 * pipe, so silence is proved by sending a marker afterwards and finding it first. The capture
 * record set beforehand decides which states and fields the page may send. Time is virtual, so a
 * time-out happens only when a test advances the clock.
 */
#include "services/pelda_ipc/commands.h"

#include <nlohmann/json.hpp>

#include "core_fixture.h"

namespace desktop::services::pelda_ipc {
namespace {

using nlohmann::json;

// Tests start with the link up and the core in the holder. The greeting and the resync have
// already been read, so the next read_line returns the first line a test causes.
class CommandsTest : public CoreFixture {
 protected:
  void SetUp() override {
    end = connect_overlay();
    ASSERT_TRUE(end);
    hold_core();
  }
  // The payload as the page wrote it.
  Status send(std::string state, std::optional<json> payload = std::nullopt) {
    // No payload and a JSON null stay distinct: nullopt is passed on as nullopt, while
    // json(nullptr) is parsed into a written null.
    std::optional<runtime::strict_json::Value> written;
    if (payload) written = runtime::strict_json::parse(payload->dump()).value();
    return call(pelda_send_state(holder, capture, std::move(state), std::move(written)));
  }
  // Proves that nothing reached the overlay before: the next line is this marker.
  void expect_nothing_sent() {
    ASSERT_TRUE(send("crescentHover").ok());
    EXPECT_EQ(end->read_line(10s), R"({"type":"state_update","state":"crescentHover"})");
  }
  std::shared_ptr<FakePipeStream> end;
};

// The name is matched exactly. Nothing is trimmed or folded to another case, and a number is not
// taken as an index; the error repeats the name as given, so the leading space in the third case
// shows as a double space.
TEST_F(CommandsTest, StateNamesAreTheWireNamesByteForByte) {
  struct Case {
    std::string name;
    std::optional<json> payload;
    std::string error;
  } cases[] = {
      {"panelcaptureintro", std::nullopt, "Unknown pelda state: panelcaptureintro"},
      {"PanelCaptureIntro", std::nullopt, "Unknown pelda state: PanelCaptureIntro"},
      {" panelCaptureIntro", std::nullopt, "Unknown pelda state:  panelCaptureIntro"},
      {"3", std::nullopt, "Unknown pelda state: 3"},
      // The name is checked first: a bad payload beside it goes unmentioned.
      {"nope", json{{"title", 5}}, "Unknown pelda state: nope"},
  };
  for (const auto& c : cases) {
    auto sent = send(c.name, c.payload);
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_EQ(sent.error(), c.error);
  }
  expect_nothing_sent();
  // The request is logged before the name is checked, so a refused name leaves this line too.
  EXPECT_TRUE(logs.contains("Frontend requesting pelda state update: nope", log::Level::Debug));
  // A written null counts as no payload: the line carries the state alone.
  ASSERT_TRUE(send("panelCaptureIntro", json(nullptr)).ok());
  EXPECT_EQ(end->read_line(10s), R"({"type":"state_update","state":"panelCaptureIntro"})");
}

TEST_F(CommandsTest, PayloadFieldsAndTheirTypes) {
  // An owned notes capture, so that nothing is stripped.
  set_capture(true, "M", "notes");
  const std::string head = R"({"type":"state_update","state":"expandedInMeeting")";
  // Wrong types are refused, while nulls and unknown fields are left out of the line. For example,
  // {"topDisabled":true,"x":1} goes out as {"topDisabled":true}, and an attendee with name "n", a
  // null email and a role keeps only its name. An empty string or an empty list is a value and is
  // sent.
  struct Case {
    json payload;
    std::string outcome;  // the line sent, or the error
  } cases[] = {
      {json{{"title", 5}}, "Invalid pelda payload: invalid type: integer `5`, expected a string"},
      {json{{"splitButtons", {{"topDisabled", "true"}}}},
       R"(Invalid pelda payload: invalid type: string "true", expected a boolean)"},
      {json{{"splitButtons", {{"topDisabled", true}, {"x", 1}}}},
       head + R"(,"splitButtons":{"topDisabled":true}})"},
      {json{{"attendees", json::array()}}, head + R"(,"attendees":[]})"},
      {json{{"attendees", nullptr}, {"title", nullptr}}, head + "}"},
      {json{{"attendees", {{{"name", "n"}, {"email", nullptr}, {"role", 1}}, json::object()}}},
       head + R"(,"attendees":[{"name":"n"},{}]})"},
      {json{{"attendees", {5}}}, "Invalid pelda payload: "},
      {json{{"attendees", json::object()}}, "Invalid pelda payload: "},
      {json{{"meetingId", ""}, {"unknown", {{"deep", 1}}}, {"startTime", "not a time"}},
       head + R"(,"startTime":"not a time","meetingId":""})"},
      {json("text"), "Invalid pelda payload: "},
  };
  for (const auto& c : cases) {
    auto sent = send("expandedInMeeting", c.payload);
    // An outcome that starts with "Invalid" is compared as a prefix of the error. The cases that
    // stop after the colon leave the rest of the message open.
    if (c.outcome.rfind("Invalid", 0) == 0) {
      ASSERT_FALSE(sent.ok()) << c.payload.dump();
      EXPECT_EQ(sent.error().rfind(c.outcome, 0), 0u) << sent.error();
    } else {
      ASSERT_TRUE(sent.ok()) << c.payload.dump() << ": " << sent.error();
      EXPECT_EQ(end->read_line(10s), c.outcome) << c.payload.dump();
    }
  }
  expect_nothing_sent();
}

// The payload reaches the body as the page wrote it, so a repeat is still there to refuse.
TEST_F(CommandsTest, ARepeatedPayloadFieldIsRefused) {
  // The text is parsed directly because a json object holds one value per key and could not carry
  // the repeat through send(). The unknown x is repeated as well, before the second title, yet the
  // error names title: repeats are refused only among known fields.
  auto written = runtime::strict_json::parse(R"({"title":"a","x":1,"x":2,"title":"b"})");
  ASSERT_TRUE(written.ok());
  auto sent = call(pelda_send_state(holder, capture, "expandedReady", *written));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Invalid pelda payload: duplicate field `title`");
  expect_nothing_sent();
}

// For crescentIdle a missing mode protects like "notes", given a running capture or a meeting id;
// "chat" does not protect, nor does "notes" with neither of the two. Where no notes capture is
// owned, captureMode and splitButtons are taken out and the rest is sent, so
// {"captureMode":"capturing","title":"T","splitButtons":{}} leaves only the title.
TEST_F(CommandsTest, TheRuleProtectsAnOwnedNotesCapture) {
  struct Case {
    bool running;
    std::optional<std::string> meeting, mode;
    std::string state;
    json payload;
    std::optional<std::string> sent;  // none: rejected
    std::string log;
  } cases[] = {
      {true, "M", "notes", "crescentIdle", nullptr, std::nullopt,
       "[PeldaIPC] Rejected frontend crescentIdle while a Notes capture is owned (active=true, "
       "paused=false) (TKQ-6098/PRX-4)"},
      {false, "M", "notes", "crescentIdle", nullptr, std::nullopt,
       "[PeldaIPC] Rejected frontend crescentIdle while a Notes capture is owned (active=false, "
       "paused=true) (TKQ-6098/PRX-4)"},
      {false, "M", std::nullopt, "crescentIdle", nullptr, std::nullopt,
       "(active=false, paused=true)"},
      {true, std::nullopt, std::nullopt, "crescentIdle", nullptr, std::nullopt,
       "(active=true, paused=false)"},
      {true, "M", "notes", "expandedInMeeting", json{{"captureMode", "paused"}},
       R"({"type":"state_update","state":"expandedInMeeting","captureMode":"paused"})", ""},
      {true, "M", "chat", "crescentIdle", nullptr, kIdle, ""},
      {false, std::nullopt, "notes", "crescentIdle", nullptr, kIdle, ""},
      {false, std::nullopt, std::nullopt, "expandedInMeeting",
       json{{"captureMode", "capturing"}, {"title", "T"}, {"splitButtons", json::object()}},
       R"({"type":"state_update","state":"expandedInMeeting","title":"T"})",
       "[PeldaIPC] Stripped captureMode/splitButtons from frontend ExpandedInMeeting: no Notes "
       "capture is owned (PRX-4)"},
      {true, "M", "test", "panelNobodyCapturing", json{{"splitButtons", {{"topIcon", "i"}}}},
       R"({"type":"state_update","state":"panelNobodyCapturing"})",
       "Stripped captureMode/splitButtons from frontend PanelNobodyCapturing"},
  };
  for (const auto& c : cases) {
    logs.clear();
    set_capture(c.running, c.meeting, c.mode);
    // A rejected state still answers ok, so the page sees no error. Had such a line been sent
    // after all, the next case that reads the pipe would find it in place of its own.
    ASSERT_TRUE(send(c.state, c.payload).ok());
    if (c.sent) {
      EXPECT_EQ(end->read_line(10s), *c.sent);
    } else {
      // The expected text may be just part of the message, as in the two cases that give only the
      // active and paused flags. The log is cleared for each case, so the count of one belongs to
      // this send.
      EXPECT_EQ(logs.count(c.log, log::Level::Warn), 1u) << c.log;
    }
    if (c.sent && !c.log.empty()) {
      EXPECT_EQ(logs.count(c.log, log::Level::Debug), 1u) << c.log;
    }
    if (c.log.empty()) {
      EXPECT_FALSE(logs.contains("Stripped"));
    }
  }
  // The marker is sent with no capture set, so the last case's record has no say in it.
  set_capture(false, std::nullopt, std::nullopt);
  expect_nothing_sent();
}

TEST_F(CommandsTest, WithoutALinkNothingIsSentAndNothingFails) {
  // An empty holder and a held core whose link is down are separate paths with separate log lines,
  // and both answer ok.
  auto empty = std::make_shared<PeldaCoreHolder>();
  EXPECT_TRUE(call(pelda_send_state(empty, capture, "expandedReady", std::nullopt)).ok());
  EXPECT_TRUE(logs.contains("Pelda IPC not initialized, skipping state update", log::Level::Debug));

  end->close();
  // The reader notices the close on the runtime's threads, so the test has to wait for the flag
  // before it sends.
  ASSERT_TRUE(eventually([&] { return !core->connected(); }));
  EXPECT_TRUE(send("expandedReady").ok());
  EXPECT_TRUE(logs.contains("Pelda IPC not connected, skipping state update", log::Level::Debug));
  EXPECT_FALSE(logs.contains("Sending state: ExpandedReady"));
}

TEST_F(CommandsTest, AStalledWriteFailsTheCommandAfterFiveSeconds) {
  end->stall_peer_writes(true);
  auto sending = rt->spawn(pelda_send_state(holder, capture, "expandedReady", std::nullopt));
  ASSERT_TRUE(eventually([&] { return end->stalled_writes() == 1; }));
  // Two sleepers are the loop's poll and the write's time-out. Advancing before the time-out is on
  // the clock would pass it by, and the command would never fail.
  ASSERT_TRUE(loop_waits(2));
  clock->advance(PeldaIpcCore::WRITE_TIMEOUT);
  auto outcome = sending.wait_for(10s);
  ASSERT_TRUE(outcome.ok());
  // The task itself ends normally; the failure is in the command's status, which puts its own
  // prefix before the core's error.
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(),
            "Failed to send pelda state: Timed out after 5s writing to pelda pipe");
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
