// Seeded property tests of the planning geometry: fixed seeds and bounded
// counts, so every run (also under qemu) checks the same cases.
#include <gtest/gtest.h>

#include <cmath>

#include "motion_engine/planning/rml_geometry.h"
#include "test_support.h"

using namespace planning_test;

namespace {

// This counts draws per dimension, not checks. A run that a test leaves with continue is not
// redrawn, so a function that starts refusing more inputs reduces coverage without failing.
constexpr int kRuns = 300;

// The 3-D turning sense is undefined where the normal is perpendicular to (1, 1, 1).
bool SenseDefined(const Arc& arc) {
  // The three terms are the cross product of u and v, and their sum is its dot product with (1, 1,
  // 1). For u = (1, 0, 0) and v = (0, 1, 0) the sum is 1. For u = (0, 0, 1) and v = (s, s, 0) it
  // is -s + s = 0, and the arc is rejected.
  const double nx = arc.u[1] * arc.v[2] - arc.u[2] * arc.v[1];
  const double ny = arc.u[2] * arc.v[0] - arc.u[0] * arc.v[2];
  const double nz = arc.u[0] * arc.v[1] - arc.u[1] * arc.v[0];
  return std::fabs(nx + ny + nz) > 0.05;
}

// Rows (or columns) of m are orthonormal and m turns right-handed.
void ExpectRotation(const double* m) {
  // The matrix is stored row by row, so m[3 * i + k] is element k of row i. Equal i and j give a
  // squared row length of 1, different ones a right angle.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double dot = 0;
      for (int k = 0; k < 3; ++k) dot += m[3 * i + k] * m[3 * j + k];
      EXPECT_NEAR(dot, i == j ? 1 : 0, 1e-12);
    }
  }
  // The dot products alone would also accept a mirror such as diag(1, 1, -1). Its determinant is
  // -1, which this expansion along the first row catches.
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  EXPECT_NEAR(det, 1, 1e-12);
}

TEST(GeometryProperties, CentreIsEquidistantFromTheThreePoints) {
  // Each test seeds its own generator, so its cases do not depend on which other tests ran before
  // it.
  Rng rng(11);
  for (int dofs : {2, 3}) {
    for (int run = 0; run < kRuns; ++run) {
      P3 a = rng.Point(100), b = rng.Point(100), c = rng.Point(100);
      if (dofs == 2) a[2] = b[2] = c[2] = 0;
      P3 centre;
      double r = 0;
      const AXO_Result code = RML_ComputeCircleCenterAndRadius(dofs, a.data(), b.data(), c.data(), centre.data(), &r);
      // Only 279 may skip a draw; any other non-zero code fails on the next line.
      if (code == 279u) continue;  // nearly collinear draw
      ASSERT_EQ(code, 0u);
      // Nearly collinear points give a radius far beyond their coordinates, and rounding grows
      // with it. A radius of 5000 allows 5e-6, while radii below 1 keep the floor of 1e-9.
      const double tol = 1e-9 * std::max(1.0, r);
      EXPECT_NEAR(Dist(centre.data(), a.data(), dofs), r, tol);
      EXPECT_NEAR(Dist(centre.data(), b.data(), dofs), r, tol);
      EXPECT_NEAR(Dist(centre.data(), c.data(), dofs), r, tol);
      EXPECT_NEAR(RML_ComputeCircleRadiusFrom3BorderPoints(dofs, a.data(), b.data(), c.data()), r, tol);
    }
  }
}

TEST(GeometryProperties, MiddlePointsLieOnTheCircleAndTheArc) {
  Rng rng(12);
  for (int dofs : {2, 3}) {
    for (int run = 0; run < kRuns; ++run) {
      const Arc arc = RandomArc(rng, dofs);
      if (dofs == 3 && !SenseDefined(arc)) continue;
      // The auxiliary point stays off both ends and is mostly off the middle, so a function that
      // just returned it would fail. The sweep is signed: start 1, sweep -2 and fraction 0.5 give
      // the angle 0.
      const P3 a = arc.A(), c = arc.C(), b = arc.At(arc.start + rng.Uniform(0.1, 0.9) * arc.sweep);
      const P3 expectedMiddle = arc.At(arc.start + 0.5 * arc.sweep);
      const double tol = 1e-8 * arc.radius;
      P3 m;
      ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition(dofs, a.data(), b.data(), c.data(), m.data()), 0u);
      ExpectNear(m.data(), expectedMiddle, dofs, tol);
      std::int32_t flag = -1;
      ASSERT_EQ(RML_IsCircleSegmentClockwiseFrom3Points(dofs, a.data(), b.data(), c.data(), &flag), 0u);
      P3 m2;
      // This form gets the centre and the sense in place of the auxiliary point. The sense must
      // come from the same dimension's turning function, and both forms must reach the same
      // middle.
      ASSERT_EQ(RML_ComputeCircleSegmentCenterPosition2(dofs, a.data(), c.data(), arc.centre.data(), flag, m2.data()),
                0u);
      ExpectNear(m2.data(), expectedMiddle, dofs, tol);
      // The aux point lies on the arc in that sense; a point of the rest of
      // the circle does not.
      const P3 outside = arc.At(arc.start - rng.Uniform(0.05, 0.95) * (2 * kPi - std::fabs(arc.sweep)) *
                                                 (arc.sweep > 0 ? 1 : -1));
      // 9 is neither answer, so a call that reports success without writing its result is noticed.
      // The outside point is reached backwards from the start: with start 0, sweep pi/2 and
      // fraction 0.5 it lies at -3 pi/4, opposite the middle at pi/4.
      std::uint8_t on = 9, off = 9;
      if (dofs == 2) {
        ASSERT_EQ(RML_2D_IsPointBelongsToCircleSegment2(b.data(), a.data(), c.data(), flag, &on), 0u);
        ASSERT_EQ(RML_2D_IsPointBelongsToCircleSegment2(outside.data(), a.data(), c.data(), flag, &off), 0u);
      } else {
        ASSERT_EQ(RML_3D_IsPointBelongsToCircleSegment2(b.data(), a.data(), c.data(), flag, &on), 0u);
        ASSERT_EQ(RML_3D_IsPointBelongsToCircleSegment2(outside.data(), a.data(), c.data(), flag, &off), 0u);
      }
      // Within 1e-3 of a half turn the calls above must still succeed, but their answers are not
      // compared.
      if (std::fabs(std::fabs(arc.sweep) - kPi) > 1e-3) {
        EXPECT_EQ(on, 1) << "run " << run;
        EXPECT_EQ(off, 0) << "run " << run;
      }
    }
  }
}

TEST(GeometryProperties, CylinderRoundTripOfPositionVelocityAcceleration) {
  Rng rng(13);
  for (int dofs : {2, 3}) {
    for (int run = 0; run < kRuns; ++run) {
      const Arc arc = RandomArc(rng, dofs);
      const P3 a = arc.A(), c = arc.C(), b = arc.At(arc.start + 0.5 * arc.sweep);
      P3 pos = arc.At(rng.Uniform(-kPi, kPi));
      // Without this shift the radius would equal the arc's and, in 3-D, the height would be zero.
      // The shift is at most 0.3 * sqrt(3), about 0.52 radii, so the point does not reach the
      // axis, where no angle exists.
      for (int i = 0; i < dofs; ++i) pos[i] += rng.Uniform(-0.3, 0.3) * arc.radius;
      P3 vel = rng.Point(5), acc = rng.Point(5);
      P3 cp, cv, ca, centre;
      const AXO_Result code = RML_CartToCylinderCoordinates_BorderSpec(
          dofs, a.data(), b.data(), c.data(), pos.data(), vel.data(), acc.data(), cp.data(), cv.data(), ca.data(),
          centre.data());
      if (code == 282u) continue;
      ASSERT_EQ(code, 0u);
      ExpectNear(centre.data(), arc.centre, dofs, 1e-8 * arc.radius);
      P3 p2, v2, a2, centre2;
      // The way back must use the same three border points, because they define the frame in which
      // angle, radius and height are measured.
      ASSERT_EQ(RML_CylinderToCartCoordinates_BorderSpec(dofs, a.data(), b.data(), c.data(), cp.data(), cv.data(),
                                                         ca.data(), p2.data(), v2.data(), a2.data(), centre2.data()),
                0u);
      // Position error grows with the size of the circle, hence the scaled tolerance. Acceleration
      // gets more room than velocity because it collects products of the rates, such as r w^2.
      ExpectNear(p2.data(), pos, dofs, 1e-9 * (arc.radius + 50));
      ExpectNear(v2.data(), vel, dofs, 1e-9);
      ExpectNear(a2.data(), acc, dofs, 1e-8);
    }
  }
}

// The cylinder rates equal finite differences of the cylinder positions of a
// sampled motion p(t) = p0 + v t + a t^2 / 2.
TEST(GeometryProperties, CylinderRatesMatchFiniteDifferences) {
  Rng rng(14);
  const double h = 1e-4;
  for (int dofs : {2, 3}) {
    for (int run = 0; run < kRuns; ++run) {
      const Arc arc = RandomArc(rng, dofs);
      const P3 a = arc.A(), c = arc.C(), b = arc.At(arc.start + 0.5 * arc.sweep);
      const P3 p0 = arc.At(rng.Uniform(-2.5, 2.5));
      const P3 v = rng.Point(2), acc = rng.Point(2);
      // The acceleration is constant, so position, velocity and acceleration are exact derivatives
      // of one another at each t. Any mismatch found below then comes from the conversion or the
      // difference quotient.
      auto cylinder = [&](double t, P3& cp, P3& cv, P3& ca) {
        P3 p, pv, pa, centre;
        for (int i = 0; i < 3; ++i) {
          p[i] = p0[i] + v[i] * t + 0.5 * acc[i] * t * t;
          pv[i] = v[i] + acc[i] * t;
          pa[i] = acc[i];
        }
        return RML_CartToCylinderCoordinates_BorderSpec(dofs, a.data(), b.data(), c.data(), p.data(), pv.data(),
                                                        pa.data(), cp.data(), cv.data(), ca.data(), centre.data());
      };
      P3 cp0, cv0, ca0, cpm, cpp, unused1, unused2;
      ASSERT_EQ(cylinder(0, cp0, cv0, ca0), 0u);
      ASSERT_EQ(cylinder(-h, cpm, unused1, unused2), 0u);
      ASSERT_EQ(cylinder(h, cpp, unused1, unused2), 0u);
      // A jump from pi to -pi between samples would put about 2 pi / (2 h), some 31416, into the
      // first difference.
      if (std::fabs(cp0[0]) > kPi - 0.1) continue;  // the angle wraps between the samples
      for (int i = 0; i < dofs; ++i) {
        const double first = (cpp[i] - cpm[i]) / (2 * h);
        // Dividing by h^2 = 1e-8 magnifies rounding in the positions a hundred million times, so
        // the second difference gets a tolerance a thousand times wider than the first.
        const double second = (cpp[i] - 2 * cp0[i] + cpm[i]) / (h * h);
        EXPECT_NEAR(cv0[i], first, 1e-6 * (1 + std::fabs(first))) << "dofs " << dofs << " element " << i;
        EXPECT_NEAR(ca0[i], second, 1e-3 * (1 + std::fabs(second))) << "dofs " << dofs << " element " << i;
      }
    }
  }
}

TEST(GeometryProperties, SegmentBasisIsOrthonormalAlongTheLine) {
  Rng rng(15);
  for (int dofs : {2, 3}) {
    for (int run = 0; run < kRuns; ++run) {
      P3 from = rng.Point(10), to = rng.Point(10);
      // Random directions practically never hit this case, so every tenth run forces it. The
      // offset may be negative, which covers both senses of the axis.
      if (run % 10 == 0) to = {from[0] + rng.Uniform(-1, 1), from[1], from[2]};  // along x
      double m[9];
      ASSERT_EQ(RML_Compute_PCS_to_PCSBasisRotation_Matrix(dofs, from.data(), to.data(), m), 0);
      ExpectRotation(m);  // a matrix with orthonormal rows has orthonormal columns
      const double len = Dist(from.data(), to.data(), dofs);
      // Elements 0, 3 and 6 form the first column, which must be the unit direction of the line. A
      // 2-D line along +y gives (0, 1, 0) there.
      for (int i = 0; i < dofs; ++i) EXPECT_NEAR(m[3 * i], (to[i] - from[i]) / len, 1e-12);
    }
  }
}

TEST(GeometryProperties, AcsPcsRoundTripAndRpyMatrices) {
  Rng rng(16);
  for (int run = 0; run < kRuns; ++run) {
    double m[9];
    ASSERT_EQ(RML_3D_RotMatrixFromRPYAnglesInRad(rng.Uniform(-kPi, kPi), rng.Uniform(-kPi, kPi),
                                                 rng.Uniform(-kPi, kPi), m),
              0u);
    ExpectRotation(m);
    double m2[9];
    // The 2-D matrix is not passed to ExpectRotation: its last row and column are zero, so it
    // would fail as a 3 x 3 rotation.
    ASSERT_EQ(RML_2D_RotMatrixFromAngleInRad(rng.Uniform(-kPi, kPi), m2), 0u);
    const P3 pos = rng.Point(100), vel = rng.Point(10), acc = rng.Point(10), origin = rng.Point(100);
    for (int dofs : {2, 3}) {
      const double* mat = dofs == 2 ? m2 : m;
      P3 p, v, a, p2, v2, a2;
      ASSERT_EQ(RML_Transform_ACS_to_PCS(dofs, pos.data(), vel.data(), acc.data(), origin.data(), mat, p.data(),
                                         v.data(), a.data()),
                0u);
      ASSERT_EQ(RML_Transform_PCS_to_ACS(dofs, p.data(), v.data(), a.data(), origin.data(), mat, p2.data(),
                                         v2.data(), a2.data()),
                0u);
      // The origin, up to 100 per axis, is subtracted and added again only for positions. That
      // costs digits, so they get a wider tolerance than velocity and acceleration.
      ExpectNear(p2.data(), pos, dofs, 1e-10);
      ExpectNear(v2.data(), vel, dofs, 1e-12);
      ExpectNear(a2.data(), acc, dofs, 1e-12);
      P3 pp;
      // The position-only function must give the same result as the position part of the full
      // transform.
      ASSERT_EQ(RML_Transform_Pos_ACS_to_PCS(dofs, pos.data(), origin.data(), mat, pp.data()), 0u);
      ExpectNear(pp.data(), p, dofs, 1e-12);
    }
  }
}

}  // namespace
