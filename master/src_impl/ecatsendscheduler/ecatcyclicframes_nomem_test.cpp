// The cyclic exchange with the failing allocator: initialisation when the
// prepared frames or the write list cannot be had, and cycles that allocate
// nothing, with and without resends through the second adapter.
#include <gtest/gtest.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"

namespace {

using ecat_test::BenchOptions;
using ecat_test::CyclicBench;
using ecatsim::Delivery;

TEST(CyclicFramesMemory, InitialisationFailsCleanlyWhenMemoryRunsOut) {
  BenchOptions options;
  options.eni = ecat_test::ThreeSlaveEni();
  CyclicBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  // The delayed pool, the prepared frames, the write list: each one fails
  // once, and a later try succeeds.
  for (uint32_t skip = 0; skip < 3; ++skip) {
    EcatSendSchedulerCleanData(s);
    ASSERT_EQ(s->prepared, nullptr);
    EcatTestFailAllocations(skip, 1);
    EXPECT_EQ(EcatSendSchedulerInitialize(s, 1514, 40), 0x8001u) << "allocation " << skip;
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(bench.Prepare(), skip < 2 ? 0x803Fu : 0u) << "allocation " << skip << ": prepared frames only with their memory";
  }
  ASSERT_EQ(EcatSendSchedulerInitialize(s, 1514, 40), 0u);
  EXPECT_EQ(s->writeCapacity, 40u);
  EXPECT_EQ(bench.Prepare(), 0u);
  EXPECT_EQ(bench.Cycle(), 0u);
  // A larger configuration grows the list; a failure keeps the old one.
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatSendSchedulerInitialize(s, 1514, 80), 0x8001u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(s->writeCapacity, 40u);
  EXPECT_EQ(bench.Cycle(), 0u);
}

TEST(CyclicFramesMemory, TenThousandCyclesAllocateNothing) {
  struct Case {
    const char* text;
    bool redundancy;
    size_t brokenCable;  // 99: none
    uint32_t dropEvery;  // 0: none
  };
  const Case cases[] = {
      {"one adapter, every 100th answer lost", false, 99, 100},
      {"a broken ring: every frame resent", true, 2, 0},
      {"a broken ring with losses: repeats on the other adapter", true, 2, 100},
  };
  for (const Case& c : cases) {
    BenchOptions options;
    options.eni = ecat_test::ThreeSlaveEni("<SeparateIOUpdate>1</SeparateIOUpdate>");
    options.ring = c.redundancy;
    options.redundancy = c.redundancy;
    options.delivery = Delivery::Deferred;
    options.record = false;
    CyclicBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    if (c.brokenCable != 99) {
      ASSERT_EQ(bench.Segment().SetCable(c.brokenCable, false), ecatsim::SimStatus::Ok);
    }
    if (c.dropEvery != 0) {
      ecatsim::FaultRule drop;
      drop.kind = ecatsim::FaultKind::Drop;
      drop.times = ecatsim::kAlways;
      drop.every = c.dropEvery;
      ASSERT_EQ(bench.Driver().AddFault(drop), ecatsim::SimStatus::Ok);
    }
    // The trace ring takes its lines once, in the first failing answers.
    for (uint32_t i = 0; i < 300; ++i) bench.Cycle();
    bench.TakeEvents();
    const uint64_t before = EcatTestAllocationCount();
    for (uint32_t i = 0; i < 10000; ++i) {
      bench.Cycle();
      if (i % 1000 == 999) bench.TakeEvents();
    }
    EXPECT_EQ(EcatTestAllocationCount(), before) << c.text;
  }
}

}  // namespace
