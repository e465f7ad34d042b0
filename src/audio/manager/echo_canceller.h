// The echo-cancellation stage: the system audio of the session is the far-end reference whose
// echo is taken out of the microphone signal, in the engine's fixed 10 ms frames. And the route
// watcher that re-checks every 5 s whether the default output can reach the microphone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "audio/device_utils.h"
#include "runtime/throttle.h"
#include "runtime/watch.h"

namespace desktop::platform {
class AudioHost;
}
namespace desktop::runtime {
class BlockingPool;
class Clock;
}  // namespace desktop::runtime

namespace desktop::audio::manager {

// The engine's latest echo metrics; each is absent until the engine has one.
struct EchoStats {
  std::optional<double> echo_return_loss_db;
  std::optional<double> erle_db;
  std::optional<std::int32_t> delay_ms;
};

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // Answers exactly mic.size() samples; the lengths of the two inputs are independent.
  virtual std::vector<float> process(std::span<const float> mic,
                                     std::span<const float> reference) = 0;
  // The same into `out` (mic.size() samples): a canceller in steady use then allocates nothing.
  virtual void process_into(std::span<const float> mic, std::span<const float> reference,
                            std::span<float> out) {
    const auto answer = process(mic, reference);
    std::copy_n(answer.begin(), std::min(answer.size(), out.size()), out.begin());
  }
  virtual EchoStats statistics() const = 0;
  // What the linear stage left of the microphone in the last process() call, on the same
  // timeline as its answer: the echo estimate taken out, nothing suppressed. Empty when the
  // canceller has no such stage.
  virtual std::span<const float> linear_output() const { return {}; }
};

// One frame at a time, the reference always first. A call answering false failed; its frame then
// passes unprocessed.
class EchoEngine {
 public:
  virtual ~EchoEngine() = default;
  virtual bool process_render(std::span<const float> frame, std::span<float> out) = 0;
  virtual bool process_capture(std::span<const float> frame, std::span<float> out) = 0;
  virtual EchoStats statistics() const = 0;
  // The linear stage's output for the frame process_capture() just took; false when there is
  // none.
  virtual bool linear_capture(std::span<float> /*out*/) { return false; }
};

// Neither ring holds more than this many seconds of audio: beyond it the oldest reference is
// dropped and the oldest microphone samples go out unprocessed.
inline constexpr std::uint32_t kEchoRingSeconds = 1;

// A ready canceller at `sample_rate` (frames of rate / 100 samples) over `engine`, or over AEC3
// when none is given. Never fails.
std::unique_ptr<EchoCanceller> make_echo_canceller(std::uint32_t sample_rate,
                                                   std::unique_ptr<EchoEngine> engine = nullptr);

// Shared by every canceller of the run; the processor's spawn resets it.
runtime::OccurrenceCounter& non_finite_sample_counter();

// Valgrind cannot run the engine's denormal check; runs under it call this before the first
// canceller.
void disable_engine_denormal_check();

inline constexpr auto kAecRouteRecheckInterval = std::chrono::seconds(5);

// Every 5 s (a fresh sleep each round) re-checks the default output on the blocking pool and
// sends the answer, changed or not. Ends once the receiver is gone or a check's task fails.
boost::asio::awaitable<void> watch_aec_route(std::shared_ptr<platform::AudioHost> host,
                                             runtime::BlockingPool& blocking,
                                             std::shared_ptr<runtime::Clock> clock, AecRoute route,
                                             runtime::WatchSender<AecRoute> sender);

}  // namespace desktop::audio::manager
