// The linear transition processor (see mc_transition_lin.h).
#include "kernel/mc_transition_lin.h"

#include <algorithm>
#include <cmath>

#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/planning/rml_limits.h"
#include "planning/path_plan_limits.h"

namespace {

constexpr unsigned kDofs = 3;
using axo_sampled::kTiny;

double SlowestTime(const RMLPositionOutputParameters& out) { return out.execution_times[out.greatest_time_dof]; }

// The velocity generator's state at time t, moved by offset (per degree of
// freedom, null for none), as the line's output.
void TakeVelocityState(AxoLineKit& kit, double t, const double* offset, RMLPositionOutputParameters* out) {
  RMLVelocityOutputParameters& v = kit.generator.TailOutput();
  kit.generator.Tail().GetNextStateOfMotionAtTime(t, &v);
  for (unsigned i = 0; i < kDofs; ++i) {
    out->new_position[i] = v.new_position[i] + (offset != nullptr ? offset[i] : 0.0);
    out->new_velocity[i] = v.new_velocity[i];
    out->new_acceleration[i] = v.new_acceleration[i];
  }
}

// The plan at j cycles in the line's basis, rotated back: the stop first
// when there is one, then the position part, then the tail when there is
// one (it starts at position 0 where the position part ends).
void Sample(AxoTransitionLin* p, std::uint32_t j, AXO_StateOfMotion3d* to) {
  AxoLineKit& kit = *p->kit;
  RMLPositionOutputParameters& out = kit.output;
  const double t = j * p->sequence.cycleTime;
  const double moving = t - p->stopDuration;
  if (p->stopDuration > 0.0 && t < p->stopDuration) {
    TakeVelocityState(kit, t, nullptr, &out);
  } else if (p->tailDuration > 0.0 && moving > p->positionPhaseDuration) {
    TakeVelocityState(kit, moving - p->positionPhaseDuration, kit.planning.target_position.data(), &out);
  } else {
    kit.generator.GetNextStateOfMotionAtTime(moving, &out);
  }
  RML_Rotate_PCSBasisRotation_to_PCS(kDofs, p->rotation, &out);
  for (unsigned i = 0; i < kDofs; ++i) {
    (&to->position.x)[i] = out.new_position[i];
    (&to->velocity.x)[i] = out.new_velocity[i];
    (&to->acceleration.x)[i] = out.new_acceleration[i];
  }
}

using Entries = axo_sampled::Entries<AxoTransitionLin, Sample>;

// A tail is planned when exactly one selected degree of freedom moves (now
// or at the target) and a target speed exceeds its velocity limit.
bool NeedsTail(const RMLPositionInputParameters& in) {
  unsigned moving = 0;
  bool excess = false;
  for (unsigned i = 0; i < kDofs; ++i) {
    if (!in.selection[i]) continue;
    const double target = std::fabs(in.target_velocity[i]);
    if (in.max_velocity[i] > 0.0 && in.max_velocity[i] < target) excess = true;
    if (std::fabs(in.current_velocity[i]) > kTiny || target > kTiny) ++moving;
  }
  return moving == 1 && excess;
}

// The velocity generator of the kit run on `v`, whose selection and limits
// are the line's own: the tail after the position part, or a stop. The
// generator's result.
int RunVelocity(AxoLineKit& kit, RMLVelocityInputParameters& v) {
  AxoLinePositionGenerator& g = kit.generator;
  const RMLPositionInputParameters& in = kit.basis;
  for (unsigned i = 0; i < kDofs; ++i) {
    v.selection[i] = in.selection[i];
    v.max_acceleration[i] = in.max_acceleration[i];
    v.max_jerk[i] = in.max_jerk[i];
  }
  v.override_value = in.override_value;
  g.TailFlags() = RMLVelocityFlags{kit.flags.sync_behaviour, kit.flags.positional_limits_behaviour,
                                   kit.flags.extremum_states};
  return g.Tail().GetNextStateOfMotion(v, &g.TailOutput(), g.TailFlags());
}

// The tail from the velocity limit to the target velocity, then the position
// part to the target moved back by the tail's distance. The generator's
// result.
int PlanWithTail(AxoTransitionLin* p) {
  AxoLineKit& kit = *p->kit;
  AxoLinePositionGenerator& g = kit.generator;
  const RMLPositionInputParameters& in = kit.basis;
  RMLVelocityInputParameters& tail = g.TailInput();
  for (unsigned i = 0; i < kDofs; ++i) {
    const double target = in.target_velocity[i];
    tail.current_position[i] = 0.0;
    tail.current_velocity[i] = std::copysign(std::min(std::fabs(target), std::fabs(in.max_velocity[i])), target);
    tail.current_acceleration[i] = 0.0;
    tail.target_velocity[i] = target;
  }
  const int r = RunVelocity(kit, tail);
  if (r < 0) return r;
  const RMLVelocityOutputParameters& tailOut = g.TailOutput();
  p->tailDuration = SlowestTime(tailOut);

  kit.planning = in;  // same size: copied in place
  for (unsigned i = 0; i < kDofs; ++i) {
    kit.planning.target_position[i] -= tailOut.target_reached_position[i];
    kit.planning.target_velocity[i] = tail.current_velocity[i];
  }
  const int planned = g.GetNextStateOfMotion(kit.planning, &kit.output, kit.flags, true);
  if (planned < 0) return planned;
  p->positionPhaseDuration = SlowestTime(kit.output);
  for (unsigned i = 0; i < kDofs; ++i) kit.output.execution_times[i] += tailOut.execution_times[i];
  return planned;
}

// A return across the line keeps its share of the path's limits and the
// motion along gets the rest; when that rest cannot reach the target speed
// without running past the target (a short line after a kept kink, planned
// by the look-ahead with the path's limits), the motion along takes what the
// return leaves of the Cartesian norm instead (sqrt(1 - share^2) of the
// acceleration and jerk), less what the return's acceleration across adds to
// the jerk of the path speed (a^2 / v). Otherwise the move went to the
// fall-back, which plans every coordinate at the full limits (the Cartesian
// jerk of both at once, and the path jerk above its limit). False when the
// limits were not split or there is no room.
bool WidenAlong(const AxoConstraints& limits, RMLPositionInputParameters* in) {
  if (!(in->max_jerk[0] < limits.maxJerk) || !(in->max_acceleration[0] < limits.maxAcceleration)) return false;
  const double along = std::sqrt(1.0 - axo_path_plan::kReturnShare * axo_path_plan::kReturnShare);
  // The slowest speed along: a plan that does not run past its target keeps
  // its speed between the current and the target one.
  const double slowest = std::min(std::fabs(in->current_velocity[0]), std::fabs(in->target_velocity[0]));
  if (!(slowest > kTiny)) return false;
  // The return's largest acceleration across: the one it has, and what its
  // change of speed across at its own jerk takes, twice over (out and back).
  double across = 0.0;
  for (unsigned i = 1; i < kDofs; ++i) {
    const double j = in->max_jerk[i], a0 = std::fabs(in->current_acceleration[i]);
    const double dv = std::fabs(in->current_velocity[i]) + std::fabs(in->target_velocity[i]);
    across = std::max(across, std::min(in->max_acceleration[i], a0 + 2.0 * std::sqrt(j * dv + a0 * a0)));
  }
  const double jerk = std::min(along * limits.maxJerk, limits.maxJerk - across * across / slowest);
  if (!(jerk > in->max_jerk[0])) return false;
  in->max_acceleration[0] = along * limits.maxAcceleration;
  in->max_jerk[0] = jerk;
  return true;
}

// A stop too fast for the room left to the target: the time-optimal plan
// runs past the target and turns back while still braking (its speed along
// the path flips with the acceleration at full), which no path jerk limit
// allows. The motion first brakes to rest at the line's limits (the stop
// the move needs anyway, past the target), then moves back from rest.
// Started in the line's basis, so the stop keeps each direction's share of
// the path's limits. The generator's result.
int PlanWithStop(AxoTransitionLin* p) {
  AxoLineKit& kit = *p->kit;
  AxoLinePositionGenerator& g = kit.generator;
  const RMLPositionInputParameters& in = kit.basis;
  RMLVelocityInputParameters& stop = g.TailInput();
  for (unsigned i = 0; i < kDofs; ++i) {
    stop.current_position[i] = in.current_position[i];
    stop.current_velocity[i] = in.current_velocity[i];
    stop.current_acceleration[i] = in.current_acceleration[i];
    stop.target_velocity[i] = 0.0;
  }
  int r = RunVelocity(kit, stop);
  if (r < 0) return r;
  p->stopDuration = SlowestTime(g.TailOutput());
  r = g.Tail().GetNextStateOfMotionAtTime(p->stopDuration, &g.TailOutput());
  if (r < 0) return r;
  kit.planning = in;  // same size: copied in place
  for (unsigned i = 0; i < kDofs; ++i) {
    kit.planning.current_position[i] = g.TailOutput().new_position[i];
    kit.planning.current_velocity[i] = 0.0;
    kit.planning.current_acceleration[i] = 0.0;
  }
  return g.GetNextStateOfMotion(kit.planning, &kit.output, kit.flags, true);
}

bool Stops(const RMLPositionInputParameters& in) {
  for (unsigned i = 0; i < kDofs; ++i)
    if (in.selection[i] && in.target_velocity[i] != 0.0) return false;
  return true;
}

}  // namespace

AxoLinePositionGenerator::AxoLinePositionGenerator(double cycleTime) : TypeIVRMLPosition(kDofs, cycleTime, 0, 1.0) {}

AxoLineKit::AxoLineKit(double cycleTime)
    : generator(cycleTime), planning(kDofs), output(kDofs), basis(kDofs), overshoot{} {
  basis.override_value = 1.0;
  planning.override_value = 1.0;
}

AXO_Result AxoTransitionLinCreate(AxoTransitionLin** out, double cycleTime) {
  return axo_sampled::Create<AxoTransitionLin, AxoLineKit>(out, cycleTime, Entries::kTable);
}

void AxoTransitionLinRelease(AxoTransitionLin* processor) { axo_sampled::Release(processor); }

AXO_Result AxoTransitionLinSetUp(AxoTransitionLin* p, const AxoConstraints* constraints,
                                 const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target) {
  if (p == nullptr || constraints == nullptr || current == nullptr || target == nullptr) return AXO_E_NULL_ARGUMENT;
  axo_sampled::Empty(&p->sequence);
  p->positionPhaseDuration = 0.0;
  p->tailDuration = 0.0;
  p->stopDuration = 0.0;
  const double limits[3] = {constraints->maxVelocity, constraints->maxAcceleration, constraints->maxJerk};
  if (limits[0] <= 0.0) return AXO_E_VELOCITY_LIMIT;
  if (limits[1] <= 0.0) return AXO_E_ACCELERATION_LIMIT;
  if (limits[2] <= 0.0) return AXO_E_JERK_LIMIT;
  if (!axo_sampled::Finite(limits, 3) || !axo_sampled::Finite(*current) || !axo_sampled::Finite(*target))
    return AXO_E_INVALID_VALUE;

  AxoLineKit& kit = *p->kit;
  RMLPositionInputParameters& in = kit.basis;
  for (unsigned i = 0; i < kDofs; ++i) {
    in.current_position[i] = (&current->position.x)[i];
    in.current_velocity[i] = (&current->velocity.x)[i];
    in.current_acceleration[i] = (&current->acceleration.x)[i];
    in.target_position[i] = (&target->position.x)[i];
    in.target_velocity[i] = (&target->velocity.x)[i];
    in.alternative_target_velocity[i] = 0.0;
    in.max_velocity[i] = limits[0];
    in.max_acceleration[i] = limits[1];
    in.max_jerk[i] = limits[2];
    in.selection[i] = true;
  }
  // A line of no length keeps the identity, which the call writes.
  RML_Compute_PCS_to_PCSBasisRotation_Matrix(kDofs, &current->position.x, &target->position.x, p->rotation);
  RML_Rotate_PCS_to_PCSBasisRotation(kDofs, p->rotation, &in);
  axo_path_plan::LineLimits(kDofs, *constraints, &in);
  // A speed along the line that meets the limit within the tolerance is the
  // limit, and needs no tail.
  if (std::fabs(std::fabs(in.target_velocity[0]) - limits[0]) <= kTiny)
    in.target_velocity[0] = std::copysign(limits[0], in.target_velocity[0]);
  for (unsigned i = 0; i < kDofs; ++i)
    if (std::fabs(in.target_velocity[i]) <= kTiny) in.target_velocity[i] = 0.0;
  kit.flags = RMLPositionFlags{};
  kit.flags.sync_behaviour = rml::kSyncPhaseIfPossible;
  kit.flags.positional_limits_behaviour = 0;
  kit.flags.extremum_states = true;
  kit.flags.after_final_state = rml::kRecomputeTrajectory;

  int r = NeedsTail(in) ? PlanWithTail(p) : kit.generator.GetNextStateOfMotion(in, &kit.output, kit.flags, true);
  if (r >= 0 && RML_CheckDeviationExcess(kDofs, 0.0, 0, in, kit.output, &kit.overshoot) != AXO_OK &&
      WidenAlong(*constraints, &in)) {
    r = NeedsTail(in) ? PlanWithTail(p) : kit.generator.GetNextStateOfMotion(in, &kit.output, kit.flags, true);
  }
  if (r < 0) return RML_ErrorMappingFromReflexxesToQEL(r);
  if (RML_CheckDeviationExcess(kDofs, 0.0, 0, in, kit.output, &kit.overshoot) != AXO_OK) {
    if (!Stops(in) || p->tailDuration > 0.0) return AXO_E_OVERSHOOT;
    r = PlanWithStop(p);
    if (r < 0) return RML_ErrorMappingFromReflexxesToQEL(r);
    if (RML_CheckDeviationExcess(kDofs, 0.0, 0, kit.planning, kit.output, &kit.overshoot) != AXO_OK)
      return AXO_E_OVERSHOOT;
  }
  std::uint32_t n = 0;
  if (!axo_sampled::SampleCount(p->stopDuration + SlowestTime(kit.output), p->sequence.cycleTime, &n))
    return AXO_E_KIT_EXECUTION_TIME;
  Entries::Start(p, n);
  return AXO_OK;
}
