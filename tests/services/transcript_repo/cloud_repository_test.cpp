#include "services/transcript_repo/cloud_repository.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "fakes/log_capture.h"
#include "runtime/runtime.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "fakes/fake_api_client.h"
#include "services/transcript_repo/kept_transcripts.h"
#include "services/transcript_repo/segments.h"
#include "services/transcription/stats.h"

namespace desktop::services::transcript_repo {
namespace {

using namespace std::chrono_literals;
using api_client::ApiError;
using testing::FakeApiClient;
using Ops = std::vector<FakeApiClient::Op>;
constexpr auto kPost = FakeApiClient::Op::CreateTranscript;
constexpr auto kPatch = FakeApiClient::Op::PatchTranscript;
// The calls these tests look at: the transcript writes.
const Ops kWrites{kPost, kPatch};
using testing::kMic;
using testing::kSystem;
using testing::segment;
using Kind = TranscriptRepositoryError::Kind;

using SaveResult = FakeApiClient::SaveResult;

SaveResult status_error(std::string text, std::uint16_t status) {
  return Err(ApiError{std::move(text), status});
}
SaveResult transport_error(std::string text) {
  return Err(ApiError{std::move(text), std::nullopt});
}
// No answer came: the service may have taken the write.
SaveResult unanswered(std::string text) {
  return Err(ApiError{std::move(text), std::nullopt, true});
}

RepositoryConfig capture_config(std::string meeting = "m1") {
  return {std::move(meeting), 5, 45, 43200, 300};
}

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() {
    clock_->settle_with(runtime_->context());
    repo_ = make_repository();
  }
  ~RepositoryTest() override {
    if (repo_ && repo_->is_running()) stop();
    if (!kept_dir_.empty()) std::filesystem::remove_all(kept_dir_);
  }

  // Final saves keep what they cannot deliver in a folder of this test's own.
  void use_kept_folder() {
    kept_dir_ =
        std::filesystem::temp_directory_path() / ("kept-repo-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(kept_dir_);
    kept_ = std::make_shared<KeptTranscripts>(kept_dir_);
    repo_ = make_repository();
  }

  std::unique_ptr<CloudTranscriptRepository> make_repository(
      RepositoryConfig config = capture_config()) {
    return std::make_unique<CloudTranscriptRepository>(
        std::move(config), api_, bus_, [this] { return transcriber_.load(); },
        [this](const std::string& meeting) {
          demoted_.push_back(meeting);
          transcriber_ = false;
          bus_->publish(records::TranscriberRoleChanged{false});
        },
        RepositoryRuntime{runtime_, clock_, kept_, scope_});
  }

  void settle() {
    while (runtime_->poll() > 0) {
    }
  }
  // Spawned tasks need a result that can be made empty.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  runtime::JoinHandle<std::optional<T>> begin(boost::asio::awaitable<T> task) {
    auto handle = runtime_->spawn(boxed(std::move(task)));
    settle();
    return handle;
  }
  // The result, if the task has finished.
  template <class T>
  std::optional<T> outcome(runtime::JoinHandle<std::optional<T>>& handle) {
    settle();
    auto r = handle.wait_for(0ns);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto handle = begin(std::move(task));
    auto r = outcome(handle);
    if (!r) throw std::runtime_error("the task did not finish without time passing");
    return std::move(*r);
  }
  void start() { ASSERT_TRUE(run(repo_->start()).ok()); }
  // A stop whose final save takes time: true once it succeeded within 3 s, in steps of 100 ms
  // with `each_step` looking on before each.
  bool stop_in_time(const std::function<void()>& each_step = [] {}) {
    auto h = begin(repo_->stop());
    for (int i = 0; i <= 30; ++i) {
      each_step();
      if (auto r = outcome(h)) return r->ok();
      clock_->advance(100ms);
    }
    return false;
  }
  void stop() { EXPECT_TRUE(run(repo_->stop()).ok()); }
  void run_save(RepositoryCells& cells, const std::string& meeting) {
    auto handle = runtime_->spawn(save_transcript(cells, meeting));
    settle();
    EXPECT_TRUE(handle.wait_for(0ns).ok());
  }
  void publish(records::TranscriptSegment s) {
    bus_->publish(records::TranscriptionSegment{std::move(s)});
    settle();
  }
  void publish_finals(int n, std::uint32_t channel = kMic) {
    for (int i = 0; i < n; ++i) publish(segment(channel, "segment " + std::to_string(++sent_)));
  }
  std::vector<std::string> texts(const FakeApiClient::Call& call) const {
    std::vector<std::string> out;
    for (auto& s : call.payload.segments) out.push_back(s.channel.alternatives.at(0).transcript);
    return out;
  }
  std::size_t pending() const { return repo_->cells().segment_manager.pending_copy().size(); }
  std::size_t saved() {
    auto& cells = const_cast<RepositoryCells&>(repo_->cells());
    std::lock_guard lock(cells.saved_mu);
    return cells.saved_segments.size();
  }
  std::pair<std::uint32_t, bool> state() {
    auto& cells = const_cast<RepositoryCells&>(repo_->cells());
    std::lock_guard lock(cells.failures_mu);
    return {cells.consecutive_failures, cells.needs_post.load()};
  }
  std::pair<std::uint32_t, bool> flush() {
    auto h = begin(repo_->flush());
    clock_->advance(100ms);
    auto r = outcome(h);
    if (!r || !r->ok()) throw std::runtime_error("flush failed");
    return **r;
  }

  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "repo", .threads = 0});
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<event_bus::BroadcastEventBus> bus_ =
      std::make_shared<event_bus::BroadcastEventBus>();
  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>(clock_);
  std::atomic<bool> transcriber_{true};
  std::vector<std::string> demoted_;
  std::unique_ptr<CloudTranscriptRepository> repo_;
  int sent_ = 0;
  std::filesystem::path kept_dir_;
  std::shared_ptr<KeptTranscripts> kept_;
  std::shared_ptr<api_client::TranscriptWriteScope> scope_ =
      std::make_shared<api_client::TranscriptWriteScope>();
  fakes::LogCapture logs_{log::Level::Debug};
};

TEST_F(RepositoryTest, StartStopAndTheirRepeats) {
  EXPECT_EQ(run(repo_->stop()).ok(), true);
  EXPECT_FALSE(logs_.contains("✅ Transcript repository stopped"));
  EXPECT_EQ(run(repo_->flush()).error().kind, Kind::NotInitialized);
  start();
  EXPECT_TRUE(repo_->is_running());
  EXPECT_EQ(run(repo_->start()).error().kind, Kind::AlreadyRunning);
  EXPECT_TRUE(logs_.contains("📝 Transcript repository started for meeting m1"));
  EXPECT_EQ(logs_.count("📝 Transcript repository started for meeting m1"), 1u);

  ASSERT_TRUE(run(repo_->stop()).ok());
  EXPECT_FALSE(repo_->is_running());
  EXPECT_TRUE(logs_.contains("🛑 Stopping transcript repository for meeting m1"));
  EXPECT_TRUE(logs_.contains("No segments to save", log::Level::Debug));
  EXPECT_TRUE(logs_.contains("📝 Transcript repository task ended for meeting m1"));
  EXPECT_TRUE(logs_.contains("✅ Transcript repository stopped"));
  EXPECT_TRUE(api_->calls(kWrites).empty());
  EXPECT_EQ(repo_->config(), capture_config());
}

TEST_F(RepositoryTest, StoragePathIsLoggedFromTheProfile) {
  api_client::UserProfile profile;
  profile.id = "u7";
  profile.workspace.id = "w3";
  api_->user_profile.otherwise(profile);
  start();
  EXPECT_TRUE(logs_.contains("📄 Transcript S3 path: w3/meetings/transcripts/m1/u7.json"));
  stop();
  api_->user_profile.otherwise(Err(ApiError{"offline", std::nullopt}));
  start();
  EXPECT_TRUE(logs_.contains("Could not fetch user profile for S3 path logging: offline"));
}

TEST_F(RepositoryTest, TheFifthFinalSavesThenPatchesCarryOnlyTheNewBatch) {
  start();
  publish_finals(4);
  publish(segment(kMic, "interim", false));  // stored, not counted
  EXPECT_TRUE(api_->calls(kWrites).empty());
  publish_finals(1);
  ASSERT_EQ(api_->ops(kWrites), Ops{kPost});
  auto post = api_->calls(kWrites)[0];
  EXPECT_EQ(post.argument, "m1");
  EXPECT_EQ(post.payload.segments.size(), 6u);
  EXPECT_EQ(post.payload.total_segments, 6u);
  EXPECT_EQ(post.payload.last_updated, "2023-11-14T22:13:20.000Z");  // the virtual wall clock
  EXPECT_FALSE(repo_->cells().needs_post);
  EXPECT_EQ(saved(), 6u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(repo_->cells().segment_manager.final_count(), 0u);
  EXPECT_TRUE(logs_.contains("💾 Transcript save attempt: 6 segments for meeting m1 (POST)"));
  EXPECT_TRUE(logs_.contains("✅ Successfully saved 6 segments for meeting m1 (POST)"));

  publish_finals(5);
  ASSERT_EQ(api_->ops(kWrites), (Ops{kPost, kPatch}));
  EXPECT_EQ(
      texts(api_->calls(kWrites)[1]),
      (std::vector<std::string>{"segment 6", "segment 7", "segment 8", "segment 9", "segment 10"}));
  EXPECT_EQ(saved(), 11u);
}

// Stored finals with words are the statistics' kept segments, with their words; the microphone's
// echo of a system segment is a rejected one; interims and finals without words count nothing.
// A window of them is healthy, not Discarding.
TEST_F(RepositoryTest, KeptAndRejectedSegmentsAreCounted) {
  namespace stats = transcription::stats;
  const auto generation = stats::begin_session();
  start();
  publish(segment(kSystem, "the release ships on friday"));
  publish(segment(kMic, "The release ships on Friday."));  // its echo
  publish(segment(kMic, "great news"));
  publish(segment(kMic, "so far", false));
  publish(segment(kMic, "  "));
  const auto counted = stats::peek();
  EXPECT_EQ(counted.kept_segments, 2u);
  EXPECT_EQ(counted.kept_words, 7u);
  EXPECT_EQ(counted.duplicates_rejected, 1u);
  stats::add_tx_bytes(64000);
  stats::record_final(true, 0, 7);
  const auto window = stats::window_tick(30.0, true, true, generation);
  EXPECT_EQ(window.verdict, stats::Verdict{stats::Verdict::Kind::Healthy});
  EXPECT_FALSE(logs_.contains("Transcription fault"));
}

TEST_F(RepositoryTest, TheSaveTickSavesWhatWaitsOnceTheLastSaveIsOldEnough) {
  start();
  publish_finals(4);
  clock_->advance(44s);
  EXPECT_TRUE(api_->calls(kWrites).empty());
  clock_->advance(1s);
  ASSERT_EQ(api_->ops(kWrites), Ops{kPost});
  EXPECT_EQ(api_->calls(kWrites)[0].payload.segments.size(), 4u);

  // Saved at 45 s: a segment at 60 s waits for the tick at 90 s.
  clock_->advance(15s);
  publish_finals(1);
  clock_->advance(29s);
  EXPECT_EQ(api_->calls(kWrites).size(), 1u);
  clock_->advance(1s);
  EXPECT_EQ(api_->ops(kWrites), (Ops{kPost, kPatch}));
}

TEST_F(RepositoryTest, TicksStayOnTheirGridWhileASaveIsSlow) {
  start();
  api_->transcript_writes.script({std::optional<bool>{}, 200s});
  publish_finals(5);  // the POST now waits 200 s
  publish_finals(2);  // taken in after the save
  clock_->advance(200s);
  // The ticks of 45 to 180 s come late, back to back, and find the last save too recent; so does
  // the one at 225 s. The one at 270 s saves the two.
  EXPECT_EQ(api_->ops(kWrites), Ops{kPost});
  clock_->advance(69s);
  EXPECT_EQ(api_->ops(kWrites), Ops{kPost});
  clock_->advance(1s);
  ASSERT_EQ(api_->ops(kWrites), (Ops{kPost, kPatch}));
  EXPECT_EQ(texts(api_->calls(kWrites)[1]), (std::vector<std::string>{"segment 6", "segment 7"}));
  EXPECT_EQ(saved(), 7u);
}

TEST_F(RepositoryTest, KillswitchAfterTwelveHoursWithoutSpeech) {
  start();
  publish_finals(1);
  clock_->advance(12h - 1s);
  auto watch = bus_->subscribe();
  EXPECT_FALSE(logs_.contains("triggering killswitch"));
  clock_->advance(60s);
  EXPECT_TRUE(
      logs_.contains("🔇 No speech detected for 720 minutes, triggering killswitch for meeting m1",
                     log::Level::Warn));
  auto event = watch->try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<records::NoTranscriptionsProcessed>(*event).meeting_id, "m1");
  EXPECT_EQ(saved(), 1u);  // the tick saved it long ago; the killswitch save finds nothing
  EXPECT_TRUE(logs_.contains("📝 Transcript repository task ended for meeting m1"));
  EXPECT_TRUE(repo_->is_running());
  auto after = run(repo_->flush());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(debug_text(after.error()), R"(Internal("channel closed"))");
  EXPECT_TRUE(run(repo_->stop()).ok());
}

TEST_F(RepositoryTest, KillswitchNeverWithoutSpeechOrAsBackup) {
  start();
  clock_->advance(13h);
  EXPECT_FALSE(logs_.contains("triggering killswitch"));
  stop();

  transcriber_ = false;
  repo_ = make_repository();
  EXPECT_FALSE(repo_->cells().speech_tracking_active);
  start();
  publish_finals(2);
  clock_->advance(13h);
  EXPECT_FALSE(logs_.contains("triggering killswitch"));
  EXPECT_EQ(saved(), 2u);  // a backup still saves what arrives
}

TEST_F(RepositoryTest, RoleEventsAndMissedEvents) {
  start();
  publish_finals(1);
  bus_->publish(records::TranscriberRoleChanged{false});
  settle();
  EXPECT_FALSE(repo_->cells().speech_tracking_active);
  EXPECT_TRUE(logs_.contains("Speech tracking reset (demoted to backup capturer)"));
  bus_->publish(records::TranscriberRoleChanged{true});
  settle();
  EXPECT_TRUE(repo_->cells().speech_tracking_active);
  // Regaining the role needs new speech before the killswitch can fire.
  clock_->advance(13h);
  EXPECT_FALSE(logs_.contains("triggering killswitch"));

  // 259 events without the subscriber running: 3 are lost to lagging.
  logs_.clear();
  for (int i = 0; i < 259; ++i) bus_->publish(records::CaptureInputSilent{});
  settle();
  EXPECT_TRUE(
      logs_.contains("⚠️ Transcript repo subscriber missed 3 events - re-read "
                     "authoritative role: is_transcriber=true",
                     log::Level::Warn));
  EXPECT_TRUE(repo_->cells().speech_tracking_active);
  EXPECT_FALSE(logs_.contains("Speech tracking reset"));

  transcriber_ = false;
  for (int i = 0; i < 257; ++i) bus_->publish(records::CaptureInputSilent{});
  settle();
  EXPECT_TRUE(logs_.contains("missed 1 events - re-read authoritative role: is_transcriber=false"));
  EXPECT_FALSE(repo_->cells().speech_tracking_active);
  EXPECT_TRUE(logs_.contains("Speech tracking reset"));
}

TEST_F(RepositoryTest, FlushAnswersAfterAHundredMilliseconds) {
  start();
  publish_finals(2);
  auto h = begin(repo_->flush());
  clock_->advance(99ms);
  EXPECT_FALSE(outcome(h));
  EXPECT_EQ(api_->ops(kWrites), Ops{kPost});  // the flush saved at once
  clock_->advance(1ms);
  auto r = outcome(h);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, (std::pair<std::uint32_t, bool>{0, false}));

  api_->transcript_writes.script(transport_error("down"));
  publish_finals(1);
  EXPECT_EQ(flush(), (std::pair<std::uint32_t, bool>{1, false}));
}

TEST_F(RepositoryTest, ConflictAndNotFoundSwitchTheMethod) {
  start();
  api_->transcript_writes.script(
      status_error("Create transcript failed with status: 409 Conflict and body: ", 409));
  publish_finals(5);
  EXPECT_EQ(api_->ops(kWrites), (Ops{kPost, kPatch}));
  EXPECT_TRUE(logs_.contains("Transcript exists for meeting m1, switching to PATCH"));
  EXPECT_TRUE(logs_.contains("✅ Successfully patched after 409 conflict"));
  EXPECT_FALSE(repo_->cells().needs_post);
  publish_finals(5);
  EXPECT_EQ(saved(), 10u);

  // A PATCH answered 404 after 10 saved and 3 pending: a POST with all 13.
  api_->transcript_writes.script(
      status_error("Patch transcript failed with status: 404 Not Found and body: ", 404));
  publish_finals(3);
  flush();
  auto calls = api_->calls(kWrites);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].op, kPatch);
  EXPECT_EQ(calls[4].op, kPost);
  EXPECT_EQ(calls[4].payload.segments.size(), 13u);
  EXPECT_EQ(calls[4].payload.total_segments, 13u);
  EXPECT_EQ(texts(calls[4]).front(), "segment 1");
  EXPECT_TRUE(logs_.contains("Transcript not found for meeting m1 on PATCH, switching to POST"));
  EXPECT_TRUE(logs_.contains("✅ Successfully created transcript after 404 on PATCH"));
  EXPECT_EQ(saved(), 13u);
  EXPECT_FALSE(repo_->cells().needs_post);

  // A failing retry after the switch counts one failure.
  api_->transcript_writes.script(
      status_error("Patch transcript failed with status: 404 Not Found and body: ", 404));
  api_->transcript_writes.script(transport_error("HTTP POST request failed: reset"));
  publish_finals(1);
  EXPECT_EQ(flush(), (std::pair<std::uint32_t, bool>{1, true}));
  EXPECT_TRUE(logs_.contains("POST failed after 404 on PATCH: HTTP POST request failed: reset"));
}

TEST_F(RepositoryTest, FailuresAreClassifiedByStatusNotByDigitsInTheText) {
  struct Case {
    const char* name;
    std::vector<SaveResult> answers;  // for the POST and whatever follows it
    Ops methods;
    std::size_t pending_after;
    std::pair<std::uint32_t, bool> state;  // failures, needs_post
  };
  const Case cases[] = {
      {"402 drops the batch",
       {status_error("402: Insufficient credits to create transcript", 402)},
       {kPost},
       0,
       {0, true}},
      {"500 with 402 in its body",
       {status_error("Create transcript failed with status: 500 Internal Server Error and body: "
                     "402",
                     500)},
       {kPost},
       5,
       {1, true}},
      {"transport failure naming meeting 409",
       {transport_error("HTTP POST request failed: /meetings/409/transcript")},
       {kPost},
       5,
       {1, true}},
      {"404 on a POST is generic",
       {status_error("Create transcript failed with status: 404 Not Found and body: ", 404)},
       {kPost},
       5,
       {1, true}},
      {"PATCH after 409 fails",
       {status_error("c", 409), status_error("Patch transcript failed with status: 500", 500)},
       {kPost, kPatch},
       5,
       {1, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_ = std::make_shared<FakeApiClient>(clock_);
    repo_ = make_repository();
    start();
    for (const auto& a : c.answers) api_->transcript_writes.script(a);
    publish_finals(5);
    EXPECT_EQ(api_->ops(kWrites), c.methods);
    EXPECT_EQ(pending(), c.pending_after);
    EXPECT_EQ(saved(), 0u);
    EXPECT_EQ(state(), c.state);
    stop();
  }
  EXPECT_TRUE(logs_.contains(
      "❌ Insufficient credits for meeting m1: 402: Insufficient credits to create transcript",
      log::Level::Error));
  EXPECT_TRUE(
      logs_.contains("Failed to save transcript: HTTP POST request failed: "
                     "/meetings/409/transcript",
                     log::Level::Error));
}

TEST_F(RepositoryTest, ThreeGenericFailuresLogTheLimitAndKeepTheSegments) {
  start();
  for (int i = 0; i < 3; ++i)
    api_->transcript_writes.script(transport_error("HTTP POST request failed: refused"));
  publish_finals(5);  // fails
  publish_finals(2);  // each new final tries again
  EXPECT_EQ(logs_.count("Failed to save transcript: HTTP POST request failed: refused"), 3u);
  EXPECT_EQ(logs_.count("Max retry attempts (3) reached for meeting m1", log::Level::Error), 1u);
  EXPECT_EQ(flush().first, 0u);  // that flush saved the 7
  ASSERT_EQ(api_->calls(kWrites).size(), 4u);
  EXPECT_EQ(api_->calls(kWrites)[3].op, kPost);
  EXPECT_EQ(api_->calls(kWrites)[3].payload.segments.size(), 7u);
  EXPECT_EQ(saved(), 7u);
}

TEST_F(RepositoryTest, CapturePrimaryFalseDemotesOnce) {
  start();
  api_->transcript_writes.script(std::optional<bool>{false});
  api_->transcript_writes.script(std::optional<bool>{false});
  publish_finals(5);
  EXPECT_EQ(demoted_, std::vector<std::string>{"m1"});
  EXPECT_TRUE(logs_.contains(
      "Transcript write for meeting m1 returned capture_primary=false: demoting to backup"));
  EXPECT_FALSE(repo_->cells().speech_tracking_active);  // from the role event of the demotion
  publish_finals(5);  // a second false while already backup changes nothing
  EXPECT_EQ(demoted_.size(), 1u);
  api_->transcript_writes.script(std::optional<bool>{true});
  publish_finals(5);
  EXPECT_EQ(demoted_.size(), 1u);
}

TEST_F(RepositoryTest, StopSavesSegmentsStillHeldByTheSubscription) {
  start();
  publish_finals(2);
  // Published and not yet read by the subscriber when stop begins.
  for (int i = 0; i < 3; ++i)
    bus_->publish(records::TranscriptionSegment{segment(kSystem, "late " + std::to_string(i))});
  auto h = begin(repo_->stop());
  auto r = outcome(h);
  ASSERT_TRUE(r && r->ok());
  ASSERT_EQ(api_->calls(kWrites).size(), 1u);
  EXPECT_EQ(texts(api_->calls(kWrites)[0]),
            (std::vector<std::string>{"segment 1", "segment 2", "late 0", "late 1", "late 2"}));
  EXPECT_TRUE(logs_.contains("📡 EventBus subscriber received shutdown signal, exiting"));
}

TEST_F(RepositoryTest, ASubscriberWaitsForRoomInAFullChannel) {
  start();
  api_->transcript_writes.script({std::optional<bool>{}, 10s});
  publish_finals(5);    // the save now waits 10 s
  publish_finals(150);  // more than the channel holds, taken in while the save waits
  EXPECT_EQ(api_->calls(kWrites).size(), 1u);
  clock_->advance(10s);
  stop();
  EXPECT_FALSE(logs_.contains("missed"));
  std::size_t sent = 0;
  for (auto& call : api_->calls(kWrites)) sent += call.payload.segments.size();
  EXPECT_EQ(sent, 155u);  // each exactly once
  EXPECT_EQ(saved(), 155u);
}

// An API that takes every write and answers none until its client gives up, for half an hour of
// a meeting, then answers again. Intake goes on beside the hanging saves, which follow one
// another one at a time; once the API answers, one save carries all that waited.
TEST_F(RepositoryTest, AHangingApiNeitherStallsIntakeNorLosesOrDoublesASegment) {
  constexpr std::chrono::seconds kTimeout = 60s, kEvery = 3s, kHang = 30min;
  // Until the API answers again, a write hangs until its client's time-out fails it.
  api_->transcript_writes.otherwise([clock = clock_, until = clock_->now() + kHang,
                                     timeout = kTimeout]() -> FakeApiClient::Answer<SaveResult> {
    if (clock->now() >= until) return std::optional<bool>{};
    return {Err(ApiError{"HTTP request failed: Operation timed out", std::nullopt, true}), timeout};
  });
  start();
  std::size_t most_pending = 0;
  for (auto t = 0s; t < kHang; t += kEvery) {
    clock_->advance(kEvery);
    publish_finals(1);
    most_pending = std::max(most_pending, pending());
    // Every segment is in the store the moment it is published, whatever the save is doing.
    ASSERT_EQ(pending() + saved(), static_cast<std::size_t>(sent_));
  }
  EXPECT_EQ(saved(), 0u);
  EXPECT_EQ(most_pending, static_cast<std::size_t>(sent_));
  auto hanging = api_->calls(kWrites).size();
  // One write at a time, each waiting out its time-out: no pile of saves behind the API.
  EXPECT_LE(hanging, static_cast<std::size_t>(kHang / kTimeout) + 1);
  EXPECT_EQ(api_->most_in_flight(), 1);

  clock_->advance(kTimeout);  // the last hanging write fails; the API answers from now on
  publish_finals(4);
  stop();
  EXPECT_FALSE(logs_.contains("missed"));
  std::map<std::string, int> times_saved;
  for (const auto& call : api_->calls(kWrites))
    if (call.ok)
      for (const auto& text : texts(call)) ++times_saved[text];
  ASSERT_EQ(times_saved.size(), static_cast<std::size_t>(sent_));
  for (const auto& [text, n] : times_saved) EXPECT_EQ(n, 1) << text;
  EXPECT_EQ(saved(), static_cast<std::size_t>(sent_));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(api_->most_in_flight(), 1);
}

TEST_F(RepositoryTest, AnAbandonedSaveLeavesNoMarkBehind) {
  RepositoryCells cells(
      clock_, api_, bus_, [] { return true; }, [](const std::string&) {});
  cells.segment_manager.add_segment(segment(kMic, "hello"));
  api_->transcript_writes.script({std::optional<bool>{}, 1h});
  const std::string meeting = "m1";
  auto h = runtime_->spawn(save_transcript(cells, meeting));
  settle();
  EXPECT_TRUE(cells.save_in_progress);
  h.abort();
  settle();
  EXPECT_FALSE(cells.save_in_progress);
  EXPECT_EQ(cells.segment_manager.pending_copy().size(), 1u);

  // A save that sees another marked as running skips.
  cells.save_in_progress = true;
  run_save(cells, meeting);
  EXPECT_TRUE(logs_.contains("Save already in progress, skipping", log::Level::Warn));
  EXPECT_EQ(api_->calls(kWrites).size(), 1u);
}

// The stop's final save tries again after a refusal, within its 2.5 s, then keeps what is left;
// a write that got no answer is not repeated, and credits refused give the batch up.
TEST_F(RepositoryTest, TheFinalSaveTriesAgainWithinItsBudgetThenKeepsWhatIsLeft) {
  struct Case {
    const char* name;
    std::vector<SaveResult> answers;
    std::vector<std::chrono::milliseconds> sent_at;  // from the stop
    std::size_t kept;
  };
  const auto refused = status_error("Create transcript failed with status: 500", 500);
  const Case cases[] = {
      {"refused throughout", std::vector<SaveResult>(8, refused), {0ms, 200ms, 600ms, 1400ms}, 3},
      {"refused once", {refused}, {0ms, 200ms}, 0},
      {"not reachable, then saved",
       {transport_error("HTTP POST request failed: refused")},
       {0ms, 200ms},
       0},
      {"no answer", {unanswered("HTTP POST request failed: timed out")}, {0ms}, 3},
      {"no credits",
       {status_error("402: Insufficient credits to create transcript", 402)},
       {0ms},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_kept_folder();
    api_ = std::make_shared<FakeApiClient>(clock_);
    repo_ = make_repository();
    start();
    publish_finals(3);  // below the batch: the final save is the first
    for (const auto& a : c.answers) api_->transcript_writes.script(a);
    std::vector<std::chrono::milliseconds> sent_at;
    const auto stopped_at = clock_->now();
    EXPECT_TRUE(stop_in_time([&] {
      while (sent_at.size() < api_->calls(kWrites).size())
        sent_at.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - stopped_at));
    }));
    EXPECT_EQ(sent_at, c.sent_at);
    EXPECT_LE(clock_->now() - stopped_at, 2600ms);
    auto kept = kept_->load("m1");
    if (c.kept == 0) {
      EXPECT_FALSE(kept);
      EXPECT_TRUE(kept_->files_of("m1").empty());
    } else {
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->segments.size(), c.kept);
      EXPECT_TRUE(kept->needs_post);
      ASSERT_EQ(kept_->files_of("m1").size(), 1u);
      EXPECT_TRUE(logs_.contains("💾 Kept 3 unsaved segments of meeting m1 in " +
                                     kept_->files_of("m1")[0].string() +
                                     "; they are sent once the service answers again",
                                 log::Level::Warn));
      // Free for the sender once the repository is done with it.
      EXPECT_EQ(kept_->waiting(), kept_->files_of("m1"));
    }
    EXPECT_EQ(pending(), c.kept);
    logs_.clear();
  }
}

// Kept segments say whether the meeting was saved to before (they go by PATCH then) and in which
// scope; without a folder they are lost, and the log says how many.
TEST_F(RepositoryTest, KeptSegmentsRememberWhetherTheTranscriptExistsAndItsScope) {
  use_kept_folder();
  scope_->user = true;
  start();
  publish_finals(5);  // saved by POST
  const auto refused = status_error("Patch transcript failed with status: 503", 503);
  for (int i = 0; i < 8; ++i) api_->transcript_writes.script(refused);
  publish_finals(2);
  ASSERT_TRUE(stop_in_time());
  auto kept = kept_->load("m1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->needs_post);
  EXPECT_TRUE(kept->saved.empty());
  EXPECT_TRUE(kept->user_scope);
  ASSERT_EQ(kept->segments.size(), 2u);
  EXPECT_EQ(kept->segments[0].channel.alternatives[0].transcript, "segment 6");

  kept_.reset();
  api_ = std::make_shared<FakeApiClient>(clock_);
  repo_ = make_repository();
  start();
  for (int i = 0; i < 8; ++i) api_->transcript_writes.script(refused);
  publish_finals(2);
  ASSERT_TRUE(stop_in_time());
  EXPECT_TRUE(logs_.contains("❌ 2 unsaved segments of meeting m1 lost: nowhere to keep them",
                             log::Level::Error));
}

// A final save still waiting at the deadline: its segments are kept at once, the stop ends, and
// the save's own late answer decides: saved takes them out of the file (nothing is sent twice),
// refused leaves them for the sender. The meeting is held until that answer.
TEST_F(RepositoryTest, ASlowFinalSaveIsKeptAndItsLateAnswerSettlesTheFile) {
  for (bool late_success : {true, false}) {
    SCOPED_TRACE(late_success ? "late success" : "late refusal");
    use_kept_folder();
    api_ = std::make_shared<FakeApiClient>(clock_);
    repo_ = make_repository();
    start();
    publish_finals(2);
    api_->transcript_writes.script(
        {late_success ? SaveResult(std::optional<bool>{})
                      : status_error("Create transcript failed with status: 500", 500),
         10s});
    ASSERT_TRUE(stop_in_time());
    ASSERT_TRUE(kept_->load("m1"));
    EXPECT_EQ(kept_->load("m1")->segments.size(), 2u);
    EXPECT_TRUE(kept_->waiting().empty());  // the late answer is still to come

    clock_->advance(10s);
    settle();
    EXPECT_EQ(api_->calls(kWrites).size(), 1u);
    if (late_success) {
      EXPECT_TRUE(kept_->files_of("m1").empty());
      EXPECT_TRUE(logs_.contains("💾 A late answer saved 2 kept segments of meeting m1"));
    } else {
      ASSERT_TRUE(kept_->load("m1"));
      EXPECT_EQ(kept_->load("m1")->segments.size(), 2u);
      EXPECT_EQ(kept_->waiting(), kept_->files_of("m1"));
    }
    logs_.clear();
  }
}

}  // namespace
}  // namespace desktop::services::transcript_repo
