// Identification blocks when memory runs out: every allocation of the build
// fails in turn, the call gives 0x8001 and the failing slave keeps no block
// (LeakSanitizer checks that the half-built one was freed); the slaves built
// before it keep theirs. And the worker's fast re-check of an unchanged bus,
// which allocates nothing.
#include <gtest/gtest.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

TEST(ExplicitIdentificationNoMemory, HalfBuiltBlocksAreDestroyed) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  // One slave of each method.
  for (uint16_t k = 0; k < 3; ++k) {
    EcatSlave* slave = EcatSlaveCreate(master);
    ASSERT_NE(slave, nullptr);
    slave->fixedAddress = static_cast<uint16_t>(1001 + k);
    ASSERT_EQ(EcatMasterAddSlave(master, slave), 1u);
  }
  master->slaves[0]->flags |= DESC_SLAVE_IDENTIFICATION;
  master->slaves[0]->identificationAdo = ECAT_EXPLICIT_REG_AL_STATUS_CODE;
  master->slaves[1]->flags |= DESC_SLAVE_IDENTIFICATION;
  master->slaves[1]->identificationAdo = 0x1000;
  master->slaves[2]->alias = 7;
  uint32_t failures = 0;
  for (uint32_t skip = 0; skip < 200; ++skip) {
    EcatTestFailAllocations(skip, 1);
    const uint32_t code = EcatExplicitInitialize(master);
    EcatTestFailAllocations(0, 0);
    if (code == ECAT_S_NOERROR) break;
    ASSERT_EQ(code, ECAT_E_NOMEMORY) << skip;
    ++failures;
    // The slave that failed has no block, so a later slave has none either.
    bool missing = false;
    for (uint16_t k = 0; k < 3; ++k) {
      if (master->slaves[k]->explicitBlock == nullptr) missing = true;
      else EXPECT_FALSE(missing) << skip << " slave " << k;
    }
    EXPECT_TRUE(missing) << skip;
  }
  EXPECT_GE(failures, 6u);  // a block and a container per slave at least
  for (uint16_t k = 0; k < 3; ++k) EXPECT_NE(master->slaves[k]->explicitBlock, nullptr) << k;
  EcatMasterDestroy(master);
}

// Counted over every thread: the re-check's send, its answer and the cycles
// that carry them.
TEST(ExplicitIdentificationNoMemory, FastReCheckAllocatesNothing) {
  ecat_sm_test::SmBench bench(ecat_sm_test::Options(ecat_sm_test::PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(m->activeSlaveCount, 3u);
  bench.PlaceBusIn(ECAT_STATE_PREOP);
  m->state = ECAT_STATE_PREOP;
  // The first send may set up what every later one reuses.
  ASSERT_EQ(bench.Run([&] { return EcatMasterFastValidateActiveSlaves(m); }), 0u);
  for (int k = 0; k < 3; ++k) {
    const uint64_t before = EcatTestAllocationCount();
    EXPECT_EQ(bench.Run([&] { return EcatMasterFastValidateActiveSlaves(m); }), 0u) << k;
    EXPECT_EQ(EcatTestAllocationCount() - before, 0u) << k;
  }
  // A slave that answers with another address is counted, still without an
  // allocation.
  const uint8_t wrong[2] = {0x99, 0x09};
  bench.Segment().Write(1, 0x0010, wrong);
  const uint64_t before = EcatTestAllocationCount();
  EXPECT_EQ(bench.Run([&] { return EcatMasterFastValidateActiveSlaves(m); }), 0u);
  EXPECT_EQ(EcatTestAllocationCount() - before, 0u);
  EXPECT_EQ(m->slaves[1]->addressMismatches, 1u);
}

}  // namespace
