// One-dimensional function y(x) with its derivatives, calculus, offsets and roots.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "curve_math/math_util.h"

namespace qel::math {

class IFunction;
// A new function handed to the caller, who owns it.
using FunctionPtr = std::unique_ptr<IFunction>;

class QEL_MATH_API IFunction {
 public:
  virtual ~IFunction() = default;

  virtual Result<double> val(double x) const = 0;
  virtual Result<double> operator()(double x) const = 0;
  virtual Result<double> derivative_first_val(double x) const = 0;
  virtual Result<double> derivative_second_val(double x) const = 0;
  virtual Result<FunctionPtr> derivative() const = 0;
  // F with F' = f and F(a) = b.
  virtual Result<FunctionPtr> integral(double a, double b) const = 0;
  virtual Result<FunctionPtr> clone() const = 0;
  virtual Result<double> area(double a, double b) const = 0;
  virtual double hrz_offset() const = 0;
  virtual void hrz_offset(double x) = 0;
  virtual double vrt_offset() const = 0;
  virtual void vrt_offset(double y) = 0;
  virtual Result<std::vector<double>> roots(double a, double b) const = 0;
  virtual bool operator==(const IFunction& other) const = 0;
  virtual bool operator!=(const IFunction& other) const { return !(*this == other); }
  virtual std::string to_string() const = 0;

 protected:
  IFunction() = default;
  IFunction(const IFunction&) = default;
  IFunction& operator=(const IFunction&) = default;
};

// Writes to_string().
QEL_MATH_API std::ostream& operator<<(std::ostream& os, const IFunction& f);

}  // namespace qel::math
