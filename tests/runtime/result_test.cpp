#include "runtime/result.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Err("not positive");
  return v;
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  auto bad = parse_positive(0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not positive");
  EXPECT_EQ(bad.value_or(7), 7);
  Status s = Err("boom");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "boom");
  EXPECT_TRUE(Status{}.ok());
}

}  // namespace
}  // namespace desktop
