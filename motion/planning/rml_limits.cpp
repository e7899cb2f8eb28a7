// Software position limits of lines and arcs, and the mapping of the
// generator's results.
#include "motion_engine/planning/rml_limits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry_util.h"
#include "motion_engine/planning/rml_geometry.h"
#include "rml_geometry_variants.h"

using namespace rml_codes;
using rml_geometry::Load;
using rml_geometry::MulMatrix;
using rml_geometry::V3;

namespace {

// Decides whether a straight or circular move stays strictly within per-axis position limits, and
// translates generator results into result codes. For an arc, the circle is computed first, then
// the given points are tested, and only a circle that reaches a limit goes on to the crossing
// tests. Those turn the points and the places where a limit cuts the circle into phases around the
// centre, and one interval test decides whether the arc passes a cut. No state is kept between
// calls.
constexpr double kTwoPi = 6.283185307179586;

// Both comparisons are strict, so a value exactly on a limit counts as outside, and so does NaN.
bool Inside(double value, const AxoPositionLimits& lim) { return lim.upper > value && value > lim.lower; }

// Phases of a point relative to the centre, measured from the first or the
// second axis of the plane.
double PhaseFromFirstAxis(const V3& p, double r) { return RML_Limits_ReturnPhaseOfPoint(p.x / r, p.y); }
// Turning the frame a quarter circle puts phase 0 on the positive second axis. The cuts of a
// second-axis limit then lie symmetrically at plus and minus one angle, as for the first axis.
double PhaseFromSecondAxis(const V3& p, double r) { return RML_Limits_ReturnPhaseOfPoint(p.y / r, -p.x); }

double Acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

// Needs r > 0 and three points already found inside the limits; the caller ensures both.
AXO_Result CheckCircular2D(const V3& s, const V3& a, const V3& e, const V3& c, double r,
                           const AxoPositionLimits* limits) {
  const V3 rs = s - c, ra = a - c, re = e - c;
  const double u0 = limits[0].upper - c.x, l0 = limits[0].lower - c.x;
  const double u1 = limits[1].upper - c.y, l1 = limits[1].lower - c.y;
  struct Case {
    bool applies;
    double bound;
    bool firstAxis;
  };
  // A limit matters only if it lies nearer to the centre than r. With r = 5 and an upper limit 3
  // above the centre, 3 < 5 applies and the cuts are at +-acos(0.6), about +-0.927.
  const Case cases[4] = {{u0 < r, u0, true}, {l0 > -r, l0, true}, {u1 < r, u1, false}, {l1 > -r, l1, false}};
  for (const Case& k : cases) {
    if (!k.applies) continue;
    const auto phase = k.firstAxis ? PhaseFromFirstAxis : PhaseFromSecondAxis;
    const double cross = Acos(k.bound / r);
    if (RML_Limits_ArcCrossesThroughLimits1D(phase(rs, r), phase(ra, r), phase(re, r), cross, -cross)) {
      return kLimitViolated;
    }
  }
  return kOk;
}

AXO_Result CheckCircular3D(const double* start, const double* aux, const double* end, const V3& c, double r,
                           const AxoPositionLimits* limits) {
  double n[3];
  double t[9];
  RML_Limits_ComputePlaneCoefficients3D(start, aux, end, n);
  RML_Limits_ComputeTransformMatrix3D(n, t);
  // Expects a position relative to the centre. After the transform the third axis is the plane's
  // normal, so the first two coordinates alone give the angle.
  auto phase = [&](const V3& rel) {
    const V3 q = MulMatrix<3>(t, rel);
    return RML_Limits_ReturnPhaseOfPoint(q.x / r, q.y);
  };
  const double ps = phase(Load<3>(start) - c), pa = phase(Load<3>(aux) - c), pe = phase(Load<3>(end) - c);
  const double centre[3] = {c.x, c.y, c.z};
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    // A circle parallel to the limit planes never crosses them between points inside.
    if (std::fabs(n[i]) <= 1e-8 && std::fabs(n[j]) <= 1e-8) continue;
    // The intersection routine places the centre at the origin, so the limits are shifted to
    // match. Its points are therefore passed to phase without subtracting c again.
    const double bounds[2] = {limits[k].upper - centre[k], limits[k].lower - centre[k]};
    for (double bound : bounds) {
      double p1[3], p2[3];
      if (!RML_Limits_ComputeIntersectionPoints3D(k, n, bound, r, p1, p2)) continue;
      if (RML_Limits_ArcCrossesThroughLimits1D(ps, pa, pe, phase(Load<3>(p1)), phase(Load<3>(p2)))) {
        return kLimitViolated;
      }
    }
  }
  return kOk;
}

}  // namespace

AXO_Result RML_ErrorMappingFromReflexxesToQEL(const std::int32_t& kitResult) {
  // Indexed by -100 - r, so the order and the 15 entries must match the range test below: -103
  // gives entry 3, which is 275.
  static constexpr AXO_Result kErrors[] = {1024, 272, 273, 275, 276, 257, 277, 278, 260,
                                           1188, 1189, 1190, 1191, 1192, 1193};
  const std::int32_t r = kitResult;
  if (r == 0 || r == 1) return kOk;
  if (r <= -100 && r >= -114) return kErrors[-100 - r];
  return 310;
}

// Testing the two ends is enough: each coordinate of a straight line stays between its end values.
// With dofs 0 the result is kOk.
AXO_Result RML_Limits_CheckLinear(std::uint8_t dofs, const double* start, const double* end,
                                  const AxoPositionLimits* limits) {
  if (!start || !end || !limits) return kNullArgument;
  for (unsigned i = 0; i < dofs; ++i) {
    if (!Inside(start[i], limits[i]) || !Inside(end[i], limits[i])) return kLimitViolated;
  }
  return kOk;
}

AXO_Result RML_Limits_CheckCircular(std::uint8_t dofs, const double* start, const double* aux, const double* end,
                                    const AxoPositionLimits* limits) {
  if (!start || !aux || !end || !limits) return kNullArgument;
  if (dofs != 2 && dofs != 3) return kBadArgument;
  double centre[3] = {0.0, 0.0, 0.0};
  double r = 0.0;
  // Without a circle there is nothing to compare with.
  AXO_Result code = RML_ComputeCircleCenterAndRadius(dofs, start, end, aux, centre, &r);
  // The circle's own error wins over a limit violation, because the points are not tested until
  // afterwards.
  if (code != kOk) return code;
  bool circleInside = true;
  for (unsigned i = 0; i < dofs; ++i) {
    // Tests the box of centre +- r, where touching a limit counts as reaching it. A tilted circle
    // in space may extend less than r along an axis, so failing here only leads to the exact test.
    if (centre[i] + r >= limits[i].upper || centre[i] - r <= limits[i].lower) circleInside = false;
    if (!Inside(start[i], limits[i]) || !Inside(aux[i], limits[i]) || !Inside(end[i], limits[i])) {
      return kLimitViolated;
    }
  }
  // A radius that is not positive must stop here, since the phase calculations divide by r.
  if (circleInside || !(r > 0.0)) return kOk;
  if (dofs == 2) {
    return CheckCircular2D(Load<2>(start), Load<2>(aux), Load<2>(end), Load<2>(centre), r, limits);
  }
  return CheckCircular3D(start, aux, end, Load<3>(centre), r, limits);
}

// Start and end lie inside the limit, so both cuts fall on the same side of them and finding one
// is enough. With cuts at +-0.927, phases -2, -1.5, 2 have both middle and cut in the interval,
// giving 1.
std::int32_t RML_Limits_ArcCrossesThroughLimits1D(double s, double m, double e, double p, double q) {
  bool crossing;
  bool middle;
  if (s < e) {
    crossing = (s < p && p < e) || (s < q && q < e);
    middle = s < m && m < e;
  } else {
    // The interval runs over the +-pi seam, so everything below s moves up one turn. For s = 2, m
    // = 3, e = -2 and cuts +-0.927, e becomes 4.283 and the cuts 7.210 and 5.356: middle but no
    // crossing, giving 0.
    e += kTwoPi;
    if (m < s) m += kTwoPi;
    if (p < s) p += kTwoPi;
    if (q < s) q += kTwoPi;
    crossing = e > p || e > q;
    middle = e > m;
  }
  // The arc is the direct interval when the middle lies on it, else the rest
  // of the circle.
  return crossing == middle ? 1 : 0;
}

// The arc cosine covers only 0 to pi, so the sign of side selects the half circle; its size is
// irrelevant. Cosine 0 with side -2 gives -pi/2.
double RML_Limits_ReturnPhaseOfPoint(double cosine, double side) {
  // Rounding may carry a point on the circle just past +-1.
  const double phase = Acos(cosine);
  return side > 0.0 ? phase : -phase;
}

// Collinear or coincident points give a zero normal instead of a division by zero. The unit length
// matters to the fixed tolerances applied to the normal later.
void RML_Limits_ComputePlaneCoefficients3D(const double* p0, const double* p1, const double* p2, double* normal) {
  if (!p0 || !p1 || !p2 || !normal) return;
  const V3 a = Load<3>(p0);
  const V3 n = (Load<3>(p1) - a).cross(Load<3>(p2) - a);
  const double len = n.length();
  const V3 unit = (len > 0.0) ? n * (1.0 / len) : V3{};
  rml_geometry::Store<3>(unit, normal);
}

void RML_Limits_ComputeTransformMatrix3D(const double* normal, double* matrix) {
  if (!normal || !matrix) return;
  const double nx = normal[0], ny = normal[1], nz = normal[2];
  // For a normal along the second axis lu would be close to zero, so a fixed frame is used, the
  // same for both directions of the normal.
  if (std::fabs(nx) < 1e-6 && std::fabs(nz) < 1e-6) {
    const double m[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    std::memcpy(matrix, m, sizeof(m));
  } else {
    const double lu = std::sqrt(nx * nx + nz * nz);
    const V3 u{nz / lu, 0.0, -nx / lu};
    V3 v{-nx * ny, nz * nz + nx * nx, -ny * nz};
    v = v * (1.0 / v.length());
    V3 n{nx, ny, nz};
    n = n * (1.0 / n.length());
    const double m[9] = {u.x, v.x, n.x, u.y, v.y, n.y, u.z, v.z, n.z};
    std::memcpy(matrix, m, sizeof(m));
  }
  // The columns hold the plane's axes, which maps plane to space; the phases need the opposite
  // direction.
  RML_Limits_InverseMatrix3D(matrix);
}

void RML_Limits_InverseMatrix3D(double* m) {
  if (!m) return;
  const double adj[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  const double det = m[0] * adj[0] + m[1] * adj[3] + m[2] * adj[6];
  // A nearly singular or NaN determinant leaves the matrix as it was, without any report to the
  // caller.
  if (!(std::fabs(det) > 1e-8)) return;
  for (int i = 0; i < 9; ++i) m[i] = adj[i] / det;
}

// Finds where the plane at coordinate k = c cuts a circle around the origin with normal n. On 0,
// p1 and p2 are left unwritten.
std::int32_t RML_Limits_ComputeIntersectionPoints3D(int k, const double* n, double c, double r, double* p1,
                                                    double* p2) {
  if (!n || !p1 || !p2 || k < 0 || k > 2) return 0;
  if (r * r < c * c) return 0;
  const int i = (k + 1) % 3, j = (k + 2) % 3;
  const double nk = n[k], ni = n[i], nj = n[j];
  double q1[3], q2[3];
  q1[k] = q2[k] = c;
  // The remaining coordinate from the sphere of radius r; false when the
  // plane misses the circle.
  auto last = [&](double* q, int idx, int other, double sign) {
    const double under = r * r - q[other] * q[other] - c * c;
    if (under < 0.0) return false;
    q[idx] = sign * std::sqrt(under);
    return true;
  };
  // The point must lie in the circle's plane; the root's sign decides.
  auto intoPlane = [&](double* q) {
    if (std::fabs(q[0] * n[0] + q[1] * n[1] + q[2] * n[2]) > 1e-6) q[i] = -q[i];
  };
  // The circle's plane contains axis k. For k = 2, n = (1, 0, 0), r = 5 and c = 3, pj is 4 and the
  // points are (0, +-4, 3).
  if (std::fabs(nk) <= 1e-8) {
    const double sum = ni * ni + nj * nj;
    if (!(sum > 0.0)) return 0;
    const double pj = std::sqrt((r * r - c * c) * ni * ni / sum);
    q1[j] = pj;
    q2[j] = -pj;
    if (!last(q1, i, j, 1.0) || !last(q2, i, j, 1.0)) return 0;
    intoPlane(q1);
    intoPlane(q2);
  } else if (std::fabs(ni) > 1e-8 && std::fabs(nj) > 1e-8) {
    // Coefficients of the quadratic in q[j], obtained by putting q[i] from the plane equation into
    // the sphere equation. A negative discriminant means no intersection.
    const double a = ni * ni + nj * nj;
    const double b = 2.0 * nk * nj * c;
    const double g = (c * ni) * (c * ni) + (c * nk) * (c * nk) - (r * ni) * (r * ni);
    const double disc = b * b - 4.0 * a * g;
    if (disc < 0.0) return 0;
    q1[j] = -(b + std::sqrt(disc)) / (2.0 * a);
    q2[j] = -(b - std::sqrt(disc)) / (2.0 * a);
    if (!last(q1, i, j, 1.0) || !last(q2, i, j, 1.0)) return 0;
    intoPlane(q1);
    intoPlane(q2);
  } else if (std::fabs(ni) > 1e-8) {
    // With nj negligible the plane equation fixes q[i], and the points differ in the sign of q[j].
    // For k = 2, n = (0.6, 0, 0.8), r = 5, c = 1.8 they are (-2.4, -+4, 1.8).
    q1[i] = q2[i] = -nk * c / ni;
    if (!last(q1, j, i, -1.0) || !last(q2, j, i, 1.0)) return 0;
  } else {
    // The circle lies parallel to the plane when nj is negligible as well.
    if (!(std::fabs(nj) > 1e-8)) return 0;
    q1[j] = q2[j] = -nk * c / nj;
    if (!last(q1, i, j, -1.0) || !last(q2, i, j, 1.0)) return 0;
  }
  std::memcpy(p1, q1, sizeof(q1));
  std::memcpy(p2, q2, sizeof(q2));
  return 1;
}
