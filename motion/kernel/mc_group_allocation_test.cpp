// Groups under memory pressure: every failed host allocation of the
// constructor (the group's own and its buffer's; the buffer's heap objects
// are failed by the buffer's own tests) gives 258 and leaves nothing behind; a moving group's Begin and buffer
// callbacks touch no heap.
#include <gtest/gtest.h>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "host_os/qel_osal.h"
#include "qel_test_support/counting_allocator.h"

namespace Qel::Axo::Test {
namespace {

TEST(GroupAllocation, EveryFailedAllocationOfTheConstructorGives258) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  struct Case {
    const char* text;
    void (*arm)(std::uint32_t);
    void (*disarm)();
  };
  const Case cases[] = {
      {"host block", [](std::uint32_t skip) { QelOsalTestFailAllocationAfter(skip); },
       [] { QelOsalTestFailNextAllocations(0); }},
  };
  for (const Case& c : cases) {
    std::uint32_t skip = 0;
    for (;; ++skip) {
      ASSERT_LT(skip, 200u) << c.text;
      const std::int64_t live = QelOsalTestLiveAllocations();
      OwnedGroup group;
      c.arm(skip);
      const AXO_Result made = group.Make();
      c.disarm();
      if (made == AXO_OK) break;
      EXPECT_EQ(made, AXO_E_NO_MEMORY) << c.text << " failing after " << skip;
      EXPECT_EQ(QelOsalTestLiveAllocations(), live) << c.text << " failing after " << skip;
      EXPECT_EQ(AxoEnvGroupsExistCount(bench.Env()), 0) << c.text;
    }
    EXPECT_GT(skip, 0u) << c.text;
  }
}

TEST(GroupAllocation, TenThousandCyclesOfAMovingGroupAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 3;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(2), 0u);
  OwnedGroup group;
  ASSERT_EQ(group.Make(), AXO_OK);
  AxoAxesGroup* g = group.Group();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(g, bench.Axis(i), i), AXO_OK);
  BenchTransform identity;
  g->kinTransform = identity.Table();
  AxoGroupSetStandby(g);
  // A Done command that keeps producing set-points: the buffer runs the
  // group's callbacks every cycle.
  TestRequester requester(bench.Env());
  requester.Script({AXO_FB_RUNNING, AXO_FB_DONE});
  AxoCommandCfgPart4 cfg{};
  cfg.velocityLimit = cfg.accelerationLimit = cfg.jerkLimit = 1;
  ASSERT_EQ(AxoGroupAppendCommand(g, requester.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_OK);
  AxoGroupSetMoving(g);
  ASSERT_EQ(bench.Step(2), 0u);

  const std::uint32_t processes = requester.processes.load();
  const std::size_t before = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  ASSERT_EQ(bench.Step(10000), 0u);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  EXPECT_EQ(requester.processes.load(), processes + 10000);
  EXPECT_EQ(g->state, AXO_GROUP_STATE_MOVING);
  AxoGroupReleaseCommandId(g, requester.Bufferable());
}

}  // namespace
}  // namespace Qel::Axo::Test
