// The circular and mirrored circular transition processors (see
// mc_transition_circ.h).
#include "kernel/mc_transition_circ.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/planning/rml_limits.h"
#include "planning/path_plan_limits.h"

namespace {

constexpr unsigned kDofs = 3;
using axo_sampled::kTiny;

const double* Vec(const QelVector3R& v) { return &v.x; }
double* Vec(QelVector3R& v) { return &v.x; }

// The checks of both set-ups and the arc through start, aux and the target.
AXO_Result Arc(const AxoConstraints* c, const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
               const QelVector3R& start, const QelVector3R& aux, AxoArc* arc) {
  const double limits[3] = {c->maxVelocity, c->maxAcceleration, c->maxJerk};
  if (limits[0] <= 0.0) return AXO_E_VELOCITY_LIMIT;
  if (limits[1] <= 0.0) return AXO_E_ACCELERATION_LIMIT;
  if (limits[2] <= 0.0) return AXO_E_JERK_LIMIT;
  if (!axo_sampled::Finite(limits, 3) || !axo_sampled::Finite(*current) || !axo_sampled::Finite(*target) ||
      !axo_sampled::Finite(start) || !axo_sampled::Finite(aux))
    return AXO_E_INVALID_VALUE;
  AXO_Result code =
      RML_ComputeCircleCenterAndRadius(kDofs, Vec(start), Vec(aux), Vec(target->position), Vec(arc->centre), &arc->radius);
  if (code != AXO_OK) return code;
  if (arc->radius < 1e-6) return AXO_E_RADIUS_TOO_SMALL;
  arc->start = start;
  arc->end = target->position;
  return RML_ComputeCircleSegmentCenterPosition(kDofs, Vec(start), Vec(aux), Vec(target->position), Vec(arc->middle));
}

// A Cartesian state (acceleration optional) in the arc's cylinder
// coordinates.
AXO_Result ToCylinder(const AxoArc& arc, const QelVector3R& position, const QelVector3R& velocity,
                      const QelVector3R* acceleration, double* cylPosition, double* cylVelocity,
                      double* cylAcceleration) {
  double centre[3];
  return RML_CartToCylinderCoordinates_BorderSpec(kDofs, Vec(arc.start), Vec(arc.middle), Vec(arc.end), Vec(position),
                                                  Vec(velocity), acceleration != nullptr ? Vec(*acceleration) : nullptr,
                                                  cylPosition, cylVelocity, cylAcceleration, centre);
}

// The current state of the input from a Cartesian state.
AXO_Result CurrentFrom(const AxoArc& arc, const AXO_StateOfMotion3d& s, RMLPositionInputParameters* in) {
  return ToCylinder(arc, s.position, s.velocity, &s.acceleration, in->current_position.data(),
                    in->current_velocity.data(), in->current_acceleration.data());
}

// The target of the input from a Cartesian position and velocity, with the
// limits on the arc's radius (room made for returns onto the circle from the
// current state, the target and `off`) and the target velocity scaled to fit
// them.
AXO_Result TargetFrom(const AxoArc& arc, const AxoConstraints* c, const QelVector3R& position,
                      const QelVector3R& velocity, axo_path_plan::OffPath off, RMLPositionInputParameters* in) {
  AXO_Result code = ToCylinder(arc, position, velocity, nullptr, in->target_position.data(),
                               in->target_velocity.data(), nullptr);
  if (code != AXO_OK) return code;
  off.Add(in->current_position.data(), in->current_velocity.data(), in->current_acceleration.data(), 1, kDofs,
          arc.radius);
  off.Add(in->target_position.data(), in->target_velocity.data(), nullptr, 1, kDofs, arc.radius);
  // A current turning above the speed limit (the limit lowered while
  // running) is braked within the path limits.
  code = axo_path_plan::ArcLimits(kDofs, c, arc.radius, off, in->max_velocity.data(), in->max_acceleration.data(),
                                  in->max_jerk.data(), in->current_velocity[0]);
  if (code != AXO_OK) return code;
  for (unsigned i = 0; i < kDofs; ++i) {
    if (std::fabs(in->target_velocity[i]) <= kTiny) in->target_velocity[i] = 0.0;
    in->alternative_target_velocity[i] = 0.0;
    in->selection[i] = true;
  }
  RML_ScaleVectortoFitMaximumDims(kDofs, in->max_velocity.data(), in->target_velocity.data());
  return AXO_OK;
}

void ArcFlags(RMLPositionFlags* flags) {
  *flags = RMLPositionFlags{};
  flags->sync_behaviour = rml::kSyncPhaseIfPossible;
  flags->positional_limits_behaviour = 0;
  flags->extremum_states = true;
  flags->after_final_state = rml::kRecomputeTrajectory;
}

// The mapped generator result, then the overshoot check of the plan.
AXO_Result Judge(int result, const RMLPositionInputParameters& in, const RMLPositionOutputParameters& out,
                 RMLVelocityRangeCalculator::OvershootingSpec* overshoot) {
  if (result < 0) return RML_ErrorMappingFromReflexxesToQEL(result);
  *overshoot = {};
  return RML_CheckDeviationExcess(kDofs, 0.0, 0, in, out, overshoot);
}

// The output's new state back in machine coordinates, its velocity turned
// when `backwards`.
void ToCartesian(const AxoArc& arc, const RMLPositionOutputParameters& out, bool backwards, AXO_StateOfMotion3d* to) {
  double centre[3];
  RML_CylinderToCartCoordinates_BorderSpec(kDofs, Vec(arc.start), Vec(arc.middle), Vec(arc.end),
                                           out.new_position.data(), out.new_velocity.data(),
                                           out.new_acceleration.data(), Vec(to->position), Vec(to->velocity),
                                           Vec(to->acceleration), centre);
  if (backwards) to->velocity = {-to->velocity.x, -to->velocity.y, -to->velocity.z};
}

double SlowestTime(const RMLPositionOutputParameters& out) { return out.execution_times[out.greatest_time_dof]; }

void SampleCirc(AxoTransitionCirc* p, std::uint32_t j, AXO_StateOfMotion3d* to) {
  AxoArcKit& kit = *p->kit;
  axo_sampled::SampleWrapper(kit.generator, j * p->sequence.cycleTime, &kit.phase, &kit.output);
  ToCartesian(p->arc, kit.output, false, to);
}

void SampleMirror(AxoTransitionCircMirror* p, std::uint32_t j, AXO_StateOfMotion3d* to) {
  AxoMirrorArcKit& kit = *p->kit;
  const double cycle = p->sequence.cycleTime;
  const bool second = j > p->c1;
  if (second) {
    kit.second.GetNextStateOfMotionAtTime(p->r + (p->c1 + p->c2 - j) * cycle, &kit.output);
  } else {
    kit.first.GetNextStateOfMotionAtTime(j * cycle, &kit.output);
  }
  ToCartesian(p->arc, kit.output, second, to);
}

using CircEntries = axo_sampled::Entries<AxoTransitionCirc, SampleCirc>;
using MirrorEntries = axo_sampled::Entries<AxoTransitionCircMirror, SampleMirror>;

}  // namespace

AxoMirrorArcKit::AxoMirrorArcKit(double cycleTime)
    : output(kDofs), first(kDofs, cycleTime, 0, 1.0), second(kDofs, cycleTime, 0, 1.0), input(kDofs), overshoot{} {
  input.override_value = 1.0;
}

AXO_Result AxoTransitionCircCreate(AxoTransitionCirc** out, double cycleTime) {
  return axo_sampled::Create<AxoTransitionCirc, AxoArcKit>(out, cycleTime, CircEntries::kTable);
}

void AxoTransitionCircRelease(AxoTransitionCirc* processor) { axo_sampled::Release(processor); }

AXO_Result AxoTransitionCircSetUp(AxoTransitionCirc* p, const AxoConstraints* constraints,
                                  const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
                                  const QelVector3R* start, const QelVector3R* arcPoint) {
  if (p == nullptr || constraints == nullptr || current == nullptr || target == nullptr || start == nullptr ||
      arcPoint == nullptr)
    return AXO_E_NULL_ARGUMENT;
  axo_sampled::Empty(&p->sequence);
  AXO_Result code = Arc(constraints, current, target, *start, *arcPoint, &p->arc);
  if (code != AXO_OK) return code;
  AxoArcKit& kit = *p->kit;
  RMLPositionInputParameters& in = kit.input;
  code = CurrentFrom(p->arc, *current, &in);
  if (code != AXO_OK) return code;
  // Entered on the circle along it from a path of another curvature (a
  // tangent seam): the motion takes the circle's own acceleration across
  // and stays on it, rather than going on straight and returning onto it.
  const double r = p->arc.radius;
  axo_path_plan::TakeOnPath(in.current_position.data(), in.current_velocity.data(), in.current_acceleration.data(), 1,
                            kDofs, r, r, r * in.current_velocity[0], axo_path_plan::kTangentKink, *constraints,
                            p->sequence.cycleTime);
  code = TargetFrom(p->arc, constraints, target->position, target->velocity, {}, &in);
  if (code != AXO_OK) return code;
  ArcFlags(&kit.flags);
  code = Judge(kit.generator.GetNextStateOfMotion(in, &kit.output, kit.flags, true), in, kit.output, &kit.overshoot);
  if (code != AXO_OK) return code;
  std::uint32_t n = 0;
  if (!axo_sampled::SampleCount(SlowestTime(kit.output), p->sequence.cycleTime, &n)) return AXO_E_KIT_EXECUTION_TIME;
  CircEntries::Start(p, n);
  return AXO_OK;
}

AXO_Result AxoTransitionCircMirrorCreate(AxoTransitionCircMirror** out, double cycleTime) {
  return axo_sampled::Create<AxoTransitionCircMirror, AxoMirrorArcKit>(out, cycleTime, MirrorEntries::kTable);
}

void AxoTransitionCircMirrorRelease(AxoTransitionCircMirror* processor) { axo_sampled::Release(processor); }

AXO_Result AxoTransitionCircMirrorSetUp(AxoTransitionCircMirror* p, const AxoConstraints* constraints,
                                        const AXO_StateOfMotion3d* current, const AXO_StateOfMotion3d* target,
                                        const AXO_StateOfMotion3d* start, const QelVector3R* aux) {
  if (p == nullptr || constraints == nullptr || current == nullptr || target == nullptr || start == nullptr ||
      aux == nullptr)
    return AXO_E_NULL_ARGUMENT;
  axo_sampled::Empty(&p->sequence);
  p->c1 = p->c2 = 0;
  p->r = 0.0;
  AxoArc& arc = p->arc;
  AXO_Result code = Arc(constraints, current, target, start->position, *aux, &arc);
  if (code != AXO_OK) return code;
  AxoMirrorArcKit& kit = *p->kit;
  RMLPositionInputParameters& in = kit.input;
  const double cycle = p->sequence.cycleTime;

  // First half: to the middle point, arriving with the start speed along the
  // arc. The limits of both halves also make room for the target state's
  // return onto the circle: the second half starts from it.
  QelVector3R turned;
  axo_path_plan::OffPath off;
  code = CurrentFrom(arc, *target, &in);
  if (code == AXO_OK) {
    off.Add(in.current_position.data(), in.current_velocity.data(), in.current_acceleration.data(), 1, kDofs,
            arc.radius);
    code = CurrentFrom(arc, *current, &in);
  }
  if (code == AXO_OK)
    code = RML_Rotate_Vector_To_Circle_Segment_Point(kDofs, Vec(arc.centre), Vec(start->position), Vec(arc.middle), 0,
                                                     Vec(current->velocity), Vec(turned));
  if (code == AXO_OK) code = TargetFrom(arc, constraints, arc.middle, turned, off, &in);
  if (code != AXO_OK) return code;
  ArcFlags(&kit.flags);
  code = Judge(kit.first.GetNextStateOfMotion(in, &kit.output, kit.flags, true), in, kit.output, &kit.overshoot);
  if (code != AXO_OK) return code;
  std::uint32_t c1 = 0;
  if (!axo_sampled::SampleCount(SlowestTime(kit.output), cycle, &c1)) return AXO_E_KIT_EXECUTION_TIME;

  // Second half, backwards in time: from the target state with its velocity
  // turned to where the first half's last sample stands.
  code = CurrentFrom(arc, *target, &in);
  if (code != AXO_OK) return code;
  kit.first.GetNextStateOfMotionAtTime(c1 * cycle, &kit.output);
  for (unsigned i = 0; i < kDofs; ++i) {
    in.current_velocity[i] = -in.current_velocity[i];
    in.target_position[i] = kit.output.new_position[i];
    in.target_velocity[i] = std::fabs(kit.output.new_velocity[i]) <= kTiny ? 0.0 : -kit.output.new_velocity[i];
  }
  code = Judge(kit.second.GetNextStateOfMotion(in, &kit.output, kit.flags, true), in, kit.output, &kit.overshoot);
  if (code != AXO_OK) return code;
  // Whole cycles of the second half; a time that falls short of one by
  // rounding alone counts as that cycle, so that the last sample is the
  // target state and not one cycle before it.
  const double T2 = SlowestTime(kit.output);
  const double cycles = T2 / cycle;
  double whole = std::trunc(cycles);
  if (cycles - whole > 1.0 - 1e-9) whole += 1.0;
  if (!(whole + c1 < static_cast<double>(std::numeric_limits<std::int32_t>::max()))) return AXO_E_KIT_EXECUTION_TIME;
  p->c1 = c1;
  p->c2 = static_cast<std::uint32_t>(whole);
  p->r = std::max(T2 - whole * cycle, 0.0);
  MirrorEntries::Start(p, p->c1 + p->c2);
  return AXO_OK;
}
