// Test support: the kinematic verifier of end-to-end runs. A CycleRecorder
// takes, after every cycle, each bench axis's set-point, state and the raw
// target its drive took; the checks go over the recorded cycles:
//
// - VerifyAxis: set-point velocity and acceleration, and the finite
//   differences of position, velocity and acceleration over the cycle time
//   (velocity, acceleration, jerk) within the limits x slack; no jump: each
//   position step agrees with the velocities and accelerations at its ends
//   (the exact step of a constant-jerk piece, within one jerk-limited
//   cycle); the drive's raw target follows the set-point step by step,
//   across counter wraps, within one increment.
// - VerifyPathSpeed: the norm of the members' set-point velocities within a
//   path limit x slack.
// - VerifyPath: a group command's motion along its path against the
//   command's own limits: the path speed (the norm of the members' set-point
//   velocities, and each position step over the cycle time), its rate of
//   change (tangential acceleration) and that rate's rate of change
//   (tangential jerk), both by finite differences of the speed. A
//   jerk-limited speed profile keeps these differences within its limits
//   exactly, so only rounding is allowed on top of the slack. Also the
//   Cartesian acceleration and (when asked) jerk: the differences of the
//   velocity vectors, which hold a curve's centripetal acceleration.
// - VerifyGeometry: every set-point within a tolerance of the programmed
//   lines and arcs.
//
// Used by the tests of one thread, between cycles; the recorder allocates
// only while it records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "kinematic_checks.h"

namespace Qel::Axo::Test {

class CycleRecorder {
 public:
  explicit CycleRecorder(AxisBench& bench) : bench_(bench), samples_(bench.Axes()) {}
  // Appends this cycle's sample of every live axis (after a Step).
  void Record();
  // Steps and records n cycles; false when a step failed.
  bool Run(std::uint32_t cycles);
  const std::vector<AxisSample>& Samples(std::uint32_t axis) const { return samples_[axis]; }
  void Clear();

 private:
  AxisBench& bench_;
  std::vector<std::vector<AxisSample>> samples_;
  std::vector<std::uint64_t> writes_ = std::vector<std::uint64_t>(AxisBench::kDrives, 0);
};

}  // namespace Qel::Axo::Test
