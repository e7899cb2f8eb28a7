// Also a group of 2 or 3 axes running blended path motion: a square of
// lines and arcs, each corner blended within epsilon (counters as above,
// per member axis).
//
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
#include "group_bench.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_group.h"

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

// A group of range(0) axes on a square of lines of 4 with a half-circle
// bulge on one side, blended at every corner (epsilon 0.5, low blending,
// transition mode 3); each block queues its next piece once its own has
// finished.
void BM_CycleOfBlendedGroup(benchmark::State& state) {
  const auto axes = static_cast<std::uint32_t>(state.range(0));
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = axes;
  config.bufferLocks = 1;
  Qel::Axo::Test::OwnedGroup owned;
  if (bench.Start(config) != 0 || owned.Make() != AXO_OK) {
    state.SkipWithError("bench not started");
    return;
  }
  bench.PowerAll();
  AxoAxesGroup* g = owned.Group();
  for (std::uint32_t i = 0; i < axes; ++i) {
    if (AxoAxesGroupAddAxis(g, bench.Axis(i), i) != AXO_OK) {
      state.SkipWithError("member refused");
      return;
    }
  }
  AxoGroupSetStandby(g);
  if (bench.Step(2) != 0) {
    state.SkipWithError("cycle refused");
    return;
  }
  AxoGroupSetMoving(g);
  struct Piece {
    std::uint32_t type;
    double target[3], aux[3];
  };
  const Piece pieces[] = {{AXOM_MOVEMENT_LINEAR, {4, 0, 0}, {}},
                          {AXOM_MOVEMENT_CIRCULAR, {4, 4, 0}, {6, 2, 0}},
                          {AXOM_MOVEMENT_LINEAR, {0, 4, 0}, {}},
                          {AXOM_MOVEMENT_LINEAR, {0, 0, 0}, {}}};
  std::size_t next = 0;
  std::vector<std::unique_ptr<TestRequester>> blocks;
  auto queue = [&](TestRequester& r) {
    const Piece& p = pieces[next % 4];
    const double parameter[AXO_ENV_GROUP_MAX_AXES] = {0.5};
    AxoCommandCfgPart4 cfg{};
    cfg.target = p.target;
    cfg.auxPoint = p.aux;
    cfg.velocityLimit = 10;
    cfg.accelerationLimit = 100;
    cfg.jerkLimit = 1000;
    cfg.transitionMode = 3;
    cfg.transitionParameter = parameter;
    cfg.ext.movementType = p.type;
    cfg.ext.choice = AXO_PATHCHOICE_UNSPECIFIED;
    r.Clear();
    const AXO_BufferMode mode = next == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW;
    if (AxoGroupAppendCommand(g, r.Bufferable(), mode, AXO_FB_POLICY_NORMAL, &cfg) == AXO_OK) ++next;
  };
  for (int k = 0; k < 3; ++k) {
    blocks.push_back(std::make_unique<TestRequester>(bench.Env()));
    queue(*blocks.back());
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
    for (auto& b : blocks) {
      const std::uint32_t id = b->CommandId();
      if (b->goalCall.load() != 0 && id != AXO_COMMAND_ID_NONE &&
          g->commandBuffer->slots[id]->state == AXO_COMMAND_FINISHED) {
        AxoGroupReleaseCommandId(g, b->Bufferable());
        queue(*b);
      }
    }
  }
  state.counters["worst_us"] = worst * 1e6;
  state.counters["mean_us"] = cycles != 0 ? total / static_cast<double>(cycles) * 1e6 : 0;
  state.counters["per_axis_us"] = cycles != 0 ? total / static_cast<double>(cycles) / axes * 1e6 : 0;
  state.counters["pieces"] = static_cast<double>(next);
  for (auto& b : blocks) {
    if (b->errors.load() != 0 || b->lastStep.status == AXO_FB_ERROR) state.SkipWithError("a piece failed");
    AxoGroupReleaseCommandId(g, b->Bufferable());
  }
}
BENCHMARK(BM_CycleOfBlendedGroup)->Arg(2)->Arg(3)->UseManualTime()->Iterations(20000);

}  // namespace
