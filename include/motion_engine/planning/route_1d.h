// One-dimensional routes: the planned motion of one coordinate over time as
// position, velocity and acceleration pieces on one time axis from 0.
#pragma once

#include <cstdint>

#include "curve_math/multi_polynom_static.h"
#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/rml/rml_polynomials.h"
#include "nonstd/expected.hpp"

namespace qel::axo {

// Either a value or the motion core's code of what went wrong.
template <class T>
using AxoExpected = nonstd::expected<T, AXO_Result>;

inline nonstd::unexpected<AXO_Result> AxoError(AXO_Result code) { return nonstd::unexpected<AXO_Result>(code); }

// Result codes of routes and the route builder.
inline constexpr AXO_Result kRouteDofNotZero = 309;
inline constexpr AXO_Result kRouteInvalidArgument = 1207;
inline constexpr AXO_Result kRouteTimeOutside = 1305;
inline constexpr AXO_Result kRouteAlreadyAtTarget = 1306;
inline constexpr AXO_Result kRouteOvershoot = 1308;
inline constexpr AXO_Result kRouteTargetAcceleration = 1311;
inline constexpr AXO_Result kRouteJoinFailed = 1317;

struct Route1DState {
  double position;
  double velocity;
  double acceleration;
};
static_assert(sizeof(Route1DState) == 24);

// Limits of a motion, all positive magnitudes.
struct Constraints {
  double max_velocity;
  double max_acceleration;
  double max_jerk;
};
static_assert(sizeof(Constraints) == 24);

using RouteFunction = qel::math::MultiPolynomStatic<17>;

class AXO_API Route1D {
 public:
  class Iterator;

  // An empty route.
  Route1D() = default;
  // The generator's segments 0 to n - 2 of one degree of freedom on one time
  // axis; segments of no duration are left out and each segment starts at the
  // values the one before it reached.
  explicit Route1D(const TypeIVRMLMath::MotionPolynomials& segments);

  // True when the route has pieces and position, velocity and acceleration
  // are continuous (1e-8) at every interior breakpoint.
  bool IsValid() const;
  // Last breakpoint of the position (0 for an empty route).
  double EndTime() const;

  RouteFunction position;      // cubic pieces
  RouteFunction velocity;      // quadratic pieces
  RouteFunction acceleration;  // linear pieces
};

class AXO_API Route1D::Iterator {
 public:
  // 1207 for step <= 0, start_time < 0 or start_time not before the end.
  static AxoExpected<Iterator> Create(Route1D& route, double step, double start_time);

  // State at start_time + offset (plus step_index steps when
  // from_current_step); 1305 before 0, after the end or not finite.
  AxoExpected<Route1DState> StateAtTime(double offset, bool from_current_step) const;

  const Route1D* route;
  double step;
  std::uint32_t step_index;
  std::uint32_t step_count;
  double start_time;
  Route1DState start_state;
};

}  // namespace qel::axo
