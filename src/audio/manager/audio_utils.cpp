/*
 * Averages the channels sample by sample into one mono buffer. The allocating form wraps the one
 * that fills a caller's buffer, and malformed input is logged as an error through a latch rather
 * than returned to the caller.
 */
#include "audio/manager/audio_utils.h"

#include <algorithm>

#include "runtime/log.h"
#include "runtime/throttle.h"

namespace desktop::audio::manager {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::manager::audio_utils";

void error_once(runtime::OnceLatch& latch, std::string_view text) {
  if (latch.first()) log::error(kTarget, "{}", text);
}

}  // namespace

void downmix_into(std::span<const std::vector<float>> channels, std::vector<float>& out) {
  static runtime::OnceLatch zero_warned;
  static runtime::OnceLatch ragged_warned;
  if (channels.empty()) {
    error_once(zero_warned, "downmix called with zero channels; returning empty buffer");
    out.clear();
    return;
  }
  // The shortest length bounds the loop below, so c[i] stays inside every channel: lengths 512 and
  // 480 give n = 480 and set ragged. Any channel that differs from the first marks the set.
  std::size_t n = channels[0].size();
  bool ragged = false;
  for (const auto& c : channels) {
    ragged = ragged || c.size() != channels[0].size();
    n = std::min(n, c.size());
  }
  if (ragged) {
    error_once(ragged_warned, "downmix called with ragged channel lengths; truncating to shortest");
  }
  out.resize(n);
  const float count = float(channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (const auto& c : channels) sum += c[i];
    out[i] = sum / count;
  }
}

std::vector<float> downmix(std::span<const std::vector<float>> channels) {
  std::vector<float> out;
  downmix_into(channels, out);
  return out;
}

}  // namespace desktop::audio::manager
