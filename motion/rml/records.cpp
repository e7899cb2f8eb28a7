/*
 * Sets up, copies and validates the records that carry motion requests and results. Both
 * ValidityCode methods go from cheap and general to specific: vector sizes and finiteness first,
 * then the override, then the limits of each selected DOF, and the first failure decides the
 * returned code, with 0 for acceptable input. The later steps rely on the earlier ones, so their
 * order matters. Output records own an array with one polynomial set per DOF, which is why copying
 * them is written by hand.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "motion_engine/rml/rml_records.h"

namespace rml {

// The flag record is handed between libraries by value: its layout is fixed.
static_assert(sizeof(RMLPositionFlags) == 16);
// The size alone would not notice two fields changing places, so each offset is pinned as well.
static_assert(offsetof(RMLPositionFlags, sync_behaviour) == 0);
static_assert(offsetof(RMLPositionFlags, positional_limits_behaviour) == 1);
static_assert(offsetof(RMLPositionFlags, extremum_states) == 2);
static_assert(offsetof(RMLPositionFlags, after_final_state) == 4);
static_assert(offsetof(RMLPositionFlags, further_flag) == 8);
static_assert(offsetof(RMLPositionFlags, keep_current_velocity_in_fallback) == 12);
static_assert(sizeof(RMLVelocityFlags) == 3);

namespace {

// NaN compares false and infinity exceeds the largest finite value: with
// `&` the checks of all values run side by side instead of a branch (or a
// chain of additions) each.
bool Finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// Every vector has n elements and every element is finite (folded out per
// vector: no table of vectors to walk).
template <typename... Vectors>
bool FitAndFinite(unsigned n, const RMLBoolVector& selection, const Vectors&... v) {
  // The sizes must match before the loop below indexes anything, or a shorter vector would be read
  // past its end.
  if (!((selection.GetVecDim() == n) & ... & (v.GetVecDim() == n))) return false;
  // Unselected DOFs are covered too: a single NaN in one of them refuses the whole input.
  for (unsigned i = 0; i < n; ++i)
    if (!(true & ... & Finite(v[i]))) return false;
  return true;
}

// The largest magnitude, in a tree of pairs rather than one chain.
double Largest(double a) { return std::fabs(a); }
// Takes two values per step and ends on the one-value overload, so the number of arguments must be
// odd; an even number does not compile.
template <typename... Rest>
double Largest(double a, double b, Rest... rest) {
  return std::max(std::max(std::fabs(a), std::fabs(b)), Largest(rest...));
}

int CheckOverride(double value) {
  // Both ends of the range are accepted.
  if (!(value >= 0.0 && value <= 100.0)) return kErrorOverrideOutOfRange;
  return 0;
}

// Limits above 0 and the ratio of the largest magnitude to the smallest limit.
// Every value is finite when this runs, so no comparison meets a NaN.
int CheckDof(bool with_velocity, double vmax, double vtarget, double amax, double jmax, double largest_magnitude) {
  if (!(amax > 0.0)) return kErrorMaxAcceleration;
  if (!(jmax > 0.0)) return kErrorMaxJerk;
  double smallest = std::min(amax, jmax);
  // Velocity mode passes false here, and its placeholder zeros for vmax and vtarget are then never
  // looked at.
  if (with_velocity) {
    if (!(vmax > 0.0)) return kErrorMaxVelocity;
    // A target exactly at the limit passes, in either direction.
    if (std::fabs(vtarget) > vmax) return kErrorTargetVelocity;
    smallest = std::min(smallest, vmax);
  }
  // The divisor is above 0 thanks to the checks before it. With limits 2, 4 and 10 and a position
  // of -500, the ratio is 500 / 2 = 250.
  if (largest_magnitude / smallest > kMaxValueRatio) return kErrorValueRange;
  return 0;
}

}  // namespace

RMLPositionInputParameters::RMLPositionInputParameters(unsigned n)
    : dofs(n),
      min_sync_time(0.0),
      override_value(1.0),
      selection(n),
      current_position(n),
      current_velocity(n),
      current_acceleration(n),
      max_acceleration(n),
      max_jerk(n),
      target_velocity(n),
      max_position(n),
      min_position(n),
      max_velocity(n),
      target_position(n),
      alternative_target_velocity(n) {}

int RMLPositionInputParameters::ValidityCode() const {
  if (!(Finite(min_sync_time) & Finite(override_value)) ||
      !FitAndFinite(dofs, selection, current_position, current_velocity, current_acceleration, max_acceleration,
                    max_jerk, target_velocity, max_position, min_position, max_velocity, target_position,
                    alternative_target_velocity))
    return kErrorValueRange;
  if (const int code = CheckOverride(override_value)) return code;
  if (min_sync_time > kMaxTime) return kErrorValueRange;
  for (unsigned i = 0; i < dofs; ++i) {
    // An unselected DOF may hold zero or negative limits, as only its finiteness counts.
    if (!selection[i]) continue;
    // The target velocity is left out because CheckDof already holds it within max_velocity, which
    // is in the list.
    const double largest = Largest(max_velocity[i], max_acceleration[i], max_jerk[i], current_position[i],
                                   target_position[i], current_velocity[i], current_acceleration[i]);
    if (const int code = CheckDof(true, max_velocity[i], target_velocity[i], max_acceleration[i], max_jerk[i], largest))
      return code;
  }
  return 0;
}

RMLPositionOutputParameters::RMLPositionOutputParameters(unsigned n)
    : dofs(n),
      greatest_time_dof(0),
      new_position(n),
      new_velocity(n),
      new_acceleration(n),
      min_extremum_position(n),
      max_extremum_position(n),
      execution_times(n),
      new_calculation(false),
      polynomials(new TypeIVRMLMath::MotionPolynomials[n]()) {}

// Delegating first allocates an array of the right size, so the assignment finds equal dofs and
// only copies.
RMLPositionOutputParameters::RMLPositionOutputParameters(const RMLPositionOutputParameters& other)
    : RMLPositionOutputParameters(other.dofs) {
  *this = other;
}

RMLPositionOutputParameters& RMLPositionOutputParameters::operator=(const RMLPositionOutputParameters& other) {
  // std::copy does not allow a destination that starts inside its source range, as it would here.
  if (this == &other) return *this;
  // This comparison needs the old dofs, so it must come before the next assignment; otherwise a
  // larger source would be copied past the end of the old array.
  if (dofs != other.dofs) polynomials.reset(new TypeIVRMLMath::MotionPolynomials[other.dofs]());
  dofs = other.dofs;
  greatest_time_dof = other.greatest_time_dof;
  new_position = other.new_position;
  new_velocity = other.new_velocity;
  new_acceleration = other.new_acceleration;
  min_extremum_position = other.min_extremum_position;
  max_extremum_position = other.max_extremum_position;
  execution_times = other.execution_times;
  new_calculation = other.new_calculation;
  // Copies the elements, so the two records never share an array.
  std::copy(other.polynomials.get(), other.polynomials.get() + dofs, polynomials.get());
  return *this;
}

RMLPositionOutputParameters::~RMLPositionOutputParameters() = default;

RMLVelocityInputParameters::RMLVelocityInputParameters(unsigned n)
    : dofs(n),
      override_value(1.0),
      selection(n),
      current_position(n),
      current_velocity(n),
      current_acceleration(n),
      target_velocity(n),
      max_acceleration(n),
      max_jerk(n) {}

int RMLVelocityInputParameters::ValidityCode() const {
  if (!Finite(override_value) || !FitAndFinite(dofs, selection, current_position, current_velocity,
                                               current_acceleration, target_velocity, max_acceleration, max_jerk))
    return kErrorValueRange;
  if (const int code = CheckOverride(override_value)) return code;
  for (unsigned i = 0; i < dofs; ++i) {
    if (!selection[i]) continue;
    // There is no velocity limit in this mode, so the ratio is taken against the smaller of
    // acceleration and jerk limits.
    const double largest = Largest(max_acceleration[i], max_jerk[i], current_position[i], current_velocity[i],
                                   current_acceleration[i]);
    if (const int code = CheckDof(false, 0.0, 0.0, max_acceleration[i], max_jerk[i], largest)) return code;
  }
  return 0;
}

// The base sizes everything shared with position mode, including the polynomials.
RMLVelocityOutputParameters::RMLVelocityOutputParameters(unsigned n)
    : RMLPositionOutputParameters(n), target_reached_position(n) {}

}  // namespace rml
