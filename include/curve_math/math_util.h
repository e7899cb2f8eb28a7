// Result codes, value-or-error results, real comparisons, vector and angle
// helpers and a Newton-Raphson root finder of libcurve_math.
#pragma once

#include <cmath>
#include <cstdint>

#include "curve_math/api.h"
#include "nonstd/expected.hpp"

// Plain vector record shared with the motion core.
struct QelVector3R {
  double x;
  double y;
  double z;
};
static_assert(sizeof(QelVector3R) == 24, "QelVector3R is three 64-bit reals");

namespace qel::math {

enum class MathUtilResult : std::uint32_t {
  Ok = 0,
  ArgumentOutOfRange = 1,
  InvalidPolynomDegree = 2,
  InvalidArgument = 3,
  ValueEqualsZero = 4,
  NullPointer = 5,
  ZeroArraySize = 6,
  NotImplemented = 8,
  SolutionNotFound = 9,
  NegativeNumber = 10,
  MultifunctionEmpty = 11,
  AllocationFailed = 12,
  // Codes without a text of their own ("Unknown error").
  DegeneratePoints = 13,
  NotFlat = 18,
  NoConvergence = 21,
};

// Either a value or the code of what went wrong; reading the value of an
// error throws nonstd::bad_expected_access<MathUtilResult>.
template <class T>
using Result = nonstd::expected<T, MathUtilResult>;

inline nonstd::unexpected<MathUtilResult> Error(MathUtilResult code) {
  return nonstd::unexpected<MathUtilResult>(code);
}

QEL_MATH_API const char* result_description(MathUtilResult code);

// 0 when |a - b| <= eps, else 1 when a > b, else -1.
QEL_MATH_API int compare_real(double a, double b, double eps);
QEL_MATH_API bool real_equals(double a, double b, double eps);
QEL_MATH_API int compare_real_zero(double a, double eps);
QEL_MATH_API bool real_equals_zero(double a, double eps);

QEL_MATH_API bool QelVector3R_equals(const QelVector3R& u, const QelVector3R& v, double eps);
QEL_MATH_API bool QelVector3R_equals_zero(const QelVector3R& u, double eps);
QEL_MATH_API bool QelVector3R_collinear(const QelVector3R& u, const QelVector3R& v, double eps);
QEL_MATH_API bool QelVector3R_codirect(const QelVector3R& u, const QelVector3R& v, double eps);
QEL_MATH_API double QelVector3R_length(const QelVector3R& u);
QEL_MATH_API double QelVector3R_scalar_product(const QelVector3R& u, const QelVector3R& v);
QEL_MATH_API QelVector3R QelVector3R_vector_product(const QelVector3R& u, const QelVector3R& v);
QEL_MATH_API double QelVector3R_angle_between(const QelVector3R& u, const QelVector3R& v);
QEL_MATH_API QelVector3R QelVector3R_add(const QelVector3R& u, const QelVector3R& v);
QEL_MATH_API QelVector3R QelVector3R_subtract(const QelVector3R& u, const QelVector3R& v);

// Counter-clockwise angle from a to b for angles in [0, 2*pi).
QEL_MATH_API double AngleDiff(double a, double b);
// Brings x into (-2*pi, 2*pi) keeping its sign; non-finite x comes back unchanged.
QEL_MATH_API double AngleModule(double x);
QEL_MATH_API double DegreesToRad(double x);
QEL_MATH_API double RadToDegrees(double x);
// Multiples of eps towards zero (Floor) or strictly away from zero (Ceil).
// a comes back unchanged when it is zero, subnormal or not finite; NaN when
// eps is zero, subnormal or not finite.
QEL_MATH_API double FloorToEps(double a, double eps);
QEL_MATH_API double CeilToEps(double a, double eps);

// Rotation direction of an arc.
enum class Rot : std::uint32_t { Clockwise = 0, CounterClockwise = 1 };
QEL_MATH_API Rot InverseRot(Rot rot);

// At most n Newton steps from x0. A slope below 1e-8 gives SolutionNotFound;
// a step smaller than eps returns the new x; n steps without that give
// NoConvergence.
template <class F, class DF>
Result<double> FindRootNewtonRaphson(F&& f, DF&& df, double x0, double eps, unsigned n) {
  double x = x0;
  for (unsigned i = 0; i < n; ++i) {
    const double slope = df(x);
    if (std::fabs(slope) < 1e-8) return Error(MathUtilResult::SolutionNotFound);
    const double next = x - f(x) / slope;
    if (std::fabs(next - x) < eps) return next;
    x = next;
  }
  return Error(MathUtilResult::NoConvergence);
}

}  // namespace qel::math
