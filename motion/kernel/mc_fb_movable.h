// The movable command interface: the motion side of a command. Every motion
// function block and every axis (for its maintain-velocity command) owns one.
// It turns the command's configuration and the buffer's override into a base
// transition, resolves what is known only at run time (relative targets,
// modulo targets, the start of arcs), keeps the sequences that the look-ahead
// produces, and once per cycle while its command runs takes the next
// set-point from the active processor of the buffer's processor pair.
//
// Threads: everything runs in the motion cycle's thread, except that the
// blend worker writes the back-optimised sequence under that sequence's lock;
// the movable reads it only through the sequence's locked and guarded
// operations. Process, ApplyOptimizedSequence, SwitchToBackup and the reads
// allocate nothing.
//
// A null movable makes the readers return 0 or null and the writers do
// nothing, unless a contract below says otherwise.
#pragma once

#include <cstdint>

#include "kernel/mc_bufferable.h"
#include "kernel/mc_processors.h"
#include "kernel/mc_sequence.h"
#include "kernel/mc_transition.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

// Velocity, acceleration and jerk factors; 1.0 leaves a command unchanged.
struct AxoOverride {
  double velocity;
  double acceleration;
  double jerk;
};

// A command's configuration.
struct AxoFbMovableCfg {
  std::uint8_t relative;  // non-zero: the target is a distance from the command's start
  QelVector3R targetPosition;
  QelVector3R endVelocity;
  double extraLimit;
  QelVector3R auxPoint;  // arcs; relative to the start in a relative command
  double velocityLimit;
  double accelerationLimit;
  double jerkLimit;
  std::uint32_t transitionMode;  // 0 to 5
  QelVector3R transitionParameter;
  tagInternalAxoCmbBufferCmdExtData ext;
};

// The state of the active trajectory at a look-ahead index, for the
// look-ahead of the command buffer.
struct AxoForwardStateOfMotion {
  std::uint8_t valid;
  double remainingSamples;                // set-points left, refreshed every cycle by Process
  double remainingSamplesAfterLookAhead;  // from the look-ahead index on
  std::uint64_t identity;                 // of the transition being executed
  AXO_StateOfMotion3d state;              // at the look-ahead index
};

struct AxoFbMovableInterface {
  std::uint8_t newTransition;  // (re)apply the current transition at the next Process
  double cycleTime;            // seconds
  AXO_BufferMode bufferMode;
  std::uint32_t relative;  // 1 while the command works with a relative target
  std::uint8_t moduloResolved;
  std::uint8_t absorbed;      // processed through its absorber
  std::uint8_t absorbedDone;  // its absorber is finishing
  AxoOverride override;
  std::uint8_t targetResolved;  // relative target made absolute
  QelVector3R relativeDistance;
  std::uint8_t startCaptured;
  QelVector3R capturedStart;
  AXO_StateOfMotion3d finalState;  // resolved target, end velocity and end acceleration
  AxoForwardStateOfMotion forwardState;
  std::uint64_t appliedIdentity;  // of the transition applied last
  AxoCommandTransitionData base;  // the command's own transition
  tagAxoCommandSharedTransitionSequence sequence;       // being executed; no lock
  tagAxoCommandSharedTransitionSequence backup;         // while an adopted result runs; no lock
  tagAxoCommandSharedTransitionSequence backOptimised;  // written by the blend worker; locked
  AxoTrajectoryProcessor* processor;                    // the buffer's pair; borrowed
  const char* name;                                     // source of the messages
  // The aux point as configured. In a relative arc it is a distance from the
  // start, and the base aux point is made from it once per captured start;
  // an aux point given by absorption is absolute and taken as it is.
  QelVector3R configuredAux;
  std::uint8_t auxRelative;  // the base aux point is configuredAux from the captured start
  std::uint8_t auxResolved;  // ... made for the present captured start
};

// Result of Process: status 0 running, 2 finished, 3 failed with code.
struct AxoFbMovableStep {
  std::uint32_t status;
  AXO_Result code;
};

inline constexpr std::uint32_t kAxoMovableSetUpFailedMessage = 0x30000103u;
inline constexpr std::uint32_t kAxoMovableNoTimeMessage = 0x40000111u;

// Results of ApplyOptimizedSequence.
inline constexpr std::uint32_t kAxoAdoptNotNow = 1;    // failed look-ahead, consumed sequence, or too early
inline constexpr std::uint32_t kAxoAdoptRunning = 2;   // adopted while running, or already adopted
inline constexpr std::uint32_t kAxoAdoptTaken = 4;     // taken before anything ran, or no backup
inline constexpr std::uint32_t kAxoAdoptTooLate = 5;   // plan again

// Builds a movable into *movable: its base transition, the executed and
// backup sequences without a lock and the back-optimised one with a lock;
// modulo resolved 1, no processor. 0; 257 a null out; 1207 a cycle time
// that is not a finite value above 0; 258 no memory or host section
// (nothing is left made).
AXO_Result AxoFbMovableCreate(AxoFbMovableInterface** movable, double cycleTime);
// Uninitialises the back-optimised, backup and executed sequences (waiting
// for a blend request that still holds the first) and frees the movable.
void AxoFbMovableRelease(AxoFbMovableInterface* movable);

// Takes a queued command: stores buffer mode, name, processor and override
// (factors 1.0 for null), forgets what was applied and resolved, then
// Update. Nothing for a null configuration.
void AxoFbMovableInitialize(AxoFbMovableInterface* movable, AXO_BufferMode bufferMode, const AxoFbMovableCfg* cfg,
                            const AxoOverride* override, AxoTrajectoryProcessor* processor, const char* name);
// 0 when cfg equals the configuration in force (exact comparisons; NaN
// never equals) or an argument is null. Otherwise 1: the sequences are
// invalidated, the base transition takes a new base id (high word, low word
// 0) and the configuration with end velocity and limits scaled by the
// override, and new transition is set.
std::uint32_t AxoFbMovableUpdate(AxoFbMovableInterface* movable, const AxoFbMovableCfg* cfg);
// Rescales end velocity, end acceleration and limits by the ratio of the new
// to the old factors, with a new base id and new transition. Factors that
// are not finite values above 0 are refused (nothing changes).
void AxoFbMovableUpdateOverride(AxoFbMovableInterface* movable, const AxoOverride* override);

// Turns a modulo target on [lo, hi) into the absolute target reached from x
// in the direction given: 0 positive (no motion when already there), 1
// negative (a full period when already there), 2 shortest; other directions,
// a range below 1e-8 (or not a number) and a null target change nothing.
// The movable is not used.
void AxoFbMovableResolveDirection(AxoFbMovableInterface* movable, std::uint32_t direction, double lo, double hi,
                                  double x, double* target);
// A relative command needs its target resolved and its start captured; a
// line with the modulo flag its modulo target; an arc its start.
std::uint8_t AxoFbMovableIsRelativityResolved(const AxoFbMovableInterface* movable);
// Captures p as the start of a relative command and resolves its target
// (and, for an arc, its aux point) from it; resolves a modulo target from
// p.x; gives an arc its start.
void AxoFbMovableResolveRelativity(AxoFbMovableInterface* movable, const QelVector3R& p);
// Forgets the resolution (target, start, modulo; an arc's start).
void AxoFbMovableResetRelativity(AxoFbMovableInterface* movable);
void AxoFbMovableSetAbsorbedFlag(AxoFbMovableInterface* movable, std::uint8_t absorbed);
void AxoFbMovableSetAbsorbedDoneFlag(AxoFbMovableInterface* movable, std::uint8_t done);
AXO_BufferMode AxoFbMovableGetBufferMode(const AxoFbMovableInterface* movable);

// The forward state refreshed at look-ahead index k: invalid when there is
// no active processor or it holds k states or fewer; else its state k and
// size - k remaining samples after it.
AxoForwardStateOfMotion* AxoFbMovableGetForwardStateOfMotion(AxoFbMovableInterface* movable, std::uint32_t k);
// The final state when the movement type is 1 or 2 and the relativity is
// resolved, else null.
const AXO_StateOfMotion3d* AxoFbMovableGetFinalStateOfMotion(const AxoFbMovableInterface* movable);
AxoCommandTransitionData* AxoFbMovableBaseTransition(AxoFbMovableInterface* movable);
// Absorption: replaces the base transition's extension data, aux point (an
// absolute point) and buffer mode, and clears its has-start. Null
// arguments keep their field.
void AxoFbMovableUpdateBaseTransition(AxoFbMovableInterface* movable, const tagInternalAxoCmbBufferCmdExtData* ext,
                                      const QelVector3R* aux, AXO_BufferMode bufferMode);
// Copies into out the first transition of the back-optimised sequence, else
// of the executed one, else the base transition: 1; 0 for a null argument
// (out untouched). A copy, taken under the back-optimised sequence's lock
// while it is shared: the worker may rewrite its items as soon as the lock
// is left.
std::uint8_t AxoFbMovableFirstBackOptTransition(AxoFbMovableInterface* movable, AxoCommandTransitionData* out);
// Target, end velocity and end acceleration of the last transition of the
// back-optimised sequence, else of the executed one, else of the base.
void AxoFbMovableGetBackOptFinalStateOfMotion(AxoFbMovableInterface* movable, AXO_StateOfMotion3d* out);
tagAxoCommandSharedTransitionSequence* AxoFbMovableTransitionSequence(AxoFbMovableInterface* movable);
tagAxoCommandSharedTransitionSequence* AxoFbMovableTransitionSequenceBackOpt(AxoFbMovableInterface* movable);
// The transition at the executed sequence's current position when it is
// valid and holds one there, else the base transition.
AxoCommandTransitionData* AxoFbMovableTransition(AxoFbMovableInterface* movable);
// Back to the sequence before the last adoption when the backup is valid
// (bit 0x4 of the back-optimised performed mask cleared, new transition
// set); otherwise all three sequences are invalidated.
void AxoFbMovableSwitchToBackup(AxoFbMovableInterface* movable);

// One cycle. A command processed through its absorber reports finished once
// the absorber is finishing or its target lies behind the next position,
// and does not write out. Otherwise, when a new transition is due, it is
// resolved and applied (at standstill only when the cycle has time left,
// else out = in and 0x40000111); a refused set-up posts 0x30000103 and, for
// a blended transition, goes on from the backup, else fails with the code.
// Then out = the processor's front, which is popped; an exhausted processor
// fails with the code of its failed step, or goes on with the next
// transition of the sequence, or finishes. (3, 257) for a null argument and
// for a missing active processor (with 0x30000103).
AxoFbMovableStep AxoFbMovableProcess(AxoFbMovableInterface* movable, const AXO_StateOfMotion3d* in,
                                     AXO_StateOfMotion3d* out);
// Adopts the back-optimised sequence: 1 failed look-ahead, consumed
// sequence or too early (nothing adopted); 2 adopted while running (the
// executed sequence backed up, new transition set) or already adopted with a
// backup; 4 taken while nothing ran yet, or already adopted without backup;
// 5 too late (bit 0x4 of its performed mask cleared); 5 for null.
std::uint32_t AxoFbMovableApplyOptimizedSequence(AxoFbMovableInterface* movable);
// 0 while the back-optimised sequence is shared with the worker; else
// whether its identity word equals the executed sequence's.
std::uint8_t AxoFbMovableIsOptimizationApplied(AxoFbMovableInterface* movable);
std::uint8_t AxoFbMovableIsNewTransition(const AxoFbMovableInterface* movable);
// 1 while the command runs a piece of its executed sequence after the first
// (a blend segment or a later piece): its join with the next command is
// fixed, and no look-ahead result can replace it any more.
std::uint8_t AxoFbMovableIsPastFirstPiece(const AxoFbMovableInterface* movable);
// Target of the last transition of the executed sequence, or of the base
// transition when that sequence is empty.
QelVector3R AxoFbMovableTargetPosition(const AxoFbMovableInterface* movable);
