#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "host_os/qel_osal.h"
#include "motion_engine/planning/rml_velocity_search.h"
#include "planning/velocity_search_core.h"
#include "test_support.h"

namespace {

using planning_test::Arc;
using planning_test::Dist;
using planning_test::kPi;
using planning_test::P3;
using velocity_search::Outcome;

// ---- Scan and halving, against a rule "reachable up to a threshold" ----

// Records every tested velocity.
struct ThresholdRule {
  double threshold;
  std::vector<double> tested;
  Outcome operator()(double w) {
    tested.push_back(w);
    return {w <= threshold, 0};
  }
};

TEST(VelocitySearchCore, ResultStaysWithinTheBoundAndNearTheLargestPassingVelocity) {
  // Bounds below 0.005 that are not multiples of 0.001 used to test above
  // the bound and to halve a reversed interval.
  for (double bound : {0.0025, 0.004, 0.0049, 0.5, 1.0}) {
    for (double fraction : {0.0, 0.1, 0.37, 0.5, 0.8, 0.999, 1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << "bound " << bound << " threshold " << fraction << " x bound");
      ThresholdRule rule{fraction * bound, {}};
      double v = -1.0;
      const AXO_Result code = velocity_search::SearchMaxVelocity(bound, rule, &v);
      for (double w : rule.tested) EXPECT_LE(w, bound);
      EXPECT_LE(v, bound);
      EXPECT_LE(rule.tested.size(), 14u);
      const double best = std::min(rule.threshold, bound);
      // Whatever is handed back passed, or is 0.
      EXPECT_LE(v, best);
      if (v > 0.0) {
        bool seen = false;
        for (double w : rule.tested) seen = seen || w == v;
        EXPECT_TRUE(seen) << v << " was never tested";
      }
      // Resolution: the halving resolves 0.001 of velocity (0.001 of the
      // step above 1), an interval of 0.002 or less is not halved.
      const double step = std::max(bound / 5.0, 0.001);
      EXPECT_GE(v, best - std::max(0.002, 0.002 * step) - 1e-12);
      EXPECT_EQ(code, v > 0.001 ? 0u : 416u);
    }
  }
}

TEST(VelocitySearchCore, PlanCountsOfTheScanAndTheHalving) {
  struct Case {
    double bound, threshold;
    std::size_t tests;
  } cases[] = {
      {0.004, 0.0, 1},    // the first test fails: no halving
      {1.0, 10.0, 5},     // five steps reach the bound
      {1.0, 0.1, 1 + 7},  // first step fails, halving of [0, 0.2] to 0.005 of it
      {1.0, 0.5, 3 + 7},  // 0.2, 0.4 pass, 0.6 fails
      {5.0, 0.5, 1 + 9},  // halving of [0, 1] to 0.001 of it: the most there is
      {0.0025, 1.0, 3},   // 0.001, 0.002, then the bound itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << " threshold " << c.threshold);
    ThresholdRule rule{c.threshold, {}};
    double v = 0.0;
    velocity_search::SearchMaxVelocity(c.bound, rule, &v);
    EXPECT_EQ(rule.tested.size(), c.tests);
  }
  ThresholdRule failing{0.0, {}};
  double v = 7.0;
  EXPECT_EQ(velocity_search::SearchMaxVelocity(0.004, failing, &v), 416u);
  EXPECT_EQ(v, 0.0);
  ASSERT_EQ(failing.tested.size(), 1u);
  EXPECT_DOUBLE_EQ(failing.tested[0], 0.001);
}

TEST(VelocitySearchCore, BadBoundsAndErrorsEndTheSearch) {
  for (double bound : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ThresholdRule rule{1.0, {}};
    double v = 7.0;
    EXPECT_EQ(velocity_search::SearchMaxVelocity(bound, rule, &v), 416u);
    EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(rule.tested.empty());
  }
  // An error in the halving (third test) ends it with the velocity untouched.
  int calls = 0;
  double v = 7.0;
  const AXO_Result code = velocity_search::SearchMaxVelocity(
      1.0, [&](double) { return ++calls < 3 ? Outcome{calls == 1 ? false : true, 0} : Outcome{false, 421}; }, &v);
  EXPECT_EQ(code, 421u);
  EXPECT_EQ(v, 7.0);
  EXPECT_EQ(calls, 3);
}

// ---- One cycle of motion ----

TEST(AdvanceOneCycle, TurningStatesFollowTheirCurvatureCircle) {
  const double T = 0.01;
  // Circle of radius 2 about (1, 1, z): speed 3, acceleration towards the centre.
  for (double sense : {1.0, -1.0}) {
    for (double z : {0.0, 4.0}) {
      const double p[3] = {3, 1, z}, v[3] = {0, 3 * sense, 0}, a[3] = {-4.5, 0, 0};
      double p2[3], v2[3], a2[3];
      ASSERT_EQ(velocity_search::AdvanceOneCycle(3, T, p, v, a, p2, v2, a2), 0u);
      EXPECT_NEAR(std::hypot(p2[0] - 1, p2[1] - 1), 2.0, 1e-12);
      EXPECT_NEAR(p2[2], z, 1e-15);
      EXPECT_NEAR(std::atan2(p2[1] - 1, p2[0] - 1), sense * 3 * T / 2, 1e-12);
      EXPECT_NEAR(std::hypot(v2[0], v2[1]), 3.0, 1e-12);
      EXPECT_NEAR(std::hypot(a2[0], a2[1]), 4.5, 1e-12);
      // The velocity stays tangent, the acceleration points at the centre.
      EXPECT_NEAR(v2[0] * (p2[0] - 1) + v2[1] * (p2[1] - 1), 0.0, 1e-12);
      EXPECT_NEAR(a2[0] * (p2[1] - 1) - a2[1] * (p2[0] - 1), 0.0, 1e-12);
    }
  }
}

TEST(AdvanceOneCycle, StraightStepsForwardAccelerationAndTooManyDofs) {
  const double T = 0.1;
  const double p[3] = {1, 2, 3}, v[3] = {1, 0, 0}, tiny[3] = {1e-7, 0, 0};
  double p2[3], v2[3], a2[3];
  // No acceleration worth the name: a straight step.
  ASSERT_EQ(velocity_search::AdvanceOneCycle(3, T, p, v, tiny, p2, v2, a2), 0u);
  EXPECT_NEAR(p2[0], 1.1, 1e-8);
  EXPECT_NEAR(v2[0], 1.0, 1e-6);
  // At rest with an acceleration: p + a T^2 / 2, v + a T.
  const double rest[3] = {0, 0, 0}, a[3] = {0, 2, 0};
  ASSERT_EQ(velocity_search::AdvanceOneCycle(3, T, p, rest, a, p2, v2, a2), 0u);
  EXPECT_NEAR(p2[1], 2.01, 1e-12);
  EXPECT_NEAR(v2[1], 0.2, 1e-12);
  // An acceleration with a forward component cannot be followed.
  const double forward[3] = {0.01, 2, 0};
  EXPECT_EQ(velocity_search::AdvanceOneCycle(3, T, p, v, forward, p2, v2, a2), 421u);
  EXPECT_EQ(velocity_search::AdvanceOneCycle(4, T, p, v, forward, p2, v2, a2), 421u);
}

// ---- Moving an end point back ----

TEST(AdjustTargetPosition, LinesMoveTowardsTheStartWithinTheirLength) {
  const double start[3] = {1, 1, 1};
  struct Case {
    double distance;
    double fromStart;  // expected distance of the end from the start
  } cases[] = {{12, 10}, {10, 0}, {4, 6}, {0, 10}, {-3, 10}};
  for (const Case& c : cases) {
    double end[3] = {1 + 6, 1 + 8, 1};
    ASSERT_EQ(RML_AdjustTargetPositionViaDistance(3, 1, start, nullptr, end, c.distance), 0u);
    EXPECT_NEAR(Dist(start, end, 3), c.fromStart, 1e-12) << c.distance;
    EXPECT_NEAR((end[0] - 1) * 8 - (end[1] - 1) * 6, 0.0, 1e-12) << "stays on the line";
  }
  double end[3] = {5, 5, 5};
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(3, 3, start, start, end, 1), 1063u);
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(3, 0, start, start, end, 1), 1063u);
  EXPECT_EQ(end[0], 5.0);
  // A line of no length stays as it is.
  double same[3] = {1, 1, 1};
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(3, 1, start, nullptr, same, 1), 0u);
  EXPECT_EQ(same[0], 1.0);
}

TEST(AdjustTargetPosition, ArcEndsTurnBackAlongTheArc) {
  // Arcs in the xy plane and in a tilted plane, both senses, with the aux
  // point before the end and opposite it (where a x (aux - c) vanishes).
  const double tilt = 0.6;
  struct Case {
    int dofs;
    bool tilted;
    double startAngle, auxAngle, endAngle;
  } cases[] = {
      {2, false, 0.0, 0.8, 1.6},       {3, false, 1.6, 0.8, 0.0},      {3, true, 0.0, 0.8, 1.6},
      {2, false, 0.5 * kPi, kPi, 2 * kPi}, {3, true, -0.5 * kPi, -kPi, -2 * kPi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "arc " << c.startAngle << " " << c.auxAngle << " " << c.endAngle);
    Arc arc;
    arc.centre = {1, -2, c.dofs == 3 ? 0.5 : 0.0};
    arc.radius = 2.5;
    arc.u = {1, 0, 0};
    arc.v = c.tilted ? P3{0, std::cos(tilt), std::sin(tilt)} : P3{0, 1, 0};
    const P3 s = arc.At(c.startAngle), x = arc.At(c.auxAngle), e = arc.At(c.endAngle);
    const double distance = 0.7;
    P3 end = e;
    ASSERT_EQ(RML_AdjustTargetPositionViaDistance(c.dofs, 2, s.data(), x.data(), end.data(), distance), 0u);
    const double sense = c.endAngle > c.startAngle ? 1.0 : -1.0;
    const P3 expected = arc.At(c.endAngle - sense * distance / arc.radius);
    planning_test::ExpectNear(end.data(), expected, c.dofs, 1e-9);
  }
}

TEST(AdjustTargetPosition, ArcsWithoutACircleKeepTheirEnd) {
  const double s[3] = {0, 0, 0}, x[3] = {1, 1, 1}, e0[3] = {2, 2, 2};
  double e[3] = {2, 2, 2};
  for (std::uint32_t dofs : {2u, 3u}) {
    const AXO_Result code = RML_AdjustTargetPositionViaDistance(dofs, 2, s, x, e, 0.5);
    EXPECT_NE(code, 0u);
    if (dofs == 3) {
      EXPECT_EQ(code, 279u);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i], e0[i]);
  }
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(4, 2, s, x, e, 0.5), 309u);
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(3, 2, s, nullptr, e, 0.5), 257u);
}

// ---- Corner distance ----

TEST(CornerDistance, GoldenSectionFindsTheClosestPointOfTheLastPlan) {
  tagAxoReflexxesHelper set{};
  ASSERT_EQ(RML_CreateReflexxesHelper(&set, 0.001), 0u);
  RMLPositionInputParameters& in = *set.input;
  for (unsigned i = 0; i < 3; ++i) {
    in.selection[i] = true;
    in.max_velocity[i] = 1;
    in.max_acceleration[i] = 2;
    in.max_jerk[i] = 10;
  }
  // A plan from rest at the origin to (2, 1, 0.5), arriving at rest.
  in.target_position[0] = 2;
  in.target_position[1] = 1;
  in.target_position[2] = 0.5;
  ASSERT_GE(set.kit->RMLPosition(in, set.output, set.flags, true), 0);
  const double T = set.output->execution_times[set.output->greatest_time_dof];
  ASSERT_GT(T, 0.5);
  const P3 points[] = {{1, 1, 0}, {0.5, 0.2, 2}, {3, 1, 0.5}, {-1, 0, 0}};
  for (const P3& point : points) {
    double best = 1e9;
    for (int k = 0; k <= 2000; ++k) {
      set.kit->RMLPositionAtAGivenSampleTime(T * k / 2000.0, set.output);
      best = std::min(best, Dist(point.data(), set.output->new_position.data(), 3));
    }
    double distance = -1;
    ASSERT_EQ(CalculateCornerDistance(&set, point.data(), distance), 0u);
    // Within the distance travelled in 1 % of the time at the top speed.
    EXPECT_GE(distance, best - 1e-9);
    EXPECT_LE(distance, best + 0.01 * T * std::sqrt(3.0));
  }
  double distance = 0;
  EXPECT_EQ(CalculateCornerDistance(nullptr, points[0].data(), distance), 257u);
  EXPECT_EQ(CalculateCornerDistance(&set, nullptr, distance), 257u);
  RML_FreeReflexxesHelper(&set);
}

}  // namespace
