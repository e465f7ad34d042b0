/*
 * Holds at most one pending navigation intent, stamped with the time it was set. A new one
 * replaces whatever waits, ack clears it only when the id matches, and take empties the slot in
 * every case but hands out the payload only while it is younger than kIntentLifetime. The mutex
 * guards just the slot, so the age check and the logging run outside it. The free functions turn
 * the outcomes into JSON.
 */
#include "services/navigation_intent/navigation_intent_store.h"

#include <fmt/format.h>

#include "runtime/log.h"

namespace desktop::services::navigation_intent {
namespace {

constexpr std::string_view kTarget = "desktop_lib::services::navigation_intent";

// "<whole>[.<fraction without trailing zeros>]<unit>"
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    // Padding to the unit's full width keeps the leading zeros that give the fraction its value:
    // 1,050,000 ns leaves 50000 after 1 ms, which becomes "050000", is trimmed to "05" and reads
    // "1.05ms".
    auto frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + std::string(unit);
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints "0ns"; cast unclamped, it would become a huge
  // unsigned number.
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

NavigationIntentStore::NavigationIntentStore(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()) {}

void NavigationIntentStore::set(std::string intent_id, nlohmann::json payload) {
  auto now = clock_->now();
  std::lock_guard lock(mutex_);
  slot_ = PendingNavigationIntent{std::move(intent_id), std::move(payload), now};
}

void NavigationIntentStore::ack(std::string_view intent_id) {
  {
    std::lock_guard lock(mutex_);
    // Another id means the acknowledged intent was already taken or replaced; clearing the slot
    // anyway would lose the newer one.
    if (!slot_ || slot_->intent_id != intent_id) return;
    slot_.reset();
  }
  log::debug(kTarget, "[NavIntent] Acked navigation intent_id={}", intent_id);
}

std::optional<nlohmann::json> NavigationIntentStore::take() {
  std::optional<PendingNavigationIntent> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the slot under the lock, so of two concurrent callers only one gets the
    // intent, and an expired one is removed as well.
    taken.swap(slot_);
  }
  if (!taken) return std::nullopt;
  auto age = clock_->now() - taken->created_at;
  // Whole seconds decide, so 59.9 s still counts as fresh.
  if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kIntentLifetime) {
    log::info(kTarget, "[NavIntent] Discarded expired navigation intent_id={} (age {})",
              taken->intent_id, debug_duration(age));
    return std::nullopt;
  }
  log::info(kTarget, "[NavIntent] Consumed pending navigation intent_id={} (age {})",
            taken->intent_id, debug_duration(age));
  return std::move(taken->payload);
}

nlohmann::json consume_pending_navigation(NavigationIntentStore& store) {
  auto payload = store.take();
  // Nothing pending and an expired intent both reach the caller as JSON null.
  return payload ? std::move(*payload) : nlohmann::json(nullptr);
}

nlohmann::json ack_navigation_intent(NavigationIntentStore& store, const std::string& intent_id) {
  store.ack(intent_id);
  // Null whether or not the id matched.
  return nullptr;
}

}  // namespace desktop::services::navigation_intent
