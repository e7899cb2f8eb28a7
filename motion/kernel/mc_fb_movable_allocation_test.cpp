// Allocation of movables and sequences: every failed allocation of a creation
// gives 258 and holds nothing; the cycle's operations (Process, adoption of
// look-ahead results, the switch to the backup, the guarded reads) allocate
// nothing, neither from the heap nor from the host.
#include <gtest/gtest.h>

#include "host_os/qel_osal.h"
#include "kernel/mc_fb_movable.h"
#include "movable_test_support.h"
#include "qel_test_support/counting_allocator.h"

namespace {

using namespace movable_test;

// Fails one allocation further on in each round until a creation gets through, so the final skip
// is the number of allocations that a creation makes. The live count taken first must come back
// after each refusal, which shows that the blocks already obtained were returned.
TEST(MovableAllocation, EveryFailedAllocationGives258AndHoldsNothing) {
  const std::int64_t live = QelOsalTestLiveAllocations();
  std::size_t skip = 0;
  for (; skip < 100; ++skip) {
    AxoFbMovableInterface* m = nullptr;
    qel_test::FailAllocationAfter(skip);
    const AXO_Result r = AxoFbMovableCreate(&m, kCycle);
    // Disarmed before the result is looked at, because the checks and the release below must run
    // with a working allocator.
    qel_test::StopFailingAllocations();
    if (r == AXO_OK) {
      AxoFbMovableRelease(m);
      break;
    }
    EXPECT_EQ(r, AXO_E_NO_MEMORY) << "allocation " << skip;
    EXPECT_EQ(m, nullptr) << "allocation " << skip;
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "allocation " << skip;
  }
  EXPECT_EQ(skip, 4u) << "the movable and the following transition of each sequence";

  tagAxoCommandSharedTransitionSequence s;
  // With the very first allocation refused, the sequence alone must leave its pointers null and
  // its lock 0, although a lock was asked for.
  qel_test::FailAllocationAfter(0);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s, 1), AXO_E_NO_MEMORY);
  qel_test::StopFailingAllocations();
  EXPECT_EQ(s.following, nullptr);
  EXPECT_EQ(s.items, nullptr);
  EXPECT_EQ(s.lock, 0u);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

TEST(MovableAllocation, CyclesWithAdoptionsAndBackupSwitchesAllocateNothing) {
  KeepAllMessages();  // the traces are posted too
  const QueuedLine line({1000, 0, 0});
  AxoFbMovableInterface* m = line.Movable();
  ASSERT_NE(m, nullptr);
  tagAxoCommandSharedTransitionSequence* b = AxoFbMovableTransitionSequenceBackOpt(m);

  AXO_StateOfMotion3d in = At({0, 0, 0});
  std::uint32_t adoptions = 0;
  std::uint32_t switches = 0;
  // Both baselines are taken after the line was queued, so only the loop's own work is counted.
  const std::size_t heap = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  for (std::uint32_t cycle = 0; cycle < 10000; ++cycle) {
    // Results arrive in cycles 50, 150 and so on up to 9950, which makes 100 of them. Those in
    // cycles 50, 250 and so on up to 9850 are followed at once by a switch, which makes the 50
    // switches expected below.
    if (cycle % 100 == 50) {
      // A look-ahead result, written as the worker writes it.
      const std::uint32_t base = 2000 + cycle;
      // The base id and the identity word both follow the cycle, so no result can pass for one
      // adopted earlier.
      Fill(b, {Numbered(LineTo({900, 0, 0}), base), Numbered(LineTo({950, 0, 0}), base),
               Numbered(LineTo({1000, 0, 0}), base)},
           0, 0x7, cycle << 8);
      adoptions += AxoFbMovableApplyOptimizedSequence(m) == kAxoAdoptRunning ? 1 : 0;
      if (cycle % 200 == 50) {
        AxoFbMovableSwitchToBackup(m);
        ++switches;
      }
    }
    AXO_StateOfMotion3d out{};
    const AxoFbMovableStep step = AxoFbMovableProcess(m, &in, &out);
    ASSERT_EQ(step.status, AXO_FB_RUNNING) << "cycle " << cycle << ": " << step.code;
    in = out;
    AXO_StateOfMotion3d last{};
    AxoCommandSharedTransitionSequenceGetPerformedBlending(b);
    AxoCommandSharedTransitionSequenceGetFirstIdentityId(b, 1);
    AxoFbMovableIsOptimizationApplied(m);
    AxoFbMovableGetForwardStateOfMotion(m, 0);
    AxoFbMovableGetBackOptFinalStateOfMotion(m, &last);
    AxoCommandTransitionData first;
    AxoFbMovableFirstBackOptTransition(m, &first);
  }
  EXPECT_EQ(qel_test::AllocationCount(), heap);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_GE(adoptions, 90u);
  EXPECT_EQ(switches, 50u);
}

}  // namespace
