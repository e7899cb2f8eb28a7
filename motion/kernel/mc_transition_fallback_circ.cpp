// The fall-back processor's arc step: one cycle of an arc, planned in the
// cylinder coordinates of its circle (angle, distance from the centre,
// height) and mapped back. With the mirrored flag and a moving start the arc
// is split at its middle H: the first half is planned forwards to H, the
// second backwards from the target (its mirror image, which ends at H) and
// delivered backwards in time.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/mc_transition_fallback.h"
#include "message_ring/message_ring.h"
#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/planning/rml_limits.h"
#include "planning/calculate_helper.h"

namespace {

constexpr unsigned kDofs = 3;
constexpr double kTiny = 1e-8;

AxoStepResult Failed(AXO_Result code) { return {kAxoStepFailed, code}; }

double Norm(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
void Copy(const double* from, double* to) { std::memcpy(to, from, kDofs * sizeof(double)); }
QelVector3R V3(const double* p) { return {p[0], p[1], p[2]}; }

// speed times the unit tangent at point of the arc start -> aux -> end, in
// the arc's direction of travel.
void Tangent(const double* start, const double* aux, const double* end, const double* point, double speed,
             double* out) {
  const QelVector3R t = calculate_helper::_CircleSegmentDirectionVectorAtPoint(V3(start), V3(aux), V3(end), V3(point));
  out[0] = t.x * speed;
  out[1] = t.y * speed;
  out[2] = t.z * speed;
}

// 2 centre - the middle of the arc a -> b -> c: the middle of the arc that
// completes it.
AXO_Result OppositeMiddle(const double* a, const double* b, const double* c, const double* centre, double* out) {
  double middle[3];
  const AXO_Result code = RML_ComputeCircleSegmentCenterPosition(kDofs, a, b, c, middle);
  if (code != AXO_OK) return code;
  for (unsigned i = 0; i < kDofs; ++i) out[i] = 2.0 * centre[i] - middle[i];
  return AXO_OK;
}

void PostNotRound(const char* source, const double* s, const AXO_StateOfMotion3d& from, const double* t,
                  const double* a, const double* v) {
  if (QelMessageBufferSeverity() < (kAxoArcNotRoundMessage & QEL_MESSAGE_SEVERITY_MASK)) return;
  const double reals[12] = {s[0], s[1], from.position.x, from.position.y, t[0], t[1],
                            a[0], a[1], from.velocity.x, from.velocity.y, v[0], v[1]};
  QelMessageBufferPost(source, kAxoArcNotRoundMessage, reals, sizeof reals, 0);
}

}  // namespace

AxoStepResult InternalAxoProcessMoveToPositionCirc(AxoTransitionFallBack* p, const AxoConstraints* constraints,
                                                   const AXO_StateOfMotion3d* from, AXO_StateOfMotion3d* to,
                                                   std::int32_t circularMode, std::int32_t pathChoice,
                                                   const char* source) {
  if (p == nullptr || constraints == nullptr || from == nullptr || to == nullptr) return Failed(AXO_E_NULL_ARGUMENT);
  AxoFallBackKit& kit = *p->kit;
  RMLPositionInputParameters& in = kit.positionInput;
  RMLPositionOutputParameters& out = kit.positionOutput;
  if (circularMode == AXO_CIRCULAR_MODE_BORDER) pathChoice = AXO_PATHCHOICE_UNSPECIFIED;

  AXO_StateOfMotion3d start = *from;
  double target[3], velocity[3], aux[3];
  Copy(p->targetPosition, target);
  Copy(p->targetVelocity, velocity);
  Copy(p->auxPoint, aux);

  const bool first = p->firstStep != 0;
  p->firstStep = 0;
  if (first) {
    const bool fixedStart = !p->mirrored && std::memcmp(p->startPoint, p->auxPoint, sizeof p->auxPoint) != 0;
    Copy(fixedStart ? p->startPoint : &from->position.x, p->initialPosition);
    Copy(&from->velocity.x, p->initialVelocity);
    Copy(&from->acceleration.x, p->initialAcceleration);
  }
  const double* s = p->initialPosition;
  const bool momentum = p->mirrored && Norm(p->initialVelocity) > kTiny;

  // The circle, its middle point and, with momentum, the split point.
  double middle[3], centre[3], half[3], radius = 0.0;
  AXO_Result code;
  if (circularMode == AXO_CIRCULAR_MODE_CENTER) {
    code = RML_ComputeCircleSegmentCenterPosition2(kDofs, s, target, aux, pathChoice, middle);
    if (code == AXO_OK) code = RML_ComputeCircleCenterAndRadius(kDofs, s, middle, target, centre, &radius);
    if (code != AXO_OK) return Failed(code);
    if (momentum) {
      Copy(aux, centre);
      Copy(middle, half);
    }
    const double d1 = RML_DistanceBetweenPoints(kDofs, s, aux);
    const double d2 = RML_DistanceBetweenPoints(kDofs, target, aux);
    if (std::fabs(d1 - d2) > d1 / 100.0 * 5.0) {
      PostNotRound(source, s, start, target, aux, velocity);
      return Failed(AXO_E_ARC_NOT_ROUND);
    }
  } else if (circularMode == AXO_CIRCULAR_MODE_BORDER) {
    code = RML_ComputeCircleCenterAndRadius(kDofs, s, aux, target, centre, &radius);
    if (code == AXO_OK) code = RML_ComputeCircleSegmentCenterPosition(kDofs, s, aux, target, half);
    if (code != AXO_OK) return Failed(code);
    Copy(half, middle);
  } else {
    return Failed(AXO_E_NOT_SUPPORTED);
  }
  if (radius < 1e-6) return Failed(AXO_E_RADIUS_TOO_SMALL);

  // With momentum each half is an arc of its own: the first from S through
  // its middle to H, the mirror image from the target through the middle of
  // the second half to H. Both run at the initial speed where they meet H.
  bool mirrorStarts = false;
  if (momentum) {
    const double speed = Norm(p->initialVelocity);
    if (!p->mirroredHalf) {
      code = OppositeMiddle(s, target, half, centre, middle);
      if (code != AXO_OK) return Failed(code);
      Copy(half, target);
      Tangent(s, middle, target, half, speed, velocity);
    } else {
      code = OppositeMiddle(half, s, target, centre, middle);
      if (code != AXO_OK) return Failed(code);
      if (!p->mirroredPlanned) {
        // The mirror image of the end: at the target, heading back to H.
        mirrorStarts = true;
        double position[3], back[3];
        Copy(target, position);
        Tangent(s, middle, half, position, speed, back);
        start.position = V3(position);
        start.velocity = V3(back);
        start.acceleration = V3(p->targetAcceleration);
        Tangent(s, middle, half, half, speed, velocity);
      }
      Copy(half, target);
    }
  }

  // Cylinder coordinates of the arc s -> middle -> target.
  double scratchCentre[3];
  if (first || mirrorStarts) {
    double pos[3], vel[3], acc[3];
    code = RML_CartToCylinderCoordinates_BorderSpec(kDofs, s, middle, target, &start.position.x, &start.velocity.x,
                                                    &start.acceleration.x, pos, vel, acc, scratchCentre);
    if (code != AXO_OK) return Failed(code);
    for (unsigned i = 0; i < kDofs; ++i) {
      in.current_position[i] = pos[i];
      in.current_velocity[i] = vel[i];
      in.current_acceleration[i] = acc[i];
    }
    // The mirror image starts on the circle, moving along it: the end
    // acceleration's centripetal part is whatever the circle needs, and any
    // radial or axial part would lead the mirror trajectory off it.
    if (mirrorStarts) in.current_acceleration[1] = in.current_acceleration[2] = 0.0;
  }
  {
    const double zero[3] = {0.0, 0.0, 0.0};
    double pos[3], vel[3];
    code = RML_CartToCylinderCoordinates_BorderSpec(kDofs, s, middle, target, target, velocity, zero, pos, vel,
                                                    nullptr, scratchCentre);
    if (code == AXO_OK)
      code = RML_CartToCylinderCoordinates_Constrains(kDofs, constraints, radius, in.max_velocity.data(),
                                                      in.max_acceleration.data(), in.max_jerk.data());
    if (code != AXO_OK) return Failed(code);
    for (unsigned i = 0; i < kDofs; ++i) {
      in.target_position[i] = pos[i];
      in.target_velocity[i] = std::fabs(vel[i]) <= kTiny ? 0.0 : vel[i];
      in.alternative_target_velocity[i] = 0.0;
      in.selection[i] = true;
    }
    RML_ScaleVectortoFitMaximumDims(kDofs, in.max_velocity.data(), in.target_velocity.data());
  }
  kit.positionFlags.sync_behaviour = p->blendSegment;
  kit.positionFlags.positional_limits_behaviour = 0;
  kit.positionFlags.extremum_states = true;

  int r;
  bool planned = true;
  const bool mirrorHalf = momentum && p->mirroredHalf;
  if (!mirrorHalf) {
    r = kit.generator.RMLPosition(in, &out, kit.positionFlags, first);
    ++p->generatorCalls;
    if (r != rml::kResultFinalStateReached && out.execution_times[0] == 0.0 && p->allowedDeviation > 0.0)
      r = rml::kResultFinalStateReached;
  } else if (!p->mirroredPlanned) {
    r = kit.generator.RMLPosition(in, &out, kit.positionFlags, true);
    ++p->generatorCalls;
    if (r >= 0) {
      const double t0 = out.execution_times[0];
      const double t1 = out.execution_times[1];
      if (t1 - t0 > kTiny) {
        // The radius settles after the angle: report by how much. At t1 the
        // radius is at its target and the angle runs on at its end speed.
        const double endAngle = in.target_position[0] + in.target_velocity[0] * (t1 - t0);
        const double endRadius = in.target_position[1];
        if (kit.generator.RMLPositionAtAGivenSampleTime(t0, &out) >= 0) {
          const double reals[2] = {endRadius - out.new_position[1], endAngle - out.new_position[0]};
          QelMessageBufferPost(source, kAxoMirrorArcTimingMessage, reals, sizeof reals, 0);
        }
        ++p->generatorCalls;
      }
      p->mirroredPlanned = 1;
      p->mirroredSampleTime = std::max(t0 - p->arcTimeOffset - p->cycleTime, 0.0);
      r = kit.generator.RMLPositionAtAGivenSampleTime(p->mirroredSampleTime, &out);
      ++p->generatorCalls;
    }
  } else {
    planned = false;
    r = kit.generator.RMLPositionAtAGivenSampleTime(p->mirroredSampleTime, &out);
    ++p->generatorCalls;
  }
  if (r >= 0 && planned && out.new_calculation) {
    code = InternalAxoProcessHandleOvershooting(kDofs, p, 0, p->allowedDeviation, source);
    if (code != AXO_OK) return Failed(code);
  }
  for (unsigned i = 0; i < kDofs; ++i) {
    in.current_position[i] = out.new_position[i];
    in.current_velocity[i] = out.new_velocity[i];
    in.current_acceleration[i] = out.new_acceleration[i];
  }
  double pos[3], vel[3], acc[3];
  code = RML_CylinderToCartCoordinates_BorderSpec(kDofs, s, middle, target, out.new_position.data(),
                                                  out.new_velocity.data(), out.new_acceleration.data(), pos, vel, acc,
                                                  scratchCentre);
  if (code != AXO_OK) return Failed(code);
  // The mirror trajectory runs backwards in time: the velocity turns, the
  // acceleration stays.
  if (mirrorHalf)
    for (double& v : vel) v = -v;
  to->position = V3(pos);
  to->velocity = V3(vel);
  to->acceleration = V3(acc);

  if (r < 0) return Failed(RML_ErrorMappingFromReflexxesToQEL(r));
  if (mirrorHalf) {
    // Sample time 0 of the mirror trajectory is the target itself.
    if (p->mirroredSampleTime > 0.0) {
      p->mirroredSampleTime = std::max(p->mirroredSampleTime - p->cycleTime, 0.0);
      return {kAxoStepBusy, AXO_OK};
    }
    p->arcTimeOffset = 0.0;
    p->mirrored = 0;
    p->mirroredHalf = 0;
    p->mirroredPlanned = 0;
    return {kAxoStepFinal, AXO_OK};
  }
  if (r == rml::kResultFinalStateReached) {
    if (!momentum) return {kAxoStepFinal, AXO_OK};
    if (std::fabs(in.current_velocity[0]) > kTiny)
      p->arcTimeOffset = (in.current_position[0] - in.target_position[0]) / in.current_velocity[0];
    p->mirroredHalf = 1;
    p->mirroredPlanned = 0;
  }
  return {kAxoStepBusy, AXO_OK};
}
