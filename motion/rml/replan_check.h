// Test helper: replanning from states of the position generator's own
// trajectories, as a machine that plans anew every cycle does. Used by the
// fast synchronisation tests and, with many more plans, by the slow ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "motion_engine/rml/rml_generators.h"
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

}  // namespace rml::test
