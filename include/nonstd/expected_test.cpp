/*
 * Checks that nonstd::expected hands back its value or error and throws the library's own
 * exception on bad access, for plain, move-only and void results.
 */
#include "nonstd/expected.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

enum class Code : unsigned { Ok = 0, Bad = 9 };

nonstd::expected<double, Code> half(double x) {
  if (x < 0) return nonstd::make_unexpected(Code::Bad);
  return x / 2;
}

TEST(Expected, ValueErrorAndBadAccess) {
  auto ok = half(3.0);
  ASSERT_TRUE(ok);
  // 3.0 / 2 is exactly 1.5 in binary, so plain equality is enough.
  EXPECT_EQ(ok.value(), 1.5);
  EXPECT_EQ(*ok, 1.5);

  auto bad = half(-1.0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Code::Bad);
  EXPECT_EQ(bad.value_or(7.0), 7.0);
  try {
    (void)bad.value();
    FAIL() << "no exception";
  } catch (const nonstd::bad_expected_access<Code>& e) {
    // The text tells the derived exception from the standard one, whose what() the class
    // overrides.
    EXPECT_STREQ(e.what(), "bad_expected_access");
    EXPECT_EQ(e.error(), Code::Bad);
  }
  // Also catchable as the standard exception.
  EXPECT_THROW((void)std::move(bad).value(), std::bad_expected_access<Code>);
}

TEST(Expected, MoveOnlyValuesAndVoid) {
  nonstd::expected<std::unique_ptr<int>, Code> p = std::make_unique<int>(4);
  // Needs the rvalue overload of value(): a unique_ptr cannot be copied out of an lvalue.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 4);

  nonstd::expected<void, Code> v;
  EXPECT_NO_THROW(v.value());
  nonstd::expected<void, Code> e = nonstd::unexpected<Code>(Code::Bad);
  EXPECT_THROW(e.value(), nonstd::bad_expected_access<Code>);
}

}  // namespace
