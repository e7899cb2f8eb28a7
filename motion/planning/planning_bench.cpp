/*
 * Times the conversions between Cartesian and cylinder coordinates, the circle through three
 * points and the position limit check of an arc, with one tilted arc as the common starting input.
 * The loops change one input slightly per pass, so that the compiler can't compute a result once
 * and reuse it, while the benchmark calls keep unused results from being dropped.
 */
#include <benchmark/benchmark.h>

#include <cmath>

#include "motion_engine/planning/rml_geometry.h"
#include "motion_engine/planning/rml_limits.h"

namespace {

// A tilted arc, as the arc processors convert it every sample.
const double kA[3] = {1, 0, 0.2}, kB[3] = {0.3, 0.9, 0.5}, kC[3] = {-1, 0.1, 0.9};

void BM_CartToCylinder3D(benchmark::State& state) {
  double pos[3] = {0.5, 0.7, 0.4};
  const double vel[3] = {0.1, -0.2, 0.3}, acc[3] = {1, 2, 3};
  double cp[3], cv[3], ca[3], centre[3];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RML_CartToCylinderCoordinates_BorderSpec(3, kA, kB, kC, pos, vel, acc, cp, cv, ca, centre));
    benchmark::ClobberMemory();
    pos[0] += 1e-9;
  }
}
BENCHMARK(BM_CartToCylinder3D);

void BM_CylinderToCart3D(benchmark::State& state) {
  double cp[3] = {0.3, 0.8, 0.1};
  const double cv[3] = {0.1, -0.2, 0.3}, ca[3] = {1, 2, 3};
  double pos[3], vel[3], acc[3], centre[3];
  for (auto _ : state) {
    benchmark::DoNotOptimize(RML_CylinderToCartCoordinates_BorderSpec(3, kA, kB, kC, cp, cv, ca, pos, vel, acc, centre));
    benchmark::ClobberMemory();
    cp[0] += 1e-9;
  }
}
BENCHMARK(BM_CylinderToCart3D);

void BM_CircleThroughThreePoints(benchmark::State& state) {
  double a[3] = {1, 0, 0.2};
  double centre[3], r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RML_ComputeCircleCenterAndRadius(3, a, kB, kC, centre, &r));
    benchmark::ClobberMemory();
    a[0] += 1e-9;
  }
}
BENCHMARK(BM_CircleThroughThreePoints);

void BM_ArcLimitCheck(benchmark::State& state) {
  const int dofs = static_cast<int>(state.range(0));
  const AxoPositionLimits limits[3] = {{1.5, -1.5}, {0.95, -1}, {0.85, -0.5}};
  double a[3] = {1, 0, 0.2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(RML_Limits_CheckCircular(static_cast<std::uint8_t>(dofs), a, kB, kC, limits));
    benchmark::ClobberMemory();
    // This step is a thousandth of the one used in the other loops: even a billion passes move the
    // start point by about 0.001, so the arc being checked stays practically the same.
    a[0] += 1e-12;
  }
}
BENCHMARK(BM_ArcLimitCheck)->Arg(2)->Arg(3);

}  // namespace
