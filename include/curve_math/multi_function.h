// Piecewise function: consecutive owned pieces between strictly increasing breakpoints.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "curve_math/ifunction.h"

namespace qel::math {

class QEL_MATH_API MultiFunction : public IFunction {
 public:
  using Pieces = std::vector<FunctionPtr>;

  MultiFunction();
  // The constructors cannot report a code, so pieces and breakpoints that
  // break the invariant (breakpoints = pieces + 1, at least two, finite and
  // strictly increasing, no null piece; or both empty) throw std::invalid_argument.
  MultiFunction(Pieces pieces, std::vector<double> breakpoints);
  // Straight lines between consecutive points; xs and ys of one size and
  // finite (else std::invalid_argument).
  MultiFunction(const std::vector<double>& xs, const std::vector<double>& ys);
  MultiFunction(const MultiFunction&) = delete;
  MultiFunction& operator=(const MultiFunction&) = delete;
  ~MultiFunction() override;

  // 3 for bad sizes, breakpoints that are not finite and strictly increasing
  // or values that are not finite; 5 for a null piece, 12 without memory.
  static Result<std::unique_ptr<MultiFunction>> create(Pieces pieces, std::vector<double> breakpoints);
  static Result<std::unique_ptr<MultiFunction>> create(const std::vector<double>& xs,
                                                       const std::vector<double>& ys);
  // At least two values, each strictly below the next (infinities pass here).
  static bool check_points(const std::vector<double>& v);

  // Takes the piece and adds its range [a, b] at the end of the curve, moved
  // so that the curve continues in x and y. 5 null piece; 3 when a >= b, when
  // a, b, the new last breakpoint or the move are not finite, or when the new
  // breakpoint would not lie beyond the last one (a piece too short for the
  // curve's scale); the piece's error when it has no value at a, the curve's
  // when it has none at its end. On an error the curve is unchanged and the
  // piece is released.
  MathUtilResult append_move(FunctionPtr piece, double a, double b);
  // The same with a clone; the caller keeps its piece.
  MathUtilResult append(const IFunction* piece, double a, double b);
  MathUtilResult append(const Pieces& pieces, const std::vector<double>& breakpoints);
  MathUtilResult append(const MultiFunction& other);
  // 3 for a coordinate that is not finite or |x1 - x2| <= 1e-8.
  MathUtilResult append(double x1, double y1, double x2, double y2);
  MathUtilResult append(const std::vector<double>& xs, const std::vector<double>& ys);
  void clear();

  const Pieces& pieces() const { return pieces_; }
  const std::vector<double>& breakpoints() const { return breakpoints_; }
  bool empty() const { return breakpoints_.empty(); }

  // Piece for x: the first and last breakpoints take 1e-12 of tolerance; an
  // inner breakpoint belongs to the piece on its left.
  Result<std::size_t> interval_idx(double x) const;

  Result<double> val(double x) const override;
  Result<double> operator()(double x) const override;
  Result<double> derivative_first_val(double x) const override;
  Result<double> derivative_second_val(double x) const override;
  // Each piece's derivative on the piece's own breakpoints. derivative and
  // clone give 3 when hrz_offset has merged or overflowed the breakpoints.
  Result<FunctionPtr> derivative() const override;
  // A piece with no value where the next one starts gives its error.
  Result<FunctionPtr> integral(double a, double b) const override;
  Result<FunctionPtr> clone() const override;
  // 3 when a >= b, 11 empty, 1 for bounds outside the breakpoints.
  Result<double> area(double a, double b) const override;
  double hrz_offset() const override;
  void hrz_offset(double x) override;
  double vrt_offset() const override;
  void vrt_offset(double y) override;
  Result<std::vector<double>> roots(double a, double b) const override;
  // Never equal when this one is empty.
  bool operator==(const IFunction& other) const override;
  std::string to_string() const override;
  virtual Result<std::vector<double>> roots() const;

  // Value of the last piece at the last breakpoint; an error is thrown as
  // nonstd::bad_expected_access<MathUtilResult>.
  double back() const;

 private:
  Pieces pieces_;
  std::vector<double> breakpoints_;
};

}  // namespace qel::math
