/*
 * Small numeric helpers for the curve code: comparison with a tolerance, vector arithmetic, angle
 * wrapping and rounding to a step. The scalar tests all go through compare_real, and the vector
 * tests build on them component by component, so a change there reaches every equality, zero and
 * collinearity check here. The functions keep no state and report bad numbers through their return
 * value, such as NaN.
 */
#include "curve_math/math_util.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace qel::math {
namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
}  // namespace

// The texts are string literals, so callers must not free them. A code without its own case gets
// the default text.
const char* result_description(MathUtilResult code) {
  switch (code) {
    case MathUtilResult::Ok: return "OK";
    case MathUtilResult::ArgumentOutOfRange: return "Argument out of range";
    case MathUtilResult::InvalidPolynomDegree: return "Invalid polynom degree";
    case MathUtilResult::InvalidArgument: return "Invalid argument";
    case MathUtilResult::ValueEqualsZero: return "Value equals zero";
    case MathUtilResult::NullPointer: return "Null pointer";
    case MathUtilResult::ZeroArraySize: return "Zero array size";
    case MathUtilResult::NotImplemented: return "Not implemented";
    case MathUtilResult::SolutionNotFound: return "Solution not found";
    case MathUtilResult::NegativeNumber: return "Negative number";
    case MathUtilResult::MultifunctionEmpty: return "Multifunction is empty";
    case MathUtilResult::AllocationFailed: return "Allocation failed";
    default: return "Unknown error";
  }
}

// The tolerance is absolute and inclusive. Equality within eps does not chain: with eps = 1, 0
// equals 0.8 and 0.8 equals 1.6, but 0 is less than 1.6, so this is no ordering for a sort.
int compare_real(double a, double b, double eps) {
  if (std::fabs(a - b) <= eps) return 0;
  return a > b ? 1 : -1;
}

bool real_equals(double a, double b, double eps) { return compare_real(a, b, eps) == 0; }
int compare_real_zero(double a, double eps) { return compare_real(a, 0.0, eps); }
bool real_equals_zero(double a, double eps) { return compare_real(a, 0.0, eps) == 0; }

bool QelVector3R_equals(const QelVector3R& u, const QelVector3R& v, double eps) {
  return real_equals(u.x, v.x, eps) && real_equals(u.y, v.y, eps) && real_equals(u.z, v.z, eps);
}

bool QelVector3R_equals_zero(const QelVector3R& u, double eps) {
  return real_equals_zero(u.x, eps) && real_equals_zero(u.y, eps) && real_equals_zero(u.z, eps);
}

// eps limits the components of the cross product, which grow with both lengths, so it is not an
// angle.
bool QelVector3R_collinear(const QelVector3R& u, const QelVector3R& v, double eps) {
  return QelVector3R_equals_zero(QelVector3R_vector_product(u, v), eps);
}

// The strict comparison also rules out a zero vector, whose scalar product is 0.
bool QelVector3R_codirect(const QelVector3R& u, const QelVector3R& v, double eps) {
  return QelVector3R_collinear(u, v, eps) && QelVector3R_scalar_product(u, v) > 0.0;
}

double QelVector3R_length(const QelVector3R& u) { return std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z); }

double QelVector3R_scalar_product(const QelVector3R& u, const QelVector3R& v) {
  return u.x * v.x + u.y * v.y + u.z * v.z;
}

QelVector3R QelVector3R_vector_product(const QelVector3R& u, const QelVector3R& v) {
  return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

double QelVector3R_angle_between(const QelVector3R& u, const QelVector3R& v) {
  return std::acos(QelVector3R_scalar_product(u, v) / (QelVector3R_length(u) * QelVector3R_length(v)));
}

QelVector3R QelVector3R_add(const QelVector3R& u, const QelVector3R& v) {
  return {u.x + v.x, u.y + v.y, u.z + v.z};
}

QelVector3R QelVector3R_subtract(const QelVector3R& u, const QelVector3R& v) {
  return {u.x - v.x, u.y - v.y, u.z - v.z};
}

// Gives the counter-clockwise turn from a to b, for angles within one turn: from 3*pi/2 to pi/2, d
// is -pi and the result is pi. Equal angles give 0, not a full turn.
double AngleDiff(double a, double b) {
  const double d = b - a;
  return d >= 0.0 ? d : kTwoPi - std::fabs(d);
}

// The result lies strictly between -2*pi and 2*pi, and negative angles stay negative: -5*pi/2
// becomes -pi/2.
double AngleModule(double x) {
  // fmod instead of repeated subtraction: bounded for huge inputs, and the
  // same sign rule (the remainder keeps the sign of x).
  if (!std::isfinite(x)) return x;
  if (x >= kTwoPi || x <= -kTwoPi) return std::fmod(x, kTwoPi);
  return x;
}

double DegreesToRad(double x) { return x * std::numbers::pi / 180.0; }
double RadToDegrees(double x) { return x * 180.0 / std::numbers::pi; }

// Rounds towards zero: with eps = 0.5, 2.7 gives 2.5 and -2.7 gives -2.5. Zero, infinite and NaN
// values of a come back unchanged, before eps is looked at.
double FloorToEps(double a, double eps) {
  if (!std::isnormal(a)) return a;
  if (!std::isnormal(eps)) return std::numeric_limits<double>::quiet_NaN();
  return std::trunc(a / eps) * eps;
}

double CeilToEps(double a, double eps) {
  if (!std::isnormal(a)) return a;
  if (!std::isnormal(eps)) return std::numeric_limits<double>::quiet_NaN();
  const double steps = std::trunc(a / eps);
  // The sign must come from a, because steps is zero when a is smaller than eps: with eps = 0.5,
  // 0.2 goes to 0.5 and -0.2 to -0.5.
  return (a > 0.0 ? steps + 1.0 : steps - 1.0) * eps;
}

Rot InverseRot(Rot rot) { return rot == Rot::Clockwise ? Rot::CounterClockwise : Rot::Clockwise; }

}  // namespace qel::math
