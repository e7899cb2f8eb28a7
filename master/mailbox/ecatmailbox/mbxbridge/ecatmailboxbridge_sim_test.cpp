// The mailbox bridge against simulated slaves through real frames: a
// telegram from outside is written as it is with the master's counter and
// its answer fetched whole (a CoE request beside the master's own CoE
// traffic too), slave-addressed messages reach their station
// with the sender's address, CoE requests to a missing station come back as
// an abort, and the slot's refusals.
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/mbxbridge/ecatmailboxbridge.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_client_record.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kFirst = 0x1001, kSecond = 0x1002, kMissing = 0x2222;

// The slaves speak VoE (the simulator's echo) or CoE (its SDO server).
EcatMailboxBlockSet BridgeSet(uint32_t protocol) {
  EcatMailboxBlockSet set{};
  if (protocol == ECAT_MBX_TYPE_COE) {
    set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
  } else {
    set.blocks[ECAT_MBX_BLOCK_VOE] = EcatMailboxVoEBlockOfBuild();
  }
  set.bridge = EcatMailboxBridgeOfBuild();
  return set;
}

// A whole telegram: header (length, address, byte 4, type and counter) and
// body.
Bytes Telegram(uint8_t type, const Bytes& body, uint16_t address, uint8_t byte4 = 0, uint8_t counter = 0) {
  Bytes t{static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(address),
          static_cast<uint8_t>(address >> 8), byte4, static_cast<uint8_t>(type | counter << 4)};
  t.insert(t.end(), body.begin(), body.end());
  return t;
}

// A VoE body: vendor id, vendor type, data.
Bytes VoeBody(const Bytes& data) {
  Bytes b{0x44, 0x33, 0x22, 0x11, 0x09, 0x00};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// An SDO upload request of index 0x1018:02 (CoE header, command, index,
// subindex, 4 bytes).
const Bytes kUpload{0x00, 0x20, 0x40, 0x18, 0x10, 0x02, 0, 0, 0, 0};

class BridgeBus : public ecat_mailbox_test::SimBus {
 public:
  explicit BridgeBus(uint32_t protocol = ECAT_MBX_TYPE_VOE) : SimBus(2, BridgeSet(protocol), protocol) {
    if (Ready()) Master()->configFlags = ECAT_MASTER_CFG_CONFIGURED;
  }
  // Periods with the SM-in status bit raising the read request.
  void Run(int periods) {
    for (int i = 0; i < periods; ++i) RunPolledPeriod();
  }
  // The slave posts a message with a station address.
  bool Post(std::size_t slave, uint8_t type, const Bytes& body, uint16_t address) {
    return Servers().Slave(slave)->Post(type, std::span<const uint8_t>(body), address);
  }
  EcatMailboxBridge* Slot(std::size_t slave) { return static_cast<EcatMailboxBridge*>(Mailbox(slave)->bridge); }
  uint16_t State(uint16_t address) {
    uint16_t state = 0xFFFF;
    EXPECT_EQ(EcatMasterGetSlaveMailboxBridgeStateByFixAddr(Master(), address, &state), 0u);
    return state;
  }
};

// A client's CoE request is confirmed (state 4).
bool Done(const ecat_coe_test::Client& client) { return client.rec.state == 4; }

// The first slot's telegram as the master wrote it to the slave.
Bytes Written(EcatMailBox* mb, std::size_t length) { return Bytes(mb->writeBuffer, mb->writeBuffer + length); }

TEST(MailboxBridgeSim, TelegramIsWrittenWithTheMastersCounterAndItsAnswerFetchedWhole) {
  BridgeBus bus;
  ASSERT_TRUE(bus.Ready());
  // Byte 4 carries a priority and the counter a foreign number: both are the
  // master's business on this line.
  const Bytes telegram = Telegram(ECAT_MBX_TYPE_VOE, VoeBody({1, 2, 3, 4}), kFirst, 0xC0, 6);
  const uint8_t counter = bus.Mailbox(0)->writeCounter;
  ASSERT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(bus.Master(), kFirst, telegram.data(),
                                                      static_cast<uint16_t>(telegram.size()), 1),
            0u);
  EXPECT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_PENDING);
  bus.Run(1);
  Bytes expected = telegram;
  expected[4] = 0;
  expected[5] = static_cast<uint8_t>(ECAT_MBX_TYPE_VOE | counter << 4);
  EXPECT_EQ(Written(bus.Mailbox(0), telegram.size()), expected);
  EXPECT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_IDLE) << "the returned write ends the request";
  // The slave's echo answers to the station the telegram names (the slave
  // itself, as the gateway writes it): 16 bytes.
  bus.Run(3);
  ASSERT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_ANSWER);
  uint8_t small[10] = {};
  uint16_t length = 0;
  EXPECT_EQ(EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(bus.Master(), kFirst, sizeof small, small, &length), 0x8027u);
  uint8_t whole[64] = {};
  ASSERT_EQ(EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(bus.Master(), kFirst, sizeof whole, whole, &length), 0u);
  ASSERT_EQ(length, 16u);
  const Bytes fetched(whole, whole + length);
  EXPECT_EQ(Bytes(fetched.begin() + 6, fetched.end()), VoeBody({1, 2, 3, 4}));
  EXPECT_EQ(fetched[2] | fetched[3] << 8, kFirst);
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(bus.Master(), kFirst, 0), 0u);
  EXPECT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_IDLE);
}

// A CoE request from outside, addressed to the slave's own station as the
// gateway writes it: the slave's SDO server answers to that address, which
// is how the master tells the bridge's answer from its own CoE traffic
// (address 0). Both run at once here and each answer reaches its owner.
TEST(MailboxBridgeSim, CoeTelegramIsAnsweredIntoTheSlotBesideTheMastersOwnRequest) {
  BridgeBus bus(ECAT_MBX_TYPE_COE);
  ASSERT_TRUE(bus.Ready());
  // 0x1018:01, the vendor id, from outside with a priority and channel in
  // byte 4 and a foreign counter.
  const Bytes vendorUpload{0x00, 0x20, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};
  const Bytes telegram = Telegram(ECAT_MBX_TYPE_COE, vendorUpload, kFirst, 0xC5, 3);
  const uint8_t counter = bus.Mailbox(0)->writeCounter;
  ASSERT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(bus.Master(), kFirst, telegram.data(),
                                                      static_cast<uint16_t>(telegram.size()), 1),
            0u);
  // The master's own upload of 0x1018:02 (the product code) joins it.
  ecat_coe_test::Client own(2, 0x1018, 2, {}, 4, true);
  auto* coe = static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(bus.Mailbox(0), ECAT_MBX_TYPE_COE));
  ASSERT_NE(coe, nullptr);
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(coe, &own.rec), ECAT_S_QUEUED);
  bus.Run(1);
  Bytes expected = telegram;
  expected[4] = 0;
  expected[5] = static_cast<uint8_t>(ECAT_MBX_TYPE_COE | counter << 4);
  EXPECT_EQ(Written(bus.Mailbox(0), telegram.size()), expected) << "priority 1 goes ahead of the CoE request";
  for (int i = 0; i < 12 && !(bus.State(kFirst) == ECAT_MBX_BRIDGE_ANSWER && Done(own)); ++i) bus.Run(1);
  ASSERT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_ANSWER);
  uint8_t whole[64] = {};
  uint16_t length = 0;
  ASSERT_EQ(EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(bus.Master(), kFirst, sizeof whole, whole, &length), 0u);
  ASSERT_EQ(length, 16u) << "header and the expedited upload answer";
  const Bytes fetched(whole, whole + length);
  EXPECT_EQ(fetched[0] | fetched[1] << 8, 10);
  EXPECT_EQ(fetched[2] | fetched[3] << 8, kFirst);
  EXPECT_EQ(fetched[5] & 0x0F, ECAT_MBX_TYPE_COE);
  EXPECT_EQ(Bytes(fetched.begin() + 6, fetched.end()),
            (Bytes{0x00, 0x30, 0x43, 0x18, 0x10, 0x01, 0x5E, 0x0A, 0x00, 0x00}))
      << "the vendor id";
  // The master's request got its own answer, not the bridge's.
  ASSERT_TRUE(Done(own));
  EXPECT_EQ(own.Result(), 0u);
  EXPECT_EQ(own.Data(), (Bytes{0x00, 0x01, 0x00, 0x00})) << "the product code";
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(bus.Master(), kFirst, 0), 0u);

  // While a CoE request of the slave waits, the slot takes nothing.
  ecat_coe_test::Client waiting(2, 0x1018, 2, {}, 4, true);
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(coe, &waiting.rec), ECAT_S_QUEUED);
  EXPECT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(bus.Master(), kFirst, telegram.data(),
                                                      static_cast<uint16_t>(telegram.size()), 1),
            0x8002u);
  for (int i = 0; i < 12 && !Done(waiting); ++i) bus.Run(1);
  ASSERT_TRUE(Done(waiting));
  EXPECT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(bus.Master(), kFirst, telegram.data(),
                                                      static_cast<uint16_t>(telegram.size()), 1),
            0u)
      << "taken once the request is done";
}

TEST(MailboxBridgeSim, SlaveAddressedMessagesReachTheirStationOrComeBackAsAbort) {
  BridgeBus bus;
  ASSERT_TRUE(bus.Ready());
  // To the second slave: written there with the sender's address.
  const Bytes body = VoeBody({0x5A, 0x5B});
  ASSERT_TRUE(bus.Post(0, ECAT_MBX_TYPE_VOE, body, kSecond));
  bus.Run(3);  // the status bit, the read, the write
  const Bytes atSecond = Written(bus.Mailbox(1), 6 + body.size());
  EXPECT_EQ(atSecond[2] | atSecond[3] << 8, kFirst) << "the receiver learns the sender";
  EXPECT_EQ(Bytes(atSecond.begin() + 6, atSecond.end()), body);
  EXPECT_EQ(bus.State(kSecond), ECAT_MBX_BRIDGE_IDLE) << "delivered";

  // A CoE request to a station nobody has: abort 0x06010000 back to the
  // sender, for the same index and subindex, the missing station kept.
  ASSERT_TRUE(bus.Post(0, ECAT_MBX_TYPE_COE, kUpload, kMissing));
  bus.Run(3);
  const Bytes abort = Written(bus.Mailbox(0), 16);
  EXPECT_EQ(abort[0] | abort[1] << 8, 10);
  EXPECT_EQ(abort[2] | abort[3] << 8, kMissing);
  EXPECT_EQ(abort[5] & 0x0F, ECAT_MBX_TYPE_COE);
  EXPECT_EQ(Bytes(abort.begin() + 6, abort.end()), (Bytes{0x00, 0x20, 0x80, 0x18, 0x10, 0x02, 0x00, 0x00, 0x01, 0x06}));
}

TEST(MailboxBridgeSim, RefusalsOfTheSlotAndTheMastersEntries) {
  BridgeBus bus;
  ASSERT_TRUE(bus.Ready());
  EcatMaster* m = bus.Master();
  const Bytes ok = Telegram(ECAT_MBX_TYPE_VOE, VoeBody({1}), kFirst);
  const Bytes tooLong = Telegram(ECAT_MBX_TYPE_VOE, Bytes(ecat_mailbox_test::kSimMailboxSize - 5, 0), kFirst);
  Bytes lying = ok;
  lying[0] = static_cast<uint8_t>(lying[0] + 1);
  struct Case {
    const char* text;
    uint16_t address;
    Bytes telegram;
    bool voeWaiting;  // a VoE write of that slave is queued first
    uint32_t result;
    uint16_t activeOut = 0;  // the active SM-out for the call, 0 as configured
  };
  const Case cases[] = {
      {"a telegram", kFirst, ok, false, 0},
      {"while a protocol of the slave has work", kFirst, ok, true, 0x8002},
      {"longer than SM-out", kFirst, tooLong, false, 0x8001},
      // The slot is sized for the larger SM; the telegram goes into SM-out.
      {"longer than a smaller active SM-out", kFirst, ok, false, 0x8001, static_cast<uint16_t>(ok.size() - 1)},
      {"header length not the given length", kFirst, lying, false, 0x8002},
      {"shorter than a header", kFirst, Bytes{0, 0, 0}, false, 0x8002},
      {"no such slave", 0x3333, ok, false, 0x800A},
  };
  for (const Case& c : cases) {
    for (std::size_t s = 0; s < 2; ++s) EcatMbxBridgeSetState(bus.Slot(s), ECAT_MBX_BRIDGE_IDLE);
    if (c.voeWaiting) {
      const uint8_t data[2] = {1, 2};
      ASSERT_EQ(EcatSlaveMailboxVoEAddWriteData(m->slaves[0], 1, 2, 3, sizeof data, data, 0), 0u) << c.text;
    }
    const uint16_t configured = bus.Mailbox(0)->outSize;
    if (c.activeOut != 0) bus.Mailbox(0)->outSize = c.activeOut;
    EXPECT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, c.address, c.telegram.data(),
                                                        static_cast<uint16_t>(c.telegram.size()), 0),
              c.result)
        << c.text;
    bus.Mailbox(0)->outSize = configured;
    bus.Run(3);  // whatever was queued goes out
  }
  // A second telegram while the first waits.
  ASSERT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, kFirst, ok.data(), static_cast<uint16_t>(ok.size()), 0), 0u);
  EXPECT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(m, kFirst, ok.data(), static_cast<uint16_t>(ok.size()), 0),
            0x8002u);
  uint8_t buffer[32];
  uint16_t length = 0;
  EXPECT_EQ(EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(m, kFirst, sizeof buffer, buffer, &length), 0x8002u)
      << "no answer yet";
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(m, kFirst, 3), 0x8002u);
  uint8_t supported = 9;
  EXPECT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(m, kSecond, 1, &supported), 0u);
  EXPECT_EQ(supported, 1u);
  EXPECT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(m, kSecond, 2, &supported), 0x8002u);
  EXPECT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(m, 0x3333, 1, &supported), 0x800Au);
  EXPECT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(m, 0, 1, &supported), 0x8004u) << "no object-dictionary interface";
}

// The bridged upload of 0x1018:01 (the vendor id) is answered: the slot
// and the slave's mailbox are in working order.
void ExpectBridgedUpload(BridgeBus& bus, const char* after) {
  const Bytes telegram = Telegram(ECAT_MBX_TYPE_COE, {0x00, 0x20, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}, kFirst);
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(bus.Master(), kFirst, ECAT_MBX_BRIDGE_IDLE), 0u) << after;
  ASSERT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(bus.Master(), kFirst, telegram.data(),
                                                      static_cast<uint16_t>(telegram.size()), 0),
            0u)
      << after;
  for (int i = 0; i < 12 && bus.State(kFirst) != ECAT_MBX_BRIDGE_ANSWER; ++i) bus.Run(1);
  uint8_t whole[64] = {};
  uint16_t length = 0;
  ASSERT_EQ(EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(bus.Master(), kFirst, sizeof whole, whole, &length), 0u)
      << after;
  ASSERT_EQ(length, 16u) << after;
  EXPECT_EQ(whole[8], 0x43) << after << ": expedited upload answer";
  EXPECT_EQ(whole[12] | whole[13] << 8, 0x0A5E) << after << ": the vendor id";
  EXPECT_EQ(EcatMasterSetSlaveMailboxBridgeStateByFixAddr(bus.Master(), kFirst, ECAT_MBX_BRIDGE_IDLE), 0u);
}

// Mailboxes of 0 to 10 data bytes: too short for a message (below 6, or
// below 4 for SoE) is refused at the slot; the rest is written once and
// never leaves the slot pending; the slave's next request is answered.
TEST(MailboxBridgeSim, ShortTelegramsAreRefusedAndNeverSilenceTheSlave) {
  BridgeBus bus(ECAT_MBX_TYPE_COE);
  ASSERT_TRUE(bus.Ready());
  const Bytes upload{0x00, 0x20, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};
  struct Row {
    uint8_t type;
    uint16_t length;
    uint32_t result;
  };
  const Row rows[] = {{ECAT_MBX_TYPE_COE, 0, 0x8002},  {ECAT_MBX_TYPE_COE, 1, 0x8002}, {ECAT_MBX_TYPE_COE, 4, 0x8002},
                      {ECAT_MBX_TYPE_COE, 5, 0x8002},  {ECAT_MBX_TYPE_COE, 6, 0},      {ECAT_MBX_TYPE_COE, 10, 0},
                      {ECAT_MBX_TYPE_SOE, 3, 0x8002},  {ECAT_MBX_TYPE_SOE, 4, 0}};
  for (const Row& row : rows) {
    const std::string name = "type " + std::to_string(row.type) + ", " + std::to_string(row.length) + " bytes";
    const Bytes telegram = Telegram(row.type, Bytes(upload.begin(), upload.begin() + row.length), kFirst);
    const uint8_t counter = bus.Mailbox(0)->writeCounter;
    EXPECT_EQ(EcatMasterInitSlaveMailBoxBridgeByFixAddr(bus.Master(), kFirst, telegram.data(),
                                                        static_cast<uint16_t>(telegram.size()), 0),
              row.result)
        << name;
    bus.Run(4);
    EXPECT_NE(bus.State(kFirst), ECAT_MBX_BRIDGE_PENDING) << name;
    EXPECT_EQ(bus.Mailbox(0)->writeCounter != counter, row.result == 0) << name << ": written once, or never";
    ExpectBridgedUpload(bus, name.c_str());
  }
}

// A short telegram already in the slot (as any caller of the slot's queue
// could leave one): its returned write still confirms it and spends its
// counter, so it is written once; and a telegram the slave never takes
// (cut off) is dropped at its deadline.
TEST(MailboxBridgeSim, EveryWrittenTelegramIsConfirmedOrExpires) {
  BridgeBus bus(ECAT_MBX_TYPE_COE);
  ASSERT_TRUE(bus.Ready());
  EcatMailboxBridge* slot = bus.Slot(0);
  for (int length : {0, 4}) {
    const Bytes shortOne = Telegram(ECAT_MBX_TYPE_COE, Bytes(static_cast<size_t>(length), 0), kFirst);
    memcpy(slot->buffer, shortOne.data(), shortOne.size());
    slot->length = static_cast<uint16_t>(shortOne.size());
    slot->deadlineNs = EcatMailboxNowNs(bus.Mailbox(0)) + 5'000'000'000ull;
    slot->state = ECAT_MBX_BRIDGE_PENDING;
    const uint8_t counter = bus.Mailbox(0)->writeCounter;
    bus.Run(1);
    EXPECT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_IDLE) << length << " bytes: the returned write confirms it";
    EXPECT_NE(bus.Mailbox(0)->writeCounter, counter) << length << " bytes: its counter is spent";
    const uint32_t repeats = bus.Stats(0).repeats;
    bus.Run(4);
    EXPECT_EQ(bus.Stats(0).repeats, repeats) << length << " bytes: written again under its counter";
    ExpectBridgedUpload(bus, "a short telegram in the slot");
  }

  const Bytes telegram = Telegram(ECAT_MBX_TYPE_COE, {0x00, 0x20, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}, kFirst);
  ASSERT_EQ(EcatMbxBridgeInit(slot, telegram.data(), static_cast<uint16_t>(telegram.size()), 0), 0u);
  bus.Segment().SetSlaveFault(0, ecatsim::SlaveFault::PowerOff, true);
  bus.Run(2);
  EXPECT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_PENDING) << "inside its time";
  slot->deadlineNs = EcatMailboxNowNs(bus.Mailbox(0)) - 1;
  bus.Run(1);
  EXPECT_EQ(bus.State(kFirst), ECAT_MBX_BRIDGE_IDLE) << "past its time with no answer at all";
}

TEST(MailboxBridgeSim, AnAbortNeverOverwritesAWaitingTelegramAndTelegramsExpire) {
  BridgeBus bus;
  ASSERT_TRUE(bus.Ready());
  EcatMailboxBridge* slot = bus.Slot(0);
  const Bytes waiting = Telegram(ECAT_MBX_TYPE_VOE, VoeBody({7, 7, 7}), kFirst);
  const uint64_t now = EcatMailboxNowNs(bus.Mailbox(0));
  ASSERT_EQ(EcatMbxBridgeInit(slot, waiting.data(), static_cast<uint16_t>(waiting.size()), 0), 0u);
  // The CoE request to nowhere arrives while the telegram waits.
  const Bytes request = Telegram(ECAT_MBX_TYPE_COE, kUpload, kMissing);
  uint32_t result = 1;
  EXPECT_EQ(EcatMbxBridgeCmdParse(slot, request.data(), static_cast<uint16_t>(request.size()), ECAT_MBX_PARSE_READ,
                                  &result),
            1u);
  ASSERT_EQ(slot->state, ECAT_MBX_BRIDGE_PENDING);
  EXPECT_EQ(Bytes(slot->buffer, slot->buffer + slot->length), waiting) << "the waiting telegram is kept";
  const EcatMailboxBridgeOps* ops = EcatMailboxBridgeOfBuild();
  ops->expire(slot, now + 5'000'000'000ull - 1'000'000ull);
  EXPECT_EQ(slot->state, ECAT_MBX_BRIDGE_PENDING) << "inside 5,000 ms";
  ops->expire(slot, now + 5'001'000'000ull);
  EXPECT_EQ(slot->state, ECAT_MBX_BRIDGE_IDLE) << "past 5,000 ms";
}

}  // namespace
