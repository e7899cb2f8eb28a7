// Single-axis profiles of exactly a given duration: PlanPositionAtTime,
// ExactTimePlanner and PlanVelocityAtTime, with which the generators bring
// every axis of a motion to the common end time of the slowest. A position
// motion is first sought in the family "velocity change, cruise, velocity
// change" at the given duration; where that family has none, the time-optimal
// motion (profile1d_time_optimal.cpp) is stretched under a lowered
// acceleration or jerk limit. A velocity change is stretched by lowering its
// peak acceleration.
#include "profile1d.h"

#include <algorithm>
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
  const double speed = std::max({max_velocity, std::fabs(start.velocity), std::fabs(target_velocity)});
  time_rounding_ = 1e-12 * (t_min_ + (std::fabs(start.position) + std::fabs(target_position)) / speed);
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
  if (IsMinimumTime(T)) {
    *segments = *optimal_;
    return true;
  }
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

}  // namespace rml::core
