/*
 * Checks what DeepgramMessageHandler makes of Nova JSON text and Flux messages: events on the bus,
 * calls of the activity callback, counters in stats and log lines. A table test clears what the
 * previous row left behind, feeds one message through the fixture's coroutine runner and reads the
 * effects back. The counters are reached through free functions and not through the handler, so
 * tests that compare them begin a new session for each row. Time comes from the fixture's clock,
 * which lets the rate limit be tested without waiting.
 */
#include "services/transcription/message_handler.h"

#include "services/transcription/stats.h"
#include "transcription_fixture.h"

using desktop::records::Alternative;

namespace desktop::services::transcription {
namespace {

using namespace std::chrono_literals;
using platform::FluxTurnEvent;

struct Handler : ClientFixture {
  Handler() {
    stats::begin_session();
    // Message offsets count from this moment, so a start of 2.5 is published as 1002.5. The
    // handler already exists here, but it shares the timeline and sees the change.
    timeline->set_capture_start(std::chrono::system_clock::time_point(1000s));
  }
  TranscriptionResult nova(std::string_view json) {
    return run(handler.handle_nova_response(json));
  }
  // The outcome is discarded, so Flux tests judge by activity, bus and log alone.
  void flux(platform::FluxMessage m) { (void)run(handler.handle_flux_message(m)); }

  // Timeline and activity stay declared before the handler: members are initialised in declaration
  // order, and the handler's initialiser uses both.
  std::shared_ptr<StreamTimeline> timeline = std::make_shared<StreamTimeline>();
  int activity = 0;
  DeepgramMessageHandler handler{bus, timeline, [this] { ++activity; }, clock};
};

TEST_F(Handler, NovaMessages) {
  // The counters are not exclusive: a final with blank text adds one to finals and one to empty.
  struct Case {
    const char* json;
    bool published;
    std::uint64_t unhandled, finals, interims, empty;
  };
  // A message without a transcript to read counts as unhandled. An empty transcript is counted but
  // not published, while one of two spaces is published and still counted as empty. The string
  // "true" is not the boolean, so that row is an interim.
  const Case cases[] = {
      {R"({"type":"Metadata"})", false, 1, 0, 0, 0},
      {R"({"type":"UtteranceEnd","channel":[0,2]})", false, 1, 0, 0, 0},
      {R"({"type":"Results","channel":{"alternatives":[]}})", false, 1, 0, 0, 0},
      {R"({"channel":{"alternatives":[{"confidence":1}]}})", false, 1, 0, 0, 0},
      {R"({"channel":{"alternatives":[{"transcript":""}]},"is_final":true})", false, 0, 1, 0, 1},
      {R"({"channel":{"alternatives":[{"transcript":"so far"}]},"is_final":false})", false, 0, 0, 1,
       0},
      {R"({"channel":{"alternatives":[{"transcript":"yes"}]},"is_final":"true"})", false, 0, 0, 1,
       0},
      {R"({"channel":{"alternatives":[{"transcript":"  "}]},"is_final":true})", true, 0, 1, 0, 1},
      {R"({"channel":{"alternatives":[{"transcript":"ok go"}]},"is_final":true})", true, 0, 1, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    stats::begin_session();
    // Drops the events of the previous row, so that the size checked below belongs to this message
    // alone.
    bus->take();
    activity = 0;
    // Unhandled messages succeed as well; being unknown is not an error.
    EXPECT_TRUE(nova(c.json).ok());
    auto counted = stats::peek();
    EXPECT_EQ(counted.unhandled, c.unhandled);
    EXPECT_EQ(counted.rx_finals, c.finals);
    EXPECT_EQ(counted.interims, c.interims);
    EXPECT_EQ(counted.empty, c.empty);
    EXPECT_EQ(bus->of<records::TranscriptionSegment>().size(), c.published ? 1u : 0u);
    EXPECT_EQ(activity, c.published ? 1 : 0);
  }
  // An array is valid JSON but not a message object, and this is the case that does return an
  // error.
  auto bad = nova("[1,2]");
  EXPECT_EQ(bad.error().kind(), TranscriptionClientError::Kind::Internal);
}

TEST_F(Handler, SegmentFields) {
  struct Case {
    const char* index;
    std::vector<std::uint32_t> channel_index;
    std::uint64_t mic, sys;
  };
  // The first channel number decides who gets the two words of "hello world": 1 and 3 go to the
  // system count, 0 to the microphone. A missing list becomes {0}, an empty one stays empty, and
  // both count as microphone. Entries that are no unsigned integers are dropped, which leaves {3}
  // in the last row.
  const Case cases[] = {
      {R"("channel_index":[1,2],)", {1, 2}, 0, 2},
      {"", {0}, 2, 0},
      {R"("channel_index":[],)", {}, 2, 0},
      {R"("channel_index":[-1,1.5,"x",3],)", {3}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    stats::begin_session();
    bus->take();
    // Doubled braces are literal ones to fmt; the single pair takes the index text, which brings
    // its own trailing comma so that the row without an index is still valid JSON.
    auto json = fmt::format(
        R"({{{}"start":2.5,"duration":1.25,"is_final":true,"speech_final":true,"channel":{{"alternatives":[{{"transcript":"hello world","confidence":0.75}}]}}}})",
        c.index);
    ASSERT_TRUE(nova(json).ok());
    auto segments = bus->of<records::TranscriptionSegment>();
    ASSERT_EQ(segments.size(), 1u);
    const auto& s = segments[0].segment;
    EXPECT_EQ(s.channel_index, c.channel_index);
    EXPECT_DOUBLE_EQ(s.start, 1002.5);
    EXPECT_DOUBLE_EQ(s.duration, 1.25);
    EXPECT_TRUE(s.speech_final);
    EXPECT_EQ(s.request_id, "deepgram-sdk-streaming");
    EXPECT_EQ(s.channel.alternatives, (std::vector<Alternative>{{"hello world", 0.75}}));
    EXPECT_EQ(stats::peek().words_mic, c.mic);
    EXPECT_EQ(stats::peek().words_sys, c.sys);
  }
  // With no capture start the offset is passed on as it came, 2.5, and a log line tells of it.
  timeline->set_capture_start(std::nullopt);
  bus->take();
  ASSERT_TRUE(
      nova(R"({"start":2.5,"is_final":true,"channel":{"alternatives":[{"transcript":"a"}]}})")
          .ok());
  EXPECT_DOUBLE_EQ(bus->of<records::TranscriptionSegment>()[0].segment.start, 2.5);
  EXPECT_TRUE(logs.contains("Capture start time not set, using relative timestamp"));
}

TEST_F(Handler, FluxKinds) {
  auto turn = [](FluxTurnEvent e, std::string transcript) {
    platform::FluxTurnInfo t;
    t.event = e;
    t.transcript = std::move(transcript);
    return t;
  };
  struct Case {
    platform::FluxMessage message;
    int activity;
    bool published;
  };
  // Only EndOfTurn publishes, even with an empty transcript. Eager ends and updates count as
  // activity only when their text is not blank, and the ideographic space U+3000 is blank too.
  const Case cases[] = {
      {turn(FluxTurnEvent::StartOfTurn, ""), 1, false},
      {turn(FluxTurnEvent::TurnResumed, ""), 1, false},
      {turn(FluxTurnEvent::EndOfTurn, ""), 1, true},
      {turn(FluxTurnEvent::EagerEndOfTurn, "  "), 0, false},
      {turn(FluxTurnEvent::EagerEndOfTurn, "so"), 1, false},
      {turn(FluxTurnEvent::Update, " \u3000"), 0, false},
      {turn(FluxTurnEvent::Update, "hm"), 1, false},
      {turn(FluxTurnEvent::Unknown, "x"), 0, false},
      {platform::FluxConnected{"r", 0}, 0, false},
      {platform::FluxFatalError{4, "E1", "bad"}, 0, false},
      {platform::FluxConfigureFailure{"r", 2}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::debug_text(c.message));
    activity = 0;
    bus->take();
    flux(c.message);
    EXPECT_EQ(activity, c.activity);
    EXPECT_EQ(bus->of<records::VoiceModeTranscription>().size(), c.published ? 1u : 0u);
  }
  // The fatal-error row causes neither activity nor an event, so the log is where it shows.
  EXPECT_TRUE(logs.contains("❌ Flux fatal error (seq 4): E1 - bad", log::Level::Error));
}

TEST_F(Handler, UnknownTurnEventsRateLimitedWithTraceOn) {
  fakes::LogCapture trace(log::Level::Trace);
  platform::FluxTurnInfo t;
  t.event = FluxTurnEvent::Unknown;
  t.event_name = "Odd";
  // The first of the ten is logged at once with 0 suppressed and the other nine are held back.
  // After 30 s the eleventh gets through and reports those 9.
  for (int i = 0; i < 10; ++i) flux(t);
  EXPECT_EQ(trace.count("Received unknown turn event: Odd (0 more suppressed)"), 1u);
  clock->advance(30s);
  flux(t);
  EXPECT_EQ(trace.count("Received unknown turn event: Odd (9 more suppressed)"), 1u);
}

}  // namespace
}  // namespace desktop::services::transcription
