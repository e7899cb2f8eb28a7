// EoE in each feature set (ECAT_TEST_EOE says whether the linked set has
// it): the master's tunnel and a listed slave's EoE block exist only where
// EoE is built, and a host frame finds no EoE slave (0x906B) elsewhere.
#include <gtest/gtest.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

TEST(EoESets, TunnelBlockAndHostFramesOnlyWithEoE) {
  const bool eoe = ECAT_TEST_EOE != 0;
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->eoeTunnel != nullptr, eoe);
  uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1};
  EXPECT_EQ(EcatMasterEoESend(master, sizeof frame, frame), 0x906Bu) << "no slave at all";
  EcatSlave* slave = EcatSlaveCreate(master);
  ASSERT_NE(slave, nullptr);
  slave->fixedAddress = 0x1001;
  ASSERT_EQ(EcatMasterAddSlave(master, slave), 1u);
  // The block is made with the mailbox's parameters; its init (which would
  // open the host's TAP device) is not needed here.
  EcatMailBox* mailbox = EcatMailBoxCreate();
  ASSERT_NE(mailbox, nullptr);
  slave->mailbox = mailbox;
  DescMailbox desc{};
  desc.sendStart = 0x1000;
  desc.sendLength = 128;
  desc.recvStart = 0x1080;
  desc.recvLength = 128;
  desc.flags = DESC_MBX_SEND_START | DESC_MBX_SEND_LENGTH | DESC_MBX_RECV_START | DESC_MBX_RECV_LENGTH |
               DESC_MBX_PROTOCOL;
  desc.protocols[desc.protocolCount++] = ECAT_MBX_TYPE_EOE;
  ASSERT_EQ(EactMailBoxSetParams(mailbox, &desc), 0u);
  EXPECT_EQ(mailbox->blocks[ECAT_MBX_BLOCK_EOE] != nullptr, eoe);
  // With EoE the slave is there but its mailbox is not ready: nothing goes.
  EXPECT_EQ(EcatMasterEoESend(master, sizeof frame, frame), eoe ? 0u : 0x906Bu);
  // An EoE init command of Pre-Op to Safe-Op holds the mailbox only where it
  // can run: elsewhere nothing would ever bring the mailbox back to ready.
  EcatMailboxEoEInitCmd* command = EcatMailboxEoEInitCmdCreate();
  ASSERT_NE(command, nullptr);
  DescEoEInitCmd init{};
  init.head.transitions[0].transition = 0x0204;
  init.head.transitionCount = 1;
  init.flags = DESC_MBXCMD_TRANSITION;
  ASSERT_EQ(EcatMailboxEoEInitCmdSetParams(command, &init), 0u);
  ASSERT_EQ(EcatMailboxAddEoEInitCmd(mailbox, command), 0u);
  // The slave in Pre-Op, as init would tie them.
  mailbox->slave = slave;
  slave->alState = ECAT_STATE_PREOP;
  ASSERT_EQ(EcatMailboxSetState(mailbox, ECAT_MBX_STATE_READY), 0u);
  ASSERT_EQ(EcatMailboxPrepareTransition(mailbox, 0x0204), 0u);
  EXPECT_EQ(mailbox->state, eoe ? ECAT_MBX_STATE_INITCMDS : ECAT_MBX_STATE_READY);
  EcatMasterDestroy(master);
}

}  // namespace
