/*
 * Draws the count without a font or graphics library: a red disc first, then one or two characters
 * from a built-in 3 by 5 font, each font pixel enlarged to a 3 by 3 block. The image starts fully
 * transparent, and paint replaces all four bytes, so white covers red without blending.
 */
#include "services/workflow_attention/badge_image.h"

#include <string>

namespace desktop::services::workflow_attention::badge_image {

namespace {

constexpr int kScale = 3;
constexpr int kGlyphWidth = 3 * kScale;
constexpr int kGap = 2;
constexpr int kTop = 8;

// Rows from the top; 4 is the left column, 2 the middle, 1 the right.
using Glyph = std::array<std::uint8_t, 5>;

Glyph glyph(char c) {
  switch (c) {
    case '0':
      return {7, 5, 5, 5, 7};
    case '1':
      return {2, 6, 2, 2, 7};
    case '2':
      return {7, 1, 7, 4, 7};
    case '3':
      return {7, 1, 7, 1, 7};
    case '4':
      return {5, 5, 7, 1, 1};
    case '5':
      return {7, 4, 7, 1, 7};
    case '6':
      return {7, 4, 7, 5, 7};
    case '7':
      return {7, 1, 1, 2, 2};
    case '8':
      return {7, 5, 7, 5, 7};
    case '9':
      return {7, 5, 7, 1, 7};
    case '+':
      return {0, 2, 7, 2, 0};
    default:
      return {0, 0, 0, 0, 0};
  }
}

// Does no bounds check: x and y must lie in 0 to kSize - 1.
void paint(Image& image, int x, int y, std::array<std::uint8_t, 4> rgba) {
  auto at = static_cast<std::size_t>((y * kSize + x) * 4);
  for (std::size_t i = 0; i < 4; ++i) image[at + i] = rgba[i];
}

}  // namespace

Image render_badge(std::uint32_t count) {
  Image image{};
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      // The centre lies between pixels 15 and 16, with radius 16. Pixel (0, 15) gives 240.5 and is
      // painted; corner (0, 0) gives 480.5 and stays transparent.
      float dx = static_cast<float>(x) - 15.5f;
      float dy = static_cast<float>(y) - 15.5f;
      if (dx * dx + dy * dy <= 256.0f) paint(image, x, y, {229, 57, 53, 255});
    }

  std::string text = count <= 9 ? std::to_string(count) : "9+";
  int n = static_cast<int>(text.size());
  // One digit is 9 wide and starts at 11; "9+" is 9 + 2 + 9 = 20 wide and starts at 6.
  int width = kGlyphWidth * n + kGap * (n - 1);
  int x0 = (kSize - width) / 2;
  for (int i = 0; i < n; ++i) {
    auto rows = glyph(text[static_cast<std::size_t>(i)]);
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        if (!(rows[static_cast<std::size_t>(r)] & (4 >> c))) continue;
        int left = x0 + (kGlyphWidth + kGap) * i + kScale * c;
        int top = kTop + kScale * r;
        for (int dy = 0; dy < kScale; ++dy)
          for (int dx = 0; dx < kScale; ++dx)
            paint(image, left + dx, top + dy, {255, 255, 255, 255});
      }
  }
  return image;
}

}  // namespace desktop::services::workflow_attention::badge_image
