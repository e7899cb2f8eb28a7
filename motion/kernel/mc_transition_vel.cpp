// The velocity transition processor (see mc_transition_vel.h).
#include "kernel/mc_transition_vel.h"

namespace {

constexpr unsigned kDofs = 3;

// Writes state j by asking the plan for its absolute time, so sample 3 at a cycle of 0.001 s is
// the state at 0.003 s and does not depend on samples read before. The plan must come from a
// finished set-up. The loop reaches y and z by index from x, so the three must stay consecutive
// doubles in that order.
void Sample(AxoTransitionVel* p, std::uint32_t j, AXO_StateOfMotion3d* to) {
  AxoVelocityKit& kit = *p->kit;
  kit.generator.GetNextStateOfMotionAtTime(j * p->sequence.cycleTime, &kit.output);
  for (unsigned i = 0; i < kDofs; ++i) {
    (&to->position.x)[i] = kit.output.new_position[i];
    (&to->velocity.x)[i] = kit.output.new_velocity[i];
    (&to->acceleration.x)[i] = kit.output.new_acceleration[i];
  }
}

using Entries = axo_sampled::Entries<AxoTransitionVel, Sample>;

}  // namespace

AxoVelocityKit::AxoVelocityKit(double cycleTime)
    : generator(kDofs, cycleTime, false, 1.0), output(kDofs), input(kDofs) {
  input.override_value = 1.0;
}

AXO_Result AxoTransitionVelCreate(AxoTransitionVel** out, double cycleTime) {
  return axo_sampled::Create<AxoTransitionVel, AxoVelocityKit>(out, cycleTime, Entries::kTable);
}

void AxoTransitionVelRelease(AxoTransitionVel* processor) { axo_sampled::Release(processor); }

AXO_Result AxoTransitionVelSetUp(AxoTransitionVel* p, const AxoConstraints* constraints,
                                 const AXO_StateOfMotion3d* current, const QelVector3R* targetVelocity) {
  if (p == nullptr || constraints == nullptr || current == nullptr || targetVelocity == nullptr)
    return AXO_E_NULL_ARGUMENT;
  // Emptied before the limits are checked, so a later refusal can't leave the previous plan's
  // samples readable. The null return above comes earlier and changes nothing.
  axo_sampled::Empty(&p->sequence);
  if (constraints->maxAcceleration <= 0.0) return AXO_E_ACCELERATION_LIMIT;
  if (constraints->maxJerk <= 0.0) return AXO_E_JERK_LIMIT;
  const double limits[2] = {constraints->maxAcceleration, constraints->maxJerk};
  // Also catches limits that are NaN, since a NaN passes both "<= 0.0" tests. The velocity limit
  // is deliberately absent from the list.
  if (!axo_sampled::Finite(limits, 2) || !axo_sampled::Finite(*current) || !axo_sampled::Finite(*targetVelocity))
    return AXO_E_INVALID_VALUE;

  AxoVelocityKit& kit = *p->kit;
  RMLVelocityInputParameters& in = kit.input;
  for (unsigned i = 0; i < kDofs; ++i) {
    in.current_position[i] = (&current->position.x)[i];
    in.current_velocity[i] = (&current->velocity.x)[i];
    in.current_acceleration[i] = (&current->acceleration.x)[i];
    in.max_acceleration[i] = constraints->maxAcceleration;
    in.max_jerk[i] = constraints->maxJerk;
    in.target_velocity[i] = (&targetVelocity->x)[i];
    in.selection[i] = true;
  }
  kit.flags = RMLVelocityFlags{0, 0, false};
  if (kit.generator.GetNextStateOfMotion(in, &kit.output, kit.flags) < 0) return AXO_E_INVALID_VALUE;
  std::uint32_t n = 0;
  // The slowest axis sets the duration, so the samples cover the whole motion of all three.
  if (!axo_sampled::SampleCount(kit.output.execution_times[kit.output.greatest_time_dof], p->sequence.cycleTime, &n))
    return AXO_E_KIT_EXECUTION_TIME;
  Entries::Start(p, n);
  return AXO_OK;
}
