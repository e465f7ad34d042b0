// The only translation unit that sees the WebRTC audio-processing headers and their defines.
#include "audio/manager/echo_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <system_wrappers/include/cpu_features_wrapper.h>
#include <system_wrappers/include/field_trial.h>

#include "platform/audio_device.h"
#include "runtime/blocking_pool.h"
#include "runtime/clock.h"
#include "runtime/log.h"

namespace desktop::audio::manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::multichannel_processor";

// A first-in-first-out queue of samples over one buffer that grows only when a push does not
// fit, so a canceller in steady use never allocates. Copies go in at most two runs.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buf_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t size() const { return size_; }

  void push(std::span<const float> samples) {
    if (size_ + samples.size() > buf_.size()) grow(size_ + samples.size());
    const std::size_t tail = wrap(head_ + size_);
    const std::size_t first = std::min(samples.size(), buf_.size() - tail);
    std::copy_n(samples.begin(), first, buf_.begin() + std::ptrdiff_t(tail));
    std::copy(samples.begin() + std::ptrdiff_t(first), samples.end(), buf_.begin());
    size_ += samples.size();
  }
  void push_zeros(std::size_t n) {
    if (size_ + n > buf_.size()) grow(size_ + n);
    const std::size_t tail = wrap(head_ + size_);
    const std::size_t first = std::min(n, buf_.size() - tail);
    std::fill_n(buf_.begin() + std::ptrdiff_t(tail), first, 0.0f);
    std::fill_n(buf_.begin(), n - first, 0.0f);
    size_ += n;
  }
  // Moves the oldest out.size() samples into `out`; the caller checks size() first.
  void pop(std::span<float> out) {
    copy_oldest(out);
    drop(out.size());
  }
  void drop(std::size_t n) {
    n = std::min(n, size_);
    head_ = wrap(head_ + n);
    size_ -= n;
  }
  // Moves the oldest n samples to the back of `a` and of `b`.
  void move_to(SampleRing& a, SampleRing& b, std::size_t n) {
    n = std::min(n, size_);
    const std::size_t first = std::min(n, buf_.size() - head_);
    for (auto run : {std::span<const float>(buf_).subspan(head_, first),
                     std::span<const float>(buf_).first(n - first)}) {
      a.push(run);
      b.push(run);
    }
    drop(n);
  }

 private:
  std::size_t wrap(std::size_t at) const { return at >= buf_.size() ? at - buf_.size() : at; }
  void copy_oldest(std::span<float> out) const {
    const std::size_t first = std::min(out.size(), buf_.size() - head_);
    std::copy_n(buf_.begin() + std::ptrdiff_t(head_), first, out.begin());
    std::copy_n(buf_.begin(), out.size() - first, out.begin() + std::ptrdiff_t(first));
  }
  void grow(std::size_t needed) {
    std::vector<float> bigger(std::max(needed, buf_.size() * 2));
    copy_oldest(std::span(bigger).first(size_));
    buf_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

bool all_finite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
}

// A copy of `samples` in `out` with every non-finite sample zeroed.
std::span<const float> zero_non_finite(std::span<const float> samples, std::vector<float>& out) {
  out.assign(samples.begin(), samples.end());
  for (float& s : out) {
    if (!std::isfinite(s)) s = 0.0f;
  }
  return out;
}

class Aec3Engine final : public EchoEngine {
 public:
  explicit Aec3Engine(std::uint32_t sample_rate) : stream_(int(sample_rate), 1) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
    webrtc::AudioProcessing::Config cfg;
    cfg.pipeline.maximum_internal_processing_rate = 32000;
    cfg.pipeline.multi_channel_render = true;
    cfg.pipeline.multi_channel_capture = true;
    cfg.echo_canceller.enabled = true;
    cfg.echo_canceller.enforce_high_pass_filtering = true;
    // Only for the health figures: what the suppressor took beyond the echo estimate.
    cfg.echo_canceller.export_linear_aec_output = true;
    cfg.pre_amplifier.enabled = false;
    cfg.capture_level_adjustment.enabled = false;
    cfg.noise_suppression.enabled = false;
    cfg.gain_controller1.enabled = false;
    cfg.gain_controller2.enabled = false;
    webrtc::EchoCanceller3Config aec3;
    aec3.filter.export_linear_aec_output = cfg.echo_canceller.export_linear_aec_output;
    apm_ = webrtc::AudioProcessingBuilder()
               .SetConfig(cfg)
               .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(aec3))
               .Create();
  }

  bool process_render(std::span<const float> frame, std::span<float> out) override {
    const float* src[] = {frame.data()};
    float* dst[] = {out.data()};
    return apm_ && apm_->ProcessReverseStream(src, stream_, stream_, dst) ==
                       webrtc::AudioProcessing::kNoError;
  }

  bool process_capture(std::span<const float> frame, std::span<float> out) override {
    if (!apm_) return false;
    // The engine finds the delay itself.
    apm_->set_stream_delay_ms(0);
    const float* src[] = {frame.data()};
    float* dst[] = {out.data()};
    const bool ok =
        apm_->ProcessStream(src, stream_, stream_, dst) == webrtc::AudioProcessing::kNoError;
    // The module queues one report after each read and drops the later ones until the next
    // read: read after every frame, so the figures kept are this frame's, not the ones that
    // followed the previous read, however long ago that was.
    stats_ = read_statistics();
    return ok;
  }

  EchoStats statistics() const override { return stats_; }

  bool linear_capture(std::span<float> out) override {
    std::array<float, kLinearFrame> frame{};
    if (!apm_ || out.size() != kLinearFrame) return false;
    if (!apm_->GetLinearAecOutput(rtc::ArrayView<std::array<float, kLinearFrame>>(&frame, 1))) {
      return false;
    }
    std::copy(frame.begin(), frame.end(), out.begin());
    return true;
  }

 private:
  // The module hands its linear output at 16 kHz: one frame of it matches ours at that rate
  // only.
  static constexpr std::size_t kLinearFrame = 160;

  EchoStats read_statistics() {
    const auto s = apm_->GetStatistics();
    EchoStats out;
    if (s.echo_return_loss) out.echo_return_loss_db = *s.echo_return_loss;
    if (s.echo_return_loss_enhancement) out.erle_db = *s.echo_return_loss_enhancement;
    if (s.delay_ms) out.delay_ms = *s.delay_ms;
    return out;
  }

  webrtc::StreamConfig stream_;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  EchoStats stats_;
};

class FramedEchoCanceller final : public EchoCanceller {
 public:
  FramedEchoCanceller(std::uint32_t sample_rate, std::unique_ptr<EchoEngine> engine)
      : engine_(std::move(engine)),
        frame_(std::max<std::uint32_t>(sample_rate / 100, 1)),
        cap_(std::max<std::size_t>(std::size_t(sample_rate) * kEchoRingSeconds, frame_)),
        capture_ring_(cap_ + kHeadroom),
        render_ring_(cap_ + kHeadroom),
        output_ring_(cap_ + kHeadroom),
        linear_ring_(cap_ + kHeadroom),
        capture_frame_(frame_),
        render_frame_(frame_),
        render_output_(frame_),
        capture_output_(frame_),
        linear_frame_(frame_) {
    output_ring_.push_zeros(frame_);
    linear_ring_.push_zeros(frame_);
  }

  std::vector<float> process(std::span<const float> mic,
                             std::span<const float> reference) override {
    std::vector<float> out(mic.size());
    process_into(mic, reference, out);
    return out;
  }

  void process_into(std::span<const float> mic, std::span<const float> reference,
                    std::span<float> out) override {
    if (!all_finite(mic) || !all_finite(reference)) {
      if (auto n = non_finite_sample_counter().record()) {
        log::error(kTarget,
                   "AEC3 received a non-finite sample (occurrence {}) - zeroing the affected "
                   "samples. Feeding them in would poison the adaptive filter for the rest of the "
                   "session.",
                   *n);
      }
      return run(zero_non_finite(mic, clean_mic_), zero_non_finite(reference, clean_reference_),
                 out);
    }
    run(mic, reference, out);
  }

  EchoStats statistics() const override { return engine_->statistics(); }
  std::span<const float> linear_output() const override { return linear_out_; }

 private:
  // Room for one chunk beyond the cap, so a capped ring never grows.
  static constexpr std::size_t kHeadroom = 4096;

  void run(std::span<const float> mic, std::span<const float> reference, std::span<float> out) {
    push_capped_capture(mic);
    push_capped_render(reference);
    while (capture_ring_.size() >= frame_ && render_ring_.size() >= frame_) process_frame();
    out = out.first(std::min(out.size(), mic.size()));
    const std::size_t ready = std::min(out.size(), output_ring_.size());
    output_ring_.pop(out.first(ready));
    std::fill(out.begin() + std::ptrdiff_t(ready), out.end(), 0.0f);
    // Sized once per chunk length: the same length every call keeps the buffer as it is.
    linear_out_.resize(mic.size());
    const std::size_t linear = std::min(mic.size(), linear_ring_.size());
    linear_ring_.pop(std::span(linear_out_).first(linear));
    std::fill(linear_out_.begin() + std::ptrdiff_t(linear), linear_out_.end(), 0.0f);
  }

  // Beyond the cap the oldest microphone samples go out as they are: late audio, but none lost.
  void push_capped_capture(std::span<const float> mic) {
    const std::size_t total = capture_ring_.size() + mic.size();
    if (total > cap_) {
      std::size_t excess = total - cap_;
      const std::size_t from_ring = std::min(excess, capture_ring_.size());
      capture_ring_.move_to(output_ring_, linear_ring_, from_ring);
      excess -= from_ring;
      output_ring_.push(mic.first(excess));
      linear_ring_.push(mic.first(excess));
      mic = mic.subspan(excess);
    }
    capture_ring_.push(mic);
  }

  // Beyond the cap the oldest reference is stale: it is dropped.
  void push_capped_render(std::span<const float> reference) {
    if (reference.size() > cap_) reference = reference.last(cap_);
    const std::size_t total = render_ring_.size() + reference.size();
    if (total > cap_) render_ring_.drop(total - cap_);
    render_ring_.push(reference);
  }

  void process_frame() {
    capture_ring_.pop(capture_frame_);
    render_ring_.pop(render_frame_);
    if (!engine_->process_render(render_frame_, render_output_)) {
      output_ring_.push(capture_frame_);
      linear_ring_.push(capture_frame_);
      return;
    }
    if (engine_->process_capture(capture_frame_, capture_output_)) {
      output_ring_.push(capture_output_);
      // Without a linear output the frame as it came stands for it.
      linear_ring_.push(engine_->linear_capture(linear_frame_) ? linear_frame_ : capture_frame_);
    } else {
      output_ring_.push(capture_frame_);
      linear_ring_.push(capture_frame_);
    }
  }

  std::unique_ptr<EchoEngine> engine_;
  std::size_t frame_;
  std::size_t cap_;
  SampleRing capture_ring_;
  SampleRing render_ring_;
  SampleRing output_ring_;
  SampleRing linear_ring_;  // beside the output ring, sample for sample
  std::vector<float> capture_frame_;
  std::vector<float> render_frame_;
  std::vector<float> render_output_;
  std::vector<float> capture_output_;
  std::vector<float> linear_frame_;
  std::vector<float> linear_out_;
  std::vector<float> clean_mic_, clean_reference_;
};

}  // namespace

std::unique_ptr<EchoCanceller> make_echo_canceller(std::uint32_t sample_rate,
                                                   std::unique_ptr<EchoEngine> engine) {
  const bool aec3 = !engine;
  if (aec3) engine = std::make_unique<Aec3Engine>(sample_rate);
  auto canceller = std::make_unique<FramedEchoCanceller>(sample_rate, std::move(engine));
  log::info(kTarget, "🔊 Echo canceller: {}, {}-sample frames at {} Hz",
            aec3 ? "WebRTC AEC3" : "custom engine", sample_rate / 100, sample_rate);
  return canceller;
}

runtime::OccurrenceCounter& non_finite_sample_counter() {
  static runtime::OccurrenceCounter counter;
  return counter;
}

void disable_engine_denormal_check() {
  // The engine keeps the pointer: the text must live for the whole run.
  static constexpr char kTrials[] = "WebRTC-ApmDenormalDisablerKillSwitch/Enabled/";
  webrtc::field_trial::InitFieldTrialsFromString(kTrials);
}

boost::asio::awaitable<void> watch_aec_route(std::shared_ptr<platform::AudioHost> host,
                                             runtime::BlockingPool& blocking,
                                             std::shared_ptr<runtime::Clock> clock, AecRoute route,
                                             runtime::WatchSender<AecRoute> sender) {
  AecRoute previous = route;
  for (;;) {
    co_await clock->sleep(kAecRouteRecheckInterval);
    // Closure and handle outside the co_await: g++ 12 destroys closures built inside one twice.
    auto check = [host, previous] { return recheck_aec_route(*host, previous); };
    auto handle = blocking.spawn(std::move(check));
    auto checked = co_await handle.join();
    if (!checked) {
      log::debug(kTarget, "AEC route watcher ends: the check failed ({})", checked.error().message);
      co_return;
    }
    previous = checked.value();
    if (!sender.send(previous)) co_return;
  }
}

}  // namespace desktop::audio::manager

// The distribution's WebRTC archive ships AEC3's AVX2 kernels but was built without the run-time
// check that selects them, so its GetCPUInfo() answers no to AVX2 on every processor and the
// canceller runs its SSE2 ones at about twice the cost. The link redirects the archive's calls
// here (--wrap): AVX2 is answered from the processor, the rest by the library.
extern "C" int webrtc_cpu_info_real(int feature) __asm__(
    "__real__ZN6webrtc10GetCPUInfoENS_10CPUFeatureE");
extern "C" int webrtc_cpu_info(int feature) __asm__(
    "__wrap__ZN6webrtc10GetCPUInfoENS_10CPUFeatureE");
extern "C" int webrtc_cpu_info(int feature) {
  if (feature == webrtc::kAVX2)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1 : 0;
  return webrtc_cpu_info_real(feature);
}
