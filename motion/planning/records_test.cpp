#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

#include "motion_engine/axo_move_point.h"
#include "planning/axom_target.h"

namespace {

// The corner optimiser hands targets through C varargs: the records must
// survive that by value.
template <class Record>
Record Nth(int n, ...) {
  va_list args;
  va_start(args, n);
  Record r{};
  for (int i = 0; i <= n; ++i) r = va_arg(args, Record);
  va_end(args);
  return r;
}

TEST(PathRecords, TargetsPassThroughVarargs) {
  _AXOM_TARGET_POSITION_DATA t[3]{};
  for (int i = 0; i < 3; ++i) {
    t[i].position[0] = i + 0.5;
    t[i].startPoint[2] = -i;
    t[i].auxPoint[1] = 2.0 * i;
    t[i].movementType = AXOM_MOVEMENT_CIRCULAR;
    t[i].tag = 100u + i;
  }
  const _AXOM_TARGET_POSITION_DATA got = Nth<_AXOM_TARGET_POSITION_DATA>(2, t[0], t[1], t[2]);
  EXPECT_EQ(std::memcmp(&got, &t[2], sizeof(got)), 0);
  AXO_MovePoint p[2]{};
  p[1].position[2] = 7.25;
  p[1].transitionParameter[2] = 0.125;
  p[1].bufferMode = 5;
  const AXO_MovePoint gotPoint = Nth<AXO_MovePoint>(1, p[0], p[1]);
  EXPECT_EQ(std::memcmp(&gotPoint, &p[1], sizeof(gotPoint)), 0);
}

// The host reads arrays of move points byte by byte: a little-endian image
// with the 32-bit words at 24, 76 and 80 and the reals packed between them.
TEST(PathRecords, MovePointImage) {
  AXO_MovePoint points[2]{};
  points[1].pointType = 2;
  points[1].velocity = 1.5;
  points[1].deceleration = -3.0;
  points[1].transitionMode = 4;
  unsigned char image[2 * 108];
  static_assert(sizeof(points) == sizeof(image));
  std::memcpy(image, points, sizeof(image));
  const unsigned char* second = image + 108;
  EXPECT_EQ(second[24], 2);
  EXPECT_EQ(second[80], 4);
  double v = 0, d = 0;
  std::memcpy(&v, second + 52, 8);
  std::memcpy(&d, second + 68, 8);
  EXPECT_EQ(v, 1.5);
  EXPECT_EQ(d, -3.0);
}

}  // namespace
