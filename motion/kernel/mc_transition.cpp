// Command transition data: copy, comparison and the geometric questions about
// one transition (see mc_transition.h).
#include "kernel/mc_transition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "motion_engine/planning/rml_geometry.h"
#include "planning/axom_target.h"
#include "planning/calculate_helper.h"

namespace {

// An absolute limit, used alike for coordinates, lengths, triangle areas and motion limits.
constexpr double kTolerance = 1e-8;
constexpr QelVector3R kZero{0.0, 0.0, 0.0};

// NaN counts as a difference.
bool Near(double a, double b) { return std::fabs(a - b) <= kTolerance; }
bool Near(const QelVector3R& a, const QelVector3R& b) { return Near(a.x, b.x) && Near(a.y, b.y) && Near(a.z, b.z); }

QelVector3R Load(const double* p) { return {p[0], p[1], p[2]}; }
void Store(const QelVector3R& v, double* p) {
  p[0] = v.x;
  p[1] = v.y;
  p[2] = v.z;
}

double Distance(const QelVector3R& a, const QelVector3R& b) { return calculate_helper::_DistanceBetweenPoints(a, b); }

// Gives the zero vector for a vector too short to have a direction, so callers have to expect a
// result of length 0.
QelVector3R Unit(const QelVector3R& v) {
  const double length = qel::math::QelVector3R_length(v);
  // Written as a negation so that a NaN length also ends here and is not divided by.
  if (!(length >= kTolerance)) return kZero;
  return {v.x / length, v.y / length, v.z / length};
}

QelVector3R Minus(const QelVector3R& a, const QelVector3R& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
QelVector3R Plus(const QelVector3R& a, const QelVector3R& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
QelVector3R Times(double k, const QelVector3R& a) { return {k * a.x, k * a.y, k * a.z}; }
double Dot(const QelVector3R& a, const QelVector3R& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QelVector3R Cross(const QelVector3R& a, const QelVector3R& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The middle of what is left of an arc through start s, aux point m and
// target t (in this order) from a point p on it past m: the arc from p
// through m would go round the other way. False when p does not lie past
// m or the points give no circle.
bool MiddleFromPastAux(const QelVector3R& s, const QelVector3R& m, const QelVector3R& t, const QelVector3R& p,
                       QelVector3R* middle) {
  // Works from m as the origin: uw is normal to the plane of the three points, and its squared
  // length is 0 when they are collinear or two of them coincide.
  const QelVector3R u = Minus(s, m), w = Minus(t, m), uw = Cross(u, w);
  const double n2 = Dot(uw, uw);
  if (!(n2 > 0.0)) return false;
  // Circumcentre of the triangle. For s (1,0,0), m (0,1,0) and t (-1,0,0), n2 is 4 and the
  // weighted sum is (0,-8,0); divided by 8 and added to m it gives the origin.
  const QelVector3R c = Plus(m, Times(1.0 / (2.0 * n2), Plus(Times(Dot(u, u), Cross(w, uw)), Times(Dot(w, w), Cross(uw, u)))));
  const QelVector3R n = Unit(Cross(Minus(m, s), Minus(t, m)));  // the sense of travel
  // e1 keeps the length of the radius, and e2, turned a quarter in the sense of travel, has the
  // same length. Cosine and sine can then be applied to them directly, without a separate radius.
  const QelVector3R e1 = Minus(s, c);
  const QelVector3R e2 = Cross(n, e1);
  // Angle from s in the sense of travel, moved into 0 to 2 pi so that it grows along the arc from
  // s over m to t.
  auto angle = [&](const QelVector3R& q) {
    const QelVector3R d = Minus(q, c);
    const double phi = std::atan2(Dot(e2, d), Dot(e1, d));
    return phi < 0.0 ? phi + 2.0 * std::numbers::pi : phi;
  };
  const double pp = angle(p), pm = angle(m), pt = angle(t);
  // Both ends are excluded: at m or at t itself the function returns false and leaves middle
  // unwritten.
  if (!(pp > pm && pp < pt)) return false;
  // In the half circle above, with p at 135 degrees and t at 180, the middle lies at 157.5
  // degrees.
  const double half = (pp + pt) / 2.0;
  *middle = Plus(c, Plus(Times(std::cos(half), e1), Times(std::sin(half), e2)));
  return true;
}

// Takes the first four bytes as they lie in memory, so which half of the double they are depends
// on the byte order. Compare uses it for an exact match of bits, without a tolerance.
std::uint32_t FirstWord(double value) {
  std::uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

}  // namespace

// Clears the whole object. An identity of 0 makes Compare report another command for any partner
// with a nonzero identity, and hasStart is 0.
AxoCommandTransitionData::AxoCommandTransitionData() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

void AxoCommandTransitionData::Assign(const AxoCommandTransitionData* source) {
  // Copying onto itself is left out because memcpy does not allow overlapping areas; a null source
  // leaves the object as it is.
  if (source == nullptr || source == this) return;
  std::memcpy(static_cast<void*>(this), source, sizeof *this);
}

std::int32_t AxoCommandTransitionData::Compare(const AxoCommandTransitionData* other) const {
  if (other == nullptr) return kAxoTransitionOtherCommand;
  // Equal identities settle the matter without a look at the contents. Since this comes before the
  // test for 0, two objects with identity 0 also count as the same.
  if (identity == other->identity) return kAxoTransitionSame;
  // The upper 32 bits decide whether it is the same command. 0x500000001 and 0x500000002 share the
  // upper value 5, so their contents are compared; 0x600000001 belongs to another command.
  if (identity == 0 || other->identity == 0 || (identity >> 32) != (other->identity >> 32))
    return kAxoTransitionOtherCommand;

  const tagInternalAxoCmbBufferCmdExtData& a = ext;
  const tagInternalAxoCmbBufferCmdExtData& b = other->ext;
  if (a.movementType != b.movementType) return kAxoTransitionChanged;
  // Only the fields that matter for the movement type are compared: two linear transitions that
  // differ in choice can still be the same.
  switch (a.movementType) {
    case AXOM_MOVEMENT_LINEAR:
      if (a.mode != b.mode) return kAxoTransitionChanged;
      break;
    case AXOM_MOVEMENT_CIRCULAR:
      if (a.mode != b.mode || a.choice != b.choice) return kAxoTransitionChanged;
      break;
    case AXOM_MOVEMENT_LINEAR_UNMIRRORED:
      if (a.choice != b.choice || FirstWord(a.rangeStart) != FirstWord(b.rangeStart) || a.mode != b.mode)
        return kAxoTransitionChanged;
      break;
    default:
      break;
  }
  // These count for each movement type. A NaN on either side makes the result changed, and so do
  // two equal infinities, because their difference is NaN.
  const bool same = Near(constraints.maxVelocity, other->constraints.maxVelocity) &&
                    Near(constraints.maxAcceleration, other->constraints.maxAcceleration) &&
                    Near(constraints.maxJerk, other->constraints.maxJerk) &&
                    transitionMode == other->transitionMode && Near(extraLimit, other->extraLimit) &&
                    Near(transitionParameter, other->transitionParameter) &&
                    Near(targetPosition, other->targetPosition) && Near(startPosition, other->startPosition) &&
                    Near(auxPoint, other->auxPoint) && mirrored == other->mirrored && blended == other->blended &&
                    blendSegment == other->blendSegment && Near(endVelocity, other->endVelocity) &&
                    Near(endAcceleration, other->endAcceleration);
  return same ? kAxoTransitionSame : kAxoTransitionChanged;
}

// Finds the middle of the arc from start to the target. The early errors return before out is
// written, and RemainingLength relies on that: it puts a fallback there first.
AXO_Result AxoCommandTransitionData::TransitionAuxBorderPosition(const double* start, double* out) const {
  if (start == nullptr || out == nullptr) return AXO_E_NULL_BORDER_ARGUMENT;
  if (ext.movementType != AXOM_MOVEMENT_CIRCULAR) return AXO_E_NOT_SUPPORTED;
  double target[3], aux[3];
  Store(targetPosition, target);
  Store(auxPoint, aux);
  // In mode 0 auxPoint lies on the arc; in mode 1 it is the centre and choice selects the arc. The
  // two library calls take target and aux in opposite order.
  switch (ext.mode) {
    case 0:
      return RML_ComputeCircleSegmentCenterPosition(3, start, aux, target, out);
    case 1:
      return RML_ComputeCircleSegmentCenterPosition2(3, start, target, aux, static_cast<std::int32_t>(ext.choice),
                                                     out);
    case 2:
      return AXO_E_NOT_SUPPORTED;
    default:
      return AXO_E_UNEXPECTED;
  }
}

// Straight distance for a linear movement. For an arc, the triangle of position, arc middle and
// target gives radius and angle. Position (1,0,0), middle (0,1,0), target (-1,0,0): a and b are
// the root of 2, c is 2, the area 1, theta pi/2, the radius 1 and the length pi.
double AxoCommandTransitionData::RemainingLength(const QelVector3R& position) const {
  if (ext.movementType == AXOM_MOVEMENT_LINEAR) return Distance(position, targetPosition);
  if (ext.movementType != AXOM_MOVEMENT_CIRCULAR) return 0.0;
  double p[3];
  Store(position, p);
  // Points that give no circle leave the middle of the chord: the three are
  // then collinear and the chord is the length.
  double m[3] = {(p[0] + targetPosition.x) / 2.0, (p[1] + targetPosition.y) / 2.0, (p[2] + targetPosition.z) / 2.0};
  QelVector3R middle;
  // Tried first, because once the position is past the aux point, an arc from it through that
  // point would run the wrong way round.
  if (!RemainingMiddle(position, &middle)) {
    TransitionAuxBorderPosition(p, m);
    middle = Load(m);
  }
  const double a = Distance(position, middle);
  const double b = Distance(targetPosition, middle);
  const double c = Distance(targetPosition, position);
  // Two of the points coincide, so there is no triangle and the cosine below could divide by 0.
  if (a < kTolerance || b < kTolerance || c < kTolerance) return 0.0;
  const double s = (a + b + c) / 2.0;
  // Heron's formula. For a nearly flat triangle rounding can push the product just below 0, and
  // fabs keeps the root from becoming NaN.
  const double area = std::sqrt(std::fabs((s - a) * s * (s - b) * (s - c)));
  // A flat triangle means a straight rest, and returning here also keeps the area out of the
  // division for the radius.
  if (area < kTolerance) return c;
  // Inscribed angle at the middle point; the arc seen from the centre spans
  // 2 (pi - theta).
  const double cosine = std::clamp((a * a + b * b - c * c) / (2.0 * a * b), -1.0, 1.0);
  // The clamp above matters here: a cosine that rounding has pushed past 1 or -1 would give NaN.
  const double theta = std::acos(cosine);
  const double radius = a * b * c / (4.0 * area);
  return 2.0 * radius * (std::numbers::pi - theta);
}

// A linear movement points from the position to the target, so the result is the zero vector once
// the target is reached. A velocity movement has no target to point at and uses the end velocity.
QelVector3R AxoCommandTransitionData::TransitionDirection(const QelVector3R& position) const {
  switch (ext.movementType) {
    case AXOM_MOVEMENT_LINEAR:
      return Unit(qel::math::QelVector3R_subtract(targetPosition, position));
    case AXOM_MOVEMENT_VELOCITY:
      return Unit(endVelocity);
    case AXOM_MOVEMENT_CIRCULAR:
      break;
    default:
      return kZero;
  }
  // The tangent at the target of the arc from position through its middle.
  double p[3], m[3] = {0.0, 0.0, 0.0};
  Store(position, p);
  QelVector3R middle;
  if (!RemainingMiddle(position, &middle)) {
    TransitionAuxBorderPosition(p, m);
    middle = Load(m);
  }
  // The target is passed twice: as the end of the arc and as the point where the tangent is taken.
  return calculate_helper::_CircleSegmentDirectionVectorAtPoint(position, middle, targetPosition, targetPosition);
}

// Needs the stored start, because position and target alone do not tell on which side of the aux
// point the position lies.
bool AxoCommandTransitionData::RemainingMiddle(const QelVector3R& position, QelVector3R* middle) const {
  if (ext.movementType != AXOM_MOVEMENT_CIRCULAR || ext.mode != 0 || hasStart == 0) return false;
  return MiddleFromPastAux(startPosition, auxPoint, targetPosition, position, middle);
}

// A stored start takes precedence over the argument, yet start may not be null even then. For a
// linear movement from (0,0,0) to (10,4,0) the result is (5,2,0).
AXO_Result AxoCommandTransitionData::TransitionCenterPosition(const double* start, double* out) const {
  if (start == nullptr || out == nullptr) return AXO_E_NULL_CENTRE_ARGUMENT;
  double s[3];
  if (hasStart)
    Store(startPosition, s);
  else
    std::memcpy(s, start, sizeof s);
  if (ext.movementType == AXOM_MOVEMENT_LINEAR) {
    for (int i = 0; i < 3; ++i) out[i] = (s[i] + (&targetPosition.x)[i]) / 2.0;
    return AXO_OK;
  }
  if (ext.movementType == AXOM_MOVEMENT_CIRCULAR) return TransitionAuxBorderPosition(s, out);
  return AXO_E_NOT_SUPPORTED;
}

// The result points from point towards the centre. The zero vector stands both for no curvature
// and for any failure, so a caller cannot tell them apart.
QelVector3R AxoCommandTransitionData::TransitionTargetCurvature(const double* start, const double* point) const {
  if (start == nullptr || point == nullptr || ext.movementType != AXOM_MOVEMENT_CIRCULAR) return kZero;
  double s[3], m[3], t[3], centre[3], radius = 0.0;
  if (hasStart)
    Store(startPosition, s);
  else
    std::memcpy(s, start, sizeof s);
  Store(targetPosition, t);
  if (TransitionAuxBorderPosition(start, m) != AXO_OK) return kZero;
  if (RML_ComputeCircleCenterAndRadius(3, s, m, t, centre, &radius) != AXO_OK) return kZero;
  // Turns away NaN as well as 0 before the division.
  if (!(radius > 0.0)) return kZero;
  // For a point on the circle the difference has length r, so dividing by the square leaves 1 / r:
  // a radius of 2 gives a vector of length 0.5.
  const double r2 = radius * radius;
  return {(centre[0] - point[0]) / r2, (centre[1] - point[1]) / r2, (centre[2] - point[2]) / r2};
}

AXO_Result AxoCommandTransitionData::TransitionDirectionAtPosition(const QelVector3R& start, const QelVector3R& point,
                                                                   QelVector3R* out) const {
  if (out == nullptr) return AXO_E_NULL_ARGUMENT;
  const QelVector3R s = hasStart ? startPosition : start;
  // The direction is the same all along a straight line, so point plays no part here.
  if (ext.movementType == AXOM_MOVEMENT_LINEAR) {
    *out = Unit(qel::math::QelVector3R_subtract(targetPosition, s));
    return AXO_OK;
  }
  if (ext.movementType != AXOM_MOVEMENT_CIRCULAR) return AXO_E_NOT_SUPPORTED;
  QelVector3R aux;
  // In mode 0 the aux point is already on the arc and can be used as it is. In mode 1 it is the
  // centre, so a point on the arc has to be worked out first.
  if (ext.mode == 0) {
    aux = auxPoint;
  } else if (ext.mode == 1) {
    // A failed middle point leaves the origin, as the contract allows.
    double sp[3], tp[3], centre[3], middle[3] = {0.0, 0.0, 0.0};
    Store(s, sp);
    Store(targetPosition, tp);
    Store(auxPoint, centre);
    RML_ComputeCircleSegmentCenterPosition2(3, sp, tp, centre, static_cast<std::int32_t>(ext.choice), middle);
    aux = Load(middle);
  } else {
    return AXO_E_NOT_SUPPORTED;
  }
  *out = calculate_helper::_CircleSegmentDirectionVectorAtPoint(s, aux, targetPosition, point);
  return AXO_OK;
}
