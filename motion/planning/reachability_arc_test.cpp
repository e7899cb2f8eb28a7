// Frame of a plan, the arc test and the dispatcher over movement types.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "host_os/qel_osal.h"
#include "motion_engine/planning/rml_reachability.h"
#include "rml_reachability_internal.h"
#include "test_support.h"

namespace {

using V3 = std::array<double, 3>;
using planning_test::kPi;

// A rotation tilting the xy plane about two axes, and a shift, so that the
// 3-D arcs lie in no coordinate plane.
V3 TiltPoint(const V3& p, bool shift = true) {
  const double a = 0.7, b = -0.4;
  const V3 rx{p[0], std::cos(a) * p[1] - std::sin(a) * p[2], std::sin(a) * p[1] + std::cos(a) * p[2]};
  const V3 ry{std::cos(b) * rx[0] + std::sin(b) * rx[2], rx[1], -std::sin(b) * rx[0] + std::cos(b) * rx[2]};
  if (!shift) return ry;
  return {ry[0] + 1.5, ry[1] - 2.0, ry[2] + 0.25};
}

// An arc of the unit circle turning counter-clockwise from angle 0 to `sweep`.
struct ArcPath {
  std::uint8_t dofs;
  V3 start, aux, end;
  V3 endTangent;  // unit direction of travel at the end
  V3 centre;

  static ArcPath Planar(double sweep) {
    return {2,
            {1, 0, 0},
            {std::cos(sweep / 2), std::sin(sweep / 2), 0},
            {std::cos(sweep), std::sin(sweep), 0},
            {-std::sin(sweep), std::cos(sweep), 0},
            {0, 0, 0}};
  }
  static ArcPath Tilted(double sweep) {
    const ArcPath p = Planar(sweep);
    return {3, TiltPoint(p.start), TiltPoint(p.aux), TiltPoint(p.end), TiltPoint(p.endTangent, false), TiltPoint(p.centre)};
  }
};

V3 ScaleBy(const V3& v, double k) { return {v[0] * k, v[1] * k, v[2] * k}; }

class ArcReachability : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RML_CreateReflexxesHelper(&set_, 0.001), 0u); }
  void TearDown() override { RML_FreeReflexxesHelper(&set_); }

  // From rest at the arc's start to its end with the given target velocity.
  std::int32_t Circular(const ArcPath& arc, const V3& vT, double tol = 0.01) {
    return RML_IsCircularTrajectoryReacheable(&set_, arc.dofs, arc.start.data(), arc.aux.data(), arc.end.data(),
                                              arc.start.data(), zero_.data(), zero_.data(), arc.end.data(),
                                              vT.data(), &limits_, tol);
  }
  std::int32_t Dispatch(std::uint32_t type, const ArcPath& arc, const V3& vT, const double* aux) {
    return RML_IsTrajectoryReacheableByReflexxes(&set_, arc.dofs, type, arc.start.data(), zero_.data(),
                                                 zero_.data(), arc.start.data(), aux, arc.end.data(),
                                                 arc.end.data(), vT.data(), &limits_, 0.01);
  }

  tagAxoReflexxesHelper set_{};
  V3 zero_{0, 0, 0};
  // On the unit circle: angular velocity limit 1, angular acceleration limit
  // 5/6 (jerk 5 shared with the turning).
  AxoConstraints limits_{1.0, 10.0, 5.0};
};

struct ArcCase {
  const char* name;
  ArcPath arc;
  double sweep;
  bool longEnoughForFullSpeed;
};

class ArcShapes : public ArcReachability, public ::testing::WithParamInterface<ArcCase> {};

TEST_P(ArcShapes, ReachableAlongTheCircleOnly) {
  const ArcCase& c = GetParam();
  const ArcPath& arc = c.arc;
  EXPECT_EQ(Circular(arc, zero_), 1);
  // Planned in the arc's angle, distance from the centre and height.
  const RMLPositionInputParameters& in = *set_.input;
  // The angle runs either way, as the circle's frame turns.
  const double angle = in.target_position[0] - in.current_position[0];
  EXPECT_NEAR(std::fabs(angle), c.sweep, 1e-9);
  EXPECT_NEAR(in.current_position[1], 1.0, 1e-9);
  EXPECT_NEAR(in.target_position[1], 1.0, 1e-9);

  EXPECT_EQ(Circular(arc, ScaleBy(arc.endTangent, 0.5)), 1);
  EXPECT_NEAR(in.target_velocity[0], std::copysign(0.5, angle), 1e-9);
  EXPECT_NEAR(in.target_velocity[1], 0.0, 1e-9);

  // Leaving the circle at the end: the distance from the centre must first
  // move away from its value, which the deviation check refuses.
  V3 outwards = ScaleBy(arc.endTangent, 0.5);
  for (int i = 0; i < 3; ++i) outwards[i] += 0.3 * (arc.end[i] - arc.centre[i]);
  EXPECT_EQ(Circular(arc, outwards), 0);

  // Faster than the arc allows: refused beyond 1e-8, clipped within it.
  EXPECT_EQ(Circular(arc, ScaleBy(arc.endTangent, 1.0 + 2e-8)), 0);
  EXPECT_EQ(Circular(arc, ScaleBy(arc.endTangent, 1.0 + 0.5e-8)), c.longEnoughForFullSpeed ? 1 : 0);
  EXPECT_LE(std::fabs(in.target_velocity[0]), in.max_velocity[0]);

  // Target velocities of at most 1e-8 are planned as a stop.
  EXPECT_EQ(Circular(arc, ScaleBy(arc.endTangent, 1e-9)), 1);
  EXPECT_EQ(in.target_velocity[0], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Arcs, ArcShapes,
                         ::testing::Values(ArcCase{"HalfPlanar", ArcPath::Planar(kPi), kPi, true},
                                           ArcCase{"QuarterPlanar", ArcPath::Planar(kPi / 2), kPi / 2, true},
                                           ArcCase{"SixteenthPlanar", ArcPath::Planar(kPi / 8), kPi / 8, false},
                                           ArcCase{"HalfTilted", ArcPath::Tilted(kPi), kPi, true},
                                           ArcCase{"QuarterTilted", ArcPath::Tilted(kPi / 2), kPi / 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArcReachability, ShortArcsAndOvershootsAreNotReachable) {
  const ArcPath arc = ArcPath::Planar(kPi / 2);
  limits_ = {1e3, 1e6, 1e9};
  const ArcPath tiny = ArcPath::Planar(1e-3);
  EXPECT_EQ(Circular(tiny, zero_), 0);  // over within one cycle
  limits_ = {1.0, 1.0, 1.0};
  EXPECT_EQ(Circular(tiny, ScaleBy(tiny.endTangent, 0.9)), 0);  // must pass the end and come back
  EXPECT_EQ(Circular(arc, zero_), 1);
}

TEST_F(ArcReachability, BadInputIsNotReachableAndNotPlanned) {
  const ArcPath arc = ArcPath::Tilted(kPi / 2);
  set_.output->new_position[0] = 123.0;
  const double* s = arc.start.data();
  const double* e = arc.end.data();
  const double* z = zero_.data();
  EXPECT_EQ(RML_IsCircularTrajectoryReacheable(nullptr, 3, s, arc.aux.data(), e, s, z, z, e, z, &limits_, 0.01), 0);
  for (std::uint8_t dofs : {0, 1, 4}) {
    EXPECT_EQ(RML_IsCircularTrajectoryReacheable(&set_, dofs, s, arc.aux.data(), e, s, z, z, e, z, &limits_, 0.01),
              0)
        << int(dofs);
  }
  EXPECT_EQ(RML_IsCircularTrajectoryReacheable(&set_, 3, s, nullptr, e, s, z, z, e, z, &limits_, 0.01), 0);
  EXPECT_EQ(RML_IsCircularTrajectoryReacheable(&set_, 3, s, arc.aux.data(), e, s, z, z, e, z, nullptr, 0.01), 0);
  // Collinear arc points give no circle.
  const ArcPath line{2, {0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {1, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(Circular(line, zero_), 0);
  // Non-finite points, states and limits never reach the generator.
  ArcPath bad = arc;
  bad.aux[2] = NAN;
  EXPECT_EQ(Circular(bad, zero_), 0);
  EXPECT_EQ(Circular(arc, {INFINITY, 0, 0}), 0);
  EXPECT_EQ(Circular(arc, zero_, NAN), 0);
  limits_.maxAcceleration = INFINITY;
  EXPECT_EQ(Circular(arc, zero_), 0);
  limits_ = {1.0, 1.0, 1.0};
  const V3 far{1.7e308, 1.7e308, 1.7e308};  // finite, but its distance from the centre is not
  EXPECT_EQ(RML_IsCircularTrajectoryReacheable(&set_, 3, s, arc.aux.data(), e, far.data(), z, z, e, z, &limits_,
                                               0.01),
            0);
  EXPECT_EQ(set_.output->new_position[0], 123.0);
}

TEST_F(ArcReachability, OnlyTheSetFormYields) {
  const ArcPath arc = ArcPath::Planar(kPi);
  const std::uint64_t before = QelOsalTestYieldCount();
  EXPECT_EQ(Circular(arc, zero_), 1);
  EXPECT_EQ(RML_IsLinearTrajectoryReacheable(&set_, 2, arc.start.data(), zero_.data(), zero_.data(),
                                             arc.end.data(), zero_.data(), &limits_, 0.01),
            1);
  EXPECT_EQ(QelOsalTestYieldCount(), before);
  std::uint64_t expected = before;
  for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u}) {
    Dispatch(type, arc, zero_, arc.aux.data());
    EXPECT_EQ(QelOsalTestYieldCount(), ++expected) << type;
  }
  EXPECT_EQ(RML_IsTrajectoryReacheableByReflexxes(nullptr, 2, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, 0.01),
            0);
  EXPECT_EQ(QelOsalTestYieldCount(), ++expected);
}

TEST_F(ArcReachability, SetFormDispatchesByMovementType) {
  const ArcPath arc = ArcPath::Planar(kPi);  // from (1, 0) to (-1, 0)
  const RMLPositionInputParameters& in = *set_.input;
  for (std::uint32_t type : {1u, 3u}) {
    // A line never reads the arc points, and is planned in its own basis.
    EXPECT_EQ(Dispatch(type, arc, zero_, nullptr), 1) << type;
    EXPECT_NEAR(in.target_position[0] - in.current_position[0], 2.0, 1e-12);
  }
  for (std::uint32_t type : {2u, 4u}) {
    EXPECT_EQ(Dispatch(type, arc, zero_, arc.aux.data()), 1) << type;
    EXPECT_NEAR(in.target_position[0] - in.current_position[0], kPi, 1e-12);
    EXPECT_EQ(Dispatch(type, arc, zero_, nullptr), 0) << type;
  }
  for (std::uint32_t type : {0u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(Dispatch(type, arc, zero_, arc.aux.data()), 0) << type;
}

// ---- Frame of a plan ----

TEST(TransformToReflexxesCS, LinesArcsAndRefusals) {
  RMLPositionInputParameters in(3);
  const double zero[3] = {0, 0, 0}, from[3] = {0, 0, 0}, to[3] = {3, 4, 0}, vT[3] = {0.3, 0.4, 0};
  const AxoConstraints limits{1, 2, 3};
  in.target_position[2] = 7.0;  // not the line's: left alone with 2 DOFs

  EXPECT_EQ(RML_TransformToReflexxesCS(2, 3, from, zero, zero, nullptr, nullptr, to, vT, &limits, &in), 0u);
  EXPECT_TRUE(in.selection[0] && in.selection[1]);
  EXPECT_FALSE(in.selection[2]);
  EXPECT_NEAR(in.target_position[0], 5.0, 1e-12);
  EXPECT_NEAR(in.target_position[1], 0.0, 1e-12);
  EXPECT_NEAR(in.target_velocity[0], 0.5, 1e-12);
  EXPECT_NEAR(in.target_velocity[1], 0.0, 1e-12);
  EXPECT_EQ(in.target_position[2], 7.0);
  EXPECT_EQ(in.max_velocity[1], 1.0);
  EXPECT_EQ(in.max_acceleration[0], 2.0);
  EXPECT_EQ(in.max_jerk[1], 3.0);

  // A quarter circle of radius 2 about (1, 1), tangent target velocity 1.
  const double a[3] = {3, 1, 0}, b[3] = {1 + std::sqrt(2.0), 1 + std::sqrt(2.0), 0}, c[3] = {1, 3, 0};
  const double vc[3] = {-1, 0, 0};
  EXPECT_EQ(RML_TransformToReflexxesCS(2, 2, a, zero, zero, a, b, c, vc, &limits, &in), 0u);
  EXPECT_NEAR(in.target_position[0] - in.current_position[0], kPi / 2, 1e-12);
  EXPECT_NEAR(in.current_position[1], 2.0, 1e-12);
  EXPECT_NEAR(in.target_velocity[0], 0.5, 1e-12);  // 1 along a radius of 2
  EXPECT_NEAR(in.max_velocity[0], 0.5, 1e-12);
  EXPECT_EQ(in.max_velocity[1], 1.0);

  struct Refusal {
    std::uint8_t dofs;
    std::uint32_t type;
    const double *start, *aux, *end;
    const AxoConstraints* limits;
    AXO_Result code;
  };
  const double collinear[3] = {-1, 1, 0}, near[3] = {3, 1 + 1e-6, 0}, centre[3] = {1, 1, 0};
  const Refusal refusals[] = {
      {2, 0, a, b, c, &limits, 309},         {2, 5, a, b, c, &limits, 309},
      {1, 2, a, b, c, &limits, 1071},        {4, 4, a, b, c, &limits, 257},  // more DOFs than the record
      {2, 2, a, centre, collinear, &limits, 1072},
      {2, 2, a, near, a, &limits, 1073},     // points within 1e-4: radius 0
      {2, 4, a, b, c, nullptr, 257},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(RML_TransformToReflexxesCS(r.dofs, r.type, a, zero, zero, r.start, r.aux, r.end, vc, r.limits, &in),
              r.code)
        << int(r.dofs) << " " << r.type;
  }
  // The current position on the circle's axis has no angle.
  EXPECT_EQ(RML_TransformToReflexxesCS(2, 2, centre, zero, zero, a, b, c, vc, &limits, &in), 1074u);
  EXPECT_EQ(RML_TransformToReflexxesCS(2, 2, a, zero, zero, a, b, c, vc, &limits, nullptr), 257u);
}

// ---- The state a plan ends in ----

TEST(ResidualRule, TheEndStateMayOnlyLieAlongTheTargetVelocity) {
  struct Case {
    const char* name;
    V3 residual, vT;
    bool accepted;
  };
  const double c99 = 0.995, c98 = 0.985;
  const Case cases[] = {
      {"none", {0, 0, 0}, {0, 0, 0}, true},
      {"below 1e-8", {5e-9, 5e-9, 0}, {0, 0, 0}, true},
      {"along", {1e-3, 0, 0}, {2, 0, 0}, true},
      {"against", {-1e-3, 0, 0}, {2, 0, 0}, true},
      {"cos 0.995", {c99 * 1e-3, std::sqrt(1 - c99 * c99) * 1e-3, 0}, {0.5, 0, 0}, true},
      {"cos 0.985", {c98 * 1e-3, std::sqrt(1 - c98 * c98) * 1e-3, 0}, {0.5, 0, 0}, false},
      {"across", {0, 0, 1e-3}, {0, 1, 0}, false},
      {"no velocity", {1e-3, 0, 0}, {0, 0, 0}, false},
      {"not a number", {NAN, 0, 0}, {1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const V3 reached{1, 2, 3};
    const V3 target{reached[0] + c.residual[0], reached[1] + c.residual[1], reached[2] + c.residual[2]};
    EXPECT_EQ(RML_ResidualFollowsTargetVelocity(3, target.data(), reached.data(), c.vT.data()), c.accepted)
        << c.name;
  }
  // Elements beyond the DOF count are stale values of the record: not read.
  const V3 target{1, 2, 9}, reached{1, 2, 0}, vT{1, 0, 0};
  EXPECT_TRUE(RML_ResidualFollowsTargetVelocity(2, target.data(), reached.data(), vT.data()));
  EXPECT_FALSE(RML_ResidualFollowsTargetVelocity(3, target.data(), reached.data(), vT.data()));
}

}  // namespace
