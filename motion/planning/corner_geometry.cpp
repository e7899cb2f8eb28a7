// Geometry of one corner: screening, dispatch, straight corners, the smooth
// joint and the geometry tools.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "motion_engine/planning/rml_geometry.h"
#include "planning/calculate_helper.h"
#include "planning/corner_math.h"
#include "planning/path_data_processor.h"

using namespace corner;

namespace {

// Whether a and b (plane frame) lie on one line: the sine of their angle
// decides, so an arc through points a few hundredths apart still counts.
bool OnOneLine(const V3& a, const V3& b) { return !(std::fabs(Cross2(a, b)) > 1e-9 * Len2D(a) * Len2D(b)); }

// Cap of the shrinking loop of the smooth joint: 0.9^400 makes any cut
// vanish, so reaching it means the construction does not converge.
constexpr int kMaxShrinkSteps = 400;

// The shortened incoming segment: M up to tIn. A shortened arc whose aux
// point was cut away gets the middle of what is left, so that the record
// still describes the arc that is executed.
Target MakeA(const Target& mid, const V3& start, const V3& tIn, bool plain) {
  // Copying mid keeps its movement type and tag, which the shortened segment still needs.
  Target a = mid;
  a.processed = true;
  Store(a.startPoint, start);
  Store(a.position, tIn);
  if (IsCircular(mid)) {
    Store(a.auxPoint, AuxOfPart(start, Load(mid.auxPoint), Load(mid.position), start, tIn));
  }
  // `plain` is true for straight corners, which come through AppendConnectingArc with copyTag set;
  // circular corners and the smooth joint keep the reserved values of mid.
  if (plain) std::fill(a.reserved, a.reserved + 3, 0.0);
  return a;
}

// AppendConnectingArc refuses both Beyond and Off, but in the outside mode Beyond is reported as a
// distance problem instead of a bad construction.
enum class Place { On, Beyond, Off };

// Where x lies relative to the segment start -> seg, within tol: on it, on
// its line or circle but past an end, or off both.
Place WhereOnSegment(const V3& start, const Target& seg, const V3& x, double tol) {
  const V3 end = Load(seg.position);
  // The end points are accepted first, so a tangent point that rounding puts just past an end
  // still counts as on the segment.
  if (Len2D(x - start) <= tol || Len2D(x - end) <= tol) return Place::On;
  if (IsCircular(seg)) {
    const V3 aux = Load(seg.auxPoint);
    const Circle c = CircleOfArc(start, aux, end);
    if (!c.ok || std::fabs(Len2D(x - c.centre) - c.radius) > tol) return Place::Off;
    return OnArc(start, aux, end, x) ? Place::On : Place::Beyond;
  }
  const V3 d = Flat(end - start);
  const double len = Len2D(d);
  // A segment without planar length has no direction to project on, and dividing by len would
  // fail.
  if (len < 1e-12) return Place::Off;
  const V3 u = d * (1.0 / len);
  const double along = Flat(x - start).dot(u);
  if (std::fabs(Cross2(u, Flat(x - start))) > tol) return Place::Off;
  // For a segment from (0,0) to (10,0), x = (12,0) gives along = 12 and is Beyond, while x = (5,1)
  // has already been found Off.
  return along >= -tol && along <= len + tol ? Place::On : Place::Beyond;
}

}  // namespace

double Heuristic_Epsilon(double r, double eps) {
  const double m = (0.1 * r <= eps) ? 0.1 * r : eps;
  return std::sqrt(2.0 * r * m);
}

namespace OptimizeCircular_Helper {

QelVector3R PointOnLineAtDistance(const QelVector3R& qa, const QelVector3R& qb, const QelVector3R& qp,
                                  const double& d) {
  // Goes d from p towards a if that stretch is long enough, otherwise towards b, so the same call
  // serves a segment ending at p and one starting there. From (0,0) to (10,0) with d = 2, p =
  // (10,0) has t = 1 and gives (8,0); p = (0,0) has t = 0 and gives (2,0).
  const V3 a = ToV3(qa), b = ToV3(qb), p = Flat(ToV3(qp));
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t = 0.0;
  // Dividing by the larger of the two spans keeps t accurate on lines nearly parallel to an axis.
  // If both spans are zero, t stays 0.
  if (std::fabs(dx) <= std::fabs(dy)) {
    if (dy != 0.0) t = (p.y - a.y) / dy;
  } else {
    t = (p.x - a.x) / dx;
  }
  const double len = Len2D(a - b);
  const auto towards = [&](const V3& target) {
    const V3 dir = Flat(target) - p;
    const double l = Len2D(dir);
    return l > 0.0 ? ToQ(p + dir * (d / l)) : ToQ(p);
  };
  if (d <= t * len) return towards(a);
  if (d <= (1.0 - t) * len) return towards(b);
  // Neither side is long enough, so the end farther from p is returned; the distance is then
  // shorter than d.
  return t <= 0.5 ? qb : qa;
}

QelVector3R PointOnArcAtDistance(const QelVector3R& start, const QelVector3R& aux, const QelVector3R& end,
                                 const QelVector3R& centre, const double& radius, const QelVector3R& p,
                                 const double& d) {
  // Relative to the centre, the common chord of the circles (0, R) and
  // (q, d) is X . q = k.
  const V3 c = Flat(ToV3(centre));
  const V3 q = Flat(ToV3(p)) - c;
  const double q2 = Length2Of(q);
  // With p at the centre, the points at distance d are either none or the whole circle, so there
  // is no single answer.
  if (!(q2 > 1e-24)) return ToQ(NaNPoint());
  // Follows from |X|^2 = R^2 and |X - q|^2 = d^2. For R = 10, p on the circle and d = 2, k is 98
  // and disc 396: the point lies 0.2 inwards and 1.99 sideways from p, which is 2 away.
  const double k = 0.5 * (q2 + radius * radius - d * d);
  double disc = radius * radius * q2 - k * k;
  // A slightly negative value is rounding at a point of contact and is set to zero below; beyond
  // that the circles do not meet, and NaN tells the caller so.
  if (disc < -1e-8) return ToQ(NaNPoint());
  if (disc < 0.0) disc = 0.0;
  const V3 base = q * (k / q2);
  const V3 across = V3{-q.y, q.x, 0.0} * (std::sqrt(disc) / q2);
  const V3 first = c + base + across;
  // The circles cross on both sides of p, and the arc decides which crossing is meant. The second
  // one is returned without a test of its own, so the result alone does not prove that the point
  // is on the arc; AppendConnectingArc checks that again.
  if (disc <= 1e-8 || OnArc(Flat(ToV3(start)), Flat(ToV3(aux)), Flat(ToV3(end)), first)) return ToQ(first);
  return ToQ(c + base - across);
}

QelVector3R ArcTangency(const QelVector3R& centre, const double& radius, const QelVector3R& p) {
  const V3 c = Flat(ToV3(centre));
  const V3 d = Flat(ToV3(p)) - c;
  const double l = Len2D(d);
  if (!(l > 0.0)) return ToQ(NaNPoint());
  // The radius may carry a sign for the kind of contact, but the point lies on the ray from the
  // centre through p at its absolute value.
  return ToQ(c + d * (std::fabs(radius) / l));
}

}  // namespace OptimizeCircular_Helper

using namespace OptimizeCircular_Helper;

void CPathDataProcessor::PassThrough(const Target& mid) { results_.push_back(mid); }

// Common last step of the corner constructions: it tests the finished arc against both segments
// and then appends the shortened incoming segment and the arc. The checks all come before the
// first push_back, so a refused corner leaves results_ as it was.
AXO_Result CPathDataProcessor::AppendConnectingArc(const QelVector3R& qStart, const Target& mid, const Target& end,
                                                   const QelVector3R& qIn, const QelVector3R& qOut,
                                                   const QelVector3R& qAux, const QelVector3R& qCentre,
                                                   double radius, bool copyTag) {
  const V3 start = ToV3(qStart), m = Load(mid.position);
  const V3 tIn = ToV3(qIn), tOut = ToV3(qOut), aux = ToV3(qAux), f = ToV3(qCentre);
  // The geometry tools report failure as NaN. It must be caught here, because the comparisons
  // below are false for NaN and would let it through.
  if (!Finite(tIn) || !Finite(tOut) || !Finite(aux) || !Finite(f) || !std::isfinite(radius)) return kBends;
  // The arc must really join the segments: its points on its circle, the
  // tangent points on their segments and the radius there across the path.
  const double tol = 1e-6 * std::max(1.0, radius);
  for (const V3& x : {tIn, tOut, aux}) {
    if (std::fabs(Len2D(x - f) - radius) > tol) return kBends;
  }
  // Inside the neighbourhood nothing may be cut beyond the corner distance.
  if (optimizationType_ == AXOM_OPTIMIZATION_INSIDE) {
    // The slack lets a tangent point placed exactly at the corner distance pass in spite of
    // rounding.
    const double reach = cornerDistance_ * (1.0 + 1e-9) + 1e-9;
    if (Len2D(tIn - m) > reach || Len2D(tOut - m) > reach) return kZeroDistance;
  }
  const Place in = WhereOnSegment(start, mid, tIn, tol), out = WhereOnSegment(m, end, tOut, tol);
  if (in == Place::Off || out == Place::Off) return kBends;
  // A connecting arc that passes the corner at the corner distance but needs
  // more than a segment: the corner is too close to its neighbours.
  if (in == Place::Beyond || out == Place::Beyond) {
    return optimizationType_ == AXOM_OPTIMIZATION_OUTSIDE ? kBadDistance : kBends;
  }
  const V3 dirIn = SegmentDirection(start, mid, tIn), dirOut = SegmentDirection(m, end, tOut);
  // The radius at a tangent point must be perpendicular to the direction of travel, otherwise a
  // kink would remain. Both factors have unit length in the plane, so the product is the cosine of
  // the angle between them.
  if (std::fabs(Unit(Flat(tIn - f)).dot(Flat(dirIn))) > 1e-6) return kBends;
  if (std::fabs(Unit(Flat(tOut - f)).dot(Flat(dirOut))) > 1e-6) return kBends;
  results_.push_back(MakeA(mid, start, tIn, copyTag));
  Target b{};
  b.processed = true;
  b.movementType = AXOM_MOVEMENT_CIRCULAR;
  Store(b.startPoint, tIn);
  Store(b.position, tOut);
  Store(b.auxPoint, aux);
  // The arc of a straight corner takes over the tag of the corner's target; for the other corners
  // it stays 0 from the initialisation.
  if (copyTag) b.tag = mid.tag;
  results_.push_back(b);
  return kOk;
}

// The first value tells the caller to stop and pass the target through, the second is the code to
// return. A stop with kOk means that there is nothing to round, which is no error.
std::pair<bool, AXO_Result> CPathDataProcessor::Validate3PointsForOptimization(const QelVector3R& qs,
                                                                               const Target& mid,
                                                                               const Target& end) const {
  const double cd = cornerDistance_, eps = epsilon_;
  if (std::fabs(cd) < 1e-8 || std::fabs(eps) < 1e-8) return {true, kZeroDistance};
  const V3 s = ToV3(qs), m = Load(mid.position), e = Load(end.position);
  const double l1 = (m - s).length(), l2 = (e - m).length();
  // A repeated point makes no corner. Leaving here also keeps zero-length segments away from the
  // direction computations below.
  if (l1 < 1e-8 || l2 < 1e-8) return {true, kOk};
  // Segments of 10 and 4 allow at most 2, so a corner distance of 3 with an epsilon of 2.5 is
  // refused. The inside mode needs no such test, as its straight and smooth cuts are limited by
  // the segment lengths.
  if (optimizationType_ == AXOM_OPTIMIZATION_OUTSIDE && std::min(cd, eps) > 0.5 * std::min(l1, l2)) {
    return {true, kBadDistance};
  }
  if (IsCircular(mid) && OnOneLine(Load(mid.auxPoint) - s, m - s)) return {true, kCollinearAux};
  const auto known = [](const Target& t) { return IsStraight(t) || IsCircular(t); };
  if (!known(mid) && !known(end)) return {true, kBadTypes};
  if (IsCircular(end)) {
    if (OnOneLine(Load(end.auxPoint) - m, e - m)) return {true, kCollinearAux};
    if (IsCircular(mid)) {
      const Circle c1 = CircleOfArc(s, Load(mid.auxPoint), m), c2 = CircleOfArc(m, Load(end.auxPoint), e);
      // Both arcs pass through M, so equal centres mean equal radii: the path stays on one circle
      // and has no corner.
      if (c1.ok && c2.ok && Len2D(c1.centre - c2.centre) < 1e-8) return {true, kOk};
    }
  }
  if (IsStraight(mid) && IsStraight(end)) {
    const V3 u = Unit(m - s), v = Unit(e - m);
    const V3 d = u - v;
    // For a path along x, a turn of 5 degrees changes y by 0.087 and is left alone, while 6
    // degrees gives 0.105 and is rounded.
    if (std::fabs(d.x) < 0.1 && std::fabs(d.y) < 0.1 && std::fabs(d.z) < 0.1) return {true, kOk};
    // Opposite directions put both segments on the same line, and no circle of finite size touches
    // it at two points.
    if (std::fabs(u.dot(v) + 1.0) < 1e-8) return {true, kTurnsBack};
  }
  return {false, kOk};
}

AXO_Result CPathDataProcessor::Optimize3PointsSegment(const QelVector3R& qs, const Target& mid,
                                                      const Target& end) {
  const auto [stop, code] = Validate3PointsForOptimization(qs, mid, end);
  if (stop) {
    PassThrough(mid);
    return code;
  }
  if (optimizationType_ != AXOM_OPTIMIZATION_INSIDE && optimizationType_ != AXOM_OPTIMIZATION_OUTSIDE) {
    return kUnsupported;
  }
  const bool inside = optimizationType_ == AXOM_OPTIMIZATION_INSIDE;
  const V3 s = ToV3(qs), m = Load(mid.position);
  const V3 d = SegmentDirection(s, mid, m) - SegmentDirection(m, end, m);
  // Uses the same threshold as the validation, but with the arcs' directions at M. Two straights
  // this closely aligned were already passed through there, so the smooth joint mainly serves
  // corners with an arc.
  const bool corner = std::fabs(d.x) >= 0.1 || std::fabs(d.y) >= 0.1 || std::fabs(d.z) >= 0.1;
  if (!corner) {
    return inside ? Optimize3Points_SmoothSegment_InsideNeighborhood(qs, mid, end, cornerDistance_, epsilon_)
                  : Optimize3Points_SmoothSegment_OutsideNeighborhood(qs, mid, end, cornerDistance_, epsilon_);
  }
  if (IsStraight(mid) && IsStraight(end)) {
    return inside ? Optimize3Points_Linear_Linear_InsideNeighborhood(qs, mid, end)
                  : Optimize3Points_Linear_Linear_OutsideNeighborhood(qs, mid, end);
  }
  if (IsCircular(mid) && IsCircular(end)) {
    return inside ? Optimize3Points_Circular_Circular_InsideNeighborhood(qs, mid, end)
                  : Optimize3Points_Circular_Circular_OutsideNeighborhood(qs, mid, end);
  }
  return inside ? Optimize3Points_Linear_Circular_InsideNeighborhood(qs, mid, end)
                : Optimize3Points_Linear_Circular_OutsideNeighborhood(qs, mid, end);
}

namespace {

// Centre of the arc tangent to the lines M + a t and M + b t at tIn and tOut,
// solved in the XY plane of the plane frame.
bool StraightCornerCentre(const V3& a, const V3& b, const V3& tIn, const V3& tOut, V3& centre) {
  const double det = Cross2(a, b);
  // The determinant is compared with the product of the leg lengths, so the test depends on the
  // angle and not on the size. The tiny lower bound makes legs of zero length fail as well.
  if (std::fabs(det) < 1e-8 * std::max(1e-300, Len2D(a) * Len2D(b))) return false;
  // The centre F satisfies a . F = a . tIn and b . F = b . tOut, solved by Cramer's rule. With M
  // at the origin, a = (-10,0), b = (0,10) and a cut of 2, both right sides are 20 and det is
  // -100, which gives (-2,2).
  const double r1 = a.x * tIn.x + a.y * tIn.y, r2 = b.x * tOut.x + b.y * tOut.y;
  centre = {(r1 * b.y - r2 * a.y) / det, (a.x * r2 - b.x * r1) / det, 0.0};
  return Finite(centre);
}

// Both legs point away from M, so theta near pi means straight on and theta near 0 means turning
// back. For either, and for a missing leg, the result is false and the callers pass the corner
// through.
bool MeasureStraightCorner(const QelVector3R& qs, const Target& mid, const Target& end, StraightCorner& k) {
  k.m = Load(mid.position);
  k.a = ToV3(qs) - k.m;
  k.b = Load(end.position) - k.m;
  k.l1 = k.a.length();
  k.l2 = k.b.length();
  if (std::fabs(k.l1 * k.l2) < 1e-8) return false;
  // Rounding can push the cosine just past 1 or -1, where acos would return NaN.
  k.theta = std::acos(std::clamp(k.a.dot(k.b) / (k.l1 * k.l2), -1.0, 1.0));
  return !(k.theta < 1e-8 || std::fabs(k.theta - std::numbers::pi) < 1e-8);
}

}  // namespace

// Both straight cases end alike: the tangent points `cut` from the corner on
// each leg, the centre where the perpendiculars there meet, and the aux point
// where the arc comes nearest to the corner.
AXO_Result CPathDataProcessor::JoinStraightCorner(const QelVector3R& qs, const Target& mid, const Target& end,
                                                  const StraightCorner& k, double cut) {
  const V3 tIn = k.m + k.a * (cut / k.l1), tOut = k.m + k.b * (cut / k.l2);
  if (k.a.cross(k.b).length() < 1e-8) return kTurnsBack;
  V3 c;
  if (!StraightCornerCentre(k.a, k.b, Flat(tIn), Flat(tOut), c)) return kTurnsBack;
  // The cut is measured in space but the centre is solved in XY. Legs of different slope would
  // have unequal cuts in the plane, and no circle touches both at such points.
  if (std::fabs((tIn - k.m).length() - (tOut - k.m).length()) >= 1e-8 ||
      !calculate_helper::_IsDistanceToPointEqual(ToQ(Flat(tIn)), ToQ(Flat(tOut)), ToQ(c))) {
    return kBends;
  }
  const double r = Len2D(c - tIn);
  const V3 mc = Flat(c - k.m);
  const double dist = Len2D(mc);
  // Goes from M towards the centre and stops r short of it. For a right angle and a cut of 2, the
  // centre is 2.83 away and r is 2, so aux lies 0.83 from M.
  const V3 aux = Flat(k.m) + mc * ((dist - r) / dist);
  return AppendConnectingArc(qs, mid, end, ToQ(Flat(tIn)), ToQ(Flat(tOut)), ToQ(aux), ToQ(c), r, true);
}

AXO_Result CPathDataProcessor::Optimize3Points_Linear_Linear_InsideNeighborhood(const QelVector3R& qs,
                                                                                const Target& mid,
                                                                                const Target& end) {
  StraightCorner k;
  if (!MeasureStraightCorner(qs, mid, end, k)) {
    PassThrough(mid);
    return kOk;
  }
  // A segment gives up at most a third as the outgoing one and at most half as the incoming one of
  // the next corner, 5/6 together, so the two cuts cannot overlap. Legs of 10 with a corner
  // distance of 5 are cut by 3.33.
  return JoinStraightCorner(qs, mid, end, k, std::min({k.l2 / 3.0, k.l1 / 2.0, cornerDistance_}));
}

AXO_Result CPathDataProcessor::Optimize3Points_Linear_Linear_OutsideNeighborhood(const QelVector3R& qs,
                                                                                 const Target& mid,
                                                                                 const Target& end) {
  StraightCorner k;
  if (!MeasureStraightCorner(qs, mid, end, k)) {
    PassThrough(mid);
    return kOk;
  }
  // The arc passes the corner at e: its centre lies on the bisector e + r
  // from the corner.
  const double e = cornerDistance_, s = e * std::sin(k.theta / 2.0);
  // When the legs are nearly in line, s approaches e and the radius below would grow without
  // limit.
  if (std::fabs(e - s) < 1e-8) {
    PassThrough(mid);
    return kOk;
  }
  // Solves r = (e + r) sin(theta / 2), the condition that a circle centred e + r from M touches
  // both legs. For a right angle and e = 1, s is 0.707 and r is 2.414; the tangent length t is
  // then 2.414 too.
  const double r = e * s / (e - s);
  const double t = std::sqrt((e + r) * (e + r) - r * r);
  // The tangent points must lie on the legs. Shrinking the cut instead would change the distance
  // at which the arc passes the corner.
  if (t > k.l1 || t > k.l2) return kBadDistance;
  return JoinStraightCorner(qs, mid, end, k, t);
}

AXO_Result CPathDataProcessor::Optimize3Points_SmoothSegment_InsideNeighborhood(const QelVector3R& qs,
                                                                                const Target& mid,
                                                                                const Target& end,
                                                                                double cornerDistance,
                                                                                double epsilon) {
  // The joint becomes two targets, one ending before M and one ending behind it. They are appended
  // after the computation has succeeded, so a failure adds nothing.
  Target a, b;
  const AXO_Result code = ComputeSplineSmooth(qs, mid, end, cornerDistance, epsilon, a, b);
  if (code != kOk) return code;
  results_.push_back(a);
  results_.push_back(b);
  return kOk;
}

AXO_Result CPathDataProcessor::Optimize3Points_SmoothSegment_OutsideNeighborhood(const QelVector3R& qs,
                                                                                 const Target& mid,
                                                                                 const Target& end,
                                                                                 double cornerDistance,
                                                                                 double epsilon) {
  if (IsStraight(mid) && IsStraight(end)) {
    return Optimize3Points_SmoothSegment_InsideNeighborhood(qs, mid, end, cornerDistance, epsilon);
  }
  const V3 s = ToV3(qs), m = Load(mid.position), e = Load(end.position);
  double r = 0.0;
  if (IsCircular(mid)) {
    const Circle c1 = CircleOfArc(s, Load(mid.auxPoint), m);
    if (!c1.ok) return kBends;
    r = c1.radius;
    if (IsCircular(end)) {
      const Circle c2 = CircleOfArc(m, Load(end.auxPoint), e);
      if (!c2.ok) return kBends;
      // The tighter arc sets the scale, since it departs from its tangent sooner.
      r = std::min(r, c2.radius);
    }
  } else if (IsCircular(end)) {
    const Circle c2 = CircleOfArc(m, Load(end.auxPoint), e);
    if (!c2.ok) return kBends;
    r = c2.radius;
  } else {
    return kBadTypes;
  }
  // These are first guesses for the cuts: the incoming one is derived from the corner distance,
  // the outgoing one from epsilon.
  double dIn = Heuristic_Epsilon(r, cornerDistance), dOut = Heuristic_Epsilon(r, epsilon);
  const double limit = std::min(cornerDistance, epsilon);
  Target a, b;
  for (int step = 0;; ++step) {
    if (step == kMaxShrinkSteps) return kBends;
    // Each pass rebuilds a and b from mid and end and updates optimizedCornerDistance_, which
    // decides whether to go on. The reduction below affects the next pass alone, so the targets
    // appended are those of the pass that met the limit.
    const AXO_Result code = ComputeSplineSmooth(qs, mid, end, dIn, dOut, a, b);
    if (code != kOk) return code;
    // Must come before the loop's exit test: NaN > limit is false, so a failed construction would
    // otherwise be accepted.
    if (!std::isfinite(optimizedCornerDistance_)) return kBends;
    dIn *= 0.9;
    dOut *= 0.9;
    if (!(optimizedCornerDistance_ > limit)) break;
  }
  results_.push_back(a);
  results_.push_back(b);
  return kOk;
}

// Fills a with the incoming segment cut short before M and b with the piece from M onwards, and
// leaves its estimate of the deviation in optimizedCornerDistance_. It does not touch results_,
// which lets the outside case call it repeatedly.
AXO_Result CPathDataProcessor::ComputeSplineSmooth(const QelVector3R& qs, const Target& mid, const Target& end,
                                                   double dIn, double dOut, Target& a, Target& b) {
  const V3 s = ToV3(qs), m = Load(mid.position), e = Load(end.position);
  a = mid;
  a.processed = true;
  Store(a.startPoint, s);
  b = Target{};
  b.processed = true;
  Store(b.startPoint, m);

  const double l1 = (m - s).length();
  // At most a quarter of the distance between the segment's ends is cut, so a segment of length 10
  // loses no more than 2.5 here.
  const double in = (l1 / 4.0 <= dIn) ? l1 / 4.0 : dIn;
  if (IsCircular(mid)) {
    const QelVector3R aux = ToQ(Load(mid.auxPoint));
    const Circle c1 = CircleOfArc(s, ToV3(aux), m);
    if (!c1.ok) return kBends;
    const V3 tIn = ToV3(PointOnArcAtDistance(qs, aux, ToQ(m), ToQ(c1.centre), c1.radius, ToQ(m), in));
    a = MakeA(mid, s, tIn, false);
  } else if (IsStraight(mid)) {
    a = MakeA(mid, s, ToV3(PointOnLineAtDistance(qs, ToQ(m), ToQ(m), in)), false);
  } else {
    return kSmoothTypes;
  }

  const double l2 = (e - m).length();
  const double out = (l2 / 4.0 <= dOut) ? l2 / 4.0 : dOut;
  // Share of the outgoing cut in the whole joint, used to weight the deviation below; 1 before and
  // 3 behind M give 0.75. Two cuts of zero would otherwise divide by zero.
  const double ratio = (in + out) > 0.0 ? out / (in + out) : 0.0;
  const V3 tIn = Load(a.position);
  if (IsCircular(end)) {
    const QelVector3R aux = ToQ(Load(end.auxPoint));
    const Circle c2 = CircleOfArc(m, ToV3(aux), e);
    if (!c2.ok) return kBends;
    b.movementType = AXOM_MOVEMENT_CIRCULAR_UNMIRRORED;
    const V3 half = ToV3(PointOnArcAtDistance(ToQ(m), aux, ToQ(e), ToQ(c2.centre), c2.radius, ToQ(m), out / 2.0));
    const V3 tOut = ToV3(PointOnArcAtDistance(ToQ(m), aux, ToQ(e), ToQ(c2.centre), c2.radius, ToQ(m), out));
    Store(b.position, tOut);
    Store(b.auxPoint, half);
    const double p0[3] = {m.x, m.y, 0.0}, p1[3] = {half.x, half.y, 0.0}, p2[3] = {tOut.x, tOut.y, 0.0};
    double middle[3];
    // A piece too short for a circle keeps the point halfway, which lies on
    // the arc as well.
    if (Finite(half) && Finite(tOut) && RML_ComputeCircleSegmentCenterPosition(2, p0, p1, p2, middle) == 0) {
      // The point `half` lies at half the straight distance from M, which is not exactly the
      // middle of the arc, so the computed middle replaces it where there is one.
      Store(b.auxPoint, V3{middle[0], middle[1], 0.0});
    }
    // The distance of tIn from the outgoing circle, scaled to the position of M within the joint,
    // estimates how far the joint passes from the corner.
    optimizedCornerDistance_ = std::fabs(c2.radius - Len2D(tIn - c2.centre)) * ratio;
  } else if (IsStraight(end)) {
    b.movementType = AXOM_MOVEMENT_LINEAR_UNMIRRORED;
    const V3 half = ToV3(PointOnLineAtDistance(ToQ(m), ToQ(e), ToQ(m), out / 2.0));
    const V3 tOut = ToV3(PointOnLineAtDistance(ToQ(m), ToQ(e), ToQ(m), out));
    Store(b.auxPoint, half);
    Store(b.position, tOut);
    const V3 dir = Unit(Flat(tOut - half));
    // The same estimate with the outgoing line in place of the circle: if tIn is 0.2 off that line
    // and both cuts are equal, the deviation is 0.1.
    optimizedCornerDistance_ = ratio * std::fabs(Cross2(dir, Flat(tIn - half)));
  } else {
    return kSmoothTypes;
  }
  return kOk;
}
