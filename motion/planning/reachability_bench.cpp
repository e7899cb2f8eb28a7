#include <benchmark/benchmark.h>

#include "motion_engine/planning/rml_reachability.h"

namespace {

// A 3-DOF line from rest, planned and judged as the look-ahead does.
void BM_LinearReachability(benchmark::State& state) {
  tagAxoReflexxesHelper set{};
  if (RML_CreateReflexxesHelper(&set, 0.001) != 0) {
    state.SkipWithError("no generator set");
    return;
  }
  double target[3] = {3, 4, 1};
  const double zero[3] = {0, 0, 0}, vT[3] = {0.1, 0.1, 0};
  const AxoConstraints limits{1, 2, 5};
  for (auto _ : state) {
    benchmark::DoNotOptimize(RML_IsLinearTrajectoryReacheable(&set, 3, zero, zero, zero, target, vT, &limits, 0.01));
    target[2] += 1e-9;
  }
  RML_FreeReflexxesHelper(&set);
}
BENCHMARK(BM_LinearReachability);

// The overshoot test on a planned record.
void BM_OvershootTest(benchmark::State& state) {
  tagAxoReflexxesHelper set{};
  if (RML_CreateReflexxesHelper(&set, 0.001) != 0) {
    state.SkipWithError("no generator set");
    return;
  }
  const double zero[3] = {0, 0, 0}, target[3] = {3, 4, 1};
  const AxoConstraints limits{1, 2, 5};
  RML_IsLinearTrajectoryReacheable(&set, 3, zero, zero, zero, target, zero, &limits, 0.01);
  RMLVelocityRangeCalculator::OvershootingSpec spec{};
  const std::int32_t dof = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RMLVelocityRangeCalculator::CheckWhetherAnOvershootingWillHappen(*set.input, *set.output, dof, &spec));
    benchmark::ClobberMemory();
  }
  RML_FreeReflexxesHelper(&set);
}
BENCHMARK(BM_OvershootTest);

// A tilted half circle from rest with a tangent target velocity.
void BM_CircularReachability(benchmark::State& state) {
  tagAxoReflexxesHelper set{};
  if (RML_CreateReflexxesHelper(&set, 0.001) != 0) {
    state.SkipWithError("no generator set");
    return;
  }
  const double a[3] = {1, 0, 0}, b[3] = {0, 0.8, 0.6}, c[3] = {-1, 0, 0}, zero[3] = {0, 0, 0};
  const double vT[3] = {0, -0.4, -0.3};
  const AxoConstraints limits{1, 2, 5};
  double tol = 0.01;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RML_IsCircularTrajectoryReacheable(&set, 3, a, b, c, a, zero, zero, c, vT, &limits, tol));
    tol += 1e-12;
  }
  RML_FreeReflexxesHelper(&set);
}
BENCHMARK(BM_CircularReachability);

// One DOF planned to a target velocity twice its maximum: position and velocity phase.
void BM_RmlPositionWithVelocityPhase(benchmark::State& state) {
  RmlPosition gen(3, 0.001);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  RMLPositionFlags flags;
  in.selection.Set(true);
  in.max_velocity.Set(1.0);
  in.max_acceleration.Set(2.0);
  in.max_jerk.Set(5.0);
  in.target_position[0] = 10.0;
  in.target_velocity[0] = 2.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
    in.target_position[0] += 1e-9;
  }
}
BENCHMARK(BM_RmlPositionWithVelocityPhase);

// The range search along DOF 0 from rest, all other limits 1.
struct RangeCase {
  double precision, maxVelocity0, target0;
};
void BM_VelocityRange(benchmark::State& state, RangeCase c) {
  RMLVelocityRangeCalculator calc(3u);
  calc.SetPrecision(c.precision);
  RMLDoubleVector zero(3), vmax(3), limit(3), target(3), direction(3), lo(3), hi(3);
  limit.Set(1.0);
  vmax.Set(1.0);
  vmax[0] = c.maxVelocity0;
  target[0] = c.target0;
  direction[0] = 1.0;
  const std::int32_t dof = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(calc.ComputeVelocityRange(zero, zero, zero, vmax, limit, limit, target, direction,
                                                       nullptr, dof, &lo, &hi));
  }
}
// The worst case: at the target at rest every one of the 255 samples overshoots.
BENCHMARK_CAPTURE(BM_VelocityRange, AllSamples, RangeCase{0.1, 1.0, 0.0})->Unit(benchmark::kMicrosecond);
// A short move whose range is interior: both bisections down to 1e-6.
BENCHMARK_CAPTURE(BM_VelocityRange, Bisections, RangeCase{1e-6, 10.0, 1.0})->Unit(benchmark::kMicrosecond);

}  // namespace
