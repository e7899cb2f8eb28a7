// The kinematic checks of recorded cycles (see kinematic_checks.h).
#include "kinematic_checks.h"

#include <algorithm>
#include <cmath>

namespace Qel::Axo::Test {

namespace {

std::string At(const char* what, std::size_t k, double value, double limit) {
  return std::string(what) + " at sample " + std::to_string(k) + ": " + std::to_string(value) + " > " +
         std::to_string(limit);
}

}  // namespace

std::string VerifyAxis(const std::vector<AxisSample>& s, const KinematicLimits& limits, double T,
                       double positionScale, double slack) {
  const double V = limits.velocity * slack, A = limits.acceleration * slack, J = limits.jerk * slack;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (!std::isfinite(s[k].position) || !std::isfinite(s[k].velocity) || !std::isfinite(s[k].acceleration)) {
      return "a non-finite set-point at sample " + std::to_string(k);
    }
    if (std::fabs(s[k].velocity) > V) return At("velocity", k, std::fabs(s[k].velocity), V);
    if (std::fabs(s[k].acceleration) > A) return At("acceleration", k, std::fabs(s[k].acceleration), A);
    if (k == 0) continue;
    const AxisSample& p = s[k - 1];
    const double step = s[k].position - p.position;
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
    const double jump = std::fabs(step - predicted);
    if (jump > J * T * T * T + noise) return At("jump", k, jump, J * T * T * T);
    // The drive's counter follows the set-point; a wrap of the 32-bit counter
    // is one step like any other (the difference taken modulo 2^32). Each
    // count is truncated toward zero, so it lies within one increment of the
    // set-point, on either side when the count changes sign or is 0.
    if (positionScale > 0.0 && s[k].written && p.written) {
      const std::int32_t rawStep =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(s[k].targetRaw) - static_cast<std::uint32_t>(p.targetRaw));
      const double off = std::fabs(static_cast<double>(rawStep) - step * positionScale);
      // A count of 0 comes from either side of zero.
      const bool oneSide = (s[k].targetRaw < 0) == (p.targetRaw < 0) && s[k].targetRaw != 0 && p.targetRaw != 0;
      const double allowed = oneSide ? 1.0 : 2.0;
      if (off >= allowed) return At("raw target step off the set-point by", k, off, allowed);
    }
  }
  return "";
}

std::string VerifyPathSpeed(const std::vector<const std::vector<AxisSample>*>& members, double limit, double slack) {
  if (members.empty()) return "";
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
  std::vector<double> speed, step;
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
    fastest = std::max(fastest, s.speed.back());
  }
  s.noise = 1e-12 * (fastest + largest / T);
  return s;
}

double Ratio(double value, double noise, double limit) { return std::max(0.0, std::fabs(value) - noise) / limit; }

}  // namespace

PathRatios MeasurePath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double T) {
  const Speeds s = SpeedsOf(members, T);
  PathRatios r;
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
      worst(Ratio((s.speed[k] - s.speed[k - 1]) / T, 2 * s.noise / T, limits.acceleration), k, &r.acceleration,
            &r.accelerationAt);
    }
    if (k >= 2) {
      worst(Ratio((s.speed[k] - 2 * s.speed[k - 1] + s.speed[k - 2]) / (T * T), 4 * s.noise / (T * T), limits.jerk), k,
            &r.jerk, &r.jerkAt);
    }
  }
  return r;
}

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

std::string VerifyPath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double T, double slack) {
  const PathRatios r = MeasurePath(members, limits, T);
  if (r.speed > slack) return At("path speed / limit", r.speedAt, r.speed, slack);
  if (r.acceleration > slack) return At("path acceleration / limit", r.accelerationAt, r.acceleration, slack);
  if (r.jerk > slack) return At("path jerk / limit", r.jerkAt, r.jerk, slack);
  return "";
}

}  // namespace Qel::Axo::Test
