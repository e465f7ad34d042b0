// Which of the processor's sources a round looks at, in which order, and which queues ring its
// park. With several ready at once the earlier listed wins, and the order turns each round, so
// none starves; the bus goes first or last, turning the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "records/app_event.h"
#include "audio/chunk_queue.h"
#include "runtime/clock.h"

namespace desktop::services::event_bus {
class EventSubscription;
}

namespace desktop::audio::manager {

// What woke the loop besides the bus.
enum class Source : std::uint8_t { Mic, Sys, Tick, Deadline, Notice };

// What the processor listens to now.
struct Wanted {
  bool holding = false;  // a microphone chunk is held for its reference
  bool sys = false;      // system chunks are taken as they come (the microphone is not flowing)
};

// The sources of round `round`, in its order, into `out`: answers how many.
std::size_t order_sources(Wanted wanted, std::uint64_t round, std::array<Source, 4>& out);

class SourceOrder {
 public:
  using Clock = runtime::Clock;
  SourceOrder(ChunkReceiver& mic, ChunkReceiver& sys) : mic_(mic), sys_(sys) {}

  // What woke the loop: a bus event, or else `source`.
  struct Woken {
    std::optional<records::AppEvent> event;
    Source source = Source::Tick;
  };
  // What is ready in round `round`, or nothing. A microphone chunk held for its reference leaves
  // the queue unwatched: its notices still wake the loop, after the sources.
  std::optional<Woken> take_ready(Wanted wanted, std::uint64_t round, Clock::time_point now,
                                  Clock::time_point tick, Clock::time_point deadline,
                                  services::event_bus::EventSubscription& bus);
  // Before a park: only the queues listened to now ring the park with their chunks, so a system
  // chunk left for the next microphone chunk does not wake the loop. True when one was not
  // listened to before: a chunk it sent meanwhile rang nobody, and the loop looks again.
  bool listen(Wanted wanted);

 private:
  ChunkReceiver& mic_;
  ChunkReceiver& sys_;
  // What the queues ring the park for; both do until the first park.
  bool listening_mic_ = true, listening_sys_ = true;
};

}  // namespace desktop::audio::manager
