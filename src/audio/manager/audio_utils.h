// Down-mixing of per-channel sample buffers to mono.
#pragma once

#include <span>
#include <vector>

namespace desktop::audio::manager {

// Sample i of the result is the mean of sample i of every channel; ragged channels are cut to
// the shortest. Never fails.
std::vector<float> downmix(std::span<const std::vector<float>> channels);

// The same into a caller's buffer (resized to the shortest channel); allocates only when the
// buffer must grow.
void downmix_into(std::span<const std::vector<float>> channels, std::vector<float>& out);

}  // namespace desktop::audio::manager
