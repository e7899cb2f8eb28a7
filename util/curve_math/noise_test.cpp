/*
 * Checks the noise generators by their statistics: zero scale, mean and deviation, range, the
 * two-sided cluster shape and repeatability. The generators draw from the global std::rand(), so
 * each test seeds it with std::srand() first and does not depend on the order in which the tests
 * run.
 */
#include "curve_math/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace qel::math {
namespace {

// Scaling by 0 may give -0.0, which EXPECT_EQ still counts as equal to 0.0.
TEST(Noise, ZeroScaleGivesZero) {
  std::srand(1);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(GetNoiseLinearDistribution(0), 0.0);
    EXPECT_EQ(GetNoiseNormalDistribution(0), 0.0);
  }
}

TEST(Noise, NormalMeanAndDeviation) {
  std::srand(12345);
  constexpr int n = 100000;
  double sum = 0;
  double sq = 0;
  for (int i = 0; i < n; ++i) {
    const double v = GetNoiseNormalDistribution(2);
    sum += v;
    sq += v * v;
  }
  const double mean = sum / n;
  const double sd = std::sqrt(sq / n - mean * mean);
  // Five standard errors: 2/sqrt(n) for the mean, about 2/sqrt(2n) for the deviation.
  EXPECT_NEAR(mean, 0.0, 5 * 2 / std::sqrt(n));
  EXPECT_NEAR(sd, 2.0, 5 * 2 / std::sqrt(2.0 * n));
}

TEST(Noise, LinearStaysInRangeAndCoversIt) {
  std::srand(7);
  double lo = 0;
  double hi = 0;
  for (int i = 0; i < 20000; ++i) {
    const double v = GetNoiseLinearDistribution(3);
    ASSERT_LE(std::fabs(v), 3.0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, -2.9);
  EXPECT_GT(hi, 2.9);
}

// Each draw lands near +5 or -5: fabs folds both clusters onto 5 for the distance check, and the
// sign alone tells them apart.
TEST(Noise, TestDistributionGivesTwoEqualClusters) {
  std::srand(99);
  constexpr int n = 20000;
  int upper = 0;
  for (int i = 0; i < n; ++i) {
    const double v = GetNoiseTestDistribution(5, 0.1);
    ASSERT_LT(std::fabs(std::fabs(v) - 5.0), 0.7) << v;  // 7 sigma
    if (v > 0) ++upper;
  }
  // Binomial(n, 1/2): five standard deviations.
  EXPECT_NEAR(upper, n / 2, 5 * std::sqrt(n / 4.0));
}

TEST(Noise, SeedRepeatsTheSequence) {
  std::vector<double> first;
  std::srand(424242);
  for (int i = 0; i < 50; ++i) first.push_back(GetNoiseTestDistribution(1, 0.5));
  std::srand(424242);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(GetNoiseTestDistribution(1, 0.5), first[i]);
}

}  // namespace
}  // namespace qel::math
