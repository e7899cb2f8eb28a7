// The master's bridge entries in each feature set (ECAT_TEST_MBXBRIDGE says
// whether the linked set has the bridge): a slave's slot takes a telegram
// only where the bridge is built, else the slave-addressed entries answer
// "not implemented"; fixed address 0 reaches the master's object-dictionary
// interface in every set.
#include <gtest/gtest.h>

#include <functional>

#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"

namespace {

constexpr uint16_t kSlave = 0x1001;

uint32_t gInterfaceCalls = 0;
uint32_t InitBridge(void*, uint32_t, const uint8_t*, uint16_t, uint8_t) {
  ++gInterfaceCalls;
  return 0x1234u;
}
uint32_t BridgeState(void*, uint32_t, uint8_t* state) {
  ++gInterfaceCalls;
  *state = 5;
  return 0;
}
uint32_t Feature(void*, uint32_t, uint32_t, uint32_t* data) {
  ++gInterfaceCalls;
  *data = 1;
  return 0;
}
uint8_t gInterfaceState = 0;
uint32_t SetBridgeState(void*, uint8_t state, uint32_t) {
  ++gInterfaceCalls;
  gInterfaceState = state;
  return 0;
}
// A telegram of 6 + 4 bytes, cut to the room given.
uint32_t BridgeData(void*, uint32_t, uint32_t room, uint8_t* buffer) {
  ++gInterfaceCalls;
  const uint8_t telegram[10] = {4, 0, 0, 0, 0, ECAT_MBX_TYPE_VOE, 9, 8, 7, 6};
  for (uint32_t i = 0; i < room && i < sizeof telegram; ++i) buffer[i] = telegram[i];
  return 0;
}

// A box of the build's own block tables whose slave the master lists.
struct Line {
  ecat_mailbox_test::Box box{ecat_mailbox_test::Desc(128, 128, {15}), *EcatMailboxBlocksOfBuild()};
  EcatSlave* list[1] = {box.slave};
  Line() {
    box.master->slaves = list;
    box.master->slaveCount = 1;
    box.master->configFlags = ECAT_MASTER_CFG_CONFIGURED;
  }
  ~Line() {
    box.master->slaves = nullptr;
    box.master->slaveCount = 0;
  }
};

TEST(MailboxBridgeSets, SlaveEntriesNeedTheBridgeAndAddressZeroTheInterface) {
  const bool bridge = ECAT_TEST_MBXBRIDGE != 0;
  ASSERT_EQ(EcatMailboxBridgeOfBuild() != nullptr, bridge);
  Line line;
  ASSERT_EQ(line.box.init, 0u);
  EcatMaster* m = line.box.master;
  const uint8_t telegram[12] = {6, 0, 0x01, 0x10, 0, ECAT_MBX_TYPE_VOE, 1, 2, 3, 4, 5, 6};
  uint8_t buffer[32];
  uint16_t length = 0, state = 9;
  uint8_t supported = 9;
  struct Case {
    const char* text;
    std::function<uint32_t()> call;
    uint32_t withBridge, without;
  };
  const Case cases[] = {
      {"init", [&] { return EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, kSlave, telegram, sizeof telegram, 0); }, 0,
       0x8004},
      {"state while the telegram waits", [&] { return EcatMasterGetSlaveMailboxBridgeStateByFixAddr(m, kSlave, &state); },
       0, 0x8004},
      {"data without an answer",
       [&] { return EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(m, kSlave, sizeof buffer, buffer, &length); }, 0x8002,
       0x8004},
      {"release", [&] { return EcatMasterSetSlaveMailboxBridgeStateByFixAddr(m, kSlave, 0); }, 0, 0x8004},
      {"feature 1", [&] { return EcatMasterCheckSlaveFeatureByFixAddr(m, kSlave, 1, &supported); }, 0, 0x8004},
      {"unknown slave", [&] { return EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, 0x2000, telegram, sizeof telegram, 0); }, 0x800A,
       0x800A},
      {"address 0 without an interface",
       [&] { return EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, 0, telegram, sizeof telegram, 0); }, 0x8004, 0x8004},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), bridge ? c.withBridge : c.without) << c.text;
  if (bridge) {
    EXPECT_EQ(state, 2u) << "the telegram waited";
  }

  // With an interface, address 0 is its business in every set.
  EcatMasterODInterface od{};
  od.initBridge = InitBridge;
  od.getBridgeState = BridgeState;
  od.checkFeature = Feature;
  od.setBridgeState = SetBridgeState;
  od.getBridgeData = BridgeData;
  ASSERT_EQ(EcatMasterODInterfaceRegister(m, &od, nullptr), 0u);
  gInterfaceCalls = 0;
  EXPECT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, 0, telegram, sizeof telegram, 0), 0x1234u);
  EXPECT_EQ(EcatMasterGetSlaveMailboxBridgeStateByFixAddr(m, 0, &state), 0u);
  EXPECT_EQ(state, 5u);
  EXPECT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(m, 0, 1, &supported), 0u);
  EXPECT_EQ(supported, 1u);
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(m, 0, 3), 0u);
  EXPECT_EQ(gInterfaceState, 3u);
  // A state beyond 8 bits is refused, not cut to another state.
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(m, 0, 0x103), 0x8002u);
  EXPECT_EQ(gInterfaceState, 3u);
  // The length is the telegram's, bounded by the room given.
  const struct {
    uint16_t room;
    uint16_t length;
  } rooms[] = {{32, 10}, {8, 8}, {4, 0}};  // below a header: no telegram
  for (const auto& r : rooms) {
    length = 0;
    EXPECT_EQ(EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(m, 0, r.room, buffer, &length), 0u) << r.room;
    EXPECT_EQ(length, r.length) << r.room;
  }
  EXPECT_EQ(gInterfaceCalls, 7u);
  EcatMasterODInterfaceUnRegister(m);
}

}  // namespace
