// Single-axis profiles (profile1d.h), all but the searches: the time-optimal
// velocity change, the state along planned segments, their end time and
// position extrema, and the writing of the segments that every planner
// shares. The generators use the public functions; the time-optimal search
// (profile1d_time_optimal.cpp) and the exact-duration planner
// (profile1d_exact_duration.cpp) the shared ones.
#include "profile1d.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "profile1d_internal.h"

namespace rml::core {

using namespace internal;

namespace {

constexpr double kTrailingDuration = 1e10;

// The degree from the coefficients as passed (constant zeros fold away).
inline void SetPolynomial(SegmentPolynomial* poly, double c0, double c1, double c2, double c3, double offset) {
  poly->a[0] = c0;
  poly->a[1] = c1;
  poly->a[2] = c2;
  poly->a[3] = c3;
  poly->time_offset = offset;
  poly->degree = c3 != 0.0 ? 3 : c2 != 0.0 ? 2 : c1 != 0.0 ? 1 : 0;
}

// The trailing segment's end, repeated into the unused end times.
inline void EndTimes(MotionPolynomials* seg, int count, double end) {
  for (int k = count; k < MotionPolynomials::kMaxSegments; ++k) seg->end_times[k] = end;
}

}  // namespace

namespace internal {

int SegmentAt(const MotionPolynomials& seg, double t) {
  int k = 0;
  const int last = seg.valid_count - 1;
  while (k < last && t > seg.end_times[k]) ++k;
  return k;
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
  pr.vs = ReleasedVelocity(pr.v0, pr.a0, J);
  return pr;
}

int CleanPhases(Phase* phases, int count, double total) {
  const double eps = 4.0 * DBL_EPSILON * total;
  // A jerk phase within the rounding of a long motion may still carry a
  // whole change of acceleration (a jerk many orders above the others):
  // dropping it would leave every later phase with the wrong acceleration.
  double swing = -1.0;  // the phases' whole change of acceleration, once needed
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (!(phases[i].duration > eps)) {
      const double change = std::fabs(phases[i].jerk) * phases[i].duration;
      if (!(change > 0.0)) continue;
      if (swing < 0.0) {
        swing = 0.0;
        for (int k = 0; k < count; ++k) swing += std::fabs(phases[k].jerk) * phases[k].duration;
      }
      if (!(change > 1e-9 * swing)) continue;
    }
    if (n > 0 && phases[n - 1].jerk == phases[i].jerk) {
      phases[n - 1].duration += phases[i].duration;
    } else {
      phases[n++] = phases[i];
    }
  }
  return n;
}

double BuildSegments(const State1D& start, const Phase* phases, int count, double end_position, double end_velocity,
                     double max_acceleration, double cruise_velocity, MotionPolynomials* seg,
                     bool end_where_motion_ends) {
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
  EndTimes(seg, count, t + kTrailingDuration);
  seg->valid_count = count + 1;
  return t;
}

void BlendSegments(const MotionPolynomials& a, const MotionPolynomials& b, double lambda, double T,
                   double end_position, double end_velocity, MotionPolynomials* seg) {
  // The ends of both motions' segments, merged; ends closer than the rounding
  // of T (both motions' phases add up to T only up to it) are one.
  double ends[2 * MotionPolynomials::kMaxSegments];
  int n = 0;
  for (const MotionPolynomials* m : {&a, &b})
    for (int k = 0; k + 1 < m->valid_count; ++k) ends[n++] = m->end_times[k];
  for (int i = 1; i < n; ++i) {
    const double v = ends[i];
    int k = i;
    for (; k > 0 && ends[k - 1] > v; --k) ends[k] = ends[k - 1];
    ends[k] = v;
  }
  const double eps = 64.0 * DBL_EPSILON * T;
  int count = 0;
  double t0 = 0.0;
  const double mu = 1.0 - lambda;
  for (int i = 0; i <= n && count + 1 < MotionPolynomials::kMaxSegments; ++i) {
    const double t1 = i < n ? ends[i] : T;
    if (i < n && (t1 - t0 <= eps || t1 >= T - eps)) continue;
    if (!(t1 - t0 > eps)) break;
    const State1D sa = Sample(a, t0), sb = Sample(b, t0);
    const double mid = 0.5 * (t0 + t1);
    const double ja = a.acceleration[SegmentAt(a, mid)].a[1], jb = b.acceleration[SegmentAt(b, mid)].a[1];
    const double p = lambda * sa.position + mu * sb.position, v = lambda * sa.velocity + mu * sb.velocity;
    const double acc = lambda * sa.acceleration + mu * sb.acceleration, j = lambda * ja + mu * jb;
    SetPolynomial(&seg->position[count], p, v, acc * 0.5, j * (1.0 / 6.0), t0);
    SetPolynomial(&seg->velocity[count], v, acc, j * 0.5, 0.0, t0);
    SetPolynomial(&seg->acceleration[count], acc, j, 0.0, 0.0, t0);
    seg->end_times[count++] = t1;
    t0 = t1;
  }
  SetPolynomial(&seg->position[count], end_position, end_velocity, 0.0, 0.0, t0);
  SetPolynomial(&seg->velocity[count], end_velocity, 0.0, 0.0, 0.0, t0);
  SetPolynomial(&seg->acceleration[count], 0.0, 0.0, 0.0, 0.0, t0);
  EndTimes(seg, count, t0 + kTrailingDuration);
  seg->valid_count = count + 1;
}

}  // namespace internal

VelocityChange ComputeVelocityChange(const State1D& start, double target_velocity, double max_acceleration,
                                     double max_jerk) {
  // Already at the target velocity: no phase at all.
  if (start.velocity == target_velocity && start.acceleration == 0.0) return {0.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  const double a0 = start.acceleration;
  const double vs = ReleasedVelocity(start.velocity, a0, max_jerk);
  const Leg leg = ComputeLeg(a0, target_velocity - vs, MakeLimits(max_acceleration, max_jerk));
  return {leg.time,
          {leg.phase[0].duration, leg.phase[1].duration, leg.phase[2].duration},
          {leg.phase[0].jerk, leg.phase[1].jerk, leg.phase[2].jerk}};
}

bool BuildVelocityChange(const State1D& start, double target_velocity, double max_acceleration,
                         const VelocityChange& change, MotionPolynomials* segments, double* duration) {
  Phase phases[3];
  for (int k = 0; k < 3; ++k) phases[k] = {change.durations[k], change.jerks[k]};
  const int count = CleanPhases(phases, 3, change.time);
  // The trailing segment starts where the target velocity is reached.
  *duration = BuildSegments(start, phases, count, 0.0, target_velocity, max_acceleration, 0.0, segments, true);
  return std::isfinite(*duration) && std::isfinite(segments->position[count].a[0]);
}

bool PlanVelocity(const State1D& start, double target_velocity, double max_acceleration, double max_jerk,
                  MotionPolynomials* segments, double* duration) {
  return BuildVelocityChange(start, target_velocity, max_acceleration,
                             ComputeVelocityChange(start, target_velocity, max_acceleration, max_jerk), segments,
                             duration);
}

double VelocityChangeTime(const State1D& start, double target_velocity, double max_acceleration, double max_jerk) {
  return ComputeVelocityChange(start, target_velocity, max_acceleration, max_jerk).time;
}

State1D Sample(const MotionPolynomials& seg, double t) {
  const int k = SegmentAt(seg, t);
  const double tau = t - seg.position[k].time_offset;
  return {Horner(seg.position[k], tau), Horner(seg.velocity[k], tau), Horner(seg.acceleration[k], tau)};
}

State1D SampleHold(const MotionPolynomials& seg, double t) {
  const SegmentPolynomial* hold[3] = {&seg.position[seg.valid_count - 1], &seg.velocity[seg.valid_count - 1],
                                      &seg.acceleration[seg.valid_count - 1]};
  const double tau = std::max(t - hold[0]->time_offset, 0.0);
  return {Horner(*hold[0], tau), Horner(*hold[1], tau), Horner(*hold[2], tau)};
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
    // Roots of the velocity piece c0 + c1 tau + c2 tau^2 inside the segment;
    // none where the acceleration keeps its sign and the velocity has one
    // strict sign at both ends (most pieces).
    const double c0 = seg.velocity[k].a[0], c1 = seg.velocity[k].a[1], c2 = seg.velocity[k].a[2];
    const double v1 = c0 + d * (c1 + d * c2), a1 = c1 + 2.0 * c2 * d;
    const bool turns = (c1 > 0.0 && a1 < 0.0) || (c1 < 0.0 && a1 > 0.0);
    if (!turns && ((c0 > 0.0 && v1 > 0.0) || (c0 < 0.0 && v1 < 0.0))) continue;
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
