// Targets: AxoCommandBufferProcess of one axis with a running line under
// 2 us per cycle; AxoAxisAttachCommand (a requester queueing again) under
// 1 us; AxoCommandBufferCompute merging 16 queued moves under 10 us; the
// look-ahead pass of a group's Compute over a running line and 4 queued
// blended lines, all planned, under 10 us; on x86-64.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel_bench.h"

namespace {

using Qel::Axo::Test::AxisBench;
using Qel::Axo::Test::MoveTo;
using Qel::Axo::Test::TestRequester;

bool Powered(AxisBench& bench) {
  Qel::Axo::Test::AxisBenchConfig config;
  config.bufferLocks = 1;
  if (bench.Start(config) != 0) return false;
  AxoAxis* const a = bench.Axis(0);
  a->driveOutput.targetPower.value = 1;
  a->enablePositive = a->enableNegative = 1;
  return bench.Step(2) == 0 && a->state == AXO_AXIS_STATE_STAND_STILL;
}

// One cycle of the buffer: the line's next set-point from the commanded
// state, which the axis's Begin would take from the last set-point.
void BM_ProcessRunningLine(benchmark::State& state) {
  AxisBench bench;
  if (!Powered(bench)) {
    state.SkipWithError("bench not started");
    return;
  }
  AxoAxis* const a = bench.Axis(0);
  TestRequester line(bench.Env());
  const AxoCommandCfgPart1 far = MoveTo(1e6, 100, 1000, 10000);
  if (AxoAxisAttachCommand(a, line.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &far) != AXO_OK) {
    state.SkipWithError("not queued");
    return;
  }
  AxoCommandBuffer* const buffer = a->commandBuffer;
  for (auto _ : state) {
    AxoCommandBufferProcess(buffer);
    a->commandedPosition = a->setPosition;
    a->commandedVelocity = a->setVelocity;
    a->commandedAcceleration = a->setAcceleration;
  }
  if (line.goalCall.load() != 0 || buffer->slots[line.CommandId()]->state != AXO_COMMAND_BUSY) {
    state.SkipWithError("the line did not run throughout");
  }
  AxoAxisDetachCommand(a, line.Bufferable());
}
BENCHMARK(BM_ProcessRunningLine);

// A requester that queues again gives up its slot and takes it anew.
void BM_Attach(benchmark::State& state) {
  AxisBench bench;
  if (!Powered(bench)) {
    state.SkipWithError("bench not started");
    return;
  }
  AxoAxis* const a = bench.Axis(0);
  TestRequester r(bench.Env());
  const AxoCommandCfgPart1 move = MoveTo(10);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        AxoAxisAttachCommand(a, r.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &move));
  }
  if (r.CommandId() == AXO_COMMAND_ID_NONE) state.SkipWithError("not queued");
  AxoAxisDetachCommand(a, r.Bufferable());
}
BENCHMARK(BM_Attach);

// Compute of a buffer whose running move is followed by 16 moves on one
// line: resolution and absorption merge them (the order is queued again,
// untimed, before each run).
void BM_ComputeAbsorbs16(benchmark::State& state) {
  constexpr std::int16_t kQueued = 17;
  AxoCommandBuffer buffer{};
  if (AxoCommandBufferInitialize(&buffer, 0.001, kQueued, 2, 0, "cb_bench", 1) != AXO_OK) {
    state.SkipWithError("no buffer");
    return;
  }
  std::vector<std::unique_ptr<TestRequester>> r;
  for (std::int16_t k = 0; k < kQueued; ++k) r.push_back(std::make_unique<TestRequester>(nullptr));
  auto queue = [&] {
    AxoCommandBufferReset(&buffer);
    for (std::int16_t k = 0; k < kQueued; ++k) {
      AxoFbMovableCfg cfg{};
      cfg.targetPosition = {1.0 + k, 0.0, 0.0};
      cfg.velocityLimit = 1.0;
      cfg.accelerationLimit = 4.0;
      cfg.jerkLimit = 40.0;
      cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
      if (AxoCommandBufferAppend(&buffer, r[k]->Bufferable(),
                                 k == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW,
                                 AXO_FB_POLICY_NORMAL, &cfg) == AXO_COMMAND_ID_NONE) {
        return false;
      }
    }
    r[0]->Script({AXO_FB_RUNNING});
    AxoCommandBufferProcess(&buffer);  // selects the first
    return buffer.activePosition == 0;
  };
  for (auto _ : state) {
    state.PauseTiming();
    const bool queued = queue();
    state.ResumeTiming();
    if (!queued) {
      state.SkipWithError("not queued");
      break;
    }
    AxoCommandBufferCompute(&buffer);
  }
  if (buffer.slots[kQueued - 1]->absorbedEnd - buffer.slots[kQueued - 1]->absorbedBegin != kQueued - 2) {
    state.SkipWithError("the run was not merged");
  }
  AxoCommandBufferReset(&buffer);
  AxoCommandBufferUninitialize(&buffer);
}
BENCHMARK(BM_ComputeAbsorbs16);

// The look-ahead of every cycle while a group runs a line and 4 blended
// lines wait behind it: results adopted, every pair up to date, nothing to
// push (the worker is not part of it).
void BM_LookAheadPass(benchmark::State& state) {
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = 2;
  config.bufferLocks = 1;
  Qel::Axo::Test::BenchGroup group;
  bool made = bench.Start(config) == 0;
  for (std::uint32_t i = 0; made && i < config.axes; ++i) {
    bench.Axis(i)->driveOutput.targetPower.value = 1;
    bench.Axis(i)->enablePositive = bench.Axis(i)->enableNegative = 1;
  }
  made = made && bench.Step(2) == 0 && group.Make(bench.Env(), {bench.Axis(0), bench.Axis(1)}) == 0;
  std::vector<std::unique_ptr<TestRequester>> r;
  for (int k = 0; made && k < 5; ++k) {
    r.push_back(std::make_unique<TestRequester>(bench.Env()));
    const double target[AXO_ENV_GROUP_MAX_AXES] = {100.0 * (k + 1), (k % 2) * 50.0};
    const double aux[AXO_ENV_GROUP_MAX_AXES] = {};
    const double epsilon[AXO_ENV_GROUP_MAX_AXES] = {1.0};
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.auxPoint = aux;
    cfg.velocityLimit = 10;
    cfg.accelerationLimit = 100;
    cfg.jerkLimit = 1000;
    cfg.transitionMode = 3;
    cfg.transitionParameter = epsilon;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    made = AxoGroupAppendCommand(group.Group(), r.back()->Bufferable(),
                                 k == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW,
                                 AXO_FB_POLICY_NORMAL, &cfg) == AXO_OK;
  }
  // Planned and adopted: step, wait idle, until the look-ahead asks nothing.
  for (int k = 0; made && k < 30; ++k) made = bench.Step(1) == 0 && Qel::Axo::Test::WaitWorkerIdle(group.Buffer());
  Qel::Axo::Test::KernelBench::Messages();
  AxoCommandBuffer* const buffer = group.Buffer();
  if (!made || buffer->activePosition != 0 || buffer->orderCount != 5) {
    state.SkipWithError("the group's lines were not queued and planned");
  } else {
    const Qel::Axo::Test::HoldBuffer hold(buffer);
    for (auto _ : state) AxoOptimizeBufferedCommands(buffer);
    for (const QelMessageRecord& m : Qel::Axo::Test::KernelBench::Messages()) {
      if (m.code == kAxoBlendRequestMessage) {
        state.SkipWithError("a request was pushed: not the planned state");
        break;
      }
    }
  }
  for (auto& q : r) AxoGroupReleaseCommandId(group.Group(), q->Bufferable());
  group.Release();
}
BENCHMARK(BM_LookAheadPass);

}  // namespace
