// Corners at which at least one segment is an arc, and the circles that touch
// three circles.
#include <algorithm>
#include <cmath>

#include "planning/corner_math.h"
#include "planning/path_data_processor.h"

using namespace corner;
using namespace OptimizeCircular_Helper;

namespace {

// Tolerance under which a discriminant b^2 - 4ac counts as zero: 1e-8 for
// small coefficients, relative to the terms for large ones, whose rounding
// alone exceeds 1e-8 (and differs between machines that fuse multiply-adds).
double DiscriminantZero(double b, double ac) { return 1e-8 * std::max({1.0, b * b, std::fabs(4.0 * ac)}); }

}  // namespace

namespace OptimizeCircular_Helper {

AXO_Result Trilateration(const QelVector3R& qc1, const double& r1, const QelVector3R& qc2, const double& r2,
                         const QelVector3R& qc3, const double& r3, QelVector3R& p1, double& rho1, QelVector3R& p2,
                         double& rho2) {
  p1 = p2 = QelVector3R{0.0, 0.0, 0.0};
  rho1 = rho2 = 0.0;
  const V3 c3 = Flat(ToV3(qc3));
  const V3 a1 = Flat(ToV3(qc1)) - c3, a2 = Flat(ToV3(qc2)) - c3;
  // Relative to c3 (q = p - c3): |q|^2 = (rho + r3)^2 and, subtracting that
  // from the other two conditions, q . ai = ki + mi rho.
  const double k1 = 0.5 * (Length2Of(a1) - r1 * r1 + r3 * r3), m1 = r3 - r1;
  const double k2 = 0.5 * (Length2Of(a2) - r2 * r2 + r3 * r3), m2 = r3 - r2;
  const double det = Cross2(a1, a2);
  if (std::fabs(det) >= 1e-8) {
    // q = u + v rho, put into |q|^2 = (rho + r3)^2.
    const V3 u{(k1 * a2.y - k2 * a1.y) / det, (a1.x * k2 - a2.x * k1) / det, 0.0};
    const V3 v{(m1 * a2.y - m2 * a1.y) / det, (a1.x * m2 - a2.x * m1) / det, 0.0};
    const double a = Length2Of(v) - 1.0, b = 2.0 * (u.dot(v) - r3), c = Length2Of(u) - r3 * r3;
    if (std::fabs(a) < 1e-8) {
      if (std::fabs(b) < 1e-12) return kNoSolution;
      rho1 = rho2 = -c / b;
    } else {
      const double disc = b * b - 4.0 * a * c;
      const double zero = DiscriminantZero(b, a * c);
      if (disc < -zero) return kNoSolution;
      if (std::fabs(disc) <= zero) {
        rho1 = rho2 = -b / (2.0 * a);
      } else {
        rho1 = (std::sqrt(disc) - b) / (2.0 * a);
        rho2 = (-std::sqrt(disc) - b) / (2.0 * a);
      }
    }
    if (!std::isfinite(rho1) || !std::isfinite(rho2)) return kNoSolution;
    p1 = ToQ(c3 + u + v * rho1);
    p2 = ToQ(c3 + u + v * rho2);
    return kOk;
  }
  // Centres on one line: along it (e) the two conditions fix the position
  // and the radius; across it (f) the first condition gives two mirror images.
  const V3 longer = Length2Of(a1) >= Length2Of(a2) ? a1 : a2;
  const double len = Len2D(longer);
  if (len < 1e-12) return kNoSolution;
  const V3 e = longer * (1.0 / len), f{-e.y, e.x, 0.0};
  const double e1 = a1.dot(e), e2 = a2.dot(e);
  const double det2 = m1 * e2 - e1 * m2;
  if (std::fabs(det2) < 1e-8) return kNoSolution;
  const double s = (m1 * k2 - k1 * m2) / det2;
  const double rho = (e1 * k2 - e2 * k1) / det2;
  const double t2 = (rho + r3) * (rho + r3) - s * s;
  if (t2 < -1e-8 || !std::isfinite(t2)) return kNoSolution;
  const double t = std::sqrt(std::max(0.0, t2));
  p1 = ToQ(c3 + e * s + f * t);
  p2 = ToQ(c3 + e * s - f * t);
  rho1 = rho2 = rho;
  return kOk;
}

}  // namespace OptimizeCircular_Helper

namespace {

// The straight and the circular segment of a mixed corner.
struct LineAndArc {
  V3 ls, le;           // line from ls to le
  V3 as, aa, ae;       // arc from as through aa to ae
  Circle circle;
  bool arcFirst;       // the incoming segment is the arc
};

LineAndArc Split(const V3& s, const Target& mid, const Target& end) {
  LineAndArc g;
  const V3 m = Flat(Load(mid.position));
  g.arcFirst = IsCircular(mid);
  if (g.arcFirst) {
    g.ls = m;
    g.le = Flat(Load(end.position));
    g.as = Flat(s);
    g.aa = Flat(Load(mid.auxPoint));
    g.ae = m;
  } else {
    g.ls = Flat(s);
    g.le = m;
    g.as = m;
    g.aa = Flat(Load(end.auxPoint));
    g.ae = Flat(Load(end.position));
  }
  g.circle = CircleOfArc(g.as, g.aa, g.ae);
  return g;
}

double Sign(double x) { return x < 0.0 ? -1.0 : 1.0; }

// Turning sense of the corner: +1 when the path turns left at M.
double TurnSense(const V3& s, const Target& mid, const Target& end) {
  const V3 m = Load(mid.position);
  return Sign(Cross2(SegmentDirection(s, mid, m), SegmentDirection(m, end, m)));
}

}  // namespace

AXO_Result CPathDataProcessor::Optimize3Points_Linear_Circular_InsideNeighborhood(const QelVector3R& qs,
                                                                                  const Target& mid,
                                                                                  const Target& end) {
  if (mid.movementType == end.movementType) return kNotLineAndArc;
  if (!IsCircular(mid) && !IsCircular(end)) return kNotLineAndArc;
  const V3 m = Flat(Load(mid.position));
  const LineAndArc g = Split(ToV3(qs), mid, end);
  if (!g.circle.ok) return kBends;
  const V3 c = g.circle.centre;
  const double radius = g.circle.radius, cd = cornerDistance_;
  const V3 u = Unit(g.le - g.ls);
  if (Length2Of(u) == 0.0) return kNoExtent;
  const V3 left{-u.y, u.x, 0.0};
  const QelVector3R qls = ToQ(g.ls), qle = ToQ(g.le), qm = ToQ(m);

  // The line meets the arc's circle at M and once more: on the segment, on
  // its extension beyond the corner, or, for a line shorter than the chord,
  // on its extension behind its far end (the blend exists there too).
  const double h = std::fabs(Cross2(u, c - g.ls));
  const double chord = 2.0 * std::sqrt(std::max(0.0, radius * radius - h * h));
  const auto onCircle = [&](const V3& q) { return std::fabs(Len2D(q - c) - radius) <= 0.0001; };
  if (!onCircle(ToV3(PointOnLineAtDistance(qls, qle, qm, chord))) && !onCircle(m + u * chord) &&
      !onCircle(m - u * chord)) {
    return kNoSecondCrossing;
  }

  // The connecting circle turns with the corner; it touches the arc's circle
  // from inside when both turn the same way, else from outside.
  const double turn = TurnSense(ToV3(qs), mid, end);
  const double arcSense = Sign(Cross2(g.aa - g.as, g.ae - g.as));
  const bool sameSense = turn == arcSense;
  const auto arcContact = [&](const V3& f, double rho) {
    const V3 dir = Unit(f - c);
    if (!sameSense) return c + dir * radius;
    const V3 near = c + dir * radius, far = c - dir * radius;
    return std::fabs(Len2D(near - f) - rho) <= std::fabs(Len2D(far - f) - rho) ? near : far;
  };

  V3 tLine, tArc, f;
  double rho = 0.0;
  bool found = false;
  // First try: touch the line at the corner distance.
  V3 p = ToV3(PointOnLineAtDistance(qls, qle, qm, cd));
  if (Len2D(p - c) < 1e-8) p = ToV3(PointOnLineAtDistance(qls, qle, qm, 0.9 * cd));
  {
    const double side = (c - p).dot(left), d2 = Length2Of(c - p);
    rho = sameSense ? (radius * radius - d2) / (2.0 * (radius - turn * side))
                    : (d2 - radius * radius) / (2.0 * (radius + turn * side));
    if (std::isfinite(rho) && rho > 0.0) {
      f = p + left * (turn * rho);
      const V3 t = arcContact(f, rho);
      if (Finite(t) && OnArc(g.as, g.aa, g.ae, t) && Len2D(t - m) <= cd) {
        tLine = p;
        tArc = t;
        found = true;
      }
    }
  }
  // Otherwise touch the arc at the corner distance and fit the circle to the line.
  if (!found) {
    const V3 t = ToV3(PointOnArcAtDistance(ToQ(g.as), ToQ(g.aa), ToQ(g.ae), ToQ(c), radius, qm, cd));
    if (!Finite(t)) return kBends;
    const V3 inward = (c - t) * (1.0 / radius);
    const double ht = (t - g.ls).dot(left), across = inward.dot(left);
    rho = sameSense ? ht / (turn - across) : ht / (turn + across);
    if (!std::isfinite(rho) || !(rho > 0.0)) return kBends;
    f = sameSense ? t + inward * rho : t - inward * rho;
    tLine = f - left * (turn * rho);
    tArc = t;
    if (Len2D(tLine - m) > cd * (1.0 + 1e-9) + 1e-9) return kZeroDistance;
  }
  if (rho < 0.0001) return kBends;
  const V3 tIn = g.arcFirst ? tArc : tLine, tOut = g.arcFirst ? tLine : tArc;
  const V3 aux = f + Unit(m - f) * rho;
  return AppendConnectingArc(qs, mid, end, ToQ(tIn), ToQ(tOut), ToQ(aux), ToQ(f), rho, false);
}

AXO_Result CPathDataProcessor::Optimize3Points_Linear_Circular_OutsideNeighborhood(const QelVector3R& qs,
                                                                                   const Target& mid,
                                                                                   const Target& end) {
  if (!((IsStraight(mid) && IsCircular(end)) || (IsCircular(mid) && IsStraight(end)))) return kNotLineAndArc;
  const V3 m = Flat(Load(mid.position));
  const LineAndArc g = Split(ToV3(qs), mid, end);
  const V3 dl = g.le - g.ls;
  if (std::fabs(dl.x) < 1e-8 && std::fabs(dl.y) < 1e-8) return kNoExtent;
  if (!g.circle.ok) return kBends;
  const V3 c = g.circle.centre;
  const double radius = g.circle.radius, cd = cornerDistance_;
  // The connecting circle lies on the side to which the path turns; it
  // touches the arc's circle from inside (negative radius in the conditions
  // below) when it turns the same way as the arc, else from outside. The
  // contact kind decides the direction of travel at the tangent point.
  const double turn = TurnSense(ToV3(qs), mid, end);
  const double arcSense = Sign(Cross2(g.aa - g.as, g.ae - g.as));
  const double rs = turn == arcSense ? -radius : radius;
  const V3 u = Unit(dl);
  const V3 nrm = V3{-u.y, u.x, 0.0} * turn;

  // F = M + x u + rho nrm with |F - M| = rho + cd (x^2 = 2 rho cd + cd^2) and
  // |F - c| = |rho + rs|; the difference of the two is linear in x and rho.
  const double cx = (c - m).dot(u), cy = (c - m).dot(nrm);
  const double g0 = cx * cx + cy * cy - rs * rs;
  double x = 0.0, rho = 0.0;
  if (std::fabs(Cross2(nrm, c - m)) >= 1e-8) {
    const double k = (cd - cy - rs) / cx, off = (cd * cd + g0) / (2.0 * cx);
    const double qa = k * k, qb = 2.0 * k * off - 2.0 * cd, qc = off * off - cd * cd;
    if (qa < 1e-8) {
      if (std::fabs(qb) < 1e-12) return kNoSolution;
      rho = -qc / qb;
    } else {
      const double disc = qb * qb - 4.0 * qa * qc;
      if (disc < -DiscriminantZero(qb, qa * qc)) return kNoSolution;
      rho = (-qb + std::sqrt(std::max(0.0, disc))) / (2.0 * qa);
    }
    x = k * rho + off;
  } else {
    // The line's normal points at the centre: rho follows directly, and the
    // two mirror images along the line are told apart by the arc.
    const double den = 2.0 * (cd - cy - rs);
    if (std::fabs(den) < 1e-12) return kNoSolution;
    rho = -(cd * cd + g0) / den;
    const double x2 = 2.0 * rho * cd + cd * cd;
    if (x2 < -1e-8) return kNoSolution;
    x = std::sqrt(std::max(0.0, x2));
    const V3 f = m + u * x + nrm * rho;
    if (!OnArc(g.as, g.aa, g.ae, ToV3(ArcTangency(ToQ(c), rs, ToQ(f))))) x = -x;
  }
  if (!std::isfinite(rho) || !std::isfinite(x)) return kBends;
  if (rho < 0.0001) return kBends;
  const V3 f = m + u * x + nrm * rho;
  const V3 tLine = m + u * x;
  const V3 tArc = ToV3(ArcTangency(ToQ(c), rs, ToQ(f)));
  const V3 tIn = g.arcFirst ? tArc : tLine, tOut = g.arcFirst ? tLine : tArc;
  const V3 aux = f + Unit(m - f) * rho;
  return AppendConnectingArc(qs, mid, end, ToQ(tIn), ToQ(tOut), ToQ(aux), ToQ(f), rho, false);
}

namespace {

struct ArcPair {
  V3 s, a1, m, a2, e;
  Circle c1, c2;
  V3 t1, t2;       // points of the arcs at the corner distance from M
  double r1s, r2s;  // signed radii: negative for a contact from inside
};

AXO_Result PrepareArcs(const V3& s, const Target& mid, const Target& end, double cd, ArcPair& p) {
  if (!IsCircular(mid) || !IsCircular(end)) return kBadTypes;
  p.s = Flat(s);
  p.a1 = Flat(Load(mid.auxPoint));
  p.m = Flat(Load(mid.position));
  p.a2 = Flat(Load(end.auxPoint));
  p.e = Flat(Load(end.position));
  p.c1 = CircleOfArc(p.s, p.a1, p.m);
  p.c2 = CircleOfArc(p.m, p.a2, p.e);
  if (!p.c1.ok || !p.c2.ok) return kBends;
  p.t1 = ToV3(PointOnArcAtDistance(ToQ(p.s), ToQ(p.a1), ToQ(p.m), ToQ(p.c1.centre), p.c1.radius, ToQ(p.m), cd));
  p.t2 = ToV3(PointOnArcAtDistance(ToQ(p.m), ToQ(p.a2), ToQ(p.e), ToQ(p.c2.centre), p.c2.radius, ToQ(p.m), cd));
  if (!Finite(p.t1) || !Finite(p.t2)) return kBends;
  p.r2s = Len2D(p.c2.centre - p.t1) < p.c2.radius ? -p.c2.radius : p.c2.radius;
  p.r1s = Len2D(p.c1.centre - p.t2) < p.c1.radius ? -p.c1.radius : p.c1.radius;
  return kOk;
}

}  // namespace

AXO_Result CPathDataProcessor::Optimize3Points_Circular_Circular_InsideNeighborhood(const QelVector3R& qs,
                                                                                    const Target& mid,
                                                                                    const Target& end) {
  ArcPair g;
  AXO_Result code = PrepareArcs(ToV3(qs), mid, end, cornerDistance_, g);
  if (code != kOk) return code;
  const QelVector3R qc1 = ToQ(g.c1.centre), qc2 = ToQ(g.c2.centre);
  QelVector3R f1, f2;
  double rho1 = 0.0, rho2 = 0.0;
  code = Trilateration(qc1, g.r1s, qc2, g.r2s, ToQ(g.t1), 0.0, f1, rho1, f2, rho2);
  if (code != kOk) return code;
  V3 f = ToV3(rho1 > rho2 ? f1 : f2);
  double rho = std::max(rho1, rho2);
  if (rho < 0.0001) {
    PassThrough(mid);
    return kOk;
  }
  V3 tIn = g.t1;
  V3 tOut = ToV3(ArcTangency(qc2, g.c2.radius, ToQ(f)));
  if (!(Len2D(tOut - g.m) <= cornerDistance_)) {
    code = Trilateration(qc1, g.r1s, qc2, g.r2s, ToQ(g.t2), 0.0, f1, rho1, f2, rho2);
    if (code != kOk) return code;
    bool first = rho1 > rho2;
    if (std::fabs(rho1 - rho2) < 1e-8) {
      first = OnArc(g.s, g.a1, g.m, ToV3(ArcTangency(qc1, g.c1.radius, f1)));
    }
    f = ToV3(first ? f1 : f2);
    rho = first ? rho1 : rho2;
    if (rho < 0.0001) {
      PassThrough(mid);
      return kOk;
    }
    tIn = ToV3(ArcTangency(qc1, g.c1.radius, ToQ(f)));
    tOut = g.t2;
  }
  const V3 aux = f + Unit(g.m - f) * rho;
  return AppendConnectingArc(qs, mid, end, ToQ(tIn), ToQ(tOut), ToQ(aux), ToQ(f), rho, false);
}

AXO_Result CPathDataProcessor::Optimize3Points_Circular_Circular_OutsideNeighborhood(const QelVector3R& qs,
                                                                                     const Target& mid,
                                                                                     const Target& end) {
  ArcPair g;
  AXO_Result code = PrepareArcs(ToV3(qs), mid, end, cornerDistance_, g);
  if (code != kOk) return code;
  // Contact kinds from the turning senses, as in the straight-and-circular
  // case: they fix the direction of travel at both tangent points.
  const double turn = TurnSense(ToV3(qs), mid, end);
  g.r1s = Sign(Cross2(g.a1 - g.s, g.m - g.s)) == turn ? -g.c1.radius : g.c1.radius;
  g.r2s = Sign(Cross2(g.a2 - g.m, g.e - g.m)) == turn ? -g.c2.radius : g.c2.radius;
  const QelVector3R qc1 = ToQ(g.c1.centre), qc2 = ToQ(g.c2.centre);
  QelVector3R f1, f2;
  double rho1 = 0.0, rho2 = 0.0;
  code = Trilateration(qc1, g.r1s, qc2, g.r2s, ToQ(g.m), cornerDistance_, f1, rho1, f2, rho2);
  if (code != kOk) return code;
  if (std::max(rho1, rho2) < 0.0001) {
    PassThrough(mid);
    return kOk;
  }
  const auto tangentIn = [&](const QelVector3R& f) { return ToV3(ArcTangency(qc1, g.r1s, f)); };
  const auto tangentOut = [&](const QelVector3R& f) { return ToV3(ArcTangency(qc2, g.r2s, f)); };
  const auto onBoth = [&](const QelVector3R& f) {
    return OnArc(g.s, g.a1, g.m, tangentIn(f)) && OnArc(g.m, g.a2, g.e, tangentOut(f));
  };
  bool first;
  if (std::fabs(rho1 - rho2) < 1e-8) {
    first = OnArc(g.s, g.a1, g.m, tangentIn(f1));
  } else if (rho1 * rho2 <= 0.0) {
    first = rho1 > rho2;
    if (!onBoth(first ? f1 : f2)) return kNotOnArcs;
  } else if (onBoth(f1)) {
    first = true;
  } else if (onBoth(f2)) {
    first = false;
  } else {
    return kNotOnArcs;
  }
  const QelVector3R f = first ? f1 : f2;
  const V3 tIn = tangentIn(f), tOut = tangentOut(f);
  const double rho = 0.5 * (Len2D(tIn - ToV3(f)) + Len2D(tOut - ToV3(f)));
  const V3 aux = ToV3(ArcTangency(f, rho, ToQ(g.m)));
  return AppendConnectingArc(qs, mid, end, ToQ(tIn), ToQ(tOut), ToQ(aux), f, rho, false);
}
