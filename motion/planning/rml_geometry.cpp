// Circles, arcs, cylinder coordinates and tangents of the planning layer.
#include "motion_engine/planning/rml_geometry.h"

#include <algorithm>
#include <cmath>

#include "geometry_util.h"
#include "path_plan_limits.h"
#include "rml_geometry_variants.h"

using namespace rml_codes;
using rml_geometry::IsFinite;
using rml_geometry::Length2;
using rml_geometry::Load;
using rml_geometry::Store;
using rml_geometry::V3;

namespace {

// Each dispatcher has its own code for a null pointer, while the 2D and 3D variants below answer
// kNullArgument. kNullConstraints also stands for a radius that is not positive.
constexpr AXO_Result kNullCircle = 1034;
constexpr AXO_Result kNullCartToCyl = 1039;
constexpr AXO_Result kNullCylToCart = 1031;
constexpr AXO_Result kNullConstraints = 1038;
constexpr AXO_Result kNullClockwise = 1035;
constexpr AXO_Result kNullMiddle = 1036;
constexpr AXO_Result kNullMiddle2 = 1037;
constexpr AXO_Result kNullTangent = 1033;

// Points closer than this (squared, 2-D) or within 1e-4 count as one point.
constexpr double kSamePoint2 = 1e-8;
// Three points whose turn is this small relative to their spread lie on one
// line as far as the arithmetic can tell.
constexpr double kCollinearRelative = 1e-12;

// Finds the circle through three points. The pointers must already be checked, and centre and
// radius are written only when the result is kOk.
template <int N>
AXO_Result Circle(const double* pa, const double* pb, const double* pc, V3& centre, double& radius);

template <>
AXO_Result Circle<2>(const double* pa, const double* pb, const double* pc, V3& centre, double& radius) {
  const V3 a = Load<2>(pa), b = Load<2>(pb), c = Load<2>(pc);
  // When B lies within 1e-4 of both A and C, the three count as one point, which is a valid circle
  // of radius 0 and not an error.
  if (!(Length2(a - b) > kSamePoint2 || Length2(b - c) > kSamePoint2)) {
    centre = a;
    radius = 0.0;
    return kOk;
  }
  // Circumcentre relative to A, which keeps large coordinates well conditioned.
  const V3 ub = b - a, uc = c - a;
  // The cross product is twice the signed area of the triangle. Comparing it with the largest
  // squared side makes the collinearity test independent of the size of the figure. Two equal
  // points beside a distant third give 0 and are rejected as well.
  const double cross = ub.x * uc.y - ub.y * uc.x;
  const double spread = std::max({Length2(ub), Length2(uc), Length2(uc - ub)});
  // The negated comparison also rejects NaN, for which a plain "<=" would be false and let the
  // division go ahead.
  if (!(std::fabs(cross) > kCollinearRelative * spread)) return kDegenerateCircle;
  const double lb = Length2(ub), lc = Length2(uc);
  // For A (0,0), B (2,0), C (0,2): cross = 4 and lb = lc = 4, so the offset is (2*4/8, 2*4/8) =
  // (1,1).
  const V3 rel{(uc.y * lb - ub.y * lc) / (2.0 * cross), (ub.x * lc - uc.x * lb) / (2.0 * cross), 0.0};
  const V3 ctr = a + rel;
  // The root mean square of the three distances shares the rounding error of the centre among the
  // points instead of favouring one of them.
  const double r = std::sqrt((Length2(a - ctr) + Length2(b - ctr) + Length2(c - ctr)) / 3.0);
  if (!IsFinite(ctr) || !std::isfinite(r)) return kDegenerateCircle;
  centre = ctr;
  radius = r;
  return kOk;
}

// The 3-D case puts the centre on the perpendicular bisector of AB inside the plane of the three
// points. Its tolerances are absolute lengths, unlike the relative collinearity test of the 2-D
// case.
template <>
AXO_Result Circle<3>(const double* pa, const double* pb, const double* pc, V3& centre, double& radius) {
  const V3 a = Load<3>(pa), b = Load<3>(pb), c = Load<3>(pc);
  const V3 u = a - b, w = c - b;
  const double lu = u.length();
  if (lu <= 1e-8) {
    // A on B: a circle only when C is there too; else no circle.
    if (Length2(w) > kSamePoint2) return kDegenerateCircle;
    centre = a;
    radius = 0.0;
    return kOk;
  }
  const V3 n = u.cross(w);
  // The quotient is the distance of C from the line AB, which must be at least 1e-6. Past this
  // check n is not zero, so the division by w.dot(m) below has a positive divisor.
  if (!(n.length() / lu >= 1e-6)) return kDegenerateCircle;  // C on the line through A and B
  // m is perpendicular to AB, lies in the circle plane and points to C's side. t is the step along
  // m that makes the centre equally far from B and C. For A (2,0,0), B (0,0,0), C (0,2,0): m =
  // (0,8,0), t = 0.5*4/16 = 0.125, and the centre is (1,0,0) + (0,1,0) = (1,1,0).
  const V3 m = n.cross(u);
  const double t = 0.5 * (c - a).dot(w) / w.dot(m);
  const V3 ctr = (a + b) * 0.5 + m * t;
  const double r = (ctr - b).length();
  if (!IsFinite(ctr) || !std::isfinite(r)) return kDegenerateCircle;
  centre = ctr;
  radius = r;
  return kOk;
}

// Right-handed axes of unit length at the circle centre: x points at B, x and y span the circle
// plane, and z is its normal. Cylinder angles are measured from x towards y, so B has the angle 0.
struct Frame {
  V3 centre;
  V3 x, y, z;
  double radius;
};

// Both conversion directions build their axes here, so a round trip gives back the same values
// only when it uses the same A, B and C.
template <int N>
AXO_Result CircleFrame(const double* pa, const double* pb, const double* pc, Frame& f) {
  AXO_Result code = Circle<N>(pa, pb, pc, f.centre, f.radius);
  if (code != kOk) return code;
  const V3 a = Load<N>(pa), b = Load<N>(pb), c = Load<N>(pc);
  const V3 d = b - f.centre;
  const double len = d.length();
  // The x axis points at B: a centre on B leaves it undefined.
  if (!(len >= 1e-6)) return kDegenerateCircle;
  f.x = d * (1.0 / len);
  if constexpr (N == 2) {
    // In 2-D, y is x turned left whatever the order of the points. For A (1,0), B (0,1), C (-1,0)
    // that gives y = (-1,0), with A at -90 and C at +90 degrees.
    f.y = {-f.x.y, f.x.x, 0.0};
    f.z = {0.0, 0.0, 1.0};
  } else {
    // In 3-D the normal depends on the order of the points, and the angle falls on the way from A
    // over B to C. The same half circle in the xy plane gives z = (0,0,-1) and y = (1,0,0), so A
    // is at +90 and C at -90 degrees. The length cannot be 0 here: Circle rejects a C on the line
    // AB, and the case of A on B ended at the check of len.
    const V3 zz = (c - b).cross(b - a);
    f.z = zz * (1.0 / zz.length());
    f.y = f.z.cross(f.x);
  }
  return kOk;
}

// Turns a Cartesian state into angle, radius and, in 3-D, height, stored in that order. Velocities
// are projected on the axes of the frame first and then split into a turning and a radial part.
template <int N>
AXO_Result CartToCylinder(const double* pa, const double* pb, const double* pc, const double* pos,
                          const double* vel, const double* acc, double* cylPos, double* cylVel, double* cylAcc,
                          double* centreOut) {
  if (!pa || !pb || !pc || !pos || !vel || !cylPos || !cylVel || !centreOut) return kNullArgument;
  // Acceleration is optional: with a null cylAcc, acc is not read and may be null too.
  if (cylAcc && !acc) return kNullArgument;
  Frame f;
  AXO_Result code = CircleFrame<N>(pa, pb, pc, f);
  if (code != kOk) return code;
  const V3 rel = Load<N>(pos) - f.centre;
  const V3 v = Load<N>(vel);
  // The centre is stored before the axis check, so it is already filled when kOnCircleAxis comes
  // back, while the cylinder outputs are still untouched.
  Store<N>(f.centre, centreOut);
  const double X = rel.dot(f.x), Y = rel.dot(f.y), Z = (N == 3) ? rel.dot(f.z) : 0.0;
  const double vX = v.dot(f.x), vY = v.dot(f.y), vZ = (N == 3) ? v.dot(f.z) : 0.0;
  // The distance is taken in the circle plane so that the conversion stays
  // invertible for points off the plane and the rates below are its rates.
  const double rho = std::hypot(X, Y);
  // Near the axis the angle has no meaning and the rates would divide by almost nothing.
  if (!(rho >= 1e-6)) return kOnCircleAxis;
  // The angle lies between -pi and pi, so a path that passes the point opposite B jumps by a full
  // turn.
  const double theta = std::atan2(Y, X);
  const double cs = X / rho, sn = Y / rho;
  // The tangential speed divided by the radius. For X = 0, Y = 2 and vX = -4, vY = 0: cs = 0, sn =
  // 1, thetaDot = 4/2 = 2 and rhoDot = 0.
  const double thetaDot = (vY * cs - vX * sn) / rho;
  const double rhoDot = vX * cs + vY * sn;
  double accOut[3] = {0.0, 0.0, 0.0};
  if (cylAcc) {
    const V3 a = Load<N>(acc);
    const double aX = a.dot(f.x), aY = a.dot(f.y), aZ = (N == 3) ? a.dot(f.z) : 0.0;
    // Tangential acceleration is rho*theta'' + 2*rho'*theta', and radial acceleration is rho'' -
    // rho*theta'^2; both are solved here for the second derivative. A steady turn with rho = 2 and
    // thetaDot = 2 has 8 towards the centre, so the radius entry becomes -8 + 2*4 = 0.
    accOut[0] = (aY * cs - aX * sn - 2.0 * thetaDot * rhoDot) / rho;
    accOut[1] = aX * cs + aY * sn + rho * thetaDot * thetaDot;
    accOut[2] = aZ;
  }
  // Position, velocity and acceleration have been loaded by now, so each cylinder output may share
  // storage with its Cartesian input.
  Store<N>({theta, rho, Z}, cylPos);
  Store<N>({thetaDot, rhoDot, vZ}, cylVel);
  if (cylAcc) Store<N>({accOut[0], accOut[1], accOut[2]}, cylAcc);
  return kOk;
}

// The inverse of CartToCylinder, with the same frame and the same limit of 1e-6 around the axis.
// Here the acceleration is required on both sides, so a null one is refused.
template <int N>
AXO_Result CylinderToCart(const double* pa, const double* pb, const double* pc, const double* cylPos,
                          const double* cylVel, const double* cylAcc, double* pos, double* vel, double* acc,
                          double* centreOut) {
  if (!pa || !pb || !pc || !cylPos || !cylVel || !cylAcc || !pos || !vel || !acc || !centreOut) {
    return kNullArgument;
  }
  Frame f;
  AXO_Result code = CircleFrame<N>(pa, pb, pc, f);
  if (code != kOk) return code;
  const V3 cp = Load<N>(cylPos), cv = Load<N>(cylVel), ca = Load<N>(cylAcc);
  // As in the other direction, the centre is already stored when the axis check fails.
  Store<N>(f.centre, centreOut);
  const double rho = std::fabs(cp.y);
  if (!(rho >= 1e-6)) return kOnCircleAxis;
  const double cs = std::cos(cp.x), sn = std::sin(cp.x);
  const double thetaDot = cv.x, rhoDot = cv.y, thetaDdot = ca.x, rhoDdot = ca.y;
  const double X = rho * cs, Y = rho * sn;
  // The derivatives of rho*cos(theta) and rho*sin(theta). With theta = 0, rho = 2, thetaDot = 3
  // and rhoDot = 0 the velocity is (0, 6).
  const double vX = rhoDot * cs - rho * thetaDot * sn;
  const double vY = rhoDot * sn + rho * thetaDot * cs;
  // The second term is the centripetal part: the same example without angular acceleration gives
  // radial = -2*9 = -18, so aX = -18 and aY = 0. The factor 2 below belongs to the Coriolis term.
  const double radial = rhoDdot - rho * thetaDot * thetaDot;
  const double tangential = 2.0 * rhoDot * thetaDot + rho * thetaDdot;
  const double aX = radial * cs - tangential * sn;
  const double aY = radial * sn + tangential * cs;
  // Only the position gets the centre added, because the centre does not move. In 2-D the height
  // is forced to 0.
  const V3 p = f.centre + f.x * X + f.y * Y + f.z * (N == 3 ? cp.z : 0.0);
  const V3 v = f.x * vX + f.y * vY + f.z * (N == 3 ? cv.z : 0.0);
  const V3 a = f.x * aX + f.y * aY + f.z * (N == 3 ? ca.z : 0.0);
  Store<N>(p, pos);
  Store<N>(v, vel);
  Store<N>(a, acc);
  return kOk;
}

// Gives the turning sense of A, B, C from the sign of the summed components of (A-B) x (C-B). For
// A (1,0), B (0,1), C (-1,0) the sum is -2 and the flag 1, so 1 marks a left turn seen from +z. A
// sum of 0, as for collinear points, gives 0.
template <int N>
AXO_Result Clockwise(const double* pa, const double* pb, const double* pc, std::int32_t* flag) {
  if (!pa || !pb || !pc || !flag) return kNullArgument;
  const V3 b = Load<N>(pb);
  const V3 cr = (Load<N>(pa) - b).cross(Load<N>(pc) - b);
  *flag = (cr.x + cr.y + cr.z < 0.0) ? 1 : 0;
  return kOk;
}

// Decides only on which side of the chord AB the point lies; it does not measure the distance to
// the circle, so callers pass points that are on it. The flag has the sense that Clockwise gives
// out.
template <int N>
AXO_Result PointOnArc2(const V3& p, const V3& a, const V3& b, std::int32_t flag, bool& on) {
  if constexpr (N == 2) {
    const V3 pa = p - a, ba = b - a;
    const double s = pa.x * ba.y - pa.y * ba.x;
    // A point on the chord line, where s is 0, belongs to neither arc in 2-D. In 3-D it belongs to
    // the arc with flag 0.
    if (flag == 0) {
      on = s < 0.0;
    } else if (flag == 1) {
      on = s > 0.0;
    } else {
      // The 2-D test accepts only flags 0 and 1, whereas the 3-D test treats each value other than
      // 0 like 1.
      return kBadArgument;
    }
  } else {
    const V3 cr = (a - p).cross(b - p);
    const double s = cr.x + cr.y + cr.z;
    on = (flag == 0) ? (s >= 0.0) : (s < 0.0);
  }
  return kOk;
}

// Finds the middle of the arc that runs from A over B to C by going one radius from the centre, at
// right angles to the chord AC, towards B's side. That holds for arcs longer than a half circle
// too.
template <int N>
AXO_Result Middle(const double* pa, const double* pb, const double* pc, double* middle) {
  if (!pa || !pb || !pc || !middle) return kNullArgument;
  V3 centre;
  double r = 0.0;
  AXO_Result code = Circle<N>(pa, pb, pc, centre, r);
  if (code != kOk) return code;
  const V3 a = Load<N>(pa), b = Load<N>(pb), c = Load<N>(pc);
  V3 dir;
  V3 side;
  if constexpr (N == 2) {
    const V3 d = a - c;
    // The chord turned by a right angle; which way it points is settled by the sign below. For A
    // (1,0), B (0.6,0.8), C (-1,0) it becomes (0,-1), side.dot(dir) = -0.8 flips it, and the
    // middle is (0,1).
    dir = V3{d.y, -d.x, 0.0};
    side = b - (a + c) * 0.5;
  } else {
    const V3 chord = c - a;
    side = b - (a + c) * 0.5;
    // The double cross product already points from the chord to B's side, so the sign chosen below
    // matters for the 2-D case.
    dir = chord.cross(side).cross(chord);
  }
  const double len = dir.length();
  // A equal to C leaves no chord and therefore no direction.
  if (!(len > 0.0) || !std::isfinite(len)) return kDegenerateCircle;
  dir = dir * (1.0 / len);
  const double s = (side.dot(dir) < 0.0) ? -1.0 : 1.0;
  Store<N>(centre + dir * (s * r), middle);
  return kOk;
}

// Finds the middle of the arc from A to B when the centre is known and the flag chooses between
// the two arcs. Two opposite points of the circle are candidates, and PointOnArc2 picks the one on
// the wanted side of the chord.
template <int N>
AXO_Result Middle2(const double* pa, const double* pb, const double* pcentre, std::int32_t flag,
                   double* middle) {
  if (!pa || !pb || !pcentre || !middle) return kNullArgument;
  const V3 a = Load<N>(pa), b = Load<N>(pb), c = Load<N>(pcentre);
  // The mean of both distances evens out a centre that is not exactly equally far from A and B.
  const double r = 0.5 * ((a - c).length() + (b - c).length());
  const V3 m = (a + b) * 0.5;
  const double d = (m - c).length();
  V3 cand[2];
  // The chord passes through the centre, so the line from the centre to the chord's middle has no
  // direction. In 2-D the perpendicular of the chord takes its place.
  if (d <= 1e-8) {
    if constexpr (N == 3) {
      return kDegenerateCircle;  // A and B opposite: the plane is unknown
    } else {
      const V3 k = b - a;
      const double len = k.length();
      if (!(len > 1e-8)) return kDegenerateCircle;  // A and B on the centre
      const V3 n{-k.y / len, k.x / len, 0.0};
      cand[0] = m + n * r;
      cand[1] = m - n * r;
    }
  } else {
    // For A (1,0), B (0,1) and centre (0,0) the candidates are about (0.707,0.707) and
    // (-0.707,-0.707). Flag 1 takes the first, on the short arc, and flag 0 the second.
    cand[0] = c + (m - c) * (r / d);
    cand[1] = c - (m - c) * (r / d);
  }
  for (const V3& p : cand) {
    bool on = false;
    AXO_Result code = PointOnArc2<N>(p, a, b, flag, on);
    if (code != kOk) return code;
    if (on) {
      Store<N>(p, middle);
      return kOk;
    }
  }
  // Reached in 2-D when A equals B: without a chord s is 0 for both candidates.
  return kDegenerateCircle;
}

// Gives a vector along the tangent at ppoint that is as long as pvector. The direction of pvector
// does not matter. The 2-D case takes the sense from the flag and leaves pref unused; the 3-D case
// takes it from pref and leaves the flag unused.
template <int N>
AXO_Result TangentAtPoint(const double* pcentre, const double* pref, const double* ppoint, std::int32_t flag,
                          const double* pvector, double* result) {
  if (!pcentre || !pref || !ppoint || !pvector || !result) return kNullArgument;
  const double len = Load<N>(pvector).length();
  const V3 c = Load<N>(pcentre);
  const V3 r = Load<N>(ppoint) - c;
  V3 t;
  double scale;
  if constexpr (N == 2) {
    // Flag 1 turns the radius to the left and each other value turns it to the right. With centre
    // (0,0), point (2,0), flag 1 and vector (3,4) the result is (0,5).
    const double s = (flag == 1) ? 1.0 : -1.0;
    t = V3{-r.y, r.x, 0.0} * s;
    scale = 0.0;
  } else {
    const V3 ref = Load<N>(pref) - c;
    // The tangent leads away from the reference point along the shorter way: a reference at
    // (1,0,0) and a point at (0,1,0) around the origin give (-1,0,0).
    t = ref.cross(r).cross(r);
    // When reference, centre and point lie on one line, the plane is unknown. The limit grows with
    // the lengths involved, so it works as a limit on the angle between the two radii.
    scale = kCollinearRelative * ref.length() * Length2(r);
  }
  const double tl = t.length();
  if (!(tl > scale) || !std::isfinite(tl)) return kDegenerateCircle;
  const V3 out = t * (len / tl);
  if (!IsFinite(out)) return kDegenerateCircle;
  Store<N>(out, result);
  return kOk;
}

bool BadDofs(std::uint8_t dofs) { return dofs != 2 && dofs != 3; }

}  // namespace

// ---- variants ----

AXO_Result RML_2D_ComputeCircleCenterAndRadius(const double* a, const double* b, const double* c, double* centre,
                                               double* radius) {
  // The results go through locals, so the caller's centre and radius keep their values when no
  // circle is found.
  if (!a || !b || !c || !centre || !radius) return kNullArgument;
  V3 ctr;
  double r = 0.0;
  AXO_Result code = Circle<2>(a, b, c, ctr, r);
  if (code != kOk) return code;
  Store<2>(ctr, centre);
  *radius = r;
  return kOk;
}

AXO_Result RML_3D_ComputeCircleCenterAndRadius(const double* a, const double* b, const double* c, double* centre,
                                               double* radius) {
  if (!a || !b || !c || !centre || !radius) return kNullArgument;
  V3 ctr;
  double r = 0.0;
  AXO_Result code = Circle<3>(a, b, c, ctr, r);
  if (code != kOk) return code;
  Store<3>(ctr, centre);
  *radius = r;
  return kOk;
}

AXO_Result RML_2D_CartToCylinderCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* pos, const double* vel, const double* acc,
                                                       double* cylPos, double* cylVel, double* cylAcc,
                                                       double* centre) {
  return CartToCylinder<2>(a, b, c, pos, vel, acc, cylPos, cylVel, cylAcc, centre);
}

AXO_Result RML_3D_CartToCylinderCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* pos, const double* vel, const double* acc,
                                                       double* cylPos, double* cylVel, double* cylAcc,
                                                       double* centre) {
  return CartToCylinder<3>(a, b, c, pos, vel, acc, cylPos, cylVel, cylAcc, centre);
}

AXO_Result RML_2D_CylinderToCartCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* cylPos, const double* cylVel,
                                                       const double* cylAcc, double* pos, double* vel, double* acc,
                                                       double* centre) {
  return CylinderToCart<2>(a, b, c, cylPos, cylVel, cylAcc, pos, vel, acc, centre);
}

AXO_Result RML_3D_CylinderToCartCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* cylPos, const double* cylVel,
                                                       const double* cylAcc, double* pos, double* vel, double* acc,
                                                       double* centre) {
  return CylinderToCart<3>(a, b, c, cylPos, cylVel, cylAcc, pos, vel, acc, centre);
}

AXO_Result RML_2D_IsCircleSegmentClockwiseFrom3Points(const double* a, const double* b, const double* c,
                                                      std::int32_t* flag) {
  return Clockwise<2>(a, b, c, flag);
}

AXO_Result RML_3D_IsCircleSegmentClockwiseFrom3Points(const double* a, const double* b, const double* c,
                                                      std::int32_t* flag) {
  return Clockwise<3>(a, b, c, flag);
}

AXO_Result RML_2D_ComputeCircleSegmentCenterPosition(const double* a, const double* b, const double* c,
                                                     double* middle) {
  return Middle<2>(a, b, c, middle);
}

AXO_Result RML_3D_ComputeCircleSegmentCenterPosition(const double* a, const double* b, const double* c,
                                                     double* middle) {
  return Middle<3>(a, b, c, middle);
}

AXO_Result RML_2D_ComputeCircleSegmentCenterPosition2(const double* a, const double* b, const double* centre,
                                                      std::int32_t flag, double* middle) {
  return Middle2<2>(a, b, centre, flag, middle);
}

AXO_Result RML_3D_ComputeCircleSegmentCenterPosition2(const double* a, const double* b, const double* centre,
                                                      std::int32_t flag, double* middle) {
  return Middle2<3>(a, b, centre, flag, middle);
}

AXO_Result RML_2D_Rotate_Vector_To_Circle_Segment_Point(const double* centre, const double* reference,
                                                        const double* point, std::int32_t flag,
                                                        const double* vector, double* result) {
  return TangentAtPoint<2>(centre, reference, point, flag, vector, result);
}

AXO_Result RML_3D_Rotate_Vector_To_Circle_Segment_Point(const double* centre, const double* reference,
                                                        const double* point, std::int32_t flag,
                                                        const double* vector, double* result) {
  return TangentAtPoint<3>(centre, reference, point, flag, vector, result);
}

// ---- dispatchers ----

AXO_Result RML_ComputeCircleCenterAndRadius(std::uint8_t dofs, const double* a, const double* b, const double* c,
                                            double* centre, double* radius) {
  // Null pointers are checked before the DOF count, so a call that is wrong in both ways reports
  // the null code.
  if (!a || !b || !c || !centre || !radius) return kNullCircle;
  if (dofs == 2) return RML_2D_ComputeCircleCenterAndRadius(a, b, c, centre, radius);
  if (dofs == 3) return RML_3D_ComputeCircleCenterAndRadius(a, b, c, centre, radius);
  return kBadDofCount;
}

AXO_Result RML_CartToCylinderCoordinates_BorderSpec(std::uint8_t dofs, const double* a, const double* b,
                                                    const double* c, const double* pos, const double* vel,
                                                    const double* acc, double* cylPos, double* cylVel,
                                                    double* cylAcc, double* centre) {
  // The cylinder velocity is checked by the variant; the acceleration only
  // matters when its cylinder counterpart is asked for.
  if (!a || !b || !c || !pos || !vel || !cylPos || !centre || (cylAcc && !acc)) return kNullCartToCyl;
  // A null cylVel comes back as kNullArgument for 2 or 3 DOFs and as kBadDofCount otherwise.
  if (dofs == 2) return RML_2D_CartToCylinderCoordinates_BorderSpec(a, b, c, pos, vel, acc, cylPos, cylVel, cylAcc, centre);
  if (dofs == 3) return RML_3D_CartToCylinderCoordinates_BorderSpec(a, b, c, pos, vel, acc, cylPos, cylVel, cylAcc, centre);
  return kBadDofCount;
}

AXO_Result RML_CylinderToCartCoordinates_BorderSpec(std::uint8_t dofs, const double* a, const double* b,
                                                    const double* c, const double* cylPos, const double* cylVel,
                                                    const double* cylAcc, double* pos, double* vel, double* acc,
                                                    double* centre) {
  if (!a || !b || !c || !cylPos || !cylVel || !cylAcc || !pos || !vel || !acc || !centre) return kNullCylToCart;
  if (dofs == 2) return RML_2D_CylinderToCartCoordinates_BorderSpec(a, b, c, cylPos, cylVel, cylAcc, pos, vel, acc, centre);
  if (dofs == 3) return RML_3D_CylinderToCartCoordinates_BorderSpec(a, b, c, cylPos, cylVel, cylAcc, pos, vel, acc, centre);
  return kBadDofCount;
}

// Spreads the path limits over the cylinder axes: entry 0 gets the angular limit for this radius,
// and the others get the linear one. With 3 DOFs maxVelocity becomes {angular, linear, linear}.
// Here the DOF count is checked before the pointers.
AXO_Result RML_CartToCylinderCoordinates_Constrains(std::uint8_t dofs, const AxoConstraints* limits, double radius,
                                                    double* maxVelocity, double* maxAcceleration,
                                                    double* maxJerk) {
  if (BadDofs(dofs)) return kBadDofCountConstraints;
  // The negated comparison refuses a radius of 0, a negative one and NaN.
  if (!limits || !(radius > 0.0)) return kNullConstraints;
  double angular[3];
  axo_path_plan::AngularLimits(*limits, radius, angular);
  const double linear[3] = {limits->maxVelocity, limits->maxAcceleration, limits->maxJerk};
  double* outs[3] = {maxVelocity, maxAcceleration, maxJerk};
  for (int k = 0; k < 3; ++k) {
    // Each output is optional; a null one is skipped and the rest are still filled.
    if (!outs[k]) continue;
    outs[k][0] = angular[k];
    for (unsigned i = 1; i < dofs; ++i) outs[k][i] = linear[k];
  }
  return kOk;
}

AXO_Result RML_IsCircleSegmentClockwiseFrom3Points(std::uint8_t dofs, const double* a, const double* b,
                                                   const double* c, std::int32_t* flag) {
  if (!a || !b || !c || !flag) return kNullClockwise;
  if (dofs == 2) return RML_2D_IsCircleSegmentClockwiseFrom3Points(a, b, c, flag);
  if (dofs == 3) return RML_3D_IsCircleSegmentClockwiseFrom3Points(a, b, c, flag);
  return kBadDofCount;
}

AXO_Result RML_ComputeCircleSegmentCenterPosition(std::uint8_t dofs, const double* a, const double* b,
                                                  const double* c, double* middle) {
  if (!a || !b || !c || !middle) return kNullMiddle;
  if (dofs == 2) return RML_2D_ComputeCircleSegmentCenterPosition(a, b, c, middle);
  if (dofs == 3) return RML_3D_ComputeCircleSegmentCenterPosition(a, b, c, middle);
  return kBadDofCount;
}

AXO_Result RML_ComputeCircleSegmentCenterPosition2(std::uint8_t dofs, const double* a, const double* b,
                                                   const double* centre, std::int32_t flag, double* middle) {
  if (!a || !b || !centre || !middle) return kNullMiddle2;
  if (dofs == 2) return RML_2D_ComputeCircleSegmentCenterPosition2(a, b, centre, flag, middle);
  if (dofs == 3) return RML_3D_ComputeCircleSegmentCenterPosition2(a, b, centre, flag, middle);
  return kBadDofCount;
}

AXO_Result RML_Rotate_Vector_To_Circle_Segment_Point(std::uint8_t dofs, const double* centre,
                                                     const double* reference, const double* point,
                                                     std::int32_t flag, const double* vector, double* result) {
  // The reference must not be null even for 2 DOFs, where its value has no influence.
  if (!centre || !reference || !point || !vector || !result) return kNullTangent;
  if (dofs == 2) return RML_2D_Rotate_Vector_To_Circle_Segment_Point(centre, reference, point, flag, vector, result);
  if (dofs == 3) return RML_3D_Rotate_Vector_To_Circle_Segment_Point(centre, reference, point, flag, vector, result);
  return kBadDofCount;
}

// ---- point-on-arc tests and frames ----

AXO_Result RML_2D_IsPointBelongsToCircleSegment2(const double* p, const double* a, const double* b,
                                                 std::int32_t flag, std::uint8_t* result) {
  if (!p || !a || !b || !result) return kNullArgument;
  bool on = false;
  AXO_Result code = PointOnArc2<2>(Load<2>(p), Load<2>(a), Load<2>(b), flag, on);
  // With a flag other than 0 or 1 the code is kBadArgument and the result keeps its old value.
  if (code == kOk) *result = on ? 1 : 0;
  return code;
}

AXO_Result RML_3D_IsPointBelongsToCircleSegment2(const double* p, const double* a, const double* b,
                                                 std::int32_t flag, std::uint8_t* result) {
  if (!p || !a || !b || !result) return kNullArgument;
  bool on = false;
  AXO_Result code = PointOnArc2<3>(Load<3>(p), Load<3>(a), Load<3>(b), flag, on);
  if (code == kOk) *result = on ? 1 : 0;
  return code;
}

// Tells whether P lies on the same side of the line AC as B, looking only at x and y. P is not
// checked against the circle itself.
AXO_Result RML_3D_IsPointBelongsToCircleSegment(const double* p, const double* a, const double* b,
                                                const double* c, std::uint8_t* result) {
  if (!p || !a || !b || !c || !result) return kNullArgument;
  const V3 pa = Load<2>(p) - Load<2>(a), ba = Load<2>(b) - Load<2>(a), ca = Load<2>(c) - Load<2>(a);
  // For A (1,0), B (0,1), C (-1,0) and P (0,-1): sp = -2 and sq = 2, so P is not on the arc. The
  // dividing value is 1e-6, so a point exactly on the chord counts with the negative side.
  const double sp = pa.x * ca.y - pa.y * ca.x;
  const double sq = ba.x * ca.y - ba.y * ca.x;
  *result = ((sp > 1e-6 && sq > 1e-6) || (sp < 1e-6 && sq < 1e-6)) ? 1 : 0;
  return kOk;
}

AXO_Result RML_2D_IsPointBelongsToCircleSegment(const double* p, const double* a, const double* b,
                                                const double* c, std::uint8_t* result) {
  // Forwarding two-element points works only because the called function loads two components of
  // each; reading a third there would run past these arrays.
  return RML_3D_IsPointBelongsToCircleSegment(p, a, b, c, result);
}

AXO_Result RML_2D_ComputeCircleCenterFrameAndRadius(const double* a, const double* b, const double* c,
                                                    double* centre, double* xAxis, double* yAxis,
                                                    double* radius) {
  if (!a || !b || !c || !centre || !xAxis || !yAxis || !radius) return kNullArgument;
  Frame f;
  AXO_Result code = CircleFrame<2>(a, b, c, f);
  if (code != kOk) return code;
  Store<2>(f.centre, centre);
  Store<2>(f.x, xAxis);
  Store<2>(f.y, yAxis);
  *radius = f.radius;
  return kOk;
}

// The z axis follows the order of A, B and C, so swapping A and C reverses both y and z.
AXO_Result RML_3D_ComputeCircleCenterFrameAndRadius(const double* a, const double* b, const double* c,
                                                    double* centre, double* xAxis, double* yAxis, double* zAxis,
                                                    double* radius) {
  if (!a || !b || !c || !centre || !xAxis || !yAxis || !zAxis || !radius) return kNullArgument;
  Frame f;
  AXO_Result code = CircleFrame<3>(a, b, c, f);
  if (code != kOk) return code;
  Store<3>(f.centre, centre);
  Store<3>(f.x, xAxis);
  Store<3>(f.y, yAxis);
  Store<3>(f.z, zAxis);
  *radius = f.radius;
  return kOk;
}

// ---- small helpers ----

double RML_DistanceBetweenPoints(std::uint32_t dofs, const double* a, const double* b) {
  // Unusable input gives 0, the same as two equal points. The radius functions below rely on this
  // range of 1 to 3 DOFs.
  if (!a || !b || dofs < 1 || dofs > 3) return 0.0;
  double sum = 0.0;
  for (std::uint32_t i = 0; i < dofs; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

// Takes the radius from the side lengths alone, with Heron's formula for the area, and returns 0
// when there is no circle. Sides 3, 4 and 5 give s = 6, area = 6 and r = 60/24 = 2.5.
double RML_ComputeCircleRadiusFrom3BorderPoints(std::uint8_t dofs, const double* pa, const double* pb,
                                                const double* pc) {
  if (!pa || !pb || !pc || BadDofs(dofs)) return 0.0;
  const double a = RML_DistanceBetweenPoints(dofs, pa, pb);
  const double b = RML_DistanceBetweenPoints(dofs, pa, pc);
  const double c = RML_DistanceBetweenPoints(dofs, pb, pc);
  if (a <= 1e-6 || b <= 1e-6 || c <= 1e-6) return 0.0;
  const double s = 0.5 * (a + b + c);
  const double product = s * (s - a) * (s - b) * (s - c);
  // Collinear points have no circle: their triangle has no area.
  if (!(product > 0.0)) return 0.0;
  const double area = std::sqrt(product);
  // Rounding can leave a tiny positive area for collinear points, so the area is also compared
  // with the size of the triangle.
  if (!(area > kCollinearRelative * s * s)) return 0.0;
  const double r = a * b * c / (4.0 * area);
  return std::isfinite(r) ? r : 0.0;
}

double RML_ComputeCircleRadiusFromBorderAndCenter(std::uint8_t dofs, const double* a, const double* b,
                                                  const double* centre) {
  if (!a || !b || !centre || BadDofs(dofs)) return 0.0;
  const double da = RML_DistanceBetweenPoints(dofs, a, centre);
  const double db = RML_DistanceBetweenPoints(dofs, b, centre);
  // A border point on the centre gives 0, the value that also stands for missing input.
  if (da <= 1e-6 || db <= 1e-6) return 0.0;
  return 0.5 * (da + db);
}

// Shrinks the whole vector by one common factor, so its direction is kept and no component exceeds
// its maximum beyond rounding. Maxima {10, 5} and vector {20, -5} give k = 0.5 and {10, -2.5}. A
// vector within the limits is not changed.
void RML_ScaleVectortoFitMaximumDims(std::uint8_t dofs, const double* maxima, double* vector) {
  if (!maxima || !vector) return;
  double k = 1.0;
  for (unsigned i = 0; i < dofs; ++i) {
    const double v = std::fabs(vector[i]), m = std::fabs(maxima[i]);
    // Skipping zero components avoids 0/0 when the maximum is 0 as well. A zero maximum for a
    // component that is not zero makes k = 0 and clears the whole vector.
    if (v != 0.0 && v >= m) k = std::min(k, m / v);
  }
  if (k < 1.0) {
    for (unsigned i = 0; i < dofs; ++i) vector[i] *= k;
  }
}

// Gives a vector of the wanted length that points from one point to the other; a negative length
// points back. From (0,0) to (3,4) with length 10, k = 2 and the result is (6,8).
void RML_Rotate_Vector_Via_Direction(std::uint8_t dofs, const double* from, const double* to, double length,
                                     double* result) {
  if (!from || !to || !result || dofs == 0) return;
  double sum = 0.0;
  for (unsigned i = 0; i < dofs; ++i) sum += (to[i] - from[i]) * (to[i] - from[i]);
  const double dist = std::sqrt(sum);
  // Coincident points give no direction: the zero vector, never NaN.
  const double k = (dist > 0.0) ? length / dist : 0.0;
  // The sum is complete before the first write, and each element is read before it is replaced, so
  // the result may be the same array as from or to.
  for (unsigned i = 0; i < dofs; ++i) result[i] = (dist > 0.0) ? (to[i] - from[i]) * k : 0.0;
}

// Compares signed values, not magnitudes: {3, -7, 2} gives -7.
double RML_LengthOfShortestDim(std::uint32_t dofs, const double* vector) {
  if (!vector || dofs == 0) return 0.0;
  double m = vector[0];
  for (std::uint32_t i = 1; i < dofs; ++i) m = std::min(m, vector[i]);
  return m;
}
