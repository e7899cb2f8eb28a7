/*
 * Checks the planning geometry against results worked out by hand, including the exact code of
 * each refusal. Outputs are mostly filled with a marker before a call, so the tests can tell
 * written elements from untouched ones and show that a refused call leaves its results alone.
 * Functions that take a DOF count choose between 2-D and 3-D variants, which have codes of their
 * own for missing pointers. The turning sense computed from three points is an input to the
 * middle, tangent and point-on-arc functions, and it must come from the same dimension. The tests
 * share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "motion_engine/planning/rml_geometry.h"
#include "planning/rml_geometry_variants.h"
#include "test_support.h"

using namespace planning_test;

namespace {

// In this order the points run counter-clockwise over the upper half of the unit circle, at 0, 90
// and 180 degrees. With z = 0 they serve the 2-D and 3-D functions alike. kA and kC are opposite,
// which matters wherever a plane has to be derived from the ends and the centre.
const P3 kA{1, 0, 0}, kB{0, 1, 0}, kC{-1, 0, 0};

TEST(CircleThroughThreePoints, UnitCircle2DAnd3D) {
  for (std::uint8_t dofs : {2, 3}) {
    P3 centre = Unset();
    double r = 0;
    ASSERT_EQ(RML_ComputeCircleCenterAndRadius(dofs, kA.data(), kB.data(), kC.data(), centre.data(), &r), 0u);
    ExpectNear(centre.data(), {0, 0, 0}, dofs, 1e-12);
    if (dofs == 2) {
      EXPECT_EQ(centre[2], kUnset) << "2-D must not write z";
    }
    EXPECT_NEAR(r, 1.0, 1e-12);
    std::int32_t flag = -1;
    ASSERT_EQ(RML_IsCircleSegmentClockwiseFrom3Points(dofs, kA.data(), kB.data(), kC.data(), &flag), 0u);
    // Despite the function's name, 1 stands for counter-clockwise.
    EXPECT_EQ(flag, 1);
  }
  P3 centre, x, y, z;
  double r = 0;
  ASSERT_EQ(RML_3D_ComputeCircleCenterFrameAndRadius(kA.data(), kB.data(), kC.data(), centre.data(), x.data(),
                                                     y.data(), z.data(), &r),
            0u);
  // The x axis points from the centre to kB and the y axis to kA, so right-handedness gives z = x
  // cross y = (0, 0, -1).
  ExpectNear(z.data(), {0, 0, -1}, 3, 1e-12);
  ExpectNear(x.data(), {0, 1, 0}, 3, 1e-12);
  ExpectNear(y.data(), {1, 0, 0}, 3, 1e-12);
  ASSERT_EQ(RML_2D_ComputeCircleCenterFrameAndRadius(kA.data(), kB.data(), kC.data(), centre.data(), x.data(),
                                                     y.data(), &r),
            0u);
  // The 2-D frame turns the other way: y points to kC here, but to kA in 3-D. The cylinder angle
  // of the same point therefore has opposite signs in the two dimensions.
  ExpectNear(y.data(), {-1, 0, 0}, 2, 1e-12);
  // Clockwise order gives flag 0.
  std::int32_t flag = -1;
  ASSERT_EQ(RML_IsCircleSegmentClockwiseFrom3Points(2, kC.data(), kB.data(), kA.data(), &flag), 0u);
  EXPECT_EQ(flag, 0);
}

TEST(CircleThroughThreePoints, CoincidentPointsGiveRadiusZeroAtA) {
  // The points are only 5e-5 apart, which counts as one point. That is a success with radius 0,
  // unlike the repeated points of the next test, where the third point lies far away.
  const P3 a{5, 5, 0}, b{5 + 5e-5, 5, 0}, c{5, 5 - 5e-5, 0};
  P3 centre = Unset();
  double r = -1;
  ASSERT_EQ(RML_ComputeCircleCenterAndRadius(2, a.data(), b.data(), c.data(), centre.data(), &r), 0u);
  EXPECT_EQ(r, 0.0);
  // Zero tolerance: the centre must be A itself, not an average of the three points.
  ExpectNear(centre.data(), a, 2, 0);
  ASSERT_EQ(RML_ComputeCircleCenterAndRadius(3, a.data(), a.data(), c.data(), centre.data(), &r), 0u);
  EXPECT_EQ(r, 0.0);
}

// Points that span no circle: no NaN centre reported as success.
TEST(CircleThroughThreePoints, DegeneratePointsAre279AndLeaveOutputs) {
  // Each row must be refused whether its points lie on a line or two of them coincide. In the last
  // row the added 1e-12 is below the spacing of doubles near 1e6, about 1.2e-10, so the stored
  // points are exactly collinear.
  struct Case {
    const char* what;
    std::uint8_t dofs;
    P3 a, b, c;
  } cases[] = {
      {"collinear 2-D", 2, {0, 0, 0}, {1, 1, 0}, {2, 2, 0}},
      {"collinear 3-D", 3, {0, 0, 0}, {1, 1, 1}, {3, 3, 3}},
      {"A repeated 2-D", 2, {0, 0, 0}, {0, 0, 0}, {2, 1, 0}},
      {"A repeated 3-D", 3, {0, 0, 0}, {0, 0, 0}, {2, 1, 1}},
      {"C on B 3-D", 3, {0, 0, 0}, {2, 1, 1}, {2, 1, 1}},
      {"C on A 2-D", 2, {0, 0, 0}, {2, 1, 0}, {0, 0, 0}},
      {"huge but collinear", 2, {-1e6, -1e6, 0}, {0, 0, 0}, {1e6, 1e6 + 1e-12, 0}},
  };
  for (const Case& k : cases) {
    P3 centre = Unset();
    double r = kUnset;
    EXPECT_EQ(RML_ComputeCircleCenterAndRadius(k.dofs, k.a.data(), k.b.data(), k.c.data(), centre.data(), &r), 279u)
        << k.what;
    // A caller that ignores the code must still find its old centre and radius, not a
    // half-computed or NaN result.
    EXPECT_EQ(centre, Unset()) << k.what;
    EXPECT_EQ(r, kUnset) << k.what;
    P3 middle = Unset();
    EXPECT_EQ(RML_ComputeCircleSegmentCenterPosition(k.dofs, k.a.data(), k.b.data(), k.c.data(), middle.data()), 279u)
        << k.what;
    EXPECT_EQ(middle, Unset());
    // This function returns the radius directly and has no code to report, so 0.0 is its sign that
    // there is no circle.
    EXPECT_EQ(RML_ComputeCircleRadiusFrom3BorderPoints(k.dofs, k.a.data(), k.b.data(), k.c.data()), 0.0) << k.what;
  }
}

TEST(ArcMiddle, ThroughThreePointsAndBySense) {
  for (std::uint8_t dofs : {2, 3}) {
    P3 m = Unset();
    ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition(dofs, kA.data(), kB.data(), kC.data(), m.data()), 0u);
    ExpectNear(m.data(), {0, 1, 0}, dofs, 1e-12);
    // A long arc: the middle lies opposite the short way.
    const P3 b2{0, -1, 0};
    // The ends lie at 0.3 and pi - 0.3 rad and the arc passes below through (0, -1). It sweeps pi
    // + 0.6 rad clockwise, so its middle is at 0.3 - (pi + 0.6) / 2 = -pi/2. Taking the direction
    // of the ends' average instead would give (0, 1).
    const P3 a2{std::cos(0.3), std::sin(0.3), 0}, c2{std::cos(-0.3 + kPi), std::sin(-0.3 + kPi), 0};
    ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition(dofs, a2.data(), b2.data(), c2.data(), m.data()), 0u);
    ExpectNear(m.data(), {0, -1, 0}, dofs, 1e-12);
  }
  const P3 o{0, 0, 0};
  P3 m = Unset();
  // Opposite ends are enough in 2-D, because the plane is known and the sense alone picks the
  // upper or the lower half.
  ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition2(2, kA.data(), kC.data(), o.data(), 1, m.data()), 0u);
  ExpectNear(m.data(), {0, 1, 0}, 2, 1e-12);
  ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition2(2, kA.data(), kC.data(), o.data(), 0, m.data()), 0u);
  ExpectNear(m.data(), {0, -1, 0}, 2, 1e-12);
  // Quarter arc from (1,0) to (0,1): short way counter-clockwise, long way clockwise.
  const double h = std::sqrt(0.5);
  // The ends are at 0 and 90 degrees. Sense 1 covers 90 degrees with its middle at 45, giving (h,
  // h); sense 0 covers 270 degrees the other way with its middle at -135, giving (-h, -h).
  ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition2(2, kA.data(), kB.data(), o.data(), 1, m.data()), 0u);
  ExpectNear(m.data(), {h, h, 0}, 2, 1e-12);
  ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition2(2, kA.data(), kB.data(), o.data(), 0, m.data()), 0u);
  ExpectNear(m.data(), {-h, -h, 0}, 2, 1e-12);
  // 3-D: pairs with the 3-D turning sense of the same arc.
  const P3 q{h, h, 0};
  std::int32_t flag = -1;
  // The flag is computed rather than written as a constant, since the 3-D sense follows its own
  // rule and has meaning only together with the 3-D functions.
  ASSERT_EQ(RML_IsCircleSegmentClockwiseFrom3Points(3, kA.data(), q.data(), kB.data(), &flag), 0u);
  ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition2(3, kA.data(), kB.data(), o.data(), flag, m.data()), 0u);
  ExpectNear(m.data(), {h, h, 0}, 3, 1e-12);
}

TEST(ArcMiddle, NoMiddleCases) {
  const P3 o{0, 0, 0};
  P3 m = Unset();
  // Opposite points leave the plane unknown in 3-D.
  EXPECT_EQ(RML_ComputeCircleSegmentCenterPosition2(3, kA.data(), kC.data(), o.data(), 1, m.data()), 279u);
  // Both ends on the centre.
  EXPECT_EQ(RML_ComputeCircleSegmentCenterPosition2(2, o.data(), o.data(), o.data(), 1, m.data()), 279u);
  // A 2-D sense other than 0 or 1 is refused by the point test.
  EXPECT_EQ(RML_ComputeCircleSegmentCenterPosition2(2, kA.data(), kB.data(), o.data(), 2, m.data()), 1207u);
  // m is not reset between the calls, so this one check covers all three refusals.
  EXPECT_EQ(m, Unset());
}

TEST(CylinderCoordinates, PointsOfTheHalfCircle) {
  const P3 zero{0, 0, 0};
  // expected holds the angle, then the radius. The angle is measured counter-clockwise from the
  // direction of kB: (0, 1) gives 0, (1, 0) gives -pi/2, and (-2, 0) gives pi/2 with radius 2.
  struct Case {
    P3 point;
    P3 expected;
  } cases[] = {{{0, 1, 0}, {0, 1, 0}}, {{1, 0, 0}, {-kPi / 2, 1, 0}}, {{-2, 0, 0}, {kPi / 2, 2, 0}}};
  for (const Case& k : cases) {
    P3 cp = Unset(), cv = Unset(), centre = Unset();
    // Acceleration is optional when the input and its cylinder counterpart are both null.
    ASSERT_EQ(RML_CartToCylinderCoordinates_BorderSpec(2, kA.data(), kB.data(), kC.data(), k.point.data(),
                                                       zero.data(), nullptr, cp.data(), cv.data(), nullptr,
                                                       centre.data()),
              0u);
    ExpectNear(cp.data(), k.expected, 2, 1e-12);
    // In 2-D the height element must stay untouched.
    EXPECT_EQ(cp[2], kUnset);
    ExpectNear(centre.data(), {0, 0, 0}, 2, 1e-12);
    P3 back = Unset(), bv = Unset(), ba = Unset();
    // Unlike the way there, the way back gets an acceleration here. Its input is the cylinder
    // velocity just computed, so a wrong order of elements would show up in the returned point.
    ASSERT_EQ(RML_CylinderToCartCoordinates_BorderSpec(2, kA.data(), kB.data(), kC.data(), cp.data(), cv.data(),
                                                       zero.data(), back.data(), bv.data(), ba.data(),
                                                       centre.data()),
              0u);
    ExpectNear(back.data(), k.point, 2, 1e-12);
  }
}

TEST(CylinderCoordinates, Failures) {
  const P3 v{1, 2, 3}, o{0, 0, 0};
  P3 cp = Unset(), cv = Unset(), ca = Unset(), centre = Unset();
  // On the circle's axis.
  EXPECT_EQ(RML_CartToCylinderCoordinates_BorderSpec(3, kA.data(), kB.data(), kC.data(), o.data(), v.data(),
                                                     v.data(), cp.data(), cv.data(), ca.data(), centre.data()),
            282u);
  // A point on the axis has no defined angle, so nothing may be written.
  EXPECT_EQ(cp, Unset());
  // The cylinder position o has radius 0 as its second element, which is the same singular case
  // seen from the other side.
  EXPECT_EQ(RML_CylinderToCartCoordinates_BorderSpec(2, kA.data(), kB.data(), kC.data(), o.data(), v.data(),
                                                     v.data(), cp.data(), cv.data(), ca.data(), centre.data()),
            282u);
  // The variant refuses a missing cylinder velocity.
  EXPECT_EQ(RML_CartToCylinderCoordinates_BorderSpec(2, kA.data(), kB.data(), kC.data(), kA.data(), v.data(),
                                                     v.data(), cp.data(), nullptr, ca.data(), centre.data()),
            257u);
  // No circle.
  EXPECT_EQ(RML_CartToCylinderCoordinates_BorderSpec(2, kA.data(), kA.data(), kC.data(), kA.data(), v.data(),
                                                     v.data(), cp.data(), cv.data(), ca.data(), centre.data()),
            279u);
  // cp also served as an output of the three calls since the previous check, so none of those
  // refusals wrote to it.
  EXPECT_EQ(cp, Unset());
}

// Whatever the angle does within its limits, the Cartesian motion on the
// arc keeps the path limits: speed r w, acceleration r sqrt(alpha^2 + w^4),
// jerk r sqrt((psi + w^3)^2 + (3 w alpha)^2) at their worst together.
TEST(ArcAngularLimits, KeepTheCartesianMotionWithinThePathLimits) {
  const AxoConstraints limits{1, 1, 1};
  P3 v = Unset(), a = Unset(), j = Unset();
  // The rows mix large circles, where the path speed can be kept, with tiny ones such as radius
  // 1e-6, where the turning itself uses up the acceleration and jerk.
  struct Row {
    AxoConstraints limits;
    double radius;
  } rows[] = {{{1, 1, 1}, 2.0},        {{10, 100, 1000}, 5.0},   {{10, 100, 1000}, 0.1},
              {{1e4, 1e4, 1e4}, 1e3},  {{1e-2, 1e-2, 1e-2}, 0.1}, {{100, 500, 5000}, 100.0},
              {{10, 100, 1000}, 1e-6}, {{1e4, 1, 1e4}, 10.0}};
  for (const Row& row : rows) {
    const double r = row.radius;
    ASSERT_EQ(RML_CartToCylinderCoordinates_Constrains(3, &row.limits, r, v.data(), a.data(), j.data()), 0u);
    // Element 0 of each output belongs to the angle: its speed, acceleration and jerk limits.
    const double w = v[0], alpha = a[0], psi = j[0];
    ASSERT_GT(w, 0.0) << r;
    ASSERT_GT(alpha, 0.0) << r;
    ASSERT_GT(psi, 0.0) << r;
    // The limits may be met exactly, so a relative margin of 1e-12 absorbs rounding without hiding
    // a real excess.
    constexpr double kRounding = 1 + 1e-12;
    EXPECT_LE(r * w, row.limits.maxVelocity * kRounding) << r;
    // On a circle r alpha acts along the path and r w^2 towards the centre. They are
    // perpendicular, so the hypotenuse is the total acceleration.
    EXPECT_LE(r * std::hypot(alpha, w * w), row.limits.maxAcceleration * kRounding) << r;
    // Along the path the jerk is r (psi - w^3), and across it 3 r w alpha. psi may have the
    // opposite sign to w, so the worst case adds the two magnitudes.
    EXPECT_LE(r * std::hypot(psi + w * w * w, 3 * w * alpha), row.limits.maxJerk * kRounding) << r;
    // The speed is cut only where the turning needs it.
    if (row.limits.maxVelocity * row.limits.maxVelocity / r <= 0.5 * row.limits.maxAcceleration &&
        std::pow(row.limits.maxVelocity, 3) / (r * r) <= 0.2 * row.limits.maxJerk) {
      // Limits of 1e-2 with radius 0.1 get here: 1e-3 is below 5e-3 and 1e-4 below 2e-3, so the
      // full speed is due and w is 0.1. Limits of 1 with radius 2 do not, because 0.25 exceeds
      // 0.2.
      EXPECT_DOUBLE_EQ(r * w, row.limits.maxVelocity) << r;
    }
    // Passing data() + 1 compares elements 1 and 2. Radius and height are lengths, so they take
    // over the path limits unchanged, and zero tolerance demands an exact copy.
    ExpectNear(v.data() + 1, {row.limits.maxVelocity, row.limits.maxVelocity}, 2, 0);
    ExpectNear(a.data() + 1, {row.limits.maxAcceleration, row.limits.maxAcceleration}, 2, 0);
    ExpectNear(j.data() + 1, {row.limits.maxJerk, row.limits.maxJerk}, 2, 0);
  }
  v = Unset();
  // The acceleration and jerk outputs may be null; the speed limits are then still written, but
  // only two of them in 2-D.
  ASSERT_EQ(RML_CartToCylinderCoordinates_Constrains(2, &limits, 2.0, v.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(v[2], kUnset);
  struct Bad {
    std::uint8_t dofs;
    double radius;
    const AxoConstraints* limits;
    AXO_Result code;
  } bad[] = {{1, 2, &limits, 321}, {4, 2, &limits, 321}, {3, 0, &limits, 1038}, {3, -1, &limits, 1038},
             {3, std::nan(""), &limits, 1038}, {3, 2, nullptr, 1038}};
  // The bad DOF counts have a code of their own. A NaN radius compares false with zero in every
  // order, so a plain test for radius <= 0 would let it through.
  for (const Bad& b : bad) {
    v = Unset();
    EXPECT_EQ(RML_CartToCylinderCoordinates_Constrains(b.dofs, b.limits, b.radius, v.data(), a.data(), j.data()),
              b.code);
    EXPECT_EQ(v, Unset());
  }
}

TEST(SmallHelpers, ScaleToFitMaxima) {
  const P3 maxima{1, 1, 1};
  // One common factor keeps the direction: (2, 0.5) exceeds the maximum 1 by a factor of 2, so
  // both elements are halved. The sign survives, as in (-4, 2) to (-1, 0.5). Vectors that already
  // fit are not stretched, and a count of 0 changes nothing.
  struct Case {
    std::uint8_t dofs;
    P3 in, out;
  } cases[] = {{2, {2, 0.5, 0}, {1, 0.25, 0}},
               {2, {0.5, 0.5, 0}, {0.5, 0.5, 0}},
               {3, {-4, 2, 0}, {-1, 0.5, 0}},
               {0, {5, 5, 5}, {5, 5, 5}}};
  // The function scales in place, so each case is taken by value to leave the table intact.
  for (Case k : cases) {
    RML_ScaleVectortoFitMaximumDims(k.dofs, maxima.data(), k.in.data());
    ExpectNear(k.in.data(), k.out, 3, 1e-15);
  }
}

TEST(SmallHelpers, DistancesRadiiAndDirections) {
  // The differences 3, 4 and 12 give whole lengths for each count: 3, then 5, then 13.
  const P3 a{0, 0, 0}, b{3, 4, 12};
  EXPECT_DOUBLE_EQ(RML_DistanceBetweenPoints(1, a.data(), b.data()), 3);
  EXPECT_DOUBLE_EQ(RML_DistanceBetweenPoints(2, a.data(), b.data()), 5);
  EXPECT_DOUBLE_EQ(RML_DistanceBetweenPoints(3, a.data(), b.data()), 13);
  // Bad counts and null pointers yield 0, the same value as for two coincident points; a caller
  // cannot tell them apart from the result.
  EXPECT_EQ(RML_DistanceBetweenPoints(4, a.data(), b.data()), 0);
  EXPECT_EQ(RML_DistanceBetweenPoints(2, nullptr, b.data()), 0);
  EXPECT_NEAR(RML_ComputeCircleRadiusFrom3BorderPoints(2, kA.data(), kB.data(), kC.data()), 1, 1e-12);
  EXPECT_EQ(RML_ComputeCircleRadiusFrom3BorderPoints(4, kA.data(), kB.data(), kC.data()), 0);
  const P3 o{0, 0, 0};
  EXPECT_NEAR(RML_ComputeCircleRadiusFromBorderAndCenter(3, kA.data(), kB.data(), o.data()), 1, 1e-15);
  // A border point on the centre gives no radius, even though the other one lies at distance 1.
  EXPECT_EQ(RML_ComputeCircleRadiusFromBorderAndCenter(3, o.data(), kB.data(), o.data()), 0);
  const P3 lens{4, -2, 7};
  // This is the smallest value with its sign, not the smallest magnitude, so -2 wins over 4 and 7.
  EXPECT_EQ(RML_LengthOfShortestDim(3, lens.data()), -2);
  EXPECT_EQ(RML_LengthOfShortestDim(1, lens.data()), 4);
  EXPECT_EQ(RML_LengthOfShortestDim(0, lens.data()), 0);
  P3 r = Unset();
  // The vector from a to b has length 13, so asking for length 26 doubles it to (6, 8, 24).
  RML_Rotate_Vector_Via_Direction(3, a.data(), b.data(), 26, r.data());
  ExpectNear(r.data(), {6, 8, 24}, 3, 1e-12);
  // Coincident points have no direction. The result is an exact zero vector rather than a division
  // by zero.
  RML_Rotate_Vector_Via_Direction(3, a.data(), a.data(), 26, r.data());
  ExpectNear(r.data(), {0, 0, 0}, 3, 0);
  r = Unset();
  // With no DOFs nothing is written, in contrast to the zero vector above.
  RML_Rotate_Vector_Via_Direction(0, a.data(), b.data(), 26, r.data());
  EXPECT_EQ(r, Unset());
}

TEST(Tangent, TurnsWithTheSense) {
  // The length is taken over the dimension's elements: 3 in 2-D, 5 in 3-D.
  const P3 o{0, 0, 0}, v{0, 3, 4};
  P3 r = Unset();
  // Only the length of v counts, not its direction. At (0, 1) the counter-clockwise tangent is
  // (-1, 0), so the length 3 gives (-3, 0).
  ASSERT_EQ(RML_Rotate_Vector_To_Circle_Segment_Point(2, o.data(), kA.data(), kB.data(), 1, v.data(), r.data()), 0u);
  ExpectNear(r.data(), {-3, 0, 0}, 2, 1e-12);
  EXPECT_EQ(r[2], kUnset);
  ASSERT_EQ(RML_Rotate_Vector_To_Circle_Segment_Point(2, o.data(), kA.data(), kB.data(), 0, v.data(), r.data()), 0u);
  ExpectNear(r.data(), {3, 0, 0}, 2, 1e-12);
  // In 3-D the sense 7 is accepted, and the tangent goes on in the direction from kA to kB.
  ASSERT_EQ(RML_Rotate_Vector_To_Circle_Segment_Point(3, o.data(), kA.data(), kB.data(), 7, v.data(), r.data()), 0u);
  ExpectNear(r.data(), {-5, 0, 0}, 3, 1e-12);
}

TEST(Tangent, DegenerateTangentIs279) {
  const P3 o{0, 0, 0}, v{1, 0, 0}, far{3, 0, 0};
  // A point on the centre has no radius to be perpendicular to. In 3-D the reference and the point
  // must also span the plane: far lies on the ray through kA, so their cross product is zero, as
  // it is for a reference on the centre.
  struct Case {
    std::uint8_t dofs;
    P3 ref, point;
  } cases[] = {{2, kA, o}, {3, kA, o}, {3, kA, far}, {3, o, kB}};
  for (const Case& k : cases) {
    P3 r = Unset();
    EXPECT_EQ(RML_Rotate_Vector_To_Circle_Segment_Point(k.dofs, o.data(), k.ref.data(), k.point.data(), 1, v.data(),
                                                        r.data()),
              279u);
    EXPECT_EQ(r, Unset());
  }
}

TEST(SegmentBasis, IdentityForCoincidentPointsAndBadCounts) {
  const P3 p{1, 2, 3};
  double m[9];
  std::fill(std::begin(m), std::end(m), kUnset);
  // Even with the code -100 the matrix is filled, here with the identity. A bad DOF count, below,
  // returns -1 and leaves the matrix as it was.
  EXPECT_EQ(RML_Compute_PCS_to_PCSBasisRotation_Matrix(3, p.data(), p.data(), m), -100);
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m[i], id[i]);
  std::fill(std::begin(m), std::end(m), kUnset);
  EXPECT_EQ(RML_Compute_PCS_to_PCSBasisRotation_Matrix(4, p.data(), kA.data(), m), -1);
  EXPECT_EQ(RML_Compute_PCS_to_PCSBasisRotation_Matrix(1, p.data(), kA.data(), m), -1);
  EXPECT_EQ(m[0], kUnset);
  // A line along x needs the fall-back helper axis.
  const P3 o{0, 0, 0};
  ASSERT_EQ(RML_Compute_PCS_to_PCSBasisRotation_Matrix(3, o.data(), kA.data(), m), 0);
  // Only the first column is checked, since it is the line's direction; the other two depend on
  // the choice of helper axis.
  EXPECT_NEAR(m[0], 1, 1e-15);
  EXPECT_NEAR(m[3], 0, 1e-15);
  EXPECT_NEAR(m[6], 0, 1e-15);
  // For a line along y the first column is (0, 1, 0) and the second completes the right-handed
  // turn with (-1, 0, 0).
  ASSERT_EQ(RML_Compute_PCS_to_PCSBasisRotation_Matrix(2, o.data(), kB.data(), m), 0);
  const double expected2d[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected2d[i], 1e-15);
}

// The positions, current velocities and speed limits differ from axis to axis, so a swapped or
// unrotated element shows up. Three DOFs give positions (1, 2, 3), targets (4, 5, 6) and speed
// limits (2, 3, 4). All DOFs are selected, which the rotation requires.
RMLPositionInputParameters MakeInput(unsigned dofs) {
  RMLPositionInputParameters in(dofs);
  for (unsigned i = 0; i < dofs; ++i) {
    in.selection[i] = true;
    in.current_position[i] = 1.0 + i;
    in.current_velocity[i] = 0.5 * i;
    in.current_acceleration[i] = -0.25 * i;
    in.target_position[i] = 4.0 + i;
    in.target_velocity[i] = 0.0;
    in.max_velocity[i] = 2.0 + i;
    in.max_acceleration[i] = 3.0;
    in.max_jerk[i] = 4.0;
    in.alternative_target_velocity[i] = i == 1 ? 1.0 : 0.0;
  }
  return in;
}

TEST(SegmentBasis, RotatesInputRecordIntoTheBasis) {
  // Basis of a line along y: M = [[0,-1,0],[1,0,0],[0,0,1]], so M^T v = (v.y, -v.x, v.z).
  const double m[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  RMLPositionInputParameters in = MakeInput(3);
  // The rotation moves this y velocity to x, where the limit is 2. The excess of 5e-9 is of the
  // size that rounding can cause, so it must be set to the limit itself instead of leaving a
  // target above it.
  in.target_velocity[1] = 2.0 + 5e-9;  // within 1e-8 of max_velocity[0] after rotation
  ASSERT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(3, m, &in), 0);
  // The position (1, 2, 3) becomes (2, -1, 3).
  EXPECT_DOUBLE_EQ(in.current_position[0], 2);
  EXPECT_DOUBLE_EQ(in.current_position[1], -1);
  EXPECT_DOUBLE_EQ(in.current_position[2], 3);
  EXPECT_DOUBLE_EQ(in.target_position[0], 5);
  EXPECT_DOUBLE_EQ(in.current_velocity[0], 0.5);
  EXPECT_DOUBLE_EQ(in.current_acceleration[0], -0.25);
  // This comparison is exact on purpose: a value merely close to the limit could still lie above
  // it.
  EXPECT_EQ(in.target_velocity[0], in.max_velocity[0]);
  EXPECT_DOUBLE_EQ(in.alternative_target_velocity[0], 1.0);
  EXPECT_DOUBLE_EQ(in.alternative_target_velocity[1], 0.0);
  // The limits are not vectors of the motion and must stay with their axis numbers; rotating them
  // could even make them negative.
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(in.max_velocity[i], 2.0 + i);
    EXPECT_EQ(in.max_acceleration[i], 3.0);
    EXPECT_EQ(in.max_jerk[i], 4.0);
  }
  RMLPositionOutputParameters out(3);
  // These are the rotated positions from above. M times (2, -1, 3) must lead back to (1, 2, 3).
  out.new_position[0] = 2;
  out.new_position[1] = -1;
  out.new_position[2] = 3;
  ASSERT_EQ(RML_Rotate_PCSBasisRotation_to_PCS(3, m, &out), 0);
  EXPECT_DOUBLE_EQ(out.new_position[0], 1);
  EXPECT_DOUBLE_EQ(out.new_position[1], 2);
  EXPECT_DOUBLE_EQ(out.new_position[2], 3);
}

TEST(SegmentBasis, RotationRefusals) {
  const double m[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  RMLPositionInputParameters in = MakeInput(3);
  // The rotation mixes the axes, so one unselected DOF refuses the whole record, which stays
  // unchanged.
  in.selection[0] = false;
  EXPECT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(3, m, &in), -100);
  EXPECT_EQ(in.current_position[0], 1);
  in.selection[0] = true;
  // A count outside the handled range is no error here: the call returns 0 and leaves the record
  // alone. A caller cannot take 0 as proof that a rotation took place.
  EXPECT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(4, m, &in), 0);
  EXPECT_EQ(in.current_position[0], 1);
  EXPECT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(3, nullptr, &in), -100);
  EXPECT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(3, m, nullptr), -100);
  // The record holds fewer DOFs than the count asks for. It must be refused before any element is
  // touched, or the rotation would reach past its vectors.
  RMLPositionInputParameters small = MakeInput(2);
  EXPECT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(3, m, &small), -100);
  EXPECT_EQ(small.current_position[0], 1);
  // One DOF: scaled by the matrix's first element.
  const double scale[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The first element is -1, so the position 1 becomes -1; the rest of the matrix plays no part.
  RMLPositionInputParameters one = MakeInput(1);
  ASSERT_EQ(RML_Rotate_PCS_to_PCSBasisRotation(1, scale, &one), 0);
  EXPECT_EQ(one.current_position[0], -1);
  RMLPositionOutputParameters out(2);
  EXPECT_EQ(RML_Rotate_PCSBasisRotation_to_PCS(3, m, &out), -100);
  EXPECT_EQ(RML_Rotate_PCSBasisRotation_to_PCS(4, m, &out), 0);
}

TEST(Transforms, NullPointersPerArgument) {
  const double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  P3 in{1, 2, 3};
  P3 o1, o2, o3;
  // Values 0 to 4 remove one of the inputs, the matrix being number 4, and 5 to 7 remove one of
  // the outputs. The two dispatchers answer with different codes, and the variant called directly
  // with a third.
  for (int missing = 0; missing < 8; ++missing) {
    const double* args[5] = {in.data(), in.data(), in.data(), in.data(), m};
    double* outs[3] = {o1.data(), o2.data(), o3.data()};
    if (missing < 5) {
      args[missing] = nullptr;
    } else {
      outs[missing - 5] = nullptr;
    }
    EXPECT_EQ(RML_Transform_ACS_to_PCS(3, args[0], args[1], args[2], args[3], args[4], outs[0], outs[1], outs[2]),
              1029u);
    EXPECT_EQ(RML_Transform_PCS_to_ACS(3, args[0], args[1], args[2], args[3], args[4], outs[0], outs[1], outs[2]),
              1030u);
    EXPECT_EQ(RML_3D_Transform_ACS_to_PCS(args[0], args[1], args[2], args[3], args[4], outs[0], outs[1], outs[2]),
              257u);
  }
}

TEST(Transforms, CountsOtherThanTwoOrThreeCopy) {
  const double m[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  const double pos[4] = {1, 2, 3, 4}, vel[4] = {5, 6, 7, 8}, acc[4] = {9, 10, 11, 12}, origin[4] = {1, 1, 1, 1};
  double p[4], v[4], a[4];
  // With four DOFs everything is copied, and the origin is not subtracted either: the position 1
  // stays 1 although the origin is 1.
  ASSERT_EQ(RML_Transform_ACS_to_PCS(4, pos, vel, acc, origin, m, p, v, a), 0u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i], pos[i]);
    EXPECT_EQ(v[i], vel[i]);
    EXPECT_EQ(a[i], acc[i]);
  }
  // The position-only function follows other rules. With one DOF it subtracts the origin, 1 - 1 =
  // 0, and a count of 0 is refused.
  ASSERT_EQ(RML_Transform_Pos_ACS_to_PCS(1, pos, origin, m, p), 0u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(RML_Transform_Pos_ACS_to_PCS(0, pos, origin, m, p), 1207u);
  EXPECT_EQ(RML_Transform_Pos_ACS_to_PCS(3, pos, origin, m, nullptr), 257u);
  // (1, 2) less the origin is (0, 1). The matrix rows (0, 1) and (-1, 0) turn that into (1, 0).
  ASSERT_EQ(RML_Transform_Pos_ACS_to_PCS(2, pos, origin, m, p), 0u);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 0);
  // Outputs may alias the inputs.
  double state[3] = {2, 3, 4};
  // (2, 3, 4) less the origin is (1, 2, 3), which the matrix turns into (2, -1, 3).
  ASSERT_EQ(RML_3D_Transform_Pos_ACS_to_PCS(state, origin, m, state), 0u);
  EXPECT_EQ(state[0], 2);
  EXPECT_EQ(state[1], -1);
  EXPECT_EQ(state[2], 3);
}

TEST(RotationMatrices, KnownAngles) {
  double m[9];
  ASSERT_EQ(RML_2D_RotMatrixFromAngleInRad(kPi / 2, m), 0u);
  // The 2-D matrix uses the 3 x 3 layout, but its last row and column are zero, including the last
  // diagonal element. Multiplying a 3-D vector by it would therefore lose z.
  const double e2[9] = {0, 1, 0, -1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], e2[i], 1e-15);
  ASSERT_EQ(RML_3D_RotMatrixFromRPYAnglesInRad(kPi / 2, 0, 0, m), 0u);
  const P3 x{1, 0, 0};
  P3 r;
  // The first angle alone is a quarter turn. Its inverse takes x to -y, so the result stays in the
  // x-y plane.
  InvRotMatrixTimesVector3D(m, x.data(), r.data());
  ExpectNear(r.data(), {0, -1, 0}, 3, 1e-15);
  EXPECT_EQ(RML_2D_RotMatrixFromAngleInRad(1, nullptr), 257u);
  EXPECT_EQ(RML_3D_RotMatrixFromRPYAnglesInRad(1, 2, 3, nullptr), 257u);
}

TEST(PointOnArc, FlagsAndThreePointForm) {
  const P3 up{0, 1, 0}, down{0, -1, 0};
  std::uint8_t on = 9;
  ASSERT_EQ(RML_2D_IsPointBelongsToCircleSegment2(up.data(), kA.data(), kC.data(), 1, &on), 0u);
  EXPECT_EQ(on, 1);
  // The same point changes its answer with the sense, because the two senses split the circle into
  // complementary arcs.
  ASSERT_EQ(RML_2D_IsPointBelongsToCircleSegment2(down.data(), kA.data(), kC.data(), 1, &on), 0u);
  EXPECT_EQ(on, 0);
  ASSERT_EQ(RML_2D_IsPointBelongsToCircleSegment2(down.data(), kA.data(), kC.data(), 0, &on), 0u);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(RML_2D_IsPointBelongsToCircleSegment2(down.data(), kA.data(), kC.data(), 2, &on), 1207u);
  EXPECT_EQ(RML_2D_IsPointBelongsToCircleSegment2(down.data(), kA.data(), kC.data(), 0, nullptr), 257u);
  // 3-D pairs with the 3-D turning sense (flag 1 for this arc).
  const double h = std::sqrt(0.5);
  const P3 q{h, h, 0}, q2{-h, -h, 0};
  // The arc from kA to kB is a quarter: q at 45 degrees lies on it, q2 at 225 degrees lies
  // opposite.
  ASSERT_EQ(RML_3D_IsPointBelongsToCircleSegment2(q.data(), kA.data(), kB.data(), 1, &on), 0u);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(RML_3D_IsPointBelongsToCircleSegment2(q2.data(), kA.data(), kB.data(), 1, &on), 0u);
  EXPECT_EQ(on, 0);
  // The three-point form takes an auxiliary point in place of the sense. Here the tested point is
  // also the auxiliary point and must count as on the arc.
  ASSERT_EQ(RML_3D_IsPointBelongsToCircleSegment(up.data(), kA.data(), up.data(), kC.data(), &on), 0u);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(RML_2D_IsPointBelongsToCircleSegment(down.data(), kA.data(), up.data(), kC.data(), &on), 0u);
  EXPECT_EQ(on, 0);
}

// The 3-D turning sense judges by the sum of the cross product's components,
// which vanishes for arcs whose normal is perpendicular to (1, 1, 1); such an
// arc must still give finite answers.
TEST(PointOnArc, NormalPerpendicularToDiagonalStaysFinite) {
  const P3 o{0, 0, 0};
  const double s = std::sqrt(0.5);
  // A circle in the plane with normal (1, -1, 0)/sqrt(2).
  const P3 a{0, 0, 1}, b{s, s, 0}, c{0, 0, -1};
  std::int32_t flag = -1;
  ASSERT_EQ(RML_IsCircleSegmentClockwiseFrom3Points(3, a.data(), b.data(), c.data(), &flag), 0u);
  EXPECT_TRUE(flag == 0 || flag == 1);
  P3 m = Unset();
  // Either flag is acceptable, and so is a refusal with 279. What must not happen is a success
  // with infinite or NaN coordinates.
  const AXO_Result code = RML_ComputeCircleSegmentCenterPosition2(3, a.data(), b.data(), o.data(), flag, m.data());
  EXPECT_TRUE(code == 0u || code == 279u);
  if (code == 0u) {
    for (double x : m) EXPECT_TRUE(std::isfinite(x));
  }
  // The three-point form needs no sense, so for the same circle it has to succeed.
  ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition(3, a.data(), b.data(), c.data(), m.data()), 0u);
  for (double x : m) EXPECT_TRUE(std::isfinite(x));
}

// Each dispatcher: its own code for each missing pointer, 309 for counts 0, 1, 4.
TEST(Dispatchers, NullPointersAndDofCounts) {
  P3 a = kA, b = kB, c = kC, o{0, 0, 0}, out1, out2, out3, out4;
  double r;
  std::int32_t flag;
  using Fn = std::function<AXO_Result(std::uint8_t, int)>;
  // Each callable nulls its argument number `missing` (-1: none).
  auto pick = [](int missing, int index, auto* p) { return missing == index ? nullptr : p; };
  // pointers is the number of pointer arguments to try, and nullCode the answer expected for each
  // of them. call takes the DOF count and the index of the argument to null.
  struct Dispatcher {
    const char* name;
    int pointers;
    AXO_Result nullCode;
    Fn call;
  } dispatchers[] = {
      {"circle", 5, 1034,
       [&](std::uint8_t d, int k) {
         // The second number of each pick is the argument's position among the pointers; plain
         // values such as the sense are not counted. The indices must run from 0 to pointers - 1
         // without gaps, or a round of the loop would null nothing and get 0.
         return RML_ComputeCircleCenterAndRadius(d, pick(k, 0, a.data()), pick(k, 1, b.data()), pick(k, 2, c.data()),
                                                 pick(k, 3, out1.data()), pick(k, 4, &r));
       }},
      {"clockwise", 4, 1035,
       [&](std::uint8_t d, int k) {
         return RML_IsCircleSegmentClockwiseFrom3Points(d, pick(k, 0, a.data()), pick(k, 1, b.data()),
                                                        pick(k, 2, c.data()), pick(k, 3, &flag));
       }},
      {"middle", 4, 1036,
       [&](std::uint8_t d, int k) {
         return RML_ComputeCircleSegmentCenterPosition(d, pick(k, 0, a.data()), pick(k, 1, b.data()),
                                                       pick(k, 2, c.data()), pick(k, 3, out1.data()));
       }},
      {"middle2", 4, 1037,
       [&](std::uint8_t d, int k) {
         // The end is b, not c: a and c are opposite, which would give 279 in 3-D instead of the
         // success expected for a complete call.
         return RML_ComputeCircleSegmentCenterPosition2(d, pick(k, 0, a.data()), pick(k, 1, b.data()),
                                                        pick(k, 2, o.data()), 1, pick(k, 3, out1.data()));
       }},
      {"tangent", 5, 1033,
       [&](std::uint8_t d, int k) {
         return RML_Rotate_Vector_To_Circle_Segment_Point(d, pick(k, 0, o.data()), pick(k, 1, a.data()),
                                                          pick(k, 2, b.data()), 1, pick(k, 3, a.data()),
                                                          pick(k, 4, out1.data()));
       }},
      {"cart to cylinder", 10, 1039,
       [&](std::uint8_t d, int k) {
         // The cylinder velocity (7) is the variant's to refuse and the
         // cylinder acceleration (8) may be missing: both checked below.
         if (k == 7 || k == 8) return AXO_Result{1039};
         // The point is a, which lies on the circle and so off the axis; o as the point would give
         // 282. o serves only as zero velocity and acceleration.
         return RML_CartToCylinderCoordinates_BorderSpec(
             d, pick(k, 0, a.data()), pick(k, 1, b.data()), pick(k, 2, c.data()), pick(k, 3, a.data()),
             pick(k, 4, o.data()), pick(k, 5, o.data()), pick(k, 6, out1.data()), pick(k, 7, out2.data()),
             pick(k, 8, out3.data()), pick(k, 9, out4.data()));
       }},
      {"cylinder to cart", 10, 1031,
       [&](std::uint8_t d, int k) {
         // The radius element must not be 0, or the complete call would be refused with 282.
         const P3 cyl{0.1, 1, 0};
         return RML_CylinderToCartCoordinates_BorderSpec(
             d, pick(k, 0, a.data()), pick(k, 1, b.data()), pick(k, 2, c.data()), pick(k, 3, cyl.data()),
             pick(k, 4, o.data()), pick(k, 5, o.data()), pick(k, 6, out1.data()), pick(k, 7, out2.data()),
             pick(k, 8, out3.data()), pick(k, 9, out4.data()));
       }},
  };
  for (const Dispatcher& d : dispatchers) {
    EXPECT_EQ(d.call(2, -1), 0u) << d.name;
    EXPECT_EQ(d.call(3, -1), 0u) << d.name;
    for (std::uint8_t dofs : {0, 1, 4}) EXPECT_EQ(d.call(dofs, -1), 309u) << d.name << " dofs " << int(dofs);
    // The null checks use the valid count 3, so the code can only come from the missing pointer.
    for (int k = 0; k < d.pointers; ++k) EXPECT_EQ(d.call(3, k), d.nullCode) << d.name << " argument " << k;
  }
  // The variants answer 257 for any missing pointer.
  EXPECT_EQ(RML_2D_ComputeCircleCenterAndRadius(a.data(), b.data(), c.data(), nullptr, &r), 257u);
  EXPECT_EQ(RML_3D_ComputeCircleCenterAndRadius(nullptr, b.data(), c.data(), out1.data(), &r), 257u);
  EXPECT_EQ(RML_3D_ComputeCircleSegmentCenterPosition(a.data(), b.data(), c.data(), nullptr), 257u);
  EXPECT_EQ(RML_2D_ComputeCircleSegmentCenterPosition2(a.data(), nullptr, o.data(), 1, out1.data()), 257u);
  EXPECT_EQ(RML_3D_IsCircleSegmentClockwiseFrom3Points(a.data(), b.data(), c.data(), nullptr), 257u);
  EXPECT_EQ(RML_2D_Rotate_Vector_To_Circle_Segment_Point(o.data(), a.data(), b.data(), 1, nullptr, out1.data()),
            257u);
  EXPECT_EQ(RML_3D_CylinderToCartCoordinates_BorderSpec(a.data(), b.data(), c.data(), a.data(), o.data(), o.data(),
                                                        out1.data(), out2.data(), nullptr, out4.data()),
            257u);
  // The cylinder velocity alone reaches the variant; the acceleration is
  // needed only with its cylinder counterpart.
  EXPECT_EQ(RML_CartToCylinderCoordinates_BorderSpec(3, a.data(), b.data(), c.data(), a.data(), o.data(), o.data(),
                                                     out1.data(), nullptr, out3.data(), out4.data()),
            257u);
  // Leaving out both accelerations together is accepted, in 3-D too.
  EXPECT_EQ(RML_CartToCylinderCoordinates_BorderSpec(3, a.data(), b.data(), c.data(), a.data(), o.data(), nullptr,
                                                     out1.data(), out2.data(), nullptr, out4.data()),
            0u);
}

}  // namespace
