// Targets: AXO_ReadParameterAxisRef through the registry under 200 ns (axis
// with its own lock); AxoAxisStoppingState under 100 ns; Begin and Commit of
// one moving axis on the simulated drive under 1 us; on x86-64.
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "kernel/mc_axis_cycle.h"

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

// One axis's share of a cycle: its Begin and its Commit, with the lock, soft
// limits and lag watched, in a moving state with a set-point that moves.
void BM_AxisBeginCommit(benchmark::State& state) {
  Qel::Axo::Test::AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.createLock = 1;
  if (bench.Start(config) != 0) {
    state.SkipWithError("bench not started");
    return;
  }
  AxoAxis* const a = bench.Axis(0);
  a->driveOutput.targetPower.value = 1;
  if (bench.Step(2) != 0 || a->state != AXO_AXIS_STATE_STAND_STILL) {
    state.SkipWithError("axis not powered");
    return;
  }
  a->softLimitsMode = 2;
  a->softLimitNegative = -1e9;
  a->softLimitPositive = 1e9;
  a->lagMonitoring = 1;
  a->lagLimit = 1;
  a->lagTimeoutCycles = 10;
  a->enablePositive = 1;
  AxoAxisSetDiscreteMotion(a);
  const double step = 0.01;
  a->setVelocity = step / a->cycleTimeS;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AxoAxisBegin(a));
    // What the command buffer does between the two.
    a->setPosition += step;
    benchmark::DoNotOptimize(AxoAxisCommit(a));
  }
  if (a->state != AXO_AXIS_STATE_DISCRETE_MOTION) state.SkipWithError("the axis stopped");
}
BENCHMARK(BM_AxisBeginCommit);

}  // namespace
