/*
 * Drives the tracker with scripted poll outcomes and checks the notifier calls, log lines,
 * returned events and stored state that follow. The fixture runs the tracker's coroutines to
 * completion, so a test reads plain results and then looks at the recording notifier. The tracker
 * carries its owner token, last total and badge state from one poll to the next, so the order of
 * polls inside a test matters. The tests further down leave the tracker object alone and compare
 * the owners decoded from two bearer tokens, byte by byte where the encoding has loopholes.
 */
#include "services/workflow_attention/tracker.h"

#include <sodium.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fakes/log_capture.h"
#include "fakes/coroutine_runner.h"
#include "services/workflow_attention/recording_notifier.h"
#include "fakes/fake_api_client.h"

namespace desktop::services::workflow_attention {
namespace {

using api_client::WorkflowAttentionError;
using testing::FakeApiClient;
using Strings = std::vector<std::string>;

// Milliseconds since the Unix epoch; the fraction 250 has to survive into the event's text, so
// kNowText ends in ".250Z". Both constants name the same instant and must change together.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772615107250));
constexpr std::string_view kNowText = "2026-03-04T09:05:07.250Z";

// Only the first count varies in these tests; the other two stay 0, so badge and event
// expectations depend on n alone.
PollOutcome total(std::uint32_t n) {
  return api_client::WorkflowAttentionResponse{n, 0, 0};
}
PollOutcome gone(std::string text) {
  return FakeApiClient::session_gone(std::move(text));
}
PollOutcome failed(std::string text) {
  return FakeApiClient::attention_failed(std::move(text));
}

// Holds one tracker for the whole test, so successive apply, badge and verify calls build on each
// other's state. A test that needs a fresh start assigns a new tracker itself.
class TrackerTest : public ::testing::Test {
 protected:
  // Every outcome is applied at the fixed time kNow, which makes the timestamp of a returned event
  // predictable.
  std::optional<WorkflowAttentionChanged> apply(PollOutcome outcome) {
    return runner_.run(tracker_.handle_poll_result(std::move(outcome), kNow, notifier_));
  }
  void badge(std::uint32_t count) { runner_.run(badge_step(count)); }
  // Awaits the update, drops what it yields and gives the runner a bool to hand back. Success or
  // failure is therefore read from tracker_.badge and the notifier, not from a return value.
  boost::asio::awaitable<bool> badge_step(std::uint32_t count) {
    auto step = tracker_.update_badge(count, notifier_);
    co_await std::move(step);
    co_return true;
  }
  bool verify(std::string token) {
    return runner_.run(tracker_.verify_session(client_, std::move(token), notifier_));
  }

  void TearDown() override {
    // Neither tokens nor claims reach the log.
    for (const auto& line : logs_.messages()) {
      EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
      EXPECT_EQ(line.find("poll-token"), std::string::npos) << line;
    }
  }

  // Captures from Debug upwards, so the token check in TearDown also sees the quietest lines.
  // Being the first member, it is built before the tracker and destroyed after it.
  fakes::LogCapture logs_{log::Level::Debug};
  test::CoroutineRunner runner_{1};
  test::RecordingNotifier notifier_;
  FakeApiClient client_;
  WorkflowAttentionTracker tracker_;
};

TEST_F(TrackerTest, TotalSequencesGiveTheirBadgeCallsAndEvents) {
  struct Case {
    const char* name;
    std::vector<PollOutcome> polls;
    // Entry i lists the calls expected from polls[i] alone; the two vectors must be equally long
    // because the loop uses one index for both.
    std::vector<Strings> calls;  // per poll
  };
  // A total above the last one sets the badge and emits; a lower one sets the badge silently; an
  // equal one does nothing. The first poll counts from 0. In "to zero and back", 4 emits from 0, 0
  // clears the badge, and 1 then emits from 0 and not from 4. A gone session also returns the
  // baseline to 0, whereas a failed poll leaves it, so 3, failure, 3 emits once.
  const std::vector<Case> cases = {
      {"first poll", {total(3)}, {{"set_badge 3", "emit 3 from 0"}}},
      {"unchanged", {total(3), total(3)}, {{"set_badge 3", "emit 3 from 0"}, {}}},
      {"falls", {total(3), total(2)}, {{"set_badge 3", "emit 3 from 0"}, {"set_badge 2"}}},
      {"rises",
       {total(2), total(5)},
       {{"set_badge 2", "emit 2 from 0"}, {"set_badge 5", "emit 5 from 2"}}},
      {"zero twice", {total(0), total(0)}, {{"clear_badge"}, {}}},
      {"to zero and back",
       {total(4), total(0), total(1)},
       {{"set_badge 4", "emit 4 from 0"}, {"clear_badge"}, {"set_badge 1", "emit 1 from 0"}}},
      {"session gone in between",
       {total(3), gone("API returned 401 Unauthorized"), total(3)},
       {{"set_badge 3", "emit 3 from 0"}, {"clear_badge"}, {"set_badge 3", "emit 3 from 0"}}},
      {"failure keeps everything",
       {total(3), failed("request failed: timed out"), total(3)},
       {{"set_badge 3", "emit 3 from 0"}, {}, {}}},
      {"gone at start",
       {gone("kestrumToken cookie not found for expected domain"), total(2)},
       {{"clear_badge"}, {"set_badge 2", "emit 2 from 0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a case would inherit the previous one's total: "unchanged" would start at
    // 3 left by "first poll" and its first poll would make no calls.
    tracker_ = {};
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      SCOPED_TRACE(i);
      notifier_.clear();
      auto event = apply(c.polls[i]);
      EXPECT_EQ(notifier_.calls(), c.calls[i]);
      // Where an emit is expected it is the last call of its poll, after the badge call, so the
      // table's last entry also tells whether an event must be returned.
      bool emitted = !c.calls[i].empty() && c.calls[i].back().starts_with("emit");
      ASSERT_EQ(event.has_value(), emitted);
      if (event) {
        ASSERT_EQ(notifier_.emitted().size(), 1u);
        // The caller and the page must be given the same event, so the returned one is compared
        // with the one the notifier received.
        EXPECT_EQ(*event, notifier_.emitted()[0]);
        EXPECT_TRUE(event->increased);
        EXPECT_EQ(event->timestamp, kNowText);
      }
    }
  }
}

TEST_F(TrackerTest, BadgeFollowsSuccessfulCallsAndRetriesAfterAFailure) {
  // The badge state starts out unknown, so even a count of 0 leads to a real clear_badge call. The
  // second 0 and the second 4 match the known state and are skipped, which leaves two calls for
  // four updates.
  badge(0);
  EXPECT_EQ(tracker_.badge, BadgeState::cleared());
  badge(0);
  badge(4);
  EXPECT_EQ(tracker_.badge, BadgeState::shown(4));
  badge(4);
  EXPECT_EQ(notifier_.calls(), (Strings{"clear_badge", "set_badge 4"}));
  EXPECT_TRUE(logs_.contains("workflow_attention: badge -> 0", log::Level::Info));
  EXPECT_TRUE(logs_.contains("workflow_attention: badge -> 4", log::Level::Info));

  // A failed call leaves the badge uncertain, so the same count is tried again.
  notifier_.clear();
  // The failure stays switched on until fail_badge(std::nullopt), so both of the next two updates
  // fail.
  notifier_.fail_badge("no taskbar");
  badge(5);
  EXPECT_EQ(tracker_.badge, BadgeState::unknown());
  EXPECT_TRUE(logs_.contains("workflow_attention: failed to update badge: no taskbar; will retry",
                             log::Level::Warn));
  // 4 was the last count shown successfully, yet it is sent again: after the failed 5 the state is
  // unknown and no count can be taken as already displayed.
  badge(4);
  EXPECT_EQ(tracker_.badge, BadgeState::unknown());
  notifier_.fail_badge(std::nullopt);
  badge(4);
  EXPECT_EQ(tracker_.badge, BadgeState::shown(4));
  // The notifier records attempts, failed ones included. The "badge -> 5" line must be missing
  // because that line reports a completed change.
  EXPECT_EQ(notifier_.calls(), (Strings{"set_badge 5", "set_badge 4", "set_badge 4"}));
  EXPECT_FALSE(logs_.contains("badge -> 5"));
}

TEST_F(TrackerTest, AFailedEmitStillReturnsTheEventAndKeepsTheBaseline) {
  notifier_.fail_emit("emit_to failed: no page");
  auto event = apply(total(2));
  ASSERT_TRUE(event);
  // The total moves on to 2 although the page did not get the event, so the next rise is measured
  // from 2. The failure shows up as a warning and does not undo the poll.
  EXPECT_EQ(tracker_.last_total, 2u);
  EXPECT_TRUE(logs_.contains(
      "workflow_attention: failed to emit workflow_attention_changed: emit_to failed: no page",
      log::Level::Warn));
}

TEST_F(TrackerTest, SessionGoneWithAndWithoutBaseline) {
  const std::string line =
      "workflow_attention: session gone (API returned 401 Unauthorized); "
      "clearing badge";
  tracker_.owner_token = "Bearer a.b.c";
  // With no last total there was nothing to lose, so the "session gone" line is left out. The
  // owner token is still dropped, and the badge is still cleared because its state was unknown.
  EXPECT_FALSE(apply(gone("API returned 401 Unauthorized")));
  EXPECT_FALSE(logs_.contains("session gone"));
  EXPECT_FALSE(tracker_.owner_token);
  EXPECT_TRUE(logs_.contains("workflow_attention: badge -> 0", log::Level::Info));

  // Now a baseline of 3 exists, so the same outcome is logged, exactly once and at Info level, and
  // the total is forgotten along with the token.
  apply(total(3));
  tracker_.owner_token = "Bearer a.b.c";
  notifier_.clear();
  EXPECT_FALSE(apply(gone("API returned 401 Unauthorized")));
  EXPECT_EQ(logs_.count(line, log::Level::Info), 1u);
  EXPECT_EQ(notifier_.calls(), Strings{"clear_badge"});
  EXPECT_FALSE(tracker_.last_total);
  EXPECT_FALSE(tracker_.owner_token);

  logs_.clear();
  EXPECT_FALSE(apply(failed("request failed: refused")));
  EXPECT_TRUE(
      logs_.contains("workflow_attention: poll failed (request failed: refused); keeping "
                     "badge as is",
                     log::Level::Warn));
}

TEST_F(TrackerTest, VerifySessionTable) {
  struct Case {
    const char* name;
    FakeApiClient::SessionResult answer;
    bool result;
    Strings calls;
    // Covers the last total and the owner token together: in these cases they are either both kept
    // or both dropped.
    bool keeps_baseline;
    std::optional<std::string> line;
  };
  // Only a matching token gives true. Another token clears the badge but keeps the stored state;
  // an unreadable answer touches nothing and logs that the notification was skipped; a missing
  // cookie is handled as a gone session and resets everything, under the tracker's own reason
  // text.
  const std::vector<Case> cases = {
      {"same token", true, true, {}, true, std::nullopt},
      {"another token", false, false, {"clear_badge"}, true, std::nullopt},
      {"unreadable",
       FakeApiClient::attention_failed("Session validation failed"),
       false,
       {},
       true,
       "workflow_attention: notification skipped: session could not be verified"},
      {"cookie gone",
       FakeApiClient::session_gone("kestrumToken cookie not found"),
       false,
       {"clear_badge"},
       false,
       "workflow_attention: session gone (Session changed during poll); clearing badge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a badge known to show 3 makes a clear visible as a call, and an empty call
    // list then proves the badge was left alone.
    tracker_ = {"Bearer poll-token", 3, BadgeState::shown(3)};
    notifier_.clear();
    logs_.clear();
    client_.session.script(c.answer);
    EXPECT_EQ(verify("Bearer poll-token"), c.result);
    EXPECT_EQ(notifier_.calls(), c.calls);
    EXPECT_EQ(tracker_.last_total.has_value(), c.keeps_baseline);
    EXPECT_EQ(tracker_.owner_token.has_value(), c.keeps_baseline);
    if (c.line) {
      EXPECT_TRUE(logs_.contains(*c.line)) << *c.line;
    }
    // The check's own error text stays out of the log.
    EXPECT_FALSE(logs_.contains("Session validation failed"));
    EXPECT_FALSE(logs_.contains("cookie not found"));
  }
}

std::string b64url(std::string_view bytes) {
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so repeated calls from this helper pass the check.
  EXPECT_GE(sodium_init(), 0);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length from libsodium counts the closing NUL, which must not end up inside the
  // token.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Varying the signature gives two texts that differ while their claims are identical. The
// comparison then has to decode the claims and cannot settle for byte equality.
std::string token(std::string_view claims, std::string_view signature = "sig") {
  return "Bearer eyJhbGciOiJIUzI1NiJ9." + b64url(claims) + "." + std::string(signature);
}

// Claims whose encoding ends in a character that carries unused low bits.
std::string claims_with_spare_bits() {
  // The text is filled up to a multiple of 3 bytes before the closing brace adds one more. Here 21
  // bytes need no filling, the total is 22, and the encoding has 30 characters, the last of which
  // carries 2 data bits and 4 spare ones.
  std::string claims = R"({"sub":"u1","ws":"w1")";
  while (claims.size() % 3 != 0) claims += ' ';
  return claims + "}";
}

TEST_F(TrackerTest, DecodedOwnerCarriesTheClaims) {
  // A null claim counts as absent, as dto shows, and a claim the decoder does not know, such as
  // "extra", is passed over without failing the token.
  auto owner = decode_token_owner(
      token(R"({"sub":"u1","ws":"w1","iss":"i","dto":null,"imp":"x","extra":[1,{}]})"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->sub, "u1");
  EXPECT_EQ(owner->ws, "w1");
  EXPECT_EQ(owner->iss, "i");
  EXPECT_FALSE(owner->dto);
  EXPECT_EQ(owner->imp, "x");
  EXPECT_FALSE(owner->impersonated_by);
  // One full stop: the claims are the rest of the text.
  EXPECT_TRUE(decode_token_owner("Bearer h." + b64url(R"({"sub":"u","ws":"w"})")));
}

TEST_F(TrackerTest, OwnerTable) {
  const std::string base = R"({"sub":"u1","ws":"w1","iss":"kestrum","imp":"admin"})";
  const std::string plain = token(base);
  std::string spare = b64url(claims_with_spare_bits());
  std::string spare_set = spare;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Looks up the last character's 6-bit value and sets its lowest bit, which is a spare one. The
  // final brace encodes to 'Q', value 16, and becomes 'R', value 17; a lenient decoder would read
  // the same bytes from both.
  spare_set.back() = alphabet[alphabet.find(spare.back()) | 1];
  std::string padded = b64url(base);
  while (padded.size() % 4 != 0) padded += '=';
  std::string outside = b64url(base);
  // '+' belongs to the standard base64 alphabet but not to the URL-safe one, where '-' takes its
  // place.
  outside[outside.size() / 2] = '+';
  // A length of 4n + 1 cannot occur, since one leftover character holds 6 bits and not a whole
  // byte. The 52 bytes of base encode to 70 characters, so three are added to reach 73.
  std::string impossible = b64url(base);
  while (impossible.size() % 4 != 1) impossible += 'A';

  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  // Byte-equal texts match without being decoded; otherwise both tokens must decode strictly and
  // agree on every owner claim. That is why the rows with unusable claims use two signatures, or a
  // trailing space in the last row: equal texts would match at once and hide the refusal.
  const std::vector<Case> cases = {
      {"byte-equal, even unreadable", "Bearer junk", "Bearer junk", true},
      {"refreshed token, equal claims", plain, token(base, "other-signature"), true},
      {"claims in another order, null for absent",
       token(R"({"imp":"admin","iss":"kestrum","ws":"w1","sub":"u1","dto":null})"), plain, true},
      {"different ws", token(R"({"sub":"u1","ws":"w2","iss":"kestrum","imp":"admin"})"), plain,
       false},
      {"optional claim only on one side", token(R"({"sub":"u1","ws":"w1","iss":"kestrum"})"), plain,
       false},
      {"padding", "Bearer h." + padded + ".sig", plain, false},
      {"character outside the alphabet", "Bearer h." + outside + ".sig", plain, false},
      {"spare bits zero", "Bearer h." + spare + ".s", token(claims_with_spare_bits()), true},
      {"spare bits set", "Bearer h." + spare_set + ".s", token(claims_with_spare_bits()), false},
      {"impossible length", "Bearer h." + impossible + ".sig", plain, false},
      {"empty sub", token(R"({"sub":"","ws":"w1"})"), token(R"({"sub":"","ws":"w1"})", "x"), false},
      {"empty ws", token(R"({"sub":"u1","ws":""})"), token(R"({"sub":"u1","ws":""})", "x"), false},
      {"sub not a text", token(R"({"sub":1,"ws":"w1"})"), token(R"({"sub":1,"ws":"w1"})", "x"),
       false},
      {"claim given twice", token(R"({"sub":"u1","ws":"w1","ws":"w1"})"),
       token(R"({"sub":"u1","ws":"w1"})"), false},
      {"claims not an object", token(R"(["u1","w1"])"), token(R"(["u1","w1"])", "x"), false},
      {"lower-case scheme", "bearer " + plain.substr(7), plain, false},
      {"no full stop", "Bearer " + b64url(base), "Bearer " + b64url(base) + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_token_owner(c.a, c.b), c.same);
    // Checked both ways round, because a decoding failure on either side has to give the same
    // answer.
    EXPECT_EQ(same_token_owner(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace desktop::services::workflow_attention
