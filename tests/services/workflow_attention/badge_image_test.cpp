/*
 * Renders badges for chosen counts and compares the raw pixels with a transparent corner, a red
 * disc and white glyphs. One test probes single points, another scans whole columns to find where
 * the glyphs start and end.
 */
#include "services/workflow_attention/badge_image.h"

#include <gtest/gtest.h>

namespace desktop::services::workflow_attention::badge_image {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
constexpr Pixel kTransparent{0, 0, 0, 0};
constexpr Pixel kDisc{229, 57, 53, 255};
constexpr Pixel kWhite{255, 255, 255, 255};

// Pixels are stored row by row, four bytes each: (15, 8) starts at byte (8 * 32 + 15) * 4 = 1084.
// There is no range check, so x and y must stay within 0 to 31.
Pixel at(const Image& image, int x, int y) {
  auto i = static_cast<std::size_t>((y * kSize + x) * 4);
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// Columns holding at least one white pixel.
std::vector<int> white_columns(const Image& image) {
  std::vector<int> out;
  for (int x = 0; x < kSize; ++x)
    for (int y = 0; y < kSize; ++y)
      if (at(image, x, y) == kWhite) {
        out.push_back(x);
        // Leaves the row loop only, so a column is listed once and the result is in ascending
        // order.
        break;
      }
  return out;
}

TEST(BadgeImageTest, ThirtyTwoSquareRgba) {
  EXPECT_EQ(render_badge(0).size(), 4096u);
}

TEST(BadgeImageTest, PixelTable) {
  struct Case {
    std::uint32_t count;
    int x, y;
    Pixel expected;
  };
  // The disc is centred between pixels at 15.5, 15.5. For (15, 0) the squared distance is 0.25 +
  // 240.25 = 240.5, which is inside; for (1, 2) it is 210.25 + 182.25 = 392.5, which is outside.
  const std::vector<Case> cases = {
      {1, 15, 8, kWhite},                             // the top middle of "1"
      {1, 12, 8, kDisc},                              // beside it
      {1, 11, 22, kWhite},                            // the foot of "1" spans the glyph
      {1, 19, 22, kWhite},       {1, 15, 23, kDisc},  // below the glyph
      {7, 0, 0, kTransparent},   {7, 15, 0, kDisc},   // 240.5 from the centre, inside the radius
      {7, 0, 15, kDisc},         {7, 1, 2, kTransparent},
      {7, 31, 31, kTransparent}, {0, 15, 11, kDisc},  // the hole of "0"
      {0, 11, 11, kWhite},       {10, 6, 8, kWhite},  // "9" starts at column 6
      {10, 17, 8, kDisc},                             // "+" has a blank top row
      {10, 20, 11, kWhite},                           // its stem
      {10, 17, 14, kWhite},                           // its bar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " at " << c.x << "," << c.y);
    EXPECT_EQ(at(render_badge(c.count), c.x, c.y), c.expected);
  }
}

TEST(BadgeImageTest, GlyphPlacement) {
  std::vector<int> one;
  for (int x = 11; x <= 19; ++x) one.push_back(x);
  EXPECT_EQ(white_columns(render_badge(1)), one);

  // Two glyphs of 9 columns with a gap of 2 take 20 of the 32 columns, which leaves 6 on the left.
  std::vector<int> two;
  for (int x = 6; x <= 14; ++x) two.push_back(x);
  for (int x = 17; x <= 25; ++x) two.push_back(x);
  EXPECT_EQ(white_columns(render_badge(10)), two);
  // From 10 upwards the picture no longer depends on the count.
  EXPECT_EQ(render_badge(10), render_badge(250));
  EXPECT_EQ(render_badge(10), render_badge(4294967295u));
  EXPECT_NE(render_badge(9), render_badge(10));
}

}  // namespace
}  // namespace desktop::services::workflow_attention::badge_image
