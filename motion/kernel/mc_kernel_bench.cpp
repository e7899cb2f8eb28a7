// Targets: one whole cycle (Begin + Commit + Compute) of axes running blended
// relative moves under 5 us per axis on the mean, and under 40 us for 8
// axes; on x86-64, Release. Each run also reports its worst single cycle
// next to the mean (counters worst_us, mean_us, per_axis_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_command.h"

namespace {

using Qel::Axo::Test::AxisBench;
using Qel::Axo::Test::MoveTo;
using Qel::Axo::Test::TestRequester;

void BM_CycleOfBlendedAxes(benchmark::State& state) {
  const auto axes = static_cast<std::uint32_t>(state.range(0));
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = axes;
  config.bufferLocks = 1;
  if (bench.Start(config) != 0) {
    state.SkipWithError("bench not started");
    return;
  }
  bench.PowerAll();
  if (bench.Step(2) != 0) {
    state.SkipWithError("cycle refused");
    return;
  }
  // Three blocks per axis queuing relative moves of 2, blended at the next
  // command's velocity, again as each reaches its goal.
  std::vector<std::unique_ptr<TestRequester>> blocks;
  std::vector<std::uint32_t> queued(axes, 0);
  auto queue = [&](std::uint32_t i, TestRequester& r) {
    AxoCommandCfgPart1 cfg = MoveTo(2, 20, 200, 2000);
    cfg.relative = 1;
    r.Clear();
    AxoAxisSetDiscreteMotion(bench.Axis(i));
    if (AxoAxisAttachCommand(bench.Axis(i), r.Bufferable(),
                             queued[i] == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_NEXT,
                             AXO_FB_POLICY_NORMAL, &cfg) == AXO_OK) {
      ++queued[i];
    }
  };
  for (std::uint32_t i = 0; i < axes; ++i) {
    for (int k = 0; k < 3; ++k) {
      blocks.push_back(std::make_unique<TestRequester>(bench.Env()));
      queue(i, *blocks.back());
    }
  }
  double worst = 0, total = 0;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t r = bench.Step(1);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(r);
    state.SetIterationTime(s);
    worst = std::max(worst, s);
    total += s;
    ++cycles;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (blocks[k]->goalCall.load() != 0) queue(static_cast<std::uint32_t>(k / 3), *blocks[k]);
    }
  }
  state.counters["worst_us"] = worst * 1e6;
  state.counters["mean_us"] = cycles != 0 ? total / static_cast<double>(cycles) * 1e6 : 0;
  state.counters["per_axis_us"] = cycles != 0 ? total / static_cast<double>(cycles) / axes * 1e6 : 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (blocks[k]->errors.load() != 0) state.SkipWithError("a move failed");
    AxoAxisDetachCommand(bench.Axis(static_cast<std::uint32_t>(k / 3)), blocks[k]->Bufferable());
  }
}
BENCHMARK(BM_CycleOfBlendedAxes)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5000);

}  // namespace
