// Plans one-dimensional routes to a target velocity, or to a target position
// with a target velocity, within velocity, acceleration and jerk limits.
#pragma once

#include "motion_engine/api.h"
#include "motion_engine/planning/route_1d.h"
#include "motion_engine/rml/rml_generators.h"
#include "motion_engine/rml/rml_records.h"

namespace qel::axo {

// Owns a one-DOF position and velocity generator with their records, made
// once and reused by every plan. One thread at a time.
class AXO_API Route1DProc {
 public:
  explicit Route1DProc(double cycle_time);
  ~Route1DProc();
  Route1DProc(const Route1DProc&) = delete;
  Route1DProc& operator=(const Route1DProc&) = delete;

  // dof must be 0 (309). 1306 when the start velocity already equals the
  // target's with no acceleration; 1311 for a target acceleration; generator
  // errors come back mapped.
  AxoExpected<Route1D> BuildRouteToVel(const Route1DState& start, const Route1DState& target,
                                       const Constraints& limits, unsigned int dof);
  // As above (1306 also needs equal positions), plus 1308 when the velocity
  // change alone passes the target and 1317 when joining the ramp beyond the
  // velocity limit fails.
  AxoExpected<Route1D> BuildRouteToPos(const Route1DState& start, const Route1DState& target,
                                       const Constraints& limits, unsigned int dof);

 private:
  double cycle_time_;
  TypeIVRMLPosition position_generator_;
  RMLPositionInputParameters position_input_;
  RMLPositionOutputParameters position_output_;
  RMLPositionFlags position_flags_;
  TypeIVRMLVelocity velocity_generator_;
  RMLVelocityInputParameters velocity_input_;
  RMLVelocityOutputParameters velocity_output_;
  RMLVelocityFlags velocity_flags_;
};

}  // namespace qel::axo
