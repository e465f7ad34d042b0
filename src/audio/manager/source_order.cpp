/*
 * Decides what a round of the processor's loop acts on. take_ready asks the bus first in even
 * rounds and last in odd ones, and between the two walks the list order_sources built for the same
 * round number. listen derives the watched queues from the same Wanted, so the park is rung by
 * what the next round would take.
 */
#include "audio/manager/source_order.h"

#include <algorithm>
#include <utility>

#include "services/event_bus/event_bus.h"

namespace desktop::audio::manager {

std::size_t order_sources(Wanted wanted, std::uint64_t round, std::array<Source, 4>& out) {
  std::size_t n = 0;
  if (!wanted.holding) out[n++] = Source::Mic;
  if (wanted.holding || wanted.sys) out[n++] = Source::Sys;
  out[n++] = Source::Tick;
  if (wanted.holding) out[n++] = Source::Deadline;
  // Only the n filled entries turn. With Mic, Sys, Tick in round 4, 4 % 3 = 1 gives Sys, Tick,
  // Mic.
  std::rotate(out.begin(), out.begin() + std::ptrdiff_t(round % n),
              out.begin() + std::ptrdiff_t(n));
  return n;
}

std::optional<SourceOrder::Woken> SourceOrder::take_ready(
    Wanted wanted, std::uint64_t round, Clock::time_point now, Clock::time_point tick,
    Clock::time_point deadline, services::event_bus::EventSubscription& bus) {
  auto bus_event = [&bus]() -> std::optional<Woken> {
    if (auto event = bus.try_recv()) return Woken{std::move(event)};
    return std::nullopt;
  };
  const auto ready = [&](Source s) {
    switch (s) {
      case Source::Mic:
        // A notice wakes the loop as a chunk does: the round's take hands it on.
        return mic_.chunk_ready() || mic_.notice_waits();
      case Source::Sys:
        return sys_.chunk_ready();
      case Source::Tick:
        return now >= tick;
      case Source::Deadline:
        return now >= deadline;
      case Source::Notice:
        return mic_.notice_waits();
    }
    return false;
  };
  if (round % 2 == 0) {
    if (auto w = bus_event()) return w;
  }
  std::array<Source, 4> order{};
  const std::size_t n = order_sources(wanted, round, order);
  for (std::size_t i = 0; i < n; ++i) {
    if (ready(order[i])) return Woken{std::nullopt, order[i]};
  }
  // While a chunk is held, Mic is not in the list, so its notices need this look of their own.
  if (wanted.holding && ready(Source::Notice)) return Woken{std::nullopt, Source::Notice};
  if (round % 2 != 0) return bus_event();
  return std::nullopt;
}

bool SourceOrder::listen(Wanted wanted) {
  const bool mic = !wanted.holding, sys = wanted.holding || wanted.sys;
  // Worked out before the flags are overwritten below, as it compares with the previous park.
  const bool again = (mic && !listening_mic_) || (sys && !listening_sys_);
  if (mic != listening_mic_) mic_.listen(mic);
  if (sys != listening_sys_) sys_.listen(sys);
  listening_mic_ = mic;
  listening_sys_ = sys;
  return again;
}

}  // namespace desktop::audio::manager
