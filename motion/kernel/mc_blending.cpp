// Blending computations (see mc_blending.h); the epsilon search itself is
// in mc_blending_epsilon.h.
#include "kernel/mc_blending.h"

#include <cmath>
#include <cstring>

#include "kernel/mc_blending_epsilon.h"
#include "kernel/mc_path_velocity.h"
#include "kernel/mc_sequence.h"
#include "motion_engine/planning/rml_velocity_search.h"
#include "planning/path_data_processor.h"

namespace {

using axo_blend::Finite;
using axo_blend::kTolerance;

constexpr double kKink = 0.0001;
constexpr double kSlowdown = 0.001;

double Dot(const QelVector3R& a, const QelVector3R& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Norm(const QelVector3R& v) { return std::sqrt(Dot(v, v)); }
QelVector3R Scaled(const QelVector3R& v, double f) { return {v.x * f, v.y * f, v.z * f}; }
QelVector3R Unit(const QelVector3R& v) {
  const double n = Norm(v);
  return n >= kTolerance ? Scaled(v, 1.0 / n) : QelVector3R{0.0, 0.0, 0.0};
}
bool Defined(const QelVector3R& direction) { return Norm(direction) >= kTolerance; }

// The optimiser's records are packed to 4 bytes: their reals are copied,
// never read or written through a double pointer.
void StoreTo(const QelVector3R& v, double* p) {
  const double values[3] = {v.x, v.y, v.z};
  std::memcpy(static_cast<void*>(p), values, sizeof values);
}

// Start of t when it follows from `from`, and its middle point from there.
void StartAndMiddle(const AxoCommandTransitionData& t, const QelVector3R& from, QelVector3R* start,
                    QelVector3R* middle) {
  *start = t.hasStart != 0 ? t.startPosition : from;
  *middle = *start;
  double m[3];
  if (t.TransitionCenterPosition(&start->x, m) == AXO_OK) *middle = axo_blend::Load(m);
}

// Deceleration of the seam state (velocity, acceleration, curvature at the
// seam) along the piece t from `from` to t's target, towards an end state.
AXO_Result DecelerateAlong(AxoBlendRequest* request, const AxoCommandTransitionData& t, const QelVector3R& from,
                           QelVector3R* velocity, QelVector3R* acceleration, const QelVector3R& curvature,
                           const QelVector3R& endVelocity, const QelVector3R& endAcceleration) {
  QelVector3R start, middle;
  StartAndMiddle(t, from, &start, &middle);
  request->kitHelper->flags.sync_behaviour = t.blendSegment;
  return InternalAxoProcessDeceleration(3, request->kitHelper, t.ext.movementType, t.appliedBlendingDistance, from,
                                        velocity, acceleration, curvature, start, middle, t.targetPosition, endVelocity,
                                        endAcceleration, t.RemainingLength(from), t.constraints);
}

// The direction of motion at t's target: from its own start when it has one
// (the look-ahead point may lie past an arc's aux point, where the arc from
// there through the aux point is another one), else from `position`.
QelVector3R EndDirection(const AxoCommandTransitionData& t, const QelVector3R& position) {
  QelVector3R direction;
  if (t.hasStart != 0 && t.TransitionDirectionAtPosition(t.startPosition, t.targetPosition, &direction) == AXO_OK) {
    return Unit(direction);
  }
  return t.TransitionDirection(position);
}

// Whether the second piece sets off at the first's target in the direction
// the first arrives in (unit directions within kKink; a NaN is a kink). A
// velocity move has no path to take a tangent of: wherever it starts, it
// sets off along its commanded velocity.
AXO_Result SeamDirections(AxoBlendRequest* request, const AxoCommandTransitionData& back,
                          const AxoCommandTransitionData& second, bool* tangent) {
  *tangent = false;
  QelVector3R into{0.0, 0.0, 0.0};
  AXO_Result r = AXO_OK;
  if (second.ext.movementType == AXOM_MOVEMENT_VELOCITY) {
    into = second.TransitionDirection(back.targetPosition);
  } else {
    r = second.TransitionDirectionAtPosition(back.targetPosition, back.targetPosition, &into);
  }
  const QelVector3R out = EndDirection(back, request->position);
  const QelVector3R kink{into.x - out.x, into.y - out.y, into.z - out.z};
  *tangent = Norm(kink) < kKink;
  return r;
}

// A seam that joins two pieces without a blend segment: its speed lowered
// to what both pieces' geometry allows, the end state along the first's
// direction at its target.
AXO_Result LimitSeamByGeometry(AxoBlendRequest* request, AxoCommandTransitionData* back,
                               const AxoCommandTransitionData& second) {
  if (request->kitHelper == nullptr) return AXO_E_NULL_ARGUMENT;
  const QelVector3R from = back->hasStart != 0 ? back->startPosition : request->position;
  const double limit = InternalAxoSeamSpeedLimit(*back, from, second, request->kitHelper->cycleTime);
  const double speed = Norm(back->endVelocity);
  const QelVector3R direction = EndDirection(*back, request->position);
  if (!Defined(direction)) return AXO_E_DIRECTION_UNDEFINED;
  InternalAxoApplyVelocityToTransition(direction, std::min(speed, limit), back);
  return AXO_OK;
}

}  // namespace

namespace axo_blend {

bool Finite(const AxoCommandTransitionData& t) {
  return Finite(t.targetPosition) && Finite(t.startPosition) && Finite(t.auxPoint) && Finite(t.endVelocity) &&
         Finite(t.endAcceleration) && Finite(t.targetCurvature) && std::isfinite(t.constraints.maxVelocity) &&
         std::isfinite(t.appliedBlendingDistance) && std::isfinite(t.remainingPathLength);
}

_AXOM_TARGET_POSITION_DATA TargetOf(const AxoCommandTransitionData& t, const QelVector3R& from) {
  _AXOM_TARGET_POSITION_DATA target{};
  const std::uint32_t type = t.ext.movementType;
  target.movementType = type == AXOM_MOVEMENT_LINEAR || type == AXOM_MOVEMENT_CIRCULAR ? type : AXOM_MOVEMENT_NONE;
  StoreTo(t.targetPosition, target.position);
  StoreTo(from, target.startPoint);
  double middle[3];
  if (t.TransitionAuxBorderPosition(&from.x, middle) == AXO_OK) StoreTo({middle[0], middle[1], middle[2]}, target.auxPoint);
  return target;
}

AXO_Result KeepCorner(AxoBlendRequest* request, AxoCommandTransitionData* first) {
  first->appliedBlendingDistance = first->transitionParameter.x;
  const QelVector3R start = first->hasStart != 0 ? first->startPosition : request->position;
  first->targetCurvature = first->TransitionTargetCurvature(&start.x, &first->targetPosition.x);
  QelVector3R direction;
  const AXO_Result r = first->TransitionDirectionAtPosition(start, first->targetPosition, &direction);
  if (r != AXO_OK) return r;
  first->endVelocity = Scaled(direction, first->constraints.maxVelocity);
  return AXO_OK;
}

}  // namespace axo_blend

tagInternalAxoCmbBufferCmdExtData AxomMovementTypeToAxoCmbBufferCmdExtData(std::uint32_t movementType) {
  tagInternalAxoCmbBufferCmdExtData ext{};
  if (movementType == AXOM_MOVEMENT_LINEAR || movementType == AXOM_MOVEMENT_LINEAR_UNMIRRORED) {
    ext.movementType = AXOM_MOVEMENT_LINEAR;
  } else if (movementType == AXOM_MOVEMENT_CIRCULAR || movementType == AXOM_MOVEMENT_CIRCULAR_UNMIRRORED) {
    ext.movementType = AXOM_MOVEMENT_CIRCULAR;
  }
  return ext;
}

std::uint8_t isAxomMovementTypeWithMirroringUsage(std::uint32_t movementType) {
  return movementType == AXOM_MOVEMENT_LINEAR_UNMIRRORED || movementType == AXOM_MOVEMENT_CIRCULAR_UNMIRRORED ? 0 : 1;
}

AXO_Result InternalAxoProcessBlendingMode(AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr) return AXO_E_NULL_BLEND_REQUEST;
  tagAxoCommandSharedTransitionSequence* s = request->sequence;
  AxoCommandTransitionData* first = AxoCommandSharedTransitionSequenceFront(s);
  AxoCommandTransitionData* back = AxoCommandSharedTransitionSequenceBack(s);
  if (s->following == nullptr || back == nullptr) return AXO_E_MISSING_TRANSITION;
  const double v1 = first->constraints.maxVelocity;
  const double v2 = s->following->constraints.maxVelocity;
  double v;
  switch (s->bufferMode) {
    case AXO_BUFFER_MODE_BLENDING_LOW:
      v = v2 < v1 ? v2 : v1;
      break;
    case AXO_BUFFER_MODE_BLENDING_PREVIOUS:
      v = v1;
      break;
    case AXO_BUFFER_MODE_BLENDING_NEXT:
      v = v2;
      break;
    case AXO_BUFFER_MODE_BLENDING_HIGH:
      v = v2 > v1 ? v2 : v1;
      break;
    default:
      return AXO_E_BLEND_BUFFER_MODE;
  }
  if (!std::isfinite(v)) return AXO_E_INVALID_VALUE;
  // Just under the commanded speed, so that the seam never asks for more.
  const double speed = v < 0.0 ? v + kTolerance : v - kTolerance;
  back->endVelocity = Scaled(back->TransitionDirection(request->position), speed);
  back->blended = 1;
  return AXO_OK;
}

AXO_Result InternalAxoProcessTransitionMode(AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr) return AXO_E_NULL_CONNECTION_REQUEST;
  tagAxoCommandSharedTransitionSequence* s = request->sequence;
  AxoCommandTransitionData* back = AxoCommandSharedTransitionSequenceBack(s);
  const AxoCommandTransitionData* second = s->following;
  if (second == nullptr || back == nullptr) return AXO_E_MISSING_TRANSITION;
  AXO_Result r;
  bool tangent = false;
  // A tangent seam has no corner to cut: a blend segment there would only
  // trade the change of curvature for a detour. It is joined as without
  // blending (transition mode 0), at the speed both pieces' geometry allows.
  if (second->transitionMode >= 3 && second->transitionMode <= 5 && second->ext.movementType != AXOM_MOVEMENT_VELOCITY &&
      SeamDirections(request, *back, *second, &tangent) == AXO_OK && tangent) {
    r = LimitSeamByGeometry(request, back, *second);
    AxoCommandSharedTransitionSequenceBackupTargets(s);
    return r;
  }
  switch (second->transitionMode) {
    case 0: {
      r = SeamDirections(request, *back, *second, &tangent);
      if (r == AXO_OK && !tangent) r = AXO_E_DIRECTIONS_DIFFER;
      if (r == AXO_OK) r = LimitSeamByGeometry(request, back, *second);
      break;
    }
    case 1:
    case 2:
      r = InternalAxoMakeSmoothConnectionBasedOnVelocity(request, second->transitionMode == 1 ? 0 : 1);
      break;
    case 3:
      r = InternalAxoMakeSmoothConnectionBasedOnEpsilon(request, AXOM_OPTIMIZATION_INSIDE);
      break;
    case 4:
    case 5:
      r = InternalAxoMakeSmoothConnectionBasedOnEpsilon(request, AXOM_OPTIMIZATION_OUTSIDE);
      break;
    default:
      r = AXO_E_TRANSITION_MODE;
      break;
  }
  AxoCommandSharedTransitionSequenceBackupTargets(s);
  return r;
}

AXO_Result InternalAxoMakeSmoothConnectionBasedOnVelocity(AxoBlendRequest* request, std::uint8_t) {
  return request == nullptr ? AXO_E_NULL_VELOCITY_REQUEST : AXO_E_NOT_SUPPORTED;
}

AXO_Result InternalAxoMakeSmoothConnectionBasedOnEpsilon(AxoBlendRequest* request, AXOM_EnOptimizationType type) {
  if (request == nullptr || request->kitHelper == nullptr || request->kitHelper->cornerOptimizer == nullptr) {
    return AXO_E_NULL_VALIDATION_REQUEST;
  }
  return axo_blend::EpsilonSearch(request, type, *request->kitHelper->cornerOptimizer);
}

AXO_Result InternalAxoObtainMaxVelocityForSmoothExecution(AxoBlendRequest* request, AxoCommandTransitionData* first,
                                                          AxoCommandTransitionData* blend, double* ratio) {
  if (ratio != nullptr) *ratio = 0.0;
  if (request == nullptr || first == nullptr || blend == nullptr || ratio == nullptr || request->kitHelper == nullptr) {
    return AXO_E_NULL_SMOOTH_ARGUMENT;
  }
  const QelVector3R seam = first->targetPosition;
  const QelVector3R firstDirection = first->TransitionDirection(request->position);
  const QelVector3R blendDirection = blend->TransitionDirection(seam);
  if (!Defined(firstDirection) || !Defined(blendDirection)) return AXO_E_DIRECTION_UNDEFINED;
  tagAxoReflexxesHelper* kit = request->kitHelper;
  // Neither piece may be shorter than what one cycle travels.
  const double limit =
      std::min(first->RemainingLength(request->position), blend->RemainingLength(seam)) / kit->cycleTime;
  double v = std::min(blend->constraints.maxVelocity, limit);
  // Nothing to lower: the velocity search would refuse a speed of 0 as no
  // solution, while the seam's answer is a ratio of 0 (419 for the search).
  if (!(v > 0.0)) return AXO_OK;
  kit->flags.sync_behaviour = blend->blendSegment;
  AXO_Result r;
  switch (blend->ext.movementType) {
    case AXOM_MOVEMENT_LINEAR:
      r = RML_CalcLinearMaxVelocityBasedOnAccelerations(
          kit, 3, &seam.x, &firstDirection.x, &first->targetCurvature.x, &blend->targetPosition.x, &blendDirection.x,
          &blend->targetCurvature.x, &blend->constraints, blend->mirrored, &v, blend->appliedBlendingDistance);
      break;
    case AXOM_MOVEMENT_CIRCULAR:
      r = RML_CalcCircularMaxVelocityBasedOnAccelerations(
          kit, 3, &seam.x, &firstDirection.x, &first->targetCurvature.x, &blend->startPosition.x, &blend->auxPoint.x,
          &blend->targetPosition.x, &blend->targetPosition.x, &blendDirection.x, &blend->targetCurvature.x,
          &blend->constraints, blend->mirrored, &v, blend->appliedBlendingDistance);
      break;
    default:
      return AXO_E_NOT_SUPPORTED;
  }
  if (r != AXO_OK) return r;
  if (blend->constraints.maxVelocity != 0.0) *ratio = v / blend->constraints.maxVelocity;
  return AXO_OK;
}

AXO_Result ValidateSmoothVelocity(AxoBlendRequest* request, AxoCommandTransitionData* first,
                                  AxoCommandTransitionData* blend, double velocity) {
  if (request == nullptr || first == nullptr || blend == nullptr || request->sequence == nullptr ||
      request->sequence->following == nullptr || request->transition == nullptr || request->kitHelper == nullptr) {
    return AXO_E_NULL_SMOOTH_ARGUMENT;
  }
  std::uint32_t requested = 0;
  {
    // The cycle's invalidation clears the mask under the lock meanwhile.
    const AxoSequenceLock lock(request->sequence, AxoSequenceLock::kLocked);
    requested = request->sequence->requestedBlending;
  }
  if ((requested & kAxoBlendValidateVelocity) == 0) return AXO_OK;
  const AxoCommandTransitionData& second = *request->sequence->following;
  const AxoCommandTransitionData& unblended = *request->transition;
  const QelVector3R here = request->position;
  const QelVector3R seam = first->targetPosition;

  // 1. The look-ahead state at the first's full speed.
  QelVector3R direction = Unit(request->velocity);
  if (!Defined(direction)) {
    if (first->TransitionDirectionAtPosition(here, here, &direction) != AXO_OK || !Defined(direction)) {
      return AXO_E_DIRECTION_UNDEFINED;
    }
  }
  // The look-ahead point judged at the speed it has, up to the first's
  // limit: on a piece shorter than braking from the limit takes, no blend
  // let a point at the limit slow down no more than for a stop at the
  // corner, every halving of epsilon made it worse, and the corner fell
  // back to a stop although the motion there was slow enough.
  const double top = Defined(Unit(request->velocity))
                         ? std::min(first->constraints.maxVelocity, Norm(request->velocity))
                         : first->constraints.maxVelocity;
  QelVector3R v0 = Scaled(direction, top);
  QelVector3R a0 = request->acceleration;
  QelVector3R start, middle;
  StartAndMiddle(unblended, here, &start, &middle);
  const QelVector3R hereCurvature = unblended.TransitionTargetCurvature(&start.x, &here.x);
  // 2. Stopping as requested at the unshortened corner.
  AXO_Result r = DecelerateAlong(request, unblended, here, &v0, &a0, hereCurvature, unblended.endVelocity,
                                 unblended.endAcceleration);
  if (r != AXO_OK) return r;
  const double s0 = Norm(v0);
  // 3. The blend's end, limited by the second's end state.
  const QelVector3R blendDirection = blend->TransitionDirection(seam);
  if (!Defined(blendDirection)) return AXO_E_DIRECTION_UNDEFINED;
  QelVector3R v3 = Scaled(blendDirection, velocity);
  QelVector3R a3 = Scaled(blend->targetCurvature, velocity * velocity);
  r = DecelerateAlong(request, second, blend->targetPosition, &v3, &a3, blend->targetCurvature, second.endVelocity,
                      second.endAcceleration);
  if (r != AXO_OK) return r;
  // 4. The seam, limited by the blend segment.
  const QelVector3R firstDirection = first->TransitionDirection(here);
  if (!Defined(firstDirection)) return AXO_E_DIRECTION_UNDEFINED;
  QelVector3R v4 = Scaled(firstDirection, velocity);
  QelVector3R a4 = Scaled(first->targetCurvature, velocity * velocity);
  r = DecelerateAlong(request, *blend, seam, &v4, &a4, first->targetCurvature, v3, a3);
  if (r != AXO_OK) return r;
  // 5. The look-ahead state again, limited by the shortened first.
  QelVector3R v5 = Scaled(Unit(v0), top);
  QelVector3R a5 = request->acceleration;
  r = DecelerateAlong(request, *first, here, &v5, &a5, hereCurvature, v4, a4);
  if (r != AXO_OK) return r;
  return s0 - Norm(v5) > kSlowdown ? AXO_E_BLEND_VALIDATION : AXO_OK;
}

AXO_Result InternalAxoApplyVelocityForSmoothExecution(AxoBlendRequest* request, AxoCommandTransitionData* first,
                                                      AxoCommandTransitionData* blend, double ratio) {
  if (request == nullptr || first == nullptr || blend == nullptr) return AXO_E_NULL_SMOOTH_ARGUMENT;
  const QelVector3R firstDirection = first->TransitionDirection(request->position);
  const QelVector3R blendDirection = blend->TransitionDirection(first->targetPosition);
  if (!Defined(firstDirection) || !Defined(blendDirection)) return AXO_E_DIRECTION_UNDEFINED;
  const double speed = blend->constraints.maxVelocity * ratio;
  InternalAxoApplyVelocityToTransition(firstDirection, speed, first);
  InternalAxoApplyVelocityToTransition(blendDirection, speed, blend);
  return AXO_OK;
}
