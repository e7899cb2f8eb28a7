// The velocity transition processor: movement type 4. From the current state
// it reaches a target velocity vector under the acceleration and jerk limits
// (the velocity limit plays no part), planned once at set-up with the
// velocity generator for three degrees of freedom and sampled by cycle.
//
// One per processor set, used only from the motion cycle; no lock. The
// generator and its records are made at creation; set-ups and samples
// allocate nothing.
#pragma once

#include "kernel/mc_transition_sampled.h"
#include "motion_engine/rml/rml_generators.h"
#include "motion_engine/rml/rml_records.h"

struct AxoVelocityKit {
  explicit AxoVelocityKit(double cycleTime);
  TypeIVRMLVelocity generator;
  RMLVelocityOutputParameters output;
  RMLVelocityInputParameters input;
  RMLVelocityFlags flags;
};

struct AxoTransitionVel {
  AxoSampledSequence sequence;  // first
  AxoVelocityKit* kit;
};

// Set-up (declared in mc_processors.h): 257 a null argument; 1189, 1190 an
// acceleration or jerk limit not above 0; 1207 a start state or target
// velocity that is not finite, or a plan the generator refuses. A failed
// set-up leaves no samples; a successful one may leave none too (T = 0).
