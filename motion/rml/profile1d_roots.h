// Root finders of the single-axis profile planner, each with a fixed
// iteration cap (they run in the cycle): the real roots of a polynomial of
// degree at most 6 on an interval, Newton's method inside a bracket,
// Brent's method, a minimisation that looks for a dip reaching zero, the scan
// of a sampled grid for all its roots and a safeguarded Newton search for the
// root of a falling function. Used by the time-optimal search
// (profile1d_time_optimal.cpp) and the exact-duration planner
// (profile1d_exact_duration.cpp); internal to the rml library.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace rml::core::internal {

inline constexpr int kRootIterations = 100;
inline constexpr int kDipIterations = 40;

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

// Real polynomials c[0] + c[1] x + ... + c[deg] x^deg of degree at most 6.
inline constexpr int kMaxPolyDegree = 6;

inline double PolyValue(const double* c, int deg, double x) {
  double p = c[deg];
  for (int i = deg - 1; i >= 0; --i) p = p * x + c[i];
  return p;
}

// The root of the polynomial of degree D between a and b, where it is
// monotonic and p(a), p(b) have opposite signs (or one is zero): Newton's
// method from the secant, kept inside the bracket by halving, to a relative
// 1e-9. The degree is a constant so that the evaluation is unrolled.
template <int D>
double PolyRootInBracketOf(const double* c, double a, double b, double fa, double fb, double start = NAN) {
  if (fa == 0.0) return a;
  if (fb == 0.0) return b;
  double lo = fa < 0.0 ? a : b, hi = fa < 0.0 ? b : a;  // p(lo) < 0 < p(hi)
  // Far below what the callers need (they polish the roots on the function
  // the polynomial stands for), well above the rounding of the values.
  const double tol = 1e-9 * (std::fabs(b - a) + std::fabs(a) + std::fabs(b)) + DBL_MIN;
  double x = start == start ? start : a - fa * (b - a) / (fb - fa);
  if (!(x > std::min(a, b) && x < std::max(a, b))) x = 0.5 * (a + b);
  for (int i = 0; i < kRootIterations; ++i) {
    double p = c[D], dp = 0.0;
#pragma GCC unroll 8
    for (int k = D - 1; k >= 0; --k) {
      dp = dp * x + p;
      p = p * x + c[k];
    }
    if (p == 0.0) return x;
    (p < 0.0 ? lo : hi) = x;
    const double left = std::min(lo, hi), right = std::max(lo, hi);
    double next = x - p / dp;
    // Converged: a step that has shrunk to the tolerance ends the search
    // even where it lands on the bracket's end (x itself, once the residual
    // is rounding): halving from there would only approach x again.
    if (std::fabs(next - x) <= tol) return std::clamp(next, left, right);
    if (!(next > left && next < right)) next = 0.5 * (lo + hi);
    if (std::fabs(next - x) <= tol || right - left <= tol) return next;
    x = next;
  }
  return x;
}

// The same for a degree of 1 to kMaxPolyDegree known only at run time.
inline double PolyRootInBracket(const double* c, int deg, double a, double b, double fa, double fb) {
  switch (deg) {
    case 1:
      return PolyRootInBracketOf<1>(c, a, b, fa, fb);
    case 2:
      return PolyRootInBracketOf<2>(c, a, b, fa, fb);
    case 3:
      return PolyRootInBracketOf<3>(c, a, b, fa, fb);
    case 4:
      return PolyRootInBracketOf<4>(c, a, b, fa, fb);
    case 5:
      return PolyRootInBracketOf<5>(c, a, b, fa, fb);
    default:
      return PolyRootInBracketOf<6>(c, a, b, fa, fb);
  }
}

// Every real root of the polynomial in [lo, hi] (at most deg of them, into
// roots; returns their count). The roots of its derivative, found the same
// way down to degree 1, split the interval into parts where it is
// monotonic: each sign change there is one root. A turning point where the
// polynomial comes within `tangent` of zero without crossing it is taken as
// a (double) root as well, for the caller to check (marked in `touching`
// when given).
inline int PolyRootsAtTurns(const double* c, int deg, double lo, double hi, double tangent, double* roots,
                            bool* touching = nullptr) {
  while (deg > 0 && c[deg] == 0.0) --deg;
  if (deg <= 0 || !(lo <= hi)) return 0;
  if (deg == 1) {
    const double r = -c[0] / c[1];
    if (!(r >= lo && r <= hi)) return 0;
    roots[0] = r;
    return 1;
  }
  double d[kMaxPolyDegree];
  for (int i = 0; i < deg; ++i) d[i] = (i + 1) * c[i + 1];
  double x[kMaxPolyDegree + 1], f[kMaxPolyDegree + 1];
  int n = 0;
  x[n++] = lo;
  double turn[kMaxPolyDegree];
  const int nt = PolyRootsAtTurns(d, deg - 1, lo, hi, 0.0, turn);
  for (int i = 0; i < nt; ++i)
    if (turn[i] > x[n - 1] && turn[i] < hi) x[n++] = turn[i];
  x[n++] = hi;
  for (int i = 0; i < n; ++i) f[i] = PolyValue(c, deg, x[i]);
  int count = 0;
  for (int i = 0; i < n && count < deg; ++i) {
    bool touch = false;
    if (f[i] == 0.0) {
      roots[count] = x[i];
    } else if (i + 1 < n && f[i + 1] != 0.0 && (f[i] > 0.0) != (f[i + 1] > 0.0)) {
      roots[count] = PolyRootInBracket(c, deg, x[i], x[i + 1], f[i], f[i + 1]);
    } else if (i > 0 && i + 1 < n && std::fabs(f[i]) <= tangent && (f[i - 1] > 0.0) == (f[i] > 0.0) &&
               (f[i + 1] > 0.0) == (f[i] > 0.0)) {
      roots[count] = x[i];
      touch = true;
    } else {
      continue;
    }
    if (touching != nullptr) touching[count] = touch;
    ++count;
  }
  return count;
}

// The real roots of c[0] + c[1] x + c[2] x^2 (c[2] != 0) in [lo, hi] in
// closed form, as PolyRootsIn gives them: ascending, and a turning point
// inside the interval that comes within `tangent` of zero without crossing
// it as a touching root. The smaller root in magnitude is taken from the
// product of the roots, which keeps it exact where the other is far larger.
// A root that rounding puts just past an end is taken at that end. -1 where
// the discriminant overflows (the caller isolates the roots instead).
inline int QuadraticRootsIn(const double* c, double lo, double hi, double tangent, double* roots, bool* touching) {
  const double a = c[2], b = c[1], k = c[0];
  const double disc = b * b - 4.0 * a * k;
  if (!std::isfinite(disc)) return -1;
  const double slack = 4.0 * DBL_EPSILON * std::max(std::fabs(lo), std::fabs(hi));
  int count = 0;
  auto put = [&](double r, bool touch) {
    if (!(r >= lo - slack && r <= hi + slack)) return;
    roots[count] = std::clamp(r, lo, hi);
    if (touching != nullptr) touching[count] = touch;
    ++count;
  };
  if (disc > 0.0) {
    const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
    const double r1 = q / a, r2 = k / q;
    put(std::min(r1, r2), false);
    put(std::max(r1, r2), false);
    return count;
  }
  const double turn = -b / (2.0 * a);
  if (disc == 0.0) {
    put(turn, false);
  } else if (turn > lo && turn < hi && std::fabs(PolyValue(c, 2, turn)) <= tangent) {
    put(turn, true);
  }
  return count;
}

namespace bernstein {

// The polynomial on [0, 1] in the Bernstein basis: its coefficients bound it
// (it lies within their range) and it has no more roots in the interval than
// they have sign changes, with as many modulo 2. The helpers take the degree
// as a constant so that their loops are unrolled.
struct Form {
  double b[kMaxPolyDegree + 1];
};

// The sign changes of the coefficients, whether one is zero and the least
// magnitude among them.
template <int D>
int SignChanges(const Form& f, bool* zero, double* least) {
  int changes = 0;
  bool z = false;
  double m = HUGE_VAL;
#pragma GCC unroll 8
  for (int i = 0; i <= D; ++i) {
    if (f.b[i] == 0.0) z = true;
    if (i > 0 && (f.b[i] > 0.0) != (f.b[i - 1] > 0.0)) ++changes;
    m = std::min(m, std::fabs(f.b[i]));
  }
  *zero = z;
  *least = m;
  return changes;
}

// Splits at the middle (de Casteljau).
template <int D>
void Halve(const Form& f, Form* left, Form* right) {
  double w[D + 1];
#pragma GCC unroll 8
  for (int i = 0; i <= D; ++i) w[i] = f.b[i];
#pragma GCC unroll 8
  for (int r = 0; r <= D; ++r) {
    left->b[r] = w[0];
    right->b[D - r] = w[D - r];
#pragma GCC unroll 8
    for (int i = 0; i < D - r; ++i) w[i] = 0.5 * (w[i] + w[i + 1]);
  }
}

}  // namespace bernstein

// PolyRootsIn for a polynomial of degree D >= 2 with c[D] != 0.
template <int D>
int PolyRootsInOf(const double* c, double lo, double hi, double tangent, double* roots, bool* touching) {
  constexpr int kMaxHalvings = 4;
  // p(lo + h t) by Taylor shifts, then to the Bernstein basis.
  const double h = hi - lo;
  double a[D + 1];
#pragma GCC unroll 8
  for (int i = 0; i <= D; ++i) a[i] = c[i];
#pragma GCC unroll 8
  for (int i = 0; i < D; ++i)
#pragma GCC unroll 8
    for (int j = D - 1; j >= i; --j) a[j] += lo * a[j + 1];
  // b_k = sum_i<=k C(k, i) / C(D, i) a_i.
  static constexpr double kBinom[kMaxPolyDegree + 1][kMaxPolyDegree + 1] = {
      {1}, {1, 1}, {1, 2, 1}, {1, 3, 3, 1}, {1, 4, 6, 4, 1}, {1, 5, 10, 10, 5, 1}, {1, 6, 15, 20, 15, 6, 1}};
  double power = 1.0;
#pragma GCC unroll 8
  for (int i = 0; i <= D; ++i, power *= h) a[i] *= power / kBinom[D][i];
  bernstein::Form top;
#pragma GCC unroll 8
  for (int k = 0; k <= D; ++k) {
    double b = 0.0;
#pragma GCC unroll 8
    for (int i = 0; i <= k; ++i) b += kBinom[k][i] * a[i];
    top.b[k] = b;
  }
  // Depth-first over the parts, left to right, on a fixed stack.
  struct Part {
    bernstein::Form f;
    double t0, t1;
    int depth;
  };
  Part stack[kMaxHalvings + 2];
  int sp = 0;
  stack[sp++] = {top, 0.0, 1.0, 0};
  int count = 0;
  while (sp > 0 && count < D) {
    const Part& part = stack[--sp];
    const double x0 = part.t0 == 0.0 ? lo : lo + h * part.t0, x1 = part.t1 == 1.0 ? hi : lo + h * part.t1;
    bool zero;
    double least;
    const int changes = bernstein::SignChanges<D>(part.f, &zero, &least);
    if (!zero && changes == 0 && least > tangent) continue;
    if (!zero && changes == 1) {
      // The ends' values as the halving computed them, so that a root on
      // the border of two parts is bracketed by one of them only.
      // Newton's method starts where the control polygon crosses zero,
      // nearer the root than the secant of the ends.
      double start = NAN;
#pragma GCC unroll 8
      for (int i = 0; i < D; ++i) {
        const double b0 = part.f.b[i], b1 = part.f.b[i + 1];
        if ((b0 > 0.0) != (b1 > 0.0)) start = x0 + (x1 - x0) * (i + b0 / (b0 - b1)) * (1.0 / D);
      }
      const double r = PolyRootInBracketOf<D>(c, x0, x1, part.f.b[0], part.f.b[D], start);
      if (count > 0 && r <= roots[count - 1] + 1e-8 * h) continue;
      roots[count] = r;
      if (touching != nullptr) touching[count] = false;
      ++count;
      continue;
    }
    if (part.depth == kMaxHalvings || zero) {
      double r[kMaxPolyDegree];
      bool t[kMaxPolyDegree];
      const int n = PolyRootsAtTurns(c, D, x0, x1, tangent, r, t);
      for (int i = 0; i < n && count < D; ++i) {
        // A root at a shared end is the previous part's too.
        if (count > 0 && r[i] <= roots[count - 1] + 1e-8 * h) continue;
        roots[count] = r[i];
        if (touching != nullptr) touching[count] = t[i];
        ++count;
      }
      continue;
    }
    // The part's slot is taken by its right half: copy what is still read.
    const double t0 = part.t0, t1 = part.t1, mid = 0.5 * (t0 + t1);
    const int depth = part.depth + 1;
    bernstein::Form left, right;
    bernstein::Halve<D>(part.f, &left, &right);
    stack[sp++] = {right, mid, t1, depth};
    stack[sp++] = {left, t0, mid, depth};
  }
  return count;
}

// As PolyRootsAtTurns, faster where the roots lie apart: the interval is
// halved (at most kMaxHalvings deep) until the Bernstein coefficients of each
// part show no root (no sign change, and none within `tangent` of zero) or a
// single one (one sign change: the ends bracket it); a part still unclear
// at the greatest depth is left to PolyRootsAtTurns. Quadratics are solved
// in closed form.
inline int PolyRootsIn(const double* c, int deg, double lo, double hi, double tangent, double* roots,
                       bool* touching = nullptr) {
  while (deg > 0 && c[deg] == 0.0) --deg;
  if (deg <= 1 || !(lo <= hi)) return PolyRootsAtTurns(c, deg, lo, hi, tangent, roots, touching);
  switch (deg) {
    case 2: {
      const int n = QuadraticRootsIn(c, lo, hi, tangent, roots, touching);
      return n >= 0 ? n : PolyRootsInOf<2>(c, lo, hi, tangent, roots, touching);
    }
    case 3:
      return PolyRootsInOf<3>(c, lo, hi, tangent, roots, touching);
    case 4:
      return PolyRootsInOf<4>(c, lo, hi, tangent, roots, touching);
    case 5:
      return PolyRootsInOf<5>(c, lo, hi, tangent, roots, touching);
    default:
      return PolyRootsInOf<6>(c, lo, hi, tangent, roots, touching);
  }
}

}  // namespace rml::core::internal
