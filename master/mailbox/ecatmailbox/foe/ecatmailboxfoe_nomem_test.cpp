// The FoE block allocates only at its first open (ring and event): packets
// written and read, acknowledges and the end of a transfer take nothing,
// counted by the master's allocator and operator new alike; a refused
// allocation at open answers 0x8001 and leaves the block idle.
#include <gtest/gtest.h>

#include <cstring>

#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::FoESet;
using ecat_mailbox_test::kFoEPacket;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;

// The slave's answer behind a mailbox header.
uint16_t FoEAnswer(uint8_t* message, uint8_t op, uint32_t number, uint16_t tail) {
  const auto length = static_cast<uint16_t>(ECAT_FOE_HEADER_SIZE + tail);
  message[0] = static_cast<uint8_t>(length);
  message[1] = static_cast<uint8_t>(length >> 8);
  message[5] = ECAT_MBX_TYPE_FOE;
  message[6] = op;
  for (int i = 0; i < 4; ++i) message[8 + i] = static_cast<uint8_t>(number >> (8 * i));
  return static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length);
}

TEST(FoENoMemory, PacketsAllocateNothing) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_FOE}), FoESet());
  ASSERT_EQ(box.init, 0u);
  auto* foe = static_cast<EcatMailboxFoE*>(box.mb->blocks[ECAT_MBX_BLOCK_FOE]);
  uint8_t body[kSpace];
  uint8_t message[kSize] = {};
  uint8_t file[kFoEPacket];
  std::memset(file, 0x5A, sizeof file);
  uint16_t length = 0;
  uint8_t flags = 0;
  const uint32_t mode = ECAT_FOE_FLAG_NOWAIT;
  // The first open makes ring and event.
  ASSERT_EQ(EcatFoEClientOpen(foe, "warm", 0, ECAT_FOE_FLAG_READ | mode), 0u);
  ASSERT_EQ(EcatFoEClientClose(foe), 0u);
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 4; ++round) {
    // A write of 20 packets: request, acknowledges, data.
    ASSERT_EQ(EcatFoEClientOpen(foe, "fw.bin", 0, ECAT_FOE_FLAG_WRITE | mode), 0u);
    ASSERT_EQ(EcatMailboxFoEGetNextCommand(foe, body, kSpace, &length, &flags), 0u);
    ASSERT_EQ(EcatMailBoxFoEParseTelegram(foe, message, FoEAnswer(message, ECAT_FOE_OP_ACK, 0, 0), ECAT_MBX_PARSE_READ),
              0u);
    for (uint32_t packet = 1; packet <= 20; ++packet) {
      uint32_t n = sizeof file;
      ASSERT_EQ(EcatFoEClientWrite(foe, file, &n), 0u);
      if (packet == 20) {
        ASSERT_EQ(EcatFoEClientClose(foe), 9u);
      }
      ASSERT_EQ(EcatMailboxFoEGetNextCommand(foe, body, kSpace, &length, &flags), 0u) << packet;
      ASSERT_EQ(EcatMailBoxFoEParseTelegram(foe, message, FoEAnswer(message, ECAT_FOE_OP_ACK, packet, 0),
                                            ECAT_MBX_PARSE_READ),
                0u);
    }
    // The empty last packet.
    ASSERT_EQ(EcatMailboxFoEGetNextCommand(foe, body, kSpace, &length, &flags), 0u);
    EcatMailBoxFoEParseTelegram(foe, message, FoEAnswer(message, ECAT_FOE_OP_ACK, 21, 0), ECAT_MBX_PARSE_READ);
    ASSERT_EQ(EcatFoEClientClose(foe), 0u);
    // A read of 20 packets.
    ASSERT_EQ(EcatFoEClientOpen(foe, "log.txt", 0, ECAT_FOE_FLAG_READ | mode), 0u);
    ASSERT_EQ(EcatMailboxFoEGetNextCommand(foe, body, kSpace, &length, &flags), 0u);
    std::memcpy(message + ECAT_MBX_HEADER_SIZE, body, length);
    message[0] = static_cast<uint8_t>(length);
    ASSERT_EQ(EcatMailBoxFoEParseTelegram(foe, message, static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length),
                                          ECAT_MBX_PARSE_WRITE),
              0u);
    for (uint32_t packet = 1; packet <= 20; ++packet) {
      const uint16_t tail = packet == 20 ? 3u : kFoEPacket;
      ASSERT_EQ(EcatMailBoxFoEParseTelegram(foe, message, FoEAnswer(message, ECAT_FOE_OP_DATA, packet, tail),
                                            ECAT_MBX_PARSE_READ),
                0u);
      uint32_t n = sizeof file;
      ASSERT_EQ(EcatFoEClientRead(foe, file, &n), 0u);
      ASSERT_EQ(EcatMailboxFoEGetNextCommand(foe, body, kSpace, &length, &flags), 0u) << packet;
      ASSERT_EQ(EcatMailBoxFoEParseTelegram(foe, message, FoEAnswer(message, ECAT_FOE_OP_ACK, packet, 0),
                                            ECAT_MBX_PARSE_WRITE),
                0u);
    }
    ASSERT_EQ(foe->state, ECAT_FOE_STATE_IDLE);
    ASSERT_EQ(EcatFoEClientClose(foe), 0u);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
}

TEST(FoENoMemory, RefusedAtOpen) {
  // Each allocation of the first open refused in turn: 0x8001, the block
  // stays idle and a later open succeeds.
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_FOE}), FoESet());
  ASSERT_EQ(box.init, 0u);
  auto* foe = static_cast<EcatMailboxFoE*>(box.mb->blocks[ECAT_MBX_BLOCK_FOE]);
  uint32_t refused = 0;
  for (uint32_t skip = 0; skip < 8; ++skip) {
    EcatTestFailAllocations(skip, 1);
    const uint32_t r = EcatFoEClientOpen(foe, "f", 0, ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT);
    EcatTestFailAllocations(0, 0);
    if (r == ECAT_E_NOMEMORY) {
      ++refused;
      EXPECT_EQ(foe->state, ECAT_FOE_STATE_IDLE) << skip;
      continue;
    }
    ASSERT_EQ(r, 0u) << skip;
    break;  // ring and event made: later opens allocate nothing
  }
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(EcatFoEClientClose(foe), 0u);
}

}  // namespace
