#include "services/transcript_repo/kept_sender.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "services/api_client/api_client.h"
#include "services/transcript_repo/cloud_repository.h"
#include "services/transcript_repo/kept_transcripts.h"

namespace desktop::services::transcript_repo {

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::transcript_repo::cloud_repository";

// One kept transcript through the repository's save; true when nothing of it is left.
boost::asio::awaitable<bool> send_one(KeptTranscripts& store,
                                      std::shared_ptr<api_client::ApiClient> api,
                                      api_client::TranscriptWriteScope* scope,
                                      std::shared_ptr<runtime::Clock> clock,
                                      const std::string& meeting_id) {
  auto kept = store.load(meeting_id);
  if (!kept) co_return true;
  if (scope) scope->user = kept->user_scope;  // the sends run one after another
  RepositoryCells cells(
      clock, std::move(api), nullptr, [] { return false; }, [](const std::string&) {});
  cells.needs_post = kept->needs_post;
  cells.saved_segments = kept->saved;
  cells.segment_manager.restore_pending(kept->segments);
  auto saving = save_transcript(cells, meeting_id);
  co_await std::move(saving);
  const auto left = cells.segment_manager.pending_copy().size();
  const auto sent = kept->segments.size() - std::min(left, kept->segments.size());
  if (auto settled = store.settle(meeting_id, sent, cells.needs_post); !settled)
    log::error(kTarget, "Failed to update kept transcript of meeting {}: {}", meeting_id,
               settled.error());
  if (sent > 0)
    log::info(kTarget, "📤 Sent {} kept segments of meeting {}, {} left", sent, meeting_id, left);
  co_return left == 0;
}

}  // namespace

boost::asio::awaitable<void> send_kept_transcripts(
    std::shared_ptr<KeptTranscripts> store, std::shared_ptr<api_client::ApiClient> api,
    std::shared_ptr<api_client::TranscriptWriteScope> scope, std::shared_ptr<runtime::Clock> clock,
    KeptSendPace pace) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto changes = store->take_changes();
  if (!changes) co_return;  // another sender has them
  std::chrono::milliseconds wait = pace.first_retry;
  for (;;) {
    (void)changes->try_recv();  // this pass looks at every file
    bool all_sent = true;
    for (const auto& meeting : store->waiting()) {
      auto sending = send_one(*store, api, scope.get(), clock, meeting);
      all_sent = co_await std::move(sending) && all_sent;
    }
    if (all_sent) {
      wait = pace.first_retry;
      auto next = co_await changes->recv();
      if (!next) co_return;
      continue;
    }
    // A change (a new keep, a released meeting) is looked at at once; a failure waits longer.
    auto change = changes->ready();
    auto pause = clock->sleep(wait);
    co_await (std::move(change) || std::move(pause));
    wait = std::min(wait * 2, pace.longest_retry);
  }
}

}  // namespace desktop::services::transcript_repo
