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

}  // namespace
