// The synchronised transition processor: movement type 5. It moves the axis
// coordinate (x) to a target position and velocity in exactly a given number
// of cycles, so that it arrives in step with a master. The plan has two
// degrees of freedom: the axis coordinate and a pacing coordinate that runs
// at a constant 100 units/s for exactly the requested time; time
// synchronisation stretches the axis to the same duration. When the limits
// do not allow that duration the plan is longer and the set-up answers 297,
// but the processor stays set up with it.
//
// One per processor set, used only from the motion cycle; no lock. The
// generator and its records are made at creation; set-ups and samples
// allocate nothing.
#pragma once

#include "kernel/mc_transition_sampled.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine/rml/rml_records.h"

// Two coordinates: the path and the one that paces it.
using AxoSyncKit = AxoWrappedPositionKit<2>;

struct AxoTransitionSync {
  AxoSampledSequence sequence;  // first; only x of its states is ever non-zero
  AxoSyncKit* kit;
};

// The pacing coordinate: its speed, and the limits it is planned with.
inline constexpr double kAxoSyncPacingSpeed = 100.0;
inline constexpr double kAxoSyncPacingAcceleration = 10.0;
inline constexpr double kAxoSyncPacingJerk = 100.0;

// Set-up (declared in mc_processors.h), in this order: 257 a null argument;
// 1207 for 0 cycles; 1188, 1189, 1190 a limit not above 0; 1207 a start
// state, target or limit that is not finite (no generator call); the mapped
// generator result; 296 when the plan overshoots; 277 when the samples
// would not fit an int; 297 when the plan is longer than the cycles asked
// for (its samples usable); else 0, with exactly `cycles` samples. A target
// speed within 1e-8 of the velocity limit is planned as the limit. Failures
// other than 297 leave no samples.
