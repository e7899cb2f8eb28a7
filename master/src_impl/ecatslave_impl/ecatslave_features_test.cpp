// The slave's feature-dependent forwarders, built and run once per feature
// set (ECAT_TEST_VOE, ECAT_TEST_MBXBRIDGE say what the linked set has): VoE
// answers "not supported" where VoE is left out, and the mailbox-bridge
// forwarders exist only in the sets with the bridge.
#include <gtest/gtest.h>

#include "src_impl/ecatslave_impl/ecatslave_fixture.h"

// Referenced weakly: absent from the sets without the bridge.
#pragma weak EcatSlaveInitMailBoxBridge
#pragma weak EcatSlaveGetMailBoxBridgeData
#pragma weak EcatSlaveSetMailboxBridgeState
#pragma weak EcatSlaveGetMailboxBridgeState

namespace {

using ecat_slave_test::SlaveBench;

// Each row gives the codes expected from the two VoE forwarders. The missing mailbox is reported
// first, so 0x8032 holds in every feature set, while a mailbox without VoE gives 0x8150 even where
// the set has VoE. The 7 is a non-zero result that must come back unchanged through the forwarder.
TEST(SlaveFeatures, VoEForwardsOnlyWhereTheSetHasIt) {
  struct Case {
    const char* text;
    bool mailbox;
    bool mailboxVoe;
    uint32_t handler;
    uint32_t write;
  };
  const bool voe = ECAT_TEST_VOE != 0;
  const Case cases[] = {
      {"no mailbox", false, true, 0x8032, 0x8032},
      {"mailbox with VoE", true, true, voe ? 0u : 0x8150u, voe ? 7u : 0x8150u},
      {"mailbox without VoE", true, false, 0x8150, 0x8150},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(1, nullptr, c.mailbox);
    // Without a mailbox there is nothing to set the flag on, so the first row's mailboxVoe has no
    // effect.
    if (c.mailbox) slave->mailbox->voe = c.mailboxVoe;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(EcatSlaveMailboxVoESetCallBackHandler(slave, nullptr), c.handler) << c.text;
    EXPECT_EQ(EcatSlaveMailboxVoEAddWriteData(slave, 2, 1, 0, sizeof data, data, 0), c.write) << c.text;
  }
  EXPECT_EQ(EcatSlaveMailboxVoESetCallBackHandler(nullptr, nullptr), 0x8015u);
}

TEST(SlaveFeatures, MailboxBridgeForwardersExistOnlyWithTheBridge) {
  // A weak function that was not linked has a null address, so these comparisons tell whether the
  // set has the bridge.
  const bool present = &EcatSlaveInitMailBoxBridge != nullptr && &EcatSlaveGetMailBoxBridgeData != nullptr &&
                       &EcatSlaveSetMailboxBridgeState != nullptr && &EcatSlaveGetMailboxBridgeState != nullptr;
  ASSERT_EQ(present, ECAT_TEST_MBXBRIDGE != 0);
  // Calling an absent weak function would jump to address null, so the test must end here in sets
  // without the bridge.
  if (!present) return;
  SlaveBench bench;
  EcatSlave* plain = bench.NewSlave(1);
  EcatSlave* slave = bench.NewSlave(2, nullptr, true);
  const uint8_t telegram[16] = {10};
  uint8_t answer[16] = {};
  uint16_t length = 0;
  // Starts at a value the bridge is not expected to report, so the 2 read below must have been
  // written by the call.
  uint8_t state = 9;
  EXPECT_EQ(EcatSlaveInitMailBoxBridge(plain, telegram, sizeof telegram, 1), 0x8032u);
  EXPECT_EQ(EcatSlaveGetMailBoxBridgeData(plain, sizeof answer, answer, &length), 0x8032u);
  EXPECT_EQ(EcatSlaveSetMailboxBridgeState(plain, 0), 0x8032u);
  EXPECT_EQ(EcatSlaveGetMailboxBridgeState(plain, &state), 0x8032u);
  EXPECT_EQ(EcatSlaveInitMailBoxBridge(slave, telegram, sizeof telegram, 1), 0u);
  EXPECT_EQ(EcatSlaveGetMailboxBridgeState(slave, &state), 0u);
  EXPECT_EQ(state, 2);
  // The stored telegram has 16 bytes, so a size of 10 is refused with 0x8027, yet length still
  // reports the 16 bytes needed.
  EXPECT_EQ(EcatSlaveGetMailBoxBridgeData(slave, 10, answer, &length), 0x8027u);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(EcatSlaveSetMailboxBridgeState(slave, 0), 0u);
  EXPECT_EQ(EcatSlaveGetMailboxBridgeState(slave, &state), 0u);
  EXPECT_EQ(state, 0);
}

}  // namespace
