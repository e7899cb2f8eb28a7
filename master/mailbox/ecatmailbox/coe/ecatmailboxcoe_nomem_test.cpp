// The CoE block's message build and parse allocate nothing: downloads
// (expedited, normal with segments), uploads and aborts through the init
// ring, and client transfers into the caller's buffers, counted by the
// master's allocator and operator new alike; an upload without a buffer that
// the allocator refuses ends with 0x8001.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::kSpace;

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

  // Aborts: the only allocations are the trace ring's line buffers, each
  // taken once when its slot is first written. A ring of four lines, filled
  // by a first pass, shows that the abort path itself takes none.
  ASSERT_EQ(EcatErrorSetMaxTraceCount(&box.master->trace, 4), 0u);
  auto aborts = [&](int count) {
    for (int round = 0; round < count; ++round) {
      ASSERT_EQ(EcatMailBoxCoEAddInitObject(coe, 0x2000, 1, ECAT_COE_TYPE_DOWNLOAD, 0, 4, data, 0), 0u);
      EcatMailboxSetState(box.mb, ECAT_MBX_STATE_INITCMDS);
      EcatMailboxCoEGetPriority(coe);
      ASSERT_EQ(EcatMailboxCoEGetNextCommand(coe, body, kSpace, &length, &flags), 0u);
      ASSERT_EQ(confirm(), 0u);
      Response(message, ECAT_COE_SERVICE_SDO_REQUEST, 0x80, 0x2000, 1, 0x06020000u);
      answer();
      EXPECT_EQ(box.mb->state, ECAT_MBX_STATE_FAILED) << round;
      EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
    }
  };
  aborts(4);
  const uint64_t ownAfterWarmUp = EcatTestAllocationCount();
  const std::size_t hostAfterWarmUp = qel_test::AllocationCount();
  aborts(5);
  EXPECT_EQ(EcatTestAllocationCount(), ownAfterWarmUp);
  EXPECT_EQ(qel_test::AllocationCount(), hostAfterWarmUp);
}

// A client ring run as the mailbox thread does: request, its own write seen
// again, the slave's answer built by answer(request body) into message.
template <typename Answer>
int RunClient(EcatMailboxCoE* coe, uint8_t* message, Answer answer) {
  uint8_t body[kSpace];
  uint16_t length = 0;
  uint8_t flags = 0;
  int messages = 0;
  while (coe->clientHead != coe->clientTail && messages < 40) {
    EcatMailboxCoEGetPriority(coe);
    if (EcatMailboxCoEGetNextCommand(coe, body, kSpace, &length, &flags) != 0) return -1;
    std::memset(message, 0, ECAT_MBX_HEADER_SIZE);
    std::memcpy(message + ECAT_MBX_HEADER_SIZE, body, length);
    EcatMailBoxCoEParseTelegram(coe, message, static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length),
                                ECAT_MBX_PARSE_WRITE);
    const uint16_t n = answer(body, message);
    EcatMailBoxCoEParseTelegram(coe, message, n, ECAT_MBX_PARSE_READ);
    ++messages;
  }
  return messages;
}

// A normal upload of 300 bytes (initiate, then segments) answered from data.
uint16_t UploadAnswer(const uint8_t* request, uint8_t* m, const uint8_t* data, uint32_t* sent) {
  std::memset(m, 0, ECAT_MBX_HEADER_SIZE + kSpace);
  uint8_t* b = m + ECAT_MBX_HEADER_SIZE;
  b[1] = ECAT_COE_SERVICE_SDO_RESPONSE << 4;
  uint16_t n = 0;
  if ((request[2] & 0xE0) == 0x40) {
    b[2] = 0x41;
    std::memcpy(b + 3, request + 3, 3);
    b[6] = 300 & 0xFF;
    b[7] = 300 >> 8;
    n = 100;
    std::memcpy(b + 10, data, n);
    *sent = n;
    n = static_cast<uint16_t>(n + 10);
  } else {
    const uint32_t left = 300 - *sent;
    const uint32_t take = left < 100 ? left : 100;
    b[2] = static_cast<uint8_t>((request[2] & 0x10) | (take == left ? 1 : 0));
    std::memcpy(b + 3, data + *sent, take);
    *sent += take;
    n = static_cast<uint16_t>(take + 3);
  }
  m[0] = static_cast<uint8_t>(n);
  m[1] = static_cast<uint8_t>(n >> 8);
  m[5] = ECAT_MBX_TYPE_COE;
  return static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + n);
}

TEST(CoENoMemory, ClientTransfersIntoCallerBuffersAllocateNothing) {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
  static uint8_t data[300];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 3);
  static uint8_t into[300];
  uint32_t downLength = sizeof data, upLength = 0;
  EcatCoEObject down{}, up{};
  down.index = 0x2100;
  down.type = ECAT_COE_TYPE_DOWNLOAD;
  down.length = &downLength;
  down.data = data;
  up.index = 0x2100;
  up.type = ECAT_COE_TYPE_UPLOAD;
  up.length = &upLength;
  up.data = into;
  up.bufferSize = sizeof into;
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(128, 128, {3}), set);
  EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  auto* coe = static_cast<EcatMailboxCoE*>(box.mb->blocks[ECAT_MBX_BLOCK_COE]);
  ASSERT_NE(coe, nullptr);
  uint8_t message[ECAT_MBX_HEADER_SIZE + kSpace];
  box.services.events.reserve(256);
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 5; ++round) {
    downLength = sizeof data;
    ASSERT_EQ(EcatSyncMailBoxCoEAddObject(coe, &down), ECAT_S_QUEUED);
    ASSERT_EQ(EcatSyncMailBoxCoEAddObject(coe, &up), ECAT_S_QUEUED);
    uint32_t sent = 0;
    const int messages = RunClient(coe, message, [&](const uint8_t* request, uint8_t* m) -> uint16_t {
      if ((request[2] & 0xE0) == 0x40 || (request[2] & 0xE0) == 0x60) return UploadAnswer(request, m, data, &sent);
      // Downloads: initiate and segment confirmations.
      Response(m, ECAT_COE_SERVICE_SDO_RESPONSE, (request[2] & 0xE0) == 0x20 ? 0x60 : (request[2] & 0x10) | 0x20,
               static_cast<uint16_t>(request[3] | request[4] << 8), request[5], 0);
      return ECAT_MBX_HEADER_SIZE + 10;
    });
    EXPECT_EQ(messages, 3 + 3) << round << ": 300 bytes down, 300 bytes up";
    EXPECT_EQ(down.state, ECAT_COE_OBJECT_DONE);
    EXPECT_EQ(up.state, ECAT_COE_OBJECT_DONE);
    EXPECT_EQ(upLength, 300u);
    EXPECT_EQ(std::memcmp(into, data, sizeof data), 0);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);

  // Without a buffer the block allocates one; refused, the upload ends with
  // 0x8001 and the line.
  up.data = nullptr;
  up.bufferSize = 0;
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(coe, &up), ECAT_S_QUEUED);
  uint32_t sent = 0;
  EcatTestFailAllocations(0, 1);
  RunClient(coe, message, [&](const uint8_t* request, uint8_t* m) { return UploadAnswer(request, m, data, &sent); });
  EcatTestFailAllocations(0, 0);
  const uint32_t result = up.result;
  EXPECT_EQ(result, ECAT_E_NOMEMORY);
  const uint8_t* handed = up.data;
  EXPECT_EQ(handed, nullptr);
  bool traced = false;
  for (const auto& line : box.Trace())
    traced = traced || line.find("EcatCoEMasterUploadParse: SdoUpload: 0x2100:0: Can't allocate input buffer 300.") !=
                           std::string::npos;
  EXPECT_TRUE(traced);
}

}  // namespace
