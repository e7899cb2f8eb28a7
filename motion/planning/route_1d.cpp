/*
 * Turns the polynomial segments of a motion generator into three parallel piecewise functions, for
 * position, velocity and acceleration, and samples them by time. The constructor gives all three
 * the same durations, so a breakpoint index or a time means the same moment in each; IsValid and
 * EndTime rely on this by taking their count and end from position alone. Create checks the range
 * and reads the first state, and StateAtTime later reads the route through a stored pointer, so
 * the route must outlive the iterator and stay in place.
 */
#include <cmath>
#include <limits>

#include "motion_engine/planning/route_1d.h"

// The instance of the piecewise polynomial that routes are made of.
template class qel::math::MultiPolynomStatic<17>;

namespace qel::axo {
namespace {

using qel::math::MathUtilResult;
using qel::math::Polynom;

constexpr double kContinuityTolerance = 1e-8;

Polynom MakePiece(const double* a, std::size_t n) {
  Polynom p;
  p.coeffs(a, n);
  p.hrz_offset(0.0);
  return p;
}

// Value of piece k at x, whatever the breakpoint search would pick.
double PieceValue(const RouteFunction& f, std::uint32_t k, double x) { return f.piece(k).val(x).value_or(NAN); }

// Evaluates both neighbouring pieces at the shared breakpoint. k must be at least 1, because k - 1
// is unsigned and would wrap at 0.
bool ContinuousAt(const RouteFunction& f, std::uint32_t k) {
  if (k >= f.piece_count()) return false;
  const double t = f.breakpoint(k);
  return qel::math::real_equals(PieceValue(f, k - 1, t), PieceValue(f, k, t), kContinuityTolerance);
}

}  // namespace

Route1D::Route1D(const TypeIVRMLMath::MotionPolynomials& segments) {
  // A record claiming more segments than it holds is read no further than
  // its arrays.
  const int n = segments.valid_count < TypeIVRMLMath::MotionPolynomials::kMaxSegments
                    ? segments.valid_count
                    : TypeIVRMLMath::MotionPolynomials::kMaxSegments;
  // The last counted segment is never copied, so a record with one segment or none gives an empty
  // route.
  for (int k = 0; k + 1 < n; ++k) {
    // End times are cumulative, so a duration is a difference: end times 0.5, 0.5, 1.2 give a
    // first piece of 0.5, a second of 0 that is skipped, and a third that the loop does not reach.
    const double d = k == 0 ? segments.end_times[0] : segments.end_times[k] - segments.end_times[k - 1];
    if (!(d > 0.0) || !std::isfinite(d)) continue;
    // At most 13 segments: the pieces always fit.
    position.append_piece(MakePiece(segments.position[k].a, 4), 0.0, d);
    velocity.append_piece(MakePiece(segments.velocity[k].a, 3), 0.0, d);
    acceleration.append_piece(MakePiece(segments.acceleration[k].a, 2), 0.0, d);
  }
}

bool Route1D::IsValid() const {
  if (position.empty()) return false;
  const std::uint32_t count = position.breakpoint_count();
  // Only inner breakpoints are compared; a route of one piece has none and passes.
  for (std::uint32_t k = 1; k + 1 < count; ++k) {
    if (!ContinuousAt(position, k) || !ContinuousAt(velocity, k) || !ContinuousAt(acceleration, k)) return false;
  }
  return true;
}

double Route1D::EndTime() const {
  return position.empty() ? 0.0 : position.breakpoint(position.breakpoint_count() - 1);
}

namespace {

AxoExpected<Route1DState> StateOf(const Route1D& route, double t, AXO_Result code) {
  const auto p = route.position.val(t);
  const auto v = route.velocity.val(t);
  const auto a = route.acceleration.val(t);
  if (!p || !v || !a) return AxoError(code);
  return Route1DState{*p, *v, *a};
}

}  // namespace

AxoExpected<Route1D::Iterator> Route1D::Iterator::Create(Route1D& route, double step, double start_time) {
  const double end = route.EndTime();
  // The negated comparisons also reject NaN. A start exactly at the end is refused, too.
  if (route.position.empty() || !(step > 0.0) || !(start_time >= 0.0) || !(start_time < end))
    return AxoError(kRouteInvalidArgument);
  // A step too small to count in 32 bits saturates instead of wrapping.
  const double steps = std::trunc((end - start_time) / step);
  // The limit is tested before the cast, since converting an out-of-range double is undefined.
  // From 0.25 to 1.0 in steps of 0.5 the quotient 1.5 counts as 1 step.
  const std::uint32_t count = steps >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                    : static_cast<std::uint32_t>(steps);
  const auto state = StateOf(route, start_time, kRouteInvalidArgument);
  if (!state) return AxoError(state.error());
  return Iterator{&route, step, 0u, count, start_time, *state};
}

AxoExpected<Route1DState> Route1D::Iterator::StateAtTime(double offset, bool from_current_step) const {
  double t = start_time + offset;
  if (from_current_step) t = start_time + static_cast<double>(step_index) * step + offset;
  // Both ends of the route are allowed, and a negative offset may reach before start_time as long
  // as t stays at or above 0.
  if (!std::isfinite(t) || t < 0.0 || t > route->EndTime()) return AxoError(kRouteTimeOutside);
  return StateOf(*route, t, kRouteTimeOutside);
}

}  // namespace qel::axo
