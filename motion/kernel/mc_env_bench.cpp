// Target: one empty motion cycle (Begin, Commit and Compute with their timing
// stamps) under 1 us on x86-64.
#include <benchmark/benchmark.h>

#include "kernel/mc_env.h"

namespace {

void BM_EmptyCycle(benchmark::State& state) {
  AxoEnvEntity* env = nullptr;
  if (AXO_EnvCreate(&env, 0, 4, 2, 0, 0, 0.001) != AXO_ENV_OK) {
    state.SkipWithError("environment not created");
    return;
  }
  QelCycleProcEntity* const entity = AXO_EnvToCycleProc(env);
  for (auto _ : state) {
    AxoEnvBegin(entity);
    AxoEnvCommit(entity);
    AxoEnvCompute(entity);
    benchmark::ClobberMemory();
  }
  AXO_EnvRelease(env);
}
BENCHMARK(BM_EmptyCycle);

// The same cycle as the host's runner calls it.
void BM_EmptyCycleThroughRunner(benchmark::State& state) {
  AxoEnvEntity* env = nullptr;
  if (AXO_EnvCreate(&env, 0, 4, 2, 0, 0, 0.001) != AXO_ENV_OK) {
    state.SkipWithError("environment not created");
    return;
  }
  QelCycleProcEntity* const entity = AXO_EnvToCycleProc(env);
  for (auto _ : state) benchmark::DoNotOptimize(QelCycleProcStep(entity, 1));
  AXO_EnvRelease(env);
}
BENCHMARK(BM_EmptyCycleThroughRunner);

}  // namespace
