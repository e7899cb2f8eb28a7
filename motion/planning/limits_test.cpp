/*
 * Runs the result mapping, the straight-line and arc limit checks and the geometry routines under
 * the arc check against tables of worked cases, random circles and sampled arcs. The table tests
 * pass three points and per-axis limits to a check and compare the returned code, with 0 for a
 * path that stays inside. Random tests need no hand-made answers: they test properties of the
 * intersection points, or compare the arc check with extremes found by walking the arc. Each test
 * builds its own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "motion_engine/planning/rml_limits.h"
#include "test_support.h"

using namespace planning_test;

namespace {

// Besides the mapped results, the table holds the neighbours of the mapped ranges (-99, -1, -115,
// 2) and both ends of the 32-bit range. These must fall to the catch-all 310, so a mapping by
// table index would have to check its bounds first.
TEST(ResultMapping, KitResultsToCodes) {
  const struct {
    std::int32_t kit;
    AXO_Result code;
  } cases[] = {{0, 0},       {1, 0},       {-100, 1024}, {-101, 272},  {-102, 273},  {-103, 275},
               {-104, 276},  {-105, 257},  {-106, 277},  {-107, 278},  {-108, 260},  {-109, 1188},
               {-110, 1189}, {-111, 1190}, {-112, 1191}, {-113, 1192}, {-114, 1193}, {-99, 310},
               {-1, 310},    {-115, 310},  {2, 310},     {INT32_MIN, 310}, {INT32_MAX, 310}};
  for (const auto& c : cases) EXPECT_EQ(RML_ErrorMappingFromReflexxesToQEL(c.kit), c.code) << c.kit;
}

TEST(LineLimits, Cases) {
  // The initialiser gives the upper limit first, then the lower. Reaching a limit already counts
  // as a violation: y = -1 against a lower limit of -1 gives 260.
  const AxoPositionLimits lim[3] = {{1, -1}, {1, -1}, {1, -1}};
  const struct {
    const char* what;
    std::uint8_t dofs;
    P3 start, end;
    AXO_Result code;
  } cases[] = {
      {"inside", 3, {0, 0, 0}, {0.9, -0.9, 0.5}, 0},
      {"start on lower limit", 3, {0, -1, 0}, {0, 0, 0}, 260},
      {"end on upper limit", 2, {0, 0, 0}, {1, 0, 0}, 260},
      {"beyond in the last DOF", 3, {0, 0, 0}, {0, 0, 2}, 260},
      {"last DOF not checked", 2, {0, 0, 0}, {0, 0, 2}, 0},
      {"no DOFs", 0, {5, 5, 5}, {5, 5, 5}, 0},
      {"NaN", 1, {std::nan(""), 0, 0}, {0, 0, 0}, 260},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RML_Limits_CheckLinear(c.dofs, c.start.data(), c.end.data(), lim), c.code) << c.what;
  }
  const P3 p{0, 0, 0};
  // One null pointer among the three is enough for 257, whichever it is.
  EXPECT_EQ(RML_Limits_CheckLinear(3, nullptr, p.data(), lim), 257u);
  EXPECT_EQ(RML_Limits_CheckLinear(3, p.data(), nullptr, lim), 257u);
  EXPECT_EQ(RML_Limits_CheckLinear(3, p.data(), p.data(), nullptr), 257u);
}

// The three points lie on the unit circle about the origin, and the arc runs over its upper half.
// With an upper limit of 0.9 on y, the given points have y = 0, 0.6 and 0, all inside; only the
// top at (0, 1), which is none of them, breaks the limit. A check of the points alone would return
// 0 here.
TEST(ArcLimits, SpecArcAgainstLimits) {
  const P3 s{1, 0, 0}, a{0.8, 0.6, 0}, e{-1, 0, 0};
  const struct {
    const char* what;
    std::uint8_t dofs;
    AxoPositionLimits dof1;
    AXO_Result code;
  } cases[] = {
      {"passes (0, 1) above 0.9", 2, {0.9, -2}, 260},
      {"never below 0", 2, {2, -0.5}, 0},
      {"whole circle inside", 2, {2, -2}, 0},
      {"aux point on a limit", 2, {0.6, -2}, 260},
      {"DOF count 4", 4, {2, -2}, 1207},
      {"DOF count 1", 1, {2, -2}, 1207},
      {"3-D, passes (0, 1) above 0.9", 3, {0.9, -2}, 260},
      {"3-D, never below 0", 3, {2, -0.5}, 0},
  };
  for (const auto& c : cases) {
    // Only the second axis varies. The first spans -2 to 2, wider than the circle, and the third
    // stays at 0, so neither can cause a 260.
    const AxoPositionLimits lim[3] = {{2, -2}, c.dof1, {1, -1}};
    EXPECT_EQ(RML_Limits_CheckCircular(c.dofs, s.data(), a.data(), e.data(), lim), c.code) << c.what;
  }
  const AxoPositionLimits lim[3] = {{2, -2}, {2, -2}, {2, -2}};
  EXPECT_EQ(RML_Limits_CheckCircular(2, nullptr, a.data(), e.data(), lim), 257u);
  EXPECT_EQ(RML_Limits_CheckCircular(2, s.data(), nullptr, e.data(), lim), 257u);
  EXPECT_EQ(RML_Limits_CheckCircular(2, s.data(), a.data(), nullptr, lim), 257u);
  EXPECT_EQ(RML_Limits_CheckCircular(2, s.data(), a.data(), e.data(), nullptr), 257u);
  // Collinear points give no circle: the check cannot judge and says so.
  const P3 mid{0, 0, 0};
  const AxoPositionLimits tight[3] = {{1.5, -1.5}, {0.5, -0.5}, {1, -1}};
  // All three points are inside the limits, yet a half circle from (1, 0) to (-1, 0) would reach y
  // = 1 or -1, beyond 0.5. Hence 279 rather than 0.
  EXPECT_EQ(RML_Limits_CheckCircular(2, s.data(), mid.data(), e.data(), tight), 279u);
  EXPECT_EQ(RML_Limits_CheckCircular(3, s.data(), mid.data(), e.data(), tight), 279u);
}

// Arguments are the phases of start, middle and end, then two crossing phases. The middle one
// picks the direction: from 0 to 2 by way of 1 covers 0.5 and 1.5, while by way of 3 the arc runs
// backwards through 2 pi and covers 2.5 and 4.0 instead.
TEST(ArcLimits, CrossingPhases) {
  const struct {
    double s, m, e, p, q;
    bool crosses;
  } cases[] = {
      {0, 1, 2, 0.5, 1.5, true},
      {0, 3, 2, 0.5, 1.5, false},  // the long way round misses both crossings
      {0, 3, 2, 2.5, 4.0, true},
      {0, 1, 2, 2.5, 4.0, false},
      {2, 3, 0, 2.5, 4.0, true},  // start after end: wraps through 2 pi
      {2, 3, 0, 0.5, 1.5, false},
      {2, 1, 0, 0.5, 1.5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RML_Limits_ArcCrossesThroughLimits1D(c.s, c.m, c.e, c.p, c.q) != 0, c.crosses)
        << c.s << " " << c.m << " " << c.e << " " << c.p << " " << c.q;
  }
  // The first argument acts as a cosine and the second gives only the sign of the angle; an atan2
  // would give 3 pi / 4 for the last case. A plain acos just below -1 yields NaN, so the value has
  // to be clamped.
  EXPECT_NEAR(RML_Limits_ReturnPhaseOfPoint(0, 1), kPi / 2, 1e-15);
  EXPECT_NEAR(RML_Limits_ReturnPhaseOfPoint(0, -1), -kPi / 2, 1e-15);
  EXPECT_NEAR(RML_Limits_ReturnPhaseOfPoint(-1 - 1e-15, 1), kPi, 1e-15);  // rounding past -1
}

TEST(ArcLimits, MatrixHelpers) {
  // The second row is twice the first, so the determinant is 0 and the matrix must come back
  // unchanged.
  double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
  const double copy[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
  RML_Limits_InverseMatrix3D(singular);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(singular[i], copy[i]);
  RML_Limits_InverseMatrix3D(nullptr);
  // The determinant is 25, so an inverse exists; it is written over the input, hence the copy kept
  // in m for the product.
  const double m[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
  double inv[9];
  std::copy(m, m + 9, inv);
  RML_Limits_InverseMatrix3D(inv);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += m[3 * i + k] * inv[3 * k + j];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-14);
    }
  }
  const P3 p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0};
  P3 n;
  RML_Limits_ComputePlaneCoefficients3D(p0.data(), p1.data(), p2.data(), n.data());
  ExpectNear(n.data(), {0, 0, 1}, 3, 1e-15);
  // A repeated point spans no plane, and the result must be exactly zero, not a leftover of the
  // previous call.
  RML_Limits_ComputePlaneCoefficients3D(p0.data(), p1.data(), p1.data(), n.data());
  ExpectNear(n.data(), {0, 0, 0}, 3, 0);
  // The plane frame takes the normal onto its third axis, for both branches.
  for (const P3& normal : {P3{0, 1, 0}, P3{0, -1, 0}, P3{0.6, 0, 0.8}, P3{-0.48, 0.6, -0.64}}) {
    double t[9];
    RML_Limits_ComputeTransformMatrix3D(normal.data(), t);
    for (int i = 0; i < 3; ++i) {
      const double v = t[3 * i] * normal[0] + t[3 * i + 1] * normal[1] + t[3 * i + 2] * normal[2];
      // The absolute value accepts a third axis pointing along the normal or against it.
      EXPECT_NEAR(std::fabs(v), i == 2 ? 1 : 0, 1e-12);
    }
  }
}

// Both intersection points lie on the circle, in its plane and on the limit
// plane, whatever the signs of the normal's components.
TEST(ArcLimits, IntersectionPointsLieOnCircleAndPlane) {
  Rng rng(21);
  for (int run = 0; run < 400; ++run) {
    P3 n = rng.Point(1);
    // Special directions with zero components exercise every branch.
    if (run % 4 == 1) n[run % 3] = 0;
    if (run % 4 == 2) n[(run + 1) % 3] = 0;
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& x : n) x /= len;
    // The zeroed component above is the one along this axis when run % 4 is 1, and the next axis
    // when it is 2.
    const int k = run % 3;
    const double r = rng.Uniform(0.5, 5);
    const double c = rng.Uniform(-r, r);
    P3 q1 = Unset(), q2 = Unset();
    // A limit within the radius can still miss a tilted circle, which reaches only r * sqrt(1 -
    // n[k]^2) along axis k. A failed call must leave both outputs untouched.
    if (!RML_Limits_ComputeIntersectionPoints3D(k, n.data(), c, r, q1.data(), q2.data())) {
      EXPECT_EQ(q1, Unset());
      continue;
    }
    for (const P3& q : {q1, q2}) {
      EXPECT_NEAR(q[k], c, 1e-12);
      EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), r, 1e-9);
      EXPECT_NEAR(q[0] * n[0] + q[1] * n[1] + q[2] * n[2], 0, 1e-6) << "run " << run;
    }
  }
  const P3 n{0, 0, 1};
  P3 q1, q2;
  EXPECT_EQ(RML_Limits_ComputeIntersectionPoints3D(0, n.data(), 3, 2, q1.data(), q2.data()), 0);  // beyond the radius
  EXPECT_EQ(RML_Limits_ComputeIntersectionPoints3D(2, n.data(), 0.5, 2, q1.data(), q2.data()), 0);  // parallel
  EXPECT_EQ(RML_Limits_ComputeIntersectionPoints3D(3, n.data(), 0.5, 2, q1.data(), q2.data()), 0);  // no such axis
  EXPECT_EQ(RML_Limits_ComputeIntersectionPoints3D(0, nullptr, 0.5, 2, q1.data(), q2.data()), 0);
}

// The arc check agrees with a dense sampling of the arc, away from tangency.
TEST(ArcLimits, AgreesWithDenseSampling) {
  Rng rng(22);
  // For up to a full turn, the samples miss a peak by at most about 1.2e-6 of the radius, far less
  // than the 1 % margin below.
  constexpr int kSamples = 2000;
  for (int dofs : {2, 3}) {
    int violations = 0, checked = 0;
    for (int run = 0; run < 300; ++run) {
      const Arc arc = RandomArc(rng, dofs);
      const P3 s = arc.A(), e = arc.C(), a = arc.At(arc.start + rng.Uniform(0.2, 0.8) * arc.sweep);
      P3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
      for (int i = 0; i <= kSamples; ++i) {
        const P3 p = arc.At(arc.start + arc.sweep * i / kSamples);
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], p[k]);
          hi[k] = std::max(hi[k], p[k]);
        }
      }
      // Limits a little inside or outside the arc's extent, never within 1 %
      // of the radius of it; endpoints stay inside.
      AxoPositionLimits lim[3];
      bool clear = true;
      for (int k = 0; k < dofs; ++k) {
        // Taking the aux point in as well keeps all three given points inside, so a violation can
        // only come from the arc between them. With radius 2, hi 5 and endsHi 4.8, a draw of -0.3
        // gives 4.4, which is raised to 4.84: still below the peak.
        const double endsHi = std::max({s[k], e[k], a[k]}), endsLo = std::min({s[k], e[k], a[k]});
        lim[k].upper = std::max(hi[k] + rng.Uniform(-0.3, 0.3) * arc.radius, endsHi + 0.02 * arc.radius);
        lim[k].lower = std::min(lo[k] + rng.Uniform(-0.3, 0.3) * arc.radius, endsLo - 0.02 * arc.radius);
        if (std::fabs(lim[k].upper - hi[k]) < 0.01 * arc.radius) clear = false;
        if (std::fabs(lim[k].lower - lo[k]) < 0.01 * arc.radius) clear = false;
      }
      if (!clear) continue;
      bool sampledViolation = false;
      // Touching counts as a violation, as in the line check.
      for (int k = 0; k < dofs; ++k) sampledViolation |= hi[k] >= lim[k].upper || lo[k] <= lim[k].lower;
      const AXO_Result code = RML_Limits_CheckCircular(dofs, s.data(), a.data(), e.data(), lim);
      EXPECT_EQ(code, sampledViolation ? 260u : 0u) << "dofs " << dofs << " run " << run;
      ++checked;
      violations += sampledViolation;
    }
    // Both answers must be well represented for the comparison to mean much.
    EXPECT_GT(checked, 150);
    EXPECT_GT(violations, 30);
    EXPECT_LT(violations, checked - 30);
  }
}

}  // namespace
