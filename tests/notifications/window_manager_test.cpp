#include "notifications/window_manager.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "fakes/time_zone.h"
#include "services/pelda_ipc/core_fixture.h"

namespace desktop::notifications {
namespace {

using nlohmann::json;
using platform::fake::FakePipeStream;
using services::pelda_ipc::eventually;
using namespace std::chrono_literals;
using services::pelda_ipc::IpcPeldaSink;

TEST(NotificationState, TypeAndMatchedEventType) {
  struct Case {
    json notification;
    std::optional<PeldaState> state;
  } cases[] = {
      {{{"type", "meeting"}, {"matchedEventType", "x"}}, PeldaState::PanelScheduledEngagementStart},
      {{{"type", "calendar"}}, PeldaState::PanelScheduledEngagementStart},
      {{{"type", "microphone"}, {"matchedEventType", "meeting"}},
       PeldaState::PanelDetectedMatchedEngagement},
      {{{"type", "microphone"}, {"matchedEventType", "calendar"}},
       PeldaState::PanelDetectedMatchedEngagement},
      {{{"type", "microphone"}, {"matchedEventType", "Calendar"}},
       PeldaState::PanelDetectedInstantMeeting},
      {{{"type", "microphone"}, {"matchedEventType", 1}}, PeldaState::PanelDetectedInstantMeeting},
      {{{"type", "microphone"}}, PeldaState::PanelDetectedInstantMeeting},
      {{{"type", "back_to_back_meeting"}}, PeldaState::PanelScheduledBackToBack},
      {{{"type", "Meeting"}}, std::nullopt},
      {{{"type", 3}}, std::nullopt},
      {json::object(), std::nullopt},
      {json("meeting"), std::nullopt},
      {json::array({"meeting"}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notification_pelda_state(c.notification), c.state) << c.notification.dump();
}

using fakes::ZoneScope;

class WindowManagerTest : public services::pelda_ipc::CoreFixture {
 protected:
  void SetUp() override {
    end = connect_overlay();
    ASSERT_TRUE(end);
    hold_core();
  }
  void show(json notification, std::optional<std::uint64_t> dismiss = std::nullopt) {
    call(show_notification_window(capture, sink, std::move(notification), dismiss));
  }
  // Proves that nothing reached the overlay before: the next line is this marker.
  void expect_nothing_sent() {
    show({{"type", "calendar"}, {"title", "marker"}});
    EXPECT_EQ(
        end->read_line(10s),
        R"({"type":"state_update","state":"panelScheduledEngagementStart","title":"marker"})");
  }

  std::shared_ptr<IpcPeldaSink> sink = std::make_shared<IpcPeldaSink>(holder);
  std::shared_ptr<FakePipeStream> end;
};

TEST_F(WindowManagerTest, PayloadsPerState) {
  json extras = {{"calendarEventId", "c"},    {"currentMeetingTitle", "cur"},
                 {"nextMeetingTitle", "nx"},  {"nextStartTime", "ns"},
                 {"nextMeetingId", "nm"},     {"nextCalendarEventId", "nc"},
                 {"expandedKind", "ignored"}, {"captureMode", "ignored"}};
  const std::string tail =
      R"("calendarEventId":"c","currentMeetingTitle":"cur","nextMeetingTitle":"nx",)"
      R"("nextStartTime":"ns","nextMeetingId":"nm","nextCalendarEventId":"nc"})";
  auto with = [&](json n) {
    n.update(extras);
    return n;
  };
  set_capture(true, "m1", "notes");
  struct Case {
    json notification;
    std::string line;
  } cases[] = {
      {with({{"type", "meeting"},
             {"title", "Standup"},
             {"startTime", "2025-03-01T16:05:00Z"},
             {"meetingId", "m9"},
             {"deviceName", "Mic"},
             {"attendees", {{{"name", "Ann"}, {"email", "a@x"}, {"profileImageUrl", "u"}}}}}),
       R"({"type":"state_update","state":"panelScheduledEngagementStart","title":"Standup",)"
       R"("startTime":"2025-03-01T16:05:00Z","attendees":[{"name":"Ann","email":"a@x",)"
       R"("profileImageUrl":"u"}],"meetingId":"m9",)" +
           tail},
      {with({{"type", "back_to_back_meeting"},
             {"id", "back_to_back_meeting_m1"},
             {"title", "Next"},
             {"startTime", "soon"},
             {"meetingId", "ignored"}}),
       R"({"type":"state_update","state":"panelScheduledBackToBack","title":"Next",)"
       R"("startTime":"soon","splitButtons":{"topIcon":"stop.fill","topTooltipText":"End )"
       R"(Meeting","bottomIcon":"arrow.up.right","bottomTooltipText":"Jump to Next"},)"
       R"("meetingId":"m1",)" +
           tail},
      {{{"type", "calendar"}, {"title", 5}, {"startTime", nullptr}},
       R"({"type":"state_update","state":"panelScheduledEngagementStart"})"},
  };
  for (const auto& c : cases) {
    show(c.notification, 10);
    EXPECT_EQ(end->read_line(10s), c.line) << c.notification.dump();
  }
  EXPECT_TRUE(logs.contains("Notification handed to pelda sink: PanelScheduledBackToBack",
                            log::Level::Info));
  // The data, e-mails included, stays at debug.
  for (const auto& e : logs.entries()) {
    if (e.message.find("a@x") != std::string::npos) {
      EXPECT_EQ(e.level, log::Level::Debug);
    }
  }

  set_capture(false, "m1", "notes");
  struct Microphone {
    json notification;
    std::string line;
  } mics[] = {
      {with({{"type", "microphone"},
             {"deviceName", "Desk Mic"},
             {"startTime", "2025-03-01T16:05:00Z"},
             {"title", "ignored"},
             {"meetingId", "m2"}}),
       R"({"type":"state_update","state":"panelDetectedInstantMeeting","title":"Video Call )"
       R"(Detected","subtitle":"Desk Mic","meetingId":"m2",)" +
           tail},
      {{{"type", "microphone"}, {"matchedEventType", "meeting"}, {"title", ""}},
       R"({"type":"state_update","state":"panelDetectedMatchedEngagement","title":"Video Call )"
       R"(Detected","subtitle":""})"},
  };
  // A paused capture does not hold microphone notifications back.
  for (const auto& c : mics) {
    show(c.notification);
    EXPECT_EQ(end->read_line(10s), c.line) << c.notification.dump();
  }
}

TEST_F(WindowManagerTest, TheMatchedSubtitle) {
  ZoneScope zone("EET-2");
  json base = {{"type", "microphone"}, {"matchedEventType", "calendar"}};
  struct Case {
    json fields;
    std::optional<std::string> subtitle;
  } cases[] = {
      {{{"title", "Standup"}, {"startTime", "2025-03-01T16:05:00Z"}}, "6:05pm Standup"},
      {{{"title", "Standup"}, {"startTime", "2025-03-01T11:05:00-03:00"}}, "4:05pm Standup"},
      {{{"title", "Standup"}, {"startTime", "2025-03-01 09:05:00 UTC"}}, "11:05am Standup"},
      {{{"title", "Standup"}, {"startTime", "2025-03-01T16:05:00"}}, "Standup"},
      {{{"title", "Standup"}, {"startTime", "2025-02-30T16:05:00Z"}}, "Standup"},
      {{{"title", "Standup"}, {"deviceName", "Mic"}}, "Standup"},
      {{{"startTime", "2025-03-01T16:05:00Z"}, {"deviceName", "Mic"}}, "Mic"},
      {{{"startTime", "2025-03-01T16:05:00Z"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = base;
    n.update(c.fields);
    auto payload = notification_state_payload(n, PeldaState::PanelDetectedMatchedEngagement);
    EXPECT_EQ(payload.subtitle, c.subtitle) << n.dump();
    EXPECT_EQ(payload.start_time, std::nullopt);
  }
}

TEST_F(WindowManagerTest, BackToBackOnlyForTheMeetingUnderCapture) {
  struct Case {
    bool running;
    std::optional<std::string> captured;
    json id;
    std::string debug;  // empty: sent
  } cases[] = {
      {true, "m1", "back_to_back_meeting_m1", ""},
      {true, "", "back_to_back_meeting_", ""},
      {false, "m1", "back_to_back_meeting_m1",
       "Back-to-back notification rejected: not capturing the notification's current meeting "
       "(is_capturing=false, captured_meeting_id=Some(\"m1\"), "
       "notification_current_meeting_id=Some(\"m1\"))"},
      {true, "m2", "back_to_back_meeting_m1",
       "(is_capturing=true, captured_meeting_id=Some(\"m2\"), "
       "notification_current_meeting_id=Some(\"m1\"))"},
      {true, "m1", "back_to_back_meeting_M1", "notification_current_meeting_id=Some(\"M1\"))"},
      {true, "m1", "meeting_m1", "notification_current_meeting_id=None)"},
      {true, "m1", nullptr, "notification_current_meeting_id=None)"},
      {true, std::nullopt, "back_to_back_meeting_m1", "captured_meeting_id=None,"},
  };
  for (const auto& c : cases) {
    logs.clear();
    set_capture(c.running, c.captured, "notes");
    show({{"type", "back_to_back_meeting"}, {"id", c.id}});
    if (c.debug.empty()) {
      auto line = end->read_line(10s);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("\"state\":\"panelScheduledBackToBack\""), std::string::npos);
    } else {
      EXPECT_EQ(logs.count(c.debug, log::Level::Debug), 1u) << c.debug;
    }
  }
  expect_nothing_sent();
}

TEST_F(WindowManagerTest, MicrophoneWhileAnyCaptureRunsIsRejected) {
  for (auto mode : {"chat", "notes", "test"}) {
    logs.clear();
    set_capture(true, "m1", std::string(mode));
    show({{"type", "microphone"}, {"deviceName", "Mic"}});
    EXPECT_TRUE(logs.contains(
        "Microphone detection notification rejected: a capture is already running (TKQ-6098)",
        log::Level::Info));
  }
  // Scheduled ones go through a running capture.
  show({{"type", "meeting"}, {"title", "T"}});
  EXPECT_EQ(end->read_line(10s),
            R"({"type":"state_update","state":"panelScheduledEngagementStart","title":"T"})");
}

TEST_F(WindowManagerTest, AttendeesAndUnmappedNotifications) {
  auto attendees = notification_attendees(
      {{"attendees", {{{"name", "A"}, {"email", 1}}, "x", {{"email", "b@x"}}}}});
  ASSERT_TRUE(attendees);
  EXPECT_EQ(*attendees,
            (std::vector<PeldaAttendee>{
                {"A", std::nullopt, std::nullopt}, {}, {std::nullopt, "b@x", std::nullopt}}));
  EXPECT_EQ(notification_attendees({{"attendees", json::object()}}), std::nullopt);
  EXPECT_EQ(notification_attendees({{"attendees", json::array()}}), std::vector<PeldaAttendee>{});

  for (const auto& n : {json("a string"), json::object(), json{{"type", "sms"}}}) {
    logs.clear();
    show(n);
    EXPECT_TRUE(logs.contains("Notification type does not map to pelda state, dropping",
                              log::Level::Debug));
    EXPECT_TRUE(logs.contains("No pelda available, notification dropped", log::Level::Debug));
    EXPECT_TRUE(logs.contains("Showing notification with data: " + n.dump(), log::Level::Debug));
  }
  expect_nothing_sent();

  // Without a link the sink sends nothing and the hand-over is still logged.
  end->close();
  ASSERT_TRUE(eventually([&] { return !core->connected(); }));
  logs.clear();
  show({{"type", "meeting"}});
  EXPECT_TRUE(logs.contains("Notification handed to pelda sink: PanelScheduledEngagementStart"));
}

TEST_F(WindowManagerTest, AFailedSendIsLoggedAndDropped) {
  end->stall_peer_writes(true);
  auto showing = rt->spawn(show_notification_window(capture, sink, {{"type", "meeting"}}, {}));
  ASSERT_TRUE(eventually([&] { return end->stalled_writes() == 1; }));
  ASSERT_TRUE(loop_waits(2));
  clock->advance(services::pelda_ipc::PeldaIpcCore::WRITE_TIMEOUT);
  ASSERT_TRUE(showing.wait_for(10s).ok());
  EXPECT_TRUE(logs.contains(
      "Failed to send notification to pelda: Timed out after 5s writing to pelda pipe, dropping",
      log::Level::Warn));
  EXPECT_TRUE(logs.contains("No pelda available, notification dropped", log::Level::Debug));
}

}  // namespace
}  // namespace desktop::notifications
