// Path deceleration and acceleration (see mc_path_velocity.h).
#include "kernel/mc_path_velocity.h"

#include <algorithm>
#include <cmath>

#include "kernel/mc_sequence.h"
#include "motion_engine/planning/rml_velocity_search.h"
#include "planning/axom_target.h"
#include "planning/path_plan_limits.h"

namespace {

constexpr double kTolerance = 1e-8;
constexpr double kStill = 1e-6;
constexpr double kForward = 0.0001;

// The rounding between two speeds: two pieces given one seam speed carry it
// with a few ulps between them, and a noise-level excess asks for no
// deceleration or acceleration (the search between two equal speeds has
// nothing to choose from and refuses with 416).
double Rounding(double a, double b) { return 1e-12 * std::max(std::fabs(a), std::fabs(b)); }

double Dot(const QelVector3R& a, const QelVector3R& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Norm(const QelVector3R& v) { return std::sqrt(Dot(v, v)); }
QelVector3R Scaled(const QelVector3R& v, double f) { return {v.x * f, v.y * f, v.z * f}; }
QelVector3R Plus(const QelVector3R& a, const QelVector3R& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
QelVector3R Unit(const QelVector3R& v) {
  const double n = Norm(v);
  return n >= kTolerance ? Scaled(v, 1.0 / n) : QelVector3R{0.0, 0.0, 0.0};
}
const double* Raw(const QelVector3R& v) { return &v.x; }
double* Raw(QelVector3R& v) { return &v.x; }

// The kit's limits a little inside the transition's, so that the plan the
// adjustment accepted stays executable.
AxoConstraints Derated(const AxoConstraints& limits, double velocity) {
  return {velocity, limits.maxAcceleration * 0.99, limits.maxJerk * 0.99 * 0.99};
}

// The planning routines read the segment flag from the kit's flags.
void MarkSegment(tagAxoReflexxesHelper* kit, const AxoCommandTransitionData* t) {
  kit->flags.sync_behaviour = t->blendSegment;
}

}  // namespace

AXO_Result InternalAxoAdvanceStateOfMotion(std::uint8_t dims, double tau, QelVector3R* p, QelVector3R* v,
                                           QelVector3R* a) {
  if (p == nullptr || v == nullptr || a == nullptr) return AXO_E_NULL_ARGUMENT;
  if (dims > 3) return AXO_E_CANNOT_ADVANCE;
  const double speed = Norm(*v);
  const double accel = Norm(*a);
  if (speed <= kStill || accel <= kStill) {
    *p = Plus(Plus(*p, Scaled(*v, tau)), Scaled(*a, tau * tau / 2.0));
    *v = Plus(*v, Scaled(*a, tau));
    return AXO_OK;
  }
  if (Dot(*v, *a) / (speed * accel) > kForward) return AXO_E_CANNOT_ADVANCE;
  const double turn = v->x * a->y - v->y * a->x;
  if (std::fabs(turn) <= kTolerance || (dims != 2 && dims != 3)) return AXO_OK;
  const double radius = speed * speed / accel;
  const QelVector3R centre = Plus(*p, Scaled(*a, radius / accel));
  const double angle = (turn > 0.0 ? 1.0 : -1.0) * speed / radius * tau;
  const double c = std::cos(angle), s = std::sin(angle);
  auto rotate = [c, s](const QelVector3R& u) { return QelVector3R{c * u.x - s * u.y, s * u.x + c * u.y, u.z}; };
  const QelVector3R offset = rotate({p->x - centre.x, p->y - centre.y, p->z - centre.z});
  *p = Plus(centre, offset);
  *v = rotate(*v);
  *a = rotate(*a);
  return AXO_OK;
}

namespace {

// Start and arc middle point of t when it follows from `from`.
void StartAndMiddle(const AxoCommandTransitionData* t, const QelVector3R& from, QelVector3R* start,
                    QelVector3R* middle) {
  *start = t->hasStart != 0 ? t->startPosition : from;
  *middle = *start;
  double m[3];
  if (t->TransitionCenterPosition(Raw(*start), m) == AXO_OK) *middle = {m[0], m[1], m[2]};
}

}  // namespace

namespace {

// The speed along an arc of curvature k that its plan allows.
double ArcSpeed(const QelVector3R& k, const AxoConstraints& limits) {
  const double curvature = Norm(k);
  if (!(curvature > 0.0)) return HUGE_VAL;
  const double radius = 1.0 / curvature;
  double angular[3] = {0.0, 0.0, 0.0};
  if (RML_CartToCylinderCoordinates_Constrains(3, &limits, radius, angular, nullptr, nullptr) != AXO_OK) return HUGE_VAL;
  return angular[0] * radius;
}

}  // namespace

double InternalAxoSeamSpeedLimit(const AxoCommandTransitionData& before, const QelVector3R& from,
                                 const AxoCommandTransitionData& after, double cycleTime) {
  const QelVector3R seam = before.targetPosition;
  const QelVector3R kBefore = before.TransitionTargetCurvature(Raw(from), Raw(seam));
  const QelVector3R kAfter = after.TransitionTargetCurvature(Raw(seam), Raw(seam));
  const QelVector3R step{kBefore.x - kAfter.x, kBefore.y - kAfter.y, kBefore.z - kAfter.z};
  const double jerk = std::min(before.constraints.maxJerk, after.constraints.maxJerk);
  return std::min({ArcSpeed(kBefore, before.constraints), ArcSpeed(kAfter, after.constraints),
                   axo_path_plan::CurvatureStepSpeed(Norm(step), jerk, cycleTime)});
}

void InternalAxoApplyVelocityByCsAtPoint(const QelVector3R& curvature, const QelVector3R&, const QelVector3R& direction,
                                         double speed, QelVector3R* velocity, QelVector3R* acceleration) {
  const double n = Norm(direction);
  if (!(n >= kTolerance) || velocity == nullptr || acceleration == nullptr) return;
  *velocity = Scaled(direction, speed / n);
  *acceleration = Scaled(curvature, speed * speed);
}

void InternalAxoApplyVelocityToTransition(const QelVector3R& direction, double speed, AxoCommandTransitionData* t) {
  if (t == nullptr) return;
  InternalAxoApplyVelocityByCsAtPoint(t->targetCurvature, t->targetPosition, direction, speed, &t->endVelocity,
                                      &t->endAcceleration);
}

AXO_Result InternalAxoProcessDeceleration(std::uint8_t dims, tagAxoReflexxesHelper* kit, std::uint32_t movementType,
                                          double appliedBlendingDistance, const QelVector3R& seam,
                                          QelVector3R* velocity, QelVector3R* acceleration,
                                          const QelVector3R& curvature, const QelVector3R& start,
                                          const QelVector3R& middle, const QelVector3R& target,
                                          const QelVector3R& endVelocity, const QelVector3R& endAcceleration,
                                          double length, const AxoConstraints& limits) {
  if (kit == nullptr || velocity == nullptr || acceleration == nullptr) return AXO_E_NULL_ARGUMENT;
  const double out = Norm(endVelocity);
  double in = Norm(*velocity);
  if (in - out <= Rounding(in, out)) return AXO_OK;
  const QelVector3R direction = Unit(*velocity);
  in = std::min(in, std::sqrt(out * out + 2.0 * limits.maxAcceleration * length));
  if (!std::isfinite(in)) return AXO_E_INVALID_VALUE;
  // A curvature lies across the path: a part along the direction is only
  // the mismatch of a curvature and a direction taken from different points
  // or pieces, and turned the state into one that speeds up (421).
  const QelVector3R normal = Plus(curvature, Scaled(direction, -Dot(curvature, direction)));
  *velocity = Scaled(direction, in);
  *acceleration = Scaled(normal, in * in);

  const double tau = length < in * kit->cycleTime ? length / (2.0 * in) : kit->cycleTime;
  QelVector3R p = seam, v = *velocity, a = *acceleration;
  const AXO_Result advanced = InternalAxoAdvanceStateOfMotion(dims, tau, &p, &v, &a);
  if (advanced != AXO_OK) return advanced;
  // The curvature turned with the state: the search takes the state's
  // acceleration as the curvature's only when they point alike, and the
  // seam's own, a step behind on an arc, differs by the turn (1057).
  const bool curved = in > kStill && Norm(*acceleration) > kStill;
  const QelVector3R turned = curved ? Scaled(a, 1.0 / (in * in)) : normal;
  const AxoConstraints derated = Derated(limits, limits.maxVelocity);
  const AXO_Result adjusted = RML_AdjustInitialVelocityByReflexxes(
      kit, movementType, dims, Raw(p), Raw(v), Raw(a), Raw(turned), Raw(start), Raw(middle), Raw(target),
      Raw(endVelocity), Raw(endAcceleration), &derated, appliedBlendingDistance);
  if (adjusted != AXO_OK) return adjusted;
  const double speed = Norm(v);
  if (!std::isfinite(speed)) return AXO_E_INVALID_VALUE;
  *velocity = Scaled(direction, speed);
  *acceleration = Scaled(normal, speed * speed);
  return AXO_OK;
}

AXO_Result InternalAxoProcessTransitionDeceleration(AxoCommandTransitionData* previous,
                                                    const AxoCommandTransitionData* following,
                                                    tagAxoReflexxesHelper* kit) {
  if (previous == nullptr || following == nullptr || kit == nullptr) return AXO_E_NULL_ARGUMENT;
  if (following->mirrored != 0) return AXO_E_NOT_SUPPORTED;
  QelVector3R start, middle;
  StartAndMiddle(following, previous->targetPosition, &start, &middle);
  const double length = following->RemainingLength(previous->targetPosition);
  if (!(length >= kTolerance)) return AXO_E_ZERO_LENGTH;
  MarkSegment(kit, following);
  return InternalAxoProcessDeceleration(
      3, kit, following->ext.movementType, following->appliedBlendingDistance, previous->targetPosition,
      &previous->endVelocity, &previous->endAcceleration, previous->targetCurvature, start, middle,
      following->targetPosition, following->endVelocity, following->endAcceleration, length, following->constraints);
}

namespace {

// How often, and by how much, the end speed of a piece that no seam speed
// brakes into is lowered: down to 0.8^10 (about a tenth) of it.
constexpr int kEndSpeedSteps = 10;
constexpr double kEndSpeedStep = 0.8;
// How often, and by how much, a seam speed from which the forward pass
// finds no end speed for the piece after it is lowered: down to 0.95^14
// (about a half) of it.
constexpr int kSeamSpeedSteps = 14;
constexpr double kSeamSpeedStep = 0.95;

// Whether the forward pass can plan `next` from the seam at the end of
// `previous`: its own check, with `next`'s end state put back after it.
bool ForwardPlans(const AxoCommandTransitionData* previous, AxoCommandTransitionData* next,
                  tagAxoReflexxesHelper* kit) {
  const QelVector3R velocity = next->endVelocity, acceleration = next->endAcceleration;
  const AXO_Result r = InternalAxoProcessTransitionAcceleration(previous->targetPosition, previous->endVelocity,
                                                                previous->endAcceleration, 1, next, kit);
  next->endVelocity = velocity;
  next->endAcceleration = acceleration;
  return r == AXO_OK;
}

// A short piece entered across a kink at a speed nothing brakes (it ends
// as fast) must take the speed across back within its length while it
// keeps its speed along: from some seam speeds the forward pass finds no
// end speed for it at all (416 at its own, 420 below), though from a
// somewhat lower one every end speed plans. The seam speed is lowered in a
// few steps until the forward pass plans the piece; the pieces before it
// are then braked into that. When none plans, the seam keeps its speed and
// the forward pass refuses as before.
void SettleSeam(AxoCommandTransitionData* previous, AxoCommandTransitionData* next, tagAxoReflexxesHelper* kit) {
  const double seam = Norm(previous->endVelocity);
  if (!(seam > kTolerance) || !(Norm(next->endVelocity) > kTolerance) || ForwardPlans(previous, next, kit)) return;
  const QelVector3R velocity = previous->endVelocity, acceleration = previous->endAcceleration;
  double factor = 1.0;
  for (int step = 0; step < kSeamSpeedSteps; ++step) {
    factor *= kSeamSpeedStep;
    // The acceleration across the path goes with the squared speed.
    previous->endVelocity = Scaled(velocity, factor);
    previous->endAcceleration = Scaled(acceleration, factor * factor);
    if (ForwardPlans(previous, next, kit)) return;
  }
  previous->endVelocity = velocity;
  previous->endAcceleration = acceleration;
}

// Brakes `previous` into `next`. A short piece entered across a kink it
// keeps must take the speed across back within its length; at its end
// speed that return outlasts the piece at every seam speed, and its plan
// would run back along it (416, and the path stopped in mid-way). Its end
// speed is then lowered with the seam speed, in a few steps: a slower end
// only asks less of the pieces after it, which the forward pass plans on.
AXO_Result BrakeInto(AxoCommandTransitionData* previous, AxoCommandTransitionData* next,
                     tagAxoReflexxesHelper* kit) {
  const QelVector3R velocity = previous->endVelocity, acceleration = previous->endAcceleration;
  AXO_Result r = InternalAxoProcessTransitionDeceleration(previous, next, kit);
  const double end = Norm(next->endVelocity);
  if (r != AXO_E_NO_VELOCITY_FOUND || !(end > kTolerance)) return r;
  const QelVector3R direction = Unit(next->endVelocity), nextAcceleration = next->endAcceleration;
  double lowered = end;
  for (int step = 0; step < kEndSpeedSteps && r == AXO_E_NO_VELOCITY_FOUND; ++step) {
    lowered *= kEndSpeedStep;
    previous->endVelocity = velocity;
    previous->endAcceleration = acceleration;
    InternalAxoApplyVelocityToTransition(direction, lowered, next);
    r = InternalAxoProcessTransitionDeceleration(previous, next, kit);
  }
  if (r != AXO_OK) {
    // Nothing found: the pair is refused as it was asked.
    next->endVelocity = Scaled(direction, end);
    next->endAcceleration = nextAcceleration;
  }
  return r;
}

// Brakes `previous` into `next`, then settles the seam for the forward pass.
AXO_Result DecelerateInto(AxoCommandTransitionData* previous, AxoCommandTransitionData* next,
                          tagAxoReflexxesHelper* kit) {
  const AXO_Result r = BrakeInto(previous, next, kit);
  if (r == AXO_OK) SettleSeam(previous, next, kit);
  return r;
}

}  // namespace

AXO_Result InternalAxoProcessPathDeceleration(AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr || request->sequence->following == nullptr) {
    return AXO_E_NULL_DECELERATION_REQUEST;
  }
  tagAxoCommandSharedTransitionSequence* s = request->sequence;
  if (s->following->ext.movementType == AXOM_MOVEMENT_VELOCITY) return AXO_OK;
  const std::uint32_t size = AxoCommandSharedTransitionSequenceSize(s);
  for (std::uint32_t k = size; k-- > 0;) {
    AxoCommandTransitionData* previous = AxoCommandSharedTransitionSequenceAt(s, s->begin + k);
    const bool last = k + 1 == size;
    AxoCommandTransitionData* next = last ? s->following : AxoCommandSharedTransitionSequenceAt(s, s->begin + k + 1);
    if (!last && next->mirrored != 0) {
      // A mirrored segment runs at its own speed: the one before it only
      // must not end faster.
      const double end = Norm(next->endVelocity);
      if (Norm(previous->endVelocity) > end) {
        next->constraints.maxVelocity = end + kTolerance;
        InternalAxoApplyVelocityToTransition(Unit(previous->endVelocity), end, previous);
      }
      continue;
    }
    const AXO_Result r = DecelerateInto(previous, next, request->kitHelper);
    if (r != AXO_OK) return r;
  }
  return AXO_OK;
}

namespace {

// The transition acceleration, judged within the derated limits or, with
// `ownLimits`, within the transition's own (those its processor plans with).
AXO_Result Accelerate(QelVector3R position, QelVector3R velocity, QelVector3R acceleration, std::uint8_t predict,
                      AxoCommandTransitionData* t, tagAxoReflexxesHelper* kit, bool ownLimits) {
  if (t == nullptr || kit == nullptr) return AXO_E_NULL_ARGUMENT;
  if (t->mirrored != 0) return AXO_E_NOT_SUPPORTED;
  const double end = Norm(t->endVelocity);
  if (end <= kTolerance) return AXO_OK;
  QelVector3R start, middle;
  StartAndMiddle(t, position, &start, &middle);
  if (predict != 0) {
    const double speed = Norm(velocity);
    const double d = std::min(speed * kit->cycleTime, t->RemainingLength(position) / 2.0);
    if (d > kTolerance) {
      const double tau = d / speed;
      const QelVector3R p0 = position, v0 = velocity;
      const AXO_Result advanced = InternalAxoAdvanceStateOfMotion(3, tau, &position, &velocity, &acceleration);
      if (advanced == AXO_E_CANNOT_ADVANCE) {
        // The look-ahead point of a motion that is speeding up: its
        // acceleration points forward and has no curvature circle to turn
        // on. One step of that constant acceleration predicts it (refusing
        // stopped the path at every seam planned while it sped up).
        position = Plus(Plus(p0, Scaled(v0, tau)), Scaled(acceleration, tau * tau / 2.0));
        velocity = Plus(v0, Scaled(acceleration, tau));
      } else if (advanced != AXO_OK) {
        return advanced;
      }
    }
  }
  QelVector3R adjusted = t->endVelocity;
  // An override may have lowered the limit below the speed the motion
  // already has: the running motion brakes down to it at once, so the plan
  // is judged from the state as it is (a start above the limit is refused
  // as unreachable, and every seam ahead then stopped the path with 420).
  const double top = std::max({t->constraints.maxVelocity, end, Norm(velocity)});
  const AxoConstraints limits = ownLimits ? AxoConstraints{top, t->constraints.maxAcceleration, t->constraints.maxJerk}
                                          : Derated(t->constraints, top);
  MarkSegment(kit, t);
  const auto adjust = [&] {
    return RML_AdjustTargetVelocityByReflexxes(kit, t->ext.movementType, 3, Raw(position), Raw(velocity),
                                               Raw(acceleration), Raw(start), Raw(middle), Raw(t->targetPosition),
                                               Raw(adjusted), &limits, t->appliedBlendingDistance);
  };
  AXO_Result r = adjust();
  const double now = Norm(velocity);
  if (r == AXO_E_NO_VELOCITY_FOUND && now > kTolerance && now < end) {
    // Speeds between the motion's own and the end speed are searched only
    // where they lie far enough apart; a few thousandths below the end
    // speed nothing was tried. The motion's own speed, if it can be held.
    adjusted = Scaled(Unit(t->endVelocity), now);
    r = adjust();
  }
  if (r != AXO_OK) return r;
  const double speed = Norm(adjusted);
  if (!std::isfinite(speed)) return AXO_E_INVALID_VALUE;
  InternalAxoApplyVelocityToTransition(Unit(t->endVelocity), speed, t);
  return AXO_OK;
}

// The running piece's own end speed may stand for the front's: it ends
// where the front does, and no faster than the pieces after it allow (the
// front's end speed after the deceleration). A plan that ends at rest
// stops the path: that refusal is still reported.
bool KeepsRunningEnd(const AxoBlendRequest& r, const AxoCommandTransitionData& front) {
  if (r.hasRunningEnd == 0 || !(r.runningEndSpeed > kTolerance)) return false;
  const QelVector3R gap = Plus(front.targetPosition, Scaled(r.runningTarget, -1.0));
  if (!(Norm(gap) <= kTolerance * (1.0 + Norm(front.targetPosition)))) return false;
  const double end = Norm(front.endVelocity);
  return end > kTolerance && r.runningEndSpeed - end <= Rounding(r.runningEndSpeed, end);
}

}  // namespace

AXO_Result InternalAxoProcessTransitionAcceleration(QelVector3R position, QelVector3R velocity,
                                                    QelVector3R acceleration, std::uint8_t predict,
                                                    AxoCommandTransitionData* t, tagAxoReflexxesHelper* kit) {
  return Accelerate(position, velocity, acceleration, predict, t, kit, false);
}

AXO_Result InternalAxoProcessPathAcceleration(AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr) return AXO_E_NULL_ACCELERATION_REQUEST;
  tagAxoCommandSharedTransitionSequence* s = request->sequence;
  AxoCommandTransitionData* front = AxoCommandSharedTransitionSequenceFront(s);
  if (front == nullptr) return AXO_E_EMPTY_SEQUENCE;
  // The sync id through its locked read: the cycle's invalidation clears it
  // while the worker runs.
  const std::uint8_t predict = AxoCommandSharedTransitionSequenceGetSyncId(s) == 0 ? 1 : 0;
  AXO_Result r = InternalAxoProcessTransitionAcceleration(request->position, request->velocity, request->acceleration,
                                                          predict, front, request->kitHelper);
  if (r == AXO_E_CANNOT_SETTLE && predict == 0) {
    // The state is the running motion's, planned within the transition's
    // own limits: braking at full jerk into its end speed, it cannot be
    // followed within the derated ones, although the motion gets there.
    // The end speed stands when the motion reaches it within the limits its
    // processor plans with.
    r = Accelerate(request->position, request->velocity, request->acceleration, predict, front, request->kitHelper,
                   true);
  }
  if ((r == AXO_E_CANNOT_SETTLE || r == AXO_E_NO_VELOCITY_FOUND) && predict == 0 && KeepsRunningEnd(*request, *front)) {
    // A few cycles before its end the running piece cannot be planned into
    // another end speed (its acceleration, or the speed across a kink it
    // returns from, takes what is left of it), but its own plan gets to its
    // end speed: that speed stands, and the pieces after it are planned on
    // from there. Refusing kept the same plan but failed the whole pair.
    InternalAxoApplyVelocityToTransition(Unit(front->endVelocity), request->runningEndSpeed, front);
    r = AXO_OK;
  }
  const std::uint32_t size = AxoCommandSharedTransitionSequenceSize(s);
  for (std::uint32_t k = 1; k < size && r == AXO_OK; ++k) {
    AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceAt(s, s->begin + k);
    const AxoCommandTransitionData* before = AxoCommandSharedTransitionSequenceAt(s, s->begin + k - 1);
    const double frontEnd = Norm(front->endVelocity);
    const double end = Norm(t->endVelocity);
    if (!(end - frontEnd > Rounding(end, frontEnd))) continue;
    if (t->mirrored != 0) {
      InternalAxoApplyVelocityToTransition(Unit(t->endVelocity), frontEnd, t);
      continue;
    }
    r = InternalAxoProcessTransitionAcceleration(before->targetPosition, before->endVelocity, before->endAcceleration,
                                                 1, t, request->kitHelper);
  }
  return r;
}
