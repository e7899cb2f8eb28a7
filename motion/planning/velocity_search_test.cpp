/*
 * Checks the velocity searches and adjustments in two layers. The scan and halving run against a
 * made-up threshold rule whose largest passing velocity is known, so bounds, resolution and test
 * counts can be stated as numbers, while the one-cycle advance, the moved end points and the
 * corner distance are compared with plain geometry or dense sampling. The later tests share a
 * fixture that holds a real generator set: a test builds a line or an arc, restarts the plan
 * count, runs a search or adjustment, reads the count, and may then ask the reachability question
 * again for the velocity handed back. Refused calls are also expected to leave the caller's
 * vectors and velocities as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "host_os/qel_osal.h"
#include "motion_engine/planning/rml_velocity_search.h"
#include "planning/rml_reachability_internal.h"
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
  // Inclusive limit: a velocity equal to it still passes, so a threshold at the bound lets the
  // bound itself be the result.
  double threshold;
  // Kept in the order of testing. The search takes its test by forwarding reference, so a named
  // rule is used in place and the velocities recorded here can be read after the call.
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
    // The fractions put the threshold at 0, inside the scan, at the bound and beyond it. With 0.0
    // no tested velocity passes, because the scan starts at 0.001 or higher; with 1.0 and 2.0 the
    // bound itself passes and nothing is left to halve.
    for (double fraction : {0.0, 0.1, 0.37, 0.5, 0.8, 0.999, 1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << "bound " << bound << " threshold " << fraction << " x bound");
      ThresholdRule rule{fraction * bound, {}};
      double v = -1.0;
      const AXO_Result code = velocity_search::SearchMaxVelocity(bound, rule, &v);
      for (double w : rule.tested) EXPECT_LE(w, bound);
      EXPECT_LE(v, bound);
      // 14 is the general ceiling: five scan steps plus nine halvings. The bounds used here stay
      // below it, since a bound of 1.0 gives steps of 0.2 and so seven halvings at most.
      EXPECT_LE(rule.tested.size(), 14u);
      const double best = std::min(rule.threshold, bound);
      // Whatever is handed back passed, or is 0.
      EXPECT_LE(v, best);
      // The result must equal a tested velocity bit for bit. That holds because the search
      // computes lo + f * width with the same operands the test was given; another way of writing
      // the sum could round to a velocity that was never checked.
      if (v > 0.0) {
        bool seen = false;
        for (double w : rule.tested) seen = seen || w == v;
        EXPECT_TRUE(seen) << v << " was never tested";
      }
      // Resolution: the halving resolves 0.001 of velocity (0.001 of the
      // step above 1), an interval of 0.002 or less is not halved.
      const double step = std::max(bound / 5.0, 0.001);
      // The halving stops once half has dropped to eps, so the last step it tried was at most 2 *
      // eps of the interval. With eps = 0.001 / width that is 0.002 of velocity, which is the
      // margin allowed here. The second term takes over for steps above 1, where eps is held at
      // 0.001.
      EXPECT_GE(v, best - std::max(0.002, 0.002 * step) - 1e-12);
      // The limit is strict, so 416 does not imply a velocity of 0. With bound 0.0025 and
      // threshold 0.00125 the scan passes 0.001 and fails 0.002, the gap of 0.001 is too small to
      // halve, and 0.001 is written together with 416.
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
  // With 0.004 the fifth of the bound would be 0.0008, so the step is raised to 0.001. That one
  // test fails, the interval [0, 0.001] gives eps = 1 and is not halved, and 0 is written over the
  // 7.0 to go with 416.
  ThresholdRule failing{0.0, {}};
  double v = 7.0;
  EXPECT_EQ(velocity_search::SearchMaxVelocity(0.004, failing, &v), 416u);
  EXPECT_EQ(v, 0.0);
  ASSERT_EQ(failing.tested.size(), 1u);
  EXPECT_DOUBLE_EQ(failing.tested[0], 0.001);
}

TEST(VelocitySearchCore, BadBoundsAndErrorsEndTheSearch) {
  // The search asks for !(bound >= 0.0) rather than bound < 0.0, which also catches NaN, as
  // comparisons with NaN are false. Infinity needs the separate finiteness check. In the three
  // cases 0 is written before any test is made.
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
  // Call 1 is the scan at 0.2 and fails, so [0, 0.2] is halved; call 2 at 0.1 passes; call 3 at
  // 0.15 reports the error. The search returns before its write to the velocity, so a caller still
  // sees the value it passed in and must look at the code first.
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
      // The state fits the circle: at (3, 1) the centre lies 2 away along -x, and speed 3 on
      // radius 2 needs 3 * 3 / 2 = 4.5 of acceleration towards it. Changing the speed or the
      // radius means changing this number too.
      const double p[3] = {3, 1, z}, v[3] = {0, 3 * sense, 0}, a[3] = {-4.5, 0, 0};
      double p2[3], v2[3], a2[3];
      ASSERT_EQ(velocity_search::AdvanceOneCycle(3, T, p, v, a, p2, v2, a2), 0u);
      EXPECT_NEAR(std::hypot(p2[0] - 1, p2[1] - 1), 2.0, 1e-12);
      EXPECT_NEAR(p2[2], z, 1e-15);
      // The arc length covered in one cycle is speed times T, so the angle is 3 * 0.01 / 2 = 0.015
      // rad, counted from the +x direction where the point started. The sign of the angle checks
      // that the travel keeps its sense.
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
  // tiny points forward along v, yet it must be accepted: its size of 1e-7 is under the 1e-6 limit
  // for a turning state, so the step is taken with constant acceleration and the direction of the
  // acceleration does not matter.
  const double p[3] = {1, 2, 3}, v[3] = {1, 0, 0}, tiny[3] = {1e-7, 0, 0};
  double p2[3], v2[3], a2[3];
  // No acceleration worth the name: a straight step.
  ASSERT_EQ(velocity_search::AdvanceOneCycle(3, T, p, v, tiny, p2, v2, a2), 0u);
  EXPECT_NEAR(p2[0], 1.1, 1e-8);
  EXPECT_NEAR(v2[0], 1.0, 1e-6);
  // At rest with an acceleration: p + a T^2 / 2, v + a T.
  const double rest[3] = {0, 0, 0}, a[3] = {0, 2, 0};
  ASSERT_EQ(velocity_search::AdvanceOneCycle(3, T, p, rest, a, p2, v2, a2), 0u);
  // Starting from rest is not turning either, whatever the acceleration: 2 + 2 * 0.01 / 2 = 2.01
  // for the position and 2 * 0.1 = 0.2 for the velocity.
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
  // The end is 6 and 8 away from the start, a length of 10. Moving back by 4 leaves 6 and by 10
  // lands on the start; a distance of 12, longer than the line, leaves the end alone instead of
  // carrying it past the start, and so do zero and negative distances.
  for (const Case& c : cases) {
    double end[3] = {1 + 6, 1 + 8, 1};
    ASSERT_EQ(RML_AdjustTargetPositionViaDistance(3, 1, start, nullptr, end, c.distance), 0u);
    EXPECT_NEAR(Dist(start, end, 3), c.fromStart, 1e-12) << c.distance;
    EXPECT_NEAR((end[0] - 1) * 8 - (end[1] - 1) * 6, 0.0, 1e-12) << "stays on the line";
  }
  // Move types other than 1 (line) and 2 (arc) are refused with 1063, and the end must not have
  // been touched by then.
  double end[3] = {5, 5, 5};
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(3, 3, start, start, end, 1), 1063u);
  EXPECT_EQ(RML_AdjustTargetPositionViaDistance(3, 0, start, start, end, 1), 1063u);
  EXPECT_EQ(end[0], 5.0);
  // A line of no length stays as it is.
  double same[3] = {1, 1, 1};
  // Start and end coincide, so there is no direction to move along. Success with an unchanged
  // point is expected; a division by the zero length would show up here as NaN.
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
    // The second axis stays a unit vector at right angles to u in both variants, so At() yields
    // points on a true circle of the given radius and the angles below can be compared directly.
    arc.v = c.tilted ? P3{0, std::cos(tilt), std::sin(tilt)} : P3{0, 1, 0};
    const P3 s = arc.At(c.startAngle), x = arc.At(c.auxAngle), e = arc.At(c.endAngle);
    const double distance = 0.7;
    P3 end = e;
    ASSERT_EQ(RML_AdjustTargetPositionViaDistance(c.dofs, 2, s.data(), x.data(), end.data(), distance), 0u);
    const double sense = c.endAngle > c.startAngle ? 1.0 : -1.0;
    // Moving back by an arc length of 0.7 on radius 2.5 turns the end by 0.28 rad against the
    // travel. The arc from 0 to 1.6 must therefore end at 1.32, and the one from 1.6 to 0 at 0.28.
    const P3 expected = arc.At(c.endAngle - sense * distance / arc.radius);
    planning_test::ExpectNear(end.data(), expected, c.dofs, 1e-9);
  }
}

TEST(AdjustTargetPosition, ArcsWithoutACircleKeepTheirEnd) {
  const double s[3] = {0, 0, 0}, x[3] = {1, 1, 1}, e0[3] = {2, 2, 2};
  double e[3] = {2, 2, 2};
  // The three points lie on one straight line in the plane as well as in space, so no circle
  // passes through them. The exact code is pinned for three DOFs; for two it is enough that the
  // call fails. In both cases the end point keeps its values.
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
  // The corner distance is measured against the plan held by the set, so the order matters: fill
  // the input record, plan with RMLPosition, and only then ask for distances. The output record is
  // also where sampled positions are written, which is why it is read right after each sampling
  // call.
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
  // The duration of the whole move is that of its slowest DOF; the other axes may finish earlier,
  // so their times would cut the sampling short.
  const double T = set.output->execution_times[set.output->greatest_time_dof];
  ASSERT_GT(T, 0.5);
  const P3 points[] = {{1, 1, 0}, {0.5, 0.2, 2}, {3, 1, 0.5}, {-1, 0, 0}};
  for (const P3& point : points) {
    double best = 1e9;
    // Brute-force reference: 2001 evenly spaced samples over the plan, both ends included, and the
    // smallest distance to the point among them.
    for (int k = 0; k <= 2000; ++k) {
      set.kit->RMLPositionAtAGivenSampleTime(T * k / 2000.0, set.output);
      best = std::min(best, Dist(point.data(), set.output->new_position.data(), 3));
    }
    double distance = -1;
    ASSERT_EQ(CalculateCornerDistance(&set, point.data(), distance), 0u);
    // Within the distance travelled in 1 % of the time at the top speed.
    EXPECT_GE(distance, best - 1e-9);
    // The speed is limited to 1 on each of the three axes, so the combined speed cannot exceed the
    // square root of 3. An error of 0.01 * T in the time found can therefore cost no more than
    // this distance.
    EXPECT_LE(distance, best + 0.01 * T * std::sqrt(3.0));
  }
  double distance = 0;
  EXPECT_EQ(CalculateCornerDistance(nullptr, points[0].data(), distance), 257u);
  EXPECT_EQ(CalculateCornerDistance(&set, nullptr, distance), 257u);
  RML_FreeReflexxesHelper(&set);
}

// ---- Searches and adjustments on the generator ----

using V3 = std::array<double, 3>;

// A rotation that tilts the xy plane about two axes, so that the tilted
// moves lie in no coordinate plane.
V3 Tilt(const V3& p) {
  // First a turn by a about the first axis, then by b about the second. Lengths and angles are
  // kept, so unit directions stay unit, curvatures stay at right angles to them, and the origin
  // stays where it is. Positions and directions can therefore go through the same function.
  const double a = 0.7, b = -0.4;
  const V3 rx{p[0], std::cos(a) * p[1] - std::sin(a) * p[2], std::sin(a) * p[1] + std::cos(a) * p[2]};
  return {std::cos(b) * rx[0] + std::sin(b) * rx[2], rx[1], -std::sin(b) * rx[0] + std::cos(b) * rx[2]};
}
V3 Scaled(const V3& v, double k) { return {v[0] * k, v[1] * k, v[2] * k}; }
V3 Plus(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
double Norm(const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A unit-circle arc turning counter-clockwise from angle 0 to `sweep`, in the
// xy plane or tilted; states per unit of velocity at its ends.
struct ArcMove {
  std::uint8_t dofs;
  // Directions are unit tangents, and curvatures point at the centre with length 1 / radius = 1.
  // The state at speed w is then dir * w with acceleration curv * w * w; scaling the curvature by
  // w alone would describe a different circle.
  V3 start, aux, end, startDir, endDir, startCurv, endCurv;
  static ArcMove Make(double sweep, bool tilted) {
    auto at = [&](double t) { return V3{std::cos(t), std::sin(t), 0}; };
    auto tangent = [&](double t) { return V3{-std::sin(t), std::cos(t), 0}; };
    ArcMove m{2, at(0), at(sweep / 2), at(sweep), tangent(0), tangent(sweep), Scaled(at(0), -1), Scaled(at(sweep), -1)};
    // The circle is centred on the origin, which the rotation leaves in place, so turning the
    // points and the vectors alike gives a consistent arc. The third coordinate is now in use,
    // hence three DOFs.
    if (tilted) {
      m.dofs = 3;
      for (V3* v : {&m.start, &m.aux, &m.end, &m.startDir, &m.endDir, &m.startCurv, &m.endCurv}) *v = Tilt(*v);
    }
    return m;
  }
};

class GeneratorSearch : public ::testing::Test {
 protected:
  // googletest builds a fresh fixture for each test, so a test may change limits_ without
  // affecting the next one. The set created here is released in TearDown, also after a failed
  // assertion in the test body.
  void SetUp() override { ASSERT_EQ(RML_CreateReflexxesHelper(&set_, 0.001), 0u); }
  void TearDown() override { RML_FreeReflexxesHelper(&set_); }

  // The search's own test at velocity w, made again.
  bool ReachableAt(std::uint8_t dofs, std::uint32_t type, const V3& p, const V3& dir, const V3& curv, const V3& s,
                   const V3& x, const V3& e, const V3& target, const V3& targetDir, double w) {
    // The state is first advanced by one cycle and the plan starts from there. v and a serve as
    // input and output of that step, which AdvanceOneCycle permits. The target velocity uses the
    // same w, so both ends are tested at one speed, and a state that cannot be advanced counts as
    // unreachable.
    V3 p2, v = Scaled(dir, w), a = Scaled(curv, w * w), vT = Scaled(targetDir, w);
    if (velocity_search::AdvanceOneCycle(dofs, set_.cycleTime, p.data(), v.data(), a.data(), p2.data(), v.data(),
                                         a.data()) != 0)
      return false;
    return RML_IsTrajectoryReacheableByReflexxes(&set_, dofs, type, p2.data(), v.data(), a.data(), s.data(),
                                                 x.data(), e.data(), target.data(), vT.data(), &limits_, tol_) == 1;
  }
  // Reachability of the move to `end` with `vT` from the state, in the frame
  // the adjustments plan in.
  bool RecordReachable(std::uint8_t dofs, std::uint32_t type, const V3& p, const V3& v, const V3& a, const V3& s,
                       const V3& x, const V3& end, const V3& vT) {
    // Unlike ReachableAt, this plans from the state as given, with no cycle in between, and takes
    // the target velocity as a vector of its own. The transformation fills set_.input, so it has
    // to succeed before the record is planned from.
    if (RML_TransformToReflexxesCS(dofs, type, p.data(), v.data(), a.data(), s.data(), x.data(), end.data(),
                                   vT.data(), &limits_, set_.input) != 0)
      return false;
    // Target components of 1e-8 or less are set to exact zeros, so that the planner is not asked
    // to arrive with a meaningless remainder of velocity on an axis.
    for (unsigned i = 0; i < dofs; ++i)
      if (std::fabs(set_.input->target_velocity[i]) <= 1e-8) set_.input->target_velocity[i] = 0.0;
    return RML_IsTrajectoryReacheableByReflexxes(dofs, set_.cycleTime, *set_.kit, set_.flags, *set_.input,
                                                 set_.output, tol_);
  }
  // The tests take one yield of the OS layer as one plan. The count runs on until CountFromHere is
  // called again, so it has to be read before ReachableAt or RecordReachable, which run the
  // reachability test themselves.
  std::uint64_t Plans() const { return QelOsalTestYieldCount() - yields_; }
  void CountFromHere() { yields_ = QelOsalTestYieldCount(); }

  tagAxoReflexxesHelper set_{};
  AxoConstraints limits_{1.0, 10.0, 100.0};
  double tol_ = 0.01;
  std::uint64_t yields_ = 0;
  const V3 zero_{0, 0, 0};
};

TEST_F(GeneratorSearch, LineSearchesHandBackReachableVelocitiesWithinTheBound) {
  for (bool tilted : {false, true}) {
    for (double length : {0.02, 0.2, 2.0}) {
      for (double bound : {0.0025, 0.004, 0.0049, 0.5, 1.0}) {
        SCOPED_TRACE(testing::Message() << "tilted " << tilted << " length " << length << " bound " << bound);
        const V3 u = tilted ? Tilt({1, 0, 0}) : V3{0.6, 0.8, 0};
        const V3 start = tilted ? Tilt({0.3, -1, 2}) : V3{0.3, -1, 0};
        const V3 end = Plus(start, Scaled(u, length));
        // The velocity argument goes both ways: it carries the bound in and the result out, so it
        // must be set again before each search.
        double v = bound;
        CountFromHere();
        const AXO_Result code = RML_FindMaxVelocityForKnownInitials(&set_, 3, 1, start.data(), u.data(),
                                                                    zero_.data(), start.data(), end.data(),
                                                                    end.data(), end.data(), u.data(), &limits_, &v,
                                                                    tol_);
        EXPECT_GE(Plans(), 1u);
        EXPECT_LE(Plans(), 14u);
        ASSERT_TRUE(std::isfinite(v));
        EXPECT_LE(v, bound);
        EXPECT_GE(v, 0.0);
        // The same rule as in the core tests: a velocity of 0.001 or less may be written, but it
        // is reported as 416 and so is not checked for reachability below.
        EXPECT_EQ(code, v > 0.001 ? 0u : 416u);
        if (code == 0) {
          EXPECT_TRUE(ReachableAt(3, 1, start, u, zero_, start, end, end, end, u, v));
        }
      }
    }
  }
}

TEST_F(GeneratorSearch, TheLongestSearchMakesFourteenPlans) {
  // Four steps of 1 pass, the fifth lies above the velocity limit; the last
  // step is halved nine times.
  limits_.maxVelocity = 4.5;
  const V3 u{1, 0, 0}, end{2, 0, 0};
  double v = 5.0;
  CountFromHere();
  EXPECT_EQ(RML_FindMaxVelocityForKnownInitials(&set_, 3, 1, zero_.data(), u.data(), zero_.data(), zero_.data(),
                                                end.data(), end.data(), end.data(), u.data(), &limits_, &v, tol_),
            0u);
  // Five scan tests at 1, 2, 3, 4 and 5, then nine in the interval [4, 5]. A result above 4 shows
  // that at least one halving test passed, and the 4.5 limit caps it from above.
  EXPECT_EQ(Plans(), 14u);
  EXPECT_GT(v, 4.0);
  EXPECT_LE(v, 4.5);
  EXPECT_TRUE(ReachableAt(3, 1, zero_, u, zero_, zero_, end, end, end, u, v));
}

TEST_F(GeneratorSearch, SearchRefusesBadArgumentsAndForwardAccelerations) {
  // The forward vector has a component along u, so the acceleration at any tested speed points
  // partly ahead, and the advance answers 421 at the first test. That error passes through the
  // search unchanged and v still holds the bound of 0.5.
  const V3 u{1, 0, 0}, end{1, 0, 0}, forward{1, 1, 0};
  struct Case {
    tagAxoReflexxesHelper* set;
    std::uint8_t dofs;
    const V3* curvature;
    AXO_Result code;
  } cases[] = {
      {nullptr, 3, &zero_, 1040}, {&set_, 0, &zero_, 1040}, {&set_, 4, &zero_, 1040}, {&set_, 3, &forward, 421},
  };
  for (const Case& c : cases) {
    double v = 0.5;
    EXPECT_EQ(RML_FindMaxVelocityForKnownInitials(c.set, c.dofs, 1, zero_.data(), u.data(), c.curvature->data(),
                                                  zero_.data(), end.data(), end.data(), end.data(), u.data(),
                                                  &limits_, &v, tol_),
              c.code);
    EXPECT_EQ(v, 0.5);
  }
}

TEST_F(GeneratorSearch, LineMaximumFromBothEndsIsNeverAboveTheSearchFromTheStart) {
  for (bool tilted : {false, true}) {
    const V3 u = tilted ? Tilt({1, 0, 0}) : V3{1, 0, 0};
    // Entered from an arc (curvature across the line), left into another.
    const V3 n = tilted ? Tilt({0, 1, 0}) : V3{0, 1, 0};
    // A short line makes both searches narrow; its failing plans are slow,
    // so it runs in one plane only.
    for (double length : {0.0, 0.02, 0.3}) {
      if (tilted && length == 0.02) continue;
      SCOPED_TRACE(testing::Message() << "tilted " << tilted << " length " << length);
      // The comparison search runs from the start only as far as mid, with the same start state
      // and bound. The result for both ends has to satisfy that part as well, so it may not be
      // higher.
      const V3 start{0, 0, 0}, end = Scaled(u, length), mid = Scaled(u, length / 2);
      const V3 startCurv = Scaled(n, 0.5), endCurv = Scaled(n, -0.5);
      double single = 0.8;
      EXPECT_EQ(RML_CalcLinearMaxVelocityBasedOnAccelerations(&set_, 3, start.data(), u.data(), startCurv.data(),
                                                              end.data(), u.data(), endCurv.data(), &limits_, 0,
                                                              &single, tol_),
                single > 0.001 ? 0u : 416u);
      double both = 0.8, fromStart = 0.8;
      // A line of no length has no direction of its own, so the comparison search then gets a zero
      // vector as its target direction.
      const V3 chord = length > 0 ? u : zero_;
      RML_FindMaxVelocityForKnownInitials(&set_, 3, 1, start.data(), u.data(), startCurv.data(), start.data(),
                                          mid.data(), mid.data(), mid.data(), chord.data(), &limits_, &fromStart,
                                          tol_);
      CountFromHere();
      const AXO_Result code = RML_CalcLinearMaxVelocityBasedOnAccelerations(
          &set_, 3, start.data(), u.data(), startCurv.data(), end.data(), u.data(), endCurv.data(), &limits_, 1,
          &both, tol_);
      // Two searches of at most 14 plans, one for each end.
      EXPECT_LE(Plans(), 28u);
      ASSERT_TRUE(std::isfinite(both));
      EXPECT_LE(both, fromStart);
      EXPECT_LE(single, 0.8);
      EXPECT_EQ(code, both > 0.001 ? 0u : 416u) << both;
    }
  }
  double v = 0.5;
  const V3 u{1, 0, 0};
  for (std::uint8_t dofs : {0, 4})
    EXPECT_EQ(RML_CalcLinearMaxVelocityBasedOnAccelerations(&set_, dofs, zero_.data(), u.data(), zero_.data(),
                                                            u.data(), u.data(), zero_.data(), &limits_, 1, &v, tol_),
              1042u);
  EXPECT_EQ(RML_CalcLinearMaxVelocityBasedOnAccelerations(nullptr, 3, zero_.data(), u.data(), zero_.data(),
                                                          u.data(), u.data(), zero_.data(), &limits_, 1, &v, tol_),
            1042u);
  EXPECT_EQ(v, 0.5);
}

TEST_F(GeneratorSearch, ArcHalvesLieOnTheArcWithTangentsAlongTheTravel) {
  // In space a half circle's end, start and centre leave its plane open: the
  // arc's three points fix it.
  struct Case {
    // The sweep of 1.5 pi is the case that tells the two ways round apart: the middle has to lie
    // at 0.75 pi on the travelled side, not on the shorter arc between the same end points.
    double sweep;
    bool tilted;
    AXO_Result code;
  } cases[] = {{kPi, false, 0}, {kPi / 2, false, 0}, {1.5 * kPi, false, 0}, {kPi / 2, true, 0}, {kPi, true, 0},
               {1.5 * kPi, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sweep " << c.sweep << " tilted " << c.tilted);
    const ArcMove arc = ArcMove::Make(c.sweep, c.tilted);
    velocity_search::ArcHalves h{};
    ASSERT_EQ(velocity_search::SplitArc(arc.dofs, arc.start.data(), arc.start.data(), arc.aux.data(),
                                        arc.end.data(), arc.end.data(), &h),
              c.code);
    if (c.code != 0) continue;
    auto frame = [&](const V3& p) { return c.tilted ? Tilt(p) : p; };
    auto on = [&](double t) { return frame({std::cos(t), std::sin(t), 0}); };
    auto dir = [&](double t) { return frame({-std::sin(t), std::cos(t), 0}); };
    const int n = arc.dofs;
    // For the half circle from (1, 0) over (0, 1) to (-1, 0), mid is (0, 1) and q1 and q2 lie at
    // 45 and 135 degrees. The forward tangent t1 is (-1, 0), while e = (0, 1) and m = (1, 0) point
    // against the travel, as needed by a search that runs from the end back to the middle.
    planning_test::ExpectNear(h.mid, on(c.sweep / 2), n, 1e-9);
    planning_test::ExpectNear(h.q1, on(c.sweep / 4), n, 1e-9);
    planning_test::ExpectNear(h.q2, on(3 * c.sweep / 4), n, 1e-9);
    planning_test::ExpectNear(h.t1, dir(c.sweep / 2), n, 1e-9);
    planning_test::ExpectNear(h.e, Scaled(dir(c.sweep), -1), n, 1e-9);
    planning_test::ExpectNear(h.m, Scaled(dir(c.sweep / 2), -1), n, 1e-9);
  }
}

TEST_F(GeneratorSearch, ArcMaximaOnHalfAndQuarterCircles) {
  for (double sweep : {kPi, kPi / 2}) {
    for (bool tilted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "sweep " << sweep << " tilted " << tilted);
      const ArcMove arc = ArcMove::Make(sweep, tilted);
      double single = 0.8;
      CountFromHere();
      const AXO_Result singleCode = RML_CalcCircularMaxVelocityBasedOnAccelerations(
          &set_, arc.dofs, arc.start.data(), arc.startDir.data(), arc.startCurv.data(), arc.start.data(),
          arc.aux.data(), arc.end.data(), arc.end.data(), arc.endDir.data(), arc.endCurv.data(), &limits_, 0,
          &single, tol_);
      EXPECT_LE(Plans(), 14u);
      EXPECT_EQ(singleCode, single > 0.001 ? 0u : 416u);
      EXPECT_LE(single, 0.8);
      if (singleCode == 0) {
        // The velocity found is tried once more as a move over the whole arc, with the end tangent
        // at that same speed as the target. The plan count was read above, so this extra test does
        // not disturb it.
        EXPECT_TRUE(ReachableAt(arc.dofs, 2, arc.start, arc.startDir, arc.startCurv, arc.start, arc.aux, arc.end,
                                arc.end, arc.endDir, single));
      }
      double both = 0.8;
      CountFromHere();
      const AXO_Result code = RML_CalcCircularMaxVelocityBasedOnAccelerations(
          &set_, arc.dofs, arc.start.data(), arc.startDir.data(), arc.startCurv.data(), arc.start.data(),
          arc.aux.data(), arc.end.data(), arc.end.data(), arc.endDir.data(), arc.endCurv.data(), &limits_, 1, &both,
          tol_);
      EXPECT_LE(Plans(), 28u);
      ASSERT_TRUE(std::isfinite(both));
      EXPECT_LE(both, 0.8);
      EXPECT_EQ(code, both > 0.001 ? 0u : 416u);
    }
  }
}

TEST_F(GeneratorSearch, ArcMaximumRefusesBadArgumentsAndCollinearArcs) {
  const ArcMove arc = ArcMove::Make(kPi, false);
  const V3 a{0, 0, 0}, b{1, 1, 1}, c{2, 2, 2}, u{1, 1, 1};
  struct Case {
    tagAxoReflexxesHelper* set;
    std::uint8_t dofs;
    bool collinear;
    std::uint8_t bothEnds;
    AXO_Result code;
  } cases[] = {
      {nullptr, 2, false, 1, 1041}, {&set_, 0, false, 1, 1041}, {&set_, 4, false, 1, 1041},
      {&set_, 1, false, 1, 321},    {&set_, 3, true, 1, 279},   {&set_, 3, true, 0, 416},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "dofs " << int(k.dofs) << " collinear " << k.collinear);
    double v = 0.5;
    const V3& s = k.collinear ? a : arc.start;
    const V3& x = k.collinear ? b : arc.aux;
    const V3& e = k.collinear ? c : arc.end;
    EXPECT_EQ(RML_CalcCircularMaxVelocityBasedOnAccelerations(k.set, k.dofs, s.data(), u.data(), zero_.data(),
                                                              s.data(), x.data(), e.data(), e.data(), u.data(),
                                                              zero_.data(), &limits_, k.bothEnds, &v, tol_),
              k.code);
    EXPECT_TRUE(std::isfinite(v));
    // Collinear points give 279 in the mode for both ends, but in the mode for the start alone
    // they end as an ordinary 416. A 416 comes with a written velocity, so there only finiteness
    // is required; the other codes must leave the 0.5 in place.
    if (k.code != 416) {
      EXPECT_EQ(v, 0.5);
    }
  }
}

// A straight move along u from the origin, in the xy plane or tilted.
struct LineMove {
  // u and n are unit vectors at right angles, along and across the line. The start is (1, 2, 0),
  // or the tilted image of (1, 2, 3), so a mix-up of positions and directions would show in the
  // results.
  V3 u, n, start, end;
  static LineMove Make(double length, bool tilted) {
    const V3 u = tilted ? Tilt({0.6, 0.8, 0}) : V3{0.6, 0.8, 0};
    const V3 n = tilted ? Tilt({-0.8, 0.6, 0}) : V3{-0.8, 0.6, 0};
    const V3 start = tilted ? Tilt({1, 2, 3}) : V3{1, 2, 0};
    return {u, n, start, Plus(start, Scaled(u, length))};
  }
};

TEST_F(GeneratorSearch, TargetAdjustmentLowersOnlyWhatCannotBeReached) {
  struct Case {
    const char* what;
    // Speeds along the line, v0 at its start and V wanted at its end. A negative v0 moves away
    // from the end, and V = 0 leaves nothing that could be lowered, which is reported as 1066 when
    // the stop is out of reach.
    double length, v0, V;
    AXO_Result code;  // 0 with `lowered` telling whether the vector changed
    bool lowered;
  } cases[] = {
      {"reachable at once", 0.5, 0.2, 0.3, 0, false},
      {"too fast for a short line", 0.01, 0.1, 1.0, 0, true},
      {"starts backwards", 0.005, -0.5, 1.5, 417, false},
      {"no target velocity", 0.0005, 1.0, 0.0, 1066, false},
      {"cannot settle", 0.01, 0.5, 0.2, 420, false},
  };
  for (bool tilted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (tilted ? " tilted" : ""));
      const LineMove line = LineMove::Make(c.length, tilted);
      const V3 v0 = Scaled(line.u, c.v0), given = Scaled(line.u, c.V);
      V3 vT = given;
      CountFromHere();
      const AXO_Result code = RML_AdjustTargetVelocityByReflexxes(&set_, 1, 3, line.start.data(), v0.data(),
                                                                  zero_.data(), line.start.data(), line.end.data(),
                                                                  line.end.data(), vT.data(), &limits_, tol_);
      EXPECT_EQ(code, c.code);
      // One plan for the velocity as given, then at most nine for the halving.
      EXPECT_LE(Plans(), 10u);
      if (!c.lowered) {
        EXPECT_EQ(vT, given);
        continue;
      }
      // A lowered velocity must still point along the line, be slower than asked but not zero, and
      // be reachable when planned afresh from the same start state.
      const double w = Norm(vT);
      EXPECT_GT(w, 0.0);
      EXPECT_LT(w, c.V);
      planning_test::ExpectNear(vT.data(), Scaled(line.u, w), 3, 1e-12);
      EXPECT_TRUE(RecordReachable(3, 1, line.start, v0, zero_, line.start, line.end, line.end, vT));
    }
  }
}

TEST_F(GeneratorSearch, TargetAdjustmentSettlesTheCurrentAccelerationFirst) {
  // A line too short for anything but the current speed: the settling speed
  // (raised by p^2/2J when accelerating, lowered by p^2/2J + 0.001 when
  // braking) decides whether the target velocity can be searched at all.
  limits_.maxJerk = 1.0;
  struct Case {
    double p, V;
    bool refused;
  } cases[] = {{0.5, 0.4, true}, {0.0, 0.4, false}, {-0.5, 0.2, false}, {0.0, 0.2, true}};
  // With v0 = 0.3 and a jerk limit of 1, p = 0.5 settles at 0.3 + 0.125 = 0.425, above the wanted
  // 0.4, and is refused. p = -0.5 settles at 0.3 - 0.125 - 0.001 = 0.174, below 0.2, and is let
  // through. With p = 0 the speed stays near 0.3, which suits 0.4 but not 0.2.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p " << c.p << " V " << c.V);
    const LineMove line = LineMove::Make(0.002, false);
    const V3 v0 = Scaled(line.u, 0.3), a0 = Scaled(line.u, c.p);
    V3 vT = Scaled(line.u, c.V);
    const AXO_Result code = RML_AdjustTargetVelocityByReflexxes(&set_, 1, 3, line.start.data(), v0.data(), a0.data(),
                                                                line.start.data(), line.end.data(), line.end.data(),
                                                                vT.data(), &limits_, tol_);
    if (c.refused) {
      EXPECT_EQ(code, 420u);
    } else {
      // The line is only 0.002 long, so the search that follows may succeed or fail in other ways;
      // what matters here is that the settling check did not stop it.
      EXPECT_NE(code, 420u);
    }
  }
}

TEST_F(GeneratorSearch, TargetAdjustmentOnArcsAndBadArguments) {
  for (bool tilted : {false, true}) {
    const ArcMove arc = ArcMove::Make(kPi / 2, tilted);
    V3 vT = Scaled(arc.endDir, 1.0);
    const V3 given = vT;
    const AXO_Result code = RML_AdjustTargetVelocityByReflexxes(
        &set_, 2, arc.dofs, arc.start.data(), zero_.data(), zero_.data(), arc.start.data(), arc.aux.data(),
        arc.end.data(), vT.data(), &limits_, tol_);
    // Whether a quarter circle can be entered from rest at this target speed is left open. The
    // test fixes what must hold either way: finite numbers, and an unchanged target velocity on
    // failure.
    EXPECT_TRUE(code == 0 || code == 416) << code;
    for (double x : vT) EXPECT_TRUE(std::isfinite(x));
    if (code != 0) {
      EXPECT_EQ(vT, given);
    }
  }
  const LineMove line = LineMove::Make(0.01, false);
  // A copy that shares the generator with set_ but points to an input record for two DOFs. The
  // record lives on the stack, so the copy must never go to RML_FreeReflexxesHelper; set_ keeps
  // its own record, and TearDown releases that one.
  tagAxoReflexxesHelper small = set_;
  RMLPositionInputParameters twoDofs(2);
  small.input = &twoDofs;
  struct Case {
    tagAxoReflexxesHelper* set;
    std::uint8_t dofs;
    std::uint32_t type;
    bool missing;
    AXO_Result code;
  } cases[] = {{nullptr, 3, 1, false, 1043}, {&set_, 0, 1, false, 1043}, {&set_, 4, 1, false, 1043},
               {&small, 3, 1, false, 1056},  {&set_, 3, 7, false, 309},   {&set_, 3, 1, true, 257},
               {&set_, 3, 2, false, 1072}};  // an "arc" along a line: no circle
  for (const Case& c : cases) {
    V3 vT = Scaled(line.u, 1.0);
    EXPECT_EQ(RML_AdjustTargetVelocityByReflexxes(c.set, c.type, c.dofs, line.start.data(), zero_.data(),
                                                  c.missing ? nullptr : zero_.data(), line.start.data(),
                                                  line.end.data(), line.end.data(), vT.data(), &limits_, tol_),
              c.code);
    EXPECT_EQ(vT, Scaled(line.u, 1.0));
  }
}

TEST_F(GeneratorSearch, InitialAdjustmentInBothModes) {
  // Too fast to stop at the end of a short line; entered straight (the
  // state is planned as given) or out of a curve (replanned per speed).
  for (bool tilted : {false, true}) {
    for (double curvature : {0.0, 0.5}) {
      SCOPED_TRACE(testing::Message() << "curvature " << curvature << (tilted ? " tilted" : ""));
      const LineMove line = LineMove::Make(0.05, tilted);
      const V3 k = Scaled(line.n, curvature);
      // At speed 1 the acceleration equals the curvature vector k, because a = k * speed * speed.
      // The adjusted state has to keep this relation, so halving the speed would leave a quarter
      // of the acceleration.
      V3 v = Scaled(line.u, 1.0), a = k;
      CountFromHere();
      const AXO_Result code = RML_AdjustInitialVelocityByReflexxes(
          &set_, 1, 3, line.start.data(), v.data(), a.data(), k.data(), line.start.data(), line.end.data(),
          line.end.data(), zero_.data(), nullptr, &limits_, tol_);
      EXPECT_LE(Plans(), 10u);
      ASSERT_EQ(code, 0u);
      const double w = Norm(v);
      EXPECT_GT(w, 0.0);
      EXPECT_LT(w, 1.0);
      planning_test::ExpectNear(v.data(), Scaled(line.u, w), 3, 1e-12);
      planning_test::ExpectNear(a.data(), Scaled(k, w * w), 3, 1e-12);
      // The adjusted state is planned again as it stands with a target velocity of zero, so it
      // must be able to stop at the end of the line.
      EXPECT_TRUE(RecordReachable(3, 1, line.start, v, a, line.start, line.end, line.end, zero_));
    }
  }
}

TEST_F(GeneratorSearch, FailedInitialAdjustmentsLeaveTheCallersState) {
  const LineMove line = LineMove::Make(0.05, false);
  // The move lies in the xy plane and so does k, while this vector points along the third axis. No
  // speed on the given curvature produces such an acceleration.
  const V3 k = Scaled(line.n, 0.5), across{0, 0, 0.5};
  tagAxoReflexxesHelper small = set_;
  RMLPositionInputParameters twoDofs(2);
  small.input = &twoDofs;
  struct Case {
    const char* what;
    tagAxoReflexxesHelper* set;
    std::uint8_t dofs;
    double length, speed;
    V3 acceleration;
    double targetSpeed;
    AXO_Result code;
    // Exact plan counts show how far a call got. 0 means the arguments were refused before
    // planning, and 1 that the state as given was tried and no halving followed. 10 means nine
    // halvings came after it: speeds from 0 to 1 give eps = 0.001. Between 0.999 and 1.0 the gap
    // is 0.001, eps is 1, and nothing is halved.
    std::uint64_t plans;
  } cases[] = {
      // A line of no length cannot be left forwards at any speed: every
      // speed of the halving is tried and fails.
      {"nothing reachable, replanned", &set_, 3, 0.0, 1.0, k, 0.0, 416, 10},
      {"nothing reachable, as given", &set_, 3, 0.0, 1.0, zero_, 0.0, 416, 10},
      {"acceleration off the curvature", &set_, 3, 0.05, 1.0, across, 0.0, 1057, 1},
      {"no current velocity", &set_, 3, 0.0001, 0.0, zero_, 1.0, 1066, 1},
      {"interval too small", &set_, 3, 0.0, 1.0, zero_, 0.999, 416, 1},
      {"no set", nullptr, 3, 0.05, 1.0, k, 0.0, 1044, 0},
      {"too many DOFs", &set_, 4, 0.05, 1.0, k, 0.0, 1044, 0},
      {"record too small", &small, 3, 0.05, 1.0, k, 0.0, 1056, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const V3 end = Plus(line.start, Scaled(line.u, c.length));
    const V3 v0 = Scaled(line.u, c.speed), vT = Scaled(line.u, c.targetSpeed);
    V3 v = v0, a = c.acceleration;
    CountFromHere();
    EXPECT_EQ(RML_AdjustInitialVelocityByReflexxes(c.set, 1, c.dofs, line.start.data(), v.data(), a.data(),
                                                   k.data(), line.start.data(), end.data(), end.data(), vT.data(),
                                                   nullptr, &limits_, tol_),
              c.code);
    EXPECT_EQ(Plans(), c.plans);
    // Exact comparison on purpose: speeds tried during the halving must not leak into the caller's
    // vectors, not even as a rounding difference.
    EXPECT_EQ(v, v0);
    EXPECT_EQ(a, c.acceleration);
  }
}

TEST_F(GeneratorSearch, InitialAdjustmentOnArcs) {
  for (bool tilted : {false, true}) {
    SCOPED_TRACE(tilted ? "tilted" : "xy");
    const ArcMove arc = ArcMove::Make(kPi / 2, tilted);
    const double speed = 1.0;
    // The start state obeys a = curvature * speed * speed on the unit circle, so it is one that
    // the arc itself could have produced. The target is a stop at the end of the arc.
    V3 v = Scaled(arc.startDir, speed), a = Scaled(arc.startCurv, speed * speed);
    const V3 v0 = v, a0 = a;
    const AXO_Result code = RML_AdjustInitialVelocityByReflexxes(
        &set_, 2, arc.dofs, arc.start.data(), v.data(), a.data(), arc.startCurv.data(), arc.start.data(),
        arc.aux.data(), arc.end.data(), zero_.data(), nullptr, &limits_, tol_);
    EXPECT_TRUE(code == 0 || code == 416) << code;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(v[i]) && std::isfinite(a[i]));
    if (code != 0) {
      EXPECT_EQ(v, v0);
      EXPECT_EQ(a, a0);
    } else {
      // The adjustment may lower the speed or keep it, but never raise it. Equality is allowed,
      // since the given state may already be reachable.
      EXPECT_LE(Norm(v), speed);
    }
  }
}

}  // namespace
