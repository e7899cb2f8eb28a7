// The SoE block allocates at create and init only: reads, fragmented
// writes, their answers and notifications take nothing, counted by the
// master's allocator and operator new alike; a refused allocation at create
// or init leaves the mailbox without its block or uninitialised.
#include <gtest/gtest.h>

#include <cstring>

#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::SoESet;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;

TEST(SoENoMemory, RequestsAnswersAndNotificationsAllocateNothing) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_SOE}), SoESet());
  ASSERT_EQ(box.init, 0u);
  auto* soe = static_cast<EcatMailboxSoE*>(box.mb->blocks[ECAT_MBX_BLOCK_SOE]);
  ASSERT_NE(soe, nullptr);
  static uint8_t data[300];
  uint8_t flags = 0x40;
  uint32_t length = 0, result = 0;
  EcatSoECommand read{};
  read.operation = ECAT_SOE_OP_READ;
  read.u.request.elementFlags = &flags;
  read.u.request.idn = 32;
  read.u.request.data = data;
  read.u.request.size.length = &length;
  read.result = &result;
  // The copy shares flags, data and result with the read, which works because each request is
  // answered before the next is queued. Its size still holds the read's length pointer until
  // dataLength replaces it below.
  EcatSoECommand write = read;
  write.operation = ECAT_SOE_OP_WRITE;
  write.u.request.size.dataLength = sizeof data;
  uint8_t body[kSpace];
  uint16_t size = 0;
  uint8_t next = 0;
  // Opcode 2 without the incomplete bit, so this one message ends the read: element flags 0x40,
  // IDN 32 low byte first, then 4 data bytes.
  const uint8_t answer[] = {0x02, 0x40, 32, 0, 1, 2, 3, 4};
  const uint8_t written[] = {0x04, 0x40, 32, 0};
  const uint8_t notification[] = {0x05, 0x00, 7, 0, 1, 2};
  // Both baselines are taken once the block is built and initialised, so only the rounds below are
  // measured.
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 40; ++round) {
    // The previous answer left 4 here; a read takes it as the buffer's size.
    length = sizeof data;
    ASSERT_EQ(EcatMailboxSoECommandAdd(soe, &read), 7u);
    ASSERT_EQ(EcatMailboxSoEGetNextCommand(soe, body, kSpace, &size, &next), 0u);
    ASSERT_EQ(EcatMailBoxSoEParseTelegram(soe, answer, sizeof answer, 1), 0u);
    ASSERT_EQ(EcatMailboxSoECommandAdd(soe, &write), 7u);
    // The 300 bytes need three messages, and the response may only follow the last of them.
    for (int fragment = 0; fragment < 3; ++fragment)
      ASSERT_EQ(EcatMailboxSoEGetNextCommand(soe, body, kSpace, &size, &next), 0u);
    ASSERT_EQ(EcatMailBoxSoEParseTelegram(soe, written, sizeof written, 1), 0u);
    // No receiver is registered, so this takes the path that stores the data in the notification
    // ring.
    ASSERT_EQ(EcatMailBoxSoEParseTelegram(soe, notification, sizeof notification, 1), 0u);
    ASSERT_EQ(result, 0u);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
}

TEST(SoENoMemory, RefusedAtCreateOrInit) {
  bool createRefused = false, initRefused = false;
  // Each round refuses one allocation, one place later than the round before, so the refusal moves
  // through the box's construction until it has hit both the block's create and its init. The cap
  // of 400 ends the search if either is never hit, and the expectations below then fail.
  for (uint32_t skip = 0; skip < 400 && !(createRefused && initRefused); ++skip) {
    EcatTestFailAllocations(skip, 1);
    ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_SOE}), SoESet());
    // Refusals are switched off before the checks, so an allocation made after construction is not
    // the one refused.
    EcatTestFailAllocations(0, 0);
    // The refusal hit the mailbox itself, so there are no blocks to look at.
    if (box.mb == nullptr) continue;
    if (box.mb->blocks[ECAT_MBX_BLOCK_SOE] == nullptr) createRefused = true;
    else if (box.init == ECAT_E_NOMEMORY) initRefused = true;
  }
  EXPECT_TRUE(createRefused);
  EXPECT_TRUE(initRefused);
}

}  // namespace
