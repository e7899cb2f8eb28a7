// The kinematic checks of recorded cycles (see kinematic_checks.h).
#include "kinematic_checks.h"

#include <algorithm>
#include <cmath>

namespace Qel::Axo::Test {

namespace {

// Builds the text of a violation; the checks return an empty string when all is well. Numbers get
// six decimals: "velocity at sample 3: 1.500000 > 1.000000".
std::string At(const char* what, std::size_t k, double value, double limit) {
  return std::string(what) + " at sample " + std::to_string(k) + ": " + std::to_string(value) + " > " +
         std::to_string(limit);
}

}  // namespace

// Walks the samples in order and returns the first violation, or an empty string. T is the cycle
// time in seconds and slack a factor on all three limits, so 1.0 allows exactly the limit. A
// positionScale of 0 or less turns off the comparison with the raw counter.
std::string VerifyAxis(const std::vector<AxisSample>& s, const KinematicLimits& limits, double T,
                       double positionScale, double slack) {
  const double V = limits.velocity * slack, A = limits.acceleration * slack, J = limits.jerk * slack;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Has to come first: comparisons with NaN are false, so a NaN would slip through every limit
    // test below.
    if (!std::isfinite(s[k].position) || !std::isfinite(s[k].velocity) || !std::isfinite(s[k].acceleration)) {
      return "a non-finite set-point at sample " + std::to_string(k);
    }
    if (std::fabs(s[k].velocity) > V) return At("velocity", k, std::fabs(s[k].velocity), V);
    if (std::fabs(s[k].acceleration) > A) return At("acceleration", k, std::fabs(s[k].acceleration), A);
    // The first sample has no predecessor, so only its own velocity and acceleration are tested.
    if (k == 0) continue;
    const AxisSample& p = s[k - 1];
    const double step = s[k].position - p.position;
    // The allowance grows with the position because the rounding of a double does: at position
    // 1000 it is about 1e-9.
    const double noise = 1e-12 * (1.0 + std::fabs(s[k].position));
    if (std::fabs(step) > V * T + noise) return At("position step / T", k, std::fabs(step) / T, V);
    if (std::fabs(s[k].velocity - p.velocity) > A * T + 1e-12)
      return At("velocity step / T", k, std::fabs(s[k].velocity - p.velocity) / T, A);
    if (std::fabs(s[k].acceleration - p.acceleration) > J * T + 1e-12)
      return At("acceleration step / T", k, std::fabs(s[k].acceleration - p.acceleration) / T, J);
    // A constant-jerk piece travels exactly (v0 + v1) T / 2 + (a0 - a1) T^2 / 12;
    // a piece boundary inside the cycle changes that by less than J T^3. More
    // is a jump: a seam that does not continue the state it took over.
    const double predicted = 0.5 * (s[k].velocity + p.velocity) * T + (p.acceleration - s[k].acceleration) * T * T / 12;
    // Example from rest with jerk 6 and T = 1: the sample ends at a = 6, v = 3 and position 1, and
    // the prediction is 1.5 - 0.5 = 1, so the jump is 0.
    const double jump = std::fabs(step - predicted);
    if (jump > J * T * T * T + noise) return At("jump", k, jump, J * T * T * T);
    // The drive's counter follows the set-point; a wrap of the 32-bit counter
    // is one step like any other (the difference taken modulo 2^32). Each
    // count is truncated toward zero, so it lies within one increment of the
    // set-point, on either side when the count changes sign or is 0.
    if (positionScale > 0.0 && s[k].written && p.written) {
      // The unsigned difference read as signed gives the short way round: from 2147483647 to
      // -2147483647 is a step of 2.
      const std::int32_t rawStep =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(s[k].targetRaw) - static_cast<std::uint32_t>(p.targetRaw));
      const double off = std::fabs(static_cast<double>(rawStep) - step * positionScale);
      // A count of 0 comes from either side of zero.
      const bool oneSide = (s[k].targetRaw < 0) == (p.targetRaw < 0) && s[k].targetRaw != 0 && p.targetRaw != 0;
      // On one side of zero both truncation errors point the same way and partly cancel: 5.9 to
      // 6.0 counts 5 to 6, off by 0.9. Across zero they add up: -0.99 to 0.99 counts 0 to 0, off
      // by 1.98. A wrap changes the sign too and gets the wider allowance.
      const double allowed = oneSide ? 1.0 : 2.0;
      // Equality already fails, since a truncation error stays below one whole increment.
      if (off >= allowed) return At("raw target step off the set-point by", k, off, allowed);
    }
  }
  return "";
}

// Takes the members as the axes of one path and tests the root of their summed squared velocities.
// It uses the sampled velocities only and does not compare them with the positions.
std::string VerifyPathSpeed(const std::vector<const std::vector<AxisSample>*>& members, double limit, double slack) {
  if (members.empty()) return "";
  // Members may have recorded different numbers of samples; only the stretch they all cover is
  // tested.
  std::size_t n = members.front()->size();
  for (const auto* m : members) n = std::min(n, m->size());
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0.0;
    for (const auto* m : members) sum += (*m)[k].velocity * (*m)[k].velocity;
    const double speed = std::sqrt(sum);
    if (speed > limit * slack) return At("path speed", k, speed, limit * slack);
  }
  return "";
}

namespace {

// The members' speed at each sample and the rounding it may carry: the
// generators work to the last digits of positions, so a speed carries a
// few units of the last place of the largest position over the cycle time.
struct Speeds {
  // speed comes from the sampled velocities and step from the distance moved since the sample
  // before, so a velocity that does not match the motion shows in one of them. step starts with a
  // 0 for the first sample.
  std::vector<double> speed, step;
  std::vector<double> vx, vy, vz;  // the first three members' velocities
  double noise = 0;
};

Speeds SpeedsOf(const std::vector<const std::vector<AxisSample>*>& members, double T) {
  Speeds s;
  if (members.empty()) return s;
  std::size_t n = members.front()->size();
  for (const auto* m : members) n = std::min(n, m->size());
  double largest = 0, fastest = 0;
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0.0, moved = 0.0;
    for (const auto* m : members) {
      const AxisSample& a = (*m)[k];
      sum += a.velocity * a.velocity;
      if (k > 0) moved += (a.position - (*m)[k - 1].position) * (a.position - (*m)[k - 1].position);
      largest = std::max(largest, std::fabs(a.position));
    }
    s.speed.push_back(std::sqrt(sum));
    s.step.push_back(std::sqrt(moved) / T);
    std::vector<double>* v[3] = {&s.vx, &s.vy, &s.vz};
    // Missing members are filled with 0, so a path of one or two axes can use the same
    // three-dimensional formulas. Members after the third count in speed and step only.
    for (std::size_t i = 0; i < 3; ++i) v[i]->push_back(i < members.size() ? (*members[i])[k].velocity : 0.0);
    fastest = std::max(fastest, s.speed.back());
  }
  // With positions up to 1000, T = 0.001 and a top speed of 1, this is about 1e-6.
  s.noise = 1e-12 * (fastest + largest / T);
  return s;
}

// The part of the limit that is used once possible rounding is taken off, never below 0: value
// -1.2, noise 0.2 and limit 2 give 0.5.
double Ratio(double value, double noise, double limit) { return std::max(0.0, std::fabs(value) - noise) / limit; }

}  // namespace

// Returns how much of each limit the path uses at its worst, with 1.0 being exactly the limit, and
// the sample where that happens. Derivatives are taken as differences between samples, so
// acceleration starts at sample 1 and jerk at sample 2.
PathRatios MeasurePath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double T) {
  const Speeds s = SpeedsOf(members, T);
  PathRatios r;
  // The strict comparison keeps the first sample when several are equally bad.
  auto worst = [](double ratio, std::size_t k, double* at, std::size_t* where) {
    if (ratio > *at) {
      *at = ratio;
      *where = k;
    }
  };
  for (std::size_t k = 0; k < s.speed.size(); ++k) {
    worst(Ratio(s.speed[k], s.noise, limits.velocity), k, &r.speed, &r.speedAt);
    if (k >= 1) {
      worst(Ratio(s.step[k], s.noise, limits.velocity), k, &r.speed, &r.speedAt);
      // The change of speed along the path. Two speeds enter the difference, hence twice the
      // noise.
      worst(Ratio((s.speed[k] - s.speed[k - 1]) / T, 2 * s.noise / T, limits.acceleration), k, &r.acceleration,
            &r.accelerationAt);
    }
    if (k >= 1) {
      // The change of the velocity vector, which also sees turning: going from (1, 0) to (0, 1)
      // leaves the speed at 1, yet the vector changes by 1.41.
      const double a = std::hypot(s.vx[k] - s.vx[k - 1], s.vy[k] - s.vy[k - 1], s.vz[k] - s.vz[k - 1]) / T;
      worst(Ratio(a, 2 * s.noise / T, limits.acceleration), k, &r.cartesianAcceleration, &r.cartesianAccelerationAt);
    }
    if (k >= 2) {
      // The second difference weighs three speeds by 1, 2 and 1, so the noise counts four times.
      worst(Ratio((s.speed[k] - 2 * s.speed[k - 1] + s.speed[k - 2]) / (T * T), 4 * s.noise / (T * T), limits.jerk), k,
            &r.jerk, &r.jerkAt);
      auto second = [&](const std::vector<double>& v) { return v[k] - 2 * v[k - 1] + v[k - 2]; };
      const double j = std::hypot(second(s.vx), second(s.vy), second(s.vz)) / (T * T);
      worst(Ratio(j, 4 * s.noise / (T * T), limits.jerk), k, &r.cartesianJerk, &r.cartesianJerkAt);
    }
  }
  return r;
}

// The result reuses KinematicLimits for ratios, not limits: 0.5 in velocity means half the limit
// was used. Velocity and acceleration take the worse of the sampled value and the difference
// between samples; jerk has only the difference.
KinematicLimits MeasureAxis(const std::vector<AxisSample>& s, const KinematicLimits& limits, double T) {
  KinematicLimits r{0, 0, 0};
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double noise = 1e-12 * (1.0 + std::fabs(s[k].position)) / T;
    r.velocity = std::max(r.velocity, std::fabs(s[k].velocity) / limits.velocity);
    r.acceleration = std::max(r.acceleration, std::fabs(s[k].acceleration) / limits.acceleration);
    if (k == 0) continue;
    const AxisSample& p = s[k - 1];
    r.velocity = std::max(r.velocity, Ratio((s[k].position - p.position) / T, noise, limits.velocity));
    r.acceleration = std::max(r.acceleration, std::fabs(s[k].velocity - p.velocity) / T / limits.acceleration);
    r.jerk = std::max(r.jerk, std::fabs(s[k].acceleration - p.acceleration) / T / limits.jerk);
  }
  return r;
}

// Tests ratios, so slack itself is the bound, and the message shows ratio against slack instead of
// physical units. The Cartesian jerk is tested only on request; the Cartesian acceleration is
// always tested.
std::string VerifyPath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double T, double slack, bool cartesianJerk) {
  const PathRatios r = MeasurePath(members, limits, T);
  if (r.speed > slack) return At("path speed / limit", r.speedAt, r.speed, slack);
  if (r.acceleration > slack) return At("path acceleration / limit", r.accelerationAt, r.acceleration, slack);
  if (r.jerk > slack) return At("path jerk / limit", r.jerkAt, r.jerk, slack);
  if (r.cartesianAcceleration > slack) {
    return At("Cartesian acceleration / limit", r.cartesianAccelerationAt, r.cartesianAcceleration, slack);
  }
  if (cartesianJerk && r.cartesianJerk > slack) {
    return At("Cartesian jerk / limit", r.cartesianJerkAt, r.cartesianJerk, slack);
  }
  return "";
}

namespace {

using P = GeometryPoint;
P Minus(P a, P b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P Plus(P a, P b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
P Times(double k, P a) { return {k * a.x, k * a.y, k * a.z}; }
double Dot(P a, P b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Norm(P a) { return std::sqrt(Dot(a, a)); }
P Cross(P a, P b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

double FromLine(P p, P a, P b) {
  const P ab = Minus(b, a);
  const double l2 = Dot(ab, ab);
  // The clamp keeps the foot point on the segment: for a = (0,0,0), b = (10,0,0) and p = (13,4,0),
  // t falls from 1.3 to 1 and the distance is 5. A segment of zero length measures to a.
  const double t = l2 > 0 ? std::clamp(Dot(Minus(p, a), ab) / l2, 0.0, 1.0) : 0.0;
  return Norm(Minus(p, Plus(a, Times(t, ab))));
}

// The arc a -> m -> b: its circle from the three points; a point whose
// projection lies outside the swept angle is measured to the nearer end.
double FromArc(P p, P a, P m, P b) {
  const P u = Minus(a, m), w = Minus(b, m), uw = Cross(u, w);
  const double n2 = Dot(uw, uw);
  // Three points on one line, or coinciding points, have no circle; the two chords stand in for
  // the arc. Past this test the divisions below have a nonzero divisor.
  if (!(n2 > 0)) return std::min(FromLine(p, a, m), FromLine(p, m, b));
  // The centre of the circle through the three points: (1,0), (0,1), (-1,0) give (0,0).
  const P c = Plus(m, Times(1.0 / (2 * n2), Plus(Times(Dot(u, u), Cross(w, uw)), Times(Dot(w, w), Cross(uw, u)))));
  const P cross = Cross(Minus(m, a), Minus(b, m));
  const P n = Times(1.0 / Norm(cross), cross);  // the sense of travel
  const double turn = 2 * std::acos(-1.0);
  // The angle from a around the centre in the sense of travel, from 0 up to a full turn. In the
  // example above m is at a quarter turn and b at a half.
  auto angle = [&](P q) {
    const double phi = std::atan2(Dot(n, Cross(Minus(a, c), Minus(q, c))), Dot(Minus(a, c), Minus(q, c)));
    return phi < 0 ? phi + turn : phi;
  };
  const double r = Norm(Minus(a, c)), h = Dot(Minus(p, c), n);
  const P inPlane = Minus(Minus(p, c), Times(h, n));
  // Beyond the end of the sweep: (0,-1) in the example lies at three quarters of a turn, past b,
  // and is measured to an end, giving 1.41.
  if (angle(p) > angle(b)) return std::min(Norm(Minus(p, a)), Norm(Minus(p, b)));
  // Combines the height over the arc's plane with the miss in radius: radius 1 and a point (0,3,4)
  // give hypot(4, 2).
  return std::hypot(h, Norm(inPlane) - r);
}

}  // namespace

double DistanceFromGeometry(const PathGeometry& g, const GeometryPoint& p) {
  // Without pieces the path is just its origin. Otherwise 1e300 is only a start value for the
  // first piece to undercut.
  double best = g.pieces.empty() ? Norm(Minus(p, g.origin)) : 1e300;
  P from = g.origin;
  for (const GeometryPiece& piece : g.pieces) {
    best = std::min(best, piece.arc ? FromArc(p, from, piece.aux, piece.target) : FromLine(p, from, piece.target));
    // Each piece begins where the one before ended, so the order of the pieces matters.
    from = piece.target;
  }
  return best;
}

GeometryDistance MeasureGeometry(const std::vector<const std::vector<AxisSample>*>& members,
                                 const PathGeometry& geometry) {
  GeometryDistance worst;
  if (members.empty()) return worst;
  std::size_t n = members.front()->size();
  for (const auto* m : members) n = std::min(n, m->size());
  for (std::size_t k = 0; k < n; ++k) {
    double c[3] = {0, 0, 0};
    // The first three members are x, y and z; missing ones stay 0 and further ones are ignored.
    for (std::size_t i = 0; i < 3 && i < members.size(); ++i) c[i] = (*members[i])[k].position;
    const double d = DistanceFromGeometry(geometry, {c[0], c[1], c[2]});
    if (d > worst.distance) worst = {d, k};
  }
  return worst;
}

// Tests only that each sample lies near some piece. It does not show that the whole path was
// travelled, or in which order.
std::string VerifyGeometry(const std::vector<const std::vector<AxisSample>*>& members, const PathGeometry& geometry,
                           double tolerance) {
  const GeometryDistance worst = MeasureGeometry(members, geometry);
  if (worst.distance > tolerance) return At("distance from the programmed path", worst.at, worst.distance, tolerance);
  return "";
}

}  // namespace Qel::Axo::Test
