// Helpers of the corner optimiser tests: targets, corners built from
// directions and arcs, and the optimisation of three targets.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "planning/path_data_processor.h"
#include "test_support.h"

namespace corner_test {

using planning_test::P3;
using Target = _AXOM_TARGET_POSITION_DATA;

// Starts from a zeroed record, so the fields not set here stay zero. Both points are copied
// bytewise because the record's reals need not be aligned for a double.
inline Target Tgt(const P3& pos, std::uint32_t type = AXOM_MOVEMENT_LINEAR, const P3& aux = {0, 0, 0}) {
  Target t{};
  std::memcpy(t.position, pos.data(), sizeof pos);
  std::memcpy(t.auxPoint, aux.data(), sizeof aux);
  t.movementType = type;
  return t;
}

// The record's reals lie on 4-byte boundaries: copy them bytewise.
inline P3 Pos(const double* p) {
  P3 r;
  std::memcpy(r.data(), p, sizeof r);
  return r;
}
inline void ExpectAt(const double* actual, const P3& expected, double tol) {
  const P3 a = Pos(actual);
  planning_test::ExpectNear(a.data(), expected, 3, tol);
}
inline QelVector3R Q(const P3& p) { return {p[0], p[1], p[2]}; }
inline double Dist(const P3& a, const P3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }
// Goes k times b away from a: Add({1, 0, 0}, {0, 2, 0}, 0.5) gives {1, 1, 0}.
inline P3 Add(const P3& a, const P3& b, double k = 1.0) { return {a[0] + k * b[0], a[1] + k * b[1], a[2] + k * b[2]}; }
inline P3 Sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double Dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Needs a nonzero vector: a zero one divides 0 by 0 and gives NaN in all components.
inline P3 Unit(const P3& a) {
  const double l = std::sqrt(Dot(a, a));
  return {a[0] / l, a[1] / l, a[2] / l};
}

// Optimises the three targets; the results, or nothing on failure.
struct Outcome {
  AXO_Result code = 0;
  std::vector<Target> results;
};

// Returns at once with empty results when the settings or the optimisation give a nonzero code, so
// look at code before reading results. A negative eps stands for the value of cd.
inline Outcome Optimise(CPathDataProcessor& p, const Target& s, const Target& m, const Target& e, double cd,
                        std::uint32_t type, double eps = -1.0) {
  p.Reset();
  p.PushTargetsForOptimizing(3, s, m, e);
  Outcome o;
  o.code = p.SetupSettings(cd, eps < 0 ? cd : eps, static_cast<AXOM_EnOptimizationType>(type));
  if (o.code != 0) return o;
  o.code = p.DoOptimizeTargets();
  if (o.code != 0) return o;
  unsigned id = 0, n = 0;
  // The id filled in here names the result set for the calls below, so this call has to come
  // first.
  EXPECT_EQ(p.EnumOptimizedTargetsID(id), 0u);
  EXPECT_EQ(p.EnumOptimizedTargetsAmount(id, n), 0u);
  EXPECT_EQ(p.EnumOptimizedTargetsReset(id), 0u);
  // Sized before the loop, so that Next is called exactly n times.
  o.results.resize(n);
  for (Target& t : o.results) EXPECT_EQ(p.EnumOptimizedTargetsNext(id, t), 0u);
  return o;
}

// Circle through three points (3-D).
struct Circle3 {
  P3 centre;
  double radius;
};
// EXPECT_EQ records a failure without stopping the caller, which still gets a circle back.
inline Circle3 CircleThrough(const P3& a, const P3& b, const P3& c) {
  Circle3 k{};
  EXPECT_EQ(RML_ComputeCircleCenterAndRadius(3, a.data(), b.data(), c.data(), k.centre.data(), &k.radius), 0u);
  return k;
}

}  // namespace corner_test
