// Time-optimal single-axis profiles: the shortest-time search behind
// PlanPosition, which the generators run for every position motion. Listing
// every profile it finds instead of the shortest gives the exact-duration
// planner (profile1d_exact_duration.cpp) the ends of the blocked intervals,
// and its first-phase family gives it an extremal profile of any duration.
//
// A time-optimal jerk-limited motion to a target state (pT, vT, 0) consists of
// two velocity changes, each itself time-optimal: from the start state to a
// junction velocity vc with zero acceleration, then from vc to vT, with a
// cruise at vc between them that is only worth having at |vc| = V. Each
// velocity change is at most three constant-jerk phases (full jerk towards a
// peak acceleration, a hold at the acceleration limit, full jerk back to zero),
// so the whole profile has at most seven phases.
//
// The junction velocity is the single unknown. For |vc| < V the distance
// covered must equal the distance to the target; at vc = +-V the cruise takes
// up the rest when it is non-negative. Among all such solutions the shortest
// one is the time-optimal profile. The distance as a function of vc is smooth
// between a few known break points (where a velocity change flips its
// direction or starts to saturate the acceleration); near the direction flips
// it behaves like a square root, so each piece is searched in a variable that
// removes that root. On a piece each change's distance has at most one
// turning point, known in closed form: many pieces are thereby shown to hold
// no root. On the others the residual is a polynomial of degree 2, 4 or 6 in
// the peak acceleration of a change (SolvePiece), whose roots are isolated
// exactly and polished on the residual. Where a piece is known to hold a
// single root and the polynomial does not confirm it, Newton's method with
// the closed-form slope finds it; on the other pieces without a confirmed
// root the piece is sampled at a fixed number of points, sign changes refined
// the same way and shallow dips examined with a golden-section search, all
// with fixed iteration caps.
//
// Before the pieces are searched, the residual at the two direct junctions
// (vc = vs and vc = vT) mostly tells on which side of them the shortest
// profile lies, or that the first-phase family below holds it: only that
// part is then searched (FindProfiles).
//
// Where the start's acceleration points towards the target velocity, the
// shortest motion may instead first lower it at full jerk without bringing
// it to zero, then make a single change (the first-phase family, one
// unknown: the first phase's duration). A start beyond the velocity limit
// returns at full jerk, and may leave that return while it releases into the
// limit.
#include "profile1d.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "profile1d_internal.h"
#include "profile1d_roots.h"

namespace rml::core {

using namespace internal;

namespace {

constexpr int kSamplesPerPiece = 6;
constexpr double kBreakPointTolerance = 1e-12;
constexpr double kMissTolerance = 1e-9;
constexpr double kSnapTolerance = 1e-12;
// How far (relative to the scale of the positions and the limits) the target
// must lie from a direct junction's distance for the side of the junction to be
// decided from it.
constexpr double kSideTolerance = 1e-6;
// A root whose residual is already this close (relative to the scale of the
// miss tolerance) is not polished further: a step would move its duration
// by well under 1e-12 of it.
constexpr double kPolishedTolerance = 1e-15;

struct Value {
  double f;   // distance covered minus distance to the target
  double t1;  // time of the first velocity change
  double t2;  // time of the second
};

[[gnu::always_inline]] inline Value Evaluate(const Problem& pr, double vc, double d1, double d2) {
  const Leg l1 = ComputeLeg(pr.a0, d1, pr.lim);
  const double t2 = SecondChangeOf(pr, d2).time;
  const double dist = Travel(l1.phase, 3, pr.v0, pr.a0) + 0.5 * (vc + pr.vt) * t2;
  return {dist - pr.delta, l1.time, t2};
}

// A piece of the junction-velocity range without break points inside. A
// square-root end (the flip of a velocity change's direction) is searched in
// x with vc = end +- x^2.
struct Piece {
  double lo, hi;
  int mode;  // 0: vc = lo + x; 1: vc = lo + x^2; 2: vc = hi - x^2; 3: vc = hi - x
  bool end_is_vs, end_is_vt;
  double xmax;
};

[[gnu::always_inline]] inline Junction Map(const Problem& pr, const Piece& pc, double x) {
  Junction j;
  if (x >= pc.xmax) {
    j.vc = pc.mode >= 2 ? pc.lo : pc.hi;
    j.d1 = j.vc - pr.vs;
    j.d2 = j.vc - pr.vt;
    return j;
  }
  // The differences are taken from the piece's end: where the offset is
  // below the resolution of vc they still change smoothly (vc - vs would
  // jump by whole units of vc's last place, and the residual with them).
  if (pc.mode == 0) {
    j.vc = pc.lo + x;
    j.d1 = (pc.lo - pr.vs) + x;
    j.d2 = (pc.lo - pr.vt) + x;
    return j;
  }
  if (pc.mode == 3) {
    j.vc = pc.hi - x;
    j.d1 = (pc.hi - pr.vs) - x;
    j.d2 = (pc.hi - pr.vt) - x;
    return j;
  }
  const double q = x * x;
  const double sign = pc.mode == 1 ? 1.0 : -1.0;
  const double end = pc.mode == 1 ? pc.lo : pc.hi;
  j.vc = pc.mode == 1 ? std::min(pc.lo + q, pc.hi) : std::max(pc.hi - q, pc.lo);
  const bool clamped = j.vc == (pc.mode == 1 ? pc.hi : pc.lo);
  j.d1 = pc.end_is_vs ? sign * q : clamped ? j.vc - pr.vs : (end - pr.vs) + sign * q;
  j.d2 = pc.end_is_vt ? sign * q : clamped ? j.vc - pr.vt : (end - pr.vt) + sign * q;
  return j;
}

// The residual at x on a piece and its slope over x. The distance of the
// first velocity change grows with vc at (s vc + w^2/2J) / w (s its
// direction, w its peak acceleration), that of the second at
// t2/2 + s2 (vc + vT) / 2 w2; both times dvc/dx. The slope is NaN at a
// square-root end itself.
struct Sloped {
  double f, slope, t1, t2;
  double peak;  // the larger peak acceleration of the two changes
};

[[gnu::always_inline]] inline Sloped EvaluateSloped(const Problem& pr, const Piece& pc, double x) {
  const Junction j = Map(pr, pc, x);
  const Leg l1 = ComputeLeg(pr.a0, j.d1, pr.lim);
  const SecondChange c2 = SecondChangeOf(pr, j.d2);
  const double t2 = c2.time, peak2 = c2.peak;
  const double peak1 = l1.phase[2].duration * pr.J;
  const double dvc = pc.mode == 0 ? 1.0 : pc.mode == 3 ? -1.0 : (pc.mode == 1 ? 2.0 * x : -2.0 * x);
  const double s1 = j.d1 > 0.0 ? 1.0 : -1.0, s2 = j.d2 > 0.0 ? 1.0 : -1.0;
  const double half_ij = 0.5 * pr.lim.inv_j;
  const double slope = (s1 * j.vc + peak1 * peak1 * half_ij) * (dvc / peak1) + 0.5 * t2 * dvc +
                       0.5 * s2 * (j.vc + pr.vt) * (dvc / peak2);
  return {Travel(l1.phase, 3, pr.v0, pr.a0) + 0.5 * (j.vc + pr.vt) * t2 - pr.delta, slope, l1.time, t2,
          std::max(peak1, peak2)};
}

[[gnu::always_inline]] inline double EvaluateWithSlope(const Problem& pr, const Piece& pc, double x, double* slope) {
  const Sloped e = EvaluateSloped(pr, pc, x);
  *slope = e.slope;
  return e.f;
}

// Sorts a few points and drops repeated ones (insertion sort: at most 16
// points, mostly in order already).
int SortUnique(double* points, int n) {
  for (int i = 1; i < n; ++i) {
    const double v = points[i];
    int k = i;
    for (; k > 0 && points[k - 1] > v; --k) points[k] = points[k - 1];
    points[k] = v;
  }
  int m = n > 0 ? 1 : 0;
  for (int i = 1; i < n; ++i)
    if (points[i] != points[m - 1]) points[m++] = points[i];
  return m;
}

// The scale a miss is judged on: a profile lasting `time` through positions
// of size `position`, with velocities up to v and accelerations up to a.
double MissScale(double position, double time, double v, double a, double inv_j) {
  return position + time * (v + time * a) + v * a * inv_j;
}

// How far the profile of a root may miss the target position, on the scale
// of the positions, and of the velocities and accelerations that profile
// itself reaches (limits far above the motion must not widen it): `relative`
// of that scale, first as close as a direct junction (far above the rounding
// of a sound root), then, where nothing was found so, kMissTolerance (far
// below what a sampled check allows). A start velocity taken as a nearby one
// (see SetUpSearch) adds the distance that difference covers.
struct MissTolerance {
  double position, velocity, acceleration;  // of the start and the target
  double a0_sq, A, J, inv_j;
  double snapped;  // |vs as taken - vs of the start|
  double relative;  // the miss allowed on the scale
  // A profile lasting `time` that passes vc with a peak acceleration `peak`.
  double Scale(double time, double vc, double peak) const {
    const double v = std::max(velocity, std::fabs(vc)), a = std::max(acceleration, peak);
    return MissScale(position, time, v, a, inv_j);
  }
  // A junction profile: no change of it peaks above sqrt(a0^2 + J |dv|).
  double ScaleAt(double time, const Junction& j) const {
    const double dv = std::max(std::fabs(j.d1), std::fabs(j.d2));
    return Scale(time, j.vc, std::min(A, std::sqrt(a0_sq + J * dv)));
  }
  bool Accepts(double residual, double time, double scale) const {
    return std::fabs(residual) <= relative * scale + snapped * time;
  }
};

// The shortest profile found so far and, when listing every profile, the
// list (then no search is cut short by the best time).
struct Best {
  bool found = false;
  Found f{};
  FoundList* all = nullptr;
  // The release alone into a vT it was taken as is not offered (see
  // SearchProfiles: a profile that reaches the target exactly was found).
  bool no_release = false;
  // Whether a profile of this duration (or a part of the search whose
  // profiles last at least this long) is still of use.
  bool Wants(double time) const { return all != nullptr || !found || time < f.time; }
  void Take(const Found& g) {
    if (all != nullptr) List(g);
    if (!found || g.time < f.time) {
      found = true;
      f = g;
    }
  }
  // A full list keeps the shortest profiles: the ends of the blocked
  // intervals nearest the minimum time matter most.
  void List(const Found& g) {
    if (all->count < FoundList::kCapacity) {
      all->item[all->count++] = g;
      return;
    }
    int longest = 0;
    for (int i = 1; i < all->count; ++i)
      if (all->item[i].time > all->item[longest].time) longest = i;
    if (g.time < all->item[longest].time) all->item[longest] = g;
  }
};

void Offer(Best* best, double time, const Junction& j, double cruise) {
  if (!(time >= 0.0) || !std::isfinite(time)) return;
  if (best->no_release && j.d1 == 0.0 && j.d2 == 0.0 && cruise == 0.0) return;
  best->Take({time, j, cruise, false, {0.0, 0.0}});
}

// What the distance residual can do on a piece. Each velocity change keeps
// its shape there, and the slope of its distance over vc has the sign of a
// linear function of vc (s vc + w^2/2J for the first change, s its direction
// and w its peak acceleration; 3 vc - vt or +-vc + A^2/2J for the second), so
// each distance has at most one turning point on the piece: its range is
// that of the piece's ends and the turning point.
enum class PieceShape { kNoRoot, kMonotonic, kUnknown };

PieceShape ShapeOnPiece(const Problem& pr, const Piece& pc, const Value& at_lo, const Value& at_hi) {
  const double mid = 0.5 * (pc.lo + pc.hi);
  const double s1 = mid > pr.vs ? 1.0 : -1.0;
  const double s2 = mid > pr.vt ? 1.0 : -1.0;
  const double AA_2J = pr.A * pr.A * 0.5 * pr.lim.inv_j;
  const double sa = s1 * pr.a0;
  const double k = sa > 0.0 ? pr.a0 * pr.a0 : 0.0;
  const bool held1 = sa > pr.A || k + pr.J * std::fabs(mid - pr.vs) > pr.A * pr.A;
  const bool held2 = pr.J * std::fabs(mid - pr.vt) > pr.A * pr.A;
  const double turn1 = held1 ? -s1 * AA_2J : pr.vs * (1.0 / 3.0) - s1 * k * pr.lim.inv_j * (1.0 / 3.0);
  const double turn2 = held2 ? -s2 * AA_2J : pr.vt * (1.0 / 3.0);
  // Residual split into the first change's part e1 = D1 - delta and the
  // second's e2 = D2 (mean velocity times duration).
  const double e2_lo = 0.5 * (pc.lo + pr.vt) * at_lo.t2, e2_hi = 0.5 * (pc.hi + pr.vt) * at_hi.t2;
  const double e1_lo = at_lo.f - e2_lo, e1_hi = at_hi.f - e2_hi;
  double min1 = std::min(e1_lo, e1_hi), max1 = std::max(e1_lo, e1_hi);
  double min2 = std::min(e2_lo, e2_hi), max2 = std::max(e2_lo, e2_hi);
  const bool inside1 = turn1 > pc.lo && turn1 < pc.hi;
  const bool inside2 = turn2 > pc.lo && turn2 < pc.hi;
  if (!inside1 && !inside2 && (e1_hi - e1_lo) * (e2_hi - e2_lo) >= 0.0) return PieceShape::kMonotonic;
  // Only ends of one sign can rule out a root. The slope's sign rises
  // through a turning point for s = +1 (a minimum there), falls for s = -1.
  const double sign = at_lo.f > 0.0 && at_hi.f > 0.0 ? 1.0 : at_lo.f < 0.0 && at_hi.f < 0.0 ? -1.0 : 0.0;
  if (sign == 0.0) return PieceShape::kUnknown;
  double scale = std::fabs(e1_lo) + std::fabs(e1_hi) + std::fabs(e2_lo) + std::fabs(e2_hi);
  for (int k2 = 0; k2 < 2; ++k2) {
    const double vc = k2 == 0 ? turn1 : turn2;
    if (!(k2 == 0 ? inside1 : inside2) || (k2 == 0 ? s1 : s2) != sign) continue;
    const Value v = Evaluate(pr, vc, vc - pr.vs, vc - pr.vt);
    const double e2 = 0.5 * (vc + pr.vt) * v.t2, e1 = v.f - e2;
    scale += std::fabs(e1) + std::fabs(e2);
    if (k2 == 0) {
      min1 = std::min(min1, e1);
      max1 = std::max(max1, e1);
    } else {
      min2 = std::min(min2, e2);
      max2 = std::max(max2, e2);
    }
  }
  // A margin well above the rounding of the parts: near-tangent pieces are
  // left to the full search.
  const double margin = 1e-10 * scale;
  if (sign > 0.0 ? min1 + min2 > margin : max1 + max2 < -margin) return PieceShape::kNoRoot;
  return PieceShape::kUnknown;
}

// The residual on a piece in closed form. There each velocity change keeps
// its shape, and in the right variable u the distance is a polynomial:
// - a change below the acceleration limit with peak w covers a cubic in w
//   (its phases last (w - s a0)/J and w/J), while vc = vs + s (w^2 - k)/J
//   (k = a0^2 when the start's acceleration points along the change, else 0);
//   the second change covers (vc + vT) w2/J with vc = vT + s2 w2^2/J;
// - a change that holds the limit covers a quadratic in vc (its hold lasts a
//   linear function of vc).
// So the residual is a quadratic in vc when both changes hold the limit, a
// quartic in the peak of the one that does not otherwise; when neither does,
// g(w1) + h(w1) w2 with g cubic, h and w2^2 quadratic, whose roots are among
// those of g^2 - h^2 w2^2 (sextic). Its roots are polished on the residual
// itself by a few Newton steps and checked as every other root.
struct PiecePolynomial {
  int deg;
  int var;  // 0: u = vc - lo; 1: u = w1; 2: u = w2
  double c[kMaxPolyDegree + 1];
  double ulo, uhi;
  double s1, s2, k, root_k;
  // With neither change at the limit: g (cubic), h and w2^2 (even quadratics).
  bool squared;
  double g[4], h[3], q[3];
};

// The product of polynomials of degrees NA and NB (constants, so that the
// loops are unrolled).
template <int NA, int NB>
void PolyMul(const double* a, const double* b, double* out) {
#pragma GCC unroll 8
  for (int i = 0; i <= NA + NB; ++i) out[i] = 0.0;
#pragma GCC unroll 8
  for (int i = 0; i <= NA; ++i)
#pragma GCC unroll 8
    for (int j = 0; j <= NB; ++j) out[i + j] += a[i] * b[j];
}

// Distance of a first change that holds the limit, as r0 + r1 th + r2 th^2
// over the hold time th = base + t1 (vc - vs).
struct HeldChange {
  double r0, r1, r2, base, t1;
  double HoldAt(double vc, double vs) const { return base + t1 * (vc - vs); }
};

HeldChange HeldChangeOf(const Problem& pr, double s1) {
  const double A = pr.A, J = pr.J, sa = s1 * pr.a0;
  const Phase phases[2] = {{std::fabs(A - sa) * pr.lim.inv_j, sa <= A ? s1 * J : -s1 * J}, {A * pr.lim.inv_j, -s1 * J}};
  const double ta = phases[0].duration;
  const double va = pr.v0 + ta * (pr.a0 + ta * phases[0].jerk * 0.5);
  HeldChange hc;
  hc.r0 = Travel(phases, 2, pr.v0, pr.a0);
  hc.r1 = va + s1 * A * phases[1].duration;
  hc.r2 = 0.5 * s1 * A;
  // th = (k + J s1 (vc - vs) - A^2) / (J A) below, s1 (vc - vs) / A beyond.
  const double k = sa > 0.0 ? pr.a0 * pr.a0 : 0.0;
  hc.t1 = s1 * pr.lim.inv_a;
  hc.base = sa <= A ? (k - A * A) * pr.lim.inv_j * pr.lim.inv_a : 0.0;
  return hc;
}

// Sets up the polynomial of a piece; false when it has none (a non-finite
// coefficient).
bool PiecePolynomialOf(const Problem& pr, const Piece& pc, PiecePolynomial* pp) {
  const double A = pr.A, J = pr.J, ij = pr.lim.inv_j;
  const double mid = 0.5 * (pc.lo + pc.hi);
  const double s1 = mid > pr.vs ? 1.0 : -1.0, s2 = mid > pr.vt ? 1.0 : -1.0;
  const double sa = s1 * pr.a0;
  const double k = sa > 0.0 ? pr.a0 * pr.a0 : 0.0;
  const bool held1 = sa > A || k + J * std::fabs(mid - pr.vs) > A * A;
  const bool held2 = J * std::fabs(mid - pr.vt) > A * A;
  pp->s1 = s1;
  pp->s2 = s2;
  pp->k = k;
  pp->root_k = std::fabs(pr.a0);
  pp->squared = false;
  for (double& c : pp->c) c = 0.0;
  if (!held1) {
    // u = w1: vc = cv + e u^2.
    pp->var = 1;
    const double e = s1 * ij, cv = pr.vs - s1 * k * ij;
    auto w1 = [&](double vc) { return std::sqrt(std::max(k + J * s1 * (vc - pr.vs), 0.0)); };
    pp->ulo = std::min(w1(pc.lo), w1(pc.hi));
    pp->uhi = std::max(w1(pc.lo), w1(pc.hi));
    const double a0 = pr.a0, v0 = pr.v0;
    const double d1[4] = {(a0 * a0 * a0 - 3.0 * J * s1 * v0 * a0) * (1.0 / 3.0) * ij * ij,
                          (2.0 * J * v0 - s1 * a0 * a0) * ij * ij, 0.0, s1 * ij * ij};
    if (!held2) {
      pp->squared = true;
      pp->deg = 6;
      for (int i = 0; i < 4; ++i) pp->g[i] = d1[i];
      pp->g[0] -= pr.delta;
      pp->h[0] = (cv + pr.vt) * ij;
      pp->h[1] = 0.0;
      pp->h[2] = e * ij;
      pp->q[0] = J * s2 * ((pr.vs - pr.vt) - s1 * k * ij);
      pp->q[1] = 0.0;
      pp->q[2] = J * s2 * e;
      double g2[7], h2[5], h2q[7];
      PolyMul<3, 3>(pp->g, pp->g, g2);
      PolyMul<2, 2>(pp->h, pp->h, h2);
      PolyMul<4, 2>(h2, pp->q, h2q);
      for (int i = 0; i <= 6; ++i) pp->c[i] = g2[i] - h2q[i];
      // The leading terms cancel exactly when both changes run the same way
      // (1/J^4 each): a quartic, whose rounded sixth-degree remainder would
      // only add roots far away.
      if (s1 == s2) {
        pp->c[6] = pp->c[5] = 0.0;
        pp->deg = 4;
      }
    } else {
      // D2 = (vc + vT)/2 (A/J + s2 (vc - vT)/A) = (P + e u^2)(Q + R e u^2)/2.
      pp->deg = 4;
      const double P = cv + pr.vt, Q = A * ij + s2 * ((pr.vs - pr.vt) - s1 * k * ij) * pr.lim.inv_a,
                   R = s2 * pr.lim.inv_a;
      for (int i = 0; i < 4; ++i) pp->c[i] = d1[i];
      pp->c[0] += 0.5 * P * Q - pr.delta;
      pp->c[2] += 0.5 * e * (P * R + Q);
      pp->c[4] += 0.5 * R * e * e;
    }
  } else {
    const HeldChange hc = HeldChangeOf(pr, s1);
    if (!held2) {
      // u = w2: vc = vT + s2 u^2/J, th = tv + sg u^2.
      pp->var = 2;
      pp->deg = 4;
      auto w2 = [&](double vc) { return std::sqrt(std::max(J * s2 * (vc - pr.vt), 0.0)); };
      pp->ulo = std::min(w2(pc.lo), w2(pc.hi));
      pp->uhi = std::max(w2(pc.lo), w2(pc.hi));
      const double tv = hc.HoldAt(pr.vt, pr.vs), sg = hc.t1 * s2 * ij;
      pp->c[0] = hc.r0 + tv * (hc.r1 + hc.r2 * tv) - pr.delta;
      pp->c[1] = 2.0 * pr.vt * ij;
      pp->c[2] = sg * (hc.r1 + 2.0 * hc.r2 * tv);
      pp->c[3] = s2 * ij * ij;
      pp->c[4] = hc.r2 * sg * sg;
    } else {
      // u = vc - lo: th = tl + t1 u; D2 = (P + u)(Q + R u)/2.
      pp->var = 0;
      pp->deg = 2;
      pp->ulo = 0.0;
      pp->uhi = pc.hi - pc.lo;
      const double tl = hc.HoldAt(pc.lo, pr.vs);
      const double P = pc.lo + pr.vt, Q = A * ij + s2 * (pc.lo - pr.vt) * pr.lim.inv_a, R = s2 * pr.lim.inv_a;
      pp->c[0] = hc.r0 + tl * (hc.r1 + hc.r2 * tl) + 0.5 * P * Q - pr.delta;
      pp->c[1] = hc.t1 * (hc.r1 + 2.0 * hc.r2 * tl) + 0.5 * (P * R + Q);
      pp->c[2] = hc.r2 * hc.t1 * hc.t1 + 0.5 * R;
    }
  }
  for (int i = 0; i <= pp->deg; ++i)
    if (!std::isfinite(pp->c[i])) return false;
  return std::isfinite(pp->ulo) && std::isfinite(pp->uhi);
}

// The junction at u, its differences taken where they are exact.
[[gnu::always_inline]] inline Junction JunctionAt(const Problem& pr, const Piece& pc, const PiecePolynomial& pp,
                                                  double u) {
  Junction j;
  if (pp.var == 1) {
    j.d1 = pp.k > 0.0 ? pp.s1 * (u - pp.root_k) * (u + pp.root_k) * pr.lim.inv_j : pp.s1 * u * u * pr.lim.inv_j;
    j.vc = pr.vs + j.d1;
    j.d2 = (pr.vs - pr.vt) + j.d1;
  } else if (pp.var == 2) {
    j.d2 = pp.s2 * u * u * pr.lim.inv_j;
    j.vc = pr.vt + j.d2;
    j.d1 = (pr.vt - pr.vs) + j.d2;
  } else {
    j.vc = pc.lo + u;
    j.d1 = (pc.lo - pr.vs) + u;
    j.d2 = (pc.lo - pr.vt) + u;
  }
  // Rounding must not carry the junction out of its piece (or a change
  // across its direction).
  if (j.vc < pc.lo || j.vc > pc.hi) {
    j.vc = std::clamp(j.vc, pc.lo, pc.hi);
    j.d1 = j.vc - pr.vs;
    j.d2 = j.vc - pr.vt;
  }
  return j;
}

// The piece's search variable x at a junction (see Map), from the
// difference that is exact next to its square-root end.
[[gnu::always_inline]] inline double SearchVariableAt(const Piece& pc, const Junction& j) {
  double x;
  if (pc.mode == 0) {
    x = j.vc - pc.lo;
  } else if (pc.mode == 3) {
    x = pc.hi - j.vc;
  } else {
    const double sign = pc.mode == 1 ? 1.0 : -1.0;
    const double end = pc.mode == 1 ? pc.lo : pc.hi;
    const double q = sign * (pc.end_is_vs ? j.d1 : pc.end_is_vt ? j.d2 : j.vc - end);
    x = std::sqrt(std::max(q, 0.0));
  }
  return std::clamp(x, 0.0, pc.xmax);
}

constexpr int kPolishSteps = 4;

// Solves a piece in closed form; false when a root it found (or a turning
// point that came near zero) could not be confirmed on the residual, or none
// was confirmed although the residual's ends differ in sign: the rounding of
// the polynomial's coefficients, on the scale of the whole piece, can hide
// roots close together. The piece is then searched as before. Each root is
// polished by Newton's method in the piece's search variable, where the
// residual stays smooth at a square-root end.
bool SolvePiece(const Problem& pr, const Piece& pc, const Value& at_lo, const Value& at_hi, const MissTolerance& miss,
                Best* best) {
  PiecePolynomial pp;
  if (!PiecePolynomialOf(pr, pc, &pp)) return false;
  double size = 0.0, um = std::max(std::fabs(pp.ulo), std::fabs(pp.uhi)), power = 1.0;
  for (int i = 0; i <= pp.deg; ++i, power *= um) size += std::fabs(pp.c[i]) * power;
  double roots[kMaxPolyDegree];
  bool touching[kMaxPolyDegree];
  const int n = PolyRootsIn(pp.c, pp.deg, pp.ulo, pp.uhi, 1e-8 * size, roots, touching);
  int confirmed = 0;
  for (int r = 0; r < n; ++r) {
    const double u = roots[r];
    double h_w2 = 0.0;
    if (pp.squared) {
      // A root of g - h w2 (the other sign of the square root) is none of
      // ours: there the residual g + h w2 is 2 h w2 rather than 0. Where the
      // polynomials alone show it clearly, the residual is not evaluated.
      h_w2 = PolyValue(pp.h, 2, u) * std::sqrt(std::max(PolyValue(pp.q, 2, u), 0.0));
      const double g = PolyValue(pp.g, 3, u);
      if (std::fabs(g - h_w2) < 0.25 * std::fabs(g + h_w2)) continue;
    }
    const Junction j0 = JunctionAt(pr, pc, pp, u);
    double x = SearchVariableAt(pc, j0);
    Sloped e = EvaluateSloped(pr, pc, x);
    if (pp.squared && std::fabs(e.f - 2.0 * h_w2) < std::fabs(e.f)) continue;
    const double scale = miss.Scale(e.t1 + e.t2, j0.vc, e.peak);
    // A root whose profile is clearly slower than the best is not polished
    // (but counts as confirmed where the residual already accepts it).
    if (!best->Wants((e.t1 + e.t2) * (1.0 - 1e-9))) {
      if (miss.Accepts(e.f, e.t1 + e.t2, scale)) ++confirmed;
      continue;
    }
    for (int step = 0; step < kPolishSteps && e.f != 0.0; ++step) {
      if (!std::isfinite(e.slope) || e.slope == 0.0) break;
      if (std::fabs(e.f) <= kPolishedTolerance * scale) break;
      const double next = std::clamp(x - e.f / e.slope, 0.0, pc.xmax);
      if (next == x) break;
      const Sloped en = EvaluateSloped(pr, pc, next);
      if (!(std::fabs(en.f) < std::fabs(e.f))) break;
      x = next;
      e = en;
    }
    const double time = e.t1 + e.t2;
    const Junction j = Map(pr, pc, x);
    if (!miss.Accepts(e.f, time, miss.Scale(time, j.vc, e.peak))) return false;
    Offer(best, time, j, 0.0);
    ++confirmed;
  }
  const bool crossing = at_lo.f == 0.0 || at_hi.f == 0.0 || (at_lo.f > 0.0) != (at_hi.f > 0.0);
  return confirmed > 0 || !crossing;
}

void SearchPiece(const Problem& pr, const Piece& pc, const Value& at_lo, const Value& at_hi, const MissTolerance& miss,
                 Best* best) {
  // No solution on this piece can beat the best one found: each velocity
  // change's time is concave between break points (the square root of a
  // linear function of vc, or linear), so their sum is least at an end.
  const double bound = std::min(at_lo.t1 + at_lo.t2, at_hi.t1 + at_hi.t2);
  if (!best->Wants(bound)) return;
  const PieceShape shape = ShapeOnPiece(pr, pc, at_lo, at_hi);
  if (shape == PieceShape::kNoRoot) return;

  auto fx = [&](double xv) {
    const Junction j = Map(pr, pc, xv);
    return Evaluate(pr, j.vc, j.d1, j.d2).f;
  };
  auto take = [&](double xr) {
    const Junction j = Map(pr, pc, xr);
    const Value v = Evaluate(pr, j.vc, j.d1, j.d2);
    const double time = v.t1 + v.t2;
    if (miss.Accepts(v.f, time, miss.ScaleAt(time, j))) Offer(best, time, j, 0.0);
  };
  // End values in search order (modes 2 and 3 run from hi down to lo).
  const Value& first = pc.mode >= 2 ? at_hi : at_lo;
  const Value& last = pc.mode >= 2 ? at_lo : at_hi;
  auto root = [&](double a, double b, double fa, double fb) {
    auto fs = [&](double xv, double* slope) { return EvaluateWithSlope(pr, pc, xv, slope); };
    return FindRootWithSlope(fs, a, b, fa, fb, pc.xmax * 1e-17 + DBL_MIN);
  };
  if (shape == PieceShape::kMonotonic) {
    // At most one root, bracketed by the ends alone. The polynomial's root
    // and a polishing step cost fewer evaluations of the residual than
    // Newton's method from the ends' secant; that stays where the
    // polynomial does not confirm a root.
    if (first.f == 0.0 || last.f == 0.0 || (first.f > 0.0) != (last.f > 0.0)) {
      if (SolvePiece(pr, pc, at_lo, at_hi, miss, best)) return;
      take(root(0.0, pc.xmax, first.f, last.f));
    }
    return;
  }
  // Otherwise the roots in closed form; the sampled search below only where
  // one of them is not confirmed.
  if (SolvePiece(pr, pc, at_lo, at_hi, miss, best)) return;

  double x[kSamplesPerPiece + 1];
  double f[kSamplesPerPiece + 1];
  double sl[kSamplesPerPiece + 1];  // slope over x (NaN at a square-root end)
  double t1[kSamplesPerPiece + 1];
  double t2[kSamplesPerPiece + 1];
  for (int i = 0; i <= kSamplesPerPiece; ++i) x[i] = pc.xmax * i / kSamplesPerPiece;
  x[kSamplesPerPiece] = pc.xmax;
  for (int i = 0; i <= kSamplesPerPiece; ++i) {
    const Sloped e = EvaluateSloped(pr, pc, x[i]);
    f[i] = e.f;
    sl[i] = e.slope;
    t1[i] = e.t1;
    t2[i] = e.t2;
  }
  f[0] = first.f;
  f[kSamplesPerPiece] = last.f;
  // The time being concave, that at the samples bounds the time of any root
  // between them.
  auto worth = [&](int lo, int hi) { return best->Wants(std::min(t1[lo] + t2[lo], t1[hi] + t2[hi])); };
  FindRootsOnGrid(fx, root, x, f, kSamplesPerPiece, take, worth);
  // A hump of the residual towards zero between two samples of one sign,
  // seen in the slope changing its sign between them, may cross zero: then
  // there are two roots around its extremum, found from the slope's root.
  for (int i = 0; i < kSamplesPerPiece; ++i) {
    if (f[i] == 0.0 || f[i + 1] == 0.0 || (f[i] > 0.0) != (f[i + 1] > 0.0)) continue;
    const double sg = f[i] > 0.0 ? 1.0 : -1.0;
    if (!(sg * sl[i] < 0.0 && sg * sl[i + 1] > 0.0) || !worth(i, i + 1)) continue;
    auto slope_at = [&](double xv) { return EvaluateSloped(pr, pc, xv).slope; };
    const double xm = FindRoot(slope_at, x[i], x[i + 1], sl[i], sl[i + 1], pc.xmax * 1e-15 + DBL_MIN);
    const double fm = fx(xm);
    if (fm != 0.0 && (fm > 0.0) == (f[i] > 0.0)) continue;
    take(root(x[i], xm, f[i], fm));
    take(root(xm, x[i + 1], fm, f[i + 1]));
  }
}

// The second family: a first phase of full jerk that brings the start's
// acceleration towards zero, followed by a single velocity change straight
// into the target velocity. It covers the profiles whose acceleration dips
// towards zero and rises again without crossing it, which the junction family
// cannot express. tau runs over the first phase's duration until the
// acceleration reaches zero.
struct PreState {
  double dist, v, a;
};

[[gnu::always_inline]] inline PreState AfterPre(const Problem& pr, double jerk, double tau) {
  const double a = pr.a0 + jerk * tau;
  const double v = pr.v0 + tau * (pr.a0 + tau * jerk * 0.5);
  const double dist = tau * (pr.v0 + tau * (pr.a0 * 0.5 + tau * jerk * (1.0 / 6.0)));
  return {dist, v, a};
}

[[gnu::always_inline]] inline Value EvaluatePre(const Problem& pr, double jerk, double tau, Leg* leg_out) {
  const PreState st = AfterPre(pr, jerk, tau);
  const double vs = ReleasedVelocity(st.v, st.a, pr.J);
  const Leg leg = ComputeLeg(st.a, pr.vt - vs, pr.lim);
  if (leg_out) *leg_out = leg;
  return {st.dist + Travel(leg.phase, 3, st.v, st.a) - pr.delta, tau, leg.time};
}

// The residual of the first-phase family at tau and its slope over tau.
// Mirrored to a0 > 0 (distances times m), with alpha the acceleration left
// after the first phase, v its velocity, d = vT - vs and w^2 = alpha^2 + J d,
// the distance's slope over alpha is -v/J plus that of the change: below the
// limit (phases (w - alpha)/J and w/J) the change covers
// v (t0 + t2) + alpha t0^2/2 + J t0^3/6 + d t2/2 + w^3/3J^2; at the limit
// (phases (A - alpha)/J, a hold th = (w^2 - A^2)/JA and A/J) its last phase
// covers the same for every alpha, the rest
// v t0 + alpha t0^2/2 + J t0^3/6 + vA th + A th^2/2 with
// vA = v + (A^2 - alpha^2)/2J; beyond it (alpha > A) every member is the
// same profile. And dalpha/dtau = -J.
[[gnu::always_inline]] inline double EvaluatePreSloped(const Problem& pr, double jerk, double tau, double* slope) {
  const PreState st = AfterPre(pr, jerk, tau);
  const double vs = ReleasedVelocity(st.v, st.a, pr.J);
  const Leg leg = ComputeLeg(st.a, pr.vt - vs, pr.lim);
  const double m = pr.a0 > 0.0 ? 1.0 : -1.0;
  const double A = pr.A, ij = pr.lim.inv_j;
  const double alpha = m * st.a, v = m * st.v, d = m * (pr.vt - vs);
  const double w2 = alpha * alpha + pr.J * d;
  double dd = 0.0;  // the mirrored distance's slope over alpha (0 beyond the limit)
  if (alpha > A) {
    // Every member is the same motion.
  } else if (w2 <= A * A) {
    const double w = std::sqrt(w2);
    const double t0 = (w - alpha) * ij, t2 = w * ij, dw = alpha / w;
    const double dt0 = (dw - 1.0) * ij, dt2 = dw * ij;
    dd = -v * ij - alpha * ij * (t0 + t2) + v * (dt0 + dt2) + 0.5 * t0 * t0 + 0.5 * t0 * dt0 * (w + alpha) +
         0.5 * d * dt2 + w2 * dw * ij * ij;
  } else {
    const double t0 = (A - alpha) * ij, th = (w2 - A * A) * ij * pr.lim.inv_a;
    const double vA = v + (A * A - alpha * alpha) * 0.5 * ij, dvA = -2.0 * alpha * ij;
    const double dth = 2.0 * alpha * ij * pr.lim.inv_a;
    dd = -2.0 * v * ij - 2.0 * alpha * t0 * ij + dvA * th + vA * dth + A * th * dth;
  }
  *slope = -m * pr.J * dd;
  return st.dist + Travel(leg.phase, 3, st.v, st.a) - pr.delta;
}

// Whether a first phase that lowers the start's acceleration (and only until
// it is zero) can lead to a profile other than a junction profile: once the
// acceleration is zero or raised away from it, the change after the first
// phase either continues the jerk (the time-optimal change to the target
// velocity) or brings the acceleration through zero, where the motion so far
// is the time-optimal change to the velocity there. Along the first phase the
// velocity left at full release stays vs; a change to the target velocity
// against the start's acceleration (or none) then begins with the same jerk
// as the first phase, and every member of the family is the junction profile
// at vc = vT. So only a start accelerating towards vT has the family.
bool HasFirstPhaseFamily(const Problem& pr) {
  return pr.a0 != 0.0 && (pr.vt - pr.vs > 0.0) == (pr.a0 > 0.0) && pr.vt != pr.vs;
}

// Largest |velocity| along a first phase and a velocity change.
bool WithinVelocityLimit(const Problem& pr, const Phase* phases, int count, double lo, double hi) {
  double v = pr.v0, a = pr.a0;
  for (int i = 0; i < count; ++i) {
    const double t = phases[i].duration, j = phases[i].jerk;
    if (j != 0.0) {
      const double tz = -a / j;  // acceleration zero: velocity extremum
      if (tz > 0.0 && tz < t) {
        const double vz = v + tz * (a + tz * j * 0.5);
        if (vz > hi || vz < lo) return false;
      }
    }
    v += t * (a + t * j * 0.5);
    a += t * j;
    if (v > hi || v < lo) return false;
  }
  return true;
}

void SearchPrePhase(const Problem& pr, const Head& head, double v_lo, double v_hi, const MissTolerance& miss,
                    Best* best) {
  if (!HasFirstPhaseFamily(pr)) return;
  const double jerk = pr.a0 > 0.0 ? -pr.J : pr.J;
  // Up to there the velocity left at full release stays that of the start,
  // so the velocity change keeps its direction: one smooth piece.
  double tmax = std::fabs(pr.a0) * pr.lim.inv_j;
  // A first phase alone longer than the best time cannot win.
  if (!best->Wants(head.time + tmax)) tmax = best->f.time - head.time;
  if (!(tmax > 0.0)) return;
  auto take = [&](double tau) {
    Leg leg;
    const Value v = EvaluatePre(pr, jerk, tau, &leg);
    const double time = head.time + v.t1 + v.t2;
    if (!best->Wants(time) || !miss.Accepts(v.f, time, miss.Scale(time, pr.vt, leg.phase[2].duration * pr.J))) return;
    const Phase phases[4] = {{tau, jerk}, leg.phase[0], leg.phase[1], leg.phase[2]};
    if (!WithinVelocityLimit(pr, phases, 4, v_lo, v_hi)) return;
    best->Take({time, {pr.vt, 0.0, 0.0}, 0.0, true, {tau, jerk}});
  };
  // The family's distance has closed-form turning points. Mirrored to a0 > 0
  // (distances times m) with alpha the acceleration left after the first
  // phase, its slope over alpha has the sign of 2 alpha^2 - alpha W - 2J vs
  // (W the peak acceleration of the change that follows: sqrt(alpha^2 + J d)
  // below the limit, A at it; d = vT - vs), and is zero where alpha > A
  // (the change then lowers the acceleration further itself). Between the
  // turning points the residual is monotonic: each sign change is one root.
  const double m = pr.a0 > 0.0 ? 1.0 : -1.0;
  const double a1 = std::fabs(pr.a0), c = 2.0 * pr.J * m * pr.vs, d = m * (pr.vt - pr.vs);
  double cand[5];
  int nc = 0;
  // Peak below the limit: 3 alpha^4 - (4c + J d) alpha^2 + c^2 = 0.
  const double b = 4.0 * c + pr.J * d, disc = b * b - 12.0 * c * c;
  if (b > 0.0 && disc >= 0.0) {
    const double u1 = (b + std::sqrt(disc)) * (1.0 / 6.0);
    cand[nc++] = std::sqrt(u1);
    cand[nc++] = std::sqrt(c * c / (3.0 * u1));
  }
  // Peak at the limit: 2 alpha^2 - A alpha - c = 0.
  const double disc2 = pr.A * pr.A + 8.0 * c;
  if (disc2 >= 0.0) {
    const double r1 = (pr.A + std::sqrt(disc2)) * 0.25;
    cand[nc++] = r1;
    if (r1 > 0.0) cand[nc++] = -c / (2.0 * r1);
  }
  cand[nc++] = pr.A;
  constexpr int kMaxParts = 6;
  double x[kMaxParts + 1], f[kMaxParts + 1], t[kMaxParts + 1];
  int n = 0;
  x[n++] = 0.0;
  for (int i = 0; i < nc; ++i) {
    const double tau = (a1 - cand[i]) * pr.lim.inv_j;
    if (tau > 0.0 && tau < tmax) x[n++] = tau;
  }
  x[n++] = tmax;
  n = SortUnique(x, n);
  auto at = [&](int i) {
    const Value v = EvaluatePre(pr, jerk, x[i], nullptr);
    f[i] = v.f;
    t[i] = head.time + v.t1 + v.t2;
  };
  auto fs = [&](double tau, double* slope) { return EvaluatePreSloped(pr, jerk, tau, slope); };
  // The time of the family never falls as tau grows (from the state at tau
  // the best change could first follow the jerk for a while): the time at
  // the lower end of a part bounds that of any root in it, and a family
  // that starts slower than the best has nothing to offer. The parts' ends
  // are worked out only as far as that leaves them of use.
  at(0);
  for (int i = 0; i + 1 < n; ++i) {
    if (!best->Wants(t[i])) break;
    at(i + 1);
    // To 1e-15 of the family's range (well under 1e-12 of the duration):
    // below that the residual is rounding, whose steps only get bisected.
    if (f[i] == 0.0 || f[i + 1] == 0.0 || (f[i] > 0.0) != (f[i + 1] > 0.0))
      take(FindRootWithSlope(fs, x[i], x[i + 1], f[i], f[i + 1], tmax * 1e-15 + DBL_MIN));
  }
}

// The changes with the junction at the limit sg V (sg = +-1), as Evaluate
// gives them, kept in the search for its next caller.
Value AtLimit(const Search& s, double sg) {
  const int k = sg > 0.0 ? 1 : 0;
  double* kept = s.limit_value[k];
  if (!s.limit_known[k]) {
    const double vc = sg * s.pr.V;
    const Value v = Evaluate(s.pr, vc, vc - s.pr.vs, vc - s.pr.vt);
    kept[0] = v.f;
    kept[1] = v.t1;
    kept[2] = v.t2;
    s.limit_known[k] = true;
  }
  return {kept[0], kept[1], kept[2]};
}

// The profile at a square-root end of the junction range (vc = vs: the
// release, then a change into vT; vc = vT: one change into vT), with vT
// taken as some vT' within `snap` of it that makes the profile reach the
// target within `tol`: its time and junction; false when there is none. A
// state on the first change of a time-optimal trajectory whose last change
// is short has its solution at such an end. There the distance moves with
// the square root of |vs - vT|: a rounding of the state's velocities far
// below `snap` (left by a plan whose start was snapped, or by sampling)
// moves it by much more than the rounding of the positions, and no junction
// near the end may reach the target (the nearest profile that does can take
// many times as long). As SetUpSearch takes velocities within `snap` as
// equal, so does this: the motion ends on the target, off vT by at most that.
bool NudgedDirectProfile(const Problem& pr, bool at_vs, double snap, double tol, double* time, Junction* j) {
  // Searched in the velocity difference of the change into vT (d2 = vs - vT'
  // after the release, or d1 = vT' - vs), whose rounding is that of the
  // difference rather than of the velocities themselves.
  const Leg release = ComputeLeg(pr.a0, 0.0, pr.lim);
  const double released = Travel(release.phase, 3, pr.v0, pr.a0);
  auto residual = [&](double d, double* t) {
    if (at_vs) {
      const double t2 = SecondChangeOf(pr, d).time;
      if (t != nullptr) *t = release.time + t2;
      return released + (pr.vs - 0.5 * d) * t2 - pr.delta;
    }
    const Leg leg = ComputeLeg(pr.a0, d, pr.lim);
    if (t != nullptr) *t = leg.time;
    return Travel(leg.phase, 3, pr.v0, pr.a0) - pr.delta;
  };
  // The change that ends exactly at vT from the velocity the start's
  // acceleration really releases into (vs as taken may be vT itself): the
  // motion then ends within `snap` of vT.
  const double released_vs = ReleasedVelocity(pr.v0, pr.a0, pr.J);
  const double d = at_vs ? released_vs - pr.vt : pr.vt - released_vs;
  // The residual has its square-root turn where the change vanishes: a range
  // around it is searched on each side of the turn (where vs was taken as vT
  // the turn lies inside the range, whose two ends are then on one side of
  // the target). Of the roots, the one nearest d ends nearest vT.
  double ends[3] = {d - snap, d + snap, 0.0};
  int n = 2;
  if (ends[0] < 0.0 && ends[1] > 0.0) {
    ends[2] = ends[1];
    ends[1] = 0.0;
    n = 3;
  }
  double f[3];
  for (int i = 0; i < n; ++i) f[i] = residual(ends[i], nullptr);
  bool found = false;
  double nearest = 0.0;
  for (int i = 0; i + 1 < n; ++i) {
    if (!(f[i] == 0.0 || f[i + 1] == 0.0 || (f[i] > 0.0) != (f[i + 1] > 0.0))) continue;
    const double dn =
        FindRoot([&](double x) { return residual(x, nullptr); }, ends[i], ends[i + 1], f[i], f[i + 1], 0.0);
    double t;
    if (!(std::fabs(residual(dn, &t)) <= tol) || (found && !(std::fabs(dn - d) < nearest))) continue;
    nearest = std::fabs(dn - d);
    *time = t;
    *j = at_vs ? Junction{pr.vs, 0.0, dn} : Junction{pr.vs + dn, dn, 0.0};
    found = true;
  }
  return found;
}

void AddBreak(double* points, int* n, double v, double lo, double hi) {
  if (v > lo && v < hi && std::isfinite(v)) points[(*n)++] = v;
}

}  // namespace

namespace internal {

void SetUpSearch(const State1D& start, double target_position, double target_velocity, double V, double A,
                 double J, Search* s) {
  s->start = start;
  s->pt = target_position;
  s->vt = target_velocity;
  Problem& pr = s->pr;
  pr = MakeProblem(start, target_position, target_velocity, V, A, J);
  // A start on the last velocity change of a time-optimal trajectory releases
  // its acceleration straight into the target velocity (or the cruise at a
  // limit). Rounding of that state must not turn the release into an extra
  // velocity change, whose duration would grow with the square root of the
  // rounding error: such velocities are taken as equal. Every state along
  // that release must take them so (else a re-plan from it adds the change
  // its start left out): the tolerance is on the scale of what the release
  // keeps, vs, vT and the limits, the velocity rounding that a swing of the
  // acceleration at its limit leaves included (A^2/J, not beyond 10 V: an
  // acceleration limit far above the motion must not widen it), plus the
  // rounding of vs itself.
  const double snap = kSnapTolerance * (std::fabs(pr.vs) + std::fabs(pr.vt) + V + std::min(A * A / J, 10.0 * V)) +
                      16.0 * DBL_EPSILON * (std::fabs(pr.v0) + pr.a0 * pr.a0 / J);
  s->snap = snap;
  for (double v : {pr.vt, V, -V}) {
    if (std::fabs(pr.vs - v) <= snap) {
      pr.vs = v;
      break;
    }
  }
  // Velocities beyond the limit are only allowed where the start forces
  // them: along the fastest return into the limit. A start whose velocity at
  // full release lies inside returns by that release, which the first phase
  // of the family follows; otherwise the return first runs at full jerk
  // towards the limit, and the family starts from the last phase of that
  // return, which releases into the limit.
  s->limit_known[0] = s->limit_known[1] = false;
  s->from = pr;
  s->head = Head{};
  if (std::fabs(pr.vs) > V) {
    Problem& from = s->from;
    const double edge = pr.vs > 0.0 ? V : -V;
    const Leg back = ComputeLeg(pr.a0, edge - pr.vs, pr.lim);
    s->head = {{back.phase[0], back.phase[1]}, 2, back.phase[0].duration + back.phase[1].duration};
    // At the start of the release: the return's peak acceleration, and the
    // velocity from which releasing it reaches the limit.
    const double peak = back.phase[2].duration * J;
    from.a0 = edge > 0.0 ? -peak : peak;
    from.v0 = edge - from.a0 * peak * 0.5 * pr.lim.inv_j;
    from.vs = edge;
    from.delta = pr.delta - Travel(s->head.phase, 2, pr.v0, pr.a0);
  }
}

namespace {

bool SearchProfiles(const Search& s, Found* found, FoundList* all, bool decide_side, double relative) {
  const Problem& pr = s.pr;
  const double V = pr.V, A = pr.A, J = pr.J;
  if (all != nullptr) all->count = 0;
  // Break points of the junction velocity in [-V, V].
  // The limits are the ends; only the points between them are sorted.
  double points[16];
  int n = 0;
  points[n++] = -V;
  AddBreak(points, &n, pr.vs, -V, V);
  AddBreak(points, &n, pr.vt, -V, V);
  for (double sg : {1.0, -1.0}) {
    AddBreak(points, &n, pr.vt + sg * A * A / J, -V, V);
    const double sa = sg * pr.a0;
    if (sa > A) continue;  // the first change always holds the limit on this side
    const double dv = sa > 0.0 ? (A * A - pr.a0 * pr.a0) / J : A * A / J;
    AddBreak(points, &n, pr.vs + sg * dv, -V, V);
  }
  n = 1 + SortUnique(points + 1, n - 1);
  points[n++] = V;
  auto special = [&](double v) { return v == pr.vs || v == pr.vt; };
  // Split the piece with a square-root behaviour at both ends: vs and vT are
  // the only such ends, so there is at most one.
  for (int i = 0; i + 1 < n; ++i) {
    if (!special(points[i]) || !special(points[i + 1])) continue;
    const double mid = points[i] + 0.5 * (points[i + 1] - points[i]);
    if (mid > points[i] && mid < points[i + 1]) {
      for (int k = n; k > i + 1; --k) points[k] = points[k - 1];
      points[i + 1] = mid;
      ++n;
    }
    break;
  }

  // The velocity the start's acceleration releases into; vs differs from it
  // where set-up took it as a nearby one.
  const double released = ReleasedVelocity(pr.v0, pr.a0, J);
  const MissTolerance miss{std::fabs(s.start.position) + std::fabs(s.pt),
                           std::max({std::fabs(pr.v0), std::fabs(s.from.v0), std::fabs(pr.vt)}),
                           std::max(std::fabs(pr.a0), std::fabs(s.from.a0)),
                           pr.a0 * pr.a0,
                           A,
                           J,
                           pr.lim.inv_j,
                           std::fabs(pr.vs - released),
                           relative};
  Value at[16];
  at[0] = AtLimit(s, -1.0);
  for (int i = 1; i + 1 < n; ++i) at[i] = Evaluate(pr, points[i], points[i] - pr.vs, points[i] - pr.vt);
  at[n - 1] = AtLimit(s, 1.0);

  Best best;
  best.all = all;
  Found exact{};
  bool exact_found = false;
  // A state on a time-optimal trajectory has its solution exactly at a break
  // point (typically the junction equal to the target velocity: the last
  // velocity change just reaches the target). Rounding leaves the distance
  // there a few ulps off, on either side, so break points are accepted within
  // a tolerance on the scale of the positions involved.
  for (int i = 0; i < n; ++i) {
    const double vc = points[i];
    const double t = at[i].t1 + at[i].t2;
    const double scale = std::fabs(s.start.position) + std::fabs(s.pt) +
                         (std::fabs(pr.v0) + std::fabs(vc) + std::fabs(pr.vt) + std::fabs(pr.a0) * t) * t;
    const double tol = kBreakPointTolerance * scale;
    const Junction j{vc, vc - pr.vs, vc - pr.vt};
    // A start whose vs was taken as vT releases into vT' (within the snap of
    // it), and the release alone misses the target by what vT' - vT covers.
    // A state along that release judges the miss on its own scale, which
    // shrinks to that of the target at its end: beyond that the plan is
    // instead the change that reaches the target exactly within the snap of
    // vT (the release then has no state that plans a long way round, as none
    // near reaches a target the release overran). Where none is found the
    // release is that plan's rest, its miss carried from a start on a larger
    // scale: it is taken within the looser miss of a root.
    const double tol_end = kBreakPointTolerance * 2.0 * std::fabs(s.pt) +
                           64.0 * DBL_EPSILON * (std::fabs(s.start.position) + std::fabs(s.pt));
    if (vc == pr.vs && vc == pr.vt && pr.vs != released && !(std::fabs(at[i].f) <= tol_end)) {
      bool nudged_found = false;
      for (const bool at_vs : {true, false}) {
        double time = 0.0;
        Junction nudged;
        if (NudgedDirectProfile(pr, at_vs, s.snap, tol, &time, &nudged)) {
          Offer(&best, time, nudged, 0.0);
          if (!nudged_found || time < exact.time) exact = {time, nudged, 0.0, false, {0.0, 0.0}};
          nudged_found = true;
        }
      }
      best.no_release = exact_found = nudged_found;
      if (!nudged_found && std::fabs(at[i].f) <= kMissTolerance * scale) Offer(&best, t, j, 0.0);
    } else {
      // Next to a short change into vT (its duration moving with the square
      // root of its velocity difference) a direct junction within the
      // tolerance may still be one rounding of the state's velocity off the
      // plan it lies on, by more than 1e-9 s: the change that reaches the
      // target exactly is offered too.
      const bool near = std::fabs(at[i].f) <= tol;
      if (near) Offer(&best, t, j, 0.0);
      double time = 0.0;
      Junction nudged;
      if (special(vc) && (!near || (at[i].f != 0.0 && std::fabs(pr.vs - pr.vt) <= 64.0 * s.snap)) &&
          NudgedDirectProfile(pr, vc == pr.vs, s.snap, tol, &time, &nudged))
        Offer(&best, time, nudged, 0.0);
    }
    // Cruise at a velocity limit when the velocity changes alone fall short.
    if ((i == 0 || i == n - 1) && -at[i].f / vc > 0.0) Offer(&best, t - at[i].f / vc, j, -at[i].f / vc);
  }
  // No profile with its junction on piece i is faster than its faster end.
  auto piece_bound = [&](int i) { return std::min(at[i].t1 + at[i].t2, at[i + 1].t1 + at[i + 1].t2); };
  auto search = [&](int i) {
    Piece pc;
    pc.lo = points[i];
    pc.hi = points[i + 1];
    if (special(pc.lo)) {
      pc.mode = 1;
      pc.end_is_vs = pc.lo == pr.vs;
      pc.end_is_vt = pc.lo == pr.vt;
      pc.xmax = std::sqrt(pc.hi - pc.lo);
    } else if (special(pc.hi)) {
      pc.mode = 2;
      pc.end_is_vs = pc.hi == pr.vs;
      pc.end_is_vt = pc.hi == pr.vt;
      pc.xmax = std::sqrt(pc.hi - pc.lo);
    } else {
      // From the end nearer zero: a junction far inside a limit far above
      // the motion is then resolved on the motion's own scale.
      pc.mode = std::fabs(pc.hi) < std::fabs(pc.lo) ? 3 : 0;
      pc.end_is_vs = pc.end_is_vt = false;
      pc.xmax = pc.hi - pc.lo;
    }
    SearchPiece(pr, pc, at[i], at[i + 1], miss, &best);
  };
  // The side of the junction, decided from the residual at the two direct
  // junctions vc = vs and vc = vT (their profiles change velocity once, or
  // release the start's acceleration first). Short of the target at both:
  // the profile runs up above both (a change up to vc, then down); beyond it
  // at both: below both. Only the pieces on that side are searched, in order
  // away from the direct junctions, each while its lower time bound can
  // still win. Short at the lower of the two and beyond at the higher, with
  // the start's acceleration towards vT, the first-phase family alone is
  // searched (its members run from the one direct profile to the other).
  // With vs beyond a velocity limit vT alone divides the range. Within a
  // relative kSideTolerance of either distance, in the other cases, where vs
  // was taken as a nearby velocity (the problem then holds only to that
  // rounding), or when nothing is found there, every piece is searched as
  // below, then the first-phase family.
  const double v_hi = std::max(V, s.from.v0) * (1.0 + 1e-12), v_lo = std::min(-V, s.from.v0) * (1.0 + 1e-12);
  bool decided = false, first_phase_searched = false;
  if (decide_side && all == nullptr && pr.vs == released) {
    // With vs beyond a limit every junction lies on its near side: only vT
    // divides the range.
    const double near_vs = s.head.count == 0 ? pr.vs : pr.vt;
    int lo = -1, hi = -1;
    for (int i = 0; i < n; ++i) {
      if (points[i] == std::min(near_vs, pr.vt)) lo = i;
      if (points[i] == std::max(near_vs, pr.vt)) hi = i;
    }
    if (lo >= 0 && hi >= 0) {
      const double side_v = std::max({V, std::fabs(pr.v0), std::fabs(pr.vt)}), side_a = std::max(A, std::fabs(pr.a0));
      auto beyond = [&](int i, double sg) {
        const double t = at[i].t1 + at[i].t2;
        return sg * at[i].f > kSideTolerance * MissScale(miss.position, t, side_v, side_a, pr.lim.inv_j);
      };
      if (beyond(lo, -1.0) && beyond(hi, -1.0)) {
        for (int i = hi; i + 1 < n; ++i)
          if (best.Wants(piece_bound(i))) search(i);
        decided = best.found;
      } else if (beyond(lo, 1.0) && beyond(hi, 1.0)) {
        for (int i = lo - 1; i >= 0; --i)
          if (best.Wants(piece_bound(i))) search(i);
        decided = best.found;
      } else if (HasFirstPhaseFamily(pr) && beyond(lo, -1.0) && beyond(hi, 1.0)) {
        SearchPrePhase(s.from, s.head, v_lo, v_hi, miss, &best);
        first_phase_searched = true;
        decided = best.found;
      }
    }
  }
  if (!decided) {
    // Pieces in the order of their lower time bound, so that later ones are
    // mostly skipped.
    int order[16];
    double bound[16];
    for (int i = 0; i + 1 < n; ++i) {
      bound[i] = piece_bound(i);
      int k = i;
      for (; k > 0 && bound[order[k - 1]] > bound[i]; --k) order[k] = order[k - 1];
      order[k] = i;
    }
    for (int k = 0; k + 1 < n; ++k) {
      const int i = order[k];
      if (!best.Wants(bound[i])) break;
      search(i);
    }
  }
  if (!first_phase_searched) SearchPrePhase(s.from, s.head, v_lo, v_hi, miss, &best);
  // A junction of the snapped problem ends off vT by vs as taken - vs, so a
  // state along it no longer takes vs as vT: within rounding of its time the
  // plan is the change that reaches the target exactly (above).
  if (exact_found && best.f.time > exact.time - 1e-10 * std::max(1.0, exact.time)) best.f = exact;
  if (best.found) *found = best.f;
  return best.found;
}

}  // namespace

// A profile is first taken only where it reaches the target as closely as a
// direct junction must (a root whose miss is larger may be shorter than the
// exact profile by the square-root sensitivity of a short change, and a state
// along that plan, judged on its own smaller scale, would not take its rest:
// the re-plan would be longer than the rest of the plan). Only where no such
// profile is found (a root that rounding keeps from being polished that
// closely) is the looser miss of a root accepted.
bool FindProfiles(const Search& s, Found* found, FoundList* all) {
  return SearchProfiles(s, found, all, true, kBreakPointTolerance) ||
         SearchProfiles(s, found, all, true, kMissTolerance);
}

bool FindProfilesOnEverySide(const Search& s, Found* found) {
  return SearchProfiles(s, found, nullptr, false, kBreakPointTolerance) ||
         SearchProfiles(s, found, nullptr, false, kMissTolerance);
}

double FirstPhaseResidual(const Search& s, double tau, double* slope) {
  return EvaluatePreSloped(s.from, s.from.a0 > 0.0 ? -s.from.J : s.from.J, tau, slope);
}

bool FirstPhaseProfileAt(const Search& s, double T, Found* f, double* miss) {
  // Mirrored to a start acceleration a0 > 0 lowered at full jerk to a1, and
  // a change up by d = vT - vs > 0 after it. Below the acceleration limit the
  // family lasts (a0 - 2 a1 + 2 w) / J with w^2 = a1^2 + J d, at it
  // (a0 - 2 a1 + 2 A) / J + (a1^2 + J d - A^2) / (J A); both fall as a1
  // rises, so one a1 in [0, min(a0, A)] has the duration, in closed form.
  const Problem& pr = s.from;
  if (!HasFirstPhaseFamily(pr)) return false;
  const double m = pr.a0 > 0.0 ? 1.0 : -1.0;
  const double a0 = m * pr.a0, d = m * (pr.vt - pr.vs), A = pr.A, J = pr.J;
  const double Tf = T - s.head.time;
  const double top = std::min(a0, A);
  auto total = [&](double a1) {
    const double w = std::sqrt(a1 * a1 + J * d);
    return w <= A ? (a0 - 2.0 * a1 + 2.0 * w) * pr.lim.inv_j
                  : (a0 - 2.0 * a1 + 2.0 * A) * pr.lim.inv_j + (a1 * a1 + J * d - A * A) * pr.lim.inv_j * pr.lim.inv_a;
  };
  // Durations of the family run from that at a1 = top down to that at 0.
  if (!(Tf >= total(top) && Tf <= total(0.0))) return false;
  const double c = J * Tf - a0;
  double a1 = c > 0.0 ? (4.0 * J * d - c * c) / (4.0 * c) : -1.0;
  if (!(a1 >= 0.0 && a1 <= top && a1 * a1 + J * d <= A * A)) {
    const double r = J * A * Tf - a0 * A - J * d;
    a1 = A - std::sqrt(std::max(r, 0.0));
  }
  a1 = std::clamp(a1, 0.0, top);
  // One step of Newton's method on the duration removes the closed form's
  // cancellation (the slope is -2/J (1 - a1/w) below the limit).
  {
    const double w = std::sqrt(a1 * a1 + J * d);
    const double slope = -2.0 * pr.lim.inv_j * (1.0 - a1 / std::min(w, A));
    if (slope < 0.0) a1 = std::clamp(a1 - (total(a1) - Tf) / slope, 0.0, top);
  }
  const double tau = (a0 - a1) * pr.lim.inv_j;
  const double jerk = pr.a0 > 0.0 ? -J : J;
  const Value v = EvaluatePre(pr, jerk, tau, nullptr);
  *f = {s.head.time + v.t1 + v.t2, {pr.vt, 0.0, 0.0}, 0.0, true, {tau, jerk}};
  *miss = v.f;
  return true;
}

namespace {

// The state after time t along the given phases (t within their total).
State1D Along(const State1D& start, const Phase* phases, int count, double t) {
  State1D st = start;
  for (int i = 0; i < count && t > 0.0; ++i) {
    const double d = std::min(phases[i].duration, t), j = phases[i].jerk;
    st.position += d * (st.velocity + d * (st.acceleration * 0.5 + d * j * (1.0 / 6.0)));
    st.velocity += d * (st.acceleration + d * j * 0.5);
    st.acceleration += d * j;
    t -= d;
  }
  return st;
}

// Whether the profile that cruises at vc = sg V for `cruise` (> 0) is the
// shortest. Mirrored by sg to a cruise at +V, take any profile P of
// duration T. Its velocity never exceeds that of the fastest rise from the
// start into V (it stays below V, and from where it is near V it must still
// be able to release its acceleration without passing V; a start beyond a
// limit, or carried beyond V, may pass it only along its fastest return,
// where the rise begins), nor V, nor g(T - t), the fastest descent into vT
// read backwards from T. So P covers at most E(T), the integral of the
// least of the three over [0, T]. From T' = t1 + t2 (rise and descent alone,
// distance D1 + D2) on, E(T) is the cruise profile's distance,
// D1 + D2 + V (T - T'), short of the target before the cruise profile's end.
// Below T', E(T) is at most F(T), the distance the profile without cruise
// covers by T (E grows with T at least by that profile's velocity). F is
// largest where that velocity falls through zero or at the ends of the
// durations P can have, which last at least Tv, the fastest change of
// velocity to vT. The profile is the shortest when F stays short of the
// target on [Tv, T']: at T' (D1 + D2, short by V cruise); where the descent
// falls through zero for vT < 0 (above D1 + D2 by the distance below zero:
// 2/3 |vT| sqrt(2 |vT| / J) when its last phase holds the fall, at most
// |vT| t2 otherwise); where the rise falls through zero (a start moving
// forward, decelerating into a dip below zero): not after Tv; and at Tv.
bool CruiseIsShortest(const Search& s, double sg, const Value& at, double cruise) {
  const Problem& pr = s.pr;
  const double target = sg * pr.delta, vt = sg * pr.vt;
  if (vt < 0.0) {
    const double peak_sq = std::min(pr.A * pr.A, pr.J * std::fabs(sg * pr.V - pr.vt));
    const double below = -vt <= 0.5 * peak_sq * pr.lim.inv_j ? (2.0 / 3.0) * -vt * std::sqrt(2.0 * -vt * pr.lim.inv_j)
                                                            : -vt * at.t2;
    if (!(below < pr.V * cruise)) return false;
  }
  const bool dip = sg * pr.a0 < 0.0 && sg * pr.v0 > 0.0 && sg * pr.vs < 0.0;
  if (target > 0.0 && !dip) return true;  // F(0) = 0 is then the only other maximum
  const double tv = ComputeLeg(pr.a0, pr.vt - pr.vs, pr.lim).time;
  const double t_end = at.t1 + at.t2;
  if (tv >= t_end) return true;
  const double vc = sg * pr.V;
  const Leg l1 = ComputeLeg(pr.a0, vc - pr.vs, pr.lim), l2 = ComputeLeg(0.0, pr.vt - vc, pr.lim);
  const Phase phases[6] = {l1.phase[0], l1.phase[1], l1.phase[2], l2.phase[0], l2.phase[1], l2.phase[2]};
  const State1D st = Along({0.0, pr.v0, pr.a0}, phases, 6, tv);
  if (dip && tv < at.t1 && sg * st.velocity > 0.0 && sg * st.acceleration < 0.0) return false;
  const double rounding =
      1e-9 * (std::fabs(s.start.position) + std::fabs(s.pt) + (pr.V + std::fabs(pr.v0)) * (t_end + cruise));
  return sg * st.position < target - rounding;
}

}  // namespace

bool FindCruiseAtLimit(const Search& s, Found* found) {
  const Problem& pr = s.pr;
  if (!(std::fabs(pr.vt) <= pr.V)) return false;
  // The limit towards the target first; the other only where that one has
  // no cruise and the start still runs towards the target (it may overrun
  // it and come back).
  const double dir = pr.delta >= 0.0 ? 1.0 : -1.0;
  for (const double sg : {dir, -dir}) {
    if (sg != dir && !(dir * pr.vs > 0.0)) break;
    const double vc = sg * pr.V;
    const Value at = AtLimit(s, sg);
    const double cruise = -at.f / vc;
    const double time = at.t1 + at.t2 + cruise;
    if (!(cruise > 0.0) || !std::isfinite(time)) continue;
    if (!CruiseIsShortest(s, sg, at, cruise)) return false;
    *found = {time, {vc, vc - pr.vs, vc - pr.vt}, cruise, false, {0.0, 0.0}};
    return true;
  }
  return false;
}

double BuildFound(const Search& s, const Found& f, MotionPolynomials* seg, bool exact_end) {
  const Problem& pr = s.pr;
  Phase phases[7];
  int count = 0;
  if (f.pre_family) {
    Leg leg;
    EvaluatePre(s.from, f.pre.jerk, f.pre.duration, &leg);
    for (int i = 0; i < s.head.count; ++i) phases[count++] = s.head.phase[i];
    for (const Phase& ph : {f.pre, leg.phase[0], leg.phase[1], leg.phase[2]}) phases[count++] = ph;
  } else {
    const Junction& j = f.junction;
    const Leg l1 = ComputeLeg(pr.a0, j.d1, pr.lim);
    const Leg l2 = ComputeLeg(0.0, -j.d2, pr.lim);
    for (const Phase& ph : {l1.phase[0], l1.phase[1], l1.phase[2], Phase{f.cruise, 0.0}, l2.phase[0], l2.phase[1],
                            l2.phase[2]})
      phases[count++] = ph;
  }
  count = CleanPhases(phases, count, f.time);
  return BuildSegments(s.start, phases, count, s.pt, s.vt, pr.A, pr.V, seg, exact_end);
}

}  // namespace internal

bool PlanPosition(const State1D& start, double target_position, double target_velocity, double max_velocity,
                  double max_acceleration, double max_jerk, MotionPolynomials* segments, double* duration) {
  if (start.position == target_position && start.velocity == target_velocity && start.acceleration == 0.0) {
    *duration = BuildSegments(start, nullptr, 0, target_position, target_velocity, max_acceleration, max_velocity,
                              segments);
    return true;
  }
  Search s;
  SetUpSearch(start, target_position, target_velocity, max_velocity, max_acceleration, max_jerk, &s);
  Found best;
  if (!FindCruiseAtLimit(s, &best) && !FindProfiles(s, &best, nullptr)) return false;
  *duration = BuildFound(s, best, segments);
  return std::isfinite(*duration);
}

}  // namespace rml::core
