/*
 * Checks the circle formulas, the measurement of a planned turn and the conversion of linear
 * limits to circular ones. The formulas are compared with exact values and with numerical
 * derivatives of a point on a circle. The measurement gets hand-built records, so that the state
 * at every piece start is known. The conversion is checked by repeating its steps from outside:
 * candidates, planned turn, measurement, and then the choice of lowering or keeping a limit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "motion_engine/planning/route_builder.h"
#include "motion_engine/planning/route_math.h"
#include "planning/route_math_internal.h"
#include "planning/route_test_support.h"

namespace {

using qel::axo::AxoError;
using qel::axo::AxoExpected;
using qel::axo::Constraints;
using qel::axo::Route1D;
using qel::axo::test::Record;
using namespace qel::axo::math;

TEST(RouteMath, CircleFormulas) {
  EXPECT_DOUBLE_EQ(CalculateAccelerationTamrik(2, 1, 0), 2);
  EXPECT_DOUBLE_EQ(CalculateAccelerationTamrik(2, 0, 3), 6);
  // Here omega^3 equals zeta, so the part along the path cancels and alpha = 0 removes the other.
  EXPECT_DOUBLE_EQ(CalculateJerkTamrik(1, 1, 0, 1), 0);
  EXPECT_DOUBLE_EQ(CalculateJerkTamrik(1, 0, 1, 0), 0);
  EXPECT_DOUBLE_EQ(CalculateJerkTamrik(1, 1, 1, 0), std::sqrt(10.0));

  // Against finite differences of r (cos theta, sin theta) with theta = w t + a t^2/2 + z t^3/6.
  struct Case {
    double r, w, a, z;
  } cases[] = {{1, 1, 0, 0}, {2, 0.5, 1.5, -3}, {0.3, -2, 0.7, 4}, {5, 0.1, -0.2, 0.05}};
  for (const Case& c : cases) {
    auto point = [&](double t, int axis) {
      const double th = c.w * t + c.a * t * t / 2 + c.z * t * t * t / 6;
      return c.r * (axis == 0 ? std::cos(th) : std::sin(th));
    };
    // The third difference divides by 2 * h^3 = 2e-9. A much smaller step would magnify rounding,
    // a larger one the error of the difference formula.
    const double h = 1e-3;
    double acc[2], jerk[2];
    for (int axis = 0; axis < 2; ++axis) {
      const double m2 = point(-2 * h, axis), m1 = point(-h, axis), z0 = point(0, axis), p1 = point(h, axis),
                   p2 = point(2 * h, axis);
      acc[axis] = (p1 - 2 * z0 + m1) / (h * h);
      jerk[axis] = (p2 - 2 * p1 + 2 * m1 - m2) / (2 * h * h * h);
    }
    // Errors of the differences grow with the radius, so the tolerance does too.
    EXPECT_NEAR(CalculateAccelerationTamrik(c.r, c.w, c.a), std::hypot(acc[0], acc[1]), 1e-4 * (1 + c.r));
    EXPECT_NEAR(CalculateJerkTamrik(c.r, c.w, c.a, c.z), std::hypot(jerk[0], jerk[1]), 1e-4 * (1 + c.r));
  }
}

TEST(RouteMath, MeasurementSamplesPieceStartsWhileAMillisecondFollows) {
  const double r = 2.0, j = 8.0;
  // One piece at jerk +j from velocity 1: sampled once, at 0 (omega 0.5, alpha 0, zeta j/r).
  const auto one = CalculateMaxAccJerkBasedOnBuiltPolynoms(r, j, Route1D(Record({0, 1, 0}, {{0.5, j}})));
  // The piece ends with velocity 2 and acceleration 4, but the end of a route is no piece start
  // and must not count.
  EXPECT_DOUBLE_EQ(one.first, CalculateAccelerationTamrik(r, 0.5, 0));
  EXPECT_DOUBLE_EQ(one.second, CalculateJerkTamrik(r, 0.5, 0, j / r));

  // A last piece shorter than a millisecond is not sampled: its start
  // (velocity 2, acceleration 4) would give the largest values here.
  const Route1D rising(Record({0, 1, 0}, {{0.5, j}, {0.0005, 0}}));
  // The second piece starts at 0.5 s and lasts 0.5 ms, so the look-ahead of 1 ms leaves the route
  // and the measurement stops there.
  const auto m = CalculateMaxAccJerkBasedOnBuiltPolynoms(r, j, rising);
  EXPECT_DOUBLE_EQ(m.first, CalculateAccelerationTamrik(r, 0.5, 0));  // the 2nd start (a = 4) is skipped
  const Route1D rising_long(Record({0, 1, 0}, {{0.5, j}, {0.5, 0}}));
  const auto l = CalculateMaxAccJerkBasedOnBuiltPolynoms(r, j, rising_long);
  EXPECT_GT(l.first, m.first);
  // With 0.5 s to follow, the second start counts: omega 1, alpha 2 and no jerk give 2 * sqrt(1 +
  // 36), about 12.2, above the 7.75 of the first start.
  EXPECT_DOUBLE_EQ(l.second, CalculateJerkTamrik(r, 2.0 / r, 4.0 / r, 0));

  // Nothing to measure: no breakpoints, or an error.
  const auto none = CalculateMaxAccJerkBasedOnBuiltPolynoms(r, j, Route1D());
  EXPECT_EQ(none.first, 0.0);
  EXPECT_EQ(none.second, 0.0);
  const auto err = CalculateMaxAccJerkBasedOnBuiltPolynoms(r, j, AxoError(1305));
  EXPECT_EQ(err.first, 0.0);
  EXPECT_EQ(err.second, 0.0);
}

TEST(RouteMath, CandidatesInClosedForm) {
  const Constraints c = detail::CircularCandidates({1, 1, 1}, 1);
  // The velocity is bounded by jerk here: it is the cube root of 0.5 / 1.1, the value that also
  // comes back as the jerk limit.
  EXPECT_NEAR(c.max_velocity, 0.76888, 1e-5);
  EXPECT_NEAR(c.max_acceleration, 0.59136, 1e-5);
  EXPECT_NEAR(c.max_jerk, 0.45455, 1e-5);
}

TEST(RouteMath, ConversionLowersEachCandidateOnceWhenTheTurnExceedsIt) {
  const struct {
    Constraints linear;
    double r;
  } cases[] = {{{1, 1, 1}, 1}, {{0.5, 2, 50}, 0.1}, {{3, 1, 2}, 10}, {{100, 10, 1000}, 0.5}, {{0.01, 5, 5}, 2}};
  for (const auto& c : cases) {
    const auto out = ConvertConstraintsLinearToCircular(c.linear, c.r);
    ASSERT_TRUE(out) << c.r;
    const Constraints cand = detail::CircularCandidates(c.linear, c.r);
    qel::axo::Route1DProc builder(detail::kTurnCycleTime);
    // The turn must be planned with the same candidates, cycle time and length as in the
    // conversion; the exact comparisons below depend on it.
    const auto turn = builder.BuildRouteToPos({0, 0, 0}, {c.r * detail::kFullTurn, 0, 0}, cand, 0);
    ASSERT_TRUE(turn);
    const auto [ma, mj] = CalculateMaxAccJerkBasedOnBuiltPolynoms(c.r, cand.max_jerk, *turn);
    EXPECT_EQ(out->max_velocity, cand.max_velocity);
    EXPECT_EQ(out->max_acceleration, ma > c.linear.max_acceleration ? cand.max_acceleration / 1.5 : cand.max_acceleration);
    EXPECT_EQ(out->max_jerk, mj > c.linear.max_jerk ? cand.max_jerk / 1.5 : cand.max_jerk);
    // A failed measurement returns zeros, which would make both choices above keep the candidate
    // unnoticed.
    EXPECT_GT(ma, 0.0);
  }
}

TEST(RouteMath, ConversionRefusesWhatIsNoCircleOrNoLimit) {
  const struct {
    Constraints linear;
    double r;
  } cases[] = {{{1, 1, 1}, 0},     {{1, 1, 1}, -1},  {{1, 1, 1}, NAN},  {{1, 1, 1}, INFINITY},
               {{0, 1, 1}, 1},     {{1, -1, 1}, 1},  {{1, 1, 0}, 1},    {{NAN, 1, 1}, 1},
               {{1, INFINITY, 1}, 1}};
  // Each row spoils one input, the radius or one limit, so the code can come from nothing else.
  for (const auto& c : cases) {
    const auto out = ConvertConstraintsLinearToCircular(c.linear, c.r);
    ASSERT_FALSE(out) << c.r << " " << c.linear.max_velocity;
    EXPECT_EQ(out.error(), 1207u);
  }
  // Limits the generator cannot plan with come back as its error.
  const auto huge = ConvertConstraintsLinearToCircular({1e-9, 1e9, 1e9}, 1e6);
  // These limits are positive and finite and pass the argument check, so the code is the one from
  // planning the turn, not 1207.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), 1024u);
}

}  // namespace
