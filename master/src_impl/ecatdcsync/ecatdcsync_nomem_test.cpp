// The DC block's allocations: its creation and the post-initialisation
// report 0x8001, and the cyclic hooks allocate nothing.
#include <gtest/gtest.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatdcsync/ecatdcsync_testmaster.h"

namespace {

using ecat_dc_test::DcMaster;
using ecat_dc_test::kMs;

TEST(DcMemory, CreationAndPostInitReportAFailedAllocation) {
  DcMaster m;
  m.Slave(1001, true, true);
  m.Slave(1002, true, false);
  ASSERT_NE(m.Frame({{7, 0x1000}}), nullptr);
  struct Case {
    const char* text;
    uint32_t skip;  // allocations that succeed before the failing one
    uint32_t code;
    const char* line;
  };
  // Post-init allocates the descriptors, then the new update command.
  const Case cases[] = {
      {"descriptors", 0, 0x8001, "DC post init. Memory overflow"},
      {"update command", 1, 0x8001, "Can't initialize DC configuration. Memory overflow"},
  };
  for (const Case& c : cases) {
    m.Lines();
    EcatTestFailAllocations(c.skip, 1);
    EXPECT_EQ(EcatDCSyncHookPostInit(m.dc()), c.code) << c.text;
    EcatTestFailAllocations(0, 0);
    EXPECT_TRUE(DcMaster::Traced(m.Lines(), c.line)) << c.text;
  }
  EcatDCSync* block = nullptr;
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatDCSyncCreate(m.master(), &block), 0x8001u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(block, nullptr);
}

TEST(DcMemory, FillAndParseAllocateNothing) {
  const uint8_t updates[] = {8, 13};
  for (const uint8_t update : updates) {
    DcMaster m;
    m.Slave(1001, true, true);
    ASSERT_NE(m.Frame({{update, 0x0910}, {2, 0x0910}}), nullptr);
    m.master()->dcMasterTimeAsRef = 1;
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
    m.master()->cycleTimeNs = kMs;
    const uint8_t mode = m.dc()->mode;
    m.dc()->mode = ECAT_DC_MODE_MASTER;  // this record has no broker client
    ASSERT_EQ(EcatDCSyncHookMasterStart(m.dc()), 0u);
    m.dc()->mode = mode;
    EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
    EcatDCSyncSetExtSyncState(m.dc(), 1);
    EcatDCSyncSetExtUnitCfg(m.dc(), -1000, 5000);
    uint8_t frame[2][18] = {};
    m.dc()->updateCmd->dataPosition = frame[0] + 10;
    if (m.dc()->correctCmd != nullptr) m.dc()->correctCmd->dataPosition = frame[1] + 10;
    const uint64_t before = EcatTestThreadAllocationCount();
    for (uint64_t cycle = 1; cycle <= 10000; ++cycle) {
      EcatDCSyncHookFillCmd(m.dc(), m.dc()->updateCmd);
      if (m.dc()->correctCmd != nullptr) EcatDCSyncHookFillCmd(m.dc(), m.dc()->correctCmd);
      ASSERT_EQ(m.Answer(4000 * kMs + cycle * kMs + (cycle % 7) * 1000), 0u);
      uint64_t time = 0;
      EcatDCSyncGetDCTime(m.dc(), &time);
    }
    EXPECT_EQ(EcatTestThreadAllocationCount(), before) << int{update};
  }
}

// The offset initialisation takes its three buffers before any bus access;
// each failing one gives its line and 0x8001.
TEST(DcMemory, OffsetInitialisationReportsEachFailedBuffer) {
  DcMaster m;
  m.Slave(1001, true, true);
  m.Slave(1002, true, false);
  ASSERT_NE(m.Frame({{13, 0x0910}}), nullptr);
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  struct Case {
    const char* text;
    uint32_t skip;
    const char* line;
  };
  const Case cases[] = {
      {"offsets", 0, "Can't initialize distributed clocks : pbyOffsetData (Error code: 0x8001)."},
      {"register data", 1, "Can't initialize distributed clocks : pbyData (Error code: 0x8001)."},
      {"requests", 2, "Can't initialize distributed clocks: pCmds (Error code: 0x8001)."},
  };
  for (const Case& c : cases) {
    m.Lines();
    EcatTestFailAllocations(c.skip, 1);
    EXPECT_EQ(EcatDCSyncInitDC(m.dc()), 0x8001u) << c.text;
    EcatTestFailAllocations(0, 0);
    EXPECT_TRUE(DcMaster::Traced(m.Lines(), c.line)) << c.text;
  }
}

// A worker pass with nothing to do (every slave set or away, no offset
// check due) allocates nothing; the offset check of every eleventh pass
// reads registers and does.
TEST(DcMemory, QuietAutoRecoveryPassesAllocateNothing) {
  DcMaster m;
  m.Slave(1001, true, true);
  m.Slave(1002, true, false);
  ASSERT_NE(m.Frame({{13, 0x0910}}), nullptr);
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
  const uint64_t before = EcatTestThreadAllocationCount();
  for (uint32_t pass = 1; pass < ECAT_DC_OFFSET_CHECK_PERIOD; ++pass) EcatDCSyncHookAutorecovery(m.dc());
  EXPECT_EQ(EcatTestThreadAllocationCount(), before);
}

}  // namespace
