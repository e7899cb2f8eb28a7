// The planning functions run in the motion cycle: none may touch the heap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "calculate_helper.h"
#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/planning/rml_limits.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine/planning/rml_velocity_search.h"
#include "motion_engine/planning/route_builder.h"
#include "motion_engine/planning/route_math.h"
#include "planning/path_data_processor.h"
#include "qel_test_support/counting_allocator.h"

namespace {

// Everything that allocates by design is built before the count is read; after that each call may
// do what it likes as long as the count stands still. The computed values are not checked here, so
// a wrong result does not fail this test.
TEST(PlanningAllocation, NoFunctionAllocates) {
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  for (unsigned i = 0; i < 3; ++i) in.selection[i] = true;
  // In x and y the points a, b and c lie on the unit circle about the origin, a half turn from (1,
  // 0) over (0, 1) to (-1, 0). Their z rises from 0.1 to 0.3, so the pass with d = 3 gets a tilted
  // plane instead of the flat case again.
  const double a[3] = {1, 0, 0.1}, b[3] = {0, 1, 0.2}, c[3] = {-1, 0, 0.3}, p[3] = {0.5, 0.5, 0};
  const AxoConstraints limits{1, 2, 3};
  const AxoPositionLimits box[3] = {{0.9, -2}, {2, -2}, {2, -2}};
  double o1[3], o2[3], o3[3], o4[3], m[9], r;
  std::int32_t flag;
  std::uint8_t on;
  std::int32_t kit = -105;
  const std::size_t before = qel_test::AllocationCount();
  // Without this check a program whose allocations are not counted would compare 0 with 0 at the
  // end and pass.
  ASSERT_GT(before, 0u) << "the records above allocate: the counter must have seen them";
  for (std::uint8_t d : {2, 3}) {
    RML_ComputeCircleCenterAndRadius(d, a, b, c, o1, &r);
    RML_CartToCylinderCoordinates_BorderSpec(d, a, b, c, p, p, p, o1, o2, o3, o4);
    RML_CylinderToCartCoordinates_BorderSpec(d, a, b, c, o1, o2, o3, o1, o2, o3, o4);
    RML_CartToCylinderCoordinates_Constrains(d, &limits, 2, o1, o2, o3);
    // flag has no value until this call receives its address; the calls below take it by value, so
    // this one must stay ahead of them.
    RML_IsCircleSegmentClockwiseFrom3Points(d, a, b, c, &flag);
    RML_ComputeCircleSegmentCenterPosition(d, a, b, c, o1);
    RML_ComputeCircleSegmentCenterPosition2(d, a, c, o4, flag, o1);
    RML_Rotate_Vector_To_Circle_Segment_Point(d, o4, a, b, flag, p, o1);
    // m is filled here for the rotations and transforms that follow, so it too has to come before
    // them.
    RML_Compute_PCS_to_PCSBasisRotation_Matrix(d, a, b, m);
    RML_Rotate_PCS_to_PCSBasisRotation(d, m, &in);
    RML_Rotate_PCSBasisRotation_to_PCS(d, m, &out);
    RML_Transform_ACS_to_PCS(d, a, b, c, p, m, o1, o2, o3);
    RML_Transform_PCS_to_ACS(d, a, b, c, p, m, o1, o2, o3);
    RML_Transform_Pos_ACS_to_PCS(d, a, p, m, o1);
    RML_Limits_CheckLinear(d, a, p, box);
    RML_Limits_CheckCircular(d, a, b, c, box);
    RML_ScaleVectortoFitMaximumDims(d, a, o1);
    RML_Rotate_Vector_Via_Direction(d, a, b, 2, o1);
  }
  // These take no dimension argument, so one call each outside the loop is enough.
  RML_3D_RotMatrixFromRPYAnglesInRad(0.1, 0.2, 0.3, m);
  InvRotMatrixTimesVector3D(m, a, o1);
  RML_3D_IsPointBelongsToCircleSegment2(p, a, c, 1, &on);
  RML_ErrorMappingFromReflexxesToQEL(kit);
  calculate_helper::_CircleSegmentDirectionVectorAtPoint({1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(qel_test::AllocationCount(), before);
}

// The kernel repeats the corner optimisation on the same three targets with
// smaller distances: after the first run the lists keep their capacity.
TEST(PlanningAllocation, RepeatedCornerOptimisationReusesItsLists) {
  // Builds one target; the braces zero every field that is not set here, so the corners differ
  // only in position, auxiliary point and movement type.
  const auto target = [](double x, double y, std::uint32_t type, double ax, double ay) {
    _AXOM_TARGET_POSITION_DATA t{};
    const double pos[3] = {x, y, 0}, aux[3] = {ax, ay, 0};
    std::memcpy(t.position, pos, sizeof pos);
    std::memcpy(t.auxPoint, aux, sizeof aux);
    t.movementType = type;
    return t;
  };
  // A straight corner and a corner between a line and an arc.
  const _AXOM_TARGET_POSITION_DATA corners[2][3] = {
      {target(0, 0, 1, 0, 0), target(10, 0, 1, 0, 0), target(10, 10, 1, 0, 0)},
      {target(0, 0, 1, 0, 0), target(10, 0, 1, 0, 0),
       target(20, 10, 2, 20 - 10 * std::sqrt(0.5), 10 * std::sqrt(0.5))}};
  // Both corners turn by 90 degrees at (10, 0). The arc of the second has its centre at (20, 0)
  // and radius 10: its auxiliary point is about (12.93, 7.07), and it leaves (10, 0) straight
  // along y.
  for (const auto& c : corners) {
    CPathDataProcessor p;
    p.Reset();
    p.PushTargetsForOptimizing(3, c[0], c[1], c[2]);
    // The warm-up runs both optimisation types at distance 2, larger than any distance used below,
    // so that the lists have grown before the count is read. A type left out here could grow them
    // later and fail the test.
    for (std::uint32_t type : {0u, 1u}) {
      ASSERT_EQ(p.SetupSettings(2, 2, static_cast<AXOM_EnOptimizationType>(type)), 0u);
      ASSERT_EQ(p.DoOptimizeTargets(), 0u);
    }
    const std::size_t before = qel_test::AllocationCount();
    for (double d : {1.5, 1.0, 0.5, 0.25}) {
      for (std::uint32_t type : {0u, 1u}) {
        ASSERT_EQ(p.SetupSettings(d, d, static_cast<AXOM_EnOptimizationType>(type)), 0u);
        ASSERT_EQ(p.DoOptimizeTargets(), 0u);
        unsigned id = 0, n = 0;
        _AXOM_TARGET_POSITION_DATA t;
        ASSERT_EQ(p.EnumOptimizedTargetsID(id), 0u);
        ASSERT_EQ(p.EnumOptimizedTargetsAmount(id, n), 0u);
        // The three pushed targets come back as four.
        ASSERT_EQ(n, 4u);
        ASSERT_EQ(p.EnumOptimizedTargetsReset(id), 0u);
        // The body is empty on purpose: the walk itself is what is measured, and it stops at the
        // first non-zero return.
        while (p.EnumOptimizedTargetsNext(id, t) == 0) {
        }
      }
    }
    EXPECT_EQ(qel_test::AllocationCount(), before);
  }
}

// Routes, plans, iterators and measurements live in fixed storage: once a
// builder exists, nothing touches the heap.
TEST(RouteAllocation, PlansRoutesAndSamplingStayOffTheHeap) {
  qel::axo::Route1DProc builder(0.001);
  const qel::axo::Constraints limits{1.0, 2.0, 10.0};
  const std::size_t before = qel_test::AllocationCount();
  ASSERT_GT(before, 0u) << "the builder's generators allocate: the counter must have seen them";
  // The later rounds use a builder that has already served routes, so an allocation that shows
  // only on reuse is caught as well.
  for (int i = 0; i < 3; ++i) {
    auto to_pos = builder.BuildRouteToPos({0, 0, 0}, {10, 2, 0}, limits, 0);  // with the join
    ASSERT_TRUE(to_pos);
    auto to_vel = builder.BuildRouteToVel({0, 0, 0}, {0, 1, 0}, limits, 0);
    ASSERT_TRUE(to_vel);
    // A refused route is counted too: slowing from 5 to 1 at 10 needs at least (25 - 1) / 20 = 1.2
    // units even without a jerk limit, and only 0.01 is there.
    EXPECT_FALSE(builder.BuildRouteToPos({0, 5, 0}, {0.01, 1, 0}, {10, 10, 100}, 0));
    qel::axo::Route1D copy = *to_pos;
    EXPECT_TRUE(copy.IsValid());
    auto it = qel::axo::Route1D::Iterator::Create(copy, 0.001, 0.0);
    ASSERT_TRUE(it);
    EXPECT_TRUE(it->StateAtTime(0.5, true));
    // A time before the start must be refused, again without an allocation.
    EXPECT_FALSE(it->StateAtTime(-1.0, false));
    const auto m = qel::axo::math::CalculateMaxAccJerkBasedOnBuiltPolynoms(1.0, 10.0, *to_pos);
    EXPECT_GT(m.first, 0.0);
  }
  EXPECT_EQ(qel_test::AllocationCount(), before);
}

// The helper is created before the count is read and freed after the last comparison, so neither
// step is measured. The checks in between are EXPECTs, which let a failing run still reach the
// free.
TEST(PlanningAllocation, ReachabilityTestsDoNotAllocate) {
  tagAxoReflexxesHelper set{};
  ASSERT_EQ(RML_CreateReflexxesHelper(&set, 0.001), 0u);
  const double p[3] = {0, 0, 0}, v[3] = {0, 0, 0}, target[3] = {3, 4, 0};
  const AxoConstraints limits{1, 1, 1};
  RMLVelocityRangeCalculator::OvershootingSpec spec{};
  const std::uint8_t dofs = 3;
  const double tol = 0.01, cycle = 0.001;
  const std::int32_t skip = 0;
  const std::size_t before = qel_test::AllocationCount();
  // A line of length 5 from rest to rest. The test never fills the helper's input and output
  // itself, and the next three calls take them as they are after this one.
  EXPECT_EQ(RML_IsLinearTrajectoryReacheable(&set, 3, p, v, v, target, v, &limits, tol), 1);
  EXPECT_TRUE(RML_IsTrajectoryReacheableByReflexxes(dofs, cycle, *set.kit, set.flags, *set.input, set.output, tol));
  RML_CheckDeviationExcess(dofs, tol, skip, *set.input, *set.output, &spec);
  RMLVelocityRangeCalculator::CheckWhetherAnOvershootingWillHappen(*set.input, *set.output, skip, &spec);
  // Arcs, in the plane and in space, directly and through the set form.
  const double a[3] = {1, 0, 0.5}, b[3] = {0, 1, 0.5}, c[3] = {-1, 0, 0.5}, vc[3] = {0, -0.5, 0};
  // A half turn of the unit circle at height 0.5, from rest at a to c. The end velocity vc = (0,
  // -0.5, 0) is tangential there, in the direction of travel over b.
  for (std::uint8_t d : {2, 3}) {
    EXPECT_EQ(RML_IsCircularTrajectoryReacheable(&set, d, a, b, c, a, v, v, c, vc, &limits, tol), 1);
    EXPECT_EQ(RML_IsTrajectoryReacheableByReflexxes(&set, d, 2, a, v, v, a, b, c, c, vc, &limits, tol), 1);
    // The same overload with 1 in place of 2 goes with the straight move from p to target.
    EXPECT_EQ(RML_IsTrajectoryReacheableByReflexxes(&set, d, 1, p, v, v, a, b, c, target, v, &limits, tol), 1);
  }
  EXPECT_EQ(qel_test::AllocationCount(), before);
  RML_FreeReflexxesHelper(&set);
}

TEST(PlanningAllocation, RmlPositionDoesNotAllocate) {
  RmlPosition gen(3, 0.001);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  RMLVelocityOutputParameters sample(3);
  RMLPositionFlags flags;
  in.selection.Set(true);
  in.max_velocity.Set(1.0);
  in.max_acceleration.Set(1.0);
  in.max_jerk.Set(1.0);
  in.target_position[0] = 10.0;
  const std::size_t before = qel_test::AllocationCount();
  // The target velocities lie on either side of max_velocity = 1.
  for (double vT : {2.0, 0.5}) {  // with and without a velocity phase
    in.target_velocity[0] = vT;
    EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, flags), 0);
    EXPECT_GE(gen.GetNextStateOfMotionAtTime(1.0, &out), 0);
  }
  // The loop ended with 0.5, so the plan is made again with 2: the velocity generator is sampled
  // directly next and needs a plan that has a velocity phase.
  in.target_velocity[0] = 2.0;
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, flags), 0);
  EXPECT_GE(gen.GetVelocityGenerator().GetNextStateOfMotionAtTime(1.0, &sample), 0);
  EXPECT_EQ(qel_test::AllocationCount(), before);
}

TEST(PlanningAllocation, VelocitySearchesAndAdjustmentsDoNotAllocate) {
  tagAxoReflexxesHelper set{};
  ASSERT_EQ(RML_CreateReflexxesHelper(&set, 0.001), 0u);
  const AxoConstraints limits{1, 10, 100};
  const double zero[3] = {0, 0, 0}, u[3] = {1, 0, 0}, k[3] = {0, 0.5, 0}, end[3] = {0.02, 0, 0};
  // A quarter of the unit circle from s over x, at 45 degrees, to e. ds and de are the unit
  // tangents at its ends, and ks and ke point from the ends to the centre with length 1, the
  // curvature of radius 1.
  const double s[3] = {1, 0, 0}, x[3] = {std::sqrt(0.5), std::sqrt(0.5), 0}, e[3] = {0, 1, 0};
  const double ds[3] = {0, 1, 0}, de[3] = {-1, 0, 0}, ks[3] = {-1, 0, 0}, ke[3] = {0, -1, 0};
  const std::size_t before = qel_test::AllocationCount();
  double w = 0.8;
  RML_FindMaxVelocityForKnownInitials(&set, 3, 1, zero, u, k, zero, end, end, end, u, &limits, &w, 0.01);
  for (std::uint8_t both : {0, 1}) {
    // w is passed by address and may come back changed, so it is set again before each search to
    // give them all the same start.
    w = 0.8;
    RML_CalcLinearMaxVelocityBasedOnAccelerations(&set, 3, zero, u, k, end, u, k, &limits, both, &w, 0.01);
    w = 0.8;
    RML_CalcCircularMaxVelocityBasedOnAccelerations(&set, 3, s, ds, ks, s, x, e, e, de, ke, &limits, both, &w, 0.01);
  }
  // These are not const because the adjustments below work on them in place.
  double vT[3] = {1, 0, 0}, v[3] = {1, 0, 0}, a[3] = {0, 0.5, 0}, p[3] = {0.02, 0, 0};
  const double v0[3] = {0.1, 0, 0};
  RML_AdjustTargetVelocityByReflexxes(&set, 1, 3, zero, v0, zero, zero, end, end, vT, &limits, 0.01);
  RML_AdjustInitialVelocityByReflexxes(&set, 1, 3, zero, v, a, k, zero, end, end, zero, nullptr, &limits, 0.01);
  RML_AdjustTargetPositionViaDistance(3, 1, zero, nullptr, p, 0.01);
  // p carries over from the linear adjustment above, so this arc form, with x as its auxiliary
  // point, starts from whatever that call left.
  RML_AdjustTargetPositionViaDistance(3, 2, s, x, p, 0.01);
  double d = 0;
  CalculateCornerDistance(&set, x, d);
  // The comparison must stay ahead of the free, so that only the searches and adjustments are
  // judged.
  EXPECT_EQ(qel_test::AllocationCount(), before);
  RML_FreeReflexxesHelper(&set);
}

}  // namespace
