// Velocity searches and adjustments on the generator set, moving end points
// back along a path, and the corner distance of the last plan.
#include "motion_engine/planning/rml_velocity_search.h"

#include <cmath>

#include "calculate_helper.h"
#include "motion_engine/planning/rml_geometry.h"
#include "planning/axom_target.h"
#include "planning/rml_reachability_internal.h"
#include "planning/velocity_search_core.h"

namespace {

using velocity_search::kResultNone;
using velocity_search::kResultNotFound;
using velocity_search::Outcome;

// The argument codes differ by entry point, so a caller can tell which function refused its input.
constexpr AXO_Result kResultNullArgument = 257;
constexpr AXO_Result kResultNoCircle = 279;
constexpr AXO_Result kResultBadDofCount = 309;
constexpr AXO_Result kResultArcDofCount = 321;
constexpr AXO_Result kResultStartsBackwards = 417;
constexpr AXO_Result kResultCannotSettle = 420;
constexpr AXO_Result kResultSearchArguments = 1040;
constexpr AXO_Result kResultArcArguments = 1041;
constexpr AXO_Result kResultLineArguments = 1042;
constexpr AXO_Result kResultTargetArguments = 1043;
constexpr AXO_Result kResultInitialArguments = 1044;
constexpr AXO_Result kResultRecordTooSmall = 1056;
constexpr AXO_Result kResultNotAlongCurvature = 1057;
constexpr AXO_Result kResultBadMoveType = 1063;
constexpr AXO_Result kResultNoVelocity = 1066;

// Shared threshold for lengths, speeds and velocity components that count as zero.
constexpr double kTiny = 1e-8;

double Dot(unsigned n, const double* a, const double* b) {
  double s = 0.0;
  for (unsigned i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

double Length(unsigned n, const double* v) { return std::sqrt(Dot(n, v, v)); }

// `out` must not be `a` or `b`: its elements are written while the inputs are still being read.
void Cross(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Checks the pointers only; whether the records hold enough DOFs is left to the callers.
bool SetUsable(const tagAxoReflexxesHelper* set) {
  return set != nullptr && set->kit != nullptr && set->input != nullptr && set->output != nullptr;
}

bool AllGiven(std::initializer_list<const void*> pointers) {
  for (const void* p : pointers)
    if (p == nullptr) return false;
  return true;
}

// Record-form reachability test with the set's own kit and records.
bool RecordReachable(tagAxoReflexxesHelper* set, std::uint8_t dofs, double tol) {
  // Tests whatever the input record holds at this moment, so it has to be filled first. The plan
  // goes to the set's output record.
  return RML_IsTrajectoryReacheableByReflexxes(dofs, set->cycleTime, *set->kit, set->flags, *set->input,
                                               set->output, tol);
}

// Turning a vector into another frame leaves residues such as 1e-17 where a component should
// vanish. They are made exactly zero, one component at a time.
void ZeroTinyTargetVelocity(std::uint8_t dofs, RMLPositionInputParameters* in) {
  for (unsigned i = 0; i < dofs; ++i)
    if (std::fabs(in->target_velocity[i]) <= kTiny) in->target_velocity[i] = 0.0;
}

// DOF checks of the adjustments: `badSet` for no set or a DOF count the set
// cannot take, 1056 for one its input record (or the local vectors) cannot.
AXO_Result CheckAdjustmentDofs(const tagAxoReflexxesHelper* set, std::uint8_t dofs, AXO_Result badSet) {
  // The set has to be checked first, because the next line reads through set->input.
  if (!SetUsable(set) || dofs == 0 || dofs > set->dofs) return badSet;
  if (dofs > set->input->dofs || dofs > 3) return kResultRecordTooSmall;
  return kResultNone;
}

// The move an adjustment plans, apart from the current velocity and
// acceleration that the initial adjustment varies.
struct AdjustedMove {
  // All pointers are borrowed from the caller for the length of one call. targetVelocity is the
  // caller's own array, which the target adjustment rescales at its end.
  std::uint32_t movementType;
  std::uint8_t dofs;
  const double* position;
  const double* arcStart;
  const double* arcAux;
  const double* end;
  const double* targetVelocity;
  const AxoConstraints* constraints;
};

// Fills the set's input record in the generator's frame, tiny target
// velocities zeroed: 0 or the transformation's code.
AXO_Result PlanInFrame(tagAxoReflexxesHelper* set, const AdjustedMove& m, const double* velocity,
                       const double* acceleration) {
  const AXO_Result code = RML_TransformToReflexxesCS(m.dofs, m.movementType, m.position, velocity, acceleration,
                                                     m.arcStart, m.arcAux, m.end, m.targetVelocity, m.constraints,
                                                     set->input);
  if (code == kResultNone) ZeroTinyTargetVelocity(m.dofs, set->input);
  return code;
}

// The move one search looks at: from `start` with `direction` and
// `curvature` per unit of velocity to `target` with `targetDirection`.
struct SearchMove {
  // A speed w fixes the whole state: velocity is w * direction and acceleration is w * w *
  // curvature. On a circle of radius 2 the curvature is 0.5, so w = 2 gives an acceleration of 2
  // and w = 4 gives 8. A line has no arc points, but the three arc pointers must still be set, so
  // line moves put their own points there.
  std::uint32_t movementType;
  const double* start;
  const double* direction;
  const double* curvature;
  const double* arcStart;
  const double* arcAux;
  const double* arcEnd;
  const double* target;
  const double* targetDirection;
};

// `velocity` carries the highest speed to consider on the way in and receives the search result.
// Each candidate speed is judged by a full reachability test.
AXO_Result SearchVelocity(tagAxoReflexxesHelper* set, std::uint8_t dofs, const SearchMove& move,
                          const AxoConstraints* constraints, double* velocity, double tol) {
  if (!SetUsable(set) || dofs == 0 || dofs > set->dofs || velocity == nullptr || constraints == nullptr ||
      !AllGiven({move.start, move.direction, move.curvature, move.arcStart, move.arcAux, move.arcEnd, move.target,
                 move.targetDirection}))
    return kResultSearchArguments;
  if (dofs > 3) return velocity_search::kResultCannotAdvance;
  auto test = [&](double w) -> Outcome {
    double p[3], v[3], a[3], vT[3];
    for (unsigned i = 0; i < dofs; ++i) {
      // Start and target speed share the same w, so both ends of the move scale together.
      v[i] = w * move.direction[i];
      vT[i] = w * move.targetDirection[i];
      a[i] = w * w * move.curvature[i];
    }
    // The test starts one cycle later than the start state. v and a serve as input and output at
    // once, which AdvanceOneCycle permits. A state it cannot advance is handed to the search as a
    // code, not as a plain "not reachable".
    const AXO_Result advanced = velocity_search::AdvanceOneCycle(dofs, set->cycleTime, move.start, v, a, p, v, a);
    if (advanced != kResultNone) return {false, advanced};
    const std::int32_t reachable =
        RML_IsTrajectoryReacheableByReflexxes(set, dofs, move.movementType, p, v, a, move.arcStart, move.arcAux,
                                              move.arcEnd, move.target, vT, constraints, tol);
    // Any answer other than 1, error codes included, counts as not reachable.
    return {reachable == 1, kResultNone};
  };
  return velocity_search::SearchMaxVelocity(*velocity, test, velocity);
}

}  // namespace

namespace velocity_search {

// Moves a state forward by time T. With both speed and acceleration above 1e-6 it follows a circle
// and keeps both magnitudes; otherwise it uses the formulas for constant acceleration. Outputs may
// be the same arrays as the inputs, because both branches copy what they need before they write.
AXO_Result AdvanceOneCycle(std::uint8_t n, double T, const double* p, const double* v, const double* a, double* pOut,
                           double* vOut, double* aOut) {
  if (n > 3) return kResultCannotAdvance;
  const double vLen = Length(n, v), aLen = Length(n, a);
  if (aLen > 1e-6 && vLen > 1e-6) {
    // A cosine above 1e-4 means the acceleration also speeds the motion up, which a turn at
    // constant speed cannot represent.
    if (Dot(n, v, a) / (vLen * aLen) > 1e-4) return kResultCannotAdvance;
    // From a = v * v / r: speed 2 and acceleration 4 give radius 1. The centre lies that far from
    // the position, in the direction of the acceleration.
    const double radius = vLen * vLen / aLen;
    double centre[3] = {}, rel[3] = {}, vel[3] = {}, acc[3] = {};
    for (unsigned i = 0; i < n; ++i) {
      centre[i] = p[i] + radius * a[i] / aLen;
      rel[i] = p[i] - centre[i];
      vel[i] = v[i];
      acc[i] = a[i];
    }
    double sign = 0.0;
    if (n == 2 || n == 3) {
      // Third component of v x a: positive for a left turn, negative for a right turn. When it is
      // within 1e-8 of zero the sign is 0, so the angle is 0 and the state comes back where it
      // was.
      const double turn = v[0] * a[1] - v[1] * a[0];
      sign = turn > kTiny ? 1.0 : (turn < -kTiny ? -1.0 : 0.0);
    }
    // The turn is taken about the third axis only, also for arcs in other
    // planes; such states turn less than their circle.
    const double phi = sign * vLen * T / radius, c = std::cos(phi), s = std::sin(phi);
    // Both new values are computed before either is stored. For v = (2,0), a = (0,4) and T = 0.1
    // the angle is 0.2 and the velocity becomes about (1.960, 0.397), still of length 2.
    auto rotate = [&](double* x) {
      if (n < 2) return;
      const double x0 = x[0] * c - x[1] * s, x1 = x[0] * s + x[1] * c;
      x[0] = x0;
      x[1] = x1;
    };
    rotate(rel);
    rotate(vel);
    rotate(acc);
    for (unsigned i = 0; i < n; ++i) {
      pOut[i] = centre[i] + rel[i];
      vOut[i] = vel[i];
      aOut[i] = acc[i];
    }
    return kResultNone;
  }
  for (unsigned i = 0; i < n; ++i) {
    // Local copies, since the output arrays may overlap the inputs. From rest with acceleration 4
    // and T = 0.1 the element moves 0.02 and reaches speed 0.4.
    const double p0 = p[i], v0 = v[i], a0 = a[i];
    pOut[i] = p0 + v0 * T + 0.5 * a0 * T * T;
    vOut[i] = v0 + a0 * T;
    aOut[i] = a0;
  }
  return kResultNone;
}

namespace {

// Start, end and centre of a half circle in space leave its plane open, so
// the middle-point computation refuses it; the arc's own three points fix
// the plane. The middle lies a quarter turn on from the start in the sense
// of travel: centre + r * unit(n x (start - centre)), n = (aux - A) x (B - A).
bool HalfCircleMiddleInSpace(std::uint8_t dofs, const double* start, const double* end, const double* arcStart,
                             const double* arcAux, const double* arcEnd, const double* centre, double* mid) {
  // In the plane the rotation axis is already known, so only three DOFs need this path.
  if (dofs != 3) return false;
  double m[3], s[3], e[3], u[3], w[3];
  for (int i = 0; i < 3; ++i) {
    // Chord middle relative to the centre. It vanishes only when start and end lie opposite each
    // other; any other arc returns false below and goes to the general computation.
    m[i] = 0.5 * (start[i] + end[i]) - centre[i];
    s[i] = start[i] - centre[i];
    e[i] = end[i] - centre[i];
    u[i] = arcAux[i] - arcStart[i];
    w[i] = arcEnd[i] - arcStart[i];
  }
  if (Length(3, m) > kTiny) return false;
  double n[3], t[3];
  // For an arc from (1,0,0) through (0,1,0) to (-1,0,0), n points along +z and t = n x s along +y,
  // so the middle becomes (0,1,0), on the side where the aux point lies.
  Cross(u, w, n);
  Cross(n, s, t);
  const double tl = Length(3, t);
  if (!(tl > 1e-12) || !std::isfinite(tl)) return false;  // degenerate: left to the general refusal
  // Root mean square of the two end radii, so that small differences between them are shared by
  // both halves.
  const double r = std::sqrt(0.5 * (Dot(3, s, s) + Dot(3, e, e)));
  for (int i = 0; i < 3; ++i) mid[i] = centre[i] + r * t[i] / tl;
  return true;
}

}  // namespace

// Cuts the arc at its middle and supplies what two separate searches need: q1 and q2 as aux points
// of the halves, and the directions at their ends. `arcStart`, `arcAux` and `arcEnd` define the
// circle and the sense; `start` and `end` bound the piece that is split. On an error `out` may be
// partly filled.
AXO_Result SplitArc(std::uint8_t dofs, const double* start, const double* arcStart, const double* arcAux,
                    const double* arcEnd, const double* end, ArcHalves* out) {
  double centre[3] = {}, radius = 0.0;
  AXO_Result code = RML_ComputeCircleCenterAndRadius(dofs, arcStart, arcAux, arcEnd, centre, &radius);
  if (code != kResultNone) return code;
  std::int32_t sense = 0;
  if ((code = RML_IsCircleSegmentClockwiseFrom3Points(dofs, arcStart, arcAux, arcEnd, &sense)) != kResultNone)
    return code;
  // The half circle in space is tried first; the general computation runs only when that returns
  // false.
  if (!HalfCircleMiddleInSpace(dofs, start, end, arcStart, arcAux, arcEnd, centre, out->mid) &&
      (code = RML_ComputeCircleSegmentCenterPosition2(dofs, start, end, centre, sense, out->mid)) != kResultNone)
    return code;
  // q1 and q2 are the middles of the two halves, so `mid` has to be known before them.
  if ((code = RML_ComputeCircleSegmentCenterPosition2(dofs, start, out->mid, centre, sense, out->q1)) != kResultNone)
    return code;
  if ((code = RML_ComputeCircleSegmentCenterPosition2(dofs, out->mid, end, centre, sense, out->q2)) != kResultNone)
    return code;
  // The direction function works in space; in the plane the third component is set to 0 and not
  // read from the caller's array.
  auto vec = [dofs](const double* p) { return QelVector3R{p[0], p[1], dofs == 3 ? p[2] : 0.0}; };
  // Writes three elements for two DOFs as well, so each target array needs room for three.
  auto put = [](const QelVector3R& v, double* to) {
    to[0] = v.x;
    to[1] = v.y;
    to[2] = v.z;
  };
  using calculate_helper::_CircleSegmentDirectionVectorAtPoint;
  // Direction in which the first half arrives at the middle.
  put(_CircleSegmentDirectionVectorAtPoint(vec(start), vec(out->q1), vec(out->mid), vec(out->mid)), out->t1);
  // The second half is travelled backwards, from the end to the middle.
  put(_CircleSegmentDirectionVectorAtPoint(vec(end), vec(out->q2), vec(out->mid), vec(end)), out->e);
  put(_CircleSegmentDirectionVectorAtPoint(vec(end), vec(out->q2), vec(out->mid), vec(out->mid)), out->m);
  return kResultNone;
}

}  // namespace velocity_search

// Only packs its arguments for SearchVelocity, which checks them. On entry `velocity` has to hold
// the upper limit of the search.
AXO_Result RML_FindMaxVelocityForKnownInitials(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                               std::uint32_t movementType, const double* startPosition,
                                               const double* direction, const double* curvature,
                                               const double* arcStart, const double* arcAux, const double* arcEnd,
                                               const double* targetPosition, const double* targetDirection,
                                               const AxoConstraints* constraints, double* velocity, double tol) {
  const SearchMove move{movementType, startPosition, direction, curvature, arcStart,
                        arcAux,       arcEnd,        targetPosition, targetDirection};
  return SearchVelocity(set, dofs, move, constraints, velocity, tol);
}

// With `bothEnds` zero a single search covers the whole line. Otherwise the line is cut at its
// middle and searched from both ends towards it, and the smaller speed is returned.
AXO_Result RML_CalcLinearMaxVelocityBasedOnAccelerations(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                         const double* start, const double* startDirection,
                                                         const double* startCurvature, const double* end,
                                                         const double* endDirection, const double* endCurvature,
                                                         const AxoConstraints* constraints, std::uint8_t bothEnds,
                                                         double* velocity, double tol) {
  if (!SetUsable(set) || dofs == 0 || dofs > set->dofs || dofs > 3 || velocity == nullptr ||
      constraints == nullptr ||
      !AllGiven({start, startDirection, startCurvature, end, endDirection, endCurvature}))
    return kResultLineArguments;
  if (bothEnds == 0) {
    const SearchMove move{AXOM_MOVEMENT_LINEAR, start, startDirection, startCurvature, start, end, end,
                          end,                  endDirection};
    return SearchVelocity(set, dofs, move, constraints, velocity, tol);
  }
  double mid[3] = {}, u[3] = {}, back[3] = {}, backU[3] = {};
  double chord[3] = {};
  for (unsigned i = 0; i < dofs; ++i) {
    chord[i] = end[i] - start[i];
    mid[i] = 0.5 * (start[i] + end[i]);
  }
  // A line of no length has no direction to leave its middle along.
  const double chordLen = Length(dofs, chord);
  for (unsigned i = 0; i < dofs; ++i) {
    u[i] = chordLen > 0.0 ? chord[i] / chordLen : 0.0;
    backU[i] = -u[i];
    // The second half is searched as a move from the end to the middle. Reversing it flips the
    // velocity but not the acceleration, which depends on the square of the speed, so endCurvature
    // is passed on with its sign unchanged.
    back[i] = -endDirection[i];
  }
  double fromStart = *velocity;
  const SearchMove first{AXOM_MOVEMENT_LINEAR, start, startDirection, startCurvature, start, mid, mid, mid, u};
  // The first search only bounds the second; its code does not decide.
  SearchVelocity(set, dofs, first, constraints, &fromStart, tol);
  // Starts from the first result, since a speed the first half cannot take is of no use for the
  // whole line.
  double fromEnd = fromStart;
  const SearchMove second{AXOM_MOVEMENT_LINEAR, end, back, endCurvature, end, mid, mid, mid, backU};
  const AXO_Result code = SearchVelocity(set, dofs, second, constraints, &fromEnd, tol);
  *velocity = std::min(fromStart, fromEnd);
  return code;
}

// Works as the linear version does, but an arc needs two or three DOFs and is cut by SplitArc, so
// that each half has an aux point of its own. Here an error of the first search ends the call and
// leaves `velocity` unchanged.
AXO_Result RML_CalcCircularMaxVelocityBasedOnAccelerations(
    tagAxoReflexxesHelper* set, std::uint8_t dofs, const double* start, const double* startDirection,
    const double* startCurvature, const double* arcStart, const double* arcAux, const double* arcEnd,
    const double* end, const double* endDirection, const double* endCurvature, const AxoConstraints* constraints,
    std::uint8_t bothEnds, double* velocity, double tol) {
  if (!SetUsable(set) || dofs == 0 || dofs > set->dofs || velocity == nullptr || constraints == nullptr ||
      !AllGiven({start, startDirection, startCurvature, arcStart, arcAux, arcEnd, end, endDirection, endCurvature}))
    return kResultArcArguments;
  if (dofs != 2 && dofs != 3) return kResultArcDofCount;
  if (bothEnds == 0) {
    const SearchMove move{AXOM_MOVEMENT_CIRCULAR, start, startDirection, startCurvature, arcStart, arcAux, arcEnd,
                          end,                    endDirection};
    return SearchVelocity(set, dofs, move, constraints, velocity, tol);
  }
  velocity_search::ArcHalves halves{};
  AXO_Result code = velocity_search::SplitArc(dofs, start, arcStart, arcAux, arcEnd, end, &halves);
  if (code != kResultNone) return code;
  double fromStart = *velocity;
  // First half: from the start through q1 to the middle, arriving along t1.
  const SearchMove first{AXOM_MOVEMENT_CIRCULAR, start, startDirection, startCurvature, start, halves.q1,
                         halves.mid,             halves.mid, halves.t1};
  if ((code = SearchVelocity(set, dofs, first, constraints, &fromStart, tol)) != kResultNone) return code;
  double fromEnd = fromStart;
  // Second half in reverse: from the end through q2 to the middle, leaving along e and arriving
  // along m. endCurvature keeps its sign, as on the line.
  const SearchMove second{AXOM_MOVEMENT_CIRCULAR, end, halves.e, endCurvature, end, halves.q2, halves.mid, halves.mid,
                          halves.m};
  code = SearchVelocity(set, dofs, second, constraints, &fromEnd, tol);
  *velocity = std::min(fromStart, fromEnd);
  return code;
}

// Leaves the target velocity alone when the move is reachable as given. Otherwise it bisects
// between the speed the motion settles at and the wanted speed, and scales the target to the speed
// found. The caller's vector is written only on success.
AXO_Result RML_AdjustTargetVelocityByReflexxes(tagAxoReflexxesHelper* set, std::uint32_t movementType,
                                               std::uint8_t dofs, const double* currentPosition,
                                               const double* currentVelocity, const double* currentAcceleration,
                                               const double* arcStart, const double* arcAux, const double* end,
                                               double* targetVelocity, const AxoConstraints* constraints,
                                               double tol) {
  AXO_Result code = CheckAdjustmentDofs(set, dofs, kResultTargetArguments);
  if (code != kResultNone) return code;
  if (!AllGiven({currentPosition, currentVelocity, currentAcceleration, arcStart, arcAux, end, targetVelocity,
                 constraints}))
    return kResultNullArgument;
  const AdjustedMove move{movementType, dofs, currentPosition, arcStart, arcAux, end, targetVelocity, constraints};
  if ((code = PlanInFrame(set, move, currentVelocity, currentAcceleration)) != kResultNone) return code;
  if (RecordReachable(set, dofs, tol)) return kResultNone;
  RMLPositionInputParameters& in = *set->input;
  // Compares the first planning axis only, which is the direction of the line or the angle of the
  // arc. A negative product means the current motion leads away from the target.
  if ((in.target_position[0] - in.current_position[0]) * in.current_velocity[0] < 0.0) return kResultStartsBackwards;
  const double V = Length(dofs, targetVelocity);
  if (!(V >= kTiny)) return kResultNoVelocity;
  // Unit target velocity in the planning frame; the searched speeds scale it.
  double u[3] = {};
  for (unsigned i = 0; i < dofs; ++i) u[i] = in.target_velocity[i] / V;
  // The speed the current motion settles at once its acceleration has been
  // taken away by the jerk limit.
  double settling = Length(dofs, currentVelocity);
  if (settling > kTiny) {
    // p is the part of the acceleration along the motion. Removing it at jerk J changes the speed
    // by p * p / (2 * J): for speed 1, p = 2 and J = 10 that is 0.2, so the motion settles at 1.2.
    // maxJerk must be above zero.
    const double p = Dot(dofs, currentVelocity, currentAcceleration) / settling;
    const double ramp = p * p / (2.0 * constraints->maxJerk);
    if (p > kTiny) settling += ramp;
    // When braking, a further 0.001 is taken off and the result is held at zero: speed 1 with p =
    // -2 gives 1 - 0.201 = 0.799.
    if (p < -kTiny) settling = std::max(0.0, settling - (ramp + 0.001));
  }
  if (settling > V) return kResultCannotSettle;
  double eps = 0.0;
  // eps is the resolution of the bisection as a fraction of the range; a range the helper refuses
  // ends as "not found".
  if (!velocity_search::HalvingStep(V - settling, &eps)) return kResultNotFound;
  // Fraction 0 is the settling speed and 1 the wanted one: with 1.2 and 2.0, t = 0.5 stands for
  // 1.6.
  auto speedAt = [&](double t) { return settling + t * (V - settling); };
  double f = 0.0;
  velocity_search::BisectFraction(
      eps,
      [&](double t) -> Outcome {
        const double w = speedAt(t);
        // The rest of the record stays valid between tests, because only the target speed changes.
        // The direction comes from u and not from the last test, so rounding does not build up.
        for (unsigned i = 0; i < dofs; ++i) in.target_velocity[i] = u[i] * w;
        ZeroTinyTargetVelocity(dofs, &in);
        return {RecordReachable(set, dofs, tol), kResultNone};
      },
      &f);
  // f still holds its starting value of 0, so there is no speed to apply.
  if (f == 0.0) return kResultNotFound;
  // The speed is applied as a factor to the caller's own vector, which keeps its direction and
  // needs no conversion back from the planning frame.
  const double scale = speedAt(f) / V;
  for (unsigned i = 0; i < dofs; ++i) targetVelocity[i] *= scale;
  return kResultNone;
}

// Searches the current speed between the target speed and the given one until the move becomes
// reachable. Velocity and acceleration are rewritten together on success, the acceleration from
// the curvature at the new speed.
AXO_Result RML_AdjustInitialVelocityByReflexxes(tagAxoReflexxesHelper* set, std::uint32_t movementType,
                                                std::uint8_t dofs, const double* currentPosition,
                                                double* currentVelocity, double* currentAcceleration,
                                                const double* curvature, const double* arcStart,
                                                const double* arcAux, const double* end,
                                                const double* targetVelocity, const double* /*unused*/,
                                                const AxoConstraints* constraints, double tol) {
  AXO_Result code = CheckAdjustmentDofs(set, dofs, kResultInitialArguments);
  if (code != kResultNone) return code;
  if (!AllGiven({currentPosition, currentVelocity, currentAcceleration, curvature, arcStart, arcAux, end,
                 targetVelocity, constraints}))
    return kResultNullArgument;
  const AdjustedMove move{movementType, dofs, currentPosition, arcStart, arcAux, end, targetVelocity, constraints};
  if ((code = PlanInFrame(set, move, currentVelocity, currentAcceleration)) != kResultNone) return code;
  RMLPositionInputParameters& in = *set->input;
  // Length of the acceleration as planned in the generator's frame; it decides below whether each
  // test needs a new plan.
  const double k = Length(dofs, in.current_acceleration.data());
  if (RecordReachable(set, dofs, tol)) return kResultNone;
  const double A = Length(dofs, currentAcceleration);
  const double Vc = Length(dofs, currentVelocity);
  const double Vt = Length(dofs, targetVelocity);
  if (!(Vc >= kTiny)) return kResultNoVelocity;
  // A state that accelerates in the planning frame is planned afresh for
  // every tested speed; its acceleration must be the curvature's.
  const bool replan = k > 1e-6;
  if (replan && A > 1e-6) {
    double e[3] = {};
    for (unsigned i = 0; i < dofs; ++i) e[i] = curvature[i] * Vc * Vc;
    // The dot product equals the product of the lengths only when both vectors point the same way.
    // This compares directions, not sizes: a = (0,4) and e = (0,2) give 8 - 8 = 0 and pass.
    if (std::fabs(Dot(dofs, currentAcceleration, e) - A * Length(dofs, e)) > kTiny) return kResultNotAlongCurvature;
  }
  double u[3] = {};
  // u belongs to the frame in which the test applies it: the caller's coordinates when replanning,
  // the planning frame when the record is changed directly.
  for (unsigned i = 0; i < dofs; ++i) u[i] = (replan ? currentVelocity[i] : in.current_velocity[i]) / Vc;
  // A target speed above the current one leaves a negative width, which the
  // halving takes at its finest step.
  const double width = Vc - Vt;
  // Equal speeds leave nothing to search; eps = 1 then leads straight to "not found". For a width
  // above 1 the quotient falls below kMinStep, which is therefore the lower limit.
  const double eps = width == 0.0 ? 1.0 : std::max(velocity_search::kMinStep / width, velocity_search::kMinStep);
  if (eps >= 0.5) return kResultNotFound;
  // Fraction 0 is the target speed and 1 the current speed, so a larger fraction stays closer to
  // the given state when the motion has to slow down.
  auto speedAt = [&](double t) { return Vt + t * (Vc - Vt); };
  double f = 0.0;
  velocity_search::BisectFraction(
      eps,
      [&](double t) -> Outcome {
        const double w = speedAt(t);
        if (replan) {
          // Tested on copies: the caller's state changes only on success.
          double v[3] = {}, a[3] = {};
          for (unsigned i = 0; i < dofs; ++i) {
            v[i] = u[i] * w;
            a[i] = curvature[i] * w * w;
          }
          // A speed whose plan fails counts as not reachable, so the bisection goes on.
          if (PlanInFrame(set, move, v, a) != kResultNone) return {false, kResultNone};
        } else {
          // Without acceleration in the frame only the velocity depends on the speed, so the
          // record is edited in place and not planned again.
          for (unsigned i = 0; i < dofs; ++i) in.current_velocity[i] = u[i] * w;
        }
        return {RecordReachable(set, dofs, tol), kResultNone};
      },
      &f);
  if (f == 0.0) return kResultNotFound;
  const double w = speedAt(f);
  const double scale = w / Vc;
  // Velocity scales with the speed, acceleration with its square. From speed 2 down to 1 with
  // curvature 0.5, the velocity is halved while the acceleration becomes 0.5 instead of 2.
  for (unsigned i = 0; i < dofs; ++i) {
    currentVelocity[i] *= scale;
    currentAcceleration[i] = curvature[i] * w * w;
  }
  return kResultNone;
}

// Moves `end` back by `distance`, measured along the line or the arc. A distance that is zero,
// negative or NaN returns 0 before any other argument is looked at.
AXO_Result RML_AdjustTargetPositionViaDistance(std::uint32_t dofs, std::uint32_t movementType, const double* start,
                                               const double* aux, double* end, double distance) {
  if (!(distance > 0.0)) return kResultNone;
  if (movementType != AXOM_MOVEMENT_LINEAR && movementType != AXOM_MOVEMENT_CIRCULAR) return kResultBadMoveType;
  if (start == nullptr || end == nullptr || (movementType == AXOM_MOVEMENT_CIRCULAR && aux == nullptr))
    return kResultNullArgument;
  if (movementType == AXOM_MOVEMENT_LINEAR) {
    if (dofs == 0 || dofs > 3) return kResultBadDofCount;
    const double length = RML_DistanceBetweenPoints(dofs, start, end);
    // From (0,0) to (10,0) a distance of 2 puts the end at (8,0). A distance beyond the length
    // leaves the end where it is and still returns 0, and as it is above zero, a line of no length
    // is not divided by.
    if (distance <= length)
      for (unsigned i = 0; i < dofs; ++i) end[i] += (start[i] - end[i]) * distance / length;
    return kResultNone;
  }
  if (dofs != 2 && dofs != 3) return kResultBadDofCount;
  double centre[3] = {}, radius = 0.0;
  const AXO_Result code = RML_ComputeCircleCenterAndRadius(static_cast<std::uint8_t>(dofs), start, aux, end, centre,
                                                           &radius);
  if (code != kResultNone) return code;
  if (!(radius > 0.0)) return kResultNoCircle;
  // In the plane (2 DOFs) the third components are 0: the turn is about z.
  auto vec = [dofs](const double* p, double* out) {
    for (unsigned i = 0; i < 3; ++i) out[i] = i < dofs ? p[i] : 0.0;
  };
  double c[3], s[3], x[3], e[3];
  vec(centre, c);
  vec(start, s);
  vec(aux, x);
  vec(end, e);
  double a[3], toAux[3], n[3];
  for (unsigned i = 0; i < 3; ++i) {
    a[i] = e[i] - c[i];
    toAux[i] = x[i] - c[i];
  }
  // Axis about which the end turns towards the aux point by the shorter way round.
  Cross(a, toAux, n);
  double nLen = Length(3, n);
  // The product has length radius * radius * sin(angle), so scaling the limit by the squared
  // radius makes this a test of the angle, whatever the size of the circle.
  if (nLen <= kTiny * radius * radius) {
    // The aux point lies opposite the end: the sense of travel start -> aux
    // -> end gives the axis about which the end turns back.
    double d1[3], d2[3];
    for (unsigned i = 0; i < 3; ++i) {
      d1[i] = x[i] - s[i];
      d2[i] = e[i] - x[i];
    }
    // For start (1,0), aux (0,1) and end (0,-1) the product points along +z, the sense of travel.
    // Negated, it turns the end towards (-1,0), back along the arc.
    Cross(d1, d2, n);
    for (double& ni : n) ni = -ni;
    nLen = Length(3, n);
    if (!(nLen > 0.0)) return kResultNoCircle;
  }
  for (double& ni : n) ni /= nLen;
  double na[3];
  Cross(n, a, na);
  // The angle is arc length over radius: radius 2 and distance pi give a quarter turn. Since `a`
  // is perpendicular to the unit axis n, the rotation reduces to a * cos + (n x a) * sin.
  const double phi = distance / radius, cp = std::cos(phi), sp = std::sin(phi);
  for (unsigned i = 0; i < dofs; ++i) end[i] = c[i] + a[i] * cp + na[i] * sp;
  return kResultNone;
}

// Golden-section search over the duration of the last plan for the time at which the path comes
// closest to `point`. It relies on the distance having a single minimum there, and on kit and
// output record still belonging to that plan.
AXO_Result CalculateCornerDistance(tagAxoReflexxesHelper* set, const double* point, double& distance) {
  if (!SetUsable(set) || point == nullptr) return kResultNullArgument;
  RMLPositionOutputParameters& out = *set->output;
  double T = 0.0;
  // The index is checked against the vector first; if it is out of range, or the time is negative
  // or not finite, the search looks at time 0 only.
  if (out.greatest_time_dof < out.execution_times.GetVecDim()) T = out.execution_times[out.greatest_time_dof];
  if (!std::isfinite(T) || T < 0.0) T = 0.0;
  auto at = [&](double time) {
    // Each probe overwrites the sample in the set's output record, so afterwards the record holds
    // the state at the last probed time.
    set->kit->RMLPositionAtAGivenSampleTime(time, &out);
    return RML_DistanceBetweenPoints(out.dofs, point, out.new_position.data());
  };
  constexpr double kGolden = 1.618033988749895;
  // Each step keeps about 0.618 of the interval, so reaching one percent takes ten steps and
  // twelve samples in all. With T = 0 the loop does not run.
  const double tolerance = 0.01 * T;
  double a = 0.0, b = T;
  double x1 = b - (b - a) / kGolden, x2 = a + (b - a) / kGolden;
  double f1 = at(x1), f2 = at(x2);
  while (b - a > tolerance) {
    // The minimum cannot lie before x1, so that part is dropped. The golden ratio puts the old x2
    // exactly where the new x1 belongs, so one new sample is enough: for [0,1] the probes 0.382
    // and 0.618 become 0.618 and 0.764.
    if (f1 > f2) {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + (b - a) / kGolden;
      f2 = at(x2);
    } else {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - (b - a) / kGolden;
      f1 = at(x1);
    }
  }
  // This is the better of the last two samples and not an interpolated value, so it can lie
  // slightly above the true minimum.
  distance = f1 < f2 ? f1 : f2;
  return kResultNone;
}
