/*
 * Checks the texts of the motion core's result codes and the memory layout of the shared value
 * types. The test expands the same AXO_RESULT_CODES list that the library builds its rows from, so
 * it checks lookup and uniqueness, while the wording itself has no second source here. Codes
 * outside the list must reach the fallback text, and lookups must stay off the heap.
 */
#include "motion_engine_types/axo_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qel_test_support/counting_allocator.h"

namespace {

struct Listed {
  AXO_Result code;
  const char* text;
};
#define LISTED_(name, value, text) {value, text},
constexpr Listed kListed[] = {AXO_RESULT_CODES(LISTED_)};
#undef LISTED_

TEST(ErrorDescription, EveryListedCodeHasItsOwnTextAndValuesAreUnique) {
  std::set<AXO_Result> values;
  std::set<std::string> texts;
  for (const Listed& row : kListed) {
    EXPECT_TRUE(values.insert(row.code).second) << "code " << row.code << " listed twice";
    EXPECT_TRUE(texts.insert(row.text).second) << "text of " << row.code << " used twice";
    const char* text = AXO_ErrorDescription(row.code);
    ASSERT_NE(text, nullptr) << row.code;
    EXPECT_STREQ(text, row.text) << row.code;
    // EXPECT_EQ on two char pointers compares addresses, while EXPECT_STREQ above compares
    // characters.
    EXPECT_EQ(AXO_ErrorDescription(row.code), text) << "static text, the same each time: " << row.code;
  }
}

TEST(ErrorDescription, UnknownCodesGetTheGenericText) {
  struct Case {
    const char* text;
    AXO_Result code;
  };
  const Case cases[] = {{"1", 1}, {"256", 256}, {"274", 274}, {"1298 (a block code)", 1298}, {"max", 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    const char* text = AXO_ErrorDescription(c.code);
    ASSERT_NE(text, nullptr) << c.text;
    EXPECT_STREQ(text, "Unknown error") << c.text;
  }
}

TEST(ErrorDescription, AllocatesNothing) {
  const std::size_t before = qel_test::AllocationCount();
  // Runs through listed and unlisted codes alike, so both the row match and the fallback lie
  // between the two counts.
  for (AXO_Result code = 0; code < 2000; ++code) ASSERT_NE(AXO_ErrorDescription(code), nullptr);
  EXPECT_EQ(qel_test::AllocationCount(), before);
}

TEST(MotionTypes, LayoutAndValuesAsTheKernelUsesThem) {
  AXO_StateOfMotion3d s{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // Nine doubles fill the 72 bytes without padding, so raw[4] is the second velocity component, 5.
  double raw[9];
  std::memcpy(raw, &s, sizeof raw);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(raw[i], i + 1) << "position, velocity, acceleration as x, y, z";
  EXPECT_EQ(AXO_BUFFER_MODE_BLENDING_HIGH, 5u);
  EXPECT_EQ(AXO_AXIS_STATE_DETACHED, 144u);
  EXPECT_EQ(AXO_GROUP_STATE_MOVING, 32u);
  EXPECT_EQ(AXO_PARAM_SyncTolerance, 50u);
  EXPECT_EQ(AXO_CIRCULAR_MODE_CENTER, 1);
}

}  // namespace
