// The mailbox when memory runs out: every allocating step fails with 0x8001
// and leaves the record as it was (LeakSanitizer checks that nothing is left
// behind), and a mailbox cycle allocates nothing once the mailbox is built.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::Box;
using ecat_mailbox_test::Desc;

// Runs step with the first, second, ... allocation failing until it
// succeeds; check sees each failure. The number of failures.
template <typename Step, typename Check>
uint32_t FailEachAllocation(Step step, Check check) {
  for (uint32_t skip = 0; skip < 200; ++skip) {
    EcatTestFailAllocations(skip, 1);
    const uint32_t code = step();
    EcatTestFailAllocations(0, 0);
    if (code == ECAT_S_NOERROR) return skip;
    check(code, skip);
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

TEST(MailboxNoMemory, EveryStepFailsCleanly) {
  // Creation.
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMailBoxCreate(), nullptr);
  EcatTestFailAllocations(0, 0);

  // Blocks of the listed protocols: none is kept when one cannot be made.
  EcatMailBox* mb = EcatMailBoxCreate();
  ASSERT_NE(mb, nullptr);
  mb->blockSet = ecat_mailbox_test::AllTestBlocks();
  const DescMailbox desc = Desc(128, 128, {3, 4, 15});
  EXPECT_EQ(FailEachAllocation([&] { return EactMailBoxSetParams(mb, &desc); },
                               [&](uint32_t code, uint32_t skip) {
                                 EXPECT_EQ(code, 0x8001u) << skip;
                                 EXPECT_EQ(mb->protocolCount, 0u) << skip;
                                 EXPECT_EQ(mb->flags, 0u) << skip;
                                 for (void* block : mb->blocks) EXPECT_EQ(block, nullptr) << skip;
                               }),
            3u);
  EcatMailBoxDestroy(mb);

  // Init: buffers, fragments, handshake commands.
  Box box(Desc(128, 128, {15}));
  ASSERT_EQ(box.init, 0u);
  EcatMailBox* fresh = EcatMailBoxCreate();
  fresh->blockSet = ecat_mailbox_test::AllTestBlocks();
  ASSERT_EQ(EactMailBoxSetParams(fresh, &desc), 0u);
  EXPECT_GE(FailEachAllocation([&] { return EcatMailBoxInit(fresh, box.master, box.slave, 1514); },
                               [&](uint32_t code, uint32_t skip) {
                                 EXPECT_EQ(code, 0x8001u) << skip;
                                 EXPECT_EQ(fresh->master, nullptr) << skip;
                                 EXPECT_EQ(fresh->writeBuffer, nullptr) << skip;
                                 EXPECT_EQ(fresh->writes.count, 0u) << skip;
                                 EXPECT_EQ(fresh->handshakeRead, nullptr) << skip;
                               }),
            4u);
  EcatMailBoxDestroy(fresh);

  // A new frame size keeps the old fragments when the new ones cannot be made.
  const EcatMailboxFragment* before = box.mb->writes.items;
  EXPECT_GE(FailEachAllocation([&] { return EcatMailBoxSetMaxFrameSize(box.mb, 0, 100, 0); },
                               [&](uint32_t code, uint32_t skip) {
                                 EXPECT_EQ(code, 0x8001u) << skip;
                                 EXPECT_EQ(box.mb->frameSize, 1514u) << skip;
                                 EXPECT_EQ(box.mb->writes.items, before) << skip;
                               }),
            2u);
  EXPECT_EQ(box.mb->writes.count, 3u);  // 72 + 56 bytes and the last byte

  // The bootstrap switch stays off when its fragments cannot be made.
  EXPECT_GE(FailEachAllocation([&] { return EcatMailBoxSetBootstrapParams(box.slave, 1); },
                               [&](uint32_t code, uint32_t skip) {
                                 EXPECT_EQ(code, 0x8001u) << skip;
                                 EXPECT_EQ(box.mb->bootstrap, 0u) << skip;
                               }),
            2u);
  EXPECT_EQ(box.mb->bootstrap, 1u);
}

TEST(MailboxNoMemory, InitCommandsKeepTheirRecord) {
  char comment[] = "mode";
  uint8_t data[] = {1, 2};
  DescCanInitCmd d{};
  d.head.comment = comment;
  d.data = data;
  d.dataLength = 2;
  d.ccs = 1;
  d.flags = DESC_MBXCMD_COMMENT | DESC_COE_DATA | DESC_COE_CCS;
  EcatMailboxCoEInitCmd* cmd = EcatMailboxCoEInitCmdCreate();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(FailEachAllocation([&] { return EcatMailboxCoEInitCmdSetParams(cmd, &d); },
                               [&](uint32_t code, uint32_t skip) {
                                 EXPECT_EQ(code, 0x8001u) << skip;
                                 EXPECT_EQ(cmd->head.comment, nullptr) << skip;
                                 EXPECT_EQ(cmd->ccs, 0u) << skip;
                                 EXPECT_EQ(cmd->head.transitionCount, 0u) << skip;
                               }),
            2u);
  EcatMailBox* mb = EcatMailBoxCreate();
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMailboxAddCoEInitCmd(mb, cmd), 0x8001u);  // the caller keeps it
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(mb->initCmds[ECAT_MBX_INITCMD_COE].count, 0u);
  EXPECT_EQ(EcatMailboxAddCoEInitCmd(mb, cmd), 0u);
  EcatMailBoxDestroy(mb);
}

TEST(MailboxNoMemory, ACycleAllocatesNothing) {
  Box box(Desc(128, 128, {15, 3}));
  ASSERT_EQ(box.init, 0u);
  ecat_mailbox_test::TestBlock* block = ecat_mailbox_test::BlockOf(box.mb, 15);
  const uint64_t before = EcatTestAllocationCount();
  uint8_t counter = 1;
  for (uint8_t round = 0; round < 20; ++round) {
    ecat_mailbox_test::Queue(block, std::vector<uint8_t>(10, round));
    box.Next();
    box.ReturnWrites();
    for (uint8_t type : {15, 3}) {
      box.Answer(ecat_mailbox_test::Message(type, counter, 10));
      counter = static_cast<uint8_t>(counter % 7 + 1);
    }
    EcatMailboxProcessTimeouts(box.mb, 0);
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
  EXPECT_EQ(block->parsedReads, 20u);
}

}  // namespace
