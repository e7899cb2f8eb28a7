// Piecewise polynomial with room for N pieces, held in place without heap
// memory. Piece k is valid between breakpoints k and k+1 and is evaluated at
// the same absolute x (each piece carries its own horizontal offset). The
// function starts at x = 0.
#pragma once

#include <array>
#include <cstdint>

#include "curve_math/api.h"
#include "curve_math/math_util.h"
#include "curve_math/polynom.h"

namespace qel::math {

template <unsigned N>
class QEL_MATH_API MultiPolynomStatic {
 public:
  static constexpr unsigned kMaxPieces = N;
  static constexpr unsigned kMaxBreakpoints = N + 1;
  // Tolerance of the evaluation's bounds and breakpoint search.
  static constexpr double kTolerance = 1e-12;

  MultiPolynomStatic() = default;

  bool empty() const { return piece_count_ == 0; }
  std::uint32_t piece_count() const { return piece_count_; }
  std::uint32_t breakpoint_count() const { return breakpoint_count_; }
  // No bounds check: k below piece_count() / breakpoint_count().
  const Polynom& piece(std::uint32_t k) const { return pieces_[k]; }
  double breakpoint(std::uint32_t k) const { return breakpoints_[k]; }

  // Value at x. 11 for an empty function; 1 for x below 0 or above the last
  // breakpoint beyond the tolerance. At an interior breakpoint the piece on its
  // left is taken.
  Result<double> val(double x) const;

  // Adds `piece`, valid on [a, b] of its own argument, after the end of this
  // function: shifted to begin at the current end and lifted to the value
  // reached there (continuity in value only). Onto an empty function it goes as
  // it is, on the breakpoints a and b with horizontal offset 0.
  // 3 when a < 0 or a is not below b; 6 for a piece without coefficients; 1
  // when the function is full. Nothing changes on an error.
  MathUtilResult append_piece(const Polynom& piece, double a, double b);

  // Adds every piece of `other` in turn, as append_piece with its interval in
  // local time. 1 (and no change) when the result would not fit; 3 or 6 as
  // append_piece, keeping the pieces added before the failing one.
  MathUtilResult append(const MultiPolynomStatic& other);

 private:
  std::array<Polynom, N> pieces_{};
  std::uint32_t piece_count_ = 0;
  std::array<double, N + 1> breakpoints_{};
  std::uint32_t breakpoint_count_ = 0;
};

// Members are defined out of the class so that the instance a library
// carries keeps them visible.

template <unsigned N>
Result<double> MultiPolynomStatic<N>::val(double x) const {
  if (piece_count_ == 0) return Error(MathUtilResult::MultifunctionEmpty);
  const double end = breakpoints_[breakpoint_count_ - 1];
  // NaN compares as below 0 and is refused here.
  if (compare_real(x, 0.0, kTolerance) < 0 || compare_real(x, end, kTolerance) > 0)
    return Error(MathUtilResult::ArgumentOutOfRange);
  std::uint32_t k = 0;
  if (compare_real(x, end, kTolerance) == 0) {
    k = piece_count_ - 1;
  } else if (compare_real(x, 0.0, kTolerance) != 0) {
    while (k + 1 < piece_count_ && x > breakpoints_[k + 1]) ++k;
  }
  return pieces_[k].val(x);
}

template <unsigned N>
MathUtilResult MultiPolynomStatic<N>::append_piece(const Polynom& piece, double a, double b) {
  if (!(a >= 0.0) || !(a < b)) return MathUtilResult::InvalidArgument;
  if (piece.coeffs().empty()) return MathUtilResult::ZeroArraySize;
  const std::uint32_t new_breakpoints = piece_count_ == 0 ? 2 : 1;
  if (piece_count_ + 1 > N || breakpoint_count_ + new_breakpoints > N + 1) return MathUtilResult::ArgumentOutOfRange;

  Polynom added(piece);
  added.hrz_offset(0.0);
  if (piece_count_ == 0) {
    breakpoints_[0] = a;
    breakpoints_[1] = b;
    breakpoint_count_ = 2;
  } else {
    const double e = breakpoints_[breakpoint_count_ - 1];
    // The value at the end is the last piece's, as the evaluation takes it.
    const double p = pieces_[piece_count_ - 1].val(e).value_or(0.0);
    const double v = added.val(a).value_or(0.0);
    added.hrz_offset(added.hrz_offset() - (a - e));
    added.vrt_offset(added.vrt_offset() - (v - p));
    breakpoints_[breakpoint_count_++] = e + (b - a);
  }
  pieces_[piece_count_++] = added;
  return MathUtilResult::Ok;
}

template <unsigned N>
MathUtilResult MultiPolynomStatic<N>::append(const MultiPolynomStatic& other) {
  // Counts taken first: `other` may be this very function.
  const std::uint32_t pieces = other.piece_count_;
  const std::uint32_t needed_breakpoints = piece_count_ == 0 && pieces > 0 ? pieces + 1 : pieces;
  if (piece_count_ + pieces > N || breakpoint_count_ + needed_breakpoints > N + 1)
    return MathUtilResult::ArgumentOutOfRange;
  for (std::uint32_t j = 0; j < pieces; ++j) {
    const Polynom& piece = other.pieces_[j];
    const double h = piece.hrz_offset();
    const MathUtilResult r = append_piece(piece, other.breakpoints_[j] - h, other.breakpoints_[j + 1] - h);
    if (r != MathUtilResult::Ok) return r;
  }
  return MathUtilResult::Ok;
}

}  // namespace qel::math
