// The fall-back transition processor: creation, set-up, the sequence entries,
// and the line and velocity steps with the overshoot handling (see
// mc_transition_fallback.h; the arc step is in
// mc_transition_fallback_circ.cpp).
#include "kernel/mc_transition_fallback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "message_ring/message_ring.h"
#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/planning/rml_limits.h"

namespace {

// Turns one transition into a sequence of cycle states of which just the next is held. Set-up
// copies the transition into the processor, checks it and runs Step; PopFront runs Step again from
// the state being consumed, and Store keeps the status that Size reads. Step picks the line, arc
// or velocity step, which fills an input record in the kit, calls the generator and writes the
// result to current. A line move keeps its progress in kit.positionInput from cycle to cycle, so
// that record must not be overwritten while the move runs. Creation comes first, then a set-up
// before any states are taken.
constexpr unsigned kDofs = 3;
// Shared threshold below which a length, a speed or a difference counts as zero.
constexpr double kTiny = 1e-8;
constexpr AxoStepResult kBusy{kAxoStepBusy, AXO_OK};
constexpr AxoStepResult kFinal{kAxoStepFinal, AXO_OK};

AxoStepResult Failed(AXO_Result code) { return {kAxoStepFailed, code}; }

double Norm(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Indexing from x relies on x, y and z being three adjacent doubles; another member order or
// padding would break the loops over the degrees of freedom.
const double* Vec(const QelVector3R& v) { return &v.x; }
double* Vec(QelVector3R& v) { return &v.x; }

void Copy(const double* from, double* to) { std::memcpy(to, from, kDofs * sizeof(double)); }

bool Finite(const double* v, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}
bool Finite(const QelVector3R& v) { return Finite(Vec(v), kDofs); }
bool Finite(const AXO_StateOfMotion3d& s) { return Finite(s.position) && Finite(s.velocity) && Finite(s.acceleration); }

// Also receives the velocity algorithm's output from the velocity step. It copies values as they
// are, so a line result must already be rotated back to machine coordinates.
void WriteState(const RMLPositionOutputParameters& out, AXO_StateOfMotion3d* to) {
  for (unsigned i = 0; i < kDofs; ++i) {
    Vec(to->position)[i] = out.new_position[i];
    Vec(to->velocity)[i] = out.new_velocity[i];
    Vec(to->acceleration)[i] = out.new_acceleration[i];
  }
}

// The cast works because entries is the first member of the processor and so shares its address.
// Moving that member would make each entry function read the wrong memory.
AxoTransitionFallBack* Self(AxoTransitionInterface* entries) {
  return reinterpret_cast<AxoTransitionFallBack*>(entries);
}

AXO_StateOfMotion3d* Front(AxoTransitionInterface* entries) {
  return entries != nullptr ? &Self(entries)->current : nullptr;
}

// The sequence has one element, so index 0 is the front state and other indices give null.
AXO_StateOfMotion3d* At(AxoTransitionInterface* entries, std::int32_t index) {
  return index == 0 ? Front(entries) : nullptr;
}

// A final state still counts as an element until it is popped. After a failure, or after the final
// state has been popped, the status is failed and the size is 0.
std::int32_t Size(AxoTransitionInterface* entries) {
  if (entries == nullptr) return 0;
  const std::int32_t status = Self(entries)->status;
  return status == kAxoStepBusy || status == kAxoStepFinal ? 1 : 0;
}

AxoStepResult LineLogic(AxoTransitionFallBack* p, const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to);

// The step of the transition's movement type.
AxoStepResult Step(AxoTransitionFallBack* p, const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to) {
  // Counts per step, not per transition: the generator calls made below add to it.
  p->generatorCalls = 0;
  switch (p->movementType) {
    case AXOM_MOVEMENT_CIRCULAR:
      return InternalAxoProcessMoveToPositionCirc(p, &p->constraints, from, to, p->circularMode, p->pathChoice,
                                                  nullptr);
    case AXOM_MOVEMENT_VELOCITY:
      return InternalAxoProcessMoveAtVelocity(p, &p->constraints, from, to);
    case AXOM_MOVEMENT_LINEAR:
      return LineLogic(p, from, to);
    default:
      return Failed(AXO_E_NOT_SUPPORTED);
  }
}

// lastError changes just on failure, so a finished sequence, which PopFront also marks as failed,
// keeps AXO_OK there and can be told apart from a broken one.
void Store(AxoTransitionFallBack* p, AxoStepResult r) {
  p->status = r.status;
  if (r.status == kAxoStepFailed) p->lastError = r.code;
}

void PopFront(AxoTransitionInterface* entries) {
  if (entries == nullptr) return;
  AxoTransitionFallBack* p = Self(entries);
  // The final state is delivered once; after it, or after a failure, the
  // sequence reads as exhausted.
  if (p->status == kAxoStepFinal) {
    p->status = kAxoStepFailed;
    return;
  }
  if (p->status != kAxoStepBusy) return;
  // The step writes into current, so it reads from a copy and its input cannot change under it.
  const AXO_StateOfMotion3d from = p->current;
  Store(p, Step(p, &from, &p->current));
}

// Front serves the first two entries because the first and the last state are the same one.
constexpr AxoTransitionInterface kEntries{Front, Front, At, Size, PopFront};

// Line: an approach at constant speed while the target speed exceeds the
// velocity limit, then the move to the position.
AxoStepResult LineLogic(AxoTransitionFallBack* p, const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to) {
  AxoConstraints& limits = p->constraints;
  // Tested on each cycle, so the phases below must leave the working target speed at or below the
  // limit. If they did not, the line would fall back to measuring every time.
  if (limits.maxVelocity < Norm(p->targetVelocity)) p->linePhase = kAxoLineMeasure;
  switch (p->linePhase) {
    case kAxoLineMeasure: {
      // A failed measurement leaves the distances 0: the move starts at once.
      std::memset(p->brakingDistance, 0, sizeof p->brakingDistance);
      // Must come before the clipping: the measurement reads targetVelocity and needs the speed
      // asked for at the target, not the reduced approach speed.
      InternalAxoProcessComputePosDifference(p, &limits, from, p->brakingDistance);
      const double speed = Norm(p->targetVelocity);
      if (speed > 1e-6) {
        // Ends just under the limit so that the test at the top is false on the next cycle. With a
        // limit of 0.5 and a target speed of 1.0, the vector is scaled by 0.49999999; 0.5 is then
        // not less than its length and the approach phase holds.
        const double clipped = limits.maxVelocity - (limits.maxVelocity < 0.0 ? -kTiny : kTiny);
        for (double& v : p->targetVelocity) v *= clipped / speed;
      }
      p->linePhase = kAxoLineApproach;
      [[fallthrough]];
    }
    case kAxoLineApproach: {
      // Checked before the cycle's step, so the cycle that comes into range already runs the
      // position move from the state the approach reached.
      if (!InternalAxoProcessIsInRangeOfPositionDifference(from, &p->approachStart, p->targetPosition, p->cycleTime,
                                                           p->brakingDistance)) {
        AxoStepResult r = InternalAxoProcessMoveAtVelocity(p, &limits, from, to);
        p->kit->positionFlags.after_final_state = rml::kRecomputeTrajectory;
        // The approach never finishes the transition.
        if (r.status == kAxoStepFinal) r.status = kAxoStepBusy;
        return r;
      }
      // The approach worked with the clipped velocity; the move has to arrive with the one given
      // in the transition.
      Copy(p->savedTargetVelocity, p->targetVelocity);
      const double speed = Norm(p->targetVelocity);
      // The position move loads its limits on its first step, so the raise must happen before that
      // call. With a limit of 0.5 and an end speed of 1.0 the limit becomes 1.0; the test at the
      // top then compares equal values and the phase stays at the move. The next set-up replaces
      // the raised limit.
      if (limits.maxVelocity < speed) limits.maxVelocity = speed;
      p->linePhase = kAxoLineMove;
      [[fallthrough]];
    }
    case kAxoLineMove:
      return InternalAxoProcessMoveToPositionLin(p, &limits, from, to);
    default:
      return Failed(AXO_E_NOT_SUPPORTED);
  }
}

// Sets the velocity flags alone; the position steps set theirs before their own generator calls.
void SetFlags(AxoTransitionFallBack* p) {
  AxoFallBackKit& kit = *p->kit;
  kit.velocityFlags.sync_behaviour = p->blendSegment;
  kit.velocityFlags.positional_limits_behaviour = 0;
  kit.velocityFlags.extremum_states = true;
}

}  // namespace

// Both override values are set here once and no step writes them, so they stay at 1.0 for the life
// of the kit.
AxoFallBackKit::AxoFallBackKit(double cycleTime)
    : generator(kDofs, cycleTime, 0, 2.0),
      velocityInput(kDofs),
      velocityOutput(kDofs),
      positionInput(kDofs),
      positionOutput(kDofs),
      overshoot{} {
  velocityInput.override_value = 1.0;
  positionInput.override_value = 1.0;
}

AXO_Result AxoTransitionFallBackCreate(AxoTransitionFallBack** out, double cycleTime) {
  if (out == nullptr) return AXO_E_NULL_ARGUMENT;
  // The finite test is needed beside the comparison, because a NaN compares false with 0 and would
  // pass. A refused cycle time leaves *out untouched, whereas running out of memory leaves it
  // null.
  if (!std::isfinite(cycleTime) || cycleTime <= 0.0) return AXO_E_INVALID_VALUE;
  *out = nullptr;
  auto* p = new (std::nothrow) AxoTransitionFallBack{};
  if (p == nullptr) return AXO_E_NO_MEMORY;
  // The kit is made with a throwing new, so its failure is turned into a code here and the
  // half-made processor is freed.
  try {
    p->kit = new AxoFallBackKit(cycleTime);
  } catch (const std::bad_alloc&) {
    delete p;
    return AXO_E_NO_MEMORY;
  }
  p->entries = kEntries;
  p->status = kAxoStepFinal;
  p->cycleTime = cycleTime;
  p->linePhase = kAxoLineMove;
  *out = p;
  return AXO_OK;
}

// The processor owns its kit, so both go together. Null is accepted.
void AxoTransitionFallBackRelease(AxoTransitionFallBack* processor) {
  if (processor == nullptr) return;
  delete processor->kit;
  delete processor;
}

AXO_Result AxoTransitionFallBackSetUp(AxoTransitionFallBack* p, const AxoConstraints* constraints,
                                      const AXO_StateOfMotion3d* current, const AxoCommandTransitionData* transition) {
  if (p == nullptr || constraints == nullptr || current == nullptr || transition == nullptr)
    return AXO_E_NULL_ARGUMENT;
  const AxoCommandTransitionData& t = *transition;
  const AXO_StateOfMotion3d from = *current;  // current may be this processor's own state
  Copy(Vec(t.targetPosition), p->targetPosition);
  // A missing start is stored as a copy of the aux point. The arc step compares the two and, when
  // they are equal, begins the arc at the current position instead.
  Copy(t.hasStart ? Vec(t.startPosition) : Vec(t.auxPoint), p->startPoint);
  Copy(Vec(t.auxPoint), p->auxPoint);
  Copy(Vec(t.endVelocity), p->savedTargetVelocity);
  // Two copies of the end velocity are kept: the line approach clips this one and later restores
  // it from the saved one.
  Copy(Vec(t.endVelocity), p->targetVelocity);
  Copy(Vec(t.endAcceleration), p->targetAcceleration);
  p->mirrored = t.mirrored;
  p->toleratedOvershoot = t.extraLimit;
  p->blendSegment = t.blendSegment;
  p->allowedDeviation = t.appliedBlendingDistance;
  // A copy, since a line with an approach may raise its velocity limit; the caller's constraints
  // stay as they are.
  p->constraints = *constraints;
  p->movementType = static_cast<std::int32_t>(t.ext.movementType);
  p->circularMode = static_cast<std::int32_t>(t.ext.mode);
  p->pathChoice = static_cast<std::int32_t>(t.ext.choice);
  // Makes the next line or arc step load its start. An approach does not clear it, so the line
  // move that follows still begins from the state where the approach ended.
  p->firstStep = 1;
  // Nothing of an interrupted transition carries over.
  p->linePhase = kAxoLineMove;
  p->mirroredHalf = 0;
  p->mirroredPlanned = 0;
  p->arcTimeOffset = 0.0;
  p->mirroredSampleTime = 0.0;
  // Stays fixed during the approach: the range test takes each axis's direction of travel from
  // this point to the target.
  p->approachStart = from;
  p->lastError = AXO_OK;
  p->generatorCalls = 0;

  AXO_Result refused = AXO_OK;
  const double limits[3] = {constraints->maxVelocity, constraints->maxAcceleration, constraints->maxJerk};
  const double reals[2] = {t.extraLimit, t.appliedBlendingDistance};
  // Finiteness is tested first because a NaN limit would pass the comparisons with 0. The start
  // position must be finite even when the transition has no start. Of several bad limits the first
  // decides: velocity 0 with acceleration 0 gives AXO_E_VELOCITY_LIMIT.
  if (!Finite(limits, 3) || !Finite(from) || !Finite(t.targetPosition) || !Finite(t.endVelocity) ||
      !Finite(t.endAcceleration) || !Finite(t.auxPoint) || !Finite(t.startPosition) || !Finite(reals, 2))
    refused = AXO_E_INVALID_VALUE;
  else if (limits[0] <= 0.0)
    refused = AXO_E_VELOCITY_LIMIT;
  else if (limits[1] <= 0.0)
    refused = AXO_E_ACCELERATION_LIMIT;
  else if (limits[2] <= 0.0)
    refused = AXO_E_JERK_LIMIT;
  // A refused transition is already copied in, but its step never runs: current keeps its old
  // state, the status becomes failed and the size reads 0.
  const AxoStepResult r = refused != AXO_OK ? Failed(refused) : Step(p, &from, &p->current);
  Store(p, r);
  return r.code;
}

AXO_Result InternalAxoProcessComputePosDifference(AxoTransitionFallBack* p, const AxoConstraints* constraints,
                                                  const AXO_StateOfMotion3d* state, double* distances) {
  if (p == nullptr || constraints == nullptr || state == nullptr || distances == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoFallBackKit& kit = *p->kit;
  RMLVelocityInputParameters& in = kit.velocityInput;
  for (unsigned i = 0; i < kDofs; ++i) {
    in.current_position[i] = Vec(state->position)[i];
    // Plans from the velocity limit, not from the state's own speed, because that is about how
    // fast the approach is meant to travel when it hands over. The state gives just the position,
    // which the subtraction below takes out again.
    in.current_velocity[i] = constraints->maxVelocity;
    in.current_acceleration[i] = 0.0;
    in.max_acceleration[i] = constraints->maxAcceleration;
    in.max_jerk[i] = constraints->maxJerk;
    in.target_velocity[i] = p->targetVelocity[i];
    in.selection[i] = true;
  }
  SetFlags(p);
  const int r = kit.generator.RMLVelocity(in, &kit.velocityOutput, kit.velocityFlags);
  ++p->generatorCalls;
  if (r >= 0) {
    for (unsigned i = 0; i < kDofs; ++i)
      distances[i] = std::fabs(kit.velocityOutput.target_reached_position[i] - in.current_position[i]);
  }
  return RML_ErrorMappingFromReflexxesToQEL(r);
}

// One axis in range is enough to end the approach. Axes whose start and target differ by no more
// than 1e-8 are skipped, so a line along x is judged by x alone.
bool InternalAxoProcessIsInRangeOfPositionDifference(const AXO_StateOfMotion3d* state,
                                                     const AXO_StateOfMotion3d* start, const double* target,
                                                     double cycleTime, const double* distances) {
  if (state == nullptr || start == nullptr || target == nullptr || distances == nullptr) return true;
  bool moving = false;
  for (unsigned i = 0; i < kDofs; ++i) {
    const double span = target[i] - Vec(start->position)[i];
    if (std::fabs(span) <= kTiny) continue;
    moving = true;
    const double sense = span > 0.0 ? 1.0 : -1.0;
    // Distance left, counted positive towards the target whichever way the axis travels; past the
    // target it is negative and the test below holds.
    const double left = sense * (target[i] - Vec(state->position)[i]);
    // The cycle of travel ends the approach before the braking distance is overrun. With target
    // 10, braking distance 0.8, speed 1 and cycle 0.004, position 9.0 leaves 1.0, above 0.804, and
    // the approach goes on; position 9.2 leaves 0.8 and ends it.
    if (left <= distances[i] + kTiny + std::fabs(Vec(state->velocity)[i]) * cycleTime) return true;
  }
  return !moving;
}

// Plans afresh from the given state on each call and keeps no progress of its own. The velocity
// limit is not read here: the line approach stays under it because LineLogic has clipped
// targetVelocity beforehand. If the generator fails, the output state is not written.
AxoStepResult InternalAxoProcessMoveAtVelocity(AxoTransitionFallBack* p, const AxoConstraints* constraints,
                                               const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to) {
  if (p == nullptr || constraints == nullptr || from == nullptr || to == nullptr) return Failed(AXO_E_NULL_ARGUMENT);
  AxoFallBackKit& kit = *p->kit;
  RMLVelocityInputParameters& in = kit.velocityInput;
  for (unsigned i = 0; i < kDofs; ++i) {
    in.current_position[i] = Vec(from->position)[i];
    in.current_velocity[i] = Vec(from->velocity)[i];
    in.current_acceleration[i] = Vec(from->acceleration)[i];
    in.target_velocity[i] = p->targetVelocity[i];
    in.max_acceleration[i] = constraints->maxAcceleration;
    in.max_jerk[i] = constraints->maxJerk;
    in.selection[i] = true;
  }
  SetFlags(p);
  kit.positionFlags.further_flag = 1;
  const int r = kit.generator.RMLVelocity(in, &kit.velocityOutput, kit.velocityFlags);
  ++p->generatorCalls;
  if (r < 0) return Failed(RML_ErrorMappingFromReflexxesToQEL(r));
  WriteState(kit.velocityOutput, to);
  return r == rml::kResultFinalStateReached ? kFinal : kBusy;
}

// Reads the given state and the constraints on the first step alone. Later steps go on from the
// state that the previous one left in the input record, in the line's basis, so a change of target
// or limits after the first step does not reach the move.
AxoStepResult InternalAxoProcessMoveToPositionLin(AxoTransitionFallBack* p, const AxoConstraints* constraints,
                                                  const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to) {
  if (p == nullptr || constraints == nullptr || from == nullptr || to == nullptr) return Failed(AXO_E_NULL_ARGUMENT);
  AxoFallBackKit& kit = *p->kit;
  RMLPositionInputParameters& in = kit.positionInput;
  RMLPositionOutputParameters& out = kit.positionOutput;
  const bool first = p->firstStep != 0;
  p->firstStep = 0;

  if (first) {
    Copy(Vec(from->position), p->initialPosition);
    for (unsigned i = 0; i < kDofs; ++i) {
      in.current_position[i] = Vec(from->position)[i];
      in.current_velocity[i] = Vec(from->velocity)[i];
      in.current_acceleration[i] = Vec(from->acceleration)[i];
      in.target_position[i] = p->targetPosition[i];
      in.target_velocity[i] = p->targetVelocity[i];
      in.alternative_target_velocity[i] = 0.0;
      in.max_velocity[i] = constraints->maxVelocity;
      in.max_acceleration[i] = constraints->maxAcceleration;
      in.max_jerk[i] = constraints->maxJerk;
      in.selection[i] = true;
    }
    // A line of no length keeps the identity, which the call writes.
    RML_Compute_PCS_to_PCSBasisRotation_Matrix(kDofs, p->initialPosition, p->targetPosition, p->rotation);
    RML_Rotate_PCS_to_PCSBasisRotation(kDofs, p->rotation, &in);
    if (p->mirrored) {
      // Every later input stays in the line's basis: the final target, the
      // midpoint and the mirror image of the end.
      for (unsigned i = 0; i < kDofs; ++i) {
        // The first half is planned to the midpoint, and the real target is kept for the second. A
        // line from 0 to 10 in this basis runs forwards to 5; the mirror then runs from 10 to 5.
        p->mirrorTarget[i] = in.target_position[i];
        p->mirrorMiddle[i] = (in.target_position[i] + in.current_position[i]) / 2.0;
        in.target_position[i] = p->mirrorMiddle[i];
      }
    }
  }
  const bool mirrorHalf = p->mirrored && p->mirroredHalf;
  if (mirrorHalf && !p->mirroredPlanned) {
    // The end of the move seen backwards in time: from the final target
    // towards the midpoint at the end speed.
    double velocity[3], acceleration[3];
    double speed = 0.0;
    // Taken before the loop below overwrites target_velocity. The same speed holds at both ends of
    // the mirror: with an end speed of 2 it travels from 10 to 5 at -2, which turned round is the
    // +2 at which the first half arrived at 5.
    for (unsigned i = 0; i < kDofs; ++i) speed += in.target_velocity[i] * in.target_velocity[i];
    RML_Rotate_Vector_Via_Direction(kDofs, p->mirrorTarget, p->mirrorMiddle, std::sqrt(speed), velocity);
    RML_Rotate_Vector_Via_Direction(kDofs, p->mirrorTarget, p->mirrorMiddle, Norm(p->targetAcceleration),
                                    acceleration);
    for (unsigned i = 0; i < kDofs; ++i) {
      in.current_position[i] = p->mirrorTarget[i];
      in.current_velocity[i] = velocity[i];
      in.target_velocity[i] = velocity[i];
      in.current_acceleration[i] = acceleration[i];
      in.target_position[i] = p->mirrorMiddle[i];
    }
  } else if (mirrorHalf) {
    // Sample times count down one cycle per step and stop at 0, so the last step lands on the
    // target even when the duration is no multiple of the cycle.
    p->mirroredSampleTime = std::max(p->mirroredSampleTime - p->cycleTime, 0.0);
  }
  // Rotation can leave tiny remainders in axes that should end at rest; they become an exact 0
  // before planning.
  for (unsigned i = 0; i < kDofs; ++i)
    if (std::fabs(in.target_velocity[i]) <= kTiny) in.target_velocity[i] = 0.0;
  kit.positionFlags.sync_behaviour = p->blendSegment;
  kit.positionFlags.positional_limits_behaviour = 0;
  kit.positionFlags.extremum_states = true;
  kit.positionFlags.further_flag = 1;

  int r;
  bool planned = false;
  if (!mirrorHalf) {
    r = kit.generator.RMLPosition(in, &out, kit.positionFlags, first);
    ++p->generatorCalls;
    planned = true;
  } else if (!p->mirroredPlanned) {
    r = kit.generator.RMLPosition(in, &out, kit.positionFlags, true);
    ++p->generatorCalls;
    planned = true;
    if (r >= 0) {
      p->mirroredPlanned = 1;
      // The mirror's end is the midpoint, which the first half has already delivered, so sampling
      // starts one cycle before it. With a duration of 0.010 and a cycle of 0.004 the samples are
      // 0.006, 0.002 and 0.
      p->mirroredSampleTime = std::max(out.execution_times[0] - p->cycleTime, 0.0);
      r = kit.generator.RMLPositionAtAGivenSampleTime(p->mirroredSampleTime, &out);
      ++p->generatorCalls;
    }
  } else {
    r = kit.generator.RMLPositionAtAGivenSampleTime(p->mirroredSampleTime, &out);
    ++p->generatorCalls;
  }
  // A general invalid-input result gives way to the record's own code when it has one, so that the
  // mapping at the end reports the particular cause.
  if (r == rml::kErrorInvalidInput) {
    if (const int specific = in.ValidityCode()) r = specific;
  }
  // Sampling an existing trajectory needs no new check, as its plan was checked when it was made.
  // A rejected plan returns before the output state is written.
  if (r >= 0 && planned && out.new_calculation) {
    const AXO_Result code = InternalAxoProcessHandleOvershooting(kDofs, p, 0, p->allowedDeviation, nullptr);
    if (code != AXO_OK) return Failed(code);
  }
  for (unsigned i = 0; i < kDofs; ++i) {
    // Saved before the rotation below, because the next step expects its input in the line's basis
    // and not in machine coordinates.
    in.current_position[i] = out.new_position[i];
    in.current_velocity[i] = out.new_velocity[i];
    in.current_acceleration[i] = out.new_acceleration[i];
    // The mirror trajectory runs backwards in time: the velocity turns, the
    // acceleration stays.
    if (mirrorHalf) out.new_velocity[i] = -out.new_velocity[i];
  }
  RML_Rotate_PCSBasisRotation_to_PCS(kDofs, p->rotation, &out);
  WriteState(out, to);

  if (r < 0) return Failed(RML_ErrorMappingFromReflexxesToQEL(r));
  if (mirrorHalf) {
    // Sample time 0 of the mirror trajectory is the target itself.
    if (p->mirroredSampleTime > 0.0) return kBusy;
    p->mirroredHalf = 0;
    p->mirroredPlanned = 0;
    return kFinal;
  }
  if (r == rml::kResultFinalStateReached) {
    // The midpoint is delivered as a busy state. mirrorHalf was fixed on entry, so the mirror is
    // planned by the next call, not by this one.
    if (!p->mirrored) return kFinal;
    p->mirroredHalf = 1;
    p->mirroredPlanned = 0;
  }
  return kBusy;
}

// Works on the records the last plan left in the kit, so it must run before they are filled again.
// Results other than an overshoot, success included, go back unchanged.
AXO_Result InternalAxoProcessHandleOvershooting(std::uint8_t dofs, AxoTransitionFallBack* p, std::int32_t skippedDof,
                                                double allowedDeviation, const char* source) {
  if (p == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoFallBackKit& kit = *p->kit;
  RMLVelocityRangeCalculator::OvershootingSpec& spec = kit.overshoot;
  const AXO_Result r =
      RML_CheckDeviationExcess(dofs, allowedDeviation, skippedDof, kit.positionInput, kit.positionOutput, &spec);
  if (r != AXO_E_OVERSHOOT) return r;
  // The direction comes from the velocity; the positions decide just when the velocity is exactly
  // 0. It selects which extremum lies beyond the target.
  const bool forwards =
      spec.currentVelocity > 0.0 || (spec.currentVelocity == 0.0 && spec.currentPosition < spec.targetPosition);
  // Moving from 0 to 10 with a highest position of 10.02 gives 0.02. If 0.01 is tolerated and the
  // move ends at rest, the excess of 0.01 is reported but the plan is still accepted.
  const double overshoot = forwards ? std::fabs(spec.maxExtremumPosition - spec.targetPosition)
                                    : std::fabs(spec.targetPosition - spec.minExtremumPosition);
  double targetSpeed = 0.0;
  for (unsigned i = 0; i < dofs && i < kit.positionInput.dofs; ++i)
    targetSpeed += kit.positionInput.target_velocity[i] * kit.positionInput.target_velocity[i];
  if (std::sqrt(targetSpeed) > kTiny) {
    // A move that must arrive moving cannot turn back to its target.
    RML_DumpOvershootingSpec(source, &spec, p->toleratedOvershoot);
    const std::uint8_t zeros[8] = {};
    QelMessageBufferPost(source, kAxoOvershootMessage, zeros, sizeof zeros, 0);
    return AXO_E_OVERSHOOT;
  }
  if (overshoot - p->toleratedOvershoot > kTiny) RML_DumpOvershootingSpec(source, &spec, p->toleratedOvershoot);
  return AXO_OK;
}
