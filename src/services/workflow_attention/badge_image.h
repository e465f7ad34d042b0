// The taskbar badge: the count of waiting tasks as white digits on a red disc.
#pragma once

#include <array>
#include <cstdint>

namespace desktop::services::workflow_attention::badge_image {

inline constexpr int kSize = 32;
// RGBA, rows from top to bottom.
using Image = std::array<std::uint8_t, kSize * kSize * 4>;

// The count's digit, or "9+" from 10 on.
Image render_badge(std::uint32_t count);

}  // namespace desktop::services::workflow_attention::badge_image
