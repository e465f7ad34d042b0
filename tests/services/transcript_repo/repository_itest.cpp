// The repository over the real bus, the HTTP client and the loopback fake service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"
#include "runtime/runtime.h"
#include "services/api_client/http_api_client.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/transcript_repo/cloud_repository.h"
#include "services/transcript_repo/kept_sender.h"
#include "services/transcript_repo/kept_transcripts.h"
#include "services/transcript_repo/segments.h"

namespace desktop::services::transcript_repo {
namespace {

using namespace std::chrono_literals;
using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;
using testing::kMic;
using testing::kSystem;
using testing::segment;

// Drives a repository from published segments to the HTTP requests a local service records, then
// checks what was sent, what counts as saved and what stays on disk. Each test scripts the
// service's replies before it starts the repository, publishes on the bus, and waits for writes to
// show up at the service before it goes on. The work runs on the runtime's own threads in real
// time, so the tests wait for conditions instead of stepping a clock. This limit bounds those
// waits, so a lost request fails the test instead of hanging it.
constexpr auto kWait = 30s;

class FixedToken final : public api_client::TokenProvider {
 public:
  // The scheme is part of the token: the Authorization header is expected to equal this string.
  boost::asio::awaitable<Result<std::string>> get_token() override {
    co_return std::string("Bearer tok");
  }
};

Reply reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// Recorded paths carry the "/api" prefix, while the patterns given to script() leave it out.
bool is_transcript_write(const RecordedRequest& r) {
  return r.path == "/api/meetings/m1/transcript";
}

class RepositoryItest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override {
    // A test that ends the run itself clears repo_ before runtime_, so the null check on repo_
    // also keeps a cleared runtime_ from being used here.
    if (repo_ && repo_->is_running()) (void)runtime_->block_on(repo_->stop(), kWait);
  }

  std::shared_ptr<api_client::HttpApiClient> make_client(api_client::RequestTimeouts timeouts) {
    auto client = api_client::HttpApiClient::create(
        service_.api_base(), std::make_shared<FixedToken>(), "1.2.3", "local", timeouts);
    EXPECT_TRUE(client.ok());
    return std::make_shared<api_client::HttpApiClient>(std::move(*client));
  }
  // An empty `kept` gives a repository without a folder to keep unsaved segments in. The ASSERT
  // below leaves only this helper when it fails; the calling test runs on.
  void make_repository(api_client::RequestTimeouts timeouts,
                       std::shared_ptr<KeptTranscripts> kept = nullptr) {
    // The 5 is the batch size the tests count on: the fifth published segment brings the first
    // write.
    repo_ = std::make_shared<CloudTranscriptRepository>(
        RepositoryConfig{"m1", 5, 45, 43200, 300}, make_client(timeouts), bus_, [] { return true; },
        [](const std::string&) {},
        RepositoryRuntime{runtime_, std::make_shared<runtime::SystemClock>(), std::move(kept)});
    ASSERT_TRUE(runtime_->block_on(repo_->start(), kWait).value().ok());
  }

  std::vector<RecordedRequest> writes() const {
    auto all = service_.requests();
    std::vector<RecordedRequest> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), is_transcript_write);
    return out;
  }
  bool wait_for_writes(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (writes().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits for one more request of any kind and then counts the writes again. The 100 ms cap
      // covers a request that came in between the count and this call, which would otherwise be
      // waited for in vain.
      service_.wait_for_requests(service_.requests().size() + 1, 100ms);
    }
    return true;
  }
  void publish(std::uint32_t channel, const std::string& text) {
    bus_->publish(records::TranscriptionSegment{segment(channel, text)});
  }

  fakes::FakeService service_;
  // Two threads of its own, so the test body can block while the repository works.
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "repo-it", .threads = 2});
  std::shared_ptr<event_bus::BroadcastEventBus> bus_ =
      std::make_shared<event_bus::BroadcastEventBus>();
  // Declared last and so destroyed first, before the bus, the runtime and the service it uses.
  std::shared_ptr<CloudTranscriptRepository> repo_;
};

// Unlike one another, so the echo rule keeps every one.
const std::string kLines[] = {"Let us start with the budget.", "Can everyone hear me?",
                              "Revenue grew by four percent.", "Yes, loud and clear.",
                              "Next item: hiring plans."};

TEST_F(RepositoryItest, TheBodyIsTheCloudFormByteForByte) {
  make_repository({});
  for (int i = 0; i < 5; ++i) publish(i % 2 ? kSystem : kMic, kLines[i]);
  ASSERT_TRUE(wait_for_writes(1));
  auto post = writes()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Authorization"), "Bearer tok");
  EXPECT_EQ(post.header("X-Transcript-Scope"), "workspace");

  auto body = json::parse(post.body);
  // The stamp comes from the system clock and cannot be known ahead, so its form is checked and
  // its value is then copied into the expected payload.
  std::string stamp = body["last_updated"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  records::TranscriptPayload expected;
  for (int i = 0; i < 5; ++i)
    expected.segments.push_back(segment(i % 2 ? kSystem : kMic, kLines[i]));
  expected.total_segments = 5;
  expected.last_updated = stamp;
  EXPECT_EQ(post.body, records::serialize_transcript_payload(expected));
  // The comparison above uses the program's own serializer and would follow a change in it; this
  // literal pins the key order and number format themselves.
  EXPECT_TRUE(post.body.starts_with(R"({"segments":[{"channel_index":[0,2],"duration":1.5,)"));
}

TEST_F(RepositoryItest, EverySegmentReachesTheServiceOnceThroughFailures) {
  service_.script_once("POST", "/meetings/*/transcript", reply(500, "oops"));
  // The body reads 402 but the status is 500, and the segments are expected to be sent again all
  // the same.
  service_.script_once("POST", "/meetings/*/transcript", reply(500, "402"));
  // Answered long after the client has given up on it.
  service_.script_once("POST", "/meetings/*/transcript", reply(201, "{}", 4000ms));
  // The last limit is the one for transcript writes: 1.5 s, well short of the 4 s the third reply
  // takes.
  make_repository({10'000ms, 10'000ms, 1'500ms});

  std::vector<std::string> published;
  // Numbers run on across calls: 5, 1, 1, 7 and 3 make "segment 0" to "segment 16", each text
  // unique, so a lost or repeated segment shows in the final comparison.
  auto say = [&](int n) {
    for (int i = 0; i < n; ++i) {
      published.push_back("segment " + std::to_string(published.size()));
      publish(kMic, published.back());
    }
  };
  say(5);
  // Waiting between the bursts keeps the attempts apart, so each of the three scripted replies
  // meets a write of its own.
  ASSERT_TRUE(wait_for_writes(1));
  say(1);
  ASSERT_TRUE(wait_for_writes(2));
  say(1);
  ASSERT_TRUE(wait_for_writes(3));
  say(7);
  ASSERT_TRUE(wait_for_writes(4));
  say(3);  // published just before the stop
  ASSERT_TRUE(runtime_->block_on(repo_->stop(), kWait).value().ok());

  auto all = writes();
  ASSERT_GE(all.size(), 4u);
  std::multiset<std::string> received;
  bool first_success = true;
  for (std::size_t i = 3; i < all.size(); ++i) {  // the first three failed for the client
    // The late 201 did not count for the client, so the fourth write must still be a POST; only
    // after a success do PATCHes follow.
    EXPECT_EQ(all[i].method, first_success ? "POST" : "PATCH") << i;
    first_success = false;
    auto body = json::parse(all[i].body);
    // The total is that of the segments in this body, not of the whole meeting.
    EXPECT_EQ(body["total_segments"], body["segments"].size());
    for (auto& s : body["segments"]) received.insert(s["channel"]["alternatives"][0]["transcript"]);
  }
  EXPECT_EQ(received, std::multiset<std::string>(published.begin(), published.end()));
}

// A multiset ignores order but keeps repeats, so a segment kept twice would not go unnoticed.
std::multiset<std::string> texts_of(const std::vector<records::TranscriptSegment>& segments) {
  std::multiset<std::string> out;
  for (const auto& s : segments) out.insert(s.channel.alternatives.at(0).transcript);
  return out;
}

class KeptFolder {
 public:
  // `dir` has its initializer and is set before this body runs, although it is declared further
  // down. Clearing at both ends removes leftovers of an earlier process with the same id.
  KeptFolder() { std::filesystem::remove_all(dir); }
  ~KeptFolder() { std::filesystem::remove_all(dir); }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kept-itest-" + std::to_string(::getpid()));
};

// A stop while the service answers 500: every unsaved segment is in the kept file when the run
// is over; the next run, with the service back, saves them exactly once and the file goes.
TEST_F(RepositoryItest, WhatAStopCannotSaveIsKeptAndSavedOnceAtTheNextStart) {
  KeptFolder folder;
  service_.script("POST", "/meetings/*/transcript", reply(500, "down"));
  make_repository({}, std::make_shared<KeptTranscripts>(folder.dir));
  std::vector<std::string> published;
  for (int i = 0; i < 7; ++i) {
    published.push_back("line " + std::to_string(i));
    publish(kMic, published.back());
  }
  ASSERT_TRUE(wait_for_writes(1));  // the 5th tried
  // The stop is expected to succeed even though the service refuses every write, since the
  // segments are in the file by then.
  ASSERT_TRUE(runtime_->block_on(repo_->stop(), kWait).value().ok());
  EXPECT_EQ(repo_->cells().saved_segments.size(), 0u);
  // The run ends.
  repo_.reset();
  // The repository was handed this runtime, so it is dropped first.
  runtime_.reset();

  // A new object on the same folder, so what it loads comes from the disk and not from the first
  // run's memory.
  KeptTranscripts after(folder.dir);
  auto kept = after.load("m1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->needs_post);
  EXPECT_EQ(texts_of(kept->segments),
            std::multiset<std::string>(published.begin(), published.end()));
  for (const auto& w : writes()) EXPECT_EQ(w.answered, 500);

  // The next start, the service answering again.
  service_.clear_scripts();
  // From here writes() counts the second run alone.
  service_.clear_requests();
  auto next_run =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "next", .threads = 1});
  auto store = std::make_shared<KeptTranscripts>(folder.dir);
  auto sender = next_run->spawn(send_kept_transcripts(store, make_client({}), nullptr,
                                                      std::make_shared<runtime::SystemClock>()));
  ASSERT_TRUE(wait_for_writes(1));
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The first write carries only part of the seven segments, so the end is read from the folder:
  // the file goes once its last batch is settled. Removing it brings no request, hence the short
  // wait in each round.
  while (!store->files_of("m1").empty() && std::chrono::steady_clock::now() < deadline)
    service_.wait_for_requests(service_.requests().size() + 1, 50ms);
  EXPECT_TRUE(store->files_of("m1").empty());
  EXPECT_TRUE(store->waiting().empty());
  // The sender goes on looking for new files after the folder is empty, so it has to be stopped.
  sender.abort();
  next_run.reset();

  // In the repository's batches: the first creates the transcript, the rest add to it.
  auto all = writes();
  // Seven segments in batches of 5 make two writes, of 5 and 2.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].answered, 201);
  EXPECT_EQ(all[1].method, "PATCH");
  std::multiset<std::string> received;
  for (const auto& w : all) {
    auto body = json::parse(w.body);
    for (auto& s : body["segments"])
      received.insert(s["channel"]["alternatives"][0]["transcript"].get<std::string>());
  }
  EXPECT_EQ(received, std::multiset<std::string>(published.begin(), published.end()));
}

// A write answered with a redirect has failed with that status: it is not sent on to the new
// address (where curl would send a PATCH without its body, a POST as a GET), nothing counts as
// saved, and the final save keeps the segments.
TEST_F(RepositoryItest, ARedirectedWriteFailsWithItsStatusAndNothingCountsAsSaved) {
  KeptFolder folder;
  Reply moved = reply(302, "moved");
  moved.headers = {{"Location", service_.api_base() + "/elsewhere"}};
  service_.script("POST", "/meetings/*/transcript", moved);
  service_.script("PATCH", "/meetings/*/transcript", moved);
  // These would answer a followed redirect with success, so a client that went there would count
  // the segments as saved and fail the checks below.
  service_.script("GET", "/elsewhere", reply(200, R"({"capture_primary":true})"));
  service_.script("POST", "/elsewhere", reply(201, R"({"capture_primary":true})"));
  service_.script("PATCH", "/elsewhere", reply(200, R"({"capture_primary":true})"));
  make_repository({}, std::make_shared<KeptTranscripts>(folder.dir));
  for (int i = 0; i < 5; ++i) publish(kMic, kLines[i]);
  ASSERT_TRUE(wait_for_writes(1));
  ASSERT_TRUE(runtime_->block_on(repo_->stop(), kWait).value().ok());
  EXPECT_EQ(repo_->cells().saved_segments.size(), 0u);
  EXPECT_TRUE(repo_->cells().needs_post);
  // Looks through all requests, because writes() filters by the transcript path and would hide one
  // to the new address.
  for (const auto& r : service_.requests()) EXPECT_NE(r.path, "/api/elsewhere") << r.method;
  auto kept = KeptTranscripts(folder.dir).load("m1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->segments.size(), 5u);
}

}  // namespace
}  // namespace desktop::services::transcript_repo
