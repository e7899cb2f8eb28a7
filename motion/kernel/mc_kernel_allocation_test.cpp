// The cycle path allocates nothing, end to end: 5,000 cycles of the blended
// scenarios (a group running squares of blended lines, two axes running
// blended relative moves), with blocks queuing again as their commands end.
// Begin and Commit allocate nothing; Compute allocates at most one object
// per buffer and cycle, and only the blend requests it pushes (one message
// 0x60000151 each).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "kernel_bench.h"
#include "phase_counter.h"

namespace Qel::Axo::Test {
namespace {

// Runs the scenario one cycle at a time and weighs two counts against each other: the allocations
// seen in Compute by a PhaseCounter hooked into the cycle, and the blend request messages read
// after the step. Between two steps the test plays the part of the blocks and queues finished
// commands again from a fixed set of requesters. Lower bounds at the end make sure that enough
// blending took place for the zero counts to mean something.
TEST(KernelAllocation, FiveThousandBlendedCyclesAllocateOnlyTheRequestsComputePushes) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 4;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(2), 0u);
  OwnedGroup owned;
  ASSERT_EQ(owned.Make(), AXO_OK);
  AxoAxesGroup* g = owned.Group();
  for (std::uint32_t i = 0; i < 2; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(g, bench.Axis(i), i), AXO_OK);
  AxoGroupSetStandby(g);
  // Set while the buffer is still empty; the lines are queued below before any cycle runs.
  AxoGroupSetMoving(g);

  // The group: a square of side 4 with corners blended within 0.5, lap after lap.
  std::vector<std::unique_ptr<TestRequester>> lines;
  for (int k = 0; k < 6; ++k) lines.push_back(std::make_unique<TestRequester>(bench.Env()));
  int corner = 0;
  auto line = [&](TestRequester& r) {
    static constexpr double kCorners[4][2] = {{4, 0}, {4, 4}, {0, 4}, {0, 0}};
    const double target[AXO_ENV_GROUP_MAX_AXES] = {kCorners[corner % 4][0], kCorners[corner % 4][1]};
    const double aux[AXO_ENV_GROUP_MAX_AXES] = {};
    const double epsilon[AXO_ENV_GROUP_MAX_AXES] = {0.5};
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.auxPoint = aux;
    cfg.velocityLimit = 10;
    cfg.accelerationLimit = 100;
    cfg.jerkLimit = 1000;
    cfg.transitionMode = 3;
    cfg.transitionParameter = epsilon;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    r.Clear();
    // The very first line has nothing before it to blend with. The corner advances only when a
    // line is accepted, so a refused one leaves no gap in the square.
    if (AxoGroupAppendCommand(g, r.Bufferable(), corner == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW,
                              AXO_FB_POLICY_NORMAL, &cfg) == AXO_OK) {
      ++corner;
    }
  };
  // Six lines are one and a half laps, so there is a successor to blend into while finished lines
  // are queued again.
  for (auto& r : lines) line(*r);

  // Axes 2 and 3: relative moves of 2 blended at the next command's velocity.
  std::vector<std::unique_ptr<TestRequester>> moves[2];
  std::uint32_t queued[2] = {0, 0};
  auto move = [&](std::uint32_t i, TestRequester& r) {
    AxoCommandCfgPart1 cfg = MoveTo(2, 20, 200, 2000);
    // Turns the 2 given to MoveTo into a distance: the axis advances by 2 with each move, and the
    // same configuration serves again and again.
    cfg.relative = 1;
    r.Clear();
    AxoAxisSetDiscreteMotion(bench.Axis(2 + i));
    if (AxoAxisAttachCommand(bench.Axis(2 + i), r.Bufferable(),
                             queued[i] == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_NEXT,
                             AXO_FB_POLICY_NORMAL, &cfg) == AXO_OK) {
      ++queued[i];
    }
  };
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (int k = 0; k < 3; ++k) {
      moves[i].push_back(std::make_unique<TestRequester>(bench.Env()));
      move(i, *moves[i].back());
    }
  }
  // Empties the buffer, so that the first cycle does not count requests posted during the set-up.
  KernelBench::Messages();

  // The three buffers with work in them; their number is the limit for requests per cycle.
  const AxoCommandBuffer* buffers[] = {g->commandBuffer, bench.Axis(2)->commandBuffer, bench.Axis(3)->commandBuffer};
  PhaseCounter counter;
  QelCycleProcEntity* cycle = AXO_EnvToCycleProc(bench.Env());
  ASSERT_EQ(QelCycleProcSubscribe(cycle, &counter.hooks), QEL_CYCLE_PROC_OK);
  std::uint64_t pushes = 0, inCompute = 0;
  for (std::uint32_t k = 0; k < 5000; ++k) {
    ASSERT_EQ(bench.Step(1), 0u);
    const std::uint64_t allocated = counter.ComputeAllocations();
    std::uint64_t pushed = 0;
    for (const QelMessageRecord& m : KernelBench::Messages()) pushed += m.code == kAxoBlendRequestMessage ? 1 : 0;
    // At most, not exactly: a request that needs no new object is allowed.
    ASSERT_LE(allocated, pushed) << "cycle " << k << ": Compute allocates only the requests it pushes";
    ASSERT_LE(pushed, std::size(buffers)) << "cycle " << k << ": one request per buffer at most";
    pushes += pushed;
    inCompute += allocated;
    // Lets the worker finish before the next step, so the outcome does not depend on how fast the
    // test runs through the cycles.
    for (const AxoCommandBuffer* b : buffers) ASSERT_TRUE(WaitWorkerIdle(b)) << "the worker went idle";
    // Blocks leave busy as their commands end and queue again.
    for (auto& r : lines) {
      const std::uint32_t id = r->CommandId();
      // The id is tested before it is used as an index. The goal call alone is not enough: the
      // slot must read FINISHED, or a command still in use would be released.
      if (r->goalCall.load() == 0 || id == AXO_COMMAND_ID_NONE || g->commandBuffer->slots[id]->state != AXO_COMMAND_FINISHED) {
        continue;
      }
      AxoGroupReleaseCommandId(g, r->Bufferable());
      line(*r);
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
      for (auto& r : moves[i]) {
        if (r->goalCall.load() != 0) move(i, *r);
      }
    }
  }
  // Before counter goes out of scope, since the cycle holds its hooks.
  EXPECT_EQ(QelCycleProcUnsubscribe(cycle, &counter.hooks), QEL_CYCLE_PROC_OK);
  EXPECT_EQ(counter.inBegin, 0u) << "Begin allocates nothing";
  EXPECT_EQ(counter.inCommit, 0u) << "Commit allocates nothing";
  EXPECT_LE(inCompute, pushes);
  // Six lines were queued at the start, so 8 needs at least two that were queued again; for the 20
  // moves below it is at least 14.
  EXPECT_GE(corner, 8) << "two laps at least were run";
  EXPECT_GE(queued[0] + queued[1], 20u) << "moves ended and were queued again";
  EXPECT_GE(pushes, 20u) << "requests were made";
  std::printf("5,000 blended cycles: %d lines, %u moves, %llu requests pushed, %llu allocations in Compute\n", corner,
              queued[0] + queued[1], static_cast<unsigned long long>(pushes),
              static_cast<unsigned long long>(inCompute));
  // Commands are taken out while the group and the axes still exist, before the requesters are
  // destroyed.
  for (auto& r : lines) {
    EXPECT_EQ(r->errors.load(), 0u);
    AxoGroupReleaseCommandId(g, r->Bufferable());
  }
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (auto& r : moves[i]) {
      EXPECT_EQ(r->errors.load(), 0u);
      AxoAxisDetachCommand(bench.Axis(2 + i), r->Bufferable());
    }
  }
  EXPECT_EQ(bench.Axis(2)->errorId, AXO_OK);
  EXPECT_EQ(bench.Axis(3)->errorId, AXO_OK);
}

}  // namespace
}  // namespace Qel::Axo::Test
