// The VoE block allocates only at create and init: queued writes, their
// bodies and completions, and received messages take nothing, counted by
// the master's allocator and operator new alike; a refused allocation at
// create or init leaves the mailbox without a block or uninitialised.
#include <gtest/gtest.h>

#include <cstring>

#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::VoESet;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;

uint32_t gCalls = 0;
uint32_t Count(const EcatVoEMessage*, uint32_t) {
  ++gCalls;
  return 0;
}

TEST(VoENoMemory, WritesAndMessagesAllocateNothing) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {15}), VoESet());
  ASSERT_EQ(box.init, 0u);
  EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  auto* voe = static_cast<EcatMailboxVoE*>(box.mb->blocks[ECAT_MBX_BLOCK_VOE]);
  ASSERT_NE(voe, nullptr);
  ASSERT_EQ(EcatMailboxVoESetHandlerOf(box.mb, Count), 0u);
  static uint8_t data[kSize - ECAT_VOE_OVERHEAD];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t body[kSpace];
  uint8_t message[kSize] = {};
  uint16_t length = 0;
  uint8_t flags = 0;
  gCalls = 0;
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(EcatMailboxVoEAddWriteDataOf(box.mb, 1, 2, 3, static_cast<uint16_t>(sizeof data), data, 0), 7u);
    ASSERT_EQ(EcatMailboxVoEGetNextCommand(voe, body, kSpace, &length, &flags), 0u);
    std::memcpy(message + ECAT_MBX_HEADER_SIZE, body, length);
    message[0] = static_cast<uint8_t>(length);
    message[5] = ECAT_MBX_TYPE_VOE;
    ASSERT_EQ(EcatMailBoxVoEParseTelegram(voe, message, static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length),
                                          ECAT_MBX_PARSE_WRITE),
              0u);
    ASSERT_EQ(EcatMailBoxVoEParseTelegram(voe, message, static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length),
                                          ECAT_MBX_PARSE_READ),
              0u);
  }
  EXPECT_EQ(gCalls, 80u);
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
}

TEST(VoENoMemory, RefusedAtCreateOrInit) {
  // Each allocation of a box refused in turn: one leaves the mailbox
  // without its block, a later one (the store) fails its init; none may
  // crash or leak.
  bool createRefused = false, initRefused = false;
  for (uint32_t skip = 0; skip < 400 && !(createRefused && initRefused); ++skip) {
    EcatTestFailAllocations(skip, 1);
    ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {15}), VoESet());
    EcatTestFailAllocations(0, 0);
    if (box.mb == nullptr) continue;
    if (box.mb->blocks[ECAT_MBX_BLOCK_VOE] == nullptr) createRefused = true;
    else if (box.init == ECAT_E_NOMEMORY) initRefused = true;
  }
  EXPECT_TRUE(createRefused);
  EXPECT_TRUE(initRefused);
}

}  // namespace
