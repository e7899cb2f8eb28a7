// The fall-back transition processor: the processor of last resort, to which
// the dispatch hands every transition that no specialised processor takes.
// It computes one state per cycle with the trajectory generator: lines in a
// basis along the line (with an approach at constant speed when the target
// speed exceeds the velocity limit, and a mirrored second half delivered
// backwards in time when the mirrored flag is set), arcs in the cylinder
// coordinates of their circle (mc_transition_fallback_circ.cpp), velocity
// moves with the velocity algorithm. Its sequence holds one state, the
// coming cycle's: set-up computes the first, every pop_front_ the next.
//
// One per processor set, used only from the motion cycle; no lock. The
// generator and its records are made at creation; set-ups and steps
// allocate nothing.
#pragma once

#include <cstdint>

#include "kernel/mc_processors.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine/rml/rml_generators.h"
#include "motion_engine/rml/rml_records.h"

// The generator and its records for three degrees of freedom, made once.
struct AxoFallBackKit {
  explicit AxoFallBackKit(double cycleTime);
  ReflexxesAPI generator;
  RMLVelocityFlags velocityFlags;
  RMLVelocityInputParameters velocityInput;
  RMLVelocityOutputParameters velocityOutput;
  RMLPositionFlags positionFlags;
  RMLPositionInputParameters positionInput;
  RMLPositionOutputParameters positionOutput;
  RMLVelocityRangeCalculator::OvershootingSpec overshoot;
};

// Step result: status 0 busy, 2 final state reached, 3 failed (code set).
struct AxoStepResult {
  std::int32_t status;
  AXO_Result code;
};
inline constexpr std::int32_t kAxoStepBusy = 0;
inline constexpr std::int32_t kAxoStepFinal = 2;
inline constexpr std::int32_t kAxoStepFailed = 3;

// Line phases.
inline constexpr std::int32_t kAxoLineMeasure = 0;
inline constexpr std::int32_t kAxoLineApproach = 1;
inline constexpr std::int32_t kAxoLineMove = 2;

struct AxoTransitionFallBack {
  AxoTransitionInterface entries;
  AXO_StateOfMotion3d current;  // the coming cycle's state, the only element
  std::int32_t status;          // of the last step; 2 after construction
  AXO_Result lastError;         // code of the step that failed since set-up, else 0
  double cycleTime;
  std::uint8_t firstStep;  // set by set-up, cleared by the first line or arc step
  AxoConstraints constraints;  // the approach may raise the velocity limit
  std::int32_t movementType;
  std::int32_t circularMode;
  std::int32_t pathChoice;
  std::int32_t linePhase;
  double savedTargetVelocity[3];  // the end velocity as given
  std::uint8_t mirroredHalf;      // the mirrored second half runs
  std::uint8_t mirroredPlanned;   // its trajectory is planned
  double arcTimeOffset;           // time by which the arc's first half missed its end
  double mirroredSampleTime;      // next sample time on the mirror trajectory
  AxoFallBackKit* kit;
  double initialPosition[3];
  double initialVelocity[3];
  double initialAcceleration[3];
  double auxPoint[3];
  double startPoint[3];  // the transition's start when has-start, else its aux point
  double targetPosition[3];
  double targetVelocity[3];  // working copy that the approach clips
  double targetAcceleration[3];
  std::uint8_t mirrored;
  double toleratedOvershoot;  // decides only whether an accepted overshoot is reported
  std::uint8_t blendSegment;  // the generator's synchronisation behaviour
  double allowedDeviation;    // across the line or arc
  double rotation[9];         // machine coordinates into the line's basis
  // The mirrored line in the line's basis: its final target and midpoint.
  double mirrorTarget[3];
  double mirrorMiddle[3];
  // State at set-up, from which the line approach is measured.
  AXO_StateOfMotion3d approachStart;
  double brakingDistance[3];     // measured when the approach begins
  std::uint32_t generatorCalls;  // of the last step: the cycle's budget is two (line) or three (arc)
};

AXO_Result AxoTransitionFallBackCreate(AxoTransitionFallBack** out, double cycleTime);
void AxoTransitionFallBackRelease(AxoTransitionFallBack* processor);

// Copies the transition, resets the line phase, the mirror flags and the arc
// time offset, and runs the first step from current. 257 for a null
// argument (nothing changed); 1207 for a non-finite state, limit or target
// and 1188, 1189 or 1190 for a limit not above 0 (no generator call);
// otherwise the first step's code (status 3 on failure).
AXO_Result AxoTransitionFallBackSetUp(AxoTransitionFallBack* processor, const AxoConstraints* constraints,
                                      const AXO_StateOfMotion3d* current, const AxoCommandTransitionData* transition);

// The steps (also used by the tests): each reads from `from` and writes `to`
// (which may be the same state); {3, 257} for a null argument.
AxoStepResult InternalAxoProcessMoveAtVelocity(AxoTransitionFallBack* processor, const AxoConstraints* constraints,
                                               const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to);
AxoStepResult InternalAxoProcessMoveToPositionLin(AxoTransitionFallBack* processor,
                                                  const AxoConstraints* constraints, const AXO_StateOfMotion3d* from,
                                                  AXO_StateOfMotion3d* to);
AxoStepResult InternalAxoProcessMoveToPositionCirc(AxoTransitionFallBack* processor,
                                                   const AxoConstraints* constraints, const AXO_StateOfMotion3d* from,
                                                   AXO_StateOfMotion3d* to, std::int32_t circularMode,
                                                   std::int32_t pathChoice, const char* source);

// Per machine degree of freedom, the distance covered while going from the
// velocity limit (in every degree of freedom, at rest in acceleration) to the
// working target velocity. The mapped generator result (distances written
// only on success).
AXO_Result InternalAxoProcessComputePosDifference(AxoTransitionFallBack* processor, const AxoConstraints* constraints,
                                                  const AXO_StateOfMotion3d* state, double* distances);

// Whether the approach that started at `start` has come within the braking
// distance of the target: for a degree of freedom that moves towards the
// target, the distance left (one cycle of travel at the state's speed
// included) is at most its braking distance. True when no degree of freedom
// has a distance to cover.
bool InternalAxoProcessIsInRangeOfPositionDifference(const AXO_StateOfMotion3d* state,
                                                     const AXO_StateOfMotion3d* start, const double* target,
                                                     double cycleTime, const double* distances);

// Deviation and overshoot check of the last plan. 292, or 296 for an
// overshoot of a move that ends in motion (reported with 0x30000131); an
// overshoot of a move that ends at rest is accepted, and reported when it
// exceeds the tolerated overshoot by more than 1e-8; else 0.
AXO_Result InternalAxoProcessHandleOvershooting(std::uint8_t dofs, AxoTransitionFallBack* processor,
                                                std::int32_t skippedDof, double allowedDeviation, const char* source);

inline constexpr std::uint32_t kAxoOvershootMessage = 0x30000131u;
inline constexpr std::uint32_t kAxoArcNotRoundMessage = 0x30000134u;
inline constexpr std::uint32_t kAxoMirrorArcTimingMessage = 0x40000134u;
