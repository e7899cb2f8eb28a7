// Test helper: replanning from states of the position generator's own
// trajectories, as a machine that plans anew every cycle does. Used by the
// fast synchronisation tests and, with many more plans, by the slow ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "motion_engine/rml/rml_generators.h"
#include "profile1d_internal.h"
#include "profile_check.h"

namespace rml::test {

struct ReplanTally {
  int plans = 0;
  int replans = 0;
  int skipped = 0;  // states the input check refuses
};

// A single-axis case back from DOF i of the generator's input.
inline Case1D CaseOf(const RMLPositionInputParameters& r, unsigned i) {
  return {r.current_position[i], r.current_velocity[i], r.current_acceleration[i], r.target_position[i],
          r.target_velocity[i],  r.max_velocity[i],     r.max_acceleration[i],     r.max_jerk[i]};
}

// `in` with its current state replaced by the state `at` of its trajectory.
inline RMLPositionInputParameters StateAt(const RMLPositionInputParameters& in, const RMLPositionOutputParameters& at,
                                          unsigned dofs) {
  RMLPositionInputParameters re = in;
  for (unsigned i = 0; i < dofs; ++i) {
    re.current_position[i] = at.new_position[i];
    re.current_velocity[i] = at.new_velocity[i];
    re.current_acceleration[i] = at.new_acceleration[i];
  }
  return re;
}

inline bool Inside(const Case1D& c) {
  const double stop = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
  return std::fabs(c.v0) <= c.V && std::fabs(stop) <= c.V && std::fabs(c.a0) <= c.A;
}

// Seeded cases of `dofs` DOFs planned under `sync` (phase synchronisation
// gets moves along one line, scaled per DOF), each replanned afresh from the
// states at `samples` random times of its trajectory with the same target
// and limits. The new plan's duration is the remaining one within 1e-9 of the
// whole duration, and every DOF's new plan passes the sampling verifier
// (`steps` samples). A state whose positions a long motion has carried
// beyond the accepted value ratio is refused as input, and only counted.
inline void CheckReplans(uint32_t seed, unsigned dofs, uint8_t sync, int plans, int samples, int steps,
                         ReplanTally* tally) {
  CaseSource source(seed);
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  TypeIVRMLPosition gen(dofs, 0.001), again(dofs, 0.001);
  RMLPositionInputParameters in(dofs), re(dofs);
  RMLPositionOutputParameters out(dofs), at(dofs), out2(dofs);
  RMLPositionFlags flags;
  flags.sync_behaviour = sync;
  const bool phase = sync == kSyncPhaseIfPossible || sync == kSyncPhaseOnly;
  for (int k = 0; k < plans; ++k) {
    if (phase) {
      // One move along the direction u, with limits of each DOF at least
      // its share of the move's; its start inside the limits, as a start
      // beyond them returns at the common path's jerk, slower than some
      // DOF's own fastest return.
      Case1D c = source.Next();
      for (int tries = 0; tries < 100 && !Inside(c); ++tries) c = source.Next();
      for (unsigned i = 0; i < dofs; ++i) {
        const double u = i == 0 ? 1.0 : 2.0 * unit(rng) - 1.0, base = 10.0 * unit(rng) - 5.0;
        const double f = 1.0 + unit(rng);
        Put(in, i,
            {base + u * c.p0, u * c.v0, u * c.a0, base + u * c.pt, u * c.vt, std::fabs(u) * c.V * f + 1e-3 * c.V,
             std::fabs(u) * c.A * f + 1e-3 * c.A, std::fabs(u) * c.J * f + 1e-3 * c.J});
      }
    } else {
      for (unsigned i = 0; i < dofs; ++i) Put(in, i, source.Next());
    }
    if (in.ValidityCode() != 0) continue;
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, flags), 0) << "plan " << k;
    const double T = out.execution_times[out.greatest_time_dof];
    if (T == 0.0) continue;
    ++tally->plans;
    for (int s = 0; s < samples; ++s) {
      const double t = T * unit(rng);
      ASSERT_GE(gen.GetNextStateOfMotionAtTime(t, &at), 0);
      re = StateAt(in, at, dofs);
      if (re.ValidityCode() != 0) {
        ++tally->skipped;
        continue;
      }
      ++tally->replans;
      SCOPED_TRACE("plan " + std::to_string(k) + " of " + std::to_string(T) + " s, replanned at " +
                   std::to_string(t) + " s");
      ASSERT_GE(again.GetNextStateOfMotion(re, &out2, flags), 0);
      const double T2 = out2.execution_times[out2.greatest_time_dof];
      EXPECT_NEAR(T2, T - t, 1e-9 * T);
      for (unsigned i = 0; i < dofs; ++i) {
        if (out2.execution_times[i] > 0.0) VerifyProfile(CaseOf(re, i), out2.polynomials[i], T2, true, steps);
      }
      if (::testing::Test::HasFailure()) {
        for (unsigned i = 0; i < dofs; ++i) ADD_FAILURE() << "DOF " << i << ": " << Describe(CaseOf(in, i));
        return;
      }
    }
  }
}

// Plans next to the direct changes (a single velocity change into vT, or
// the release of the start's acceleration and then one change), where a
// re-plan depends most on the rounding of its state: the distance moves with
// the square root of a short change, and a target just off such a profile
// lies at a turn of the search's residual.
enum class EdgeFamily {
  kShortChangeAfterRelease,   // release, then a change of 1e-13..1e-3 V into vT
  kShortSingleChange,         // one change of 1e-13..1e-3 V into vT
  kPushedOffTheDirectChange,  // the target 1e-9..1e-3 of the motion's scale off either direct profile
  kPhaseBoundaries,           // seeded plans inside the limits, sampled at their phase boundaries
};

struct EdgeTally {
  int plans = 0;
  int replans = 0;
  int longer = 0;      // re-plans longer than the rest of their plan beyond 1e-9 s (relative beyond 1 s)
  double worst = 0.0;  // their largest excess, s
};

// The case of one plan of `family`, or false for a draw that is none (a start
// beyond the limits, whose direct profiles are not those above).
inline bool EdgeCase(EdgeFamily family, CaseSource& source, std::mt19937_64& rng, Case1D* out) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Case1D c = source.Next();
  const double vs = core::internal::ReleasedVelocity(c.v0, c.a0, c.J);
  const bool inside = std::fabs(c.v0) <= c.V && std::fabs(vs) <= c.V && std::fabs(c.a0) <= c.A;
  if (family == EdgeFamily::kPhaseBoundaries) {
    *out = c;
    return inside;
  }
  if (!inside) return false;
  const bool after_release = family == EdgeFamily::kShortChangeAfterRelease ||
                             (family == EdgeFamily::kPushedOffTheDirectChange && unit(rng) < 0.5);
  const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
  if (family != EdgeFamily::kPushedOffTheDirectChange)
    c.vt = vs + sign * c.V * std::pow(10.0, -13.0 + 10.0 * unit(rng));
  if (!(std::fabs(c.vt) <= c.V)) return false;
  const core::internal::Limits lim = core::internal::MakeLimits(c.A, c.J);
  double distance, time;
  if (after_release) {
    const core::internal::Leg release = core::internal::ComputeLeg(c.a0, 0.0, lim);
    const core::internal::Leg change = core::internal::ComputeLeg(0.0, c.vt - vs, lim);
    distance = core::internal::Travel(release.phase, 3, c.v0, c.a0) + 0.5 * (vs + c.vt) * change.time;
    time = release.time + change.time;
  } else {
    const core::internal::Leg change = core::internal::ComputeLeg(c.a0, c.vt - vs, lim);
    distance = core::internal::Travel(change.phase, 3, c.v0, c.a0);
    time = change.time;
  }
  c.pt = c.p0 + distance;
  if (family == EdgeFamily::kPushedOffTheDirectChange) {
    const double scale = std::fabs(c.p0) + std::fabs(distance) + (c.V + std::fabs(c.v0)) * time;
    c.pt += sign * scale * std::pow(10.0, -9.0 + 6.0 * unit(rng));
  }
  *out = c;
  return true;
}

// Plans of `family` drawn from `seed`, each re-planned afresh (as a machine
// that plans anew every cycle does) from states of its own trajectory: at
// `samples` random times, or at every phase boundary and the doubles next to
// it within the plan. A re-plan longer than the rest of its plan beyond 1e-9
// s (relative beyond 1 s) is counted in the tally and, unless
// `longer_allowed`, fails; one that is shorter must keep the limits and
// reach the target (the sampling verifier, `steps` samples), as must every
// longer one that is allowed.
inline void CheckEdgeReplans(EdgeFamily family, uint32_t seed, int plans, int samples, int steps,
                             bool longer_allowed, EdgeTally* tally) {
  CaseSource source(seed);
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  TypeIVRMLPosition gen(1, 0.001), again(1, 0.001);
  RMLPositionInputParameters in(1), re(1);
  RMLPositionOutputParameters out(1), at(1), out2(1);
  RMLPositionFlags flags;
  flags.sync_behaviour = kSyncTimeOnly;
  double times[3 * TypeIVRMLMath::MotionPolynomials::kMaxSegments];
  for (int k = 0; k < plans; ++k) {
    Case1D c;
    if (!EdgeCase(family, source, rng, &c)) continue;
    Put(in, 0, c);
    if (in.ValidityCode() != 0) continue;
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, flags), 0) << Describe(c);
    const double whole = out.execution_times[0];
    if (whole == 0.0) continue;
    ++tally->plans;
    int n = 0;
    if (family == EdgeFamily::kPhaseBoundaries) {
      const TypeIVRMLMath::MotionPolynomials& seg = gen.GetPolynomials(0);
      for (int b = 0; b + 1 < seg.valid_count; ++b) {
        for (const double t : {std::nextafter(seg.end_times[b], 0.0), seg.end_times[b],
                               std::nextafter(seg.end_times[b], INFINITY)})
          if (t <= whole) times[n++] = t;
      }
    } else {
      for (int i = 0; i < samples; ++i) times[n++] = whole * unit(rng);
    }
    const double slack = 1e-9 * std::max(1.0, whole);
    for (int i = 0; i < n; ++i) {
      const double t = times[i];
      ASSERT_GE(gen.GetNextStateOfMotionAtTime(t, &at), 0);
      re = StateAt(in, at, 1);
      if (re.ValidityCode() != 0) continue;
      ASSERT_GE(again.GetNextStateOfMotion(re, &out2, flags), 0) << Describe(CaseOf(re, 0));
      ++tally->replans;
      const double excess = out2.execution_times[0] - (whole - t);
      const bool longer = excess > slack;
      if (longer) {
        ++tally->longer;
        tally->worst = std::max(tally->worst, excess);
        EXPECT_TRUE(longer_allowed) << "re-planned at " << t << " s of " << whole << " s, " << excess
                                    << " s longer than the rest, from " << Describe(CaseOf(re, 0)) << " on the plan of "
                                    << Describe(c);
      }
      if ((longer || excess < -slack) && out2.execution_times[0] > 0.0)
        VerifyProfile(CaseOf(re, 0), again.GetPolynomials(0), out2.execution_times[0], true, steps);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace rml::test
