// Target: a Power block's Run while its axis is Enabled (the axis held and
// locked, the outputs written, the internal Stop run) under 300 ns on
// x86-64 (Release).
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "fb/mc_power.h"
#include "motion_engine/axo_fb_power.h"

namespace {

using Qel::Axo::Test::AxisBench;

void BM_PowerRunEnabled(benchmark::State& state) {
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.bufferLocks = 1;
  config.createLock = 1;
  AXO_FbPower* power = nullptr;
  if (bench.Start(config) != 0 || QelDriveSimSetScripted(bench.Drive(0), 1) != QEL_DRIVE_SIM_OK ||
      AXO_FbPowerCreate(bench.Registry(), &power) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  power->Axis = bench.Handle(0);
  power->Enable = power->EnablePositive = power->EnableNegative = 1;
  for (int k = 0; k < 50 && Qel::Axo::AxoFbPowerStateOf(power) != Qel::Axo::AXO_FB_POWER_ENABLED; ++k) {
    power->Run(power);
    bench.Step(1);
  }
  bench.Step(2);
  power->Run(power);
  if (Qel::Axo::AxoFbPowerStateOf(power) != Qel::Axo::AXO_FB_POWER_ENABLED || power->Valid != 1) {
    state.SkipWithError("not enabled");
    AXO_FbPowerRelease(power);
    return;
  }
  for (auto _ : state) {
    power->Run(power);
    benchmark::DoNotOptimize(power->Status);
  }
  AXO_FbPowerRelease(power);
}
BENCHMARK(BM_PowerRunEnabled);

}  // namespace
