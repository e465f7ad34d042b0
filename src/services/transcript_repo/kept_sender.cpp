#include "services/transcript_repo/kept_sender.h"

#include <algorithm>
#include <map>
#include <set>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "services/api_client/api_client.h"
#include "services/transcript_repo/cloud_repository.h"
#include "services/transcript_repo/kept_transcripts.h"

namespace desktop::services::transcript_repo {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "desktop_lib::services::transcript_repo::cloud_repository";
// A meeting the service says it does not have, this many times, is given up.
constexpr int kGoneLimit = 2;

struct SenderState {
  std::map<fs::path, int> gone;
  std::set<fs::path> told_other_owner;
  // Who is signed in, asked once per pass that needs it.
  std::optional<std::optional<KeptOwner>> owner;
};

boost::asio::awaitable<std::optional<KeptOwner>> signed_in(api_client::ApiClient& api) {
  auto profile = co_await api.get_user_profile();
  if (!profile) co_return std::nullopt;
  co_return KeptOwner{profile->id, profile->workspace.id};
}

// One kept file through the repository's save, batch by batch; true when nothing of it is left
// to try now.
boost::asio::awaitable<bool> send_one(KeptTranscripts& store,
                                      std::shared_ptr<api_client::ApiClient> api,
                                      api_client::TranscriptWriteScope* scope,
                                      std::shared_ptr<runtime::Clock> clock, const fs::path& path,
                                      std::size_t batch_size, SenderState& state) {
  auto file = store.read(path);
  if (!file) co_return true;  // gone, moved aside or left alone, and said so
  const std::string meeting_id = file->meeting_id();
  if (file->owner()) {
    if (!state.owner) {
      auto asking = signed_in(*api);
      state.owner = co_await std::move(asking);
    }
    if (*state.owner != file->owner()) {
      if (state.told_other_owner.insert(path).second)
        log::warn(
            kTarget,
            "⚠️ Kept transcript {} of meeting {} was kept under another sign-in; it waits "
            "until that sign-in holds again",
            path.string(), meeting_id);
      co_return false;
    }
  }
  if (scope) scope->user = file->user_scope();  // the sends run one after another
  std::size_t sent = 0;
  bool done = false;
  while (!done && file->left() > 0) {
    auto batch = file->next_batch(batch_size);
    if (!batch) {
      log::error(kTarget, "Failed to read kept transcript {}: {}", path.string(), batch.error());
      co_return false;
    }
    if (batch->empty()) break;
    RepositoryCells cells(
        clock, api, nullptr, [] { return false; }, [](const std::string&) {});
    cells.needs_post = file->needs_post();
    if (file->needs_post()) cells.saved_segments = file->saved();
    cells.segment_manager.restore_pending(*batch);
    auto saving = save_transcript(cells, meeting_id);
    auto report = co_await std::move(saving);
    switch (report.outcome) {
      case SaveOutcome::Saved:
      case SaveOutcome::Dropped:
        if (auto settled = file->settle(cells.needs_post); !settled) {
          log::error(kTarget, "Failed to update kept transcript of meeting {}: {}", meeting_id,
                     settled.error());
          co_return false;  // sent, but the file still says otherwise: tried again later
        }
        state.gone.erase(path);
        if (report.outcome == SaveOutcome::Saved) sent += batch->size();
        break;
      case SaveOutcome::Gone:
        if (++state.gone[path] >= kGoneLimit) {
          state.gone.erase(path);
          file.reset();
          store.move_aside(
              path, fmt::format("is of meeting {}, which the service no longer has", meeting_id));
          co_return true;
        }
        done = true;
        break;
      default:
        done = true;
        break;
    }
  }
  const auto left = file->left();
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
  SenderState state;
  for (;;) {
    (void)changes->try_recv();  // this pass looks at every file
    bool all_sent = true;
    state.owner.reset();
    for (const auto& path : store->waiting()) {
      auto sending = send_one(*store, api, scope.get(), clock, path, pace.batch_size, state);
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
