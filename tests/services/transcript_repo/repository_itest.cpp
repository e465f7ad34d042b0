// The repository over the real bus, the HTTP client and the loopback fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"
#include "runtime/runtime.h"
#include "services/api_client/http_api_client.h"
#include "services/event_bus/broadcast_event_bus.h"
#include "services/transcript_repo/cloud_repository.h"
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

constexpr auto kWait = 30s;

class FixedToken final : public api_client::TokenProvider {
 public:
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

bool is_transcript_write(const RecordedRequest& r) {
  return r.path == "/api/meetings/m1/transcript";
}

class RepositoryItest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override {
    if (repo_ && repo_->is_running()) (void)runtime_->block_on(repo_->stop(), kWait);
  }

  void make_repository(api_client::RequestTimeouts timeouts) {
    auto client = api_client::HttpApiClient::create(
        service_.api_base(), std::make_shared<FixedToken>(), "1.2.3", "local", timeouts);
    ASSERT_TRUE(client.ok());
    repo_ = std::make_shared<CloudTranscriptRepository>(
        RepositoryConfig{"m1", 5, 45, 43200, 300},
        std::make_shared<api_client::HttpApiClient>(std::move(*client)), bus_, [] { return true; },
        [](const std::string&) {},
        RepositoryRuntime{runtime_, std::make_shared<runtime::SystemClock>()});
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
      service_.wait_for_requests(service_.requests().size() + 1, 100ms);
    }
    return true;
  }
  void publish(std::uint32_t channel, const std::string& text) {
    bus_->publish(event_bus::TranscriptionSegment{segment(channel, text)});
  }

  fakes::FakeService service_;
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "repo-it", .threads = 2});
  std::shared_ptr<event_bus::BroadcastEventBus> bus_ =
      std::make_shared<event_bus::BroadcastEventBus>();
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
  std::string stamp = body["last_updated"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  transcription::TranscriptPayload expected;
  for (int i = 0; i < 5; ++i)
    expected.segments.push_back(segment(i % 2 ? kSystem : kMic, kLines[i]));
  expected.total_segments = 5;
  expected.last_updated = stamp;
  EXPECT_EQ(post.body, transcription::serialize_transcript_payload(expected));
  EXPECT_TRUE(post.body.starts_with(R"({"segments":[{"channel_index":[0,2],"duration":1.5,)"));
}

TEST_F(RepositoryItest, EverySegmentReachesTheServiceOnceThroughFailures) {
  service_.script_once("POST", "/meetings/*/transcript", reply(500, "oops"));
  service_.script_once("POST", "/meetings/*/transcript", reply(500, "402"));
  // Answered long after the client has given up on it.
  service_.script_once("POST", "/meetings/*/transcript", reply(201, "{}", 4000ms));
  make_repository({10'000ms, 10'000ms, 1'500ms});

  std::vector<std::string> published;
  auto say = [&](int n) {
    for (int i = 0; i < n; ++i) {
      published.push_back("segment " + std::to_string(published.size()));
      publish(kMic, published.back());
    }
  };
  say(5);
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
    EXPECT_EQ(all[i].method, first_success ? "POST" : "PATCH") << i;
    first_success = false;
    auto body = json::parse(all[i].body);
    EXPECT_EQ(body["total_segments"], body["segments"].size());
    for (auto& s : body["segments"]) received.insert(s["channel"]["alternatives"][0]["transcript"]);
  }
  EXPECT_EQ(received, std::multiset<std::string>(published.begin(), published.end()));
}

}  // namespace
}  // namespace desktop::services::transcript_repo
