// Test helper: checks a planned single-axis motion by sampling it finely,
// independently of how it was planned.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "case_source.h"
#include "profile1d.h"

namespace rml::test {

struct Scales {
  double p, v, a;
};

inline Scales ScalesOf(const Case1D& c, double T) {
  const double vm = std::max({c.V, std::fabs(c.v0), std::fabs(c.vt)});
  const double am = std::max(c.A, std::fabs(c.a0));
  return {std::max(std::fabs(c.p0), std::fabs(c.pt)) + vm * T + am * T * T + vm * am / c.J, vm + am * T + am * am / c.J,
          am + c.J * T};
}

// Samples [0, T + 1 s] in `steps` steps and checks start, target, continuity,
// limits (after an out-of-limit start is recovered), extrema and the segment
// count. `position_mode` false checks a velocity-mode plan (no velocity limit,
// no target position).
inline void VerifyProfile(const Case1D& c, const TypeIVRMLMath::MotionPolynomials& seg, double T, bool position_mode,
                          int steps = 20000) {
  SCOPED_TRACE(Describe(c));
  using core::Sample;
  const Scales sc = ScalesOf(c, T);
  const double rel = 1e-9;
  ASSERT_TRUE(std::isfinite(T));
  ASSERT_GE(T, 0.0);
  ASSERT_GE(seg.valid_count, 1);
  ASSERT_LE(seg.valid_count, TypeIVRMLMath::MotionPolynomials::kMaxSegments);
  // A plan for a duration within rounding of the minimum time may end at
  // that minimum (ExactTimePlanner::IsMinimumTime).
  const double speed = std::max({c.V, std::fabs(c.v0), std::fabs(c.vt)});
  const double travel_time = speed > 0.0 ? (std::fabs(c.p0) + std::fabs(c.pt)) / speed : 0.0;
  EXPECT_NEAR(core::MotionEndTime(seg), T, 1e-12 * (1.0 + T + travel_time));
  for (int k = 1; k < seg.valid_count; ++k) {
    EXPECT_GE(seg.end_times[k], seg.end_times[k - 1]);
  }

  const core::State1D s0 = Sample(seg, 0.0);
  EXPECT_NEAR(s0.position, c.p0, rel * sc.p);
  EXPECT_NEAR(s0.velocity, c.v0, rel * sc.v);
  EXPECT_NEAR(s0.acceleration, c.a0, rel * sc.a);

  const core::State1D end = Sample(seg, T);
  const double reached = position_mode ? c.pt : end.position;
  if (position_mode) {
    EXPECT_NEAR(end.position, c.pt, 1e-8 * sc.p);
  }
  EXPECT_NEAR(end.velocity, c.vt, rel * sc.v);
  EXPECT_NEAR(end.acceleration, 0.0, rel * sc.a);
  const core::State1D after = Sample(seg, T + 1.0);
  EXPECT_NEAR(after.position, reached + c.vt, 1e-8 * (sc.p + std::fabs(c.vt)));
  EXPECT_EQ(after.velocity, c.vt);
  EXPECT_EQ(after.acceleration, 0.0);

  // Continuity at every segment boundary.
  for (int k = 0; k + 1 < seg.valid_count; ++k) {
    const double te = seg.end_times[k];
    const double d = te - seg.position[k].time_offset;
    auto eval = [](const TypeIVRMLMath::SegmentPolynomial& p, double tau) {
      return p.a[0] + tau * (p.a[1] + tau * (p.a[2] + tau * p.a[3]));
    };
    EXPECT_NEAR(eval(seg.position[k], d), seg.position[k + 1].a[0], 1e-8 * sc.p) << "segment " << k;
    EXPECT_NEAR(eval(seg.velocity[k], d), seg.velocity[k + 1].a[0], rel * sc.v) << "segment " << k;
    EXPECT_NEAR(eval(seg.acceleration[k], d), seg.acceleration[k + 1].a[0], rel * sc.a) << "segment " << k;
  }

  // Limits on a fine grid.
  const double vs = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
  const double v_env = std::max({c.V, std::fabs(c.v0), std::fabs(vs)}) * (1.0 + rel) + rel * sc.v;
  const double a_env = std::max(c.A, std::fabs(c.a0)) * (1.0 + rel) + rel * sc.a;
  const double dt = std::max(T, 1e-9) / steps;
  // The velocity is recovered once it is inside its limit and would stay
  // there when the acceleration is released at once.
  auto v_inside = [&](const core::State1D& s) {
    const double stop = s.velocity + s.acceleration * std::fabs(s.acceleration) / (2.0 * c.J);
    return std::fabs(s.velocity) <= c.V * (1.0 + 1e-9) && std::fabs(stop) <= c.V * (1.0 + 1e-9);
  };
  bool v_recovered = !position_mode || v_inside(s0);
  bool a_recovered = std::fabs(c.a0) <= c.A;
  double pmin = s0.position, pmax = s0.position;
  core::State1D prev = s0;
  int failures = 0;
  for (int i = 1; i <= steps && failures < 5; ++i) {
    const double t = i == steps ? T : i * dt;
    const core::State1D s = Sample(seg, t);
    pmin = std::min(pmin, s.position);
    pmax = std::max(pmax, s.position);
    const double vtol = c.V * (1.0 + rel) + rel * sc.v, atol = c.A * (1.0 + rel) + rel * sc.a;
    bool ok = std::isfinite(s.position) && std::isfinite(s.velocity) && std::isfinite(s.acceleration);
    ok = ok && std::fabs(s.acceleration - prev.acceleration) <= c.J * dt * (1.0 + 1e-6) + rel * sc.a;
    ok = ok && std::fabs(s.acceleration) <= a_env;
    // An acceleration beyond the limit is brought back at full jerk.
    if (!a_recovered) ok = ok && std::fabs(s.acceleration) <= std::max(c.A, std::fabs(c.a0) - c.J * t) + rel * sc.a;
    if (a_recovered) ok = ok && std::fabs(s.acceleration) <= atol;
    if (position_mode) {
      ok = ok && std::fabs(s.velocity) <= v_env;
      if (v_recovered) ok = ok && std::fabs(s.velocity) <= vtol;
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "limits broken at t=" << t << " p=" << s.position << " v=" << s.velocity
                    << " a=" << s.acceleration << " prev a=" << prev.acceleration;
    }
    if (std::fabs(s.acceleration) <= c.A) a_recovered = true;
    if (a_recovered && v_inside(s)) v_recovered = true;
    prev = s;
  }
  if (position_mode) {
    EXPECT_TRUE(v_recovered);
    EXPECT_TRUE(a_recovered);
  }

  // Exact extrema bracket the sampled ones closely.
  double emin, emax;
  core::Extrema(seg, &emin, &emax);
  const double slack = v_env * dt + rel * sc.p;
  EXPECT_LE(emin, pmin + rel * sc.p);
  EXPECT_GE(emax, pmax - rel * sc.p);
  EXPECT_NEAR(emin, pmin, slack);
  EXPECT_NEAR(emax, pmax, slack);
}

}  // namespace rml::test

namespace rml::test {

// Agreement of the generator's time T with the smallest time `lp` that the
// grid-based linear programme found (tolerance `tol`, a few grid steps).
// Piecewise-constant jerk on the grid is itself a valid motion (up to the
// velocity between grid points), so T must never exceed lp + tol. The
// programme is slower than the continuous optimum where its grid cannot
// resolve the motion's short phases, so T below lp - tol is only an error
// where the grid step is shorter than those phases.
inline constexpr int kOracleSteps = 100;

inline void ExpectOracleAgreement(const Case1D& c, double T, double lp, double tol, int steps) {
  EXPECT_LE(T, lp + tol) << "slower than the oracle: " << Describe(c);
  const double h = lp / steps;
  if (h <= std::min(c.A / c.J, c.V / c.A)) {
    EXPECT_GE(T, lp - tol) << "faster than the oracle: " << Describe(c);
  }
}

}  // namespace rml::test
