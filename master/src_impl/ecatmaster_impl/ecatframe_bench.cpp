// Targets (x86-64): rebuilding a prepared frame of 10 cyclic datagrams under
// 1 us; walking and validating its 1514-byte answer under 2 us.
#include <benchmark/benchmark.h>

#include "tests/ecat_cyclic_workload.h"

namespace {

void BM_RebuildPreparedCyclicFrame(benchmark::State& state) {
  ecat_test::CyclicWorkload work;
  if (!work.Ready()) {
    state.SkipWithError("workload not set up");
    return;
  }
  uint8_t index = 65;
  for (auto _ : state) {
    benchmark::DoNotOptimize(work.Build(index));
    index = static_cast<uint8_t>(index == 127 ? 65 : index + 1);
  }
}
BENCHMARK(BM_RebuildPreparedCyclicFrame);

void BM_WalkCyclicAnswer(benchmark::State& state) {
  ecat_test::CyclicWorkload work;
  if (!work.Ready()) {
    state.SkipWithError("workload not set up");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(work.Walk());
}
BENCHMARK(BM_WalkCyclicAnswer);

}  // namespace
