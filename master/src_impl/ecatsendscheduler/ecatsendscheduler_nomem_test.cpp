// The scheduler when memory runs out, and its send, receive, time-out and
// delayed paths, which allocate nothing once it is initialised.
#include <gtest/gtest.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler_testbench.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::SchedulerBench;

TEST(SendSchedulerNoMemory, CreateKeepsNothingWhenAnyAllocationFails) {
  uint32_t failures = 0;
  for (uint32_t skip = 0; skip < 64; ++skip) {
    EcatSendScheduler* s = nullptr;
    EcatTestFailAllocations(skip, 1);
    const uint32_t code = EcatSendSchedulerCreate(nullptr, &s);
    EcatTestFailAllocations(0, 0);
    if (code == ECAT_S_NOERROR) {
      EcatSendSchedulerDestroy(s);
      break;
    }
    ++failures;
    EXPECT_EQ(code, ECAT_E_NOMEMORY) << skip;
    EXPECT_EQ(s, nullptr) << skip;
  }
  // The record at least (locks and events come from the OS layer itself).
  EXPECT_GE(failures, 1u);
}

TEST(SendSchedulerNoMemory, AttachAndInitializeReportTheirAllocations) {
  SchedulerBench bench(ecatsim::Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  EcatSendSchedulerCleanData(s);
  ASSERT_EQ(s->delayedPool, nullptr);
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatSendSchedulerInitialize(s, 1514, 0), ECAT_E_NOMEMORY);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(s->delayedPool, nullptr);
  EXPECT_EQ(EcatSendSchedulerInitialize(s, 1514, 0), ECAT_S_NOERROR);

  EcatSendSchedulerDetach(s);
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatSendSchedulerAttach(s, bench.Master()), ECAT_E_NOMEMORY);
  EcatTestFailAllocations(0, 0);
  CommandPtr read = ecat_test::Read(2);
  EXPECT_EQ(bench.Send({read.get()}), ECAT_E_BUSY);
  EXPECT_EQ(EcatSendSchedulerAttach(s, bench.Master()), ECAT_S_NOERROR);
  EXPECT_EQ(bench.Send({read.get()}), ECAT_S_NOERROR);
}

TEST(SendSchedulerNoMemory, TenThousandExchangesAllocateNothing) {
  SchedulerBench bench(ecatsim::Delivery::Deferred, false, false, false);
  ASSERT_TRUE(bench.Ready());
  // Every 50th answer is lost: the time-out path runs as well.
  ecatsim::FaultRule drop;
  drop.kind = ecatsim::FaultKind::Drop;
  drop.times = ecatsim::kAlways;
  drop.every = 50;
  ASSERT_EQ(bench.Driver().AddFault(drop), ecatsim::SimStatus::Ok);
  EcatSendScheduler* s = bench.Scheduler();
  CommandPtr read = ecat_test::Read(100);
  const uint64_t before = EcatTestAllocationCount();
  uint32_t lost = 0;
  for (uint32_t i = 0; i < 10000; ++i) {
    // Half of them through the delayed list of a running master.
    bench.SetStarted(i % 2 == 0);
    bench.SetCycle(i * 8);
    EcatSendSchedulerStartSendPeriod(s, 0, 1000000);
    EcatSendWaitRecord* record = nullptr;
    ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u) << i;
    bench.Driver().DeliverPending();
    if (record->done == 0) {
      bench.SetCycle(i * 8 + 5);
      EcatSendQueueProcessReceiveTimeouts(s, &s->acyclicQueue);
      ++lost;
    }
    const uint32_t code = EcatSendSchedulerGetSendFrameResult(s, record, nullptr);
    ASSERT_TRUE(code == 0 || code == ECAT_E_FRAMERECVTIMEOUT) << i;
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
  EXPECT_EQ(lost, 200u);
}

}  // namespace
