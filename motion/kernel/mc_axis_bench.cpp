// Targets: AXO_ReadParameterAxisRef through the registry under 200 ns (axis
// with its own lock); AxoAxisStoppingState under 100 ns; on x86-64.
#include <benchmark/benchmark.h>

#include "axis_bench.h"

namespace {

void BM_ReadParameterThroughRegistry(benchmark::State& state) {
  Qel::Axo::Test::AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.createLock = 1;
  if (bench.Start(config) != 0) {
    state.SkipWithError("bench not started");
    return;
  }
  QelRefRegistryEntity* const registry = bench.Registry();
  const std::uint32_t handle = bench.Handle(0);
  double value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AXO_ReadParameterAxisRef(registry, handle, AXO_PARAM_ActualPosition, &value));
  }
}
BENCHMARK(BM_ReadParameterThroughRegistry);

void BM_StoppingState(benchmark::State& state) {
  const AxoAxisLimits limits{100, 1000, 10000};
  AxoAxisKinematicState s{0, 10, -50};
  for (auto _ : state) {
    benchmark::DoNotOptimize(s = AxoAxisStoppingState(&limits, &s, 0.001));
    if (s.velocity <= 0) s = {0, 10, -50};
  }
}
BENCHMARK(BM_StoppingState);

}  // namespace
