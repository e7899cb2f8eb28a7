// The epsilon search of the blending computations, written over any corner
// optimiser with the operations of CPathDataProcessor, so that the kernel
// runs it on the buffer's optimiser and its tests on optimisers that answer
// what a case needs. Not for other users: include mc_blending.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel/mc_blending.h"
#include "kernel/mc_sequence.h"
#include "motion_engine/planning/rml_velocity_search.h"
#include "planning/axom_target.h"

namespace axo_blend {

inline constexpr double kTolerance = 1e-8;
inline constexpr double kShortestBlend = 0.001;
inline constexpr double kBlendSpeedFactor = 1.01;
inline constexpr std::int32_t kAdjustedPasses = 5;
inline constexpr std::int32_t kMostHalvings = 64;

inline bool Finite(const QelVector3R& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool Near(double a, double b) { return std::fabs(a - b) <= kTolerance; }
inline double Distance(const QelVector3R& a, const QelVector3R& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}
// Also for the optimiser's packed records: copied, never read through a
// double pointer.
inline QelVector3R Load(const double* p) {
  double values[3];
  std::memcpy(values, static_cast<const void*>(p), sizeof values);
  return {values[0], values[1], values[2]};
}

// Every value the search writes into a transition is finite: nothing else
// may reach a sequence.
bool Finite(const AxoCommandTransitionData& t);

// The optimiser's record of a transition's end: movement type 1 or 2 (else
// 0), its target, and its arc's middle point as seen from `from`.
_AXOM_TARGET_POSITION_DATA TargetOf(const AxoCommandTransitionData& t, const QelVector3R& from);

// The corner left as it is: the first keeps its target and runs through it
// at its own velocity.
AXO_Result KeepCorner(AxoBlendRequest* request, AxoCommandTransitionData* first);

template <class Optimizer>
AXO_Result EpsilonSearch(AxoBlendRequest* request, AXOM_EnOptimizationType type, Optimizer& optimizer) {
  if (request == nullptr || request->sequence == nullptr || request->sequence->following == nullptr ||
      request->transition == nullptr || request->kitHelper == nullptr) {
    return AXO_E_NULL_VALIDATION_REQUEST;
  }
  tagAxoCommandSharedTransitionSequence* sequence = request->sequence;
  AxoCommandTransitionData* front = AxoCommandSharedTransitionSequenceFront(sequence);
  if (front == nullptr) return AXO_E_MISSING_TRANSITION;
  const AxoCommandTransitionData& second = *sequence->following;
  const QelVector3R& here = request->position;
  const QelVector3R corner = front->targetPosition;
  const double p = second.transitionParameter.x;
  if (!std::isfinite(p) || !Finite(here) || !Finite(corner) || !Finite(second.targetPosition)) {
    return AXO_E_INVALID_VALUE;
  }
  // A corner without two pieces to cut has no blend.
  if (!(front->RemainingLength(here) >= kTolerance) || !(second.RemainingLength(corner) >= kTolerance)) {
    return AXO_E_NOT_SUPPORTED;
  }
  // The search shortens a copy; the sequence takes it once it is complete.
  const AxoCommandTransitionData original = *front;
  AxoCommandTransitionData first = original;

  _AXOM_TARGET_POSITION_DATA start{};
  start.movementType = AXOM_MOVEMENT_LINEAR;
  start.position[0] = here.x;
  start.position[1] = here.y;
  start.position[2] = here.z;
  optimizer.Reset();
  optimizer.PushTargetsForOptimizing(3, start, TargetOf(first, here), TargetOf(second, corner));

  double e = p, f = p, c = 0.0;
  double bestRatio = 0.0, bestEpsilon = 0.0;
  AXOM_EnOptimizationType bestType = AXOM_OPTIMIZATION_INSIDE;
  AXOM_EnOptimizationType current = type;
  QelVector3R bestTarget = corner;
  bool seen = false, converged = false;
  std::int32_t attempt = 0;
  std::int32_t halvings = 0;
  AxoCommandTransitionData blend;
  AXO_Result r = AXO_OK;
  for (;;) {
    const std::int32_t pass = ++attempt;
    r = AXO_OK;
    double ratio = 0.0;
    // Inner steps: repeated with half the epsilon after a failed validation.
    for (bool again = true; again;) {
      again = false;
      if (AxoBlendRequestIsObsolete(request) != 0) return AXO_E_REQUEST_OBSOLETE;
      unsigned id = 0, count = 0;
      r = optimizer.SetupSettings(e, e, current);
      if (r == AXO_OK) r = optimizer.DoOptimizeTargets();
      if (r == AXO_OK) r = optimizer.EnumOptimizedTargetsID(id);
      if (r == AXO_OK) r = optimizer.EnumOptimizedTargetsAmount(id, count);
      if (r == AXO_OK) r = optimizer.EnumOptimizedTargetsReset(id);
      if (r != AXO_OK) break;
      if (count == 3) return KeepCorner(request, front);
      if (count != 4) {
        r = AXO_E_OPTIMISED_TARGETS;
        break;
      }
      c = optimizer.GetOptimizedCornerDistance();
      if (p < c && pass <= kAdjustedPasses) {
        r = AXO_E_CORNER_DISTANCE;
        break;
      }
      _AXOM_TARGET_POSITION_DATA p1{}, p2{};
      r = optimizer.EnumOptimizedTargetsSkip(id);
      if (r == AXO_OK) r = optimizer.EnumOptimizedTargetsNext(id, p1);
      if (r == AXO_OK) r = optimizer.EnumOptimizedTargetsNext(id, p2);
      if (r != AXO_OK) break;

      first = original;
      first.blendSegment = 0;
      first.appliedBlendingDistance = f;
      first.blended = 1;
      first.hasStart = 1;
      first.startPosition = Load(p1.startPoint);
      first.targetPosition = Load(p1.position);
      if (first.ext.movementType == AXOM_MOVEMENT_CIRCULAR && first.ext.mode == 0) first.auxPoint = Load(p1.auxPoint);

      blend = *request->transition;
      blend.hasStart = 1;
      blend.startPosition = Load(p2.startPoint);
      blend.auxPoint = Load(p2.auxPoint);
      blend.targetPosition = Load(p2.position);
      blend.transitionMode = first.transitionMode;
      blend.transitionParameter = first.transitionParameter;
      blend.extraLimit = first.extraLimit;
      blend.constraints = first.constraints;
      blend.appliedBlendingDistance = f + c;
      blend.blended = 1;
      blend.ext = AxomMovementTypeToAxoCmbBufferCmdExtData(p2.movementType);
      blend.mirrored = isAxomMovementTypeWithMirroringUsage(p2.movementType);
      blend.blendSegment = 1;

      const double blendLength = blend.RemainingLength(first.targetPosition);
      if (!(blendLength >= kShortestBlend)) return AXO_E_NOT_SUPPORTED;
      blend.remainingPathLength = second.remainingPathLength + second.RemainingLength(first.targetPosition);
      first.remainingPathLength = blend.remainingPathLength + blendLength;

      first.targetCurvature = first.TransitionTargetCurvature(&here.x, &first.targetPosition.x);
      blend.targetCurvature = second.TransitionTargetCurvature(&corner.x, &blend.targetPosition.x);

      r = InternalAxoObtainMaxVelocityForSmoothExecution(request, &first, &blend, &ratio);
      if (r == AXO_OK && blend.mirrored == 0) {
        const AXO_Result valid = ValidateSmoothVelocity(request, &first, &blend, blend.constraints.maxVelocity * ratio);
        if (valid == AXO_E_BLEND_VALIDATION) {
          // The blend shrinks with epsilon below the shortest segment long
          // before this many halvings; an optimiser that keeps its blend
          // whatever the epsilon must not hold the worker.
          if (++halvings > kMostHalvings) return AXO_E_NOT_SUPPORTED;
          attempt = kAdjustedPasses;
          f = e;
          e /= 2.0;
          again = true;
          continue;
        }
        r = valid;
      }
    }

    bool stop = false;
    if (r == AXO_OK) {
      // Rating of the pass.
      bool better;
      if (pass > kAdjustedPasses && blend.mirrored != 0) {
        better = bestRatio > ratio;
      } else if (Near(ratio, bestRatio)) {
        better = Near(ratio, 1.0);
      } else {
        better = ratio > bestRatio;
      }
      if (!better && !(pass > kAdjustedPasses && blend.mirrored != 0) && attempt == 1) stop = true;
      if (!seen && Near(ratio, 1.0)) {
        converged = false;
      } else {
        seen = true;
        converged = Near(ratio, bestRatio);
      }
      if (better) {
        bestRatio = ratio;
        bestEpsilon = e;
        bestType = current;
        bestTarget = first.targetPosition;
      }
      if (stop || pass > kAdjustedPasses) break;
    } else {
      if (r == AXO_E_REQUEST_OBSOLETE) return r;
      if (attempt == 1 || pass > kAdjustedPasses) break;
    }

    const bool last = c == 0.0 || Near(c, f) || converged || current == AXOM_OPTIMIZATION_INSIDE || r != AXO_OK ||
                      attempt == kAdjustedPasses;
    if (!last) {
      if (!seen && Near(ratio, 1.0)) {
        f = e;
        e /= 2.0;
      } else {
        e *= (c + (f - c) / 2.0) / c;
      }
      continue;
    }
    // The last pass, with the best settings.
    if (blend.mirrored == 0) {
      current = bestType;
      e = bestEpsilon;
    } else {
      const double d = bestRatio * blend.constraints.maxVelocity * request->kitHelper->cycleTime;
      QelVector3R moved = bestTarget;
      QelVector3R middle = here;
      double m[3];
      if (original.TransitionAuxBorderPosition(&here.x, m) == AXO_OK) middle = Load(m);
      RML_AdjustTargetPositionViaDistance(3, original.ext.movementType, &here.x, &middle.x, &moved.x, d);
      e = Distance(corner, moved);
      current = AXOM_OPTIMIZATION_INSIDE;
    }
    attempt = kAdjustedPasses;
  }

  if (r != AXO_OK) return r;
  // The geometry of the pass that ended the search, at the best ratio.
  const AXO_Result applied = InternalAxoApplyVelocityForSmoothExecution(request, &first, &blend, bestRatio);
  const double v = first.constraints.maxVelocity * bestRatio;
  if (std::fabs(v) <= kTolerance) return AXO_E_SEAM_SPEED_ZERO;
  // The blend segment runs from the seam speed to the seam speed: its limit
  // lies a little above so that neither end meets it through rounding, but
  // never above the command's own limit (already cut to the members'
  // maxima), which the seam speed does not exceed.
  blend.constraints.maxVelocity = std::min(kBlendSpeedFactor * v, first.constraints.maxVelocity);
  if (!Finite(first) || !Finite(blend)) return AXO_E_INVALID_VALUE;
  front->Assign(&first);
  AxoCommandSharedTransitionSequencePushBack(sequence, &blend);
  return applied;
}

}  // namespace axo_blend
