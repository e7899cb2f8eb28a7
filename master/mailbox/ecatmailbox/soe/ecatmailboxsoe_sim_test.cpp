// The SoE block against the simulator's IDN store through real frames: a
// read answered in fragments, a 300-byte write in three fragments, the
// error bit, and a notification and a slave-info message reaching their
// receivers.
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_mailbox_test::Pattern;
using ecat_mailbox_test::SoESet;
using ecat_mailbox_test::kPending;
using Bytes = std::vector<uint8_t>;
constexpr uint16_t kSmInStatus = 0x080D;
constexpr uint8_t kMailboxFull = 0x08;

class SoEBus : public ecat_mailbox_test::SimBus {
 public:
  SoEBus() : SimBus(1, SoESet(), ECAT_MBX_TYPE_SOE) {
    if (!Ready()) return;
    ecat_test::TraceEverything(&Master()->trace);
    EcatMailboxSetState(Mailbox(0), ECAT_MBX_STATE_READY);
    Server()->AddIdn({0, 0x0020, 0x00060000, Pattern(300, 5, 3), "Long list", "", {}, {}});
  }
  ecatsim::SoeServer* Server() { return Servers().Slave(0)->Soe(); }
  // Periods with the status bit of SM-in as the cyclic inputs show it, until
  // *watched leaves kPending (at most 200).
  void RunUntil(const uint32_t* watched, int periods = 200) {
    for (int i = 0; i < periods && *watched == kPending; ++i) RunPolledPeriod();
  }
  bool HasLine(const std::string& line) {
    for (const auto& l : ecat_test::TakeTrace(&Master()->trace))
      if (l.message == line) return true;
    return false;
  }
};

struct Request {
  EcatSoECommand c{};
  Bytes data;
  uint8_t flags = 0x40;
  uint32_t length = 0;
  uint16_t error = 0;
  uint32_t result = kPending;
  Request(uint8_t operation, Bytes bytes) : data(std::move(bytes)) {
    length = static_cast<uint32_t>(data.size());
    c.operation = operation;
    c.u.request.driveNumber = 0;
    c.u.request.elementFlags = &flags;
    c.u.request.idn = 0x0020;
    c.u.request.data = data.data();
    if (operation == ECAT_SOE_OP_READ) {
      c.u.request.size.length = &length;
    } else {
      c.u.request.size.dataLength = length;
    }
    c.u.request.errorCode = &error;
    c.result = &result;
  }
};

TEST(SoEOnTheBus, FragmentedReadWriteAndTheErrorBit) {
  SoEBus bus;
  ASSERT_TRUE(bus.Ready());
  Request read(ECAT_SOE_OP_READ, Bytes(400, 0));
  ASSERT_EQ(EcatMasterSoECommandAdd(bus.Master(), 0, &read.c), 7u);
  bus.RunUntil(&read.result);
  EXPECT_EQ(read.result, 0u);
  ASSERT_EQ(read.length, 300u);
  EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 300), Pattern(300, 5, 3));

  const std::string path = ::testing::TempDir() + "soe_write.pcap";
  ASSERT_TRUE(bus.Driver().Capture(path.c_str()));
  const Bytes fresh = Pattern(300, 77, 3);
  Request write(ECAT_SOE_OP_WRITE, fresh);
  ASSERT_EQ(EcatMasterSoECommandAdd(bus.Master(), 0, &write.c), 7u);
  bus.RunUntil(&write.result);
  EXPECT_EQ(write.result, 0u);
  EXPECT_EQ(bus.Server()->Find(0, 0x0020)->value, fresh);
  ASSERT_TRUE(bus.Driver().StopCapture());
  // The dissector's view of the write: opcode 3 with fragments left 2, 1,
  // then the IDN, drive 0, and the write response; nothing malformed.
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  if (ecat_test::Tshark(path,
                        {"ecat_mailbox.soe_opcode", "ecat_mailbox.soe_header_incomplete", "ecat_mailbox.soe_frag",
                         "ecat_mailbox.soe_idn", "ecat_mailbox.soe_header_driveno"},
                        &frames, &why, "ecat_mailbox.soe")) {
    std::vector<uint32_t> writes;  // fragments left, or the IDN of the last
    bool answered = false;
    for (const ecat_test::TsharkFrame& frame : frames) {
      EXPECT_FALSE(frame.malformed);
      EXPECT_FALSE(frame.expertWarning);
      const auto opcode = ecat_test::Numbers(frame.fields[0]);
      if (opcode.empty()) continue;
      EXPECT_EQ(ecat_test::Numbers(frame.fields[4]), std::vector<uint32_t>{0});
      if (opcode[0] == ECAT_SOE_WRITE_RESPONSE) answered = true;
      if (opcode[0] != ECAT_SOE_WRITE_REQUEST) continue;
      const bool incomplete = frame.fields[1] == "1" || frame.fields[1] == "True";
      const auto value = ecat_test::Numbers(incomplete ? frame.fields[2] : frame.fields[3]);
      if (!value.empty() && (writes.empty() || writes.back() != value[0])) writes.push_back(value[0]);
    }
    EXPECT_EQ(writes, (std::vector<uint32_t>{2, 1, 0x0020}));
    EXPECT_TRUE(answered);
  }
  std::remove(path.c_str());

  bus.Server()->ScriptError(0, 0x0020, 0x7005);
  Request refused(ECAT_SOE_OP_READ, Bytes(400, 0));
  ASSERT_EQ(EcatMasterSoECommandAdd(bus.Master(), 0, &refused.c), 7u);
  bus.RunUntil(&refused.result);
  EXPECT_EQ(refused.result, 0x8311u);
  EXPECT_EQ(refused.error, 0x7005u);
  EXPECT_TRUE(bus.HasLine("DriveNo: 0, IDN: 32 Error bit is set. ErrorCode: 0x7005"));
}

// A fragment of a read answer lost on its way: a lost frame is asked for
// again and the read completes whole; a fragment the slave let go without
// the master seeing it (known only from the next message's counter) fails
// the read, whichever fragment it was. Never a read of 0 with a tail.
TEST(SoEOnTheBus, AFragmentLostOnTheWayIsRecoveredOrFailsTheRead) {
  struct Case {
    const char* text;
    ecatsim::FaultKind kind;
    int before;  // fragments received when the fault is armed
    uint32_t expected;
  };
  const Case cases[] = {
      {"the frame with the first fragment lost", ecatsim::FaultKind::Drop, 0, 0},
      {"the frame with the second fragment lost", ecatsim::FaultKind::Drop, 1, 0},
      {"the frame with the last fragment lost", ecatsim::FaultKind::Drop, 2, 0},
      {"the first fragment gone unseen", ecatsim::FaultKind::MailboxReadLost, 0, 0x8313},
      {"the second fragment gone unseen", ecatsim::FaultKind::MailboxReadLost, 1, 0x8313},
      // Nothing follows that could show the loss: the read times out.
      {"the last fragment gone unseen", ecatsim::FaultKind::MailboxReadLost, 2, 0x8018},
  };
  // The head's fragments-left bookkeeping after 0, 1 and 2 of the three.
  const uint16_t leftAfter[] = {0xFFFF, 1, 0};
  for (const Case& k : cases) {
    SoEBus bus;
    ASSERT_TRUE(bus.Ready()) << k.text;
    auto* soe = static_cast<EcatMailboxSoE*>(bus.Mailbox(0)->blocks[ECAT_MBX_BLOCK_SOE]);
    Request read(ECAT_SOE_OP_READ, Bytes(400, 0));
    read.c.timeoutMs = 100;
    ASSERT_EQ(EcatMasterSoECommandAdd(bus.Master(), 0, &read.c), 7u) << k.text;
    bool armed = false;
    for (int i = 0; i < 300 && read.result == kPending; ++i) {
      uint8_t status = 0;
      bus.Segment().Read(0, kSmInStatus, std::span<uint8_t>(&status, 1));
      const bool full = (status & kMailboxFull) != 0;
      if (full) bus.Mailbox(0)->readRequest = 1;
      const EcatMailboxSoETxEntry& head = soe->tx[soe->txHead];
      if (!armed && full && soe->txCount != 0 && head.state == ECAT_SOE_ENTRY_SENT &&
          head.expectedLeft == leftAfter[k.before]) {
        // The next frame reads SM-in, which holds the fragment.
        ecatsim::FaultRule rule;
        rule.kind = k.kind;
        rule.from = bus.Driver().FramesSent();
        rule.datagram = -1;
        ASSERT_EQ(bus.Driver().AddFault(rule), ecatsim::SimStatus::Ok) << k.text;
        armed = true;
      }
      bus.RunPeriod();
    }
    EXPECT_TRUE(armed) << k.text;
    EXPECT_EQ(read.result, k.expected) << k.text;
    if (read.result != 0) continue;
    EXPECT_EQ(read.length, 300u) << k.text;
    if (read.length == 300) {
      EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 300), Pattern(300, 5, 3)) << k.text;
    }
  }
}

TEST(SoEOnTheBus, NotificationAndSlaveInfoReachTheirReceivers) {
  SoEBus bus;
  ASSERT_TRUE(bus.Ready());
  const uint8_t word[2] = {0xAB, 0xCD};
  ASSERT_TRUE(bus.Server()->PostNotification(1, 0x0030, 0x08, word));
  const uint8_t info[4] = {1, 2, 3, 4};
  ASSERT_TRUE(bus.Server()->PostSlaveInfo(2, 0x0031, 0x10, info));
  uint8_t drive = 0, flags = 0;
  uint16_t idn = 0;
  uint8_t data[8] = {};
  uint32_t length = sizeof data;
  uint32_t result = kPending;
  EcatSoECommand emergency{};
  emergency.operation = ECAT_SOE_OP_EMERGENCY;
  emergency.u.receive = {&drive, &flags, &idn, data, &length};
  emergency.result = &result;
  EcatSyncEvent* event = EcatSyncCreateEvent();
  emergency.event = event;
  ASSERT_EQ(EcatMasterSoECommandAdd(bus.Master(), 0, &emergency), 7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u);
  EXPECT_EQ(drive, 2u);
  EXPECT_EQ(idn, 0x0031u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{1, 2, 3, 4}));
  // The notification arrived meanwhile, with nobody waiting: the next
  // registration gets it at once.
  EcatSoECommand notification{};
  notification.operation = ECAT_SOE_OP_NOTIFICATION;
  notification.u.receive = {&drive, &flags, &idn, data, &length};
  notification.result = &result;
  EXPECT_EQ(EcatMasterSoECommandAdd(bus.Master(), 0, &notification), 0u);
  EXPECT_EQ(drive, 1u);
  EXPECT_EQ(idn, 0x0030u);
  EXPECT_EQ(flags, 0x08u);
  EXPECT_EQ(Bytes(data, data + 2), (Bytes{0xAB, 0xCD}));
  EcatSyncDestroyEvent(event);
}

}  // namespace
