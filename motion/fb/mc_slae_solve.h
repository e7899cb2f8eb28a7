// A small linear solver for the CSV cam tables' quintic segments, beside
// their parser; internal to the motion library (the curve library has none).
#pragma once

#include <vector>

#include "curve_math/math_util.h"

namespace qel::math {

// Solves a * x = b by Gaussian elimination with full pivoting; x must hold n
// values and is written only on success. 6 a, b or x empty; 3 a not square or
// b, x of another size; 9 a solution value that is not finite (a singular
// system).
MathUtilResult SlaeSolveGaussMethod(std::vector<std::vector<double>> a, std::vector<double> b,
                                    std::vector<double>& x);

}  // namespace qel::math
