#include "services/transcript_repo/kept_sender.h"
#include "services/transcript_repo/kept_transcripts.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/log_capture.h"
#include "runtime/runtime.h"
#include "services/transcript_repo/fake_api_client.h"
#include "services/transcript_repo/segments.h"

namespace desktop::services::transcript_repo {
namespace {

using namespace std::chrono_literals;
using api_client::ApiError;
using testing::FakeApiClient;
using testing::kMic;
using testing::kSystem;
using testing::segment;
using transcription::TranscriptSegment;
using Segments = std::vector<TranscriptSegment>;
namespace fs = std::filesystem;

Segments lines(std::initializer_list<const char*> texts) {
  Segments out;
  for (const char* t : texts) out.push_back(segment(kMic, t));
  return out;
}

std::vector<std::string> texts(const Segments& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.channel.alternatives.at(0).transcript);
  return out;
}

class KeptTest : public ::testing::Test {
 protected:
  KeptTest() {
    fs::remove_all(dir_);
    clock_->settle_with(runtime_->context());
  }
  ~KeptTest() override {
    if (sender_) sender_->abort();
    settle();
    fs::remove_all(dir_);
  }
  void settle() {
    while (runtime_->poll() > 0) {
    }
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void start_sender() {
    sender_.emplace(runtime_->spawn(send_kept_transcripts(store_, api_, scope_, clock_)));
    settle();
  }

  fs::path dir_ = fs::temp_directory_path() / ("kept-test-" + std::to_string(::getpid()));
  std::shared_ptr<KeptTranscripts> store_ = std::make_shared<KeptTranscripts>(dir_);
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "kept", .threads = 0});
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>(clock_);
  std::shared_ptr<api_client::TranscriptWriteScope> scope_ =
      std::make_shared<api_client::TranscriptWriteScope>();
  std::optional<runtime::JoinHandle<void>> sender_;
  fakes::LogCapture logs_{log::Level::Debug};
};

TEST_F(KeptTest, TheFileGivesBackEverySegmentAsItWas) {
  auto odd = segment(kSystem, "Größe \"quoted\"\n\ttabbed ✅");
  odd.request_id = "req-1";
  odd.is_duplicate = true;
  odd.duplicate_similarity_score = 0.8125;
  odd.start = 1765900000.123456789;
  auto interim = segment(kMic, "", false);
  interim.channel.alternatives.clear();
  const KeptTranscript kept{"m/1 ?", true, lines({"before"}), {odd, interim}, true};
  auto decoded = decode_kept_transcript(encode_kept_transcript(kept));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, kept);

  for (const char* broken : {"", "{", "[]", R"({"meeting_id":"m","needs_post":true,"saved":[]})",
                             R"({"meeting_id":1,"needs_post":true,"saved":[],"segments":[]})",
                             R"({"meeting_id":"m","needs_post":true,"saved":[],"segments":[{}]})"})
    EXPECT_FALSE(decode_kept_transcript(broken).ok()) << broken;
}

// One file per meeting, named after it but never outside the folder, written whole: no
// temporary file is left beside it.
TEST_F(KeptTest, OneFilePerMeetingInsideTheFolder) {
  for (const char* meeting : {"m1", "../escape", "a/b", "..", ""}) {
    auto path = store_->keep({meeting, true, {}, lines({"x"})});
    ASSERT_TRUE(path.ok()) << meeting << ": " << path.error();
    EXPECT_EQ(path->parent_path(), dir_) << meeting;
    EXPECT_EQ(store_->load(meeting)->meeting_id, meeting);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"%.json", "%2E%2E.json", "..%2Fescape.json",
                                               "a%2Fb.json", "m1.json"}));
  // A stray file is no kept transcript.
  std::ofstream(dir_ / "notes.json") << "{";
  std::ofstream(dir_ / "m2.json.123.tmp") << "{";
  EXPECT_EQ(store_->waiting(), (std::vector<std::string>{"", "..", "../escape", "a/b", "m1"}));
  store_->hold("m1");
  store_->hold("m1");
  store_->release("m1");
  EXPECT_EQ(store_->waiting().size(), 4u);  // still held once
  store_->release("m1");
  EXPECT_EQ(store_->waiting().size(), 5u);
}

// A second keep of a meeting goes after the first; the service has the transcript as soon as
// either keep knew it did, and only then is nothing needed for a POST.
TEST_F(KeptTest, AKeepAddsToTheMeetingsFile) {
  struct Case {
    bool earlier_post, later_post;
    bool needs_post;
    std::vector<std::string> saved;
  };
  const Case cases[] = {
      {true, true, true, {"s1", "s2"}},
      {true, false, false, {}},
      {false, true, false, {}},
      {false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.earlier_post << c.later_post);
    fs::remove_all(dir_);
    ASSERT_TRUE(store_->keep({"m", c.earlier_post, lines({"s1"}), lines({"a", "b"})}).ok());
    ASSERT_TRUE(store_->keep({"m", c.later_post, lines({"s2"}), lines({"c"})}).ok());
    auto kept = store_->load("m");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->needs_post, c.needs_post);
    EXPECT_EQ(texts(kept->saved), c.saved);
    EXPECT_EQ(texts(kept->segments), (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST_F(KeptTest, SettlingRemovesWhatWasSentAndTheFileOnceEmpty) {
  ASSERT_TRUE(store_->keep({"m", true, lines({"s"}), lines({"a", "b", "c"})}).ok());
  ASSERT_TRUE(store_->settle("m", 0, true).ok());
  EXPECT_EQ(texts(store_->load("m")->segments), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(store_->settle("m", 1, false).ok());
  EXPECT_EQ(texts(store_->load("m")->segments), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(store_->load("m")->needs_post);
  EXPECT_TRUE(store_->load("m")->saved.empty());

  // A late answer takes out its batch only where the file begins with it; credits refused leave
  // the transcript to be created still.
  ASSERT_TRUE(store_->settle("m", 0, true).ok());
  ASSERT_TRUE(store_->settle_saved("m", lines({"c"}), false).ok());
  EXPECT_EQ(texts(store_->load("m")->segments), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(store_->settle_saved("m", lines({"b"}), false).ok());
  EXPECT_EQ(texts(store_->load("m")->segments), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(store_->load("m")->needs_post);
  ASSERT_TRUE(store_->keep({"m", true, {}, lines({"d"})}).ok());
  ASSERT_TRUE(store_->settle_saved("m", lines({"c"}), true).ok());
  EXPECT_EQ(texts(store_->load("m")->segments), (std::vector<std::string>{"d"}));
  EXPECT_FALSE(store_->load("m")->needs_post);

  ASSERT_TRUE(store_->settle("m", 5, false).ok());
  EXPECT_FALSE(store_->load("m"));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(store_->settle("gone", 1, false).ok());
}

// What an earlier run kept is sent at start: created with everything a POST needs, or added to
// by PATCH, each meeting once; the files go.
TEST_F(KeptTest, TheSenderSendsEachKeptTranscriptOnceByItsMethodAndScope) {
  ASSERT_TRUE(store_->keep({"new", true, lines({"s1"}), lines({"n1", "n2"}), true}).ok());
  ASSERT_TRUE(store_->keep({"old", false, {}, lines({"o1"})}).ok());
  api_->scope = scope_;
  start_sender();
  auto calls = api_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].meeting_id, "new");
  EXPECT_EQ(texts(calls[0].payload.segments), (std::vector<std::string>{"s1", "n1", "n2"}));
  EXPECT_EQ(calls[0].payload.total_segments, 3u);
  EXPECT_TRUE(calls[0].user_scope);
  EXPECT_FALSE(calls[1].user_scope);
  EXPECT_EQ(calls[1].method, "PATCH");
  EXPECT_EQ(calls[1].meeting_id, "old");
  EXPECT_EQ(texts(calls[1].payload.segments), (std::vector<std::string>{"o1"}));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(logs_.contains("📤 Sent 2 kept segments of meeting new, 0 left"));

  // Nothing more, however long it runs.
  clock_->advance(1h);
  settle();
  EXPECT_EQ(api_->calls().size(), 2u);
}

// A refused send waits 10 s, then 20 s, 40 s...; a keep or a release is looked at at once. A
// POST answered 409 goes on as a PATCH of the kept segments alone.
TEST_F(KeptTest, TheSenderTriesAgainLaterAndSoonAfterAChange) {
  const auto refused = Err(ApiError{"Create transcript failed with status: 503", 503});
  for (int i = 0; i < 3; ++i) api_->script(refused);
  api_->script(Err(ApiError{"Create transcript failed with status: 409 Conflict", 409}));
  ASSERT_TRUE(store_->keep({"m", true, {}, lines({"a"})}).ok());
  start_sender();
  std::vector<std::chrono::seconds> at;
  const auto begun = clock_->now();
  for (int s = 0; s <= 80; ++s) {
    while (at.size() < api_->calls().size())
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - begun));
    clock_->advance(1s);
  }
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{0s, 10s, 30s, 70s, 70s}));
  EXPECT_EQ(api_->methods(), (std::vector<std::string>{"POST", "POST", "POST", "POST", "PATCH"}));
  EXPECT_TRUE(files().empty());

  // A meeting held by a running repository waits for its release, and goes at once after it.
  store_->hold("m2");
  ASSERT_TRUE(store_->keep({"m2", false, {}, lines({"b"})}).ok());
  settle();
  EXPECT_EQ(api_->calls().size(), 5u);
  store_->release("m2");
  settle();
  ASSERT_EQ(api_->calls().size(), 6u);
  EXPECT_EQ(api_->calls()[5].meeting_id, "m2");
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace desktop::services::transcript_repo
