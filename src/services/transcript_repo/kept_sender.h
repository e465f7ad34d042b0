// The task that sends what final saves kept once the service answers again, in this run or at
// the next start.
#pragma once

#include <chrono>
#include <memory>
#include <boost/asio/awaitable.hpp>

namespace desktop::runtime {
class Clock;
}
namespace desktop::services::api_client {
class ApiClient;
struct TranscriptWriteScope;
}  // namespace desktop::services::api_client

namespace desktop::services::transcript_repo {

class KeptTranscripts;

struct KeptSendPace {
  std::chrono::milliseconds first_retry{10'000};
  std::chrono::milliseconds longest_retry{300'000};
};

// Sends every kept transcript with the repository's own save (POST or PATCH, with its 402, 409
// and 404 rules), meeting by meeting; after a failure it tries again, waiting from
// `first_retry` doubling up to `longest_retry`, and at once after a keep or a release. `scope`
// is the flag `api` writes by, its own: each transcript goes to the scope it was kept in.
boost::asio::awaitable<void> send_kept_transcripts(
    std::shared_ptr<KeptTranscripts> store, std::shared_ptr<api_client::ApiClient> api,
    std::shared_ptr<api_client::TranscriptWriteScope> scope, std::shared_ptr<runtime::Clock> clock,
    KeptSendPace pace = {});

}  // namespace desktop::services::transcript_repo
