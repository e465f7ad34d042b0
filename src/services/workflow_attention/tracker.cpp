/*
 * Keeps the last count of waiting tasks and the badge in step with the polls. handle_poll_result
 * stores a good count, updates the badge and reports a rise; a failed poll changes nothing, and a
 * lost session clears what is remembered. verify_session asks the server about a token and sends a
 * lost session down that same path. The badge state is read before an await and written after it,
 * so calls on one tracker must follow one another. The token functions compare owners by decoding
 * the claims.
 */
#include "services/workflow_attention/tracker.h"

#include <sodium.h>

#include <vector>

#include "runtime/log.h"

namespace desktop::services::workflow_attention {

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::workflow_attention::tracker";
constexpr std::string_view kBearerPrefix = "Bearer ";

using api_client::WorkflowAttentionError;

// Unpadded base64url; an "=", a character outside the alphabet, an impossible length or
// non-zero trailing bits fail.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Returns 1 when the library is already initialised, so repeated calls are fine and only a
  // negative value is a failure.
  if (sodium_init() < 0) return std::nullopt;
  // Three bytes per full group of four characters, plus three to cover the remainder: 10
  // characters decode to 7 bytes and get room for 9.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace

std::optional<api_client::WorkflowAttentionOwner> decode_token_owner(std::string_view token) {
  if (!token.starts_with(kBearerPrefix)) return std::nullopt;
  token.remove_prefix(kBearerPrefix.size());
  auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto claims = token.substr(first_dot + 1);
  // Takes the part between the first two dots. Without a second dot, find gives npos and the whole
  // rest is taken.
  claims = claims.substr(0, claims.find('.'));
  auto bytes = decode_base64url(claims);
  if (!bytes) return std::nullopt;
  auto owner = api_client::read_workflow_attention_owner(*bytes);
  if (!owner.ok() || owner->sub.empty() || owner->ws.empty()) return std::nullopt;
  return std::move(owner).value();
}

bool same_token_owner(std::string_view a, std::string_view b) {
  // Equal tokens match even if they cannot be decoded; two different ones match only if both
  // decode to the same owner.
  if (a == b) return true;
  auto first = decode_token_owner(a);
  auto second = decode_token_owner(b);
  return first && second && *first == *second;
}

WorkflowAttentionTracker::Async<std::optional<WorkflowAttentionChanged>>
WorkflowAttentionTracker::handle_poll_result(PollOutcome outcome,
                                             std::chrono::system_clock::time_point now,
                                             WorkflowAttentionNotifier& notifier) {
  if (outcome.ok()) {
    std::uint32_t total = outcome->total;
    // Without a baseline the count starts from 0, so a first poll that finds 3 is reported as a
    // rise from 0 to 3.
    std::uint32_t previous = last_total.value_or(0);
    // Stored before the awaits below, so a failed badge or emit does not make the next poll report
    // the same rise again.
    last_total = total;
    auto badge_step = update_badge(total, notifier);
    co_await std::move(badge_step);
    if (total <= previous) co_return std::nullopt;
    WorkflowAttentionChanged event{total, previous, true, format_timestamp(now)};
    auto emit = notifier.emit_changed(event);
    auto emitted = co_await std::move(emit);
    if (!emitted.ok())
      log::warn(kTarget, "workflow_attention: failed to emit {}: {}", kChangedEvent,
                emitted.error());
    // Returned even if the emit failed, so the caller still learns of the rise.
    co_return event;
  }
  const auto& error = outcome.error();
  // last_total stays too, so the next good poll is compared with the count from before the
  // failure.
  if (error.kind == WorkflowAttentionError::Kind::Failed) {
    log::warn(kTarget, "workflow_attention: poll failed ({}); keeping badge as is", error.message);
    co_return std::nullopt;
  }
  if (last_total)
    log::info(kTarget, "workflow_attention: session gone ({}); clearing badge", error.message);
  // The next session starts without a baseline, so its first non-zero count is a rise again.
  last_total.reset();
  owner_token.reset();
  auto badge_step = update_badge(0, notifier);
  co_await std::move(badge_step);
  co_return std::nullopt;
}

WorkflowAttentionTracker::Async<void> WorkflowAttentionTracker::update_badge(
    std::uint32_t count, WorkflowAttentionNotifier& notifier) {
  auto target = count == 0 ? BadgeState::cleared() : BadgeState::shown(count);
  // An unchanged badge costs no call to the shell. After a failure the state is unknown, so the
  // next update goes through and tries again.
  if (badge == target) co_return;
  auto call = count == 0 ? notifier.clear_badge() : notifier.set_badge(count);
  auto result = co_await std::move(call);
  if (result.ok()) {
    log::info(kTarget, "workflow_attention: badge -> {}", count);
    badge = target;
  } else {
    log::warn(kTarget, "workflow_attention: failed to update badge: {}; will retry",
              result.error());
    badge = BadgeState::unknown();
  }
}

WorkflowAttentionTracker::Async<bool> WorkflowAttentionTracker::verify_session(
    api_client::ApiClient& client, std::string token, WorkflowAttentionNotifier& notifier) {
  auto check = client.validate_workflow_session(std::move(token));
  auto answer = co_await std::move(check);
  if (answer.ok()) {
    if (*answer) co_return true;
    // Another session now: its count is unknown, so show none until the next poll reads it.
    auto badge_step = update_badge(0, notifier);
    co_await std::move(badge_step);
    co_return false;
  }
  if (answer.error().kind == WorkflowAttentionError::Kind::Failed) {
    log::warn(kTarget, "workflow_attention: notification skipped: session could not be verified");
    co_return false;
  }
  PollOutcome gone = Err(WorkflowAttentionError{WorkflowAttentionError::Kind::SessionGone,
                                                "Session changed during poll", std::nullopt});
  // The time is left at its default because the session-gone path makes no timestamp.
  auto apply = handle_poll_result(std::move(gone), {}, notifier);
  co_await std::move(apply);
  co_return false;
}

}  // namespace desktop::services::workflow_attention
