// Transition processors: the five-entry interface that every processor
// begins with, the processor set that holds one processor of each kind, the
// pair of sets of a command buffer, and the dispatch that sets up the
// processor for a transition (falling back to the fall-back processor when
// the chosen one cannot serve).
//
// A processor turns one transition, from the current commanded state, into
// the states of the coming motion cycles, one per cycle. The movable command
// is the only caller: after a successful AxoApplyTransition the active
// processor of the pair's current set holds at least one state; each cycle
// the movable reads size_, copies *front_, calls pop_front_ and reads size_
// again (0 ends the transition). The look-ahead reads at_(i), i < size_.
//
// Sets and processors belong to the motion cycle's thread (Commit and
// Compute); nothing here locks. Everything is allocated when a set is
// created; dispatch, set-ups and steps allocate nothing.
#pragma once

#include <cstdint>

#include "kernel/mc_transition.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"
#include "planning/axom_target.h"

// The first member of every processor, so that a pointer to a processor is a
// pointer to its interface. Each entry accepts a null interface (null, or 0
// for size_). Returned pointers point into the processor and stay valid
// until the next call on it.
struct AxoTransitionInterface {
  // The state of the coming cycle; at_(0).
  AXO_StateOfMotion3d* (*front_)(AxoTransitionInterface* self);
  // The state in which the transition ends as planned.
  AXO_StateOfMotion3d* (*back_)(AxoTransitionInterface* self);
  // The state index cycles after the front, for 0 <= index < size_; else null.
  AXO_StateOfMotion3d* (*at_)(AxoTransitionInterface* self, std::int32_t index);
  // States still to deliver, the front included; 0: exhausted.
  std::int32_t (*size_)(AxoTransitionInterface* self);
  // Drops the front; a processor may compute the next state here.
  void (*pop_front_)(AxoTransitionInterface* self);
};

// The processor kinds: the velocity, linear, circular, mirrored circular and
// synchronised processors (mc_transition_vel.h, mc_transition_lin.h,
// mc_transition_circ.h, mc_transition_sync.h) and the fall-back
// (mc_transition_fallback.h).
struct AxoTransitionVel;
struct AxoTransitionLin;
struct AxoTransitionCirc;
struct AxoTransitionCircMirror;
struct AxoTransitionFallBack;
struct AxoTransitionSync;

// Every Create takes (pointer to the result field, cycle time in seconds):
// 257 for a null field, 1207 for a cycle time not above 0 or not finite
// (field untouched), 258 when any allocation fails, the generators' own
// included (null written, nothing held); 0 with the processor written.
// Release accepts null. SetUp: 257 for a null processor or argument, else the
// processor's result; the target is the transition's target position, end
// velocity and end acceleration as one state.
AXO_Result AxoTransitionVelCreate(AxoTransitionVel** out, double cycleTime);
void AxoTransitionVelRelease(AxoTransitionVel* processor);
AXO_Result AxoTransitionVelSetUp(AxoTransitionVel* processor, const AxoConstraints* constraints,
                                 const AXO_StateOfMotion3d* current, const QelVector3R* targetVelocity);

AXO_Result AxoTransitionLinCreate(AxoTransitionLin** out, double cycleTime);
void AxoTransitionLinRelease(AxoTransitionLin* processor);
AXO_Result AxoTransitionLinSetUp(AxoTransitionLin* processor, const AxoConstraints* constraints,
                                 const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target);

AXO_Result AxoTransitionCircCreate(AxoTransitionCirc** out, double cycleTime);
void AxoTransitionCircRelease(AxoTransitionCirc* processor);
// start: the arc's start point; arcPoint: a point on the arc.
AXO_Result AxoTransitionCircSetUp(AxoTransitionCirc* processor, const AxoConstraints* constraints,
                                  const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
                                  const QelVector3R* start, const QelVector3R* arcPoint);

AXO_Result AxoTransitionCircMirrorCreate(AxoTransitionCircMirror** out, double cycleTime);
void AxoTransitionCircMirrorRelease(AxoTransitionCircMirror* processor);
// start: the current state once more; aux: the transition's aux point as given.
AXO_Result AxoTransitionCircMirrorSetUp(AxoTransitionCircMirror* processor, const AxoConstraints* constraints,
                                        const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
                                        const AXO_StateOfMotion3d* start, const QelVector3R* aux);

AXO_Result AxoTransitionSyncCreate(AxoTransitionSync** out, double cycleTime);
void AxoTransitionSyncRelease(AxoTransitionSync* processor);
// cycles: the number of arrival cycles (the transition's mode word).
AXO_Result AxoTransitionSyncSetUp(AxoTransitionSync* processor, const AxoConstraints* constraints,
                                  const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
                                  std::uint32_t cycles);

// The processor set: one block from the host allocator.
struct AxoProcessorImpl {
  // Identity of the transition last set up here; 0 when created; low word all
  // ones after a failed fall-back. Identity 0 never matches.
  std::uint64_t appliedIdentity;
  double cycleTime;
  AxoTransitionInterface* active;  // null until the first dispatch
  AxoTransitionVel* velocity;
  AxoTransitionLin* linear;
  AxoTransitionCirc* circular;
  AxoTransitionCircMirror* circularMirror;
  AxoTransitionFallBack* fallBack;
  AxoTransitionSync* synchronised;
};

// Identity recorded after a failed fall-back set-up.
inline constexpr std::uint64_t kAxoInvalidTransitionIdentity = 0xFFFFFFFFull;

// A command buffer's two sets: current first, standby second.
struct AxoTrajectoryProcessor {
  AxoProcessorImpl* current;
  AxoProcessorImpl* standby;
};

// A new set with its processors, created in the order velocity, linear,
// circular, mirrored circular, fall-back, synchronised; null when the block
// or any creation fails (what was made is released), so that a set never
// holds a null processor.
AxoProcessorImpl* AxoCmdProcessorAuxilaryCreate(double cycleTime);
// Releases the processors and the block; null is accepted.
void AxoCmdProcessorCommonRelease(AxoProcessorImpl* set);
// The set's active processor; null for a null set.
AxoTransitionInterface* AxoCmdProcessorGetActive(AxoProcessorImpl* set);
// Code of the step that ended the active processor's transition in failure:
// the fall-back keeps it (its size_ reads 0 then); 0 for success, for
// another active processor and for none; 257 for a null set.
AXO_Result AxoCmdProcessorLastError(const AxoProcessorImpl* set);

// Swaps the pair, then resumes the new current set when it recorded this
// transition's (non-zero) identity, else sets up the processor for the
// movement type: 1 linear (mirrored: fall-back), 2 circular or mirrored
// circular, 4 velocity, 5 synchronised (its result returned as it is, never
// the fall-back); a set-up that fails or plans no state, and every other
// case, goes to the fall-back. 257 for a null pair, set or transition; 0 when
// a processor is ready; else the fall-back's result (the set's identity is
// then marked invalid so that the transition is set up anew).
AXO_Result AxoApplyTransition(const AXO_StateOfMotion3d* current, const AxoCommandTransitionData* transition,
                              AxoTrajectoryProcessor* pair);

// Posts 0x60000154 with the 240-byte record below, when both pointers are
// given and the ring keeps severity 0x60000000.
void AxoDumpAppliedTransition(const AXO_StateOfMotion3d* current, const AxoCommandTransitionData* transition,
                              const char* source);

inline constexpr std::uint32_t kAxoAppliedTransitionMessage = 0x60000154u;

// Payload of the applied-transition message, packed, little-endian.
#pragma pack(push, 4)
struct AxoAppliedTransitionRecord {
  std::uint32_t elapsedCycles;
  std::uint32_t identityHigh;
  std::uint32_t identityLow;
  double appliedBlendingDistance;
  std::uint32_t movementType;
  double currentPosition[3];
  double targetPosition[3];
  double auxPoint[3];
  double startPosition[3];
  double currentVelocity[3];
  double endVelocity[3];
  double currentAcceleration[3];
  double endAcceleration[3];
  double constraints[3];  // velocity, acceleration, jerk limit
};
#pragma pack(pop)
static_assert(sizeof(AxoAppliedTransitionRecord) == 240);
static_assert(offsetof(AxoAppliedTransitionRecord, identityHigh) == 4);
static_assert(offsetof(AxoAppliedTransitionRecord, identityLow) == 8);
static_assert(offsetof(AxoAppliedTransitionRecord, appliedBlendingDistance) == 12);
static_assert(offsetof(AxoAppliedTransitionRecord, movementType) == 20);
static_assert(offsetof(AxoAppliedTransitionRecord, currentPosition) == 24);
static_assert(offsetof(AxoAppliedTransitionRecord, targetPosition) == 48);
static_assert(offsetof(AxoAppliedTransitionRecord, auxPoint) == 72);
static_assert(offsetof(AxoAppliedTransitionRecord, startPosition) == 96);
static_assert(offsetof(AxoAppliedTransitionRecord, currentVelocity) == 120);
static_assert(offsetof(AxoAppliedTransitionRecord, endVelocity) == 144);
static_assert(offsetof(AxoAppliedTransitionRecord, currentAcceleration) == 168);
static_assert(offsetof(AxoAppliedTransitionRecord, endAcceleration) == 192);
static_assert(offsetof(AxoAppliedTransitionRecord, constraints) == 216);
