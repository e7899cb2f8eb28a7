// The CoE block's message build and parse allocate nothing: downloads
// (expedited, normal with segments) and uploads through the init ring,
// counted by the master's allocator and operator new alike.
#include <gtest/gtest.h>

#include <cstring>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

constexpr uint16_t kSpace = 128 - ECAT_MBX_HEADER_SIZE;

// A response message: header, then the CoE body of ten bytes.
void Response(uint8_t* m, uint8_t service, uint8_t command, uint16_t index, uint8_t sub, uint32_t word) {
  std::memset(m, 0, ECAT_MBX_HEADER_SIZE + 10);
  m[0] = 10;
  m[5] = ECAT_MBX_TYPE_COE;
  uint8_t* b = m + ECAT_MBX_HEADER_SIZE;
  b[1] = static_cast<uint8_t>(service << 4);
  b[2] = command;
  b[3] = static_cast<uint8_t>(index);
  b[4] = static_cast<uint8_t>(index >> 8);
  b[5] = sub;
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<uint8_t>(word >> (8 * i));
}

TEST(CoENoMemory, BuildAndParseAllocateNothing) {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(128, 128, {3}), set);
  EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  auto* coe = static_cast<EcatMailboxCoE*>(box.mb->blocks[ECAT_MBX_BLOCK_COE]);
  ASSERT_NE(coe, nullptr);
  static uint8_t data[1000];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t body[kSpace];
  uint8_t message[ECAT_MBX_HEADER_SIZE + kSpace];
  uint16_t length = 0;
  uint8_t flags = 0;
  // The request as the engine hands it back after its write, with a header.
  auto confirm = [&] {
    std::memset(message, 0, ECAT_MBX_HEADER_SIZE);
    std::memcpy(message + ECAT_MBX_HEADER_SIZE, body, length);
    return EcatMailBoxCoEParseTelegram(coe, message, static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length),
                                       ECAT_MBX_PARSE_WRITE);
  };
  auto answer = [&] {
    return EcatMailBoxCoEParseTelegram(coe, message, ECAT_MBX_HEADER_SIZE + 10, ECAT_MBX_PARSE_READ);
  };

  // The test's event record grows outside the code under test.
  box.services.events.reserve(256);
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 5; ++round) {
    // Expedited download, upload, a segmented download.
    ASSERT_EQ(EcatMailBoxCoEAddInitObject(coe, 0x2000, 1, ECAT_COE_TYPE_DOWNLOAD, 0, 4, data, 0), 0u);
    ASSERT_EQ(EcatMailBoxCoEAddInitObject(coe, 0x2000, 2, ECAT_COE_TYPE_UPLOAD, 0, 0, nullptr, 1), 0u);
    ASSERT_EQ(EcatMailBoxCoEAddInitObject(coe, 0x2100, 0, ECAT_COE_TYPE_DOWNLOAD, 0, 1000, data, 2), 0u);
    EcatMailboxSetState(box.mb, ECAT_MBX_STATE_INITCMDS);
    int messages = 0;
    while (EcatMailBoxCoEIsInitObject(coe) != 0 && messages < 40) {
      EcatMailboxCoEGetPriority(coe);
      ASSERT_EQ(EcatMailboxCoEGetNextCommand(coe, body, kSpace, &length, &flags), 0u);
      ASSERT_EQ(flags, ECAT_MBX_NEXT_WRITE);
      ASSERT_EQ(confirm(), 0u);
      ++messages;
      const uint8_t command = body[2];
      const uint16_t index = static_cast<uint16_t>(body[3] | body[4] << 8);
      if ((command & 0xE0) == 0x40) {
        Response(message, ECAT_COE_SERVICE_SDO_RESPONSE, 0x43, index, body[5], 0x12345678u);
      } else if ((command & 0xE0) == 0x20) {
        Response(message, ECAT_COE_SERVICE_SDO_RESPONSE, 0x60, index, body[5], 0);
      } else {
        Response(message, ECAT_COE_SERVICE_SDO_RESPONSE, static_cast<uint8_t>(0x20 | (command & 0x10)), 0, 0, 0);
      }
      ASSERT_EQ(answer(), 0u);
    }
    // 1 + 1 + 9 messages.
    EXPECT_EQ(messages, 11) << round;
    EXPECT_EQ(EcatMailBoxCoEIsInitObject(coe), 0u);
    EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
}

}  // namespace
