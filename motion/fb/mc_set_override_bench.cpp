// Target: a SetOverride block's Run while enabled (the held axis checked,
// the buffer's and the axis's locks taken, the factors handed to the buffer)
// under 300 ns on x86-64 (Release).
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "motion_engine/axo_fb_admin.h"

namespace {

using Qel::Axo::Test::AxisBench;

void BM_SetOverrideRunEnabled(benchmark::State& state) {
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.bufferLocks = 1;
  config.createLock = 1;
  AXO_FbSetOverride* block = nullptr;
  if (bench.Start(config) != 0 || AXO_FbSetOverrideCreate(bench.Registry(), &block) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  bench.PowerAll();
  bench.Step(2);
  block->Axis = bench.Handle(0);
  block->Enable = 1;
  block->VelFactor = 0.5;
  block->Run(block);
  if (block->Enabled != 1) {
    state.SkipWithError("not enabled");
    AXO_FbSetOverrideRelease(block);
    return;
  }
  for (auto _ : state) {
    block->Run(block);
    benchmark::DoNotOptimize(block->ErrorID);
  }
  AXO_FbSetOverrideRelease(block);
}
BENCHMARK(BM_SetOverrideRunEnabled);

}  // namespace
