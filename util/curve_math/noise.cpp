#include "curve_math/noise.h"

#include <cmath>
#include <cstdlib>

namespace qel::math {
namespace {

// Uniform in [-1, 1] from one rand(); computed in floating point because
// 2 * rand() overflows an int.
double uniform() { return 2.0 * static_cast<double>(std::rand()) / 2147483647.0 - 1.0; }

// Polar method: a point in the unit disc (not its centre) and its factor.
double polar_sample(double sigma) {
  double u = 0.0;
  double s = 0.0;
  do {
    u = uniform();
    const double v = uniform();
    s = u * u + v * v;
  } while (s > 1.0 || s == 0.0);
  return u * sigma * std::sqrt(-2.0 * std::log(s) / s);
}

}  // namespace

double GetNoiseNormalDistribution(double sigma) { return polar_sample(sigma); }

double GetNoiseLinearDistribution(double amplitude) { return uniform() * amplitude; }

double GetNoiseTestDistribution(double offset, double sigma) {
  const double value = polar_sample(sigma);
  return uniform() > 0.0 ? offset + value : value - offset;
}

}  // namespace qel::math
