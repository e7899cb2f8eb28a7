// Time-optimal single-axis profiles.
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
// turning point, known in closed form: most pieces are thereby shown to hold
// no root or a single one, found by Newton's method with the closed-form
// slope. The rest are sampled at a fixed number of points, sign changes
// refined the same way and shallow dips examined with a golden-section
// search, all with fixed iteration caps.
#include "profile1d.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace rml::core {
namespace {

using TypeIVRMLMath::MotionPolynomials;
using TypeIVRMLMath::SegmentPolynomial;

constexpr double kTrailingDuration = 1e10;
constexpr int kSamplesPerPiece = 6;
constexpr int kRootIterations = 100;
constexpr int kDipIterations = 40;
constexpr double kBreakPointTolerance = 1e-12;
constexpr double kMissTolerance = 1e-9;
constexpr double kSnapTolerance = 1e-12;

struct Phase {
  double duration;
  double jerk;
};

struct Leg {
  Phase phase[3];
  double time;
};

// Time-optimal change from velocity va with acceleration aa to velocity vb
// with acceleration 0. d = vb - vs, where vs = va + aa|aa|/(2J) is the velocity
// reached when aa is brought to zero at once; passing d instead of vb keeps the
// phase times exact when vb is close to vs.
struct Limits {
  double A, J, inv_a, inv_j;
};

Limits MakeLimits(double A, double J) { return {A, J, 1.0 / A, 1.0 / J}; }

[[gnu::always_inline]] inline Leg ComputeLeg(double aa, double d, const Limits& lim) {
  const double A = lim.A, J = lim.J, ij = lim.inv_j;
  Leg leg;
  leg.phase[1] = {0.0, 0.0};
  if (d == 0.0) {
    leg.phase[0] = {std::fabs(aa) * ij, aa > 0.0 ? -J : J};
    leg.phase[2] = {0.0, 0.0};
    leg.time = leg.phase[0].duration;
    return leg;
  }
  const double s = d > 0.0 ? 1.0 : -1.0;
  const double sa = s * aa;
  const double ad = std::fabs(d);
  const double w2 = (sa > 0.0 ? aa * aa : 0.0) + J * ad;
  const double w = std::sqrt(w2);
  if (w <= A) {
    leg.phase[0] = {(w - sa) * ij, s * J};
    leg.phase[2] = {w * ij, -s * J};
  } else if (sa > A) {
    // Acceleration beyond its limit in the direction of the change: bring it
    // back at full jerk, hold, and release.
    leg.phase[0] = {(sa - A) * ij, -s * J};
    leg.phase[1] = {ad * lim.inv_a, 0.0};
    leg.phase[2] = {A * ij, -s * J};
  } else {
    leg.phase[0] = {(A - sa) * ij, s * J};
    leg.phase[1] = {(w2 - A * A) * ij * lim.inv_a, 0.0};
    leg.phase[2] = {A * ij, -s * J};
  }
  leg.time = leg.phase[0].duration + leg.phase[1].duration + leg.phase[2].duration;
  return leg;
}

[[gnu::always_inline]] inline double Travel(const Phase* phases, int count, double v, double a) {
  double p = 0.0;
  for (int i = 0; i < count; ++i) {
    const double t = phases[i].duration;
    const double j = phases[i].jerk;
    p += t * (v + t * (a * 0.5 + t * j * (1.0 / 6.0)));
    v += t * (a + t * j * 0.5);
    a += t * j;
  }
  return p;
}

struct Problem {
  double v0, a0, vt, delta, V, A, J, vs;
  Limits lim;
};

struct Value {
  double f;   // distance covered minus distance to the target
  double t1;  // time of the first velocity change
  double t2;  // time of the second
};

// The second velocity change starts and ends at zero acceleration: its time
// has a short closed form (that of ComputeLeg(0, +-d)), and its mean velocity
// is the mean of its end velocities. `peak` is its peak acceleration.
struct SecondChange {
  double time, peak;
};

[[gnu::always_inline]] inline SecondChange SecondChangeOf(const Problem& pr, double d) {
  const double ad = std::fabs(d);
  const double jd = pr.J * ad;
  if (jd > pr.A * pr.A) return {pr.A * pr.lim.inv_j + ad * pr.lim.inv_a, pr.A};
  const double w = std::sqrt(jd);
  return {2.0 * w * pr.lim.inv_j, w};
}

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
  int mode;  // 0: vc = lo + x; 1: vc = lo + x^2; 2: vc = hi - x^2
  bool end_is_vs, end_is_vt;
  double xmax;
};

struct Junction {
  double vc, d1, d2;
};

[[gnu::always_inline]] inline Junction Map(const Problem& pr, const Piece& pc, double x) {
  Junction j;
  if (x >= pc.xmax) {
    j.vc = pc.mode == 2 ? pc.lo : pc.hi;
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
[[gnu::always_inline]] inline double EvaluateWithSlope(const Problem& pr, const Piece& pc, double x, double* slope) {
  const Junction j = Map(pr, pc, x);
  const Leg l1 = ComputeLeg(pr.a0, j.d1, pr.lim);
  const SecondChange c2 = SecondChangeOf(pr, j.d2);
  const double t2 = c2.time, peak2 = c2.peak;
  const double peak1 = l1.phase[2].duration * pr.J;
  const double dvc = pc.mode == 0 ? 1.0 : (pc.mode == 1 ? 2.0 * x : -2.0 * x);
  const double s1 = j.d1 > 0.0 ? 1.0 : -1.0, s2 = j.d2 > 0.0 ? 1.0 : -1.0;
  const double half_ij = 0.5 * pr.lim.inv_j;
  *slope = (s1 * j.vc + peak1 * peak1 * half_ij) * (dvc / peak1) + 0.5 * t2 * dvc +
           0.5 * s2 * (j.vc + pr.vt) * (dvc / peak2);
  return Travel(l1.phase, 3, pr.v0, pr.a0) + 0.5 * (j.vc + pr.vt) * t2 - pr.delta;
}

// Newton's method kept inside a bracket with f(a) and f(b) of opposite signs
// (or zero), halving where a step would leave the bracket or shrink it too
// little. `fs(x, &slope)` gives f and its slope.
template <typename FS>
double FindRootWithSlope(FS&& fs, double a, double b, double fa, double fb, double abs_tol) {
  if (fa == 0.0) return a;
  if (fb == 0.0) return b;
  // lo keeps f < 0, hi f > 0.
  double lo = fa < 0.0 ? a : b, hi = fa < 0.0 ? b : a;
  const double flo = fa < 0.0 ? fa : fb, fhi = fa < 0.0 ? fb : fa;
  double x = lo - flo * (hi - lo) / (fhi - flo);
  if (!(x > std::min(lo, hi) && x < std::max(lo, hi))) x = 0.5 * (lo + hi);
  double step_before = std::fabs(hi - lo), step = step_before;
  for (int i = 0; i < kRootIterations; ++i) {
    double slope;
    const double f = fs(x, &slope);
    if (f == 0.0) return x;
    (f < 0.0 ? lo : hi) = x;
    const double tol = 2.0 * DBL_EPSILON * std::fabs(x) + abs_tol;
    if (std::fabs(hi - lo) <= tol) return x;
    const double next = x - f / slope;
    // A step within a few units of the resolution (next == x included) ends
    // the search: beyond it the residual is rounding noise, whose steps
    // neither shrink nor keep their direction.
    if (std::fabs(next - x) <= 16.0 * tol) return next > std::min(lo, hi) && next < std::max(lo, hi) ? next : x;
    step_before = step;
    if (next > std::min(lo, hi) && next < std::max(lo, hi) && std::fabs(next - x) < 0.5 * step_before) {
      step = std::fabs(next - x);
      x = next;
    } else {
      step = 0.5 * std::fabs(hi - lo);
      x = 0.5 * (lo + hi);
    }
  }
  return x;
}

// Brent's method on a bracket with f(a) and f(b) of opposite signs (or zero).
template <typename F>
double FindRoot(F&& f, double a, double b, double fa, double fb, double abs_tol) {
  if (fa == 0.0) return a;
  if (fb == 0.0) return b;
  double c = a, fc = fa, d = b - a, e = d;
  for (int i = 0; i < kRootIterations; ++i) {
    if ((fb > 0.0) == (fc > 0.0)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol = 2.0 * DBL_EPSILON * std::fabs(b) + abs_tol;
    const double m = 0.5 * (c - b);
    if (std::fabs(m) <= tol || fb == 0.0) return b;
    if (std::fabs(e) >= tol && std::fabs(fa) > std::fabs(fb)) {
      const double s = fb / fa;
      double p, q;
      if (a == c) {
        p = 2.0 * m * s;
        q = 1.0 - s;
      } else {
        const double qq = fa / fc, r = fb / fc;
        p = s * (2.0 * m * qq * (qq - r) - (b - a) * (r - 1.0));
        q = (qq - 1.0) * (r - 1.0) * (s - 1.0);
      }
      if (p > 0.0) {
        q = -q;
      } else {
        p = -p;
      }
      if (2.0 * p < std::min(3.0 * m * q - std::fabs(tol * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = m;
        e = m;
      }
    } else {
      d = m;
      e = m;
    }
    a = b;
    fa = fb;
    b += std::fabs(d) > tol ? d : (m > 0.0 ? tol : -tol);
    fb = f(b);
  }
  return b;
}

// Brent's minimisation of g on [a, b] from the point x with g(x) > 0, g(a)
// and g(b) not below g(x); stops as soon as g reaches zero or below. Returns
// true with that point in *xm, *gm; otherwise they get the lowest point seen.
template <typename G>
bool DipReachesZero(G&& g, double a, double b, double x, double gx, double* xm, double* gm) {
  constexpr double kGolden = 0.3819660112501051;
  double w = x, v = x, gw = gx, gv = gx, d = 0.0, e = 0.0;
  // A pair of roots closer than this fraction of the sample spacing is a
  // tangent in all but rounding and is not looked for.
  const double tol = 1e-7 * (b - a) + 1e-300;
  for (int k = 0; k < kDipIterations; ++k) {
    const double mid = 0.5 * (a + b);
    if (std::fabs(x - mid) <= 2.0 * tol - 0.5 * (b - a)) break;
    bool golden = true;
    if (std::fabs(e) > tol) {
      const double r = (x - w) * (gx - gv);
      double q = (x - v) * (gx - gw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      if (std::fabs(p) < std::fabs(0.5 * q * e) && p > q * (a - x) && p < q * (b - x)) {
        e = d;
        d = p / q;
        golden = false;
      }
    }
    if (golden) {
      e = (x >= mid ? a : b) - x;
      d = kGolden * e;
    }
    const double u = std::fabs(d) >= tol ? x + d : x + (d > 0.0 ? tol : -tol);
    const double gu = g(u);
    if (gu <= 0.0) {
      *xm = u;
      *gm = gu;
      return true;
    }
    if (gu <= gx) {
      (u >= x ? a : b) = x;
      v = w;
      gv = gw;
      w = x;
      gw = gx;
      x = u;
      gx = gu;
    } else {
      (u < x ? a : b) = u;
      if (gu <= gw || w == x) {
        v = w;
        gv = gw;
        w = u;
        gw = gu;
      } else if (gu <= gv || v == x || v == w) {
        v = u;
        gv = gu;
      }
    }
  }
  // No zero: the lowest point seen, for callers that want the minimum.
  *xm = x;
  *gm = gx;
  return false;
}

// All roots of f on a sampled grid x[0..n] (values f[0..n]): sign changes are
// refined with `root(a, b, fa, fb)` (a bracketing root finder), and a pair of
// roots between two samples, which shows as a dip of |f| without a sign
// change, is split where a search for the dip's minimum reaches zero. `take`
// receives every root; `worth(lo, hi)` tells whether a root between the
// samples lo and hi could still be of use (the searches are skipped
// otherwise).
template <typename F, typename Root, typename Take, typename Worth>
void FindRootsOnGrid(F&& fx, Root&& root, const double* x, const double* f, int n, Take&& take, Worth&& worth) {
  for (int i = 0; i < n; ++i) {
    if (f[i] == 0.0 || (f[i] > 0.0) != (f[i + 1] > 0.0) || f[i + 1] == 0.0) {
      if (worth(i, i + 1)) take(root(x[i], x[i + 1], f[i], f[i + 1]));
      // A pair of roots may also hide just before a sign change, where |f|
      // runs down towards it.
      if (i > 0 && f[i] != 0.0 && (f[i - 1] > 0.0) == (f[i] > 0.0) && std::fabs(f[i]) < 0.5 * std::fabs(f[i - 1]) &&
          worth(i - 1, i)) {
        const double sg = f[i] > 0.0 ? 1.0 : -1.0;
        double xm, gm;
        if (DipReachesZero([&](double xv) { return sg * fx(xv); }, x[i - 1], x[i], x[i], sg * f[i], &xm, &gm)) {
          take(root(x[i - 1], xm, f[i - 1], sg * gm));
          take(root(xm, x[i], sg * gm, f[i]));
        }
      }
    }
  }
  for (int i = 1; i < n; ++i) {
    const bool pos = f[i] > 0.0;
    if (f[i] == 0.0 || (f[i - 1] > 0.0) != pos || (f[i + 1] > 0.0) != pos) continue;
    if (std::fabs(f[i]) > std::fabs(f[i - 1]) || std::fabs(f[i]) > std::fabs(f[i + 1])) continue;
    const double sg = pos ? 1.0 : -1.0;
    // The parabola through the three samples predicts the dip's depth; a
    // minimum that stays well clear of zero needs no search. (The pieces end
    // where the functions have square-root behaviour, so they are smooth
    // enough between samples for this.)
    const double g0 = sg * f[i - 1], g1 = sg * f[i], g2 = sg * f[i + 1];
    const double d01 = (g1 - g0) / (x[i] - x[i - 1]), d12 = (g2 - g1) / (x[i + 1] - x[i]);
    const double c2 = (d12 - d01) / (x[i + 1] - x[i - 1]);
    if (c2 > 0.0) {
      const double slope = d01 + c2 * (x[i] - x[i - 1]);
      if (g1 - slope * slope / (4.0 * c2) > 0.5 * g1) continue;
    }
    // A shallow minimum (the middle sample not far below its neighbours) is
    // the turn of a smooth function, not a narrow dip.
    if (g1 > 0.5 * std::min(g0, g2)) continue;
    if (!worth(i - 1, i + 1)) continue;
    double xm, gm;
    if (!DipReachesZero([&](double xv) { return sg * fx(xv); }, x[i - 1], x[i + 1], x[i], sg * f[i], &xm, &gm))
      continue;
    take(root(x[i - 1], xm, f[i - 1], sg * gm));
    take(root(xm, x[i + 1], sg * gm, f[i + 1]));
  }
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

// How far the profile of a root may miss the target position, on the scale
// of the positions, velocities and accelerations involved: far above the
// rounding of a sound root, far below what a sampled check allows. Where the
// residual changes faster than the resolution of the search variable (next
// to a square-root end just outside a piece), a root can be no closer.
struct MissTolerance {
  double position, velocity, acceleration, inv_j;
  bool Accepts(double residual, double time) const {
    const double scale = position + time * (velocity + time * acceleration) + velocity * acceleration * inv_j;
    return std::fabs(residual) <= kMissTolerance * scale;
  }
};

struct Best {
  bool found = false;
  double time = 0.0;
  Junction junction{};
  double cruise = 0.0;
  Phase pre{0.0, 0.0};  // a first phase before a single velocity change
};

void Offer(Best* best, double time, const Junction& j, double cruise) {
  if (!(time >= 0.0) || !std::isfinite(time)) return;
  if (!best->found || time < best->time) {
    best->found = true;
    best->time = time;
    best->junction = j;
    best->cruise = cruise;
    best->pre = {0.0, 0.0};
  }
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

void SearchPiece(const Problem& pr, const Piece& pc, const Value& at_lo, const Value& at_hi, const MissTolerance& miss,
                 Best* best) {
  // No solution on this piece can beat the best one found: each velocity
  // change's time is concave between break points (the square root of a
  // linear function of vc, or linear), so their sum is least at an end.
  const double bound = std::min(at_lo.t1 + at_lo.t2, at_hi.t1 + at_hi.t2);
  if (best->found && bound >= best->time) return;
  const PieceShape shape = ShapeOnPiece(pr, pc, at_lo, at_hi);
  if (shape == PieceShape::kNoRoot) return;

  auto fx = [&](double xv) {
    const Junction j = Map(pr, pc, xv);
    return Evaluate(pr, j.vc, j.d1, j.d2).f;
  };
  auto take = [&](double xr) {
    const Junction j = Map(pr, pc, xr);
    const Value v = Evaluate(pr, j.vc, j.d1, j.d2);
    if (miss.Accepts(v.f, v.t1 + v.t2)) Offer(best, v.t1 + v.t2, j, 0.0);
  };
  // End values in search order (mode 2 runs from hi down to lo).
  const Value& first = pc.mode == 2 ? at_hi : at_lo;
  const Value& last = pc.mode == 2 ? at_lo : at_hi;
  auto root = [&](double a, double b, double fa, double fb) {
    auto fs = [&](double xv, double* slope) { return EvaluateWithSlope(pr, pc, xv, slope); };
    return FindRootWithSlope(fs, a, b, fa, fb, pc.xmax * 1e-17 + DBL_MIN);
  };
  if (shape == PieceShape::kMonotonic) {
    // At most one root, bracketed by the ends alone.
    if (first.f == 0.0 || last.f == 0.0 || (first.f > 0.0) != (last.f > 0.0)) take(root(0.0, pc.xmax, first.f, last.f));
    return;
  }

  double x[kSamplesPerPiece + 1];
  double f[kSamplesPerPiece + 1];
  double t1[kSamplesPerPiece + 1];
  double t2[kSamplesPerPiece + 1];
  for (int i = 0; i <= kSamplesPerPiece; ++i) x[i] = pc.xmax * i / kSamplesPerPiece;
  x[kSamplesPerPiece] = pc.xmax;
  f[0] = first.f;
  t1[0] = first.t1;
  t2[0] = first.t2;
  f[kSamplesPerPiece] = last.f;
  t1[kSamplesPerPiece] = last.t1;
  t2[kSamplesPerPiece] = last.t2;
  for (int i = 1; i < kSamplesPerPiece; ++i) {
    const Junction j = Map(pr, pc, x[i]);
    const Value v = Evaluate(pr, j.vc, j.d1, j.d2);
    f[i] = v.f;
    t1[i] = v.t1;
    t2[i] = v.t2;
  }
  // The time being concave, that at the samples bounds the time of any root
  // between them.
  auto worth = [&](int lo, int hi) { return !best->found || std::min(t1[lo] + t2[lo], t1[hi] + t2[hi]) < best->time; };
  FindRootsOnGrid(fx, root, x, f, kSamplesPerPiece, take, worth);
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
  const double vs = st.v + st.a * std::fabs(st.a) / (2.0 * pr.J);
  const Leg leg = ComputeLeg(st.a, pr.vt - vs, pr.lim);
  if (leg_out) *leg_out = leg;
  return {st.dist + Travel(leg.phase, 3, st.v, st.a) - pr.delta, tau, leg.time};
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

void SearchPrePhase(const Problem& pr, double v_lo, double v_hi, const MissTolerance& miss, Best* best) {
  // Only a first phase that lowers the acceleration, and only until it is
  // zero: once the acceleration is zero or raised away from it, the change
  // after the first phase either continues the jerk (the time-optimal change
  // to the target velocity) or brings the acceleration through zero, where
  // the motion so far is the time-optimal change to the velocity there. Both
  // are junction profiles.
  if (pr.a0 == 0.0) return;
  // Along the first phase the velocity left at full release stays vs. A
  // change to the target velocity against the start's acceleration (or none)
  // then begins with the same jerk as the first phase: every member of the
  // family is the junction profile at vc = vT.
  if ((pr.vt - pr.vs > 0.0) != (pr.a0 > 0.0) || pr.vt == pr.vs) return;
  const double jerk = pr.a0 > 0.0 ? -pr.J : pr.J;
  // Up to there the velocity left at full release stays that of the start,
  // so the velocity change keeps its direction: one smooth piece.
  double tmax = std::fabs(pr.a0) * pr.lim.inv_j;
  // A first phase alone longer than the best time cannot win.
  if (best->found) tmax = std::min(tmax, best->time);
  auto fx = [&](double tau) { return EvaluatePre(pr, jerk, tau, nullptr).f; };
  auto take = [&](double tau) {
    Leg leg;
    const Value v = EvaluatePre(pr, jerk, tau, &leg);
    const double time = v.t1 + v.t2;
    if ((best->found && time >= best->time) || !miss.Accepts(v.f, time)) return;
    const Phase phases[4] = {{tau, jerk}, leg.phase[0], leg.phase[1], leg.phase[2]};
    if (!WithinVelocityLimit(pr, phases, 4, v_lo, v_hi)) return;
    best->found = true;
    best->time = time;
    best->junction = {pr.vt, 0.0, 0.0};
    best->cruise = 0.0;
    best->pre = {tau, jerk};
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
  for (int i = 0; i < n; ++i) {
    const Value v = EvaluatePre(pr, jerk, x[i], nullptr);
    f[i] = v.f;
    t[i] = v.t1 + v.t2;
  }
  // The time of the family never falls as tau grows (from the state at tau
  // the best change could first follow the jerk for a while): the time at
  // the lower end of a part bounds that of any root in it.
  for (int i = 0; i + 1 < n; ++i) {
    if (best->found && t[i] >= best->time) break;
    if (f[i] == 0.0 || f[i + 1] == 0.0 || (f[i] > 0.0) != (f[i + 1] > 0.0))
      take(FindRoot(fx, x[i], x[i + 1], f[i], f[i + 1], tmax * 1e-17 + DBL_MIN));
  }
}

int CleanPhases(Phase* phases, int count, double total) {
  const double eps = 4.0 * DBL_EPSILON * total;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (!(phases[i].duration > eps)) continue;
    if (n > 0 && phases[n - 1].jerk == phases[i].jerk) {
      phases[n - 1].duration += phases[i].duration;
    } else {
      phases[n++] = phases[i];
    }
  }
  return n;
}

int Degree(const double* c) { return c[3] != 0.0 ? 3 : c[2] != 0.0 ? 2 : c[1] != 0.0 ? 1 : 0; }

void SetPolynomial(SegmentPolynomial* poly, double c0, double c1, double c2, double c3, double offset) {
  poly->a[0] = c0;
  poly->a[1] = c1;
  poly->a[2] = c2;
  poly->a[3] = c3;
  poly->time_offset = offset;
  poly->degree = Degree(poly->a);
}

double Horner(const SegmentPolynomial& poly, double tau) {
  return poly.a[0] + tau * (poly.a[1] + tau * (poly.a[2] + tau * poly.a[3]));
}

// Writes the segments of the phases from `start`; the trailing segment
// continues from (end_position, end_velocity) with acceleration 0, or from
// where the last phase ends when `end_where_motion_ends`.
// Phases without jerk hold the acceleration at its limit or cruise at zero
// acceleration (at the velocity limit `cruise_velocity`, 0 for none): their
// state is set exactly, as the rounding of the phases before them would
// otherwise grow over a long cruise.
double BuildSegments(const State1D& start, const Phase* phases, int count, double end_position, double end_velocity,
                     double max_acceleration, double cruise_velocity, MotionPolynomials* seg,
                     bool end_where_motion_ends = false) {
  double t = 0.0, p = start.position, v = start.velocity, a = start.acceleration;
  for (int k = 0; k < count; ++k) {
    const double d = phases[k].duration;
    const double j = phases[k].jerk;
    if (j == 0.0) {
      if (std::fabs(a) < 0.5 * max_acceleration) {
        a = 0.0;
        if (cruise_velocity > 0.0 && std::fabs(std::fabs(v) - cruise_velocity) <= 1e-9 * cruise_velocity)
          v = std::copysign(cruise_velocity, v);
      } else {
        a = std::copysign(max_acceleration, a);
      }
    }
    SetPolynomial(&seg->position[k], p, v, a * 0.5, j * (1.0 / 6.0), t);
    SetPolynomial(&seg->velocity[k], v, a, j * 0.5, 0.0, t);
    SetPolynomial(&seg->acceleration[k], a, j, 0.0, 0.0, t);
    p = Horner(seg->position[k], d);
    v = Horner(seg->velocity[k], d);
    a = Horner(seg->acceleration[k], d);
    t += d;
    seg->end_times[k] = t;
  }
  if (end_where_motion_ends) end_position = p;
  SetPolynomial(&seg->position[count], end_position, end_velocity, 0.0, 0.0, t);
  SetPolynomial(&seg->velocity[count], end_velocity, 0.0, 0.0, 0.0, t);
  SetPolynomial(&seg->acceleration[count], 0.0, 0.0, 0.0, 0.0, t);
  seg->end_times[count] = t + kTrailingDuration;
  for (int k = count + 1; k < MotionPolynomials::kMaxSegments; ++k) seg->end_times[k] = seg->end_times[count];
  seg->valid_count = count + 1;
  return t;
}

void AddBreak(double* points, int* n, double v, double lo, double hi) {
  if (v > lo && v < hi && std::isfinite(v)) points[(*n)++] = v;
}

Problem MakeProblem(const State1D& start, double target_position, double target_velocity, double V, double A,
                    double J) {
  Problem pr;
  pr.v0 = start.velocity;
  pr.a0 = start.acceleration;
  pr.vt = target_velocity;
  pr.delta = target_position - start.position;
  pr.V = V;
  pr.A = A;
  pr.J = J;
  pr.lim = MakeLimits(A, J);
  pr.vs = pr.v0 + pr.a0 * std::fabs(pr.a0) / (2.0 * J);
  return pr;
}

}  // namespace

bool PlanPosition(const State1D& start, double target_position, double target_velocity, double max_velocity,
                  double max_acceleration, double max_jerk, MotionPolynomials* segments, double* duration) {
  const double A = max_acceleration, J = max_jerk, V = max_velocity;
  if (start.position == target_position && start.velocity == target_velocity && start.acceleration == 0.0) {
    *duration = BuildSegments(start, nullptr, 0, target_position, target_velocity, A, V, segments);
    return true;
  }
  Problem pr = MakeProblem(start, target_position, target_velocity, V, A, J);
  // A start on the last velocity change of a time-optimal trajectory releases
  // its acceleration straight into the target velocity (or the cruise at a
  // limit). Rounding of that state must not turn the release into an extra
  // velocity change, whose duration would grow with the square root of the
  // rounding error: such velocities are taken as equal.
  const double snap = kSnapTolerance * (std::fabs(pr.v0) + std::fabs(pr.vt) + V + pr.a0 * pr.a0 / J);
  for (double v : {pr.vt, V, -V}) {
    if (std::fabs(pr.vs - v) <= snap) {
      pr.vs = v;
      break;
    }
  }

  // Break points of the junction velocity in [-V, V].
  double points[16];
  int n = 0;
  points[n++] = -V;
  points[n++] = V;
  AddBreak(points, &n, pr.vs, -V, V);
  AddBreak(points, &n, pr.vt, -V, V);
  for (double s : {1.0, -1.0}) {
    const double sa = s * pr.a0;
    if (sa > A) continue;  // always saturated on this side
    const double dv = sa > 0.0 ? (A * A - pr.a0 * pr.a0) / J : A * A / J;
    AddBreak(points, &n, pr.vs + s * dv, -V, V);
    AddBreak(points, &n, pr.vt + s * A * A / J, -V, V);
  }
  n = SortUnique(points, n);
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

  const MissTolerance miss{std::fabs(start.position) + std::fabs(target_position),
                           std::max({V, std::fabs(pr.v0), std::fabs(pr.vt)}), std::max(A, std::fabs(pr.a0)),
                           pr.lim.inv_j};
  Value at[16];
  for (int i = 0; i < n; ++i) at[i] = Evaluate(pr, points[i], points[i] - pr.vs, points[i] - pr.vt);

  Best best;
  // A state on a time-optimal trajectory has its solution exactly at a break
  // point (typically the junction equal to the target velocity: the last
  // velocity change just reaches the target). Rounding leaves the distance
  // there a few ulps off, on either side, so break points are accepted within
  // a tolerance on the scale of the positions involved.
  for (int i = 0; i < n; ++i) {
    const double vc = points[i];
    const double t = at[i].t1 + at[i].t2;
    const double scale = std::fabs(start.position) + std::fabs(target_position) +
                         (std::fabs(pr.v0) + std::fabs(vc) + std::fabs(pr.vt) + std::fabs(pr.a0) * t) * t;
    const double tol = kBreakPointTolerance * scale;
    const Junction j{vc, vc - pr.vs, vc - pr.vt};
    if (std::fabs(at[i].f) <= tol) Offer(&best, t, j, 0.0);
    // Cruise at a velocity limit when the velocity changes alone fall short.
    if ((i == 0 || i == n - 1) && -at[i].f / vc > 0.0) Offer(&best, t - at[i].f / vc, j, -at[i].f / vc);
  }
  // Pieces in the order of their lower time bound, so that later ones are
  // mostly skipped.
  int order[16];
  double bound[16];
  for (int i = 0; i + 1 < n; ++i) {
    bound[i] = std::min(at[i].t1 + at[i].t2, at[i + 1].t1 + at[i + 1].t2);
    int k = i;
    for (; k > 0 && bound[order[k - 1]] > bound[i]; --k) order[k] = order[k - 1];
    order[k] = i;
  }
  for (int k = 0; k + 1 < n; ++k) {
    const int i = order[k];
    if (best.found && bound[i] >= best.time) break;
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
      pc.mode = 0;
      pc.end_is_vs = pc.end_is_vt = false;
      pc.xmax = pc.hi - pc.lo;
    }
    SearchPiece(pr, pc, at[i], at[i + 1], miss, &best);
  }
  // Velocities beyond the limit are only allowed where the start forces them.
  // Not for a start that must first return into the velocity limit: that
  // return runs at full jerk, which a first phase of its own would delay.
  if (std::fabs(pr.v0) <= V && std::fabs(pr.vs) <= V) SearchPrePhase(pr, -V * (1.0 + 1e-12), V * (1.0 + 1e-12), miss, &best);
  if (!best.found) return false;

  if (best.pre.duration > 0.0) {
    Leg leg;
    EvaluatePre(pr, best.pre.jerk, best.pre.duration, &leg);
    Phase phases[4] = {best.pre, leg.phase[0], leg.phase[1], leg.phase[2]};
    const int count = CleanPhases(phases, 4, best.time);
    *duration = BuildSegments(start, phases, count, target_position, target_velocity, A, V, segments);
    return std::isfinite(*duration);
  }
  const Junction& j = best.junction;
  const Leg l1 = ComputeLeg(pr.a0, j.d1, pr.lim);
  const Leg l2 = ComputeLeg(0.0, -j.d2, pr.lim);
  Phase phases[7] = {l1.phase[0], l1.phase[1], l1.phase[2], {best.cruise, 0.0}, l2.phase[0], l2.phase[1], l2.phase[2]};
  const int count = CleanPhases(phases, 7, best.time);
  *duration = BuildSegments(start, phases, count, target_position, target_velocity, A, V, segments);
  return std::isfinite(*duration);
}

bool PlanVelocity(const State1D& start, double target_velocity, double max_acceleration, double max_jerk,
                  MotionPolynomials* segments, double* duration) {
  if (start.velocity == target_velocity && start.acceleration == 0.0) {
    *duration = BuildSegments(start, nullptr, 0, start.position, target_velocity, max_acceleration, 0.0, segments);
    return true;
  }
  const double a0 = start.acceleration;
  const double vs = start.velocity + a0 * std::fabs(a0) / (2.0 * max_jerk);
  const Leg leg = ComputeLeg(a0, target_velocity - vs, MakeLimits(max_acceleration, max_jerk));
  Phase phases[3] = {leg.phase[0], leg.phase[1], leg.phase[2]};
  const int count = CleanPhases(phases, 3, leg.time);
  // The trailing segment starts where the target velocity is reached.
  *duration = BuildSegments(start, phases, count, 0.0, target_velocity, max_acceleration, 0.0, segments, true);
  return std::isfinite(*duration) && std::isfinite(segments->position[count].a[0]);
}

namespace {

// A profile of the family "velocity change to vc, cruise at vc, velocity
// change to the target velocity" for a cruise velocity vc: total time of
// the two changes and the cruise that closes the distance (negative when the
// changes alone overshoot).
struct Cruise {
  Leg first, second;
  double rest;    // distance the cruise must cover
  double cruise;  // cruise time, or -1 when no cruise at vc closes the distance
  double total;
};

Cruise CruiseAt(const Problem& pr, double vc) {
  Cruise c;
  c.first = ComputeLeg(pr.a0, vc - pr.vs, pr.lim);
  c.second = ComputeLeg(0.0, pr.vt - vc, pr.lim);
  const double d1 = Travel(c.first.phase, 3, pr.v0, pr.a0);
  const double d2 = 0.5 * (vc + pr.vt) * c.second.time;
  c.rest = pr.delta - d1 - d2;
  c.cruise = vc != 0.0 ? c.rest / vc : (c.rest == 0.0 ? 0.0 : -1.0);
  c.total = c.cruise >= 0.0 ? c.first.time + c.second.time + c.cruise : -1.0;
  return c;
}

// The next point of a bracket search between `fast` and `slow` with values
// gf and gs of opposite signs: regula falsi when `secant` and both values are
// known (gf may be NaN), halving otherwise or when it would leave the bracket.
double NextInBracket(double fast, double slow, double gf, double gs, bool secant) {
  if (secant && gf == gf && gs != gf) {
    const double sec = fast - gf * (slow - fast) / (gs - gf);
    if ((sec - fast) * (sec - slow) < 0.0) return sec;
  }
  return 0.5 * (fast + slow);
}

// Finds a cruise velocity whose profile lasts T between one whose profile is
// at most T long or has no cruise (`fast`) and one whose profile is at least
// T long (`slow`). Regula falsi (Illinois) where both ends have a profile,
// halving otherwise and at least every fourth step, so the bracket shrinks
// geometrically even where the total time jumps.
double SolveCruise(const Problem& pr, double T, double fast, double slow) {
  const Cruise cf = CruiseAt(pr, fast);
  double gf = cf.cruise >= 0.0 ? cf.total - T : NAN;
  double gs = CruiseAt(pr, slow).total - T;
  int last_side = 0;
  for (int i = 0; i < 120; ++i) {
    if (gs <= 1e-15 * T) break;
    const double mid = NextInBracket(fast, slow, gf, gs, i % 4 != 3);
    if (mid == fast || mid == slow) break;
    const Cruise c = CruiseAt(pr, mid);
    if (c.cruise >= 0.0 && c.total >= T) {
      slow = mid;
      gs = c.total - T;
      if (last_side == 1) gf *= 0.5;
      last_side = 1;
    } else {
      fast = mid;
      gf = c.cruise >= 0.0 ? c.total - T : NAN;
      if (last_side == -1) gs *= 0.5;
      last_side = -1;
    }
  }
  return slow;
}

// Where the total time jumps (a change of the first change's direction), the
// search ends beside T: only a cruise velocity whose profile lasts T counts.
bool Meets(const Problem& pr, double vc, double T) {
  const Cruise c = CruiseAt(pr, vc);
  return c.cruise >= 0.0 && std::fabs(c.total - T) <= 1e-13 * T;
}

// Cruise velocities of one sign sampled from the velocity limit towards 0:
// evenly spaced, then geometrically towards 0, where the cruise time of a
// long motion grows without bound; the velocities at which a velocity change
// flips its direction (the total time may have a cusp there) are samples too.
constexpr int kGrid = 64, kTowardsZero = 90;
constexpr int kGridPoints = kGrid + kTowardsZero + 2;

struct CruiseGrid {
  int n;
  double v[kGridPoints];
  double t[kGridPoints];  // total time, -1 without a cruise that closes the distance
};

// Samples in order and stops at the first sign change of t - T between
// neighbours with a profile that yields a profile of exactly T (its cruise
// velocity in *vc): true. Otherwise the grid is complete.
bool SampleCruise(const Problem& pr, double dir, double T, CruiseGrid* g, double* vc) {
  double special[2] = {dir * pr.vs, dir * pr.vt};
  if (special[0] < special[1]) std::swap(special[0], special[1]);
  int next_special = 0;
  g->n = 0;
  auto add = [&](double v) {
    g->v[g->n] = v;
    const double t = CruiseAt(pr, v).total;
    g->t[g->n++] = t;
    if (g->n < 2) return false;
    const double prev = g->t[g->n - 2], pv = g->v[g->n - 2];
    if (!(t >= 0.0 && prev >= 0.0 && (t - T) * (prev - T) <= 0.0)) return false;
    *vc = t >= T ? SolveCruise(pr, T, pv, v) : SolveCruise(pr, T, v, pv);
    return Meets(pr, *vc, T);
  };
  for (int i = 0; i < kGrid + kTowardsZero; ++i) {
    const double share = i < kGrid ? 1.0 - static_cast<double>(i) / kGrid : std::ldexp(1.0 / kGrid, -(i - kGrid + 1));
    const double m = pr.V * share;
    // Points in order of decreasing magnitude.
    for (; next_special < 2 && special[next_special] >= m; ++next_special) {
      const double sv = special[next_special];
      if (sv < pr.V && sv > m && (g->n == 0 || sv < dir * g->v[g->n - 1]) && add(dir * sv)) return true;
    }
    if (add(dir * m)) return true;
  }
  return false;
}

// What the samples miss: a dip of the total time below T (or a peak above
// it) between samples, and the ends of a run of cruise velocities with a
// profile, where the cruise shrinks to 0 between samples. Without a profile
// of T, lowers *next to the least total time above T found on the way.
bool CruiseBetweenSamples(const Problem& pr, const CruiseGrid& g, double T, double* vc, double* next) {
  auto total = [&](double v) {
    const Cruise c = CruiseAt(pr, v);
    return c.cruise >= 0.0 ? c.total : HUGE_VAL;
  };
  for (int i = 0; i < g.n; ++i) {
    const double t = g.t[i];
    if (!(t >= 0.0)) continue;
    const bool has_lo = i > 0 && g.t[i - 1] >= 0.0, has_hi = i + 1 < g.n && g.t[i + 1] >= 0.0;
    if (t > T) *next = std::min(*next, t);
    const double sg = t > T ? 1.0 : -1.0;  // a minimum above T or a maximum below
    const bool extremum = (i == 0 || (has_lo && sg * g.t[i - 1] >= sg * t)) &&
                          (i + 1 == g.n || (has_hi && sg * g.t[i + 1] >= sg * t)) && t != T;
    if (extremum) {
      const double lo = g.v[i > 0 ? i - 1 : i], hi = g.v[i + 1 < g.n ? i + 1 : i];
      double xm = 0.0, gm = 0.0;
      auto dist = [&](double v) {
        const double tv = total(v);
        return tv == HUGE_VAL ? HUGE_VAL : sg * (tv - T);
      };
      if (DipReachesZero(dist, std::min(lo, hi), std::max(lo, hi), g.v[i], sg * (t - T), &xm, &gm)) {
        // Roots on both sides of the dip: the one nearer the velocity limit.
        const double far = lo;
        *vc = sg > 0.0 ? SolveCruise(pr, T, xm, far) : SolveCruise(pr, T, far, xm);
        if (Meets(pr, *vc, T)) return true;
      } else if (sg > 0.0) {
        *next = std::min(*next, T + gm);
      }
    }
    // A neighbour without a profile: the cruise reaches 0 in between.
    for (int j : {i - 1, i + 1}) {
      if (j < 0 || j >= g.n || g.t[j] >= 0.0) continue;
      auto rest = [&](double v) { return CruiseAt(pr, v).rest * (v > 0.0 ? 1.0 : -1.0); };
      const double vb = FindRoot(rest, g.v[i], g.v[j], rest(g.v[i]), rest(g.v[j]), 1e-15 * pr.V);
      const Cruise c = CruiseAt(pr, vb);
      const double tb = c.first.time + c.second.time + std::max(c.cruise, 0.0);
      if ((tb - T) * (t - T) <= 0.0) {
        *vc = t >= T ? SolveCruise(pr, T, vb, g.v[i]) : SolveCruise(pr, T, g.v[i], vb);
        if (Meets(pr, *vc, T)) return true;
      }
      if (tb > T) *next = std::min(*next, tb);
    }
  }
  return false;
}

// The cruise family at a fixed duration T. With the cruise filling what the
// two velocity changes leave of T, the distance the motion covers never falls
// as the cruise velocity rises (every part of the velocity profile rises with
// it), so on each run of cruise velocities whose changes fit into T the
// distance still to go has at most one root, which a bracketed Newton search
// finds or shows to be missing. The changes' time falls towards min(vs, vT),
// rises beyond max(vs, vT) and is concave between, so there are at most two
// such runs: no sampling is needed.
[[gnu::always_inline]] inline double ChangesTime(const Problem& pr, double vc) {
  return ComputeLeg(pr.a0, vc - pr.vs, pr.lim).time + ComputeLeg(0.0, pr.vt - vc, pr.lim).time;
}

// A root of f, which falls over [lo, hi], by Newton's method from x,
// safeguarded by the bracket the evaluations so far give: a step that would
// leave it, or one without a finite slope, goes to the bracket's middle or,
// while one side is still unknown, to that end of the interval. NaN when f
// keeps its sign over the interval.
template <typename F>
double FallingRoot(F&& f, double lo, double hi, double x) {
  double a = lo, b = hi;  // f(a) > 0 > f(b) once known
  bool a_known = false, b_known = false;
  for (int i = 0; i < kRootIterations; ++i) {
    double slope = 0.0;
    const double fx = f(x, &slope);
    if (fx == 0.0) return x;
    if (fx > 0.0) {
      if (x == hi) return NAN;
      a = x;
      a_known = true;
    } else {
      if (x == lo) return NAN;
      b = x;
      b_known = true;
    }
    double next = std::isfinite(slope) && slope != 0.0 ? x - fx / slope : NAN;
    if (!(next > a && next < b)) next = a_known && b_known ? 0.5 * (a + b) : (a_known ? hi : lo);
    if (next == x || (a_known && b_known && b - a <= 2.0 * DBL_EPSILON * std::fabs(x))) return x;
    x = next;
  }
  return x;
}

// Where the changes' time crosses T between x_in (within T) and x_out
// (beyond), monotonic in between; the end returned lies within T. Its
// slope is 1/w for each change, w the change's peak acceleration.
double RunEnd(const Problem& pr, double T, double x_in, double x_out) {
  const double sign = x_in < x_out ? -1.0 : 1.0;  // makes the time difference fall
  auto g = [&](double v, double* slope) {
    const Leg l1 = ComputeLeg(pr.a0, v - pr.vs, pr.lim), l2 = ComputeLeg(0.0, pr.vt - v, pr.lim);
    if (slope != nullptr) {
      *slope = sign * ((v >= pr.vs ? pr.lim.inv_j : -pr.lim.inv_j) / l1.phase[2].duration +
                       (v >= pr.vt ? pr.lim.inv_j : -pr.lim.inv_j) / l2.phase[2].duration);
    }
    return sign * (l1.time + l2.time - T);
  };
  double x = FallingRoot(g, std::min(x_in, x_out), std::max(x_in, x_out), x_in);
  if (!(x == x)) return x_in;
  // The search may stop just beyond the crossing.
  for (int i = 0; i < 4 && sign * g(x, nullptr) > 0.0; ++i) x += 0.25 * (x_in - x);
  return sign * g(x, nullptr) > 0.0 ? x_in : x;
}

// The cruise velocity of a profile lasting exactly T, preferring the
// direction `dir` and there the one nearest the velocity limit, with its
// profile in *out. False when the family has none (or none was pinned down
// precisely enough).
bool CruiseForDuration(const Problem& pr, double dir, double T, double* vc, Cruise* out) {
  if (!(T > 0.0)) return false;
  const double V = pr.V;
  const bool up = pr.vs <= pr.vt;
  double runs[2][2];
  int n = 0;
  const double t1_lo = ComputeLeg(pr.a0, -V - pr.vs, pr.lim).time, t2_lo = ComputeLeg(0.0, pr.vt + V, pr.lim).time;
  const double t1_hi = ComputeLeg(pr.a0, V - pr.vs, pr.lim).time, t2_hi = ComputeLeg(0.0, pr.vt - V, pr.lim).time;
  const double h_min_v = t1_lo + t2_lo, h_max_v = t1_hi + t2_hi;
  // Between vs and vT each change takes at most what it takes at the
  // velocity limit on its far side: a duration above that and the times at
  // both limits fits every cruise velocity.
  if (T >= h_min_v && T >= h_max_v && T >= (up ? t1_hi + t2_lo : t1_lo + t2_hi)) {
    runs[n][0] = -V;
    runs[n++][1] = V;
  } else {
    const double lo = std::clamp(std::min(pr.vs, pr.vt), -V, V), hi = std::clamp(std::max(pr.vs, pr.vt), -V, V);
    const double h_lo = ChangesTime(pr, lo), h_hi = ChangesTime(pr, hi);
    if (h_lo > T && h_hi > T) return false;
    // The changes' time is largest where both reach the same peak
    // acceleration (or on the plateau where both hold the limit).
    const double sa = up ? pr.a0 : -pr.a0;
    const double w0 = sa > 0.0 ? std::min(sa, pr.A) : 0.0;
    const double top = std::clamp(0.5 * (pr.vs + pr.vt + (up ? -1.0 : 1.0) * w0 * w0 * pr.lim.inv_j), lo, hi);
    const double left = h_lo > T ? lo : (h_min_v <= T ? -V : RunEnd(pr, T, lo, -V));
    const double right = h_hi > T ? hi : (h_max_v <= T ? V : RunEnd(pr, T, hi, V));
    if (ChangesTime(pr, top) <= T) {
      runs[n][0] = left;
      runs[n++][1] = right;
    } else {
      if (h_lo <= T) {
        runs[n][0] = left;
        runs[n++][1] = RunEnd(pr, T, lo, top);
      }
      if (h_hi <= T) {
        runs[n][0] = RunEnd(pr, T, hi, top);
        runs[n++][1] = right;
      }
    }
  }
  // Runs in the direction of travel first: its root there (if any) lies
  // nearest the velocity limit.
  if (dir > 0.0 && n == 2) {
    std::swap(runs[0][0], runs[1][0]);
    std::swap(runs[0][1], runs[1][1]);
  }
  bool found = false;
  for (int k = 0; k < n; ++k) {
    // The distance still to go when the cruise fills what the changes
    // leave of T (negative: overshoot) and its slope, read as 0 once it is
    // within rounding of the profile's duration, which ends the search.
    // The slope follows from the peak accelerations w of the changes:
    // stretching a change by dv lengthens it by dv/w and its distance by
    // (v/w + w/(2J)) dv, v its end velocity.
    auto g = [&](double v, double* slope) {
      const Leg l1 = ComputeLeg(pr.a0, v - pr.vs, pr.lim);
      const SecondChange c2 = SecondChangeOf(pr, v - pr.vt);
      const double t1 = l1.time, t2 = c2.time, w2 = c2.peak;
      const double rest = pr.delta - Travel(l1.phase, 3, pr.v0, pr.a0) - 0.5 * (v + pr.vt) * t2;
      const double miss = rest - v * (T - t1 - t2);
      if (slope != nullptr) {
        const double w1 = pr.J * l1.phase[2].duration;
        const double s1 = v >= pr.vs ? 1.0 : -1.0, s2 = v >= pr.vt ? 1.0 : -1.0;
        const double dt1 = s1 / w1, dt2 = s2 / w2;
        const double dd1 = s1 * v / w1 + 0.5 * w1 * pr.lim.inv_j, dd2 = 0.5 * t2 + 0.5 * (v + pr.vt) * dt2;
        *slope = -dd1 - dd2 - (T - t1 - t2) + v * (dt1 + dt2);
      }
      return std::fabs(miss) <= 1e-15 * T * std::fabs(v) ? 0.0 : miss;
    };
    // A long cruise covers about the whole distance in T.
    const double r = FallingRoot(g, runs[k][0], runs[k][1], std::clamp(pr.delta / T, runs[k][0], runs[k][1]));
    if (!(r == r) || r == 0.0) continue;
    Cruise last = CruiseAt(pr, r);
    // A root where the cruise vanishes may come out a rounding below 0.
    if (!(last.cruise >= -1e-13 * T)) continue;
    last.cruise = std::max(last.cruise, 0.0);
    last.total = last.first.time + last.second.time + last.cruise;
    if (!(std::fabs(last.total - T) <= 1e-13 * T)) continue;
    // The direction of travel first, then the larger speed.
    const bool forward = dir * r > 0.0;
    if (!found || (forward && dir * *vc < 0.0) || (forward == (dir * *vc > 0.0) && std::fabs(r) > std::fabs(*vc))) {
      *vc = r;
      *out = last;
      found = true;
    }
    if (forward) break;
  }
  return found;
}

}  // namespace

ExactTimePlanner::ExactTimePlanner(const State1D& start, double target_position, double target_velocity,
                                   double max_velocity, double max_acceleration, double max_jerk,
                                   const MotionPolynomials& optimal) {
  Reset(start, target_position, target_velocity, max_velocity, max_acceleration, max_jerk, optimal);
}

void ExactTimePlanner::Reset(const State1D& start, double target_position, double target_velocity,
                             double max_velocity, double max_acceleration, double max_jerk,
                             const MotionPolynomials& optimal) {
  start_ = start;
  pt_ = target_position;
  vt_ = target_velocity;
  V_ = max_velocity;
  A_ = max_acceleration;
  J_ = max_jerk;
  t_min_ = MotionEndTime(optimal);
  optimal_ = &optimal;
  jumps_[0] = jumps_[1] = Jump{};
}

// The time-optimal motion under a lowered acceleration limit (which == 0),
// else under a lowered jerk limit (which == 1), whose duration is T: the
// shapes whose acceleration does not return to zero between the two velocity
// changes. Its duration grows as the limit is lowered, with jumps where the
// shape turns into one that reverses; a jump found is kept, so that later
// durations inside it fail at once, and its upper end is a duration with a
// profile above T.
bool ExactTimePlanner::Stretch(int which, double T, MotionPolynomials* segments, double* next) {
  Jump& jump = jumps_[which];
  auto time_at = [&](double x) {
    double t = -1.0;
    if (!PlanPosition(start_, pt_, vt_, V_, which == 0 ? A_ * x : A_, which == 0 ? J_ : J_ * x, segments, &t))
      return -1.0;
    return t;
  };
  double fast = 1.0, t_fast = t_min_, slow = 0.0, t_slow = -1.0;
  if (jump.known && T == jump.t_above) return time_at(jump.x_above) == T;
  if (jump.known) {
    if (T > jump.t_below && T < jump.t_above) {
      *next = std::min(*next, jump.t_above);
      return false;
    }
    if (T >= jump.t_above) {
      fast = jump.x_above;
      t_fast = jump.t_above;
    } else {
      slow = jump.x_below;
      t_slow = jump.t_below;
    }
  }
  if (t_slow < 0.0) {
    slow = 0.5 * fast;
    for (int i = 0;; ++i, fast = slow, t_fast = t_slow, slow *= 0.5) {
      t_slow = time_at(slow);
      if (t_slow < 0.0 || i == 60) return false;
      if (t_slow >= T) break;
    }
  }
  if (std::fabs(t_slow - T) <= 1e-14 * T) return time_at(slow) >= 0.0;
  if (std::fabs(t_fast - T) <= 1e-14 * T) return time_at(fast) >= 0.0;
  // Regula falsi (Illinois) on the duration; halving once the gap between
  // the durations at the ends stops shrinking with the bracket: a jump.
  double gs = t_slow - T, gf = t_fast - T;
  int last_side = 0;
  bool jumping = false;
  double gap = t_slow - t_fast;
  double x_prev = -1.0, t_prev = 0.0;  // the end above T before the last
  for (int i = 0; i < 90; ++i) {
    const double mid = NextInBracket(fast, slow, gf, gs, !jumping && i % 4 != 3);
    if (mid == fast || mid == slow) break;
    const double t = time_at(mid);
    if (t < 0.0) return false;
    if (std::fabs(t - T) <= 1e-14 * T) return true;
    if (t >= T) {
      x_prev = slow;
      t_prev = t_slow;
      slow = mid;
      t_slow = t;
      gs = t - T;
      if (last_side == 1) gf *= 0.5;
      last_side = 1;
    } else {
      fast = mid;
      t_fast = t;
      gf = t - T;
      if (last_side == -1) gs *= 0.5;
      last_side = -1;
    }
    // Regula falsi closes the gap between the durations at the ends much
    // faster than this on a continuous piece; halving does so too once past
    // a stretch where the duration does not change (a limit not reached).
    if (i % 4 == 3) {
      jumping = t_slow - t_fast > 0.5 * gap;
      gap = t_slow - t_fast;
    }
    // Across a jump only its upper end matters, and only while it may come
    // below the least duration known to have a profile: the straight line
    // through the last two points above T, continued to the jump, bounds it.
    // Once the jump is narrow, its upper end, if not below that duration,
    // is not wanted precisely.
    if (jumping && x_prev >= 0.0 && x_prev != slow) {
      const double reach = t_slow + (t_slow - t_prev) / (slow - x_prev) * (fast - slow);
      if (reach > *next * (1.0 + 1e-9)) break;
    }
    if (jumping && fast - slow <= 1e-6 * fast && t_slow >= *next) break;
  }
  if (std::fabs(t_slow - T) <= 1e-13 * T) return time_at(slow) >= 0.0;
  jump = {true, fast, t_fast, slow, t_slow};
  *next = std::min(*next, t_slow);
  return false;
}

bool ExactTimePlanner::Plan(double duration, MotionPolynomials* segments, double* next_out) {
  const double A = A_, J = J_, V = V_, T = duration;
  double next = HUGE_VAL;
  if (next_out != nullptr) *next_out = next;
  const Problem pr = MakeProblem(start_, pt_, vt_, V, A, J);
  const double s = pr.delta != 0.0 ? (pr.delta > 0.0 ? 1.0 : -1.0) : (pr.vt < 0.0 || (pr.vt == 0.0 && pr.v0 < 0.0) ? -1.0 : 1.0);
  const MotionPolynomials& optimal = *optimal_;

  // A cruise velocity whose profile lasts T, from the family's structure.
  double vc = 0.0;
  Cruise c{};
  bool found = CruiseForDuration(pr, s, T, &vc, &c);
  const bool have_cruise = found;
  // Otherwise (no such cruise, or one that rounding leaves beside T) the
  // sampled searches below: they also name the least duration above T with
  // a profile, and the stretched time-optimal motion may have one of T.
  // First the peak velocity of the time-optimal motion lowered towards 0 in
  // the direction of travel, which neither reverses nor leaves the span
  // between start and target when the optimal motion does not.
  double peak = 0.0;
  for (int k = 0; !found && k + 1 < optimal.valid_count; ++k) {
    const auto& vel = optimal.velocity[k];
    peak = std::max(peak, s * vel.a[0]);
    const double dur = optimal.end_times[k] - vel.time_offset;
    if (vel.a[2] != 0.0) {
      const double tau = -vel.a[1] / (2.0 * vel.a[2]);
      if (tau > 0.0 && tau < dur) peak = std::max(peak, s * Horner(vel, tau));
    }
    peak = std::max(peak, s * Horner(vel, dur));
  }
  peak = std::min(peak, V);
  if (!found && peak > 0.0) {
    const Cruise at_peak = CruiseAt(pr, s * peak);
    if (!(at_peak.cruise >= 0.0) || at_peak.total <= T) {
      double slow = 0.5 * peak;
      for (int i = 0; i < 80 && slow > 0.0; ++i, slow *= 0.5) {
        const Cruise c = CruiseAt(pr, s * slow);
        if (c.cruise >= 0.0 && c.total >= T) {
          vc = SolveCruise(pr, T, s * peak, s * slow);
          found = Meets(pr, vc, T);
          break;
        }
        // Far below the peak the changes' distances hardly change any more:
        // still no cruise that closes the distance, there will be none.
        if (!(c.cruise >= 0.0) && slow < 0x1p-12 * peak) break;
      }
    }
  }
  // Otherwise any cruise velocity in the limits, those in the direction of
  // travel first; then what lies between the samples; then the stretched
  // time-optimal motion.
  CruiseGrid grid[2];
  for (int pass = 0; pass < 2 && !found; ++pass) found = SampleCruise(pr, pass == 0 ? s : -s, T, &grid[pass], &vc);
  if (!found) {
    // Cruises between the samples are looked for before the stretched
    // motion but taken only after it, which keeps the shapes of the latter
    // where both exist; the least durations they name spare the stretched
    // motion's search most of its work across a jump.
    double between_vc[2] = {0.0, 0.0};
    bool between[2];
    for (int pass = 0; pass < 2; ++pass) between[pass] = CruiseBetweenSamples(pr, grid[pass], T, &between_vc[pass], &next);
    for (int which = 0; which < 2; ++which) {
      if (Stretch(which, T, segments, &next)) return true;
    }
    found = between[0] || between[1];
    vc = between[0] ? between_vc[0] : between_vc[1];
  }
  if (next_out != nullptr) *next_out = next;
  if (!found) return false;
  if (!have_cruise) c = CruiseAt(pr, vc);
  if (!(c.cruise >= 0.0)) return false;
  Phase phases[7] = {c.first.phase[0], c.first.phase[1], c.first.phase[2], {0.0, 0.0},
                     c.second.phase[0], c.second.phase[1], c.second.phase[2]};
  phases[3].duration = std::max(0.0, T - c.first.time - c.second.time);
  const int count = CleanPhases(phases, 7, T);
  BuildSegments(start_, phases, count, pt_, vt_, A, std::fabs(vc), segments);
  // The motion must close on the target: the junction is exact only up to
  // the search's resolution.
  const State1D end = count > 0 ? State1D{Horner(segments->position[count - 1], phases[count - 1].duration),
                                          Horner(segments->velocity[count - 1], phases[count - 1].duration), 0.0}
                                : start_;
  const double scale = std::fabs(start_.position) + std::fabs(pt_) + (V + std::fabs(pr.v0)) * T;
  if (!(std::fabs(end.position - pt_) <= 1e-9 * scale)) return false;
  if (!(std::fabs(end.velocity - vt_) <= 1e-9 * (V + std::fabs(pr.v0)))) return false;
  return true;
}

bool ExactTimePlanner::PlanFrom(double duration, double max_duration, MotionPolynomials* segments, double* found) {
  double T = duration;
  // Each failure names the least duration above it found to have a profile,
  // tried as it is. The least duration of a cruise may come out a rounding
  // above a minimum and be named again: then it is nudged up.
  double named = -1.0;
  for (int k = 0; k < 8 && T <= max_duration; ++k) {
    double next = HUGE_VAL;
    if (Plan(T, segments, &next)) {
      *found = T;
      return true;
    }
    if (!(next > T) || !std::isfinite(next)) break;
    T = next <= named * (1.0 + 1e-11) ? next * (1.0 + 1e-12) : next;
    named = next;
  }
  // Rarely: probe upwards, doubling the step, then halve the gap.
  double lo = T, step = std::max(T * 1e-4, 1e-12);
  double hi = lo + step;
  for (int i = 0;; ++i, step *= 2.0, hi = T + step) {
    if (hi > max_duration || i == 60) return false;
    if (Plan(hi, segments)) break;
    lo = hi;
  }
  for (int i = 0; i < 40 && hi - lo > 1e-9 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (Plan(mid, segments) ? hi : lo) = mid;
  }
  *found = hi;
  return Plan(hi, segments);
}

bool PlanPositionAtTime(const State1D& start, double target_position, double target_velocity, double max_velocity,
                        double max_acceleration, double max_jerk, double duration, const MotionPolynomials& optimal,
                        MotionPolynomials* segments) {
  ExactTimePlanner planner(start, target_position, target_velocity, max_velocity, max_acceleration, max_jerk, optimal);
  return planner.Plan(duration, segments);
}

bool PlanVelocityAtTime(const State1D& start, double target_velocity, double max_acceleration, double max_jerk,
                        double duration, MotionPolynomials* segments) {
  const double J = max_jerk, T = duration, a0 = start.acceleration;
  const double d = target_velocity - (start.velocity + a0 * std::fabs(a0) / (2.0 * J));
  if (d == 0.0) return false;
  auto leg_at = [&](double peak) { return ComputeLeg(a0, d, MakeLimits(peak, J)); };
  // A lower peak acceleration lengthens the change without bound.
  double fast = max_acceleration, slow = 0.5 * max_acceleration;
  if (leg_at(fast).time > T) return false;
  // With a hold at the peak p the change lasts (p - sa)/J + w^2/(J p) when
  // it first raises the acceleration to p (w^2 = J|d| + sa^2 for sa > 0,
  // J|d| otherwise), or sa/J + |d|/p when it first lowers it from sa > p.
  const double sa = d > 0.0 ? a0 : -a0, ad = std::fabs(d);
  const double w2 = (sa > 0.0 ? sa * sa : 0.0) + J * ad;
  const double b = sa + J * T, disc = b * b - 4.0 * w2;
  double peak = disc >= 0.0 ? w2 / (0.5 * (b + std::sqrt(disc))) : -1.0;
  if (sa > 0.0 && peak < sa && T > sa / J) peak = ad / (T - sa / J);
  if (peak > 0.0 && peak <= max_acceleration && std::fabs(leg_at(peak).time - T) <= 1e-14 * T) {
    slow = peak;
  } else {
    for (int i = 0; i < 80 && leg_at(slow).time < T; ++i) {
      fast = slow;
      slow *= 0.5;
      if (slow == 0.0) return false;
    }
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (fast + slow);
      if (mid == fast || mid == slow) break;
      (leg_at(mid).time >= T ? slow : fast) = mid;
    }
  }
  const Leg leg = leg_at(slow);
  if (!(std::fabs(leg.time - T) <= 1e-13 * T)) return false;
  Phase phases[3] = {leg.phase[0], leg.phase[1], leg.phase[2]};
  const int count = CleanPhases(phases, 3, leg.time);
  BuildSegments(start, phases, count, 0.0, target_velocity, slow, 0.0, segments, true);
  return std::isfinite(segments->position[count].a[0]);
}

State1D Sample(const MotionPolynomials& seg, double t) {
  int k = 0;
  const int last = seg.valid_count - 1;
  while (k < last && t > seg.end_times[k]) ++k;
  const double tau = t - seg.position[k].time_offset;
  return {Horner(seg.position[k], tau), Horner(seg.velocity[k], tau), Horner(seg.acceleration[k], tau)};
}

double MotionEndTime(const MotionPolynomials& seg) {
  return seg.valid_count >= 2 ? seg.end_times[seg.valid_count - 2] : 0.0;
}

void Extrema(const MotionPolynomials& seg, double* min_position, double* max_position) {
  double lo = seg.position[0].a[0], hi = lo;
  auto see = [&](double p) {
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  };
  for (int k = 0; k + 1 < seg.valid_count; ++k) {
    const double d = seg.end_times[k] - seg.position[k].time_offset;
    see(Horner(seg.position[k], d));
    // Roots of the velocity piece c0 + c1 tau + c2 tau^2 inside the segment.
    const double c0 = seg.velocity[k].a[0], c1 = seg.velocity[k].a[1], c2 = seg.velocity[k].a[2];
    double roots[2];
    int nr = 0;
    if (c2 == 0.0) {
      if (c1 != 0.0) roots[nr++] = -c0 / c1;
    } else {
      const double disc = c1 * c1 - 4.0 * c2 * c0;
      if (disc >= 0.0) {
        const double q = -0.5 * (c1 + std::copysign(std::sqrt(disc), c1));
        roots[nr++] = q / c2;
        if (q != 0.0) roots[nr++] = c0 / q;
      }
    }
    for (int r = 0; r < nr; ++r)
      if (roots[r] > 0.0 && roots[r] < d) see(Horner(seg.position[k], roots[r]));
  }
  *min_position = lo;
  *max_position = hi;
}

}  // namespace rml::core
