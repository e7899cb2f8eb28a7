// Single-axis profiles of exactly a given duration: PlanPositionAtTime,
// ExactTimePlanner and PlanVelocityAtTime, with which the generators bring
// every axis of a motion to the common end time of the slowest. A position
// motion of duration T is a change to vc, a cruise at vc and a change to vT
// where the target lies between the positions such profiles reach in T,
// else the blend of the two extremal profiles of T around it; the durations
// without any profile come from the time-optimal search (profile1d.h says
// why). A velocity change is stretched by lowering its peak acceleration.
#include "profile1d.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "profile1d_internal.h"
#include "profile1d_roots.h"

namespace rml::core {

using namespace internal;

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

// The junction family at a fixed duration T. With the cruise filling what the
// two velocity changes leave of T, the distance the motion covers never falls
// as the cruise velocity rises (every part of the velocity profile rises with
// it), so on each run of cruise velocities whose changes fit into T it spans
// the interval between its values at the run's ends, and a bracketed Newton
// search finds the cruise velocity of a given distance. The changes' time
// falls towards min(vs, vT), rises beyond max(vs, vT) and is concave between,
// so there are at most two such runs.
[[gnu::always_inline]] inline double ChangesTime(const Problem& pr, double vc) {
  return ComputeLeg(pr.a0, vc - pr.vs, pr.lim).time + ComputeLeg(0.0, pr.vt - vc, pr.lim).time;
}

// The changes' time piece by piece. On a piece of junction velocities the
// two changes keep their directions (vc on one side of vs and of vT) and
// each either holds the acceleration limit, lasting a constant plus |vc -
// its start| / A, or peaks at w below it, lasting a multiple of w with
// |vc - its start| = (w^2 - c)/J. So the time is linear in vc where both
// hold, a quadratic in the peak of the change that does not hold where one
// does, and, with neither holding, 2 w1 + 2 w2 = J T + sa ties the peaks,
// which w1^2 = kappa + s sigma w2^2 turns into a quadratic in w2.
class ChangePieces {
 public:
  ChangePieces(const Problem& pr, double T) : pr_(pr), T_(T) {}

  // Where the changes' time crosses T between x_in (within T) and x_out
  // (beyond), walking the pieces from x_in. NaN where that gives no single
  // crossing.
  double Crossing(double x_in, double x_out) {
    const double dir = x_out > x_in ? 1.0 : -1.0;
    const double lo = std::min(x_in, x_out), hi = std::max(x_in, x_out);
    double guess = x_in;
    for (int step = 0; step < 8; ++step) {
      Select(lo, hi, guess, dir);
      if (!(a_ <= b_)) return NAN;
      const double far = dir > 0.0 ? b_ : a_;
      if (ChangesTime(pr_, far) > T_) return CrossingOnPiece();
      if (far == x_out) return NAN;
      guess = far;
    }
    return NAN;
  }

 private:
  double CrossingOnPiece() const {
    const double A = pr_.A, J = pr_.J, ij = pr_.lim.inv_j, ia = pr_.lim.inv_a;
    // A first change that holds the limit lasts k1 + s (vc - vs) / A.
    const double k1 = sa_ > A ? sa_ * ij : (2.0 * A - sa_) * ij + (c_ - A * A) * ij * ia;
    if (hold1_ && hold2_) {
      const double k = s_ + sigma_;
      if (k == 0.0) return NAN;
      const double v = (A * (T_ - k1 - A * ij) + s_ * pr_.vs + sigma_ * pr_.vt) / k;
      return v >= a_ && v <= b_ ? v : NAN;
    }
    double q[3];
    double m = HUGE_VAL;  // with neither holding, w1 = m - w2 must not be negative
    if (hold2_) {
      q[0] = A - sa_ + sigma_ * J * (pr_.vs - pr_.vt - s_ * c_ * ij) * ia - J * T_;
      q[1] = 2.0;
      q[2] = s_ * sigma_ * ia;
    } else if (hold1_) {
      q[0] = J * (k1 + s_ * (pr_.vt - pr_.vs) * ia - T_);
      q[1] = 2.0;
      q[2] = s_ * sigma_ * ia;
    } else {
      m = 0.5 * (J * T_ + sa_);
      q[0] = m * m - (c_ + s_ * J * (pr_.vt - pr_.vs));
      q[1] = -2.0 * m;
      q[2] = 1.0 - s_ * sigma_;
    }
    const double ua = PeakAt(a_), ub = PeakAt(b_);
    const double ulo = std::min(ua, ub), uhi = std::min(std::max(ua, ub), m);
    double roots[2];
    bool touching[2];
    int n = 0;
    if (q[2] != 0.0) {
      n = QuadraticRootsIn(q, ulo, uhi, 0.0, roots, touching);
    } else if (q[1] != 0.0) {
      roots[0] = -q[0] / q[1];
      n = roots[0] >= ulo && roots[0] <= uhi ? 1 : 0;
    }
    if (n != 1) return NAN;
    // The junction velocity of the peak: of the first change where only it
    // peaks below the limit, else of the second.
    const double u2 = roots[0] * roots[0];
    const double v = hold2_ ? pr_.vs + s_ * (u2 - c_) * ij : pr_.vt + sigma_ * u2 * ij;
    return std::clamp(v, a_, b_);
  }

  // The peak of the change the piece's quadratic is taken in, at vc = v.
  double PeakAt(double v) const {
    return hold2_ ? std::sqrt(std::max(0.0, c_ + pr_.J * s_ * (v - pr_.vs)))
                  : std::sqrt(std::max(0.0, pr_.J * sigma_ * (v - pr_.vt)));
  }

  // Whether v lies above `edge`, a v on it counting for the side `dir`.
  static bool Above(double v, double edge, double dir) { return v > edge || (v == edge && dir > 0.0); }

  // The piece of `guess` within [lo, hi]: its ends a_, b_ and its form.
  void Select(double lo, double hi, double guess, double dir) {
    const double A = pr_.A, ij = pr_.lim.inv_j;
    a_ = lo;
    b_ = hi;
    auto cut = [&](double edge, bool above) {
      if (above) {
        a_ = std::max(a_, edge);
      } else {
        b_ = std::min(b_, edge);
      }
    };
    // First change: its direction s, the start's acceleration sa in that
    // direction and c, the square of the peak it reaches without changing
    // the velocity (sa^2 when sa points that way).
    s_ = Above(guess, pr_.vs, dir) ? 1.0 : -1.0;
    sa_ = s_ * pr_.a0;
    c_ = sa_ > 0.0 ? pr_.a0 * pr_.a0 : 0.0;
    cut(pr_.vs, s_ > 0.0);
    // Second change: sigma, the side of vT the junction lies on.
    sigma_ = Above(guess, pr_.vt, dir) ? 1.0 : -1.0;
    cut(pr_.vt, sigma_ > 0.0);
    hold1_ = true;
    if (!(sa_ > A)) {
      const double edge = pr_.vs + s_ * (A * A - c_) * ij;
      const bool above = Above(guess, edge, dir);
      hold1_ = above == (s_ > 0.0);
      cut(edge, above);
    }
    const double edge2 = pr_.vt + sigma_ * A * A * ij;
    const bool above2 = Above(guess, edge2, dir);
    hold2_ = above2 == (sigma_ > 0.0);
    cut(edge2, above2);
  }

  const Problem& pr_;
  const double T_;
  double a_ = 0.0, b_ = 0.0;
  double s_ = 1.0, sa_ = 0.0, c_ = 0.0, sigma_ = 1.0;
  bool hold1_ = false, hold2_ = false;
};

// Where the changes' time crosses T between x_in (within T) and x_out
// (beyond), monotonic in between; the end returned lies within T. Its
// slope is 1/w for each change, w the change's peak acceleration. In
// closed form where it can, else by the search.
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
  double x = ChangePieces(pr, T).Crossing(x_in, x_out);
  if (!(x == x)) x = FallingRoot(g, std::min(x_in, x_out), std::max(x_in, x_out), x_in);
  if (!(x == x)) return x_in;
  // The search may stop a rounding beyond the crossing: step back by
  // growing multiples of the rounding.
  double step = 4.0 * DBL_EPSILON * std::max(std::fabs(x), pr.V);
  for (int i = 0; i < 16 && sign * g(x, nullptr) > 0.0; ++i, step *= 4.0)
    x += std::copysign(std::min(step, std::fabs(x_in - x)), x_in - x);
  return sign * g(x, nullptr) > 0.0 ? x_in : x;
}

// The runs of junction velocities whose changes fit into T, in increasing
// order; returns how many (0 to 2).
int RunsAt(const Problem& pr, double T, double runs[2][2]) {
  const double V = pr.V;
  const bool up = pr.vs <= pr.vt;
  const double t1_lo = ComputeLeg(pr.a0, -V - pr.vs, pr.lim).time, t2_lo = ComputeLeg(0.0, pr.vt + V, pr.lim).time;
  const double t1_hi = ComputeLeg(pr.a0, V - pr.vs, pr.lim).time, t2_hi = ComputeLeg(0.0, pr.vt - V, pr.lim).time;
  const double h_min_v = t1_lo + t2_lo, h_max_v = t1_hi + t2_hi;
  // Between vs and vT each change takes at most what it takes at the
  // velocity limit on its far side: a duration above that and the times at
  // both limits fits every cruise velocity.
  if (T >= h_min_v && T >= h_max_v && T >= (up ? t1_hi + t2_lo : t1_lo + t2_hi)) {
    runs[0][0] = -V;
    runs[0][1] = V;
    return 1;
  }
  const double lo = std::clamp(std::min(pr.vs, pr.vt), -V, V), hi = std::clamp(std::max(pr.vs, pr.vt), -V, V);
  const double h_lo = ChangesTime(pr, lo), h_hi = ChangesTime(pr, hi);
  if (h_lo > T && h_hi > T) return 0;
  // The changes' time is largest where both reach the same peak
  // acceleration (or on the plateau where both hold the limit).
  const double sa = up ? pr.a0 : -pr.a0;
  const double w0 = sa > 0.0 ? std::min(sa, pr.A) : 0.0;
  const double top = std::clamp(0.5 * (pr.vs + pr.vt + (up ? -1.0 : 1.0) * w0 * w0 * pr.lim.inv_j), lo, hi);
  const double left = h_lo > T ? lo : (h_min_v <= T ? -V : RunEnd(pr, T, lo, -V));
  const double right = h_hi > T ? hi : (h_max_v <= T ? V : RunEnd(pr, T, hi, V));
  int n = 0;
  if (ChangesTime(pr, top) <= T) {
    runs[n][0] = left;
    runs[n++][1] = right;
    return n;
  }
  if (h_lo <= T) {
    runs[n][0] = left;
    runs[n++][1] = RunEnd(pr, T, lo, top);
  }
  if (h_hi <= T) {
    runs[n][0] = RunEnd(pr, T, hi, top);
    runs[n++][1] = right;
  }
  return n;
}

// The distance still to go when the cruise at v fills what the changes leave
// of T (negative: overshoot), and its slope over v, read as 0 once it is
// within rounding of the profile's duration, which ends a search. The slope
// follows from the peak accelerations w of the changes: stretching a change
// by dv lengthens it by dv/w and its distance by (v/w + w/(2J)) dv, v its end
// velocity.
double Shortfall(const Problem& pr, double T, double v, double* slope) {
  const Leg l1 = ComputeLeg(pr.a0, v - pr.vs, pr.lim);
  const SecondChange c2 = SecondChangeOf(pr, v - pr.vt);
  const double t1 = l1.time, t2 = c2.time, w2 = c2.peak;
  const double rest = pr.delta - Travel(l1.phase, 3, pr.v0, pr.a0) - 0.5 * (v + pr.vt) * t2;
  const double miss = rest - v * std::max(T - t1 - t2, 0.0);
  if (slope != nullptr) {
    const double w1 = pr.J * l1.phase[2].duration;
    const double s1 = v >= pr.vs ? 1.0 : -1.0, s2 = v >= pr.vt ? 1.0 : -1.0;
    const double dt1 = s1 / w1, dt2 = s2 / w2;
    const double dd1 = s1 * v / w1 + 0.5 * w1 * pr.lim.inv_j, dd2 = 0.5 * t2 + 0.5 * (v + pr.vt) * dt2;
    *slope = -dd1 - dd2 - (T - t1 - t2) + v * (dt1 + dt2);
  }
  return std::fabs(miss) <= 1e-15 * T * std::fabs(v) ? 0.0 : miss;
}

// Writes the junction profile at vc whose cruise fills T; `c` is CruiseAt(vc).
void BuildCruise(const Search& s, double T, double vc, const Cruise& c, MotionPolynomials* seg, bool exact_end) {
  Phase phases[7] = {c.first.phase[0], c.first.phase[1], c.first.phase[2], {0.0, 0.0},
                     c.second.phase[0], c.second.phase[1], c.second.phase[2]};
  phases[3].duration = std::max(0.0, T - c.first.time - c.second.time);
  const int count = CleanPhases(phases, 7, T);
  BuildSegments(s.start, phases, count, s.pt, s.vt, s.pr.A, std::fabs(vc), seg, exact_end);
}

void BuildCruise(const Search& s, double T, double vc, MotionPolynomials* seg, bool exact_end) {
  BuildCruise(s, T, vc, CruiseAt(s.pr, vc), seg, exact_end);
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
  const double speed = std::max({max_velocity, std::fabs(start.velocity), std::fabs(target_velocity)});
  time_rounding_ = 1e-12 * (t_min_ + (std::fabs(start.position) + std::fabs(target_position)) / speed);
  optimal_ = &optimal;
  roots_listed_ = false;
  root_count_ = 0;
}

void ExactTimePlanner::ListRoots() {
  roots_listed_ = true;
  root_count_ = 0;
  Search s;
  SetUpSearch(start_, pt_, vt_, V_, A_, J_, &s);
  FoundList all;
  Found best;
  FindProfiles(s, &best, &all);
  // By duration; repeats (a root found both at a break point and by a
  // piece's search) are dropped.
  for (int i = 0; i < all.count; ++i) {
    const Found& f = all.item[i];
    const Root r{f.time, f.pre_family ? f.pre.duration : f.junction.vc, f.junction.d1, f.junction.d2, f.cruise,
                 f.pre_family};
    int k = root_count_;
    for (; k > 0 && roots_[k - 1].time > r.time; --k) {
    }
    if ((k > 0 && r.time - roots_[k - 1].time <= time_rounding_) ||
        (k < root_count_ && roots_[k].time - r.time <= time_rounding_))
      continue;
    for (int m = root_count_; m > k; --m) roots_[m] = roots_[m - 1];
    roots_[k] = r;
    ++root_count_;
  }
}

bool ExactTimePlanner::Plan(double duration, MotionPolynomials* segments, double* next_out) {
  const double T = duration;
  if (next_out != nullptr) *next_out = HUGE_VAL;
  if (IsMinimumTime(T)) {
    *segments = *optimal_;
    return true;
  }
  Search s;
  SetUpSearch(start_, pt_, vt_, V_, A_, J_, &s);
  const Problem& pr = s.pr;
  // A duration at the end of a blocked interval gets the extremal profile
  // that ends it: the test below may find its position a rounding off.
  auto at_root = [&]() {
    for (int i = 0; i < root_count_; ++i) {
      const Root& r = roots_[i];
      if (std::fabs(r.time - T) > time_rounding_) continue;
      const Found f{r.time, {r.first_phase ? pr.vt : r.x, r.d1, r.d2}, r.cruise, r.first_phase,
                    {r.x, s.from.a0 > 0.0 ? -pr.J : pr.J}};
      BuildFound(s, f, segments);
      return true;
    }
    return false;
  };
  if (roots_listed_ && at_root()) return true;

  // The extremal profiles of duration T: the junction profiles at the ends
  // of the runs, with the distance they cover beyond the target (excess),
  // and the first-phase profile of T.
  const double vmax = std::max({pr.V, std::fabs(pr.v0), std::fabs(pr.vt)}), amax = std::max(pr.A, std::fabs(pr.a0));
  const double scale = std::fabs(start_.position) + std::fabs(pt_) + T * (vmax + T * amax) + vmax * amax * pr.lim.inv_j;
  const double tol = 1e-12 * scale;
  const double dir = pr.delta != 0.0 ? (pr.delta > 0.0 ? 1.0 : -1.0)
                                     : (pr.vt < 0.0 || (pr.vt == 0.0 && pr.v0 < 0.0) ? -1.0 : 1.0);
  struct End {
    double excess;
    bool first_phase;
    double vc;
    Found f;
  };
  End ends[5];
  int n = 0;
  double runs[2][2];
  const int nr = RunsAt(pr, T, runs);
  // Runs in the direction of travel first, the one nearer the limit first:
  // the target reached there gives the cruise nearest the velocity limit.
  // Inside a run the cruise velocity that closes the distance is found
  // directly (the search tells when the run has none).
  for (int o = 0; o < nr; ++o) {
    const int k = dir > 0.0 ? nr - 1 - o : o;
    const double lo = runs[k][0], hi = runs[k][1];
    auto g = [&](double v, double* slope) { return Shortfall(pr, T, v, slope); };
    const double r = FallingRoot(g, lo, hi, std::clamp(pr.delta / T, lo, hi));
    if (!(r == r)) continue;
    const Cruise c = CruiseAt(pr, r);
    if (c.cruise >= -1e-13 * T && std::fabs(c.first.time + c.second.time + std::max(c.cruise, 0.0) - T) <= 1e-13 * T) {
      BuildCruise(s, T, r, c, segments, false);
      return true;
    }
  }
  for (int k = 0; k < nr; ++k) {
    for (const double v : runs[k]) ends[n++] = {-Shortfall(pr, T, v, nullptr), false, v, {}};
  }
  Found pre;
  double pre_excess;
  if (FirstPhaseProfileAt(s, T, &pre, &pre_excess)) ends[n++] = {pre_excess, true, 0.0, pre};
  // The nearest extremal profiles below and above the target.
  int below = -1, above = -1;
  for (int i = 0; i < n; ++i) {
    const double e = ends[i].excess;
    if (e <= tol && (below < 0 || e > ends[below].excess)) below = i;
    if (e >= -tol && (above < 0 || e < ends[above].excess)) above = i;
  }
  bool ok = below >= 0 && above >= 0;
  if (ok) {
    MotionPolynomials seg_a, seg_b;
    // With `exact_end` the trailing segment continues from where the motion
    // ends (for the blend), else from the target.
    auto build = [&](const End& e, MotionPolynomials* seg, bool exact_end) {
      if (e.first_phase) {
        BuildFound(s, e.f, seg, exact_end);
      } else {
        BuildCruise(s, T, e.vc, seg, exact_end);
      }
    };
    const End& a = ends[below];
    const End& b = ends[above];
    if (std::fabs(a.excess) <= tol || std::fabs(b.excess) <= tol) {
      build(std::fabs(a.excess) <= std::fabs(b.excess) ? a : b, segments, false);
    } else {
      build(a, &seg_a, true);
      build(b, &seg_b, true);
      const double lambda = b.excess / (b.excess - a.excess);
      BlendSegments(seg_a, seg_b, lambda, T, pt_, vt_, segments);
    }
    // The motion must close on the target.
    const int last = segments->valid_count - 1;
    const State1D end = last > 0 ? Sample(*segments, segments->end_times[last - 1]) : start_;
    ok = std::fabs(end.position - pt_) <= 1e-9 * scale && std::fabs(end.velocity - vt_) <= 1e-9 * (vmax + amax * T);
  }
  if (ok) return true;
  if (!roots_listed_) {
    ListRoots();
    if (at_root()) return true;
  }
  if (next_out != nullptr) {
    for (int i = 0; i < root_count_; ++i) {
      if (roots_[i].time > T) {
        *next_out = roots_[i].time;
        break;
      }
    }
  }
  return false;
}

bool ExactTimePlanner::PlanFrom(double duration, double max_duration, MotionPolynomials* segments, double* found) {
  double next = HUGE_VAL;
  if (Plan(duration, segments, &next)) {
    *found = duration;
    return true;
  }
  // The least duration above with a profile ends a blocked interval: an
  // extremal profile reaches the target then, and is one of the profiles
  // listed.
  double T = duration;
  for (int k = 0; k < kMaxRoots && next <= max_duration; ++k) {
    T = next;
    if (Plan(T, segments, &next)) {
      *found = T;
      return true;
    }
    if (!(next > T)) break;
  }
  // Should the list miss that profile, the duration is probed upwards with a
  // doubling step (long enough, every target is reached) and the end of the
  // blocked interval narrowed down between the last two probes.
  const double from = T;
  double lo = from, step = std::max(from * 1e-6, time_rounding_), hi = from + step;
  for (int i = 0;; ++i, step *= 2.0, hi = from + step) {
    if (hi > max_duration || i == 64) return false;
    if (Plan(hi, segments)) break;
    lo = hi;
  }
  for (int i = 0; i < 64 && hi - lo > time_rounding_; ++i) {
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
                        double duration, MotionPolynomials* segments, double min_time) {
  const double J = max_jerk, T = duration, a0 = start.acceleration;
  const double d = target_velocity - ReleasedVelocity(start.velocity, a0, J);
  if (d == 0.0) return false;
  // The jerk's reciprocal once: only the peak changes between the trials.
  const double ij = 1.0 / J;
  auto leg_at = [&](double peak) { return ComputeLeg(a0, d, {peak, J, 1.0 / peak, ij}); };
  // A lower peak acceleration lengthens the change without bound.
  double fast = max_acceleration, slow = 0.5 * max_acceleration;
  if ((min_time >= 0.0 ? min_time : leg_at(fast).time) > T) return false;
  // With a hold at the peak p the change lasts (p - sa)/J + w^2/(J p) when
  // it first raises the acceleration to p (w^2 = J|d| + sa^2 for sa > 0,
  // J|d| otherwise), or sa/J + |d|/p when it first lowers it from sa > p.
  const double sa = d > 0.0 ? a0 : -a0, ad = std::fabs(d);
  const double w2 = (sa > 0.0 ? sa * sa : 0.0) + J * ad;
  const double b = sa + J * T, disc = b * b - 4.0 * w2;
  double peak = disc >= 0.0 ? w2 / (0.5 * (b + std::sqrt(disc))) : -1.0;
  if (sa > 0.0 && peak < sa && T > sa / J) peak = ad / (T - sa / J);
  Leg leg{};
  bool direct = false;
  if (peak > 0.0 && peak <= max_acceleration) {
    leg = leg_at(peak);
    direct = std::fabs(leg.time - T) <= 1e-14 * T;
  }
  if (direct) {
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
    leg = leg_at(slow);
  }
  if (!(std::fabs(leg.time - T) <= 1e-13 * T)) return false;
  Phase phases[3] = {leg.phase[0], leg.phase[1], leg.phase[2]};
  const int count = CleanPhases(phases, 3, leg.time);
  BuildSegments(start, phases, count, 0.0, target_velocity, slow, 0.0, segments, true);
  return std::isfinite(segments->position[count].a[0]);
}

}  // namespace rml::core
