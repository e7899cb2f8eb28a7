// The master record when memory runs out: creation fails cleanly at every
// allocation (nothing left behind: LeakSanitizer checks at exit), and the
// tables refuse what they cannot hold without losing what they have.
#include <gtest/gtest.h>
#include <string.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"

namespace {

TEST(MasterRecordNoMemory, CreateFailsCleanlyAtEveryAllocation) {
  uint32_t failures = 0;
  for (uint32_t skip = 0; skip < 100; ++skip) {
    EcatTestFailAllocations(skip, 1);
    EcatMaster* master = EcatMasterCreate(nullptr);
    EcatTestFailAllocations(0, 0);
    if (master != nullptr) {
      EcatMasterDestroy(master);
      break;
    }
    ++failures;
  }
  EXPECT_GE(failures, 2u);  // the record and the send scheduler at least

  // A supplied record needs one allocation less and comes back zeroed.
  for (uint32_t skip = 0; skip < failures; ++skip) {
    EcatMaster record;
    memset(&record, 0x5A, sizeof record);
    EcatTestFailAllocations(skip, 1);
    EcatMaster* master = EcatMasterCreate(&record);
    EcatTestFailAllocations(0, 0);
    if (skip + 1 == failures) {
      EXPECT_EQ(master, &record);
      EcatMasterDestroy(master);
      break;
    }
    EXPECT_EQ(master, nullptr) << skip;
    EXPECT_EQ(record.scheduler, nullptr) << skip;
    EXPECT_EQ(record.lock, nullptr) << skip;
  }
}

TEST(MasterRecordNoMemory, TablesKeepWhatTheyHave) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EcatSlave* first = EcatSlaveCreate(master);
  ASSERT_NE(first, nullptr);
  first->fixedAddress = 1002;
  ASSERT_EQ(EcatMasterAddSlave(master, first), 1u);
  {
    // The table grows in steps of doubling room: the fifth slave needs more,
    // and when it cannot have it the table keeps the four in their order.
    EcatMaster* other = EcatMasterCreate(nullptr);
    ASSERT_NE(other, nullptr);
    for (uint16_t address = 1006; address >= 1002; --address) {
      EcatSlave* slave = EcatSlaveCreate(other);
      ASSERT_NE(slave, nullptr);
      slave->fixedAddress = address;
      if (address == 1002) EcatTestFailAllocations(0, 1);
      const uint32_t added = EcatMasterAddSlave(other, slave);
      EcatTestFailAllocations(0, 0);
      EXPECT_EQ(added, address == 1002 ? 0u : 1u) << address;
      if (added == 0) EcatSlaveDestroy(slave);
    }
    ASSERT_EQ(other->slaveCount, 4);
    EXPECT_EQ(other->slaves[0]->fixedAddress, 1003);
    EXPECT_EQ(other->slaves[0]->slaveIndex, 0);
    EcatMasterDestroy(other);
  }

  ecat_test::CommandPtr command = ecat_test::InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x130).DataLength(2).Build();
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMasterAddCmd(master, command.get()), 0u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(master->initCmdCount, 0);

  // The name of the section is refused, the rest applied.
  DescMaster desc{};
  char name[] = "Bus";
  desc.name = name;
  desc.source[0] = 0x0A;
  desc.flags = DESC_MASTER_NAME | DESC_MASTER_SOURCE;
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMasterSetParams(master, &desc), ECAT_E_NOMEMORY);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(master->configFlags, DESC_MASTER_SOURCE);
  EXPECT_EQ(master->masterName, nullptr);
  EXPECT_EQ(master->source[0], 0x0A);

  // The active list cannot grow: empty, and a later store fills it.
  ASSERT_EQ(EcatMasterScanResize(master, 1), 0u);
  master->scanRecords[0].flags = ECAT_SCAN_AL_STATUS | ECAT_SCAN_ADDRESS_USABLE;
  master->scanRecords[0].alStatus = ECAT_STATE_PREOP;
  master->scanRecords[0].stationAddress = 1002;
  uint16_t placed = 0;
  ASSERT_EQ(master->hooks->identification->validateActiveSlaves(master, &placed), 1u);
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(master->hooks->identification->storeActiveSlaves(master, 1), ECAT_E_NOMEMORY);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(master->activeSlaveCount, 0);
  EXPECT_EQ(master->hooks->identification->storeActiveSlaves(master, 1), 0u);
  EXPECT_EQ(master->activeSlaveCount, 1);

  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMasterScanResize(master, 40), ECAT_E_NOMEMORY);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(master->scanCount, 1);
  EXPECT_EQ(master->scanRecords[0].stationAddress, 1002);
  EcatMasterDestroy(master);
}

}  // namespace
