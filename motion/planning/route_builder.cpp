/*
 * Plans jerk-limited motions of one axis to a target velocity or a target position and returns
 * them as routes. Each request is checked, copied into the builder's input record, run through a
 * generator, and its polynomials become the route. Position planning also uses velocity planning,
 * first to see whether the change of speed fits into the distance, then to reach a target speed
 * above the limit by joining an approach and a final ramp. The generators and their records are
 * members reused by every call, so one builder must not plan from two threads at once.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "curve_math/math_util.h"
#include "motion_engine/planning/rml_limits.h"
#include "motion_engine/planning/route_builder.h"

namespace qel::axo {
namespace {

using qel::math::compare_real;
using qel::math::MathUtilResult;
using qel::math::real_equals;
using qel::math::real_equals_zero;

constexpr double kTolerance = 1e-8;

// Zero gives 0, which matches neither direction; callers that accept a standing start or end test
// for zero separately.
double Sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// Distance the route's position covers from its start to its end.
double Travel(const Route1D& route) {
  // The result is signed: a route that runs backwards gives a negative distance. An empty route
  // counts as 0.
  if (route.position.empty()) return 0.0;
  return route.position.val(route.EndTime()).value_or(0.0) - route.position.val(0.0).value_or(0.0);
}

// Both generators' input records name the start the same way.
template <class Input>
void SetStart(Input* in, const Route1DState& start) {
  in->selection[0] = true;
  in->current_position[0] = start.position;
  in->current_velocity[0] = start.velocity;
  in->current_acceleration[0] = start.acceleration;
}

// Stops at the first failed append, which can leave the three functions with different lengths, so
// after false the first route must be discarded.
bool Join(Route1D* first, const Route1D& second) {
  return first->position.append(second.position) == MathUtilResult::Ok &&
         first->velocity.append(second.velocity) == MathUtilResult::Ok &&
         first->acceleration.append(second.acceleration) == MathUtilResult::Ok;
}

}  // namespace

Route1DProc::Route1DProc(double cycle_time)
    : cycle_time_(cycle_time),
      position_generator_(1, cycle_time, 0, 1.0),
      position_input_(1),
      position_output_(1),
      velocity_generator_(1, cycle_time, false, 1.0),
      velocity_input_(1),
      velocity_output_(1) {
  position_input_.min_sync_time = 0.0;
  position_input_.override_value = 1.0;
  velocity_input_.override_value = 1.0;
  position_flags_.sync_behaviour = rml::kSyncPhaseIfPossible;
  position_flags_.positional_limits_behaviour = 0;
  position_flags_.extremum_states = true;
  position_flags_.after_final_state = rml::kKeepTargetVelocity;
  position_flags_.further_flag = 1;
  position_flags_.keep_current_velocity_in_fallback = false;
  velocity_flags_.sync_behaviour = 0;
  velocity_flags_.positional_limits_behaviour = 0;
  velocity_flags_.extremum_states = false;
}

Route1DProc::~Route1DProc() = default;

// Neither target.position nor limits.max_velocity is used here. BuildRouteToPos depends on this
// when it asks for a ramp that ends above the velocity limit.
AxoExpected<Route1D> Route1DProc::BuildRouteToVel(const Route1DState& start, const Route1DState& target,
                                                  const Constraints& limits, unsigned int dof) {
  if (dof != 0) return AxoError(kRouteDofNotZero);
  // Equal velocities are not enough: with a start acceleration of 0.5 the speed would drift on, so
  // a route is still planned to bring the acceleration to zero.
  if (real_equals(start.velocity, target.velocity, kTolerance) && real_equals_zero(start.acceleration, kTolerance))
    return AxoError(kRouteAlreadyAtTarget);
  // The target acceleration is not handed to the generator, so a nonzero one is refused instead of
  // being silently dropped.
  if (!real_equals_zero(target.acceleration, kTolerance)) return AxoError(kRouteTargetAcceleration);

  SetStart(&velocity_input_, start);
  velocity_input_.target_velocity[0] = target.velocity;
  velocity_input_.max_acceleration[0] = limits.max_acceleration;
  velocity_input_.max_jerk[0] = limits.max_jerk;
  const std::int32_t result = velocity_generator_.GetNextStateOfMotion(velocity_input_, &velocity_output_,
                                                                       velocity_flags_);
  if (result < 0) return AxoError(RML_ErrorMappingFromReflexxesToQEL(result));
  return AxoExpected<Route1D>(std::in_place, velocity_generator_.GetPolynomials(0));
}

// Calls itself at most one level deep for a target speed above the limit, because each inner call
// gets a speed that its own limit allows.
AxoExpected<Route1D> Route1DProc::BuildRouteToPos(const Route1DState& start, const Route1DState& target,
                                                  const Constraints& limits, unsigned int dof) {
  if (dof != 0) return AxoError(kRouteDofNotZero);
  if (real_equals(start.position, target.position, kTolerance) &&
      real_equals(start.velocity, target.velocity, kTolerance) && real_equals_zero(start.acceleration, kTolerance))
    return AxoError(kRouteAlreadyAtTarget);
  if (!real_equals_zero(target.acceleration, kTolerance)) return AxoError(kRouteTargetAcceleration);

  // A target speed at the limit within the tolerance is planned at exactly the
  // limit, which the generator accepts.
  const double sign = Sign(target.velocity);
  // Turns a negative zero into a plain zero.
  double target_velocity = target.velocity == 0.0 ? 0.0 : target.velocity;
  // Compares the speed without its direction. With a limit of 1, a target velocity of -1.000000001
  // counts as equal and becomes -1.
  const int above_limit = compare_real(std::fabs(target_velocity), limits.max_velocity, kTolerance);
  if (above_limit == 0) target_velocity = sign * limits.max_velocity;

  Route1DState work{target.position, target_velocity, target.acceleration};
  if (real_equals(start.position, target.position, kTolerance)) {
    // Removes the tiny difference so that the generator sees no displacement; with no direction to
    // the target, the overshoot test below does not apply.
    work.position = start.position;
  } else {
    // When the velocity change alone already passes the target, no motion in
    // the target's direction can end there at the target velocity.
    const double d = work.position > start.position ? 1.0 : -1.0;
    const bool start_towards = real_equals_zero(start.velocity, kTolerance) || Sign(start.velocity) == d;
    const bool target_towards = real_equals_zero(work.velocity, kTolerance) || Sign(work.velocity) == d;
    // If either velocity points away from the target, the motion has to turn round and the ramp's
    // length decides nothing. Equal velocities are left out because BuildRouteToVel could answer
    // that the target is already reached, which would wrongly end this request.
    if (start_towards && target_towards && !real_equals(start.velocity, work.velocity, kTolerance)) {
      const auto ramp = BuildRouteToVel(start, work, limits, 0);
      if (!ramp) return AxoError(ramp.error());
      // From rest to speed 2 with acceleration 2 and jerk 10, the ramp takes about 1.2 and covers
      // about 1.2: a target 0.5 away is refused, one 3 away goes on.
      if (std::fabs(Travel(*ramp)) > std::fabs(work.position - start.position)) return AxoError(kRouteOvershoot);
    }
  }

  // Limits the generator refuses go to it as they are, for its own code.
  if (above_limit > 0 && limits.max_velocity > 0.0) {
    // Reach the limit speed where the remaining change from it to the target
    // velocity must begin, then make that change.
    const double limit_velocity = sign * limits.max_velocity;
    // Starts at the limit speed with zero acceleration, exactly the state in which the approach
    // ends, so velocity and acceleration meet at the join.
    const auto change = BuildRouteToVel({0.0, limit_velocity, 0.0}, {0.0, target_velocity, 0.0}, limits, 0);
    if (!change) return AxoError(change.error());
    // The sign matters for backward motion: with a target of -10 and a travel of -1.05, the
    // approach ends at -8.95.
    const double travel = Travel(*change);
    auto approach =
        BuildRouteToPos(start, {target.position - travel, limit_velocity, 0.0}, limits, 0);
    if (!approach) {
      // Only an overshoot has another way out; other errors would not be helped by a higher speed
      // limit and go back unchanged.
      if (approach.error() != kRouteOvershoot) return AxoError(approach.error());
      // The approach at the limit would pass its point: plan the whole motion
      // with the limit raised to the larger of both speeds.
      const Constraints raised{std::max(std::fabs(start.velocity), std::fabs(target.velocity)),
                               limits.max_acceleration, limits.max_jerk};
      // The raised limit is at least the target speed, so this call cannot come back to this
      // branch. Start speed 3, target speed 2 and limit 1 give a limit of 3.
      return BuildRouteToPos(start, target, raised, 0);
    }
    if (!Join(&*approach, *change)) return AxoError(kRouteJoinFailed);
    return approach;
  }

  // Uses the adjusted target in work, not the caller's, so the snapped position and velocity reach
  // the generator.
  SetStart(&position_input_, start);
  position_input_.target_position[0] = work.position;
  position_input_.target_velocity[0] = work.velocity;
  position_input_.max_velocity[0] = limits.max_velocity;
  position_input_.max_acceleration[0] = limits.max_acceleration;
  position_input_.max_jerk[0] = limits.max_jerk;
  const std::int32_t result =
      position_generator_.GetNextStateOfMotion(position_input_, &position_output_, position_flags_, true);
  // Negative results are errors and are translated; only after any other result are the
  // generator's polynomials read.
  if (result < 0) return AxoError(RML_ErrorMappingFromReflexxesToQEL(result));
  return AxoExpected<Route1D>(std::in_place, position_generator_.GetPolynomials(0));
}

}  // namespace qel::axo
