// Target: a group's AxoCommandBufferProcess and AxoAxesGroupCommit per cycle,
// three members through the identity transform with a command producing
// set-points, under 5 us on x86-64.
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "kernel/mc_buffer.h"

namespace {

using namespace Qel::Axo::Test;

void BM_GroupProcessAndCommit(benchmark::State& state) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 3;
  config.bufferLocks = 1;
  OwnedGroup group;
  // The order matters: the group's constructor takes its slot count and cycle time from the
  // environment, so Make runs only once the bench has started.
  if (bench.Start(config) != 0 || group.Make() != AXO_OK) {
    state.SkipWithError("bench not started");
    return;
  }
  bench.PowerAll();
  AxoAxesGroup* g = group.Group();
  for (std::uint32_t i = 0; i < 3; ++i) (void)AxoAxesGroupAddAxis(g, bench.Axis(i), i);
  BenchTransform identity;
  // Set before any command is queued, so that both buffer callbacks go through forward and inverse
  // instead of copying coordinates 0 to 2 straight to the slots.
  g->kinTransform = identity.Table();
  AxoGroupSetStandby(g);
  TestRequester requester(bench.Env());
  // Done is the only scripted answer; the command stays queued and keeps producing set-points
  // until it is released after the loop.
  requester.Script({AXO_FB_DONE});
  AxoCommandCfgPart4 cfg{};
  cfg.velocityLimit = cfg.accelerationLimit = cfg.jerkLimit = 1;
  if (AxoGroupAppendCommand(g, requester.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg) !=
          AXO_OK ||
      bench.Step(2) != 0) {
    state.SkipWithError("command not queued");
    return;
  }
  for (auto _ : state) {
    // Called directly rather than through bench.Step, so the axes' own Begin and Commit stay out
    // of the measured time.
    AxoCommandBufferProcess(g->commandBuffer);
    AxoAxesGroupCommit(g);
    benchmark::DoNotOptimize(bench.Axis(0)->setPosition);
  }
  AxoGroupReleaseCommandId(g, requester.Bufferable());
}
BENCHMARK(BM_GroupProcessAndCommit);

}  // namespace
