// Polynomial of degree at most 5 around a horizontal offset x0:
// f(x) = sum of c_i * (x - x0)^i.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "curve_math/ifunction.h"
#include "curve_math/static_vector.h"

namespace qel::math {

using Coefficients = StaticVector<double, 6u>;

class QEL_MATH_API Polynom : public IFunction {
 public:
  static constexpr std::size_t kMaxCoefficients = 6;

  // The constant 0 without coefficients.
  Polynom();
  // The constructors cannot report a code: more than six coefficients throw
  // std::invalid_argument rather than being cut short.
  Polynom(std::size_t n, double x0);
  Polynom(const std::vector<double>& c, double x0);
  // A null array with n > 0 also throws std::invalid_argument.
  Polynom(const double* c, std::size_t n, double x0);
  // The line through both points; the constant 0 when |x1 - x2| <= 1e-8.
  Polynom(double x1, double y1, double x2, double y2);
  Polynom(const Polynom&) = default;
  Polynom& operator=(const Polynom&) = default;
  ~Polynom() override;

  // Errors: 6 no coefficients, 3 more than six, 5 null array, 12 no memory.
  static Result<std::unique_ptr<Polynom>> create(const Coefficients& c, double x0);
  static Result<std::unique_ptr<Polynom>> create(const double* c, std::size_t n, double x0);
  static Result<std::unique_ptr<Polynom>> create(double x1, double y1, double x2, double y2);

  // 3 (and no change) when |x1 - x2| <= 1e-8.
  MathUtilResult set_line(double x1, double y1, double x2, double y2);
  // 6 without coefficients, 3 for more than six, 5 for a null array; no change then.
  MathUtilResult coeffs(const Coefficients& c);
  MathUtilResult coeffs(const double* c, std::size_t n);
  const Coefficients& coeffs() const { return c_; }

  Result<double> val(double x) const override;
  Result<double> operator()(double x) const override;
  Result<double> derivative_first_val(double x) const override;
  Result<double> derivative_second_val(double x) const override;
  // 2 for fewer than two coefficients.
  Result<FunctionPtr> derivative() const override;
  // 2 when the polynomial already has six coefficients (the result would need seven).
  Result<FunctionPtr> integral(double a, double b) const override;
  Result<FunctionPtr> clone() const override;
  // Signed integral over the interval, whatever the order of the bounds.
  Result<double> area(double a, double b) const override;
  double hrz_offset() const override;
  void hrz_offset(double x) override;
  double vrt_offset() const override;
  void vrt_offset(double y) override;
  // Real roots within [a, b] (1e-8), in the solver's order; 8 for no solver.
  Result<std::vector<double>> roots(double a, double b) const override;
  // Same count and exactly the same coefficients; x0 is not compared.
  bool operator==(const IFunction& other) const override;
  std::string to_string() const override;

  // c0 + c1*x + ... on coefficient arrays without offset.
  static double val(const std::array<double, 2>& c, double x);
  static double val(const std::array<double, 3>& c, double x);
  static double val(const std::array<double, 4>& c, double x);
  static double val(const std::array<double, 5>& c, double x);
  // Real roots of c0 + c1*x + ... = 0 (degree N - 1), roots polished to tol.
  static Result<StaticVector<double, 1u>> solve(const std::array<double, 2>& c, double tol);
  static Result<StaticVector<double, 2u>> solve(const std::array<double, 3>& c, double tol);
  static Result<StaticVector<double, 3u>> solve(const std::array<double, 4>& c, double tol);
  static Result<StaticVector<double, 4u>> solve(const std::array<double, 5>& c, double tol);

 private:
  Coefficients c_;
  double x0_ = 0.0;
};

}  // namespace qel::math
