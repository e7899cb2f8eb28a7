// The linear solver of the CSV cam tables' segments.
#include "fb/mc_slae_solve.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qel::math {

// Solves the dense square system on its own copies of a and b. The size checks come first, so the
// later loops may index without further tests. Elimination then brings a to upper triangular form,
// each step moving the largest remaining element onto the diagonal, and back substitution computes
// the values in column order. The recorded column order finally assigns them to the caller's
// unknowns.
MathUtilResult SlaeSolveGaussMethod(std::vector<std::vector<double>> a, std::vector<double> b,
                                    std::vector<double>& x) {
  const std::size_t n = a.size();
  if (n == 0 || b.empty() || x.empty()) return MathUtilResult::ZeroArraySize;
  if (b.size() != n || x.size() != n ||
      std::any_of(a.begin(), a.end(), [n](const std::vector<double>& row) { return row.size() != n; })) {
    return MathUtilResult::InvalidArgument;
  }
  // unknown[k]: the unknown that column k holds after the column exchanges.
  std::vector<std::size_t> unknown(n);
  std::iota(unknown.begin(), unknown.end(), std::size_t{0});
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivotRow = k, pivotColumn = k;
    for (std::size_t r = k; r < n; ++r) {
      for (std::size_t col = k; col < n; ++col) {
        if (std::fabs(a[r][col]) > std::fabs(a[pivotRow][pivotColumn])) {
          pivotRow = r;
          pivotColumn = col;
        }
      }
    }
    std::swap(a[k], a[pivotRow]);
    std::swap(b[k], b[pivotRow]);
    if (pivotColumn != k) {
      // Whole columns are exchanged, finished rows included, because back substitution still reads
      // those rows. If columns 0 and 2 change places, unknown becomes {2, 1, 0} and y[0] ends up
      // in x[2].
      for (std::vector<double>& row : a) std::swap(row[k], row[pivotColumn]);
      std::swap(unknown[k], unknown[pivotColumn]);
    }
    const double pivot = a[k][k];
    // A zero pivot leaves a zero block: the back substitution refuses it.
    if (pivot == 0.0) break;
    for (std::size_t r = k + 1; r < n; ++r) {
      if (a[r][k] == 0.0) continue;
      const double factor = -a[r][k] / pivot;
      for (std::size_t col = k; col < n; ++col) a[r][col] += factor * a[k][col];
      b[r] += factor * b[k];
    }
  }
  std::vector<double> y(n);
  for (std::size_t k = n; k-- > 0;) {
    if (a[k][k] == 0.0) return MathUtilResult::SolutionNotFound;
    double sum = b[k];
    for (std::size_t col = k + 1; col < n; ++col) sum -= a[k][col] * y[col];
    y[k] = sum / a[k][k];
    // Catches an overflowing division by a tiny pivot, and NaN or infinity from the input.
    if (!std::isfinite(y[k])) return MathUtilResult::SolutionNotFound;
  }
  for (std::size_t k = 0; k < n; ++k) x[unknown[k]] = y[k];
  return MathUtilResult::Ok;
}

}  // namespace qel::math
