// Pieces of the single-axis profile planner shared by its sources
// (profile1d.cpp, profile1d_time_optimal.cpp, profile1d_exact_duration.cpp):
// constant-jerk phases, the time-optimal velocity change, the motion to plan
// and the writing of the segments. Internal to the rml library: nothing here
// is exported.
#pragma once

#include <cmath>

#include "profile1d.h"

namespace rml::core::internal {

using TypeIVRMLMath::MotionPolynomials;
using TypeIVRMLMath::SegmentPolynomial;

// A phase of constant jerk.
struct Phase {
  double duration;
  double jerk;
};

// A velocity change: at most three phases, and their total time.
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

inline Limits MakeLimits(double A, double J) { return {A, J, 1.0 / A, 1.0 / J}; }

// The velocity vs reached from velocity v when the acceleration a is brought
// to zero at once with jerk J (ComputeLeg's vs below).
inline double ReleasedVelocity(double v, double a, double J) { return v + a * std::fabs(a) / (2.0 * J); }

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
  // Unrolled where the count is known (the searches' hot path).
#pragma GCC unroll 3
  for (int i = 0; i < count; ++i) {
    const double t = phases[i].duration;
    const double j = phases[i].jerk;
    p += t * (v + t * (a * 0.5 + t * j * (1.0 / 6.0)));
    v += t * (a + t * j * 0.5);
    a += t * j;
  }
  return p;
}

// The motion to plan: start velocity and acceleration, target velocity,
// distance to the target, limits, and vs, the velocity reached when the
// start's acceleration is brought to zero at once.
struct Problem {
  double v0, a0, vt, delta, V, A, J, vs;
  Limits lim;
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

// A junction velocity with the velocity differences of the two changes,
// d1 = vc - vs and d2 = vc - vT, each taken where it is exact (next to vs or
// vT from the search variable rather than from vc).
struct Junction {
  double vc, d1, d2;
};

// The forced return of a start whose velocity runs beyond a limit, without
// its last phase (the one that releases the acceleration into the limit):
// the first-phase family may leave the return anywhere along that phase.
struct Head {
  Phase phase[2];
  int count;
  double time;
};

// A profile that reaches the target: a junction profile (a change to vc, a
// cruise at vc, a change to vT), or a first phase of full jerk towards zero
// acceleration before a single change to vT, after the head.
struct Found {
  double time;
  Junction junction;
  double cruise;
  bool pre_family;
  Phase pre;
};

// Every profile a search found, up to the capacity (more are dropped).
struct FoundList {
  static constexpr int kCapacity = 24;
  int count;
  Found item[kCapacity];
};

// One motion set up for the searches: its problem, with vs taken as the
// target velocity or a limit where only rounding separates them, and the
// problem from the end of the head, where the first-phase family starts.
struct Search {
  State1D start;
  double pt, vt;
  Problem pr, from;
  Head head;
  // Velocities within this are taken as equal (see SetUpSearch).
  double snap;
  // The two changes with the junction at -V ([0]) and +V ([1]), worked out
  // once: the cruise shortcut and the full search both start from them.
  // Filled on first use; the residual and the two changes' times.
  mutable bool limit_known[2];
  mutable double limit_value[2][3];
};

void SetUpSearch(const State1D& start, double target_position, double target_velocity, double V, double A,
                 double J, Search* s);

// The shortest profile that reaches the target, into *best; false when none
// was found. With `all`, every profile found is also listed there, and no
// part of the search is skipped for being slower than the best.
bool FindProfiles(const Search& s, Found* best, FoundList* all);

// FindProfiles without deciding the junction's side first: every piece is
// searched (cut short only by the best time), as the reference for the
// side's decision.
bool FindProfilesOnEverySide(const Search& s, Found* best);

// The profile that cruises at a velocity limit, where a bound on the
// distance any shorter profile could cover shows it to be the shortest
// (most long moves); false otherwise, and then FindProfiles decides.
bool FindCruiseAtLimit(const Search& s, Found* found);

// The member of the first-phase family (after the head) that lasts T, with
// its distance covered minus the distance to the target in *miss; false when
// the family has none of that duration.
bool FirstPhaseProfileAt(const Search& s, double T, Found* f, double* miss);

// The first-phase family's residual (distance covered minus distance to the
// target) for a first phase of duration tau after the head, and its slope
// over tau, as the family's root search takes them.
double FirstPhaseResidual(const Search& s, double tau, double* slope);

// Writes the segments of a found profile; returns its duration. With
// `exact_end` the trailing segment starts where the phases end rather than
// at the target.
double BuildFound(const Search& s, const Found& f, MotionPolynomials* seg, bool exact_end = false);

// The segment that holds time t (the first whose end is not before t).
int SegmentAt(const MotionPolynomials& seg, double t);

// Segments of the motion whose jerk is lambda times that of `a` plus 1 -
// lambda times that of `b` (two motions from the same start lasting T), which
// keeps every limit both keep; the trailing segment continues from
// (end_position, end_velocity).
void BlendSegments(const MotionPolynomials& a, const MotionPolynomials& b, double lambda, double T,
                   double end_position, double end_velocity, MotionPolynomials* seg);

// The polynomial's value at tau from the segment's start.
inline double Horner(const SegmentPolynomial& poly, double tau) {
  return poly.a[0] + tau * (poly.a[1] + tau * (poly.a[2] + tau * poly.a[3]));
}

// The motion from `start` to (target_position, target_velocity, 0) under the
// limits V, A and J.
Problem MakeProblem(const State1D& start, double target_position, double target_velocity, double V, double A,
                    double J);

// Drops the phases no longer than the rounding of `total` (the motion's
// duration) unless their jerk changes the acceleration noticeably, and
// merges neighbours of equal jerk; returns how many are left.
int CleanPhases(Phase* phases, int count, double total);

// Writes the segments of the phases from `start`; the trailing segment
// continues from (end_position, end_velocity) with acceleration 0, or from
// where the last phase ends when `end_where_motion_ends`.
// Phases without jerk hold the acceleration at its limit or cruise at zero
// acceleration (at the velocity limit `cruise_velocity`, 0 for none): their
// state is set exactly, as the rounding of the phases before them would
// otherwise grow over a long cruise.
double BuildSegments(const State1D& start, const Phase* phases, int count, double end_position, double end_velocity,
                     double max_acceleration, double cruise_velocity, MotionPolynomials* seg,
                     bool end_where_motion_ends = false);

}  // namespace rml::core::internal
