// The VoE block against the simulator's VoE server through real frames:
// writes complete through the callback, echoes and the server's own
// messages come back, a header-only message is refused, and a write whose
// frames are lost times out while a late return leaves the next entry alone.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_mailbox_test::Heard;
using ecat_mailbox_test::Listen;
using ecat_mailbox_test::Pattern;
using ecat_mailbox_test::VoESet;
using ecat_mailbox_test::gHeard;
using Bytes = std::vector<uint8_t>;

// Two slaves with the build's VoE block.
class VoEBus : public ecat_mailbox_test::SimBus {
 public:
  VoEBus() : SimBus(2, VoESet()) {
    gHeard.clear();
    if (Ready()) ecat_test::TraceEverything(&Master()->trace);
  }
  ecatsim::VoeServer* Server(std::size_t i) { return Servers().Slave(i)->Voe(); }
  uint32_t Write(std::size_t slave, uint32_t user, const Bytes& data, uint32_t timeoutMs = 0) {
    return EcatSlaveMailboxVoEAddWriteData(Master()->slaves[slave], 0x00ABCDEFu, 0x0102u, user,
                                           static_cast<uint16_t>(data.size()), data.data(), timeoutMs);
  }
  // Periods as the master runs them with the status bit of SM-in in its
  // cyclic inputs: a full SM-in raises the read request (VoE reads only then).
  void Run(int periods) {
    for (int i = 0; i < periods; ++i) RunPolledPeriod();
  }
  std::vector<std::string> Trace() {
    std::vector<std::string> lines;
    for (const auto& line : ecat_test::TakeTrace(&Master()->trace)) lines.push_back(line.message);
    return lines;
  }
};

TEST(VoEOnTheBus, WritesCompleteAndEchoesArriveOnBothSlaves) {
  VoEBus bus;
  ASSERT_TRUE(bus.Ready());
  constexpr std::size_t kLargest = ecat_mailbox_test::kSimMailboxSize - ECAT_VOE_OVERHEAD;
  const std::size_t lengths[] = {1, 2, kLargest - 1, kLargest};
  for (std::size_t s = 0; s < 2; ++s) ASSERT_EQ(EcatSlaveMailboxVoESetCallBackHandler(bus.Master()->slaves[s], Listen), 0u);
  for (uint8_t i = 0; i < 4; ++i) {
    const Bytes data = Pattern(lengths[i], static_cast<uint8_t>(i * 7));
    for (std::size_t s = 0; s < 2; ++s) ASSERT_EQ(bus.Write(s, i + 10u * s, data), 7u);
  }
  bus.Run(20);
  for (std::size_t s = 0; s < 2; ++s) {
    const uint16_t station = static_cast<uint16_t>(0x1001 + s);
    std::vector<const Heard*> written, received;
    for (const Heard& h : gHeard) {
      if (h.fixedAddress != station) continue;
      (h.direction == ECAT_VOE_DIRECTION_WRITTEN ? written : received).push_back(&h);
    }
    ASSERT_EQ(written.size(), 4u) << s;
    ASSERT_EQ(received.size(), 4u) << s;
    for (uint8_t i = 0; i < 4; ++i) {
      EXPECT_EQ(written[i]->result, 0u) << s << " " << int{i};
      EXPECT_EQ(written[i]->user, i + 10u * s) << s << " " << int{i};
      EXPECT_EQ(received[i]->data, Pattern(lengths[i], static_cast<uint8_t>(i * 7))) << s << " " << int{i};
      EXPECT_EQ(received[i]->vendorId, 0x00ABCDEFu);
      EXPECT_EQ(received[i]->vendorType, 0x0102u);
      EXPECT_EQ(received[i]->result, 0x00ABCDEFu);
    }
  }
  EXPECT_TRUE(bus.Trace().empty());
}

TEST(VoEOnTheBus, ServerMessagesWithAndWithoutData) {
  struct Case {
    const char* text;
    Bytes data;
    bool heard;
    bool sizeLine;
  };
  const Case cases[] = {
      {"one data byte", {0x42}, true, false},
      {"VoE header only", {}, false, true},
  };
  for (const Case& c : cases) {
    VoEBus bus;
    ASSERT_TRUE(bus.Ready());
    ASSERT_EQ(EcatSlaveMailboxVoESetCallBackHandler(bus.Master()->slaves[0], Listen), 0u);
    ASSERT_TRUE(bus.Server(0)->Post(0x11223344u, 9, std::span<const uint8_t>(c.data))) << c.text;
    bus.Run(5);
    ASSERT_EQ(gHeard.size(), c.heard ? 1u : 0u) << c.text;
    if (c.heard) {
      EXPECT_EQ(gHeard[0].direction, ECAT_VOE_DIRECTION_RECEIVED) << c.text;
      EXPECT_EQ(gHeard[0].data, c.data) << c.text;
      EXPECT_EQ(gHeard[0].user, 0u) << c.text;
    }
    EXPECT_EQ(ecat_test::LinesWith(bus.Trace(), "VoE: Wrong data size. Slave 4097(fix address)") > 0, c.sizeLine)
        << c.text;
  }
}

TEST(VoEOnTheBus, LostWritesTimeOutAndTheNextWriteStillGoes) {
  VoEBus bus;
  ASSERT_TRUE(bus.Ready());
  ASSERT_EQ(EcatSlaveMailboxVoESetCallBackHandler(bus.Master()->slaves[0], Listen), 0u);
  // Every frame lost for a while: the write never returns.
  ecatsim::FaultRule drop;
  drop.kind = ecatsim::FaultKind::Drop;
  drop.from = bus.Driver().FramesSent();
  drop.times = 12;  // each lost frame costs the driver's wait: keep them few
  drop.datagram = -1;
  ASSERT_EQ(bus.Driver().AddFault(drop), ecatsim::SimStatus::Ok);
  ASSERT_EQ(bus.Write(0, 1, Pattern(8, 7), 3), 7u);
  ASSERT_EQ(bus.Write(0, 2, Pattern(8, 14), 200), 7u);
  bus.Run(12);
  ASSERT_FALSE(gHeard.empty());
  EXPECT_EQ(gHeard[0].user, 1u);
  EXPECT_EQ(gHeard[0].result, 0x8018u);
  EXPECT_GT(ecat_test::LinesWith(bus.Trace(), "Remove timeout VoE data. Slave 4097(fix address)"), 0u);
  // Frames flow again: the second write goes and completes.
  bus.Driver().ClearFaults();
  bus.Run(40);
  std::vector<const Heard*> second;
  for (const Heard& h : gHeard)
    if (h.direction == ECAT_VOE_DIRECTION_WRITTEN && h.user == 2) second.push_back(&h);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->result, 0u);
}

}  // namespace
