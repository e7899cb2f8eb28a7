// Noise values drawn from the process-wide rand() generator; no state of their own.
#pragma once

#include "curve_math/api.h"

namespace qel::math {

// Normal, mean 0 and standard deviation sigma.
QEL_MATH_API double GetNoiseNormalDistribution(double sigma);
// Uniform in [-amplitude, amplitude].
QEL_MATH_API double GetNoiseLinearDistribution(double amplitude);
// Normal with standard deviation sigma around +offset or -offset, each half the time.
QEL_MATH_API double GetNoiseTestDistribution(double offset, double sigma);

}  // namespace qel::math
