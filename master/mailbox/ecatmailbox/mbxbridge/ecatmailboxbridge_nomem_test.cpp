// The bridge allocates only when its slot is made: telegrams, their writes,
// aborts and answers take nothing, counted by the master's allocator and
// operator new alike; a refused allocation leaves no slot and no leak.
#include <gtest/gtest.h>

#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/mbxbridge/ecatmailboxbridge.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_mailbox_test::kSize;

EcatMailboxBlockSet BridgeSet() {
  EcatMailboxBlockSet set{};
  set.bridge = EcatMailboxBridgeOfBuild();
  return set;
}

TEST(BridgeNoMemory, TelegramsAbortsAndAnswersAllocateNothing) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {15}), BridgeSet());
  ASSERT_EQ(box.init, 0u);
  auto* slot = static_cast<EcatMailboxBridge*>(box.mb->bridge);
  ASSERT_NE(slot, nullptr);
  const EcatMailboxBridgeOps* ops = EcatMailboxBridgeOfBuild();
  // A telegram for the slave, and a CoE upload request its slave addresses
  // to a station nobody has.
  const std::vector<uint8_t> telegram{6, 0, 0x01, 0x10, 0, ECAT_MBX_TYPE_VOE, 1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> request{10, 0, 0x22, 0x22, 0, ECAT_MBX_TYPE_COE, 0x00, 0x20, 0x40,
                                     0x18, 0x10, 0x02, 0,    0,    0,    0};
  uint8_t out[kSize];
  uint16_t length = 0;
  uint32_t result = 0;
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(EcatMailboxBridgeInitOf(box.mb, telegram.data(), static_cast<uint16_t>(telegram.size()), 1), 0u);
    ASSERT_EQ(ops->take(slot, out, kSize, &length), 0u);
    ASSERT_EQ(EcatMbxBridgeCmdParse(slot, out, length, ECAT_MBX_PARSE_WRITE, &result), 1u);
    ASSERT_EQ(EcatMbxBridgeCmdParse(slot, request.data(), static_cast<uint16_t>(request.size()),
                                    ECAT_MBX_PARSE_READ, &result),
              1u);
    ASSERT_EQ(slot->state, ECAT_MBX_BRIDGE_PENDING) << "the abort waits";
    ASSERT_EQ(ops->take(slot, out, kSize, &length), 0u);
    ASSERT_EQ(EcatMbxBridgeCmdParse(slot, out, length, ECAT_MBX_PARSE_WRITE, &result), 1u);
    ASSERT_EQ(EcatMailboxBridgeGetStateOf(box.mb), ECAT_MBX_BRIDGE_IDLE);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
}

TEST(BridgeNoMemory, ARefusedAllocationLeavesNoSlot) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {15}), BridgeSet());
  ASSERT_EQ(box.init, 0u);
  // The record, then its buffer: the record must not leak when the buffer
  // is refused (the leak checker sees it).
  for (uint32_t skip = 0; skip < 2; ++skip) {
    EcatMailboxBridge* bridge = reinterpret_cast<EcatMailboxBridge*>(&box);
    EcatTestFailAllocations(skip, 1);
    EXPECT_EQ(EcatMbxBridgeInitiateObject(box.mb, &bridge), ECAT_E_NOMEMORY) << skip;
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(bridge, nullptr) << skip;
  }
}

}  // namespace
