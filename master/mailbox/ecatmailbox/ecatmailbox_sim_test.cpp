// The mailbox engine against simulated slaves, with real frames through the
// send scheduler and the step-mode driver (answers inside the send): the
// test plays the mailbox thread (every slave's datagrams in one send of
// priority 253, every returned datagram handed back) and the test block
// talks to the simulator's VoE echo. Lost reads, skipped and repeated
// counters come from the simulator's fault rules.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_mailbox_test::BlockOf;
using ecat_mailbox_test::TestBlock;
using ecat_mailbox_test::VoeBody;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kOut = ecat_mailbox_test::kSimMailboxOut;
constexpr uint16_t kIn = ecat_mailbox_test::kSimMailboxIn;
constexpr uint16_t kSize = ecat_mailbox_test::kSimMailboxSize;

// A master connected to a line of VoE slaves (0x1001, ...) in
// Pre-Operational, each with a mailbox whose VoE block is the test block.
class Bus {
 public:
  explicit Bus(std::size_t slaves) : sim_(slaves, "S") {
    if (!sim_.ok) return;
    master_ = EcatMasterCreate(nullptr);
    master_->mailboxPeriodUs = 1000;
    ecat_mailbox_test::ClockOnSegment(master_, *sim_.segment);
    tagEcatDriver& table = sim_.driver->Table();
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    if (table.Open(table.UserData, name, 0) != ECAT_S_NOERROR) return;
    __atomic_store_n(&master_->driver, &table, __ATOMIC_RELEASE);
    if (ECAT_FAILED(EcatSendSchedulerAttach(master_->scheduler, master_))) return;
    if (EcatSendSchedulerInitialize(master_->scheduler, 1514, 0) != ECAT_S_NOERROR) return;
    set_ = ecat_mailbox_test::TestBlocksFor({ECAT_MBX_BLOCK_VOE});
    for (std::size_t i = 0; i < slaves; ++i) {
      ecat_mailbox_test::SimSlaveToPreOp(*sim_.segment, master_, i);
      EcatSlave* slave = EcatSlaveCreate(master_);
      slave->fixedAddress = static_cast<uint16_t>(0x1001 + i);
      EcatMailBox* mb = EcatMailBoxCreate();
      mb->blockSet = &set_;
      DescMailbox d{};
      d.sendStart = kOut;
      d.sendLength = kSize;
      d.recvStart = kIn;
      d.recvLength = kSize;
      d.protocols[0] = ECAT_MBX_TYPE_VOE;
      d.protocolCount = 1;
      d.flags = DESC_MBX_SEND_START | DESC_MBX_SEND_LENGTH | DESC_MBX_RECV_START | DESC_MBX_RECV_LENGTH |
                DESC_MBX_PROTOCOL;
      EactMailBoxSetParams(mb, &d);
      slave->mailbox = mb;
      if (EcatMasterAddSlave(master_, slave) == 0) return;
      EcatSlaveSetState(slave, ECAT_STATE_PREOP);
    }
    ready_ = true;
  }
  ~Bus() {
    ecat_mailbox_test::DisconnectAndDestroy(master_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatMailBox* Mailbox(std::size_t i) { return master_->slaves[i]->mailbox; }
  TestBlock* Block(std::size_t i) { return BlockOf(Mailbox(i), ECAT_MBX_TYPE_VOE); }
  ecatsim::Segment& Segment() { return *sim_.segment; }
  ecatsim::SimDriver& Driver() { return *sim_.driver; }

  // One mailbox period as the mailbox thread runs it: the datagrams of every
  // slave in one send, every returned one handed back. The first slave's
  // result of GetNextCommand, and the datagrams sent.
  struct Period {
    uint32_t next = 0;
    std::vector<EcatCommand*> sent;
    uint32_t sendResult = 0;
    std::vector<uint32_t> parsed;
  };
  Period RunPeriod() {
    Period p;
    std::vector<EcatCommand*> list(64);
    uint16_t count = 0;
    const EcatMailboxHooks* hooks = master_->hooks->mailbox;
    for (uint16_t i = 0; i < master_->slaveCount; ++i) {
      const uint32_t code = EcatSlaveGetNextMailboxCommand(master_->slaves[i], list.data(), 64, &count);
      if (i == 0) p.next = code;
    }
    list.resize(count);
    p.sent = list;
    if (count > 0) {
      p.sendResult =
          EcatMasterSendFrame(master_, list.data(), count, ECAT_PRIORITY_MAILBOX, 1, ECAT_ADAPTER_DEFAULT, nullptr);
      for (EcatCommand* command : list) {
        EcatSlave* slave = master_->slaves[command->slaveIndex];
        EcatMasterLockEnter(master_->slavesLock, ECAT_LOCK_RANK_SLAVES);
        p.parsed.push_back(hooks->parseTelegram(slave->mailbox, command, p.sendResult));
        EcatMasterLockLeave(master_->slavesLock, ECAT_LOCK_RANK_SLAVES);
      }
    }
    sim_.segment->Advance(1000000);
    return p;
  }
  // Periods until slave 0's block has no answer outstanding (at most n).
  int RunUntilAnswered(int n = 10) {
    for (int i = 1; i <= n; ++i) {
      RunPeriod();
      if (Block(0)->awaiting == 0 && Block(0)->count == 0) return i;
    }
    return -1;
  }
  Bytes LastEcho(std::size_t i) {
    TestBlock* b = Block(i);
    return Bytes(b->lastRead.begin() + 6, b->lastRead.begin() + b->lastReadLength);
  }
  ecatsim::MailboxStats Stats(std::size_t i) {
    ecatsim::MailboxStats stats;
    sim_.segment->MailboxCounters(i, &stats);
    return stats;
  }

 private:
  ecat_mailbox_test::VoeSegment sim_;
  EcatMaster* master_ = nullptr;
  EcatMailboxBlockSet set_{};
  bool ready_ = false;
};

TEST(MailboxOnTheBus, EchoesThroughEveryCounterValue) {
  Bus bus(2);
  ASSERT_TRUE(bus.Ready());
  EXPECT_EQ(EcatMailboxGetState(bus.Mailbox(0)), ECAT_MBX_STATE_READY);
  // Nine round trips per slave: the write counter runs 1..7, 1, 2 and the
  // slave's answers are taken in order; both slaves share each frame.
  for (uint8_t round = 0; round < 9; ++round) {
    const Bytes data = {round, 0x11, 0x22, static_cast<uint8_t>(round * 3)};
    for (std::size_t s = 0; s < 2; ++s)
      ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(s), VoeBody(0x00000ABC, static_cast<uint16_t>(s), data)));
    const Bus::Period first = bus.RunPeriod();
    EXPECT_EQ(first.next, 0u) << int{round};
    EXPECT_EQ(first.sendResult, 0x801Au) << int{round};  // SM-in still empty: no working counter
    EXPECT_EQ(first.sent.size(), 6u) << int{round};  // write, last byte, read per slave
    const uint8_t header5 = bus.Mailbox(0)->writeBuffer[5];
    EXPECT_EQ(header5 & 0x0F, 15) << int{round};
    EXPECT_EQ((header5 >> 4) & 7, round % 7 + 1) << int{round};
    EXPECT_EQ(header5 & 0x80, 0) << int{round};
    EXPECT_EQ(bus.Mailbox(0)->writeBuffer[4], 0) << int{round};
    EXPECT_EQ(bus.Mailbox(0)->writeBuffer[2] | bus.Mailbox(0)->writeBuffer[3], 0) << int{round};
    EXPECT_GT(bus.RunUntilAnswered(), 0) << int{round};
    for (std::size_t s = 0; s < 2; ++s) EXPECT_EQ(bus.LastEcho(s), VoeBody(0xABC, static_cast<uint16_t>(s), data));
  }
  EXPECT_EQ(bus.Stats(0).taken, 9u);
  EXPECT_EQ(bus.Stats(0).repeats, 0u);
  EXPECT_EQ(bus.Block(0)->parsedReads, 9u);
  // Nothing pending, no status bit, no poll time: no more frames.
  const uint32_t frames = bus.Driver().FramesSent();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(bus.RunPeriod().sent.empty());
  EXPECT_EQ(bus.Driver().FramesSent(), frames);
}

TEST(MailboxOnTheBus, LostReadRepeatsTheAnswerOnce) {
  Bus bus(1);
  ASSERT_TRUE(bus.Ready());
  ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(0), VoeBody(7, 1, {1, 2, 3})));
  bus.RunPeriod();  // the write; the answer is not there yet
  // The read that takes the answer out of SM-in loses its frame.
  ecatsim::FaultRule drop;
  drop.kind = ecatsim::FaultKind::Drop;
  drop.from = bus.Driver().FramesSent();
  ASSERT_EQ(bus.Driver().AddFault(drop), ecatsim::SimStatus::Ok);
  const Bus::Period lost = bus.RunPeriod();
  EXPECT_EQ(lost.sendResult, 0x803Du);
  EXPECT_EQ(bus.Mailbox(0)->repeatRequest, 1u);
  EXPECT_EQ(bus.Block(0)->parsedReads, 0u);
  // The handshake: 0x080E read and the toggled value written, nothing else.
  uint32_t frames = bus.Driver().FramesSent();
  const Bus::Period asked = bus.RunPeriod();
  EXPECT_EQ(asked.next, 2u);
  EXPECT_TRUE(asked.sent.empty());
  EXPECT_EQ(bus.Driver().FramesSent() - frames, 2u);
  // Acknowledged: the re-presented answer is read and processed once.
  EXPECT_GT(bus.RunUntilAnswered(), 0);
  EXPECT_EQ(bus.Mailbox(0)->repeatRequest, 0u);
  EXPECT_EQ(bus.Block(0)->parsedReads, 1u);
  EXPECT_EQ(bus.LastEcho(0), VoeBody(7, 1, {1, 2, 3}));
  for (int i = 0; i < 5; ++i) bus.RunPeriod();
  EXPECT_EQ(bus.Block(0)->parsedReads, 1u);
}

TEST(MailboxOnTheBus, CounterFaultsOfTheSlave) {
  struct Case {
    const char* text;
    ecatsim::MailboxFault fault;
    bool repeatStarted;
  };
  const Case cases[] = {
      {"a skipped counter drops the answer and starts the handshake", ecatsim::MailboxFault::CounterSkipped, true},
      {"an answer presented twice is processed once", ecatsim::MailboxFault::Duplicate, false},
      {"counter 0 is processed", ecatsim::MailboxFault::CounterZero, false},
  };
  for (const Case& c : cases) {
    Bus bus(1);
    ASSERT_TRUE(bus.Ready()) << c.text;
    // One clean exchange first, so that the slave's counter is not the first.
    ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(0), VoeBody(1, 1, {9})));
    ASSERT_GT(bus.RunUntilAnswered(), 0) << c.text;
    ASSERT_EQ(bus.Segment().ArmMailboxFault(0, c.fault), ecatsim::SimStatus::Ok) << c.text;
    ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(0), VoeBody(2, 2, {8})));
    bool repeatSeen = false;
    for (int i = 0; i < 8; ++i) {
      bus.RunPeriod();
      repeatSeen = repeatSeen || bus.Mailbox(0)->repeatRequest != 0;
    }
    EXPECT_EQ(repeatSeen, c.repeatStarted) << c.text;
    // Each answer reaches the block once: the skipped one after the repeat.
    EXPECT_EQ(bus.Block(0)->parsedReads, 2u) << c.text;
    EXPECT_EQ(bus.LastEcho(0), VoeBody(2, 2, {8})) << c.text;
    EXPECT_EQ(bus.Mailbox(0)->repeatRequest, 0u) << c.text;
  }
}

TEST(MailboxOnTheBus, ReadRequestFromTheStatusBitReadsOnce) {
  Bus bus(1);
  ASSERT_TRUE(bus.Ready());
  EcatMailBox* mb = bus.Mailbox(0);
  mb->flags |= ECAT_MBX_FLAG_STATUS_BIT;
  mb->statusBitAddress = 8;
  ASSERT_EQ(EcatSlaveSetMailboxReadEvent(bus.Master()->slaves[0]), 0u);
  const Bus::Period p = bus.RunPeriod();
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0]->init.cmd, ECAT_CMD_FPRD);
  EXPECT_EQ(mb->readRequest, 0u);
  EXPECT_TRUE(bus.RunPeriod().sent.empty());
}

}  // namespace
