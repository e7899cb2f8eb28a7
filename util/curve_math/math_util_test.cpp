/*
 * Checks the numeric helpers one group at a time: result codes and their text, tolerant
 * comparison, 3D vectors, angles, rounding to a step and Newton root finding. The tests are
 * independent of each other and share only the constant kPi. Ordinary values come with the edges
 * where the arithmetic could go wrong, such as NaN, infinities, denormals, huge angles and a flat
 * slope.
 */
#include "curve_math/math_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace qel::math {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(ResultDescription, KnownAndUnknownCodes) {
  const struct {
    unsigned code;
    const char* text;
  } cases[] = {
      {0, "OK"}, {1, "Argument out of range"}, {2, "Invalid polynom degree"}, {3, "Invalid argument"},
      {4, "Value equals zero"}, {5, "Null pointer"}, {6, "Zero array size"}, {7, "Unknown error"},
      {8, "Not implemented"}, {9, "Solution not found"}, {10, "Negative number"},
      {11, "Multifunction is empty"}, {12, "Allocation failed"}, {13, "Unknown error"},
      {21, "Unknown error"}, {0xFFFFFFFFu, "Unknown error"},
  };
  // The code is streamed into the message, so a failing row names itself. Codes with no text of
  // their own, such as 13 and 0xFFFFFFFF, must still give a readable string.
  for (const auto& c : cases) {
    EXPECT_STREQ(result_description(static_cast<MathUtilResult>(c.code)), c.text) << c.code;
  }
}

TEST(Result, ReadingTheValueOfAnErrorThrowsWithTheCode) {
  const Result<double> r = Error(MathUtilResult::MultifunctionEmpty);
  try {
    (void)r.value();
    FAIL() << "no exception";
  } catch (const nonstd::bad_expected_access<MathUtilResult>& e) {
    EXPECT_STREQ(e.what(), "bad_expected_access");
    EXPECT_EQ(e.error(), MathUtilResult::MultifunctionEmpty);
  }
}

TEST(CompareReal, ToleranceAndOrder) {
  // The gap of 1e-9 is below the tolerance of 1e-8, so the order is ignored.
  EXPECT_EQ(compare_real(1.0, 1.0 + 1e-9, 1e-8), 0);
  EXPECT_EQ(compare_real(2, 1, 0.5), 1);
  EXPECT_EQ(compare_real(1, 2, 0.5), -1);
  EXPECT_EQ(compare_real(1.0, 1.5, 0.5), 0);  // the bound itself is equal
  EXPECT_TRUE(real_equals(3.0, 3.0, 0.0));
  EXPECT_EQ(compare_real_zero(-0.1, 0.01), -1);
  EXPECT_TRUE(real_equals_zero(1e-9, 1e-8));
  // NaN must not count as zero even with a tolerance as wide as 1.0.
  EXPECT_FALSE(real_equals_zero(std::numeric_limits<double>::quiet_NaN(), 1.0));
}

TEST(Vector3R, Helpers) {
  const QelVector3R x{1, 0, 0};
  const QelVector3R y{0, 2, 0};
  const QelVector3R z = QelVector3R_vector_product(x, y);
  EXPECT_TRUE(QelVector3R_equals(z, {0, 0, 2}, 1e-12));
  // 9 + 16 + 144 = 169, whose root is exactly 13.
  EXPECT_DOUBLE_EQ(QelVector3R_length({3, 4, 12}), 13.0);
  EXPECT_DOUBLE_EQ(QelVector3R_scalar_product({1, 2, 3}, {4, 5, 6}), 32.0);
  EXPECT_NEAR(QelVector3R_angle_between(x, y), kPi / 2, 1e-12);
  // The second vector is the first times -2: the same line but the opposite direction, so
  // collinear holds and codirect does not.
  EXPECT_TRUE(QelVector3R_collinear({1, 2, 3}, {-2, -4, -6}, 1e-12));
  EXPECT_FALSE(QelVector3R_codirect({1, 2, 3}, {-2, -4, -6}, 1e-12));
  EXPECT_TRUE(QelVector3R_codirect({1, 2, 3}, {2, 4, 6}, 1e-12));
  EXPECT_FALSE(QelVector3R_collinear(x, y, 1e-12));
  EXPECT_TRUE(QelVector3R_equals(QelVector3R_subtract(QelVector3R_add(x, y), y), x, 0.0));
  EXPECT_TRUE(QelVector3R_equals_zero({1e-9, -1e-9, 0}, 1e-8));
}

TEST(Angles, DiffAndModule) {
  // The difference does not depend on the order of the arguments: both calls give pi.
  EXPECT_NEAR(AngleDiff(3 * kPi / 2, kPi / 2), kPi, 1e-12);
  EXPECT_NEAR(AngleDiff(kPi / 2, 3 * kPi / 2), kPi, 1e-12);
  // Two full turns come off, 5 pi - 4 pi = pi, and the sign of the input is kept.
  EXPECT_NEAR(AngleModule(5 * kPi), kPi, 1e-12);
  EXPECT_NEAR(AngleModule(-5 * kPi), -kPi, 1e-12);
  EXPECT_DOUBLE_EQ(AngleModule(1.0), 1.0);
  EXPECT_DOUBLE_EQ(AngleModule(-1.0), -1.0);
  EXPECT_NEAR(DegreesToRad(180.0), kPi, 1e-15);
  EXPECT_NEAR(RadToDegrees(kPi / 2), 90.0, 1e-12);
  EXPECT_EQ(InverseRot(Rot::Clockwise), Rot::CounterClockwise);
  EXPECT_EQ(InverseRot(Rot::CounterClockwise), Rot::Clockwise);
}

TEST(Angles, ModuleReturnsForHugeAndNonFiniteInput) {
  // Repeated subtraction would never end here.
  for (double x : {1e17, -1e17, 1e300, -1e300}) {
    // Doubles near 1e17 are 16 apart, so taking 2 pi away once would round straight back to the
    // same number.
    const double r = AngleModule(x);
    EXPECT_LT(std::fabs(r), 2 * kPi) << x;
    EXPECT_TRUE(r == 0.0 || std::signbit(r) == std::signbit(x)) << x;
  }
  EXPECT_EQ(AngleModule(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(AngleModule(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(AngleModule(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Rounding, FloorAndCeilToEps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double sub = std::numeric_limits<double>::denorm_min();
  const struct {
    double a, eps, floor, ceil;
  } cases[] = {
      {2.0, 1.0, 2.0, 3.0}, {-2.5, 1.0, -2.0, -3.0}, {2.5, 0.5, 2.5, 3.0},
      {0.0, 1.0, 0.0, 0.0}, {sub, 1.0, sub, sub},    {inf, 1.0, inf, inf}, {-inf, 1.0, -inf, -inf},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(FloorToEps(c.a, c.eps), c.floor) << c.a;
    EXPECT_DOUBLE_EQ(CeilToEps(c.a, c.eps), c.ceil) << c.a;
  }
  EXPECT_TRUE(std::isnan(FloorToEps(std::nan(""), 1.0)));
  // A step that is zero, denormal, infinite or NaN gives no usable grid, so the answer is NaN.
  for (double eps : {0.0, sub, inf, std::nan("")}) {
    EXPECT_TRUE(std::isnan(FloorToEps(1.0, eps))) << eps;
    EXPECT_TRUE(std::isnan(CeilToEps(1.0, eps))) << eps;
  }
}

TEST(Newton, ConvergesStopsOnFlatSlopeAndGivesUp) {
  // Starting at 1.0 the steps go 1.5, 1.41667 and on to the root.
  const auto sq2 = FindRootNewtonRaphson([](double x) { return x * x - 2; }, [](double x) { return 2 * x; }, 1.0,
                                         1e-12, 50);
  ASSERT_TRUE(sq2);
  EXPECT_NEAR(*sq2, std::sqrt(2.0), 1e-12);

  // The slope 2x is zero at the start 0, so no step can be taken.
  const auto flat =
      FindRootNewtonRaphson([](double x) { return x * x + 1; }, [](double x) { return 2 * x; }, 0.0, 1e-12, 50);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), MathUtilResult::SolutionNotFound);

  // Each step from 100 roughly halves x, to 50.01, 25.02 and 12.55, so three steps end far from
  // the root.
  const auto slow =
      FindRootNewtonRaphson([](double x) { return x * x - 2; }, [](double x) { return 2 * x; }, 100.0, 1e-12, 3);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), MathUtilResult::NoConvergence);
  EXPECT_EQ(static_cast<unsigned>(slow.error()), 21u);
}

}  // namespace
}  // namespace qel::math
