// Memory running out inside a worker pass: each allocation of a full pass
// (scan, diagnostics, AL-status pass) fails in turn; the pass goes on to its
// end, leaks nothing, and the next pass with memory brings the bus online.
// The master is not started, so every send goes out and comes back at once
// on the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::Options;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::SmBench;


uint32_t FullPass(SmBench& bench) {
  EcatMaster* m = bench.Master();
  EcatMasterSetRescanTimeout(m, 1);
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  return EcatMasterProcessWorkerTasks(m);
}

TEST(EcatMasterWorkerNoMemory, EveryAllocationOfAPassFailsInTurn) {
  bool sawAllocationFree = false;
  for (uint32_t skip = 0; skip < 400 && !sawAllocationFree; ++skip) {
    SmBench bench(Options(Eni({PlainSlave(0x1001), PlainSlave(0x1002)}), false));
    ASSERT_TRUE(bench.Ready()) << skip;
    EcatMaster* m = bench.Master();
    bench.RefuseTransitions();
    // Slaves above Init and no Init request: the scan reads no EEPROM (the
    // scanner's own tests fail its allocations), which keeps this loop short.
    bench.PlaceBusIn(ECAT_STATE_PREOP);
    const uint64_t before = EcatTestAllocationCount();
    EcatTestFailAllocations(skip, 1);
    EXPECT_EQ(FullPass(bench), 1u) << skip;
    EcatTestFailAllocations(0, 0);
    sawAllocationFree = EcatTestAllocationCount() - before <= skip;
    // With memory again the worker goes on.
    EXPECT_EQ(FullPass(bench), 1u) << skip;
    EXPECT_EQ(m->busOnline, 1u) << skip;
    EXPECT_EQ(m->activeSlaveCount, 2u) << skip;
  }
  EXPECT_TRUE(sawAllocationFree) << "a pass allocates a bounded number of times";
}

// The AL-status pass and the diagnostics pass report the failed build of
// their commands; the AL-status pass then reads nothing.
TEST(EcatMasterWorkerNoMemory, PassesWithoutTheirCommandsReport8001) {
  SmBench bench(Options(Eni({PlainSlave(0x1001), PlainSlave(0x1002)}), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  bench.RefuseTransitions();
  ASSERT_EQ(FullPass(bench), 1u);
  // The pass built them: a master with fresh ones must build again.
  struct Case {
    const char* text;
    uint32_t (*pass)(EcatMaster*);
  };
  const Case cases[] = {
      {"AL-status pass", &EcatMasterDoAutoRecoveryState},
      {"error counters", &EcatMasterReadSlavesDiagnosticRegisters},
  };
  for (const Case& c : cases) {
    SmBench fresh(Options(Eni({PlainSlave(0x1001), PlainSlave(0x1002)}), false));
    ASSERT_TRUE(fresh.Ready()) << c.text;
    fresh.RefuseTransitions();
    EcatTestFailAllocations(0, 1000);
    const uint32_t code = c.pass(fresh.Master());
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(code, ECAT_E_NOMEMORY) << c.text;
    EXPECT_EQ(c.pass(fresh.Master()), 0u) << c.text;
  }
  EXPECT_EQ(m->busOnline, 1u);
}

// A steady pass over an unchanged bus allocates nothing once its arrays
// and commands exist.
TEST(EcatMasterWorkerNoMemory, ASteadyPassAllocatesNothing) {
  SmBench bench(Options(Eni({PlainSlave(0x1001), PlainSlave(0x1002)}), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(FullPass(bench), 1u);
  ASSERT_EQ(m->busOnline, 1u);
  // Everybody in Operational as requested: the state machine has nothing to do.
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_OP), 0u);
  const uint8_t op[1] = {ECAT_STATE_OP};
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    bench.Segment().Write(i, 0x0130, op);
    m->slaves[i]->alState = ECAT_STATE_OP;
  }
  m->state = ECAT_STATE_OP;
  const uint64_t before = EcatTestAllocationCount();
  for (int pass = 0; pass < 5; ++pass) {
    bench.Advance(2000000);
    EXPECT_EQ(EcatMasterDoAutoRecoveryState(m), 0u);
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
}

// The cycles of a started master allocate nothing while full worker passes
// (scan, diagnostics, AL-status pass) run beside them on another thread.
TEST(EcatMasterWorkerNoMemory, TheCyclesAllocateNothingWhileTheWorkerRuns) {
  SmBench bench(Options(Eni({PlainSlave(0x1001), PlainSlave(0x1002)})));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  bench.RefuseTransitions();
  EcatMasterSetRescanTimeout(m, 1);
  // The first pass builds what the worker keeps; the cycles have run before.
  bench.Advance(2000000);
  bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
  const uint64_t cycleThread = EcatTestThreadAllocationCount();
  const uint64_t all = EcatTestAllocationCount();
  for (int pass = 0; pass < 3; ++pass) {
    bench.Advance(2000000);
    EcatMasterRescanRequest(m);
    bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
  }
  EXPECT_GT(EcatTestAllocationCount(), all);  // the worker did allocate
  EXPECT_EQ(EcatTestThreadAllocationCount(), cycleThread);
}

}  // namespace
