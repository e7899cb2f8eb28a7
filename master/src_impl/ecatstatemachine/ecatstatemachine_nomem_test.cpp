// Memory running out inside the state machine's hook: each allocation of a
// pass fails in turn; the pass reports it, leaks nothing, and the next
// passes with memory bring the slaves to their state. An idle pass
// allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::SmBench;

// Two slaves and a master command before them.
std::string TwoSlaves() {
  return Eni({PlainSlave(0x1001), PlainSlave(0x1002)},
             {InitCmd("II IP", ECAT_CMD_BWR, 0, 0x0300, "00000000", "clear").Before().Cnt(2)});
}

TEST(StateMachineNoMemory, EveryAllocationOfAPassFailsInTurn) {
  bool sawAllocationFree = false;
  for (uint32_t skip = 0; skip < 200 && !sawAllocationFree; ++skip) {
    SmBench bench(Options(TwoSlaves()));
    ASSERT_TRUE(bench.Ready()) << skip;
    EcatMaster* master = bench.Master();
    EcatStateMachine* machine = bench.Machine();
    ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_PREOP), 0u);
    bench.TakeTrace();
    uint64_t allocations = 0;
    // The test's cycles allocate nothing: every allocation counted is the hook's.
    const uint32_t code = bench.Run([&] {
      const uint64_t before = EcatTestAllocationCount();
      EcatTestFailAllocations(skip, 1);
      const uint32_t result = EcatStateMachineHookAutorecovery(machine);
      EcatTestFailAllocations(0, 0);
      allocations = EcatTestAllocationCount() - before;
      return result;
    });
    sawAllocationFree = allocations <= skip;
    if (skip == 0) {
      EXPECT_EQ(code, 0x8001u);
      const std::vector<std::string> trace = bench.TakeTrace();
      EXPECT_NE(std::find(trace.begin(), trace.end(), "Out of memory while preparing transition slaves."), trace.end());
      EXPECT_EQ(master->state, ECAT_STATE_INIT);
    }
    // With memory again: II (unless it went through), IP.
    for (int pass = 0; pass < 3 && master->state != ECAT_STATE_PREOP; ++pass)
      bench.Run([&] { return EcatStateMachineHookAutorecovery(machine); });
    EXPECT_EQ(master->state, ECAT_STATE_PREOP) << skip;
    EXPECT_EQ(bench.BusState(1), ECAT_STATE_PREOP) << skip;
  }
  EXPECT_TRUE(sawAllocationFree) << "a pass allocates a bounded number of times";
}

TEST(StateMachineNoMemory, AnIdlePassAllocatesNothing) {
  SmBench bench(Options(TwoSlaves()));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_PREOP), 0u);
  for (int pass = 0; pass < 4; ++pass) bench.Pass();
  ASSERT_EQ(master->state, ECAT_STATE_PREOP);
  const uint64_t before = EcatTestAllocationCount();
  for (int pass = 0; pass < 100; ++pass) EXPECT_EQ(EcatStateMachineHookAutorecovery(bench.Machine()), 0u);
  EXPECT_EQ(EcatTestAllocationCount(), before);
}

}  // namespace
