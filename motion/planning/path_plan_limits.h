// Limits of a line's or an arc's plan when the segment is entered or left
// off its own path, as at the seams of a blend: a line entered from an arc
// still carries the arc's acceleration across the line, and an arc entered
// from a line lacks the circle's centripetal acceleration (and may stand a
// little off the circle). The planner moves the coordinates across the path
// back onto it while the motion along it goes on; both share the path
// limits so that the Cartesian motion stays within them.
//
// Shared by the linear and circular processors and by the reachability
// search (which refuses a start above a reduced limit), so that the seam
// speed a blend asks for is one the segment runs within the limits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/rml/rml_records.h"

namespace axo_path_plan {

// How far states stand off the path: the largest offset, speed and
// acceleration of the coordinates across it.
struct OffPath {
  double offset = 0.0, speed = 0.0, acceleration = 0.0;
  // Coordinates `from` up to `dofs` of a state, `centre` taken off the
  // first of them (an arc's radius); the position and the acceleration
  // `rate` may be missing.
  void Add(const double* position, const double* velocity, const double* rate, unsigned from, unsigned dofs,
           double centre = 0.0) {
    for (unsigned i = from; i < dofs; ++i) {
      if (position != nullptr) offset = std::max(offset, std::fabs(i == from ? position[i] - centre : position[i]));
      speed = std::max(speed, std::fabs(velocity[i]));
      if (rate != nullptr) acceleration = std::max(acceleration, std::fabs(rate[i]));
    }
  }
  // Nothing to return from, within rounding of the limits and the length.
  bool On(const AxoConstraints& limits, double length) const {
    return offset <= 1e-9 * length && speed <= 1e-9 * limits.maxVelocity &&
           acceleration <= 1e-9 * limits.maxAcceleration;
  }
};

// The share of the path's acceleration and jerk given to the return onto
// the path; the motion along it keeps the rest.
inline constexpr double kReturnShare = 0.5;

// At a seam where the path's curvature changes (a line into a tangent arc,
// the S of two arcs), the acceleration across the path changes by v^2 dk at
// once: the seam speed keeps that step within this share of one cycle's
// jerk, and a segment entered on its path with such a step takes its own
// acceleration across the path (the plan stays on the path) instead of
// returning onto it.
inline constexpr double kCurvatureStepShare = 0.5;

// The highest speed at a seam whose curvature vectors before and after
// differ by `step` (1/length), for the jerk limit and the cycle time.
inline double CurvatureStepSpeed(double step, double jerk, double cycleTime) {
  if (!(step > 0.0)) return HUGE_VAL;
  return std::sqrt(kCurvatureStepShare * jerk * cycleTime / step);
}

// A state entering a segment on its path and along it (coordinates `from`
// up to `dofs` across the path: an offset of at most `kink` of `size`, as
// a state a fraction of a cycle short of the seam has on the new curve (not
// looked at without a position: a line starts where the state is), a
// speed across of at most `kink` of the speed along `along` plus what its
// acceleration across turns in one cycle) whose
// acceleration across is a curvature step the seam speed allows (the seam
// keeps it within its share; up to one cycle's jerk is taken, so that
// rounding of the seam speed never turns a seam into a return): the speed
// and acceleration across are dropped, so that the plan follows the path
// (and takes the small offset off).
// True when they were.
inline bool TakeOnPath(const double* position, double* velocity, double* acceleration, unsigned from, unsigned dofs,
                       double centre, double size, double along, double kink, const AxoConstraints& limits,
                       double cycleTime) {
  double across = 0.0, rate = 0.0;
  for (unsigned i = from; i < dofs; ++i) {
    if (position != nullptr && std::fabs(i == from ? position[i] - centre : position[i]) > kink * size) return false;
    across = std::max(across, std::fabs(velocity[i]));
    rate += acceleration[i] * acceleration[i];
  }
  rate = std::sqrt(rate);
  if (across > kink * std::fabs(along) + rate * cycleTime + 1e-12) return false;
  if (rate > limits.maxJerk * cycleTime) return false;
  for (unsigned i = from; i < dofs; ++i) velocity[i] = acceleration[i] = 0.0;
  return true;
}

// The largest difference of unit directions that a seam of transition mode
// 0 takes as tangent.
inline constexpr double kTangentKink = 0.0001;

// The return's limits and what it takes: its largest speed across the path
// (the acceleration taken down at full jerk adds to the speed) and how far
// it strays from the path before it is back.
struct Return {
  AxoConstraints limits;
  double speed, stray;
  // The limits along the path that leave room for the return.
  AxoConstraints Along(const AxoConstraints& path) const {
    return {std::sqrt(std::max(path.maxVelocity * path.maxVelocity - speed * speed, 0.0)),
            (1.0 - kReturnShare) * path.maxAcceleration, (1.0 - kReturnShare) * path.maxJerk};
  }
};
inline Return ReturnOnto(const OffPath& off, const AxoConstraints& path) {
  Return r{{path.maxVelocity, kReturnShare * path.maxAcceleration, kReturnShare * path.maxJerk}, 0.0, 0.0};
  const double j = r.limits.maxJerk, a = off.acceleration;
  r.speed = off.speed + a * a / (2.0 * j);
  r.stray = off.offset + off.speed * a / j + a * a * a / (3.0 * j * j) + r.speed * std::sqrt(r.speed / j);
  return r;
}

// The limits of the angle on an arc of radius r, {w, alpha, psi}, that keep
// the whole Cartesian motion on it within the path limits, whatever the
// angle does within them (and so every axis's share of it): speed r w <= v;
// acceleration r sqrt(alpha^2 + w^4) <= a, the tangential part with the
// centripetal one; jerk r sqrt((psi + w^3)^2 + (3 w alpha)^2) <= j, the
// tangential jerk with the change of the centripetal acceleration, and the
// normal jerk 3 w alpha of turning while speeding up. The turning alone may
// take half the acceleration and a fifth of the jerk, the normal jerk half
// of it.
inline void AngularLimits(const AxoConstraints& limits, double radius, double angular[3]) {
  const double r = radius;
  const double v = limits.maxVelocity, a = limits.maxAcceleration, j = limits.maxJerk;
  const double omega = std::min({v / r, std::sqrt(0.5 * a / r), std::cbrt(0.2 * j / r)});
  const double centripetal = r * omega * omega;
  const double alpha = std::min(std::sqrt(a * a - centripetal * centripetal) / r, 0.5 * j / (3.0 * r * omega));
  const double normalJerk = 3.0 * r * omega * alpha;
  const double psi = (std::sqrt(j * j - normalJerk * normalJerk) - r * omega * omega * omega) / r;
  angular[0] = omega;
  angular[1] = alpha;
  angular[2] = psi;
}

// As RML_CartToCylinderCoordinates_Constrains; with states off the circle
// (`off` in the distance and height coordinates), the distance and height
// get the return's limits and the angle is planned for the largest
// distance the return reaches with the rest. A speed off the circle that
// leaves no room along it keeps the unreduced conversion.
//
// `turning` is the angular speed the plan starts with. Above the speed
// limit (the limit lowered while the motion runs) the motion brakes from
// it: the acceleration and jerk of the angle, and of any return onto the
// circle, are shared out for the speed it has, and only the angle's speed
// limit is the lowered one; planned for the lowered speed, the braking
// would pass the path's jerk (the change of the centripetal acceleration
// and the normal jerk of a faster turning come on top).
inline AXO_Result ArcLimits(std::uint8_t dofs, const AxoConstraints* limits, double radius, const OffPath& off,
                            double* maxVelocity, double* maxAcceleration, double* maxJerk, double turning = 0.0) {
  if (limits == nullptr || !(radius > 0.0)) {
    return RML_CartToCylinderCoordinates_Constrains(dofs, limits, radius, maxVelocity, maxAcceleration, maxJerk);
  }
  AxoConstraints room = *limits;
  const double running = std::fabs(turning) * radius;
  const bool braking = running > limits->maxVelocity;
  if (braking) room.maxVelocity = std::hypot(running, off.speed);
  const Return back = ReturnOnto(off, room);
  const AxoConstraints along = back.Along(room);
  double planned = radius;  // the radius the angle is planned for
  AXO_Result code = AXO_OK;
  if (off.On(room, radius) || !(along.maxVelocity > 0.0)) {
    code = RML_CartToCylinderCoordinates_Constrains(dofs, &room, radius, maxVelocity, maxAcceleration, maxJerk);
  } else {
    planned = radius + back.stray;
    code = RML_CartToCylinderCoordinates_Constrains(dofs, &along, planned, maxVelocity, maxAcceleration, maxJerk);
    for (unsigned i = 1; code == AXO_OK && i < dofs; ++i) {
      if (maxVelocity) maxVelocity[i] = back.limits.maxVelocity;
      if (maxAcceleration) maxAcceleration[i] = back.limits.maxAcceleration;
      if (maxJerk) maxJerk[i] = back.limits.maxJerk;
    }
  }
  if (code == AXO_OK && braking && maxVelocity) {
    double angular[3];
    AngularLimits(*limits, planned, angular);
    maxVelocity[0] = std::min(maxVelocity[0], angular[0]);
  }
  return code;
}

// The distance a jerk-limited motion along a path travels from speed `speed`
// and acceleration `rate` (along the path) until it runs at `end` without
// acceleration, braking at most at `a` and changing it at most at `j`: the
// acceleration taken down to the braking one, held, and back to 0. An end
// above what releasing the acceleration reaches, or below what releasing
// a stronger braking already reaches, takes that release alone.
inline double BrakingDistance(double speed, double rate, double end, double a, double j) {
  double peak = std::sqrt(std::max(j * (speed - end) + 0.5 * rate * rate, 0.0));
  double hold = 0.0;
  if (peak > a) {
    peak = a;
    hold = (speed - end + (rate * rate - 2.0 * a * a) / (2.0 * j)) / a;
  }
  peak = std::max(peak, -rate);
  double s = 0.0, v = speed, r = rate;
  auto piece = [&](double jerk, double t) {
    if (!(t > 0.0)) return;
    s += v * t + r * t * t / 2.0 + jerk * t * t * t / 6.0;
    v += r * t + jerk * t * t / 2.0;
    r += jerk * t;
  };
  piece(-j, (rate + peak) / j);
  piece(0.0, hold);
  piece(j, peak / j);
  return s;
}

// The lowest speed a motion at `speed` with `rate` along the path can end
// a piece of length `length` at (0 when it can stop within it), braking
// within `a` and `j`; bounded bisection over BrakingDistance.
inline double LowestEndSpeed(double length, double speed, double rate, double a, double j) {
  if (!(a > 0.0 && j > 0.0 && speed >= 0.0)) return speed;
  if (BrakingDistance(speed, rate, 0.0, a, j) <= length) return 0.0;
  double high = speed + std::max(rate, 0.0) * std::max(rate, 0.0) / (2.0 * j), low = 0.0;
  if (BrakingDistance(speed, rate, high, a, j) > length) return high;
  for (int i = 0; i < 64; ++i) {
    const double middle = 0.5 * (low + high);
    (BrakingDistance(speed, rate, middle, a, j) > length ? low : high) = middle;
  }
  return high;
}

// The limits of a line's input in its basis (coordinate 0 along the line,
// the states already turned into it): the path limits on every coordinate,
// or, with the current or target state moving across the line, the
// return's limits across and the rest along. A speed across that leaves no
// room along keeps the path limits on every coordinate.
inline void LineLimits(unsigned dofs, const AxoConstraints& limits, RMLPositionInputParameters* in) {
  OffPath off;
  off.Add(nullptr, in->current_velocity.data(), in->current_acceleration.data(), 1, dofs);
  off.Add(nullptr, in->target_velocity.data(), nullptr, 1, dofs);
  const double length = std::fabs(in->target_position[0] - in->current_position[0]);
  AxoConstraints along = limits, across = limits;
  if (!off.On(limits, std::max(length, 1.0))) {
    const Return back = ReturnOnto(off, limits);
    if (back.Along(limits).maxVelocity > 0.0) {
      along = back.Along(limits);
      across = back.limits;
    }
  }
  for (unsigned i = 0; i < dofs; ++i) {
    const AxoConstraints& c = i == 0 ? along : across;
    in->max_velocity[i] = c.maxVelocity;
    in->max_acceleration[i] = c.maxAcceleration;
    in->max_jerk[i] = c.maxJerk;
  }
}

}  // namespace axo_path_plan
