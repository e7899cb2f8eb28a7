// Limits of the angle on an arc, shared by the arc-limit conversion and the
// circular processors, which also reserve jerk for a start off the circle.
// Pure arithmetic; no state.
#pragma once

#include <algorithm>
#include <cmath>

namespace arc_limits {

struct Angular {
  double velocity, acceleration, jerk;
};

// The angle's limits on an arc of radius r that keep the whole Cartesian
// motion within the path limits v, a, j, whatever the angle does within
// them: speed r w <= v; acceleration r sqrt(alpha^2 + w^4) <= a, the
// tangential part with the centripetal one; jerk
// sqrt((r (psi + w^3))^2 + (3 r w alpha + reserved)^2) <= j, the tangential
// jerk with the change of the centripetal acceleration, and across the path
// the normal jerk 3 r w alpha of turning while speeding up plus `reserved`,
// the jerk left to a motion towards or away from the centre (0 on the
// circle). The turning alone may take half the acceleration and a fifth of
// the jerk, the normal jerk half of what the reserve leaves. r > 0, limits
// > 0, 0 <= reserved < j.
inline Angular ForRadius(double v, double a, double j, double r, double reserved = 0.0) {
  const double omega = std::min({v / r, std::sqrt(0.5 * a / r), std::cbrt(0.2 * j / r)});
  const double centripetal = r * omega * omega;
  const double alpha =
      std::min(std::sqrt(a * a - centripetal * centripetal) / r, 0.5 * (j - reserved) / (3.0 * r * omega));
  const double across = 3.0 * r * omega * alpha + reserved;
  const double psi = (std::sqrt(j * j - across * across) - r * omega * omega * omega) / r;
  return {omega, alpha, psi};
}

}  // namespace arc_limits
