// Memory of command buffers: every failed allocation of Initialize (host
// blocks, the kit's and the processors' heap objects, the lock's section)
// gives 258 and leaves nothing made; commands running, queued, updated and
// released over 10,000 cycles allocate nothing.
#include <gtest/gtest.h>

#include "axis_bench.h"
#include "command_bench.h"
#include "host_os/qel_osal.h"
#include "kernel/mc_buffer.h"
#include "qel_test_support/counting_allocator.h"

namespace Qel::Axo::Test {
namespace {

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
  const std::int64_t live = QelOsalTestLiveAllocations();
  struct Case {
    const char* text;
    void (*arm)(std::uint32_t skip);
    void (*disarm)();
  };
  const Case cases[] = {
      {"host block", [](std::uint32_t skip) { QelOsalTestFailAllocationAfter(skip); },
       [] { QelOsalTestFailNextAllocations(0); }},
      {"heap object", [](std::uint32_t skip) { qel_test::FailAllocationAfter(skip); },
       [] { qel_test::StopFailingAllocations(); }},
      {"host section", [](std::uint32_t skip) { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, skip); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM); }},
  };
  for (const Case& c : cases) {
    std::uint32_t skip = 0;
    for (;; ++skip) {
      ASSERT_LT(skip, 2000u) << c.text << ": never succeeded";
      const std::string at = std::string(c.text) + " " + std::to_string(skip);
      AxoCommandBuffer b{};
      c.arm(skip);
      const AXO_Result r = AxoCommandBufferInitialize(&b, 0.001, 4, 2, 0, "cb_Axis", 1);
      c.disarm();
      if (r == AXO_OK) {
        AxoCommandBufferUninitialize(&b);
        EXPECT_EQ(QelOsalTestLiveAllocations(), live) << at;
        break;
      }
      EXPECT_EQ(r, AXO_E_NO_MEMORY) << at;
      ExpectUninitialised(b, at);
      EXPECT_EQ(QelOsalTestLiveAllocations(), live) << at;
    }
    EXPECT_GT(skip, 0u) << c.text << ": Initialize makes at least one";
  }
}

TEST(BufferAllocation, CommandsRunningOverTenThousandCyclesAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 4;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  for (std::uint32_t i = 0; i < config.axes; ++i) {
    AxoAxis* a = bench.Axis(i);
    a->driveOutput.targetPower.value = 1;
    a->enablePositive = a->enableNegative = 1;
  }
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
  ASSERT_EQ(bench.Step(10), 0u);

  const std::size_t before = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  for (std::uint32_t round = 0; round < 40; ++round) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      AxoAxis* a = bench.Axis(i);
      TestRequester& next = round % 2 == 0 ? queued[i] : running[i];
      const AxoCommandCfgPart1 move = MoveTo(round % 2 == 0 ? -10.0 : 30.0, 40);
      ASSERT_EQ(AxoAxisAttachCommand(a, next.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &move),
                AXO_OK);
      const AxoCommandCfgPart1 changed = MoveTo(round % 2 == 0 ? -12.0 : 32.0, 45);
      ASSERT_EQ(AxoAxisUpdateCommand(a, next.Bufferable(), &changed), AXO_OK);
      if (i == 3 && round % 4 == 1) {
        AxoCommandCfgPart1 keep{};
        keep.endVelocity = 5;
        keep.velocityLimit = keep.accelerationLimit = keep.jerkLimit = 1000;
        keep.ext.movementType = AXOM_MOVEMENT_VELOCITY;
        a->maintainVelocityCoasting = 0;
        ASSERT_EQ(AxoAxisAttachCommand(a, &a->maintainVelocity, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &keep),
                  AXO_OK);
      }
      const AxoOverride factors{round % 3 == 0 ? 0.5 : 1.0, 1.0, 1.0};
      {
        HoldBuffer hold(a->commandBuffer);
        ASSERT_EQ(AxoCommandBufferSetOverride(a->commandBuffer, &factors), AXO_OK);
      }
    }
    ASSERT_EQ(bench.Step(250), 0u);
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    AxoAxisDetachCommand(bench.Axis(i), running[i].Bufferable());
    AxoAxisDetachCommand(bench.Axis(i), queued[i].Bufferable());
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bench.Axis(i)->errorId, AXO_OK) << i;
    EXPECT_GT(running[i].processes.load() + queued[i].processes.load(), 5000u) << i << ": commands ran";
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
