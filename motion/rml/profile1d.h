// Time-optimal jerk-limited motion of one degree of freedom: the pure core of
// the generators, free of their records.
#pragma once

#include <cmath>

#include "motion_engine/rml/rml_polynomials.h"

namespace rml::core {

struct State1D {
  double position;
  double velocity;
  double acceleration;
};

// Plans the time-optimal motion from `start` to (target_position,
// target_velocity, acceleration 0) with |v| <= max_velocity, |a| <=
// max_acceleration and |j| <= max_jerk. A start outside the velocity or
// acceleration limit is brought back at full jerk (or, with its acceleration
// already pointing back, by releasing it), and the motion may leave that
// return while it releases into the limit. Fills `segments` (at most 13
// motion segments plus the trailing one) and `*duration`. Returns false only
// when no profile was found (limits must be positive and finite).
bool PlanPosition(const State1D& start, double target_position, double target_velocity, double max_velocity,
                  double max_acceleration, double max_jerk, TypeIVRMLMath::MotionPolynomials* segments,
                  double* duration);

// Plans the time-optimal change of velocity from `start` to target_velocity
// with acceleration 0 at its end, |a| <= max_acceleration, |j| <= max_jerk (no
// velocity limit). The trailing segment starts where the target velocity is
// reached.
bool PlanVelocity(const State1D& start, double target_velocity, double max_acceleration, double max_jerk,
                  TypeIVRMLMath::MotionPolynomials* segments, double* duration);

// The duration of PlanVelocity's change, without its segments.
double VelocityChangeTime(const State1D& start, double target_velocity, double max_acceleration, double max_jerk);

// PlanVelocity in two steps, for callers that need every axis' duration but
// the segments of only some: the change's phases of constant jerk and its
// duration (VelocityChangeTime's), then its segments, exactly as
// PlanVelocity writes them.
struct VelocityChange {
  double time;
  double durations[3], jerks[3];
};
VelocityChange ComputeVelocityChange(const State1D& start, double target_velocity, double max_acceleration,
                                     double max_jerk);
bool BuildVelocityChange(const State1D& start, double target_velocity, double max_acceleration,
                         const VelocityChange& change, TypeIVRMLMath::MotionPolynomials* segments, double* duration);

// Plans a motion as PlanPosition's that ends at exactly `duration` (at
// least the time-optimal duration, whose segments `optimal` are). Returns
// false when no jerk-limited motion of that duration reaches the target
// state (the duration lies in a blocked interval). See ExactTimePlanner.
bool PlanPositionAtTime(const State1D& start, double target_position, double target_velocity, double max_velocity,
                        double max_acceleration, double max_jerk, double duration,
                        const TypeIVRMLMath::MotionPolynomials& optimal, TypeIVRMLMath::MotionPolynomials* segments);

// Profiles of exactly a given duration T for one motion, tried at several
// durations. The positions a motion of duration T can reach (with the target
// velocity, acceleration 0 and every limit kept) form an interval, whose
// ends are reached by the extremal profiles: a change to vc, a cruise at vc
// and a change to vT, with vc the largest (smallest) junction whose changes
// fit into T and a cruise only at a velocity limit; or a first phase of full
// jerk that lowers the start's acceleration without bringing it to zero and
// then a single change to vT (after the forced return of a start beyond the
// velocity limit). T has a profile when the target lies in that interval: a
// change, a cruise at some vc and a change where the target lies between
// the positions of the junction profiles, else the blend of the two extremal
// profiles of T whose positions enclose it (jerk lambda j1 + (1 - lambda) j2,
// which keeps every limit both keep; at most 13 segments). The durations
// without a profile (blocked intervals) end where an extremal profile reaches
// the target: at the durations the time-optimal search finds when it lists
// every profile rather than the shortest.
class ExactTimePlanner {
 public:
  // `optimal` (the time-optimal segments) must outlive the planner.
  ExactTimePlanner(const State1D& start, double target_position, double target_velocity, double max_velocity,
                   double max_acceleration, double max_jerk, const TypeIVRMLMath::MotionPolynomials& optimal);
  ExactTimePlanner() = default;
  // Another motion: forgets what was learnt.
  void Reset(const State1D& start, double target_position, double target_velocity, double max_velocity,
             double max_acceleration, double max_jerk, const TypeIVRMLMath::MotionPolynomials& optimal);

  // A profile of exactly `duration`. On failure *next (when given) is the
  // least duration above it that has a profile, or +inf. A duration within
  // rounding of the minimum time (IsMinimumTime), or of the end of a blocked
  // interval, gets the profile of that duration.
  bool Plan(double duration, TypeIVRMLMath::MotionPolynomials* segments, double* next = nullptr);

  // The least duration at or above `duration` with a profile, and that
  // profile; false when there is none up to `max_duration`.
  bool PlanFrom(double duration, double max_duration, TypeIVRMLMath::MotionPolynomials* segments, double* found);

  // Whether `duration` is the minimum time but for rounding: it differs by
  // less than the time in which the axis moves by the rounding of its
  // positions (relative 1e-12). Several axes whose minimum times agree but
  // for the rounding of their states and phases must not be told apart:
  // just above a minimum time there is often no profile (a blocked
  // interval).
  bool IsMinimumTime(double duration) const { return std::fabs(duration - t_min_) <= time_rounding_; }

 private:
  // A profile that reaches the target: a junction profile (x the junction
  // velocity, d1 and d2 its differences to vs and vT, the cruise time) or a
  // first-phase profile (x the first phase's duration).
  struct Root {
    double time, x, d1, d2, cruise;
    bool first_phase;
  };
  static constexpr int kMaxRoots = 24;
  void ListRoots();

  State1D start_{};
  double pt_ = 0.0, vt_ = 0.0, V_ = 0.0, A_ = 0.0, J_ = 0.0, t_min_ = 0.0, time_rounding_ = 0.0;
  const TypeIVRMLMath::MotionPolynomials* optimal_ = nullptr;
  bool roots_listed_ = false;
  int root_count_ = 0;
  Root roots_[kMaxRoots] = {};
};

// Plans a velocity change as PlanVelocity's that ends at exactly `duration`
// (at least its minimum) by lowering the peak acceleration. False when the
// change cannot be stretched so (a start whose acceleration alone leads to
// the target velocity). `min_time`, when not negative, is the change's
// VelocityChangeTime, known to the caller: it is not computed again.
bool PlanVelocityAtTime(const State1D& start, double target_velocity, double max_acceleration, double max_jerk,
                        double duration, TypeIVRMLMath::MotionPolynomials* segments, double min_time = -1.0);

// State at time t >= 0 from the start of the motion; beyond the last motion
// segment the trailing segment continues at the target velocity.
State1D Sample(const TypeIVRMLMath::MotionPolynomials& segments, double t);

// State at time t on the trailing segment (the end of the motion at any t up
// to its start): the target state exactly where the motion ends.
State1D SampleHold(const TypeIVRMLMath::MotionPolynomials& segments, double t);

// Smallest and largest position over the motion segments (start to end of
// motion), from the roots of the velocity pieces.
void Extrema(const TypeIVRMLMath::MotionPolynomials& segments, double* min_position, double* max_position);

// Start time of the trailing segment (the execution time of the motion).
double MotionEndTime(const TypeIVRMLMath::MotionPolynomials& segments);

}  // namespace rml::core
