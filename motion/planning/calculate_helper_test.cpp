/*
 * Runs a table of arcs through the tangent helper and compares each component with the expected
 * unit or zero vector, covering both turning senses, flat and tilted planes, and input without a
 * direction.
 */
#include "calculate_helper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using calculate_helper::_CircleSegmentDirectionVectorAtPoint;

TEST(CircleDirection, Cases) {
  // Rounded root of one half, so the quarter circle's centre lies about 2e-5 off the origin and
  // its tangents are off by as much; the 1e-4 tolerance below absorbs this.
  const double h = 0.7071;
  const struct {
    const char* what;
    QelVector3R start, aux, end, point, expected;
  } cases[] = {
      {"quarter circle at its end", {1, 0, 0}, {h, h, 0}, {0, 1, 0}, {0, 1, 0}, {-1, 0, 0}},
      {"clockwise at its end", {0, 1, 0}, {h, h, 0}, {1, 0, 0}, {1, 0, 0}, {0, -1, 0}},
      {"raised plane uses the 2-D circle", {1, 0, 5}, {h, h, 5}, {0, 1, 5}, {1, 0, 5}, {0, 1, 0}},
      {"tilted plane", {1, 0, 0}, {0, h, h}, {-1, 0, 0}, {0, h, h}, {-1, 0, 0}},
      {"collinear", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}},
      {"collinear in a plane", {0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {0, 1, 0}, {0, 0, 0}},
      {"repeated point", {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 0}},
      {"point at the centre", {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const QelVector3R t = _CircleSegmentDirectionVectorAtPoint(c.start, c.aux, c.end, c.point);
    EXPECT_NEAR(t.x, c.expected.x, 1e-4) << c.what;
    EXPECT_NEAR(t.y, c.expected.y, 1e-4) << c.what;
    EXPECT_NEAR(t.z, c.expected.z, 1e-4) << c.what;
    EXPECT_TRUE(std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z)) << c.what;
  }
}

}  // namespace
