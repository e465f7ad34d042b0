// The task that sends what final saves kept once the service answers again, in this run or at
// the next start.
#pragma once

#include <chrono>
#include <cstddef>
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
  // Segments per request, as the repository saves them.
  std::size_t batch_size = 5;
};

// Sends every kept transcript with the repository's own save (POST or PATCH, with its 402, 409
// and 404 rules), file by file and batch by batch, each batch settled in the file as it is
// answered; after a failure it tries again, waiting from `first_retry` doubling up to
// `longest_retry`, and at once after a keep or a release. `scope` is the flag `api` writes by,
// its own: each transcript goes to the scope it was kept in. A file kept under another sign-in
// waits for it; one whose meeting the service twice says it does not have is moved aside.
boost::asio::awaitable<void> send_kept_transcripts(
    std::shared_ptr<KeptTranscripts> store, std::shared_ptr<api_client::ApiClient> api,
    std::shared_ptr<api_client::TranscriptWriteScope> scope, std::shared_ptr<runtime::Clock> clock,
    KeptSendPace pace = {});

}  // namespace desktop::services::transcript_repo
