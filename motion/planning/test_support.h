// Shared helpers of the planning tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "motion_engine/planning/rml_geometry.h"

namespace planning_test {

using P3 = std::array<double, 3>;

inline constexpr double kPi = 3.14159265358979323846;

inline void ExpectNear(const double* actual, const P3& expected, int n, double tol) {
  for (int i = 0; i < n; ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "element " << i;
}

inline double Dist(const double* a, const double* b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

// Marker value for outputs that must stay untouched.
inline constexpr double kUnset = 12345.5;
inline P3 Unset() { return {kUnset, kUnset, kUnset}; }

// Seeded source of test values.
class Rng {
 public:
  explicit Rng(unsigned seed) : gen_(seed) {}
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  P3 Point(double range) { return {Uniform(-range, range), Uniform(-range, range), Uniform(-range, range)}; }

 private:
  std::mt19937 gen_;
};

// An arc of a random circle in a random plane (z = 0 for 2-D): start angle,
// signed sweep, and the aux point at a fraction of the sweep.
struct Arc {
  P3 centre;
  P3 u, v;  // orthonormal axes of the circle plane
  double radius;
  double start, sweep;
  P3 At(double angle) const {
    P3 p;
    for (int i = 0; i < 3; ++i) p[i] = centre[i] + radius * (std::cos(angle) * u[i] + std::sin(angle) * v[i]);
    return p;
  }
  P3 A() const { return At(start); }
  P3 C() const { return At(start + sweep); }
};

inline Arc RandomArc(Rng& rng, int dofs) {
  Arc arc;
  arc.centre = rng.Point(50);
  arc.radius = rng.Uniform(0.5, 20);
  arc.start = rng.Uniform(-kPi, kPi);
  arc.sweep = rng.Uniform(0.3, 2 * kPi - 0.3) * (rng.Uniform(0, 1) < 0.5 ? -1 : 1);
  if (dofs == 2) {
    arc.centre[2] = 0;
    arc.u = {1, 0, 0};
    arc.v = {0, 1, 0};
  } else {
    double m[9];
    RML_3D_RotMatrixFromRPYAnglesInRad(rng.Uniform(-kPi, kPi), rng.Uniform(-1.5, 1.5), rng.Uniform(-kPi, kPi), m);
    arc.u = {m[0], m[1], m[2]};
    arc.v = {m[3], m[4], m[5]};
  }
  return arc;
}

}  // namespace planning_test
