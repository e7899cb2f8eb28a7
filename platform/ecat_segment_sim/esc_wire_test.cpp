// The controllers' wire side: port rule and topology, DL status, error
// counters, wire time.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "esc_test_frame.h"

namespace ecatsim {
namespace {

using esctest::Bytes;
using esctest::Le;
using esctest::TestFrame;

// Builds slaves with default descriptions, each behind the one before. Cable k leads into port 0
// of slave k, and the cable numbered `slaves` joins the last slave's port 1 to channel 1; it is
// connected only for a ring.
std::unique_ptr<Segment> Line(std::size_t slaves, bool ring) {
  std::vector<SlaveDescription> d(slaves);
  auto segment = Segment::Create(d, TopologyDescription{.ring = ring});
  EXPECT_NE(segment, nullptr);
  return segment;
}

// Reads the register directly, without a frame, so it also works for a slave that is cut off or
// unpowered.
uint16_t ReadWord(const Segment& segment, std::size_t slave, uint16_t address) {
  uint8_t b[2] = {};
  EXPECT_EQ(segment.Read(slave, address, b), SimStatus::Ok);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// Slaves that a broadcast read from channel 0 passes.
uint16_t CountSlaves(Segment& segment) {
  // Each processing unit that serves the broadcast read adds one to the working counter, so the
  // counter is the number of slaves reached.
  TestFrame frame;
  frame.Add(kBrd, 0, 0, {0});
  EXPECT_EQ(segment.Process(frame.Span()), FrameOutcome::Processed);
  return frame.Wkc(0);
}

// One row of the routing table: the state of the segment, the frame sent into it and what must
// come back. The fields after outcome are compared only when the frame is processed.
struct RouteCase {
  std::string name;
  bool ring;
  std::vector<std::size_t> brokenCables;
  std::vector<std::size_t> unpowered;
  // Two bits per port from port 0 up: 0 automatic, 1 auto-close, 2 open, 3 closed. So 0x0C closes
  // port 1, 0x08 forces it open and 0x03 closes port 0.
  std::vector<std::pair<std::size_t, uint8_t>> loopControl;  // slave, 0x0101
  bool circulatingSent;
  uint16_t channel;
  FrameOutcome outcome;
  uint16_t backChannel;
  uint16_t wkc;  // slaves whose processing unit the frame passed
  bool circulatingBack;
};

// Sends one broadcast read through three slaves per case and checks where it returns, how many
// processing units it passed and which marks they left.
TEST(EscWire, FramesFollowThePortRuleThroughTheTopology) {
  // In the last case the frame enters slave 2 on port 1 and passes slaves 2 and 1 unprocessed.
  // Slave 0's closed port 0 turns it into the processing unit, which sets the circulating bit. It
  // then runs out through slaves 1 and 2, each processing it, and leaves on channel 1 with a count
  // of 3.
  const std::vector<RouteCase> cases = {
      {"line from channel 0", false, {}, {}, {}, false, 0, FrameOutcome::Processed, 0, 3, false},
      {"line: no link on channel 1", false, {}, {}, {}, false, 1, FrameOutcome::Lost, 0, 0, false},
      {"ring from channel 0 ends on channel 1", true, {}, {}, {}, false, 0, FrameOutcome::Processed, 1, 3, false},
      {"ring from channel 1 passes unprocessed", true, {}, {}, {}, false, 1, FrameOutcome::Processed, 0, 0, false},
      {"ring broken behind slave 1, channel 0", true, {2}, {}, {}, false, 0, FrameOutcome::Processed, 0, 2, false},
      {"ring broken behind slave 1, channel 1 reaches the rest", true, {2}, {}, {}, false, 1,
       FrameOutcome::Processed, 1, 1, true},
      {"circulating frame dies at the closed port 0", true, {2}, {}, {}, true, 1, FrameOutcome::Lost, 0, 0, false},
      {"line broken behind slave 0 cuts off the rest", false, {1}, {}, {}, false, 0, FrameOutcome::Processed, 0, 1,
       false},
      {"cable to the first slave broken", false, {0}, {}, {}, false, 0, FrameOutcome::Lost, 0, 0, false},
      {"middle slave powered off", false, {}, {1}, {}, false, 0, FrameOutcome::Processed, 0, 1, false},
      {"slave 0 port 1 closed by loop control", false, {}, {}, {{0, 0x0C}}, false, 0, FrameOutcome::Processed, 0, 1,
       false},
      {"last port forced open without link", false, {}, {}, {{2, 0x08}}, false, 0, FrameOutcome::Lost, 0, 0, false},
      {"closed port 0 takes nothing from its cable", true, {}, {}, {{0, 0x03}}, false, 0, FrameOutcome::Lost, 0, 0,
       false},
      {"ring entered behind a closed port 0", true, {}, {}, {{0, 0x03}}, false, 1, FrameOutcome::Processed, 1, 3,
       true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto segment = Line(3, c.ring);
    for (std::size_t cable : c.brokenCables) ASSERT_EQ(segment->SetCable(cable, false), SimStatus::Ok);
    for (std::size_t slave : c.unpowered) ASSERT_EQ(segment->SetPowered(slave, false), SimStatus::Ok);
    for (auto [slave, value] : c.loopControl) ASSERT_EQ(segment->Write(slave, kRegDlLoopControl, {&value, 1}), SimStatus::Ok);
    TestFrame frame;
    frame.Add(kBrd, 0, 0x0000, {0});
    // Byte 23 is the high byte of the first datagram's length word (16 + 7), and 0x40 there is the
    // circulating bit.
    if (c.circulatingSent) frame.Span()[23] |= 0x40;
    FrameRoute route;
    ASSERT_EQ(segment->Process(frame.Span(), c.channel, &route), c.outcome);
    // Process clears the route first and fills it in only for a frame that comes back.
    EXPECT_EQ(route.returned, c.outcome == FrameOutcome::Processed);
    if (c.outcome != FrameOutcome::Processed) continue;
    EXPECT_EQ(route.channel, c.backChannel);
    EXPECT_EQ(frame.Wkc(0), c.wkc);
    // A broadcast read ORs the slaves' bytes together; equal values leave 0x11 however many
    // answer.
    EXPECT_EQ(frame.Data(0), Bytes{c.wkc > 0 ? uint8_t{0x11} : uint8_t{0}});
    EXPECT_EQ((frame.LengthWord(0) & 0x4000) != 0, c.circulatingBack);
    // Only a receive on port 0 leads through the processing unit, so a frame going round an intact
    // ring from channel 1 keeps its source address.
    EXPECT_EQ((frame.All()[6] & 0x02) != 0, c.wkc > 0) << "source MAC marked by a processing unit";
  }
}

// Checks that the route's delay is the sum of the cable and controller delays on the way plus the
// frame's own time on the wire.
TEST(EscWire, AnswerTimeAddsDelaysAndWireTime) {
  // Cables 10, 20, 30 (ring 40) ns; processing 300/310/320, forwarding 200/210/220 ns.
  std::array<SlaveDescription, 3> d{};
  // The delays differ from slave to slave, so that using the wrong slave's value would change the
  // sum.
  for (std::size_t k = 0; k < 3; ++k) {
    d[k].cableDelayNs = static_cast<uint32_t>(10 * (k + 1));
    d[k].processingDelayNs = static_cast<uint32_t>(300 + 10 * k);
    d[k].forwardDelayNs = static_cast<uint32_t>(200 + 10 * k);
  }
  struct Case {
    bool ring;
    uint64_t pathNs;
  };
  // Line: 10 +300 +20 +310 +30 +320 (end loops) +30 +210 +20 +200 +10.
  // Ring: 10 +300 +20 +310 +30 +320 +40 out to channel 1.
  for (const Case& c : {Case{false, 1460}, Case{true, 1030}}) {
    SCOPED_TRACE(c.ring ? "ring" : "line");
    auto segment = Segment::Create(d, TopologyDescription{.ring = c.ring, .ringCableDelayNs = 40});
    ASSERT_NE(segment, nullptr);
    // A start time other than zero shows that the delay is counted from the moment of sending.
    segment->Advance(1000);
    TestFrame frame;
    // Gives a frame of 16 + 10 + 30 + 2 = 58 bytes, whose wire time is added once, not per slave.
    frame.Add(kBrd, 0, 0, Bytes(30, 0));
    FrameRoute route;
    ASSERT_EQ(segment->Process(frame.Span(), 0, &route), FrameOutcome::Processed);
    EXPECT_EQ(route.delayNs, c.pathNs + kWireNsPerByte * frame.All().size());
  }
}

// Follows the DL status through an intact line, a broken cable and a closed ring, read over the
// wire where a frame can reach the slave.
TEST(EscWire, DlStatusShowsLinksLoopsAndThePdi) {
  std::array<SlaveDescription, 3> d{};
  d[1].siiImage.assign(8, 0xFFFF);  // bad checksum: EEPROM not loaded, PDI not operational
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  // Bits: 0x0001 PDI operational, 0x0002 PDI watchdog, 0x0010 << p link,
  // 0x0100 << 2p loop closed, 0x0200 << 2p communication.
  constexpr uint16_t kMiddle = 0x5A33, kEnd = 0x5613, kIsolated = 0x5503;
  // Auto-increment addressing: each slave passed adds one to ADP and the one that receives 0
  // answers, so slave 2 needs 0xFFFE. 0xDEAD stands for no answer.
  const auto wire = [&](std::size_t slave) {
    TestFrame frame;
    frame.Add(kAprd, static_cast<uint16_t>(-static_cast<int>(slave)), kRegDlStatus, {0, 0});
    EXPECT_EQ(segment->Process(frame.Span()), FrameOutcome::Processed);
    return frame.Wkc(0) == 1 ? static_cast<uint16_t>(frame.Value(0)) : uint16_t{0xDEAD};
  };
  // 0x5A33 is link on ports 0 and 1 (0x0030), communication on both (0x0A00), loops closed on
  // ports 2 and 3 (0x5000) and the two PDI bits (0x0003).
  EXPECT_EQ(wire(0), kMiddle);
  EXPECT_EQ(wire(1), kMiddle & ~0x0001);
  EXPECT_EQ(wire(2), kEnd);

  ASSERT_EQ(segment->SetCable(2, false), SimStatus::Ok);
  EXPECT_EQ(wire(1), kEnd & ~0x0001);
  EXPECT_EQ(wire(2), 0xDEAD) << "cut off";
  // No frame reaches slave 2 now, so its register is read directly.
  EXPECT_EQ(ReadWord(*segment, 2, kRegDlStatus), kIsolated);
  // Both ends of the broken cable counted the lost link.
  EXPECT_EQ(ReadWord(*segment, 1, kRegLostLink), 0x0100);
  // There is one counter byte per port, so the low byte of this word is port 0 and the high byte
  // port 1. Slave 1 lost port 1, slave 2 lost port 0.
  EXPECT_EQ(ReadWord(*segment, 2, kRegLostLink), 0x0001);
  EXPECT_EQ(ReadWord(*segment, 0, kRegLostLink), 0x0000);

  // The ring's cable exists in a plain line too, only unconnected, so it can be plugged in later.
  ASSERT_EQ(segment->SetCable(3, true), SimStatus::Ok);  // make it a ring: slave 2 reachable from channel 1
  TestFrame frame;
  // ADP 0 addresses the first processing unit on the way, here slave 2: the frame enters on its
  // port 1 and is looped back at the closed port 0.
  frame.Add(kAprd, 0, kRegDlStatus, {0, 0});
  FrameRoute route;
  ASSERT_EQ(segment->Process(frame.Span(), 1, &route), FrameOutcome::Processed);
  EXPECT_EQ(route.channel, 1);
  EXPECT_EQ(frame.Value(0), 0x5923u) << "link on port 1 only, port 0 closed";
}

// Shows that in auto-close mode a returning link is not enough to open the port; the loop control
// register must be written again.
TEST(EscWire, AutoCloseKeepsAPortShutUntilRewritten) {
  auto segment = Line(3, false);
  const auto setAutoClose = [&] {  // slave 1, port 1: auto-close
    TestFrame frame;
    // 0xFFFF becomes 0 after slave 0, so slave 1 takes the write. 0x04 puts mode 1 into port 1's
    // two bits.
    frame.Add(kApwr, 0xFFFF, kRegDlLoopControl, {0x04});
    EXPECT_EQ(segment->Process(frame.Span()), FrameOutcome::Processed);
    EXPECT_EQ(frame.Wkc(0), 1);
  };
  setAutoClose();
  const auto count = [&] { return CountSlaves(*segment); };
  EXPECT_EQ(count(), 3);
  // Losing the link marks the port as auto-closed, and plugging the cable in again leaves that
  // mark.
  ASSERT_EQ(segment->SetCable(2, false), SimStatus::Ok);
  ASSERT_EQ(segment->SetCable(2, true), SimStatus::Ok);
  EXPECT_EQ(count(), 2) << "link back, port still closed";
  EXPECT_EQ(ReadWord(*segment, 1, kRegDlStatus) & 0x0C20, 0x0C20) << "link and closed loop";
  // Slave 1 is still reached through port 0. The write clears the mark, and the status is
  // refreshed at the end of the same frame.
  setAutoClose();
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(ReadWord(*segment, 1, kRegDlStatus) & 0x0400, 0) << "the write reopened it";
}

// Covers counting, the stop at 0xFF and clearing by group. In the 20 bytes read, 0 to 7 hold two
// receive counters per port, 8 to 11 the forwarded errors by port, 12 the processing unit error
// and 16 to 19 the lost links by port.
TEST(EscWire, ErrorCountersCountInvalidFramesAndClearByWrites) {
  auto segment = Line(3, false);
  TestFrame bad;
  bad.Add(kBrd, 0, 0x1000, {0, 0});
  // The header now claims 18 bytes where only 14 follow it.
  bad.Span()[14] = static_cast<uint8_t>(bad.Span()[14] + 4);  // EtherCAT length past the frame
  const Bytes sent = bad.All();
  FrameRoute route;
  ASSERT_EQ(segment->Process(bad.Span(), 0, &route), FrameOutcome::Invalid);
  EXPECT_FALSE(route.returned);
  // An invalid frame passes the processing units without being changed, not even in its source
  // address.
  EXPECT_EQ(bad.All(), sent);
  EXPECT_EQ(segment->Counters().invalid, 1u);
  const auto counters = [&](std::size_t slave) {
    Bytes b(20);
    EXPECT_EQ(segment->Read(slave, kRegRxErrorCounters, b), SimStatus::Ok);
    return b;
  };
  // The first controller counts it invalid on port 0; the others count a
  // forwarded error on every port it reached them through.
  EXPECT_EQ(counters(0), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counters(1), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counters(2), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // More than 255 frames, so a counter that wrapped would show a small value.
  for (int i = 0; i < 300; ++i) {
    Bytes frame = sent;
    segment->Process(frame);
  }
  EXPECT_EQ(counters(0)[0], 0xFF) << "counters stop at 0xFF";

  ASSERT_EQ(segment->SetCable(1, false), SimStatus::Ok);
  ASSERT_EQ(segment->SetCable(1, true), SimStatus::Ok);
  // A direct write stores the values as given, which prepares bytes 12 and 13 for the clearing
  // below.
  ASSERT_EQ(segment->Write(0, kRegProcessingUnitError, Bytes{7, 9}), SimStatus::Ok);
  // One written byte clears its whole group, whatever was written.
  TestFrame clearRx;
  clearRx.Add(kBwr, 0, 0x0305, {0x55});
  ASSERT_EQ(segment->Process(clearRx.Span()), FrameOutcome::Processed);
  // The receive and forwarded counters are gone, while 7, 9 and the lost link on port 1 (byte 17)
  // stay.
  EXPECT_EQ(counters(0), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 9, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(counters(1)[16], 1);
  TestFrame clearRest;
  // 0x030C clears just its own byte, so the 9 beside it remains; 0x0313 clears the lost links of
  // all four ports.
  clearRest.Add(kBwr, 0, 0x030C, {0xAA}).Add(kBwr, 0, 0x0313, {0xAA});
  ASSERT_EQ(segment->Process(clearRest.Span()), FrameOutcome::Processed);
  EXPECT_EQ(counters(0), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counters(1), Bytes(20, 0));
}

// Bit 0 of DL control decides whether a controller forwards or destroys frames that are not
// EtherCAT.
TEST(EscWire, ForwardingRuleDestroysOtherFramesWhenSet) {
  auto segment = Line(2, false);
  TestFrame frame;
  frame.Add(kBwr, 0, 0x1000, {1});
  // 0x0800 is the EtherType of IPv4, so the frame is no longer taken as EtherCAT.
  frame.Span()[12] = 0x08;
  frame.Span()[13] = 0x00;
  const Bytes ip = frame.All();
  // Each send needs a fresh copy, because a processing unit marks the source address even of
  // forwarded frames.
  Bytes copy = ip;
  EXPECT_EQ(segment->Process(copy), FrameOutcome::Forwarded);
  const uint8_t destroy = 0x01;
  // Set on slave 1 only: slave 0 still passes the frame on, and it is lost one slave later.
  ASSERT_EQ(segment->Write(1, kRegDlControl, {&destroy, 1}), SimStatus::Ok);
  copy = ip;
  EXPECT_EQ(segment->Process(copy), FrameOutcome::Lost);
  EXPECT_EQ(segment->Counters().lost, 1u);
  EXPECT_EQ(segment->Counters().forwarded, 1u);
}

// Changes the loop control, counters and clock of the middle slave, then checks that switching it
// on again puts them back to their start values.
TEST(EscWire, PowerCycleResetsTheWireSideAndTheClock) {
  std::array<SlaveDescription, 3> d{};
  d[1].dcStartNs = 5000;
  d[1].driftPpm = 100;
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  const uint8_t closePort1 = 0x0C;
  ASSERT_EQ(segment->Write(1, kRegDlLoopControl, {&closePort1, 1}), SimStatus::Ok);
  ASSERT_EQ(segment->Write(1, kRegRxErrorCounters, Bytes{3, 4}), SimStatus::Ok);
  segment->Advance(1000000);
  ASSERT_EQ(segment->SetPowered(1, false), SimStatus::Ok);
  EXPECT_EQ(ReadWord(*segment, 1, kRegDlStatus), 0u);
  EXPECT_EQ(ReadWord(*segment, 0, kRegLostLink), 0x0100) << "slave 0 lost port 1";
  EXPECT_EQ(ReadWord(*segment, 2, kRegLostLink), 0x0001) << "slave 2 lost port 0";
  const auto count = [&] { return CountSlaves(*segment); };
  EXPECT_EQ(count(), 1);
  // Time spent without power must not show in the clock, which is anchored anew at the moment of
  // switching on.
  segment->Advance(1000000);
  ASSERT_EQ(segment->SetPowered(1, true), SimStatus::Ok);
  EXPECT_EQ(ReadWord(*segment, 1, kRegDlStatus), 0x5A33);
  EXPECT_EQ(ReadWord(*segment, 1, kRegRxErrorCounters), 0u);
  EXPECT_EQ(count(), 3) << "loop control back to automatic";
  uint64_t local = 0;
  ASSERT_EQ(segment->LocalTime(1, &local), SimStatus::Ok);
  EXPECT_EQ(local, 5000u) << "the clock restarted from its start value";
  segment->Advance(1000000);
  ASSERT_EQ(segment->LocalTime(1, &local), SimStatus::Ok);
  // 100 ppm of 1,000,000 ns adds 100 ns.
  EXPECT_EQ(local, 5000u + 1000100u);
}

// Out-of-range indices, a null result pointer and unknown channels each give a defined result.
TEST(EscWire, TopologyCallsRefuseUnknownCablesAndSlaves) {
  auto segment = Line(2, false);
  // Two slaves have three cables, since the ring's cable counts even when unconnected; 3 is thus
  // the first invalid index.
  EXPECT_EQ(segment->CableCount(), 3u);
  EXPECT_EQ(segment->SetCable(3, false), SimStatus::OutOfRange);
  EXPECT_EQ(segment->SetPowered(2, false), SimStatus::NoSuchSlave);
  uint64_t t = 0;
  EXPECT_EQ(segment->LocalTime(2, &t), SimStatus::NoSuchSlave);
  EXPECT_EQ(segment->LocalTime(0, nullptr), SimStatus::OutOfRange);
  EXPECT_FALSE(segment->ChannelLink(1));
  EXPECT_FALSE(segment->ChannelLink(2));
  TestFrame frame;
  frame.Add(kBrd, 0, 0, {0});
  EXPECT_EQ(segment->Process(frame.Span(), 7, nullptr), FrameOutcome::Lost);
}

// Runs the same routing through the driver table, where an answer can be received only if the
// channel it comes back on has been opened.
TEST(EscWire, DriverAnswersOnTheChannelTheTopologyLeadsTo) {
  auto segment = Line(2, true);
  SimDriver driver(*segment, Delivery::Polled);
  tagEcatDriver& t = driver.Table();
  const EcatDrvChar name[] = {'x', 0};
  ASSERT_EQ(t.Open(t.UserData, name, 0), ECAT_S_NOERROR);
  const auto send = [&](uint16_t channel) {
    TestFrame frame;
    frame.Add(kBrd, 0, 0, {0});
    return t.SendFrame(t.UserData, frame.Span().data(), static_cast<uint16_t>(frame.All().size()), channel);
  };
  const auto receive = [&](uint16_t* wkc) {
    // 9 is no valid channel, so a value left unwritten would be noticed. Bytes 27 and 28 are the
    // working counter after 16 + 10 header bytes and one data byte.
    std::array<uint8_t, kMaxFrameSize> buffer{};
    uint16_t length = 0, channel = 9;
    EXPECT_EQ(t.RecvFrame(t.UserData, buffer.data(), buffer.size(), &length, &channel), ECAT_S_NOERROR);
    *wkc = static_cast<uint16_t>(buffer[27] | (buffer[28] << 8));
    return channel;
  };
  uint16_t wkc = 0;
  // Sending succeeds even though the answer then gets lost on the unopened channel 1.
  ASSERT_EQ(send(0), ECAT_S_NOERROR);
  EXPECT_EQ(driver.Pending(), 0u) << "the ring's end is not opened: the answer is lost";
  ASSERT_EQ(t.Open(t.UserData, name, 1), ECAT_S_NOERROR);
  ASSERT_EQ(send(0), ECAT_S_NOERROR);
  EXPECT_EQ(receive(&wkc), 1);
  EXPECT_EQ(wkc, 2);

  ASSERT_EQ(segment->SetCable(0, false), SimStatus::Ok);
  uint8_t up = 1;
  // Starts at 1 so that the 0 must come from the call. The link is reported down although channel
  // 1 still works.
  ASSERT_EQ(t.GetLinkState(t.UserData, &up), ECAT_S_NOERROR);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(send(0), ECAT_E_CANTSENDFRAME);
  // The frame passes slave 1 unprocessed, turns at slave 0's port 0, which has no link, and is
  // processed by slaves 0 and 1 on its way back to channel 1.
  ASSERT_EQ(send(1), ECAT_S_NOERROR);
  EXPECT_EQ(receive(&wkc), 1);
  EXPECT_EQ(wkc, 2) << "both slaves reached from the ring's end";
}

}  // namespace
}  // namespace ecatsim
