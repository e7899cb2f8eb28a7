// The master's AoE and SoE entries in each feature set: the builds with AoE
// and SoE queue into the slave's blocks; the reduced build has neither and
// answers 0x8303 and 0x8310 for every slave; the slave checks come first in
// every build.
#include <gtest/gtest.h>

#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

bool Built(EcatMailBox* mailbox, uint32_t type) { return EcatMailboxGetBlock(mailbox, type) != nullptr; }

TEST(AoESoEEntries, QueueWithTheBlocksElseNotSupported) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(128, 128, {ECAT_MBX_TYPE_AOE, ECAT_MBX_TYPE_SOE}),
                             *EcatMailboxBlocksOfBuild());
  ASSERT_EQ(box.init, 0u);
  EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  EcatSlave* list[1] = {box.slave};
  box.master->slaves = list;
  box.master->slaveCount = 1;
  const bool aoe = Built(box.mb, ECAT_MBX_TYPE_AOE);
  const bool soe = Built(box.mb, ECAT_MBX_TYPE_SOE);
  // The sets with one have both.
  EXPECT_EQ(aoe, soe);
  EXPECT_EQ(EcatMasterAoECommandAdd(box.master, 1, nullptr), 0x800Au);
  EXPECT_EQ(EcatMasterSoECommandAdd(box.master, 1, nullptr), 0x8002u);
  // A null record gets the blocks' own refusal where they exist.
  EXPECT_EQ(EcatMasterAoECommandAdd(box.master, 0, nullptr), aoe ? 0x8015u : 0x8303u);
  EXPECT_EQ(EcatMasterSoECommandAdd(box.master, 0, nullptr), soe ? 0x8002u : 0x8310u);
  EcatMailBox* mailbox = box.slave->mailbox;
  box.slave->mailbox = nullptr;
  EXPECT_EQ(EcatMasterAoECommandAdd(box.master, 0, nullptr), 0x8032u);
  EXPECT_EQ(EcatMasterSoECommandAdd(box.master, 0, nullptr), 0x8032u);
  box.slave->mailbox = mailbox;
  box.master->slaves = nullptr;
  box.master->slaveCount = 0;
}

}  // namespace
