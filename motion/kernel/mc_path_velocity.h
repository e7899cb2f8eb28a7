// Path deceleration and acceleration: after a corner has been blended, the
// blend worker makes the end velocities of the previous command's
// back-optimised sequence reachable, backwards (every transition can still
// slow down to the end state of the one after it) and forwards (every end
// velocity can be reached from the state before it), with the kit-based
// speed adjustments of the planning layer. Also the routines that write a
// speed into a transition's end state, and the deceleration of one seam that
// the blend validation uses.
//
// Threads: the blend worker's only; the sequence's transitions are written
// without its lock (the worker owns them while the request runs). The kit
// helper's flags are set from each transition's blend-segment flag before a
// planning routine runs.
#pragma once

#include <cstdint>

#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_transition.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/planning/rml_reachability.h"

// velocity = direction scaled to speed, acceleration = curvature * speed^2,
// when the direction is at least 1e-8 long; else nothing is written. The
// point is not used.
void InternalAxoApplyVelocityByCsAtPoint(const QelVector3R& curvature, const QelVector3R& point,
                                         const QelVector3R& direction, double speed, QelVector3R* velocity,
                                         QelVector3R* acceleration);
// The same into the transition's end velocity and end acceleration, with its
// target curvature.
void InternalAxoApplyVelocityToTransition(const QelVector3R& direction, double speed, AxoCommandTransitionData* t);

// The highest speed at the seam where `before` (from `from`, or its own
// start) ends and `after` begins, that their geometry allows: on an arc the
// speed whose centripetal acceleration and its rate stay within the arc's
// limits (the angular limits of its plan), and the step of the acceleration
// across the path where the curvature changes (v^2 times the difference of
// the curvature vectors) within a share of one cycle's jerk. HUGE_VAL for
// two lines in one direction.
double InternalAxoSeamSpeedLimit(const AxoCommandTransitionData& before, const QelVector3R& from,
                                 const AxoCommandTransitionData& after, double cycleTime);

// The state advanced by tau: along a straight line when the velocity or the
// acceleration is at most 1e-6 long, else turned on its curvature circle
// about the z axis (not at all when the turn is below 1e-8 or dims is not 2
// or 3). 421 more than 3 dims, or an acceleration whose cosine against the
// velocity is above 0.0001.
AXO_Result InternalAxoAdvanceStateOfMotion(std::uint8_t dims, double tau, QelVector3R* position, QelVector3R* velocity,
                                           QelVector3R* acceleration);

// Deceleration of one seam: the speed arriving at the seam is lowered so
// that the following piece (movement type, start, arc middle point, target,
// end state, remaining length, limits) can still reach its end state: first
// to sqrt(v_out^2 + 2 a L), then by the kit along the piece from the state
// one step past the seam. Nothing when the piece ends faster than the seam is
// reached. 0; 421 the state cannot be advanced (more than 3 dims, or an
// acceleration pointing forward along the velocity); 1207 a non-finite speed;
// the kit adjustment's error.
AXO_Result InternalAxoProcessDeceleration(std::uint8_t dims, tagAxoReflexxesHelper* kit, std::uint32_t movementType,
                                          double appliedBlendingDistance, const QelVector3R& seam,
                                          QelVector3R* velocity, QelVector3R* acceleration,
                                          const QelVector3R& curvature, const QelVector3R& start,
                                          const QelVector3R& middle, const QelVector3R& target,
                                          const QelVector3R& endVelocity, const QelVector3R& endAcceleration,
                                          double length, const AxoConstraints& limits);
// The previous transition's end state decelerated towards the following
// one. 257 a null argument; 309 a mirrored following transition; 425 a
// following transition shorter than 1e-8 from the previous target; else as
// InternalAxoProcessDeceleration.
AXO_Result InternalAxoProcessTransitionDeceleration(AxoCommandTransitionData* previous,
                                                    const AxoCommandTransitionData* following,
                                                    tagAxoReflexxesHelper* kit);
// Backwards from the sequence's back transition (towards its following
// transition) to its front; a mirrored blend segment is not decelerated: its
// velocity limit becomes its end speed + 1e-8 and the transition before it
// ends no faster than it. A seam speed from which the forward pass could not
// plan the transition after it is lowered by 0.95 up to 14 times until it
// can (kept as it was when none can). 1048 a null request, sequence or following
// transition; 0 with nothing done for a following velocity move (type 4);
// the first error ends the walk (what was written stays).
AXO_Result InternalAxoProcessPathDeceleration(AxoBlendRequest* request);
// The transition's end speed lowered to what can be reached from the given
// state (advanced by a step first with predict). 257 a null transition or
// kit; 309 a mirrored transition; 0 with nothing done for an end speed of at
// most 1e-8; 421, 1207 or the kit adjustment's error.
AXO_Result InternalAxoProcessTransitionAcceleration(QelVector3R position, QelVector3R velocity,
                                                    QelVector3R acceleration, std::uint8_t predict,
                                                    AxoCommandTransitionData* t, tagAxoReflexxesHelper* kit);
// Forwards: the front from the request's state (predicting when the
// sequence's sync id is 0), then every later transition that ends faster
// than the front from the one before it (a mirrored one is only brought
// down to the front's end speed). 1047 a null request or sequence; 1075 an
// empty sequence; the first error ends the walk.
AXO_Result InternalAxoProcessPathAcceleration(AxoBlendRequest* request);
