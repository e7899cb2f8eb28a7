// Limits along a circle that keep a motion within linear limits.
#pragma once

#include <utility>

#include "motion_engine/api.h"
#include "motion_engine/planning/route_1d.h"

namespace qel::axo::math {

// Acceleration and jerk of a point on a circle of radius r turning at angular
// velocity omega, acceleration alpha and jerk zeta.
AXO_API double CalculateAccelerationTamrik(double r, double omega, double alpha);
AXO_API double CalculateJerkTamrik(double r, double omega, double alpha, double zeta);

// Largest acceleration and jerk of the route travelled along a circle of
// radius r, sampled at the piece starts. (0, 0) for an error or a route with
// fewer than two breakpoints.
AXO_API std::pair<double, double> CalculateMaxAccJerkBasedOnBuiltPolynoms(double r, double jerk_limit,
                                                                          AxoExpected<Route1D> route);

// Path limits on a circle of radius r from linear limits. 1207 when r or a
// limit is not a positive finite number; the error of the planned test turn
// when it cannot be planned.
AXO_API AxoExpected<Constraints> ConvertConstraintsLinearToCircular(Constraints linear, double r);

}  // namespace qel::axo::math
