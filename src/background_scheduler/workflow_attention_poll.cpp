/*
 * Carries one poll through its stages and ends at the first that says stop: take the tracker, copy
 * the client, fetch the count, apply it, then decide on a toast. The tracker's lock spans every
 * request, so two polls on the same tracker cannot mix their changes to its owner and last total.
 * A successful count and the preferences answer are each followed by a session check before they
 * are used.
 */
#include "background_scheduler/workflow_attention_poll.h"

#include <mutex>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "services/api_client/api_client.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "services/workflow_attention/tracker.h"

namespace desktop::background_scheduler {

namespace {

constexpr std::string_view kSchedulerTarget = "desktop_lib::background_scheduler";
constexpr std::string_view kTrackerTarget = "desktop_lib::services::workflow_attention::tracker";

namespace wa = services::workflow_attention;

// A copy for this poll, so the slot is free for its other users during the requests.
boost::asio::awaitable<std::shared_ptr<services::api_client::ApiClient>> copy_client(
    services::cloud_logging::ApiClientSlot& slot) {
  auto locking = slot.mutex.lock();
  // The guard lives until this coroutine ends, just long enough to copy the pointer; the copy also
  // keeps the client alive if the slot is given another one during the poll.
  auto guard = co_await std::move(locking);
  co_return slot.client;
}

}  // namespace

boost::asio::awaitable<void> run_workflow_attention_poll(
    std::shared_ptr<wa::SharedTracker> shared,
    std::shared_ptr<services::cloud_logging::ApiClientSlot> api_client,
    std::shared_ptr<wa::WorkflowAttentionNotifier> notifier_ptr,
    std::shared_ptr<runtime::Clock> clock) {
  // Held to the end of the poll, on every path out of it.
  auto guard = shared->mutex.try_lock();
  if (!guard) {
    log::debug(kSchedulerTarget, "workflow_attention: previous poll still running; skipping");
    co_return;
  }
  auto copying = copy_client(*api_client);
  auto client = co_await std::move(copying);
  if (!client) {
    log::debug(kSchedulerTarget, "workflow_attention: API client not ready yet; skipping poll");
    co_return;
  }
  auto& tracker = shared->tracker;
  auto& notifier = *notifier_ptr;

  auto count_request = client->get_workflow_attention();
  auto counted = co_await std::move(count_request);
  if (!counted.ok()) {
    // A failed request goes through the tracker as an outcome too. It brings no token, so there is
    // no session to verify and no owner to update.
    wa::PollOutcome failed = Err(std::move(counted).error());
    auto apply = tracker.handle_poll_result(std::move(failed), clock->system_now(), notifier);
    co_await std::move(apply);
    co_return;
  }
  auto attention = std::move(counted).value();
  const std::string& token = attention.token;

  auto first_check = tracker.verify_session(*client, token, notifier);
  bool first_check_ok = co_await std::move(first_check);
  if (!first_check_ok) co_return;

  // A total remembered under another owner, or under none, must not be the base for this count, so
  // it is cleared before the new result is applied. A new token of the same owner keeps the total.
  if (!tracker.owner_token || !wa::same_token_owner(*tracker.owner_token, token))
    tracker.last_total.reset();
  // Stored even when the owner is the same, so the next poll compares against the latest token.
  tracker.owner_token = token;

  auto apply = tracker.handle_poll_result(attention.response, clock->system_now(), notifier);
  auto changed = co_await std::move(apply);
  // An empty result ends the poll here; otherwise its content is what the toast is built from.
  if (!changed) co_return;

  // Asked before the preferences are fetched, so a poll that may not notify spares that request.
  auto first_look = notifier.should_notify();
  bool first_look_ok = co_await std::move(first_look);
  if (!first_look_ok) co_return;

  auto preferences_request = client->get_workflow_alert_preferences(token);
  auto preferences = co_await std::move(preferences_request);

  // The answer belongs to the poll's session only while the web view still holds it.
  auto second_check = tracker.verify_session(*client, token, notifier);
  bool second_check_ok = co_await std::move(second_check);
  if (!second_check_ok) co_return;

  if (!preferences.ok()) {
    log::warn(kTrackerTarget, "workflow_attention: notification skipped: {}",
              preferences.error().message);
    co_return;
  }
  // The request succeeded, but the value it brought is false: no toast is wanted.
  if (!*preferences) co_return;

  // Asked again because the answer may have changed while the preferences request and the session
  // check were awaited.
  auto second_look = notifier.should_notify();
  bool second_look_ok = co_await std::move(second_look);
  if (!second_look_ok) co_return;
  auto toast = notifier.notify(*changed);
  auto shown = co_await std::move(toast);
  if (!shown.ok())
    log::warn(kTrackerTarget, "workflow_attention: failed to show OS notification: {}",
              shown.error());
}

}  // namespace desktop::background_scheduler
