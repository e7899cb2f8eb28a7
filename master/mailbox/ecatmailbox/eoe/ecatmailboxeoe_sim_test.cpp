// The EoE block against the simulator's EoE server through real frames, the
// host's side played by the in-memory TAP: a 1,500-byte frame of the host
// reaches a slave in its fragments byte-identical, a slave's frame for the
// host is reassembled by the master, and a slave's broadcast reaches the
// other slave and the host.
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_memtap.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using namespace ecat_eoe_test;

constexpr uint16_t kSmInStatus = 0x080D;
constexpr uint8_t kMailboxFull = 0x08;

EcatMailboxBlockSet EoEOnly() {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_EOE] = EcatMailboxEoEBlockOfBuild();
  return set;
}

// The in-memory TAP comes first: the master's tunnel takes it at creation.
struct Line {
  MemTap tap;
  ecat_mailbox_test::SimBus bus;
  std::vector<std::vector<Bytes>> heard;  // frames each simulated slave got

  explicit Line(std::size_t slaves) : bus(slaves, EoEOnly(), ECAT_MBX_TYPE_EOE), heard(slaves) {
    if (!bus.Ready()) return;
    for (std::size_t i = 0; i < slaves; ++i) {
      EcatMailboxSetState(bus.Mailbox(i), ECAT_MBX_STATE_READY);
      Server(i)->SetFrameHandler([this, i](std::span<const uint8_t> f) { heard[i].emplace_back(f.begin(), f.end()); });
    }
  }
  ecatsim::EoeServer* Server(std::size_t i) { return bus.Servers().Slave(i)->Eoe(); }
  // Periods with the SM-in status bit in the cyclic inputs: a full SM-in
  // asks for a read.
  void Run(int periods) {
    EcatMaster* master = bus.Master();
    for (int p = 0; p < periods; ++p) {
      for (std::size_t s = 0; s < master->slaveCount; ++s) {
        uint8_t status = 0;
        bus.Segment().Read(s, kSmInStatus, std::span<uint8_t>(&status, 1));
        if ((status & kMailboxFull) != 0) bus.Mailbox(s)->readRequest = 1;
      }
      bus.RunPeriod();
    }
  }
};

TEST(EoEOnTheBus, ALargeHostFrameArrivesWholeInItsFragments) {
  Line line(2);
  ASSERT_TRUE(line.bus.Ready());
  EXPECT_EQ(line.tap.Counts().ups, 1);
  const Bytes behindFirst = Mac(0x41);
  EcatEoEAddMacAddress(EcatEoEBlockOfSlave(line.bus.Master()->slaves[0]), behindFirst.data(), 0);
  const Bytes frame = Frame(behindFirst, Bytes(kTapMac.begin(), kTapMac.end()), 1500, 9);
  ASSERT_TRUE(line.tap.Inject(frame));
  // 16 fragments, one per period.
  line.Run(20);
  ASSERT_EQ(line.heard[0].size(), 1u);
  EXPECT_EQ(line.heard[0][0], frame);
  EXPECT_TRUE(line.heard[1].empty());
}

TEST(EoEOnTheBus, ASlaveFrameForTheHostIsReassembled) {
  Line line(2);
  ASSERT_TRUE(line.bus.Ready());
  const Bytes frame = Frame(Bytes(kTapMac.begin(), kTapMac.end()), Mac(0x42), 1500, 5);
  ASSERT_TRUE(line.Server(1)->SendFrame(frame, 1));
  line.Run(40);
  EXPECT_EQ(line.tap.TakeWritten(), std::vector<Bytes>{frame});
  EXPECT_TRUE(line.heard[0].empty()) << "a frame for the host goes nowhere else";
  EXPECT_EQ(EcatEoEFindMACAddress(EcatEoEBlockOfSlave(line.bus.Master()->slaves[1]), Mac(0x42).data()), 1);
}

TEST(EoEOnTheBus, ASlaveBroadcastReachesTheOtherSlaveAndTheHost) {
  Line line(2);
  ASSERT_TRUE(line.bus.Ready());
  const Bytes frame = Frame(kBroadcastMac, Mac(0x43), 300, 2);
  ASSERT_TRUE(line.Server(0)->SendFrame(frame, 0));
  line.Run(20);
  EXPECT_EQ(line.tap.TakeWritten(), std::vector<Bytes>{frame});
  ASSERT_EQ(line.heard[1].size(), 1u);
  EXPECT_EQ(line.heard[1][0], frame);
  EXPECT_TRUE(line.heard[0].empty());
}

}  // namespace
