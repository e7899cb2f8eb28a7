// Memory of command buffers: every failed allocation of Initialize (host
// blocks, the kit's and the processors' heap objects, the lock's section)
// gives 258 and leaves nothing made; commands running, queued, updated and
// released over 10,000 cycles allocate nothing; a blended run of 2,000
// cycles allocates only the blend requests that Compute pushes, never in
// Process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "host_os/qel_osal.h"
#include "cycle_runner/qel_cycle_proc.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_buffer.h"
#include "kernel_bench.h"
#include "phase_counter.h"
#include "motion_engine/axo_env.h"
#include "qel_test_support/counting_allocator.h"

namespace Qel::Axo::Test {
namespace {

// Measures what a command buffer allocates by reading the counters of the host layer and of the
// C++ heap around a stretch of work. The first test counts one successful initialisation, then
// repeats it with each single allocation failing in turn and uses this check to see that the
// buffer is left empty. The other two warm up a bench, start counting and then run commands, on
// four axes and on a group with blended lines. Setup has to stay ahead of the point where counting
// starts, or its allocations would be taken for those of the cycles.
void ExpectUninitialised(const AxoCommandBuffer& b, const std::string& text) {
  EXPECT_EQ(b.slotCount, 0) << text;
  EXPECT_EQ(b.slots, nullptr) << text;
  EXPECT_EQ(b.order, nullptr) << text;
  EXPECT_EQ(b.lock, nullptr) << text;
  EXPECT_EQ(b.kitHelper.kit, nullptr) << text;
  EXPECT_EQ(b.kitHelper.cornerOptimizer, nullptr) << text;
  EXPECT_EQ(b.processor.current, nullptr) << text;
  EXPECT_EQ(b.processor.standby, nullptr) << text;
}

TEST(BufferAllocation, EveryFailedAllocationOfInitializeGives258AndHoldsNothing) {
  // The baseline for the whole test: after each attempt the live count must be back here, so a
  // leak shows in the attempt that caused it.
  const std::int64_t live = QelOsalTestLiveAllocations();
  // Each attempt uses the same arguments as the probe, since the counts taken from the probe hold
  // for that size alone.
  auto initialize = [](AxoCommandBuffer& b) { return AxoCommandBufferInitialize(&b, 0.001, 4, 2, 0, "cb_Axis", 1); };
  // What one Initialize makes of each kind.
  AxoCommandBuffer probe{};
  QelOsalTestMarkAllocations();
  const std::size_t heapBefore = qel_test::AllocationCount();
  ASSERT_EQ(initialize(probe), AXO_OK);
  // What the probe made tells the first two rows below how many failure points they have to try.
  const auto hostBlocks = static_cast<std::uint32_t>(QelOsalTestAllocationsSinceMark());
  const auto heapObjects = static_cast<std::uint32_t>(qel_test::AllocationCount() - heapBefore);
  AxoCommandBufferUninitialize(&probe);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  // Five slots with one block and one list each, plus the slot array and the order list, make 2 *
  // 5 + 2 = 12 as the lower bound.
  EXPECT_GE(hostBlocks, 2u * 5u + 2u) << "the slots with their lists, the slot array and the order list at least";
  EXPECT_GT(heapObjects, 0u) << "the kit's and the processors' objects";
  std::printf("Initialize of 5 slots: %u host blocks, %u heap objects\n", hostBlocks, heapObjects);

  // One row per kind of resource: how many of it an Initialize makes, and how to switch its
  // failure on and off. The lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* text;
    std::uint32_t made;
    void (*arm)(std::uint32_t skip);
    void (*disarm)();
  };
  // The counts for sections, events and the thread are fixed numbers. If Initialize comes to make
  // more of one kind, the last attempt of that row fails and the number has to follow.
  const Case cases[] = {
      {"host block", hostBlocks, [](std::uint32_t skip) { QelOsalTestFailAllocationAfter(skip); },
       [] { QelOsalTestFailNextAllocations(0); }},
      {"heap object", heapObjects, [](std::uint32_t skip) { qel_test::FailAllocationAfter(skip); },
       [] { qel_test::StopFailingAllocations(); }},
      {"host section (the blend queue's guard, the lock)", 2,
       [](std::uint32_t skip) { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, skip); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM); }},
      // Without its worker the buffer would silently never blend.
      {"host event of the blend queue", 2,
       [](std::uint32_t skip) { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, skip); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM); }},
      {"blend worker thread", 1,
       [](std::uint32_t skip) { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_THREAD, skip); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_THREAD, QEL_OSAL_TEST_DISARM); }},
  };
  for (const Case& c : cases) {
    // skip is the number of creations that succeed before one fails. With made at 2, skip 0 fails
    // the first and 1 the second, while 2 fails none and so proves that the count was not too low.
    for (std::uint32_t skip = 0; skip <= c.made; ++skip) {
      // The text is built before arming because a string may itself take heap memory, and the
      // armed failure must hit Initialize.
      const std::string at = std::string(c.text) + " " + std::to_string(skip);
      AxoCommandBuffer b{};
      c.arm(skip);
      const AXO_Result r = initialize(b);
      // Disarmed before the first check, since a failing check builds messages on the heap. In the
      // last attempt the failure is still pending and would otherwise strike something later.
      c.disarm();
      if (skip == c.made) {
        EXPECT_EQ(r, AXO_OK) << at << ": nothing failed";
        AxoCommandBufferUninitialize(&b);
      } else {
        // A failed buffer is not uninitialised here: Initialize has to give back by itself what it
        // had made up to then.
        EXPECT_EQ(r, AXO_E_NO_MEMORY) << at;
        ExpectUninitialised(b, at);
      }
      EXPECT_EQ(QelOsalTestLiveAllocations(), live) << at;
    }
  }
}

TEST(BufferAllocation, CommandsRunningOverTenThousandCyclesAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 4;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(2), 0u);
  // Every axis: a move running and one queued behind it, replaced every 250
  // cycles by an aborting move that is updated once; axis 3 coasts on its
  // maintain-velocity command in between.
  TestRequester running[4] = {TestRequester(bench.Env()), TestRequester(bench.Env()), TestRequester(bench.Env()),
                              TestRequester(bench.Env())};
  TestRequester queued[4] = {TestRequester(bench.Env()), TestRequester(bench.Env()), TestRequester(bench.Env()),
                             TestRequester(bench.Env())};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const AxoCommandCfgPart1 out = MoveTo(20 + i);
    ASSERT_EQ(AxoAxisAttachCommand(bench.Axis(i), running[i].Bufferable(), AXO_BUFFER_MODE_BUFFERED,
                                   AXO_FB_POLICY_NORMAL, &out),
              AXO_OK);
  }
  // The first moves are attached and run for ten cycles before counting starts, so what is made
  // once at the start stays out of the result.
  ASSERT_EQ(bench.Step(10), 0u);

  const std::size_t before = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  for (std::uint32_t round = 0; round < 40; ++round) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      AxoAxis* a = bench.Axis(i);
      // The two requesters of an axis take turns, so each round one aborts the other's command and
      // a requester is attached again two rounds later.
      TestRequester& next = round % 2 == 0 ? queued[i] : running[i];
      const AxoCommandCfgPart1 move = MoveTo(round % 2 == 0 ? -10.0 : 30.0, 40);
      ASSERT_EQ(AxoAxisAttachCommand(a, next.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &move),
                AXO_OK);
      // Changes both the target and the velocity limit of the move just attached, before a cycle
      // has run on it.
      const AxoCommandCfgPart1 changed = MoveTo(round % 2 == 0 ? -12.0 : 32.0, 45);
      ASSERT_EQ(AxoAxisUpdateCommand(a, next.Bufferable(), &changed), AXO_OK);
      // True in rounds 1, 5, 9 and so on up to 37, ten in all. The axis's own command aborts the
      // move just attached, so axis 3 coasts for that round.
      if (i == 3 && round % 4 == 1) {
        AxoCommandCfgPart1 keep{};
        keep.endVelocity = 5;
        keep.velocityLimit = keep.accelerationLimit = keep.jerkLimit = 1000;
        keep.ext.movementType = AXOM_MOVEMENT_VELOCITY;
        ASSERT_EQ(AxoAxisAttachCommand(a, &a->maintainVelocity, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &keep),
                  AXO_OK);
      }
      const AxoOverride factors{round % 3 == 0 ? 0.5 : 1.0, 1.0, 1.0};
      {
        // The override is set with the buffer held, and the inner block lets go of it again before
        // the next axis and the next cycles.
        HoldBuffer hold(a->commandBuffer);
        ASSERT_EQ(AxoCommandBufferSetOverride(a->commandBuffer, &factors), AXO_OK);
      }
    }
    // 40 rounds of 250 cycles make the 10,000.
    ASSERT_EQ(bench.Step(250), 0u);
  }
  // The releases come before the counters are read, so they too must allocate nothing.
  for (std::uint32_t i = 0; i < 4; ++i) {
    AxoAxisDetachCommand(bench.Axis(i), running[i].Bufferable());
    AxoAxisDetachCommand(bench.Axis(i), queued[i].Bufferable());
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bench.Axis(i)->errorId, AXO_OK) << i;
    // Guards against a pass in which nothing ran. Axis 3 coasts for 10 * 250 = 2,500 cycles, which
    // still leaves 7,500 for its two requesters.
    EXPECT_GT(running[i].processes.load() + queued[i].processes.load(), 5000u) << i << ": commands ran";
  }
}

TEST(BufferAllocation, ABlendedRunAllocatesOnlyTheRequestsComputePushes) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 2;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  for (std::uint32_t i = 0; i < config.axes; ++i) {
    bench.Axis(i)->driveOutput.targetPower.value = 1;
    bench.Axis(i)->enablePositive = bench.Axis(i)->enableNegative = 1;
  }
  ASSERT_EQ(bench.Step(2), 0u);
  BenchGroup group;
  ASSERT_EQ(group.Make(bench.Env(), {bench.Axis(0), bench.Axis(1)}), 0u);
  // Blocks that queue a zig-zag of blended lines again as their lines end.
  std::vector<std::unique_ptr<TestRequester>> blocks;
  // Six requesters are made up front and used again, each at a fixed address on the heap while the
  // vector grows.
  for (int k = 0; k < 6; ++k) blocks.push_back(std::make_unique<TestRequester>(bench.Env()));
  int lines = 0;
  auto queue = [&](TestRequester& r) {
    // The line count gives the corner: the first line goes to (2, 2), the second to (4, 0), the
    // third to (6, 2). It rises only when an append succeeds, so a refused line leaves no gap in
    // the zig-zag.
    const double target[AXO_ENV_GROUP_MAX_AXES] = {2.0 * (lines + 1), ((lines + 1) % 2) * 2.0};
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
    // The counts of the line before must be gone by now, as the loop below takes a goal count
    // other than zero for the end of the current line.
    r.Clear();
    if (AxoGroupAppendCommand(group.Group(), r.Bufferable(),
                              lines == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW,
                              AXO_FB_POLICY_NORMAL, &cfg) == AXO_OK) {
      ++lines;
    }
  };
  for (auto& r : blocks) queue(*r);
  // Messages from the queuing are read out here, so that the first cycle is judged by its own
  // pushes.
  KernelBench::Messages();

  PhaseCounter counter;
  QelCycleProcEntity* cycle = AXO_EnvToCycleProc(bench.Env());
  // Subscribed after the first lines are queued, so the counter sees just the cycles that follow.
  ASSERT_EQ(QelCycleProcSubscribe(cycle, &counter.hooks), QEL_CYCLE_PROC_OK);
  std::uint64_t pushes = 0;
  std::uint64_t inCompute = 0;
  for (std::uint32_t k = 0; k < 2000; ++k) {
    ASSERT_EQ(bench.Step(1), 0u);
    const std::uint64_t allocated = counter.ComputeAllocations();
    std::uint64_t pushed = 0;
    for (const QelMessageRecord& m : KernelBench::Messages()) pushed += m.code == kAxoBlendRequestMessage ? 1 : 0;
    // Together with the next check this limits Compute to one allocation per cycle, and to none in
    // a cycle without a request.
    ASSERT_LE(allocated, pushed) << "cycle " << k << ": Compute allocates only the request it pushes";
    ASSERT_LE(pushed, 1u) << "cycle " << k;
    pushes += pushed;
    inCompute += allocated;
    // The worker must be done with this cycle's request before the next cycle starts, so the
    // outcome does not hang on how fast its thread runs.
    ASSERT_TRUE(WaitWorkerIdle(group.Buffer())) << "the worker did not go idle within 1 s";
    for (auto& r : blocks) {
      const std::uint32_t id = r->CommandId();
      // A block is queued again only once its goal is reported and its slot is finished. The id is
      // tested before it is used as an index, so a block without a command never reaches the slot
      // array.
      if (r->goalCall.load() == 0 || id == AXO_COMMAND_ID_NONE ||
          group.Buffer()->slots[id]->state != AXO_COMMAND_FINISHED) {
        continue;
      }
      // Release comes first, as the requester must let go of its finished command before it is
      // appended again. This runs between cycles, outside what Compute is charged with.
      AxoGroupReleaseCommandId(group.Group(), r->Bufferable());
      queue(*r);
    }
  }
  // The cycle holds a pointer to the counter's hooks, so the subscription ends before the local
  // counter does.
  EXPECT_EQ(QelCycleProcUnsubscribe(cycle, &counter.hooks), QEL_CYCLE_PROC_OK);
  EXPECT_EQ(counter.inCommit, 0u) << "Process allocates nothing";
  EXPECT_EQ(counter.inBegin, 0u) << "Begin allocates nothing";
  EXPECT_LE(inCompute, pushes);
  // Six lines were queued at the start, so 8 means that at least two blocks went round again.
  EXPECT_GE(lines, 8) << "lines ended and were queued again";
  EXPECT_GE(pushes, 8u) << "requests were made";
  std::printf("2,000 blended cycles: %d lines, %llu requests pushed, %llu allocations in Compute\n", lines,
              static_cast<unsigned long long>(pushes), static_cast<unsigned long long>(inCompute));
  for (auto& r : blocks) {
    EXPECT_EQ(r->errors.load(), 0u);
    AxoGroupReleaseCommandId(group.Group(), r->Bufferable());
  }
  group.Release();
}

}  // namespace
}  // namespace Qel::Axo::Test
