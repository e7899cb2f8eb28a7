// The EoE block allocates only with its mailbox: frames queued, cut into
// fragments, reassembled, switched and drained take nothing, counted by the
// master's allocator and operator new alike; a refused allocation while a
// master with an EoE slave is built leaves it short but never crashes or
// leaks.
#include <gtest/gtest.h>

#include <cstring>

#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"
#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using namespace ecat_eoe_test;

constexpr uint16_t kFrame = 1500;

// Every fragment out of from (writes returned) received by to (the caller
// holds the slaves' lock, as the engine does); the number of fragments, 0
// when one was refused.
int Relay(EcatMailboxEoE* from, EcatMailboxEoE* to) {
  uint8_t message[kMailbox] = {};
  uint8_t* body = message + ECAT_MBX_HEADER_SIZE;
  int fragments = 0;
  for (int guard = 0; guard < 64; ++guard) {
    uint16_t length = 0;
    uint8_t flags = 0;
    if (EcatMailboxEoEGetNextCommand(from, body, kSpace, &length, &flags) != 0) return 0;
    if ((flags & ECAT_MBX_NEXT_WRITE) == 0) return fragments;
    message[0] = static_cast<uint8_t>(length);
    message[1] = static_cast<uint8_t>(length >> 8);
    message[5] = ECAT_MBX_TYPE_EOE;
    const auto total = static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length);
    EcatMailBoxEoEParseTelegram(from, message, total, ECAT_MBX_PARSE_WRITE);
    if (to != nullptr && EcatMailBoxEoEParseTelegram(to, message, total, ECAT_MBX_PARSE_READ) != 0) return 0;
    ++fragments;
  }
  return fragments;
}

TEST(EoENoMemory, FramesFragmentsAndSwitchingAllocateNothing) {
  Bus bus(3);
  ASSERT_EQ(bus.slaves.size(), 3u);
  const Bytes target = Mac(0x44);
  ASSERT_EQ(EcatEoEAddMacAddress(bus.Block(2), target.data(), 1), 0u);
  const Bytes frame = Frame(target, Mac(0x55), kFrame);
  const uint64_t own = EcatTestAllocationCount();
  const std::size_t host = qel_test::AllocationCount();
  int relayed = 0, drained = 0;
  for (int round = 0; round < 20; ++round) {
    EcatMasterLockScope held(bus.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    // The host's frame to slave 0, whose slave sends it on as if from its
    // side: slave 1 receives it and switches it to slave 2.
    ASSERT_EQ(EcatEoeAddEthernetFrame(bus.Block(0), 0, kFrame, frame.data(), 0), 0u);
    relayed += Relay(bus.Block(0), bus.Block(1));
    drained += Relay(bus.Block(2), nullptr);
  }
  EXPECT_EQ(EcatTestAllocationCount(), own);
  EXPECT_EQ(qel_test::AllocationCount(), host);
  EXPECT_EQ(relayed, 20 * 16);
  EXPECT_EQ(drained, 20 * 16) << "every frame reached slave 2";
}

TEST(EoENoMemory, RefusedWhileBuilding) {
  bool withoutBlock = false, built = false;
  for (uint32_t skip = 0; skip < 400 && !built; ++skip) {
    EcatTestFailAllocations(skip, 1);
    {
      Bus bus(1);
      EcatTestFailAllocations(0, 0);
      if (bus.slaves.size() == 1 && bus.slaves[0]->mailbox != nullptr) {
        if (bus.slaves[0]->mailbox->blocks[ECAT_MBX_BLOCK_EOE] == nullptr) withoutBlock = true;
        else if (bus.linked) built = true;
      }
    }
    EcatTestFailAllocations(0, 0);
  }
  EXPECT_TRUE(withoutBlock);
  EXPECT_TRUE(built);
}

}  // namespace
