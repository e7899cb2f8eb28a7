/*
 * Turns limits for straight motion into limits for motion along a circle of radius r. Closed
 * formulas give candidate limits, a full turn from rest to rest is planned with them, and the
 * acceleration and jerk of that turn are measured at the starts of its pieces. A candidate whose
 * measured value exceeds the linear limit is then lowered. Route values are lengths along the arc;
 * dividing by r gives the angular values the formulas take.
 */
#include <algorithm>
#include <cmath>

#include "motion_engine/planning/route_builder.h"
#include "motion_engine/planning/route_math.h"
#include "planning/route_math_internal.h"

namespace qel::axo::math {

// The root joins two perpendicular parts: r * omega^2 towards the centre and r * alpha along the
// path.
double CalculateAccelerationTamrik(double r, double omega, double alpha) {
  return std::sqrt(r * r * omega * omega * omega * omega + r * r * alpha * alpha);
}

// The part along the path is r * (zeta - omega^3), whose sign is lost in the square; the part
// across it is 3 * r * omega * alpha, hence the 9.
double CalculateJerkTamrik(double r, double omega, double alpha, double zeta) {
  const double tangential = omega * omega * omega - zeta;
  return r * std::sqrt(tangential * tangential + 9.0 * alpha * alpha * omega * omega);
}

std::pair<double, double> CalculateMaxAccJerkBasedOnBuiltPolynoms(double r, double jerk_limit,
                                                                  AxoExpected<Route1D> route) {
  double max_acceleration = 0.0, max_jerk = 0.0;
  if (!route) return {0.0, 0.0};
  const RouteFunction& position = route->position;
  const std::uint32_t count = position.breakpoint_count();
  if (count < 2) return {0.0, 0.0};
  for (std::uint32_t k = 0; k + 1 < count; ++k) {
    const double t = position.breakpoint(k);
    const auto v = route->velocity.val(t);
    const auto a = route->acceleration.val(t);
    // Past the end the jerk of the piece cannot be told: keep what was found.
    const auto a2 = route->acceleration.val(t + 0.001);
    if (!v || !a || !a2) break;
    const double omega = *v / r, alpha = *a / r;
    double zeta = 0.0;
    // Only the sign of the jerk comes from the two samples; its size is taken from jerk_limit. The
    // margin of 1e-10 keeps rounding in a constant acceleration from counting as jerk.
    if (*a2 > *a + 1e-10) {
      zeta = jerk_limit / r;
    } else if (*a2 < *a - 1e-10) {
      zeta = -jerk_limit / r;
    }
    max_acceleration = std::fmax(max_acceleration, CalculateAccelerationTamrik(r, omega, alpha));
    max_jerk = std::fmax(max_jerk, CalculateJerkTamrik(r, omega, alpha, zeta));
  }
  return {max_acceleration, max_jerk};
}

namespace detail {

Constraints CircularCandidates(const Constraints& linear, double r) {
  const double v = linear.max_velocity, a = linear.max_acceleration, j = linear.max_jerk;
  const double jerk_share = j / r * 0.5 / 1.1;
  // For limits {1, 1, 1} and r = 1 the bounds are 1, 1 and the cube root of 0.4545, so omega is
  // 0.76888.
  const double omega = std::min({v / r, std::sqrt(a / r), std::pow(jerk_share, 0.3333333333333333)});
  const double alpha = std::min(a / r, (j / 3.0) / r / omega);
  const double s = std::sqrt((omega * omega * r) * (omega * omega * r) + (r * alpha) * (r * alpha));
  // In the same example alpha is 0.43353 and s is 0.73310, so alpha rises to 0.59136; when s
  // exceeds a it falls instead.
  const double scaled_alpha = alpha / (s / a);
  return {r * std::min(omega, std::sqrt(scaled_alpha)), r * scaled_alpha, r * jerk_share};
}

}  // namespace detail

namespace {

bool PositiveFinite(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

AxoExpected<Constraints> ConvertConstraintsLinearToCircular(Constraints linear, double r) {
  if (!PositiveFinite(r) || !PositiveFinite(linear.max_velocity) || !PositiveFinite(linear.max_acceleration) ||
      !PositiveFinite(linear.max_jerk))
    return AxoError(kRouteInvalidArgument);
  Constraints result = detail::CircularCandidates(linear, r);
  Route1DProc builder(detail::kTurnCycleTime);
  // One full turn from rest to rest, measured as it will really be travelled.
  auto turn = builder.BuildRouteToPos({0.0, 0.0, 0.0}, {r * detail::kFullTurn, 0.0, 0.0}, result, 0);
  if (!turn) return AxoError(turn.error());
  const auto [measured_acceleration, measured_jerk] =
      CalculateMaxAccJerkBasedOnBuiltPolynoms(r, result.max_jerk, std::move(turn));
  // Acceleration and jerk are lowered independently and at most once; the velocity stays as
  // planned.
  if (measured_acceleration > linear.max_acceleration) result.max_acceleration /= 1.5;
  if (measured_jerk > linear.max_jerk) result.max_jerk /= 1.5;
  return result;
}

}  // namespace qel::axo::math
