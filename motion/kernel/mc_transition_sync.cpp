// The synchronised transition processor (see mc_transition_sync.h).
#include "kernel/mc_transition_sync.h"

#include <cmath>

#include "motion_engine/planning/rml_limits.h"

namespace {

// The generator plans two coordinates together; the two indices below must stay under this count
// and match the size of the kit's records.
constexpr unsigned kDofs = 2;
constexpr unsigned kAxis = 0;
constexpr unsigned kPacing = 1;

// Computes sample j from the plan at time j * cycleTime, not from the sample before it, so samples
// can be taken in any order. It writes into kit.output, the record the set-up also uses, so set-up
// must have read its results before the first sample is taken.
void Sample(AxoTransitionSync* p, std::uint32_t j, AXO_StateOfMotion3d* to) {
  AxoSyncKit& kit = *p->kit;
  axo_sampled::SampleWrapper(kit.generator, j * p->sequence.cycleTime, &kit.phase, &kit.output);
  *to = AXO_StateOfMotion3d{};
  to->position.x = kit.output.new_position[kAxis];
  to->velocity.x = kit.output.new_velocity[kAxis];
  to->acceleration.x = kit.output.new_acceleration[kAxis];
}

using Entries = axo_sampled::Entries<AxoTransitionSync, Sample>;

}  // namespace

AXO_Result AxoTransitionSyncCreate(AxoTransitionSync** out, double cycleTime) {
  return axo_sampled::Create<AxoTransitionSync, AxoSyncKit>(out, cycleTime, Entries::kTable);
}

void AxoTransitionSyncRelease(AxoTransitionSync* processor) { axo_sampled::Release(processor); }

AXO_Result AxoTransitionSyncSetUp(AxoTransitionSync* p, const AxoConstraints* constraints,
                                  const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
                                  std::uint32_t cycles) {
  if (p == nullptr || constraints == nullptr || current == nullptr || target == nullptr) return AXO_E_NULL_ARGUMENT;
  // Emptied ahead of the remaining checks, so that a failure after this point cannot leave samples
  // of the previous plan on offer.
  axo_sampled::Empty(&p->sequence);
  if (cycles == 0) return AXO_E_INVALID_VALUE;
  const double limits[3] = {constraints->maxVelocity, constraints->maxAcceleration, constraints->maxJerk};
  // A NaN limit passes these three comparisons, as does infinity; the finiteness check below
  // catches both and answers 1207.
  if (limits[0] <= 0.0) return AXO_E_VELOCITY_LIMIT;
  if (limits[1] <= 0.0) return AXO_E_ACCELERATION_LIMIT;
  if (limits[2] <= 0.0) return AXO_E_JERK_LIMIT;
  // These five values are all that is read from the two states: y, z and the target's acceleration
  // do not matter.
  const double axis[5] = {current->position.x, current->velocity.x, current->acceleration.x, target->position.x,
                          target->velocity.x};
  if (!axo_sampled::Finite(limits, 3) || !axo_sampled::Finite(axis, 5)) return AXO_E_INVALID_VALUE;

  AxoSyncKit& kit = *p->kit;
  RMLPositionInputParameters& in = kit.input;
  in.current_position[kAxis] = axis[0];
  in.current_velocity[kAxis] = axis[1];
  in.current_acceleration[kAxis] = axis[2];
  in.target_position[kAxis] = axis[3];
  in.target_velocity[kAxis] = axis[4];
  in.max_velocity[kAxis] = limits[0];
  in.max_acceleration[kAxis] = limits[1];
  in.max_jerk[kAxis] = limits[2];
  in.selection[kAxis] = true;
  // Runs at its limit for exactly the requested time, so that the axis is
  // stretched to it.
  const double duration = cycles * p->sequence.cycleTime;
  in.current_position[kPacing] = 0.0;
  in.current_velocity[kPacing] = kAxoSyncPacingSpeed;
  in.current_acceleration[kPacing] = 0.0;
  // For 400 cycles of 0.001 s the duration is 0.4 s and the distance 40 units, covered at 100
  // units/s in just that time.
  in.target_position[kPacing] = duration * kAxoSyncPacingSpeed;
  in.target_velocity[kPacing] = kAxoSyncPacingSpeed;
  in.max_velocity[kPacing] = kAxoSyncPacingSpeed;
  in.max_acceleration[kPacing] = kAxoSyncPacingAcceleration;
  in.max_jerk[kPacing] = kAxoSyncPacingJerk;
  in.selection[kPacing] = true;
  // Overwrites the target speed stored above and keeps its sign: with a limit of 1, -1.000000005
  // is planned as -1.
  if (std::fabs(std::fabs(axis[4]) - limits[0]) <= axo_sampled::kTiny)
    in.target_velocity[kAxis] = std::copysign(limits[0], axis[4]);
  kit.flags = RMLPositionFlags{};
  kit.flags.sync_behaviour = rml::kSyncTimeOnly;
  kit.flags.positional_limits_behaviour = 0;
  kit.flags.extremum_states = true;
  kit.flags.after_final_state = rml::kRecomputeTrajectory;

  const int r = kit.generator.GetNextStateOfMotion(in, &kit.output, kit.flags, true);
  if (r < 0) return RML_ErrorMappingFromReflexxesToQEL(r);
  // The record lives in the kit from one set-up to the next, so it is cleared before the check
  // fills it.
  kit.overshoot = {};
  const AXO_Result overshoot = RML_CheckDeviationExcess(kDofs, 0.0, kAxis, in, kit.output, &kit.overshoot);
  if (overshoot != AXO_OK) return overshoot;
  std::uint32_t n = 0;
  // The longest execution time sets the length. At 0.001 s per cycle, 0.4 s gives trunc(400.999) =
  // 400 samples, and 0.4005 s gives 401.
  if (!axo_sampled::SampleCount(kit.output.execution_times[kit.output.greatest_time_dof], p->sequence.cycleTime, &n))
    return AXO_E_KIT_EXECUTION_TIME;
  // Started before the count is compared, so a plan of the wrong length keeps its samples when 297
  // is answered.
  Entries::Start(p, n);
  return n == cycles ? AXO_OK : AXO_E_ARRIVAL_CYCLES;
}
