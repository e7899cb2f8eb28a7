// The linear transition processor: movement type 1 without the mirrored
// flag. It plans the whole line once, at set-up, in a basis whose first axis
// runs from the current position to the target, with the position generator
// for three degrees of freedom, and samples the plan by cycle, rotating each
// sample back into machine coordinates. A target speed above the velocity
// limit (one moving degree of freedom in the basis) is met by a position part
// that arrives at the limit short of the target and a velocity tail, planned
// with the position generator's own velocity generator, that reaches the
// target position with the target velocity. Only the overshoot check runs on
// the plan: an overshooting plan is refused with 296, without a message.
//
// One per processor set, used only from the motion cycle; no lock. The
// generator and its records are made at creation; set-ups and samples
// allocate nothing.
#pragma once

#include "kernel/mc_transition_sampled.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine/rml/rml_generators.h"
#include "motion_engine/rml/rml_records.h"

// The position generator, opened up so that the tail is planned with the
// velocity generator and records it carries.
class AxoLinePositionGenerator : public TypeIVRMLPosition {
 public:
  explicit AxoLinePositionGenerator(double cycleTime);
  TypeIVRMLVelocity& Tail() { return *velocity_generator_; }
  RMLVelocityInputParameters& TailInput() { return velocity_input_; }
  RMLVelocityOutputParameters& TailOutput() { return velocity_output_; }
  RMLVelocityFlags& TailFlags() { return velocity_flags_; }
};

struct AxoLineKit {
  explicit AxoLineKit(double cycleTime);
  AxoLinePositionGenerator generator;
  RMLPositionInputParameters planning;  // the position part when a tail follows
  RMLPositionOutputParameters output;
  RMLPositionInputParameters basis;  // the transition in the line's basis
  RMLPositionFlags flags;
  RMLVelocityRangeCalculator::OvershootingSpec overshoot;
};

struct AxoTransitionLin {
  AxoSampledSequence sequence;  // first; sample j is the plan at j cycles
  AxoLineKit* kit;
  double rotation[9];             // machine coordinates into the line's basis
  double positionPhaseDuration;   // seconds, when a tail follows
  double tailDuration;            // seconds; 0 without a tail
  double stopDuration;            // seconds; a stop first, before the move from rest; 0 without
};

// Set-up (declared in mc_processors.h), in this order: 257 a null argument;
// 1188, 1189, 1190 a velocity, acceleration or jerk limit not above 0; 1207
// a start state, target or limit that is not finite (no generator call);
// the mapped generator result when a plan fails; 296 when the plan
// overshoots; 277 when the samples would not fit an int. A failed set-up
// leaves no samples; a successful one may leave none too (T = 0).
