// The AoE block allocates at create, for the buffer of a request larger
// than the mailbox and for an SDO request's record only: commands, their
// packets and answers take nothing, counted by the master's allocator and
// operator new alike; refused allocations leave the mailbox without its
// block, fail a wrapped request with 0x8001, refuse an SDO request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::AoESet;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;

// Checks when the AoE block takes memory, by comparing two allocation counters around command
// round trips and by making chosen allocations fail. The tests drive the block directly: a command
// is added, its packet is fetched and, for reads, AoEAnswer turns that packet into the reply to
// parse. Forced failures are switched off again after each use, so that they cannot hit later
// allocations.
uint8_t gNetId[6] = {1, 2, 3, 4, 5, 6};

// The command points at this object's own fields, so the object must not be copied or moved.
struct Command {
  EcatAoECommand c{};
  uint8_t data[400] = {};
  uint32_t readLength = 0, amsError = 0, adsResult = 0, result = 0;
  Command(uint32_t command, uint32_t length) {
    readLength = length;
    c.targetNetId = gNetId;
    c.sourceNetId = gNetId;
    c.command = command;
    c.readLength = &readLength;
    c.writeLength = command == ECAT_AOE_CMD_READ ? 0u : length;
    c.data = data;
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.result = &result;
  }
};

// The answer to a read request packet: 4 data bytes.
void AoEAnswer(const uint8_t* request, uint8_t* answer) {
  // The copied header carries the request's invoke id. The 12 bytes after it are a zero result,
  // the length 4 and four data bytes.
  std::memcpy(answer, request, ECAT_AOE_HEADER_SIZE);
  answer[18] = 0x05;
  const uint8_t data[12] = {0, 0, 0, 0, 4, 0, 0, 0, 9, 8, 7, 6};
  answer[20] = sizeof data;
  std::memcpy(answer + ECAT_AOE_HEADER_SIZE, data, sizeof data);
}

TEST(AoENoMemory, CommandsAllocateNothingAWrappedRequestItsBuffer) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_AOE}), AoESet());
  ASSERT_EQ(box.init, 0u);
  auto* aoe = static_cast<EcatMailboxAoE*>(box.mb->blocks[ECAT_MBX_BLOCK_AOE]);
  ASSERT_NE(aoe, nullptr);
  uint8_t body[kSpace];
  uint8_t answer[64];
  uint16_t length = 0;
  uint8_t flags = 0;
  Command read(ECAT_AOE_CMD_READ, 8);
  // Sampled after the box is built, so that the block's own creation is not counted.
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(EcatMailboxAoECommandAdd(aoe, &read.c), 7u);
    ASSERT_EQ(EcatMailboxAoEGetNextCommand(aoe, body, kSpace, &length, &flags), 0u);
    AoEAnswer(body, answer);
    ASSERT_EQ(EcatMailBoxAoEParseTelegram(aoe, answer, ECAT_AOE_HEADER_SIZE + 12u, 1), 0u);
    ASSERT_EQ(read.result, 0u);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
  // 300 bytes need several packets. The buffer is taken once for all four pieces, hence exactly
  // one more allocation.
  Command large(ECAT_AOE_CMD_WRITE, 300);
  ASSERT_EQ(EcatMailboxAoECommandAdd(aoe, &large.c), 7u);
  for (int piece = 0; piece < 4; ++piece) ASSERT_EQ(EcatMailboxAoEGetNextCommand(aoe, body, kSpace, &length, &flags), 0u);
  EXPECT_EQ(EcatTestAllocationCount(), own + 1u);
  EXPECT_EQ(qel_test::AllocationCount(), host);
}

TEST(AoENoMemory, RefusedAllocations) {
  bool createRefused = false;
  // Moves the single failing allocation one step further on each pass, until it hits the one for
  // the AoE block: the mailbox then exists but its slot is empty.
  for (uint32_t skip = 0; skip < 400 && !createRefused; ++skip) {
    EcatTestFailAllocations(skip, 1);
    ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_AOE}), AoESet());
    EcatTestFailAllocations(0, 0);
    if (box.mb != nullptr && box.mb->blocks[ECAT_MBX_BLOCK_AOE] == nullptr) createRefused = true;
  }
  EXPECT_TRUE(createRefused);

  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_AOE}), AoESet());
  auto* aoe = static_cast<EcatMailboxAoE*>(box.mb->blocks[ECAT_MBX_BLOCK_AOE]);
  ASSERT_NE(aoe, nullptr);
  Command large(ECAT_AOE_CMD_WRITE, 300);
  ASSERT_EQ(EcatMailboxAoECommandAdd(aoe, &large.c), 7u);
  uint8_t body[kSpace];
  uint16_t length = 0;
  uint8_t flags = 0;
  // Queueing has already succeeded without memory, so the failure meets the buffer taken when the
  // first piece is built.
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMailboxAoEGetNextCommand(aoe, body, kSpace, &length, &flags), 0x8001u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(large.result, 0x8001u);
  EXPECT_EQ(EcatMailboxAoEGetPriority(aoe), 255u);

  const EcatAoEAddress address{};
  uint8_t data[4];
  uint32_t size = sizeof data, result = 0;
  EcatAoESdoRequest sdo{};
  sdo.address = &address;
  sdo.data = data;
  sdo.length = &size;
  sdo.result = &result;
  // Here the request's record is refused before anything is queued, so the block still has nothing
  // to send.
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMailboxAoESdoUploadAdd(aoe, &sdo), 0x8001u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(EcatMailboxAoEGetPriority(aoe), 255u);
}

}  // namespace
