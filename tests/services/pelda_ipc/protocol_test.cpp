/*
 * Pins the overlay's line protocol byte for byte in both directions. Outgoing messages are
 * compared with complete literal lines, so member order, omitted members, escapes and the closing
 * newline all count. Incoming lines are checked for what they parse to or, when refused, for
 * whether they still count as an action and earn an error reply. The last test covers how an
 * accepted open-meeting action becomes a navigation path and payload.
 */
#include "services/pelda_ipc/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace desktop::services::pelda_ipc {
namespace {

// A failed encoding is recorded and gives an empty string, so the caller's comparison fails too
// instead of reading a missing value.
std::string encode(PeldaState state, PeldaStatePayload payload = {}) {
  auto line = encode_state_update(state, std::move(payload));
  EXPECT_TRUE(line.ok());
  return line.ok() ? *line : std::string();
}

TEST(PeldaEncode, FixedLines) {
  auto idle = encode(PeldaState::CrescentIdle);
  EXPECT_EQ(idle, "{\"type\":\"state_update\",\"state\":\"crescentIdle\"}\n");
  // 46 characters of JSON and the newline.
  EXPECT_EQ(idle.size(), 47u);
  EXPECT_EQ(encode_pid_hello(4242), "{\"pid\":4242,\"type\":\"pid\"}\n");
  EXPECT_EQ(encode_pid_hello(4242).size(), 26u);
  // The largest 32-bit unsigned value must not come out negative or shortened.
  EXPECT_EQ(encode_pid_hello(4294967295u), "{\"pid\":4294967295,\"type\":\"pid\"}\n");
  EXPECT_EQ(TERMINATE_LINE, "{\"type\":\"terminate\"}\n");
  EXPECT_EQ(TERMINATE_LINE.size(), 21u);
  EXPECT_EQ(encode_error(false, std::string("unsupported action")),
            "{\"type\":\"error\",\"shake\":false,\"message\":\"unsupported action\"}\n");
  EXPECT_EQ(encode_error(true, std::nullopt), "{\"type\":\"error\",\"shake\":true}\n");
}

TEST(PeldaEncode, PayloadMembersInDeclaredOrderAbsentOnesLeftOut) {
  // Each member gets a different value, so two swapped members would show in the line.
  PeldaStatePayload full;
  full.title = "t";
  full.subtitle = "s";
  full.start_time = "st";
  // One complete attendee, one with nothing set, which is written as {}, and one with just an
  // email.
  full.attendees = std::vector<PeldaAttendee>{{"n", "e", "p"}, {}, {std::nullopt, "e2", {}}};
  full.expanded_kind = "inMeeting";
  full.capture_mode = "capturing";
  full.split_buttons = SplitButtons{"ti", "tt", true, "bi", "bt", false};
  full.meeting_id = "m";
  full.calendar_event_id = "c";
  full.primary_button_icon = "pi";
  full.primary_button_tooltip = "pt";
  full.current_meeting_title = "cm";
  full.next_meeting_title = "nm";
  full.next_start_time = "ns";
  full.next_meeting_id = "ni";
  full.next_calendar_event_id = "nc";

  // Present but empty is not the same as absent: these are written as [] and {}, while members
  // that were never set are left out.
  PeldaStatePayload empties;
  empties.attendees = std::vector<PeldaAttendee>{};
  empties.split_buttons = SplitButtons{};

  // Filled in reverse on purpose: the line must follow the declared order, not the order of
  // assignment.
  PeldaStatePayload in_meeting;
  in_meeting.meeting_id = "M";
  in_meeting.capture_mode = "paused";
  in_meeting.expanded_kind = "inMeeting";

  struct Case {
    PeldaState state;
    PeldaStatePayload payload;
    std::string line;
  } cases[] = {
      {PeldaState::PanelScheduledBackToBack, full,
       R"({"type":"state_update","state":"panelScheduledBackToBack","title":"t","subtitle":"s",)"
       R"("startTime":"st","attendees":[{"name":"n","email":"e","profileImageUrl":"p"},{},)"
       R"({"email":"e2"}],"expandedKind":"inMeeting","captureMode":"capturing","splitButtons":)"
       R"({"topIcon":"ti","topTooltipText":"tt","topDisabled":true,"bottomIcon":"bi",)"
       R"("bottomTooltipText":"bt","bottomDisabled":false},"meetingId":"m","calendarEventId":"c",)"
       R"("primaryButtonIcon":"pi","primaryButtonTooltip":"pt","currentMeetingTitle":"cm",)"
       R"("nextMeetingTitle":"nm","nextStartTime":"ns","nextMeetingId":"ni",)"
       R"("nextCalendarEventId":"nc"})"},
      {PeldaState::PanelCaptureIntro, empties,
       R"({"type":"state_update","state":"panelCaptureIntro","attendees":[],"splitButtons":{}})"},
      {PeldaState::ExpandedInMeeting, in_meeting,
       R"({"type":"state_update","state":"expandedInMeeting","expandedKind":"inMeeting",)"
       R"("captureMode":"paused","meetingId":"M"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.state, c.payload), c.line + "\n");
}

TEST(PeldaEncode, Escapes) {
  // Quotes, backslashes and control characters below 0x20 are escaped. The forward slash, 0x7f and
  // characters beyond ASCII pass through unchanged. The string with a zero byte needs its explicit
  // length, or it would end at that byte.
  struct Case {
    std::string title;
    std::string written;
  } cases[] = {
      {"say \"hi\"\nnow é", R"(say \"hi\"\nnow é)"},
      {"back\\slash /path", R"(back\\slash /path)"},
      {"\b\t\f\r", R"(\b\t\f\r)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f \xe2\x80\xa8 \xf0\x9f\x8e\x99", "\x7f \xe2\x80\xa8 \xf0\x9f\x8e\x99"},
  };
  for (const auto& c : cases) {
    PeldaStatePayload payload;
    payload.title = c.title;
    auto line = encode(PeldaState::ExpandedReady, payload);
    EXPECT_EQ(line,
              R"({"type":"state_update","state":"expandedReady","title":")" + c.written + "\"}\n");
    // Messages are separated by newlines, so a newline inside a title must never appear raw; the
    // only one is the terminator.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(nlohmann::json::parse(line)["title"], c.title);
  }
}

// Builds a message with the given total depth. The object is one level and the arrays are the
// rest, so 127 gives 126 arrays; levels must be at least 1, since the subtraction is unsigned.
std::string nested(std::size_t levels) {
  std::string head = R"({"type":"log","level":"info","message":"m","context":)";
  // The message object itself is the first level.
  return head + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(PeldaParse, AcceptedLines) {
  // Expected both when the context is missing and when it is null.
  PeldaLog no_context{"info", "m", std::nullopt};
  // Member order and unknown members do not matter, and trailing spaces, tabs and line ends are
  // allowed. A context is kept as JSON text with sorted keys, so {"b":[1,2.5],"a":"x"} comes back
  // with "a" first and a plain string keeps its quotes. A dismiss ignores a meetingId of the wrong
  // type. Depth 127 is the deepest accepted here; 128 is refused in the next test.
  struct Case {
    std::string line;
    PeldaMessage message;
  } cases[] = {
      {R"({"type":"ready"})", PeldaReady{}},
      {R"({"extra":[1,{"type":"x"}],"type":"ready","more":null})", PeldaReady{}},
      {R"({"type":"log","level":"info","message":"m"})", no_context},
      {R"({"message":"m","context":null,"level":"info","type":"log"})", no_context},
      {R"({"type":"log","level":"WARN","message":"m","context":{"b":[1,2.5],"a":"x"}})",
       PeldaLog{"WARN", "m", R"({"a":"x","b":[1,2.5]})"}},
      {R"({"type":"log","level":"trace","message":"","context":"text"})",
       PeldaLog{"trace", "", R"("text")"}},
      {R"({"type":"action","action":"open_meeting"})", PeldaAction{OpenMeeting{}}},
      {R"({"action":"open_meeting","meetingId":null,"calendarEventId":"c","type":"action"})",
       PeldaAction{OpenMeeting{std::nullopt, "c"}}},
      {R"({"type":"action","action":"open_meeting","meetingId":"m","x":1})",
       PeldaAction{OpenMeeting{"m", std::nullopt}}},
      {R"({"type":"action","action":"dismiss","meetingId":5})", PeldaAction{Dismiss{}}},
      {"{\"type\":\"ready\"} \t\r\n", PeldaReady{}},
      {nested(127), PeldaLog{"info", "m", std::string(126, '[') + std::string(126, ']')}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pelda_message(c.line);
    // Ends the test at once, because the next check reads the parsed value.
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.message) << c.line;
  }
}

TEST(PeldaParse, RejectedLinesAndWhetherTheyEarnTheErrorReply) {
  struct Case {
    std::string line;
    // True when the whole line is valid JSON of type action and just its content is wrong. Text
    // after the object makes it false even for an action, as with
    // {"type":"action","action":"open_meeting"}x.
    bool is_action;
  } cases[] = {
      {R"({"type":"Ready"})", false},
      {R"({"type":"hello"})", false},
      {R"({"level":"info","message":"m"})", false},
      {R"({"type":5})", false},
      {R"([1,2])", false},
      {R"("action")", false},
      {R"({"type":"log","message":"m"})", false},
      {R"({"type":"log"})", false},
      {R"({"type":"log","level":"info","message":7})", false},
      {R"({"type":"ready","type":"ready"})", false},
      {R"({"type":"log","level":"a","level":"b","message":"m"})", false},
      {R"({"type":"action","action":"open_meeting"} {"type":"ready"})", false},
      {R"({"type":"action","action":"open_meeting"}x)", false},
      {R"({"type":"ready"})"
       "\v",
       false},
      {nested(128), false},
      {R"({"type":"action"})", true},
      {R"({"type":"action","action":"fly"})", true},
      {R"({"type":"action","action":"Dismiss"})", true},
      {R"({"type":"action","action":"open_meeting","meetingId":5})", true},
      {R"({"type":"action","action":"open_meeting","meetingId":"a","meetingId":"b"})", true},
      {R"({"type":"action","action":"dismiss","action":"dismiss"})", true},
      {R"({"type":"action","action":"open_meeting","calendarEventId":{}})", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pelda_message(c.line);
    EXPECT_FALSE(parsed.ok()) << c.line;
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty());
    }
    // Asked of the raw line, since a failed parse leaves no message to inspect.
    EXPECT_EQ(is_action_message(c.line), c.is_action) << c.line;
  }
  auto missing = parse_pelda_message(R"({"type":"log"})");
  ASSERT_FALSE(missing.ok());
  // The message lacks both level and message; the error has to name the missing level.
  EXPECT_NE(missing.error().find("level"), std::string::npos) << missing.error();
}

TEST(PeldaNavigation, PathsAndPayload) {
  // A meeting that is not blank wins over the event. Blank ids, including one made of Unicode
  // spaces, count as absent, yet the spaces of an accepted id are kept and encoded: " m 1 "
  // becomes %20m%201%20. Encoding works on UTF-8 bytes, so é turns into %C3%A9.
  struct Case {
    std::optional<std::string> meeting, event;
    std::string path;
  } cases[] = {
      {" m 1 ", std::nullopt, "/meetings/%20m%201%20"},
      {"", "a&b", "/meetings/new?calendarEventId=a%26b"},
      {" \t", "e", "/meetings/new?calendarEventId=e"},
      {"\xe2\x80\x83", std::nullopt, "/"},  // an em space alone is blank
      {std::nullopt, std::nullopt, "/"},
      {"Az09-._~/?é", "x", "/meetings/Az09-._~%2F%3F%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_navigation_path(c.meeting, c.event), c.path);
  // Keys come out sorted, so intentId precedes url; without an id the member is left out and not
  // written as null.
  EXPECT_EQ(to_json(NavigatePayload{"/", "nav-1-0"}).dump(), R"({"intentId":"nav-1-0","url":"/"})");
  EXPECT_EQ(to_json(NavigatePayload{"/", std::nullopt}).dump(), R"({"url":"/"})");
  // A quote inside the id is escaped in the debug text, so the value's end stays recognisable in a
  // log line.
  EXPECT_EQ(debug_text(PeldaAction{OpenMeeting{"m\"", std::nullopt}}),
            R"(OpenMeeting { meeting_id: Some("m\""), calendar_event_id: None })");
  EXPECT_EQ(debug_text(PeldaAction{Dismiss{}}), "Dismiss");
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
