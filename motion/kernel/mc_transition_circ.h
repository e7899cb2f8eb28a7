// The circular transition processors: movement type 2. Both plan the arc in
// its cylinder coordinates (angle, distance from the centre, height) with the
// position generator for three degrees of freedom and map every sample back
// to machine coordinates. The ordinary processor plans one trajectory from
// the current state to the target state. The mirrored one (blend segments,
// mirrored flag 1) plans two halves that meet at the arc's middle point: the
// first forwards from the current state, the second backwards in time from
// the target state, so that the arc ends in the target state itself.
//
// One of each per processor set, used only from the motion cycle; no lock.
// The generators and their records are made at creation; set-ups and
// samples allocate nothing.
#pragma once

#include "kernel/mc_transition_sampled.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine/rml/rml_generators.h"
#include "motion_engine/rml/rml_records.h"

// The arc being planned: its start, middle and end points, centre and radius.
struct AxoArc {
  QelVector3R start;
  QelVector3R middle;
  QelVector3R end;
  QelVector3R centre;
  double radius;
};

using AxoArcKit = AxoWrappedPositionKit<3>;

struct AxoTransitionCirc {
  AxoSampledSequence sequence;  // first
  AxoArcKit* kit;
  AxoArc arc;
};

struct AxoMirrorArcKit {
  explicit AxoMirrorArcKit(double cycleTime);
  RMLPositionOutputParameters output;
  TypeIVRMLPosition first;   // start -> middle
  TypeIVRMLPosition second;  // target -> middle, delivered backwards in time
  RMLPositionInputParameters input;
  RMLPositionFlags flags;
  RMLVelocityRangeCalculator::OvershootingSpec overshoot;
};

// Sample j: the first half at j cycles for j <= c1, else the second half at
// r + (c1 + c2 - j) cycles with its velocity turned; sequence.n = c1 + c2.
struct AxoTransitionCircMirror {
  AxoSampledSequence sequence;  // first
  AxoMirrorArcKit* kit;
  std::uint32_t c1;  // samples of the first half
  std::uint32_t c2;  // whole cycles of the second half
  double r;          // the second half's time beyond c2 cycles, in [0, cycle)
  AxoArc arc;
};

// Both set-ups (declared in mc_processors.h), in this order: 257 a null
// argument; 1188, 1189, 1190 a limit not above 0; 1207 a state, point or
// limit that is not finite (no generator call); the circle's error (279 for
// distinct collinear points); 282 a radius below 1e-6; the errors of the
// conversions, of the generator (mapped) and 296 of the overshoot check;
// 277 when the samples would not fit an int. Target velocity components of
// magnitude at most 1e-8 (in cylinder coordinates) are planned as 0. A
// failed set-up leaves no samples.
