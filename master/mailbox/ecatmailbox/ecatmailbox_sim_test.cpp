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

// The bus with the test block as every slave's VoE block.
class Bus : public ecat_mailbox_test::SimBus {
 public:
  explicit Bus(std::size_t slaves) : SimBus(slaves, ecat_mailbox_test::TestBlocksFor({ECAT_MBX_BLOCK_VOE})) {}

  TestBlock* Block(std::size_t i) { return BlockOf(Mailbox(i), ECAT_MBX_TYPE_VOE); }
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
  // The handshake in the passes' own frames, nothing else of the mailbox:
  // 0x080E/0x080F read, then the toggled value written before the next read.
  EcatMailBox* mailbox = bus.Mailbox(0);
  const Bus::Period asked = bus.RunPeriod();
  EXPECT_EQ(asked.sent, std::vector<EcatCommand*>({mailbox->handshakeRead}));
  const Bus::Period toggled = bus.RunPeriod();
  EXPECT_EQ(toggled.sent, std::vector<EcatCommand*>({mailbox->handshakeWrite, mailbox->handshakeRead}));
  // Acknowledged: the re-presented answer is read and processed once.
  EXPECT_GT(bus.RunUntilAnswered(), 0);
  EXPECT_EQ(bus.Mailbox(0)->repeatRequest, 0u);
  EXPECT_EQ(bus.Block(0)->parsedReads, 1u);
  EXPECT_EQ(bus.LastEcho(0), VoeBody(7, 1, {1, 2, 3}));
  for (int i = 0; i < 5; ++i) bus.RunPeriod();
  EXPECT_EQ(bus.Block(0)->parsedReads, 1u);
}

// Two unsolicited messages wait in the slave (read on its status bit); the
// read that takes the first out of SM-in loses its frame, and the repeat
// handshake's register reads may be lost after it. Each message reaches the
// block once and in order: no read of SM-in goes (taking the second out, when
// the slave repeats only the message read last) before the handshake is done.
TEST(MailboxOnTheBus, LostReadsAndHandshakeReadsLoseNoMessage) {
  struct Case {
    const char* text;
    uint32_t lostFrames;  // the read's, then the handshake's register reads
  };
  const Case cases[] = {
      {"the read lost", 1},
      {"the read and the handshake's register read lost", 2},
      {"the read and the handshake's register read twice lost", 3},
  };
  for (const Case& c : cases) {
    Bus bus(1);
    ASSERT_TRUE(bus.Ready()) << c.text;
    bus.RunPeriod();
    const std::vector<Bytes> posted = {VoeBody(7, 1, {1, 2, 3}), VoeBody(7, 2, {4, 5})};
    for (const Bytes& body : posted) {
      Bytes message = {static_cast<uint8_t>(body.size()), 0, 0, 0, 0, ECAT_MBX_TYPE_VOE};
      message.insert(message.end(), body.begin(), body.end());
      ASSERT_TRUE(bus.Segment().Outbox(0)->Post(message)) << c.text;
    }
    bus.RunPolledPeriod();  // the slave puts the first into SM-in
    ecatsim::FaultRule drop;
    drop.kind = ecatsim::FaultKind::Drop;
    drop.from = bus.Driver().FramesSent();
    drop.times = c.lostFrames;
    ASSERT_EQ(bus.Driver().AddFault(drop), ecatsim::SimStatus::Ok) << c.text;
    std::vector<Bytes> read;
    for (int i = 0; i < 20; ++i) {
      const uint32_t before = bus.Block(0)->parsedReads;
      bus.RunPolledPeriod();
      if (bus.Block(0)->parsedReads != before) read.push_back(bus.LastEcho(0));
    }
    EXPECT_EQ(read, posted) << c.text;
    EXPECT_EQ(bus.Mailbox(0)->repeatRequest, 0u) << c.text;
    EXPECT_EQ(bus.Stats(0).posted, 2u) << c.text;
  }
}

// A write whose frame is lost after the slave took it, and whose answer is
// read all the same: its counter is spent, so the next message takes the
// next one (under the same counter the slave drops it as a repeat and the
// exchange waits for an answer that never comes).
TEST(MailboxOnTheBus, LostWriteTakenByTheSlaveSpendsItsCounter) {
  Bus bus(1);
  ASSERT_TRUE(bus.Ready());
  ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(0), VoeBody(1, 1, {1})));
  const uint8_t first = bus.Mailbox(0)->writeCounter;
  ecatsim::FaultRule drop;
  drop.kind = ecatsim::FaultKind::Drop;
  drop.from = bus.Driver().FramesSent();
  ASSERT_EQ(bus.Driver().AddFault(drop), ecatsim::SimStatus::Ok);
  EXPECT_EQ(bus.RunPeriod().sendResult, 0x803Du);
  ASSERT_GT(bus.RunUntilAnswered(), 0) << "the answer to the lost write is read";
  EXPECT_EQ(bus.LastEcho(0), VoeBody(1, 1, {1}));
  ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(0), VoeBody(2, 2, {2})));
  EXPECT_GT(bus.RunUntilAnswered(), 0) << "the next message is answered";
  EXPECT_EQ((bus.Mailbox(0)->writeBuffer[5] >> 4) & 7, first % 7 + 1);
  EXPECT_EQ(bus.LastEcho(0), VoeBody(2, 2, {2}));
  EXPECT_EQ(bus.Stats(0).taken, 2u);
  EXPECT_EQ(bus.Stats(0).repeats, 0u);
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
