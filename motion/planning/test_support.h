// Shared helpers of the planning tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>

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

}  // namespace planning_test
