// The mailbox engine behind the master's mailbox thread: a master built by
// the cyclic bench's ENI loader (a mailbox-state area and the LRD reading it)
// and post-initialised, three slaves whose mailboxes (status bits in that
// area) run the test block against the simulator's VoE echo, and
// EcatMasterSendMailboxFrame as the thread calls it, through the send
// scheduler and the step-mode driver (answers inside the send). What goes on
// the wire is recorded with the priority of the scheduler slot that carried
// it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_frame_maker.h"

namespace {

using ecat_mailbox_test::TestBlock;
using ecat_mailbox_test::VoeBody;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kSlaves = 3;
constexpr uint16_t kOut = ecat_mailbox_test::kSimMailboxOut;
constexpr uint16_t kIn = ecat_mailbox_test::kSimMailboxIn;
constexpr uint16_t kSize = ecat_mailbox_test::kSimMailboxSize;
// Mailbox-state bits from logical byte 0x100 on (bit address 0x800), read by
// an LRD into input byte kStateByte; slave k reports on bit kFirstBit + k.
constexpr uint32_t kStateByte = 4;
constexpr uint16_t kFirstBit = 2;

std::string Eni() {
  std::string slaves;
  for (std::size_t k = 0; k < kSlaves; ++k)
    slaves += "<Slave><Info><PhysAddr>" + std::to_string(0x1001 + k) +
              "</PhysAddr><AutoIncAddr>0</AutoIncAddr></Info></Slave>\n";
  return R"(<?xml version="1.0"?>
<EtherCATConfig><Config>
<Master><Info><Name>Mailbox wiring</Name><Source>001122334455</Source></Info>
<MailboxStates><StartAddr>#x100</StartAddr><Count>8</Count></MailboxStates><MaxFrameSize>1514</MaxFrameSize></Master>
)" + slaves +
         R"(<Cyclic><CycleTime>1000</CycleTime><Frame>
<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Comment>mailbox states</Comment><Cmd>10</Cmd>
<Addr>#x100</Addr><DataLength>1</DataLength><Cnt>3</Cnt><InputOffs>)" +
         std::to_string(kStateByte) + R"(</InputOffs></Cmd>
</Frame></Cyclic>
<ProcessImage><Inputs><ByteSize>8</ByteSize></Inputs><Outputs><ByteSize>8</ByteSize></Outputs></ProcessImage>
</Config></EtherCATConfig>)";
}

// A datagram as it left: command, ADP, ADO, data length; and the priority of
// the scheduler slot of its frame.
struct Datagram {
  uint8_t cmd;
  uint16_t adp, ado, length;
  bool operator==(const Datagram&) const = default;
};
struct WireFrame {
  std::vector<Datagram> datagrams;
  uint16_t priority;
};

class Wired {
 public:
  Wired() {
    current_ = this;
    if (!sim_.ok) return;
    inner_ = sim_.driver->Table();
    table_ = inner_;
    table_.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
      current_->Note(frame, length);
      return current_->inner_.SendFrame(user, frame, length, channel);
    };

    step_ = "load";
    master_ = EcatMasterCreate(nullptr);
    if (master_ == nullptr || ecat_test::LoadEni(master_, Eni()) < 0 || master_->slaveCount != kSlaves) return;
    master_->object = services_.Object();
    master_->mailboxPeriodUs = 1000;
    EcatSendScheduler* s = master_->scheduler;
    ecat_mailbox_test::ClockOnSegment(master_, *sim_.segment);
    step_ = "connect";
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    if (table_.Open(table_.UserData, name, 0) != ECAT_S_NOERROR) return;
    __atomic_store_n(&master_->driver, &table_, __ATOMIC_RELEASE);
    if (ECAT_FAILED(EcatSendSchedulerAttach(s, master_))) return;
    step_ = "mailboxes";
    set_ = ecat_mailbox_test::TestBlocksFor({ECAT_MBX_BLOCK_VOE});
    for (uint16_t i = 0; i < kSlaves; ++i) {
      EcatSlave* slave = master_->slaves[i];
      // Named, as the loader leaves every slave (post-init checks it).
      std::string name = "V" + std::to_string(i);
      DescSlave named{};
      named.name = name.data();
      named.flags = DESC_SLAVE_NAME;
      EcatSlaveSetParams(slave, &named);
      EcatMailBox* mb = EcatMailBoxCreate();
      if (mb == nullptr) return;
      mb->blockSet = &set_;
      DescMailbox d = ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_VOE});
      d.recvStatusBitAddr = 0x800u + kFirstBit + i;
      d.flags |= DESC_MBX_RECV_STATUS_BIT_ADDR;
      slave->mailbox = mb;
      if (EactMailBoxSetParams(mb, &d) != ECAT_S_NOERROR) return;
      if (EcatSlaveSetCmdIds(slave, i, master_) != ECAT_S_NOERROR) return;
    }
    // The loads' last steps: the state bits mapped, frame sizes, the scheduler.
    step_ = "post-init";
    if (EcatMasterPostInitSteps(master_) != ECAT_S_NOERROR) return;
    for (uint16_t i = 0; i < kSlaves; ++i) master_->activeSlaves[i] = master_->slaves[i];
    master_->activeSlaveCount = kSlaves;
    step_ = "Pre-Operational";
    for (std::size_t i = 0; i < kSlaves; ++i) {
      if (!ecat_mailbox_test::SimSlaveToPreOp(*sim_.segment, master_, i)) return;
      EcatSlaveSetState(master_->slaves[i], ECAT_STATE_PREOP);
    }
    wire_.clear();
    step_ = "ready";
    ready_ = true;
  }
  ~Wired() {
    ecat_mailbox_test::DisconnectAndDestroy(master_);
    current_ = nullptr;
  }
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) = delete;

  bool Ready() const { return ready_; }
  // The set-up step that failed.
  const char* Step() const { return step_; }
  EcatMaster* Master() { return master_; }
  EcatMailBox* Mailbox(std::size_t i) { return master_->slaves[i]->mailbox; }
  TestBlock* Block(std::size_t i) { return ecat_mailbox_test::BlockOf(Mailbox(i), ECAT_MBX_TYPE_VOE); }

  // One mailbox period of the thread; the frames it put on the wire.
  std::vector<WireFrame> Period(uint32_t* result = nullptr) {
    wire_.clear();
    const uint32_t code = EcatMasterSendMailboxFrame(master_);
    if (result != nullptr) *result = code;
    sim_.segment->Advance(1000000);
    return std::move(wire_);
  }
  // The mailbox-state byte of the input image, as the LRD would leave it.
  void SetStateBits(uint8_t bits) { master_->processImage->receiveInputs[kStateByte] = bits; }
  Bytes LastRead(std::size_t i) {
    TestBlock* b = Block(i);
    return Bytes(b->lastRead.begin() + 6, b->lastRead.begin() + b->lastReadLength);
  }

 private:
  void Note(const uint8_t* frame, uint16_t length) {
    WireFrame seen{{}, 0};
    for (const ecat_test::WireDatagram& d : ecat_test::DatagramsOf(frame, length))
      seen.datagrams.push_back({d.cmd, d.adp, d.ado, static_cast<uint16_t>(d.data.size())});
    // Sent at once from the acyclic queue: the slot of the frame's index.
    const uint8_t index = length > 17 ? frame[17] : 0;
    const EcatSendQueue& queue = master_->scheduler->acyclicQueue;
    if (index >= ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX && index - ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX < queue.slotCount)
      seen.priority = queue.slots[index - ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX].priority;
    wire_.push_back(std::move(seen));
  }

  static inline Wired* current_ = nullptr;
  ecat_mailbox_test::EventRecorder services_;
  ecat_mailbox_test::VoeSegment sim_{kSlaves, "V"};
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
  EcatMaster* master_ = nullptr;
  EcatMailboxBlockSet set_{};
  std::vector<WireFrame> wire_;
  const char* step_ = "segment";
  bool ready_ = false;
};

uint16_t Station(std::size_t slave) { return static_cast<uint16_t>(0x1001 + slave); }

TEST(MailboxThreadWiring, EverySlavesPeriodGoesOutInOneFrameAndTheEchoesComeBack) {
  Wired bus;
  ASSERT_TRUE(bus.Ready()) << bus.Step();
  EcatMaster* master = bus.Master();
  // The configured area maps bit kFirstBit + k to slave k.
  ASSERT_NE(master->mailboxStateSlaves, nullptr);
  for (uint16_t k = 0; k < kSlaves; ++k) EXPECT_EQ(master->mailboxStateSlaves[kFirstBit + k], k);
  for (std::size_t k = 0; k < kSlaves; ++k) ASSERT_EQ(EcatMailboxGetState(bus.Mailbox(k)), ECAT_MBX_STATE_READY);

  std::vector<Bytes> bodies;
  for (std::size_t k = 0; k < kSlaves; ++k) {
    bodies.push_back(VoeBody(0xABC, static_cast<uint16_t>(k), {static_cast<uint8_t>(k), 0x11, 0x22}));
    ASSERT_TRUE(ecat_mailbox_test::Queue(bus.Block(k), bodies.back()));
  }
  // One frame of priority 253: per slave the message, the SM-out's last byte
  // and the read of SM-in, in slave order.
  const std::vector<WireFrame> first = bus.Period();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].priority, ECAT_PRIORITY_MAILBOX);
  std::vector<Datagram> expected;
  for (std::size_t k = 0; k < kSlaves; ++k) {
    const auto length = static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + bodies[k].size());
    expected.push_back({ECAT_CMD_FPWR, Station(k), kOut, length});
    expected.push_back({ECAT_CMD_FPWR, Station(k), kOut + kSize - 1, 1});
    expected.push_back({ECAT_CMD_FPRD, Station(k), kIn, kSize});
  }
  EXPECT_EQ(first[0].datagrams, expected);
  // Every returned datagram went back to its mailbox: the writes were taken.
  for (std::size_t k = 0; k < kSlaves; ++k) EXPECT_EQ(bus.Block(k)->writesReturned, 1u) << k;

  // The reads that follow fetch every echo, all slaves again in one frame.
  for (int period = 0; period < 4; ++period) {
    for (const WireFrame& frame : bus.Period()) {
      EXPECT_EQ(frame.priority, ECAT_PRIORITY_MAILBOX) << period;
      EXPECT_LE(frame.datagrams.size(), kSlaves) << period;
    }
  }
  for (std::size_t k = 0; k < kSlaves; ++k) {
    EXPECT_EQ(bus.Block(k)->parsedReads, 1u) << k;
    EXPECT_EQ(bus.Block(k)->awaiting, 0u) << k;
    EXPECT_EQ(bus.LastRead(k), bodies[k]) << k;
  }
  // Nothing pending and no state bit: the thread sends nothing.
  uint32_t idle = 0;
  EXPECT_TRUE(bus.Period(&idle).empty());
  EXPECT_EQ(idle, ECAT_S_NOMOREITEMS);
}

TEST(MailboxThreadWiring, AStateBitInTheInputImageReadsThatSlavesMailbox) {
  Wired bus;
  ASSERT_TRUE(bus.Ready()) << bus.Step();
  // Slave 1 writes a message that asks for no read: the echo waits in SM-in.
  TestBlock* block = bus.Block(1);
  block->forcePriority = ECAT_MBX_PRIORITY_WORK;
  block->forceFlags = ECAT_MBX_NEXT_WRITE;
  const std::vector<WireFrame> written = bus.Period();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].datagrams.size(), 2u);  // the message and the last byte, no read
  block->forcePriority = 0;
  block->forceFlags = 0xFF;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bus.Period().empty()) << i;
  EXPECT_EQ(block->parsedReads, 0u);

  struct Case {
    const char* text;
    uint8_t bits;
    std::size_t reads;  // FPRDs of slave 1
    uint32_t parsed;    // messages slave 1's block has after the period
  };
  const Case cases[] = {
      {"a bit of no slave reads nothing", 0x01, 0, 0},
      {"slave 1's bit reads its mailbox and takes the echo", 1u << (kFirstBit + 1), 1, 1},
      {"the bit cleared: no more reads", 0x00, 0, 1},
  };
  for (const Case& c : cases) {
    bus.SetStateBits(c.bits);
    const std::vector<WireFrame> frames = bus.Period();
    std::vector<Datagram> reads;
    for (const WireFrame& frame : frames) {
      EXPECT_EQ(frame.priority, ECAT_PRIORITY_MAILBOX) << c.text;
      reads.insert(reads.end(), frame.datagrams.begin(), frame.datagrams.end());
    }
    EXPECT_EQ(reads, std::vector<Datagram>(c.reads, Datagram{ECAT_CMD_FPRD, Station(1), kIn, kSize})) << c.text;
    EXPECT_EQ(block->parsedReads, c.parsed) << c.text;
    EXPECT_EQ(bus.Mailbox(1)->readRequest, 0u) << c.text;
  }
  EXPECT_EQ(bus.LastRead(1), Bytes(10, 0x5A));
  for (std::size_t k : {0u, 2u}) EXPECT_EQ(bus.Block(k)->parsedReads, 0u) << k;
}

}  // namespace
