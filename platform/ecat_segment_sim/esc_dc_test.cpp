// Distributed clocks of the simulated controllers: local clocks, system time,
// receive-time latches and the loop that slews the clocks together.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/faults.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "esc_test_frame.h"

namespace ecatsim {
namespace {

using esctest::Bytes;
using esctest::Le;
using esctest::TestFrame;

uint16_t Position(std::size_t slave) { return static_cast<uint16_t>(-static_cast<int>(slave)); }

TestFrame Exchange(Segment& segment, TestFrame frame) {
  EXPECT_EQ(segment.Process(frame.Span()), FrameOutcome::Processed);
  return frame;
}

uint64_t ReadValue(const Segment& segment, std::size_t slave, uint16_t address, std::size_t bytes) {
  Bytes b(bytes);
  EXPECT_EQ(segment.Read(slave, address, b), SimStatus::Ok);
  uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

TEST(EscDc, ArmwReadsTheFirstSlavesTimeAndWritesTheOthers) {
  std::array<SlaveDescription, 3> d{};
  d[0].dcStartNs = 1000000000000;
  d[1].dcStartNs = 5;
  d[2].dcStartNs = 7;
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  segment->Advance(12345);
  TestFrame frame = Exchange(*segment, TestFrame().Add(kArmw, 0, kRegDcSystemTime, Bytes(8, 0)));
  EXPECT_EQ(frame.Value(0), 1000000012345u);
  EXPECT_EQ(frame.Wkc(0), 3);
  // The others compared it with their own copy, far behind: sign bit and the
  // largest magnitude the register holds.
  EXPECT_EQ(ReadValue(*segment, 1, kRegDcSystemTimeDifference, 4), 0xFFFFFFFFu);
  EXPECT_EQ(ReadValue(*segment, 0, kRegDcSystemTimeDifference, 4), 0u) << "the reference only read";
}

struct ClockCase {
  std::string name;
  bool dc64;
  bool dc32;
  double driftPpm;
  uint64_t start;
  uint64_t offset;   // written to 0x0920 over the wire, 8 bytes
  uint8_t features;  // 0x0008
  uint64_t systemTime;  // 0x0910, 8 bytes, after 1 s
};

TEST(EscDc, LocalClockAndSystemTimeByDescription) {
  const std::vector<ClockCase> cases = {
      {"64 bit, +50 ppm", true, false, 50, 0, 0, 0x0C, 1000050000},
      {"64 bit, -50 ppm", true, false, -50, 0, 0, 0x0C, 999950000},
      {"64 bit, 12.5 ppm from a start value", true, false, 12.5, 1000000000000000, 0, 0x0C, 1000001000012500},
      {"64 bit with an offset", true, false, 0, 0, 0xFFFFFFFFC4653600 /* -1 s */, 0x0C, 0},
      {"32 bit wraps and takes the offset's low half", false, true, 0, 4000000000, 0x100000010, 0x04,
       705032704 + 0x10},
      {"no clock reads zero", false, false, 100, 5, 0x1234, 0x00, 0},
  };
  std::vector<SlaveDescription> d(cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // No delays: every processing unit sees the frame at the virtual time.
    d[k] = SlaveDescription{.dc64 = cases[k].dc64, .dc32 = cases[k].dc32, .processingDelayNs = 0,
                            .driftPpm = cases[k].driftPpm, .dcStartNs = cases[k].start};
  }
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  TestFrame offsets;
  for (std::size_t k = 0; k < cases.size(); ++k) offsets.Add(kApwr, Position(k), kRegDcSystemTimeOffset, Le(cases[k].offset, 8));
  Exchange(*segment, offsets);
  segment->Advance(1000000000);
  TestFrame read;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    read.Add(kAprd, Position(k), kRegDcSystemTime, Bytes(8, 0xEE)).Add(kAprd, Position(k), kRegFeatures, {0xEE});
  }
  read = Exchange(*segment, read);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(read.Value(2 * k), cases[k].systemTime);
    EXPECT_EQ(read.Wkc(2 * k), 1);
    EXPECT_EQ(read.Value(2 * k + 1), cases[k].features);
    // The query says what the wire reads.
    uint64_t system = 0;
    const bool clock = cases[k].dc64 || cases[k].dc32;
    EXPECT_EQ(segment->SystemTimeAt(k, segment->Now(), &system), clock ? SimStatus::Ok : SimStatus::Unavailable);
    if (clock) {
      EXPECT_EQ(system, cases[k].systemTime);
    }
    if (cases[k].dc64 && cases[k].offset == 0) {
      uint64_t local = 0;
      ASSERT_EQ(segment->LocalTime(k, &local), SimStatus::Ok);
      EXPECT_EQ(local, cases[k].systemTime);
    }
  }
}

TEST(EscDc, DescriptionsOutsideTheClockModelAreRefused) {
  SimStatus status = SimStatus::Ok;
  for (double drift : {10001.0, -20000.0, std::numeric_limits<double>::quiet_NaN()}) {
    SlaveDescription d{.driftPpm = drift};
    EXPECT_EQ(Segment::Create(std::span(&d, 1), &status), nullptr) << drift;
    EXPECT_EQ(status, SimStatus::BadDescription);
  }
}

TEST(EscDc, ReceiveTimesMatchHandComputedLoopTimes) {
  // Cables 10, 20, 30 ns; processing 300/310/320, forwarding 200/210/220 ns;
  // the frame leaves the master at 1000 ns. Its start reaches:
  //   slave 0 port 0 at 1000+10 = 1010, slave 1 port 0 at 1010+300+20 = 1330,
  //   slave 2 port 0 at 1330+310+30 = 1670; the end of the line loops back:
  //   slave 1 port 1 at 1670+320+30 = 2020, slave 0 port 1 at 2020+210+20 = 2250.
  std::array<SlaveDescription, 3> d{};
  const uint64_t starts[3] = {100, 5000000000, 7};
  for (std::size_t k = 0; k < 3; ++k) {
    d[k].cableDelayNs = static_cast<uint32_t>(10 * (k + 1));
    d[k].processingDelayNs = static_cast<uint32_t>(300 + 10 * k);
    d[k].forwardDelayNs = static_cast<uint32_t>(200 + 10 * k);
    d[k].dcStartNs = starts[k];
  }
  d[1].dc64 = false;
  d[1].dc32 = true;
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  segment->Advance(1000);
  Exchange(*segment, TestFrame().Add(kBwr, 0, kRegDcReceiveTime, Bytes(4, 0xAB)));
  segment->Advance(5000);
  // A frame that does not write 0x0900 latches nothing.
  Exchange(*segment, TestFrame().Add(kBrd, 0, kRegDcReceiveTime, Bytes(4, 0)));

  struct Want {
    uint32_t port0, port1;
    uint64_t processingUnit;
  };
  const Want want[3] = {
      {100 + 1010, 100 + 2250, 100 + 1010},
      {static_cast<uint32_t>(5000000000 + 1330), static_cast<uint32_t>(5000000000 + 2020),
       static_cast<uint32_t>(5000000000 + 1330)},
      {7 + 1670, 0, 7 + 1670},  // port 1 has no link: never received
  };
  uint32_t loop[3] = {};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    TestFrame read = Exchange(*segment, TestFrame()
                                            .Add(kAprd, Position(k), kRegDcReceiveTime, Bytes(16, 0))
                                            .Add(kAprd, Position(k), kRegDcProcessingUnitTime, Bytes(8, 0)));
    const Bytes times = read.Data(0);
    const auto port = [&](int p) {
      return static_cast<uint32_t>(times[4 * p] | (times[4 * p + 1] << 8) | (times[4 * p + 2] << 16) |
                                   (static_cast<uint32_t>(times[4 * p + 3]) << 24));
    };
    EXPECT_EQ(port(0), want[k].port0);
    EXPECT_EQ(port(1), want[k].port1);
    EXPECT_EQ(port(2), 0u);
    EXPECT_EQ(port(3), 0u);
    EXPECT_EQ(read.Value(1), want[k].processingUnit);
    loop[k] = port(1) != 0 ? port(1) - port(0) : 0;
  }
  EXPECT_EQ(loop[0], 1240u);
  EXPECT_EQ(loop[1], 690u);
  // Half the difference of neighbouring loop times is the mean of the two
  // directions between them: (300+20 + 210+20) / 2.
  EXPECT_EQ((loop[0] - loop[1]) / 2, 275u);
}

// A frame sent at 1000 ns latches 0x0900 through lines and trees. Delays per
// slave: cable into port 0, processing (port 0), forwarding (ports 1, 2, 3).
// Hand-computed arrival times of the frame's start, ns after the send:
//
// Line of four: cables 10/20/30/40, processing 300/310/320/330, forwarding
// 200/210/220/230. Out: 10, +300+20 = 330, +310+30 = 670, +320+40 = 1030;
// back from the end: +330+40 = 1400 at slave 2's port 1, +220+30 = 1650,
// +210+20 = 1880, +200+10 = 2090 at the master.
//
// Tree on ports 0, 3, 1: A; B on A's port 3 with C behind it; D on A's port 1.
// A 10, B +300+20 = 330, C +310+30 = 670, back to B's port 1 +320+30 = 1020,
// to A's port 3 +210+20 = 1250, on to D +250 (A's port 3) +40 = 1540, back to
// A's port 1 +330+40 = 1910, to the master +200+10 = 2120.
//
// Star on every port behind a slave without a clock: X (no DC); A on X's port
// 1; B, C, D on A's ports 3, 1, 2. X 10, A +300+20 = 330, B +310+30 = 670,
// A's port 3 +320+30 = 1020, C +250+40 = 1310, A's port 1 +330+40 = 1680,
// D +210+50 = 1940, A's port 2 +340+50 = 2330, X's port 1 +270+20 = 2620,
// the master +200+10 = 2830. The reference clock is A's.
struct Node {
  uint16_t upstream;  // kPreviousSlave: port 1 of the slave before
  uint8_t port;
  bool dc;
  uint32_t cable, processing, forward1, forward2, forward3;
  std::array<uint32_t, 4> arrival;  // per port; 0: the frame never arrives there
  uint8_t links;                    // DL status bits 4-7
  int64_t delay;                    // from the reference's processing unit
};

TEST(EscDc, ReceiveTimesAndTrueDelaysFollowTheTopology) {
  constexpr uint16_t kPrev = kPreviousSlave;
  struct Case {
    const char* text;
    std::vector<Node> nodes;
    uint64_t path;
  };
  const Case cases[] = {
      {"line of four",
       {{kPrev, 1, true, 10, 300, 200, 999, 999, {10, 1880, 0, 0}, 0x3, 0},
        {kPrev, 1, true, 20, 310, 210, 999, 999, {330, 1650, 0, 0}, 0x3, 320},
        {kPrev, 1, true, 30, 320, 220, 999, 999, {670, 1400, 0, 0}, 0x3, 660},
        {kPrev, 1, true, 40, 330, 230, 999, 999, {1030, 0, 0, 0}, 0x1, 1020}},
       2090},
      {"tree on ports 0, 3, 1",
       {{kPrev, 1, true, 10, 300, 200, 999, 250, {10, 1910, 0, 1250}, 0xB, 0},
        {0, 3, true, 20, 310, 210, 999, 999, {330, 1020, 0, 0}, 0x3, 320},
        {kPrev, 1, true, 30, 320, 999, 999, 999, {670, 0, 0, 0}, 0x1, 660},
        {0, 1, true, 40, 330, 999, 999, 999, {1540, 0, 0, 0}, 0x1, 1530}},
       2120},
      {"star on ports 0, 3, 1, 2 behind a slave without a clock",
       {{kPrev, 1, false, 10, 300, 200, 999, 999, {0, 0, 0, 0}, 0x3, -320},
        {kPrev, 1, true, 20, 310, 210, 270, 250, {330, 1680, 2330, 1020}, 0xF, 0},
        {1, 3, true, 30, 320, 999, 999, 999, {670, 0, 0, 0}, 0x1, 340},
        {1, 1, true, 40, 330, 999, 999, 999, {1310, 0, 0, 0}, 0x1, 980},
        {1, 2, true, 50, 340, 999, 999, 999, {1940, 0, 0, 0}, 0x1, 1610}},
       2830},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t n = c.nodes.size();
    std::vector<SlaveDescription> d(n);
    std::size_t reference = n;
    for (std::size_t k = 0; k < n; ++k) {
      const Node& node = c.nodes[k];
      d[k] = SlaveDescription{.dc64 = node.dc, .cableDelayNs = node.cable, .processingDelayNs = node.processing,
                              .forwardDelayNs = node.forward1, .forwardDelayPort2Ns = node.forward2,
                              .forwardDelayPort3Ns = node.forward3, .upstreamSlave = node.upstream,
                              .upstreamPort = node.port, .dcStartNs = 1000000 * (k + 1)};
      if (node.dc && reference == n) reference = k;
    }
    auto segment = Segment::Create(d);
    ASSERT_NE(segment, nullptr);
    segment->Advance(1000);
    TestFrame latch;
    latch.Add(kBwr, 0, kRegDcReceiveTime, Bytes(4, 0));
    FrameRoute route;
    ASSERT_EQ(segment->Process(latch.Span(), 0, &route), FrameOutcome::Processed);
    EXPECT_EQ(latch.Wkc(0), n);
    EXPECT_EQ(route.delayNs, c.path + kWireNsPerByte * latch.All().size());

    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      const Node& node = c.nodes[k];
      // Latched in each slave's local time, which started at its start value.
      for (uint16_t p = 0; p < 4; ++p) {
        const uint64_t want = node.arrival[p] == 0 ? 0 : (d[k].dcStartNs + 1000 + node.arrival[p]) & 0xFFFFFFFF;
        EXPECT_EQ(ReadValue(*segment, k, static_cast<uint16_t>(kRegDcReceiveTime + 4 * p), 4), want) << "port " << p;
      }
      EXPECT_EQ((ReadValue(*segment, k, kRegDlStatus, 2) >> 4) & 0x0F, node.links);
      int64_t delay = 0;
      ASSERT_EQ(segment->PropagationDelay(k, &delay), SimStatus::Ok);
      EXPECT_EQ(delay, node.delay);
      if (node.dc) {
        EXPECT_EQ(delay, static_cast<int64_t>(node.arrival[0]) - c.nodes[reference].arrival[0])
            << "the query agrees with the receive times";
      }
    }

    // The true delays in 0x0928 and the offsets that make the clocks equal:
    // the reference's time, passed on by ARMW, matches every copy exactly.
    for (std::size_t k = reference; k < n; ++k) {
      if (!c.nodes[k].dc) continue;
      int64_t delay = 0;
      ASSERT_EQ(segment->PropagationDelay(k, &delay), SimStatus::Ok);
      ASSERT_EQ(segment->Write(k, kRegDcSystemTimeOffset, Le(d[reference].dcStartNs - d[k].dcStartNs, 8)),
                SimStatus::Ok);
      ASSERT_EQ(segment->Write(k, kRegDcSystemTimeDelay, Le(static_cast<uint64_t>(delay), 4)), SimStatus::Ok);
      ASSERT_EQ(segment->Write(k, kRegDcSystemTimeDifference, Le(0xFFFF, 4)), SimStatus::Ok);
    }
    segment->Advance(100000);
    TestFrame armw = Exchange(*segment, TestFrame().Add(kArmw, Position(reference), kRegDcSystemTime, Bytes(8, 0)));
    EXPECT_EQ(armw.Value(0), d[reference].dcStartNs + 101000 + c.nodes[reference].arrival[0]);
    for (std::size_t k = reference + 1; k < n; ++k) {
      if (c.nodes[k].dc) {
        EXPECT_EQ(ReadValue(*segment, k, kRegDcSystemTimeDifference, 4), 0u) << k;
      }
    }
  }
}

struct RegisterCase {
  std::string name;
  std::size_t slave;  // 0: 64-bit clock, 1: 32-bit clock, 2: no clock
  uint16_t address;
  std::size_t bytes;
  bool stored;
};

TEST(EscDc, RegistersTheWireMayAndMayNotSet) {
  std::array<SlaveDescription, 3> d{};
  d[1].dc64 = false;
  d[1].dc32 = true;
  d[2].dc64 = false;
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  const std::vector<RegisterCase> cases = {
      {"receive time port 1", 0, 0x0904, 12, false},
      {"system time", 0, kRegDcSystemTime, 8, false},
      {"processing unit time", 0, kRegDcProcessingUnitTime, 8, false},
      {"offset", 0, kRegDcSystemTimeOffset, 8, true},
      {"delay", 0, kRegDcSystemTimeDelay, 4, true},
      {"difference", 0, kRegDcSystemTimeDifference, 4, false},
      {"speed counter difference", 0, kRegDcSpeedCounterDiff, 2, false},
      {"filter depths", 0, kRegDcTimeFilterDepth, 2, true},
      {"sync unit", 0, 0x0980, 0x28, true},
      {"32-bit offset", 1, kRegDcSystemTimeOffset, 4, true},
      {"32-bit offset's upper half", 1, kRegDcSystemTimeOffset + 4, 4, false},
      {"no clock: offset", 2, kRegDcSystemTimeOffset, 8, false},
      {"no clock: sync unit", 2, 0x0980, 0x28, false},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes before(c.bytes);
    ASSERT_EQ(segment->Read(c.slave, c.address, before), SimStatus::Ok);
    Bytes written(c.bytes);
    for (std::size_t i = 0; i < c.bytes; ++i) written[i] = static_cast<uint8_t>(0x5A ^ i);
    TestFrame frame = Exchange(*segment, TestFrame().Add(kApwr, Position(c.slave), c.address, written));
    EXPECT_EQ(frame.Wkc(0), 1);
    Bytes after(c.bytes);
    ASSERT_EQ(segment->Read(c.slave, c.address, after), SimStatus::Ok);
    EXPECT_EQ(after, c.stored ? written : before);
  }
}

struct DifferenceCase {
  std::string name;
  int64_t written;  // relative to the slave's system time when the frame passes
  std::size_t bytes;
  uint32_t delay;
  uint32_t shown;  // 0x092C
};

TEST(EscDc, TimeDifferenceShowsSignAndMagnitude) {
  const std::vector<DifferenceCase> cases = {
      {"received ahead of the local copy", 250, 8, 0, 0x80000000u | 250},
      {"received behind", -40, 8, 0, 40},
      {"the delay counts against the local copy", 0, 8, 100, 0x80000000u | 100},
      {"the low half alone compares 32 bits", -7 + (int64_t{1} << 32), 4, 0, 7},
      {"a partial write compares nothing", 999, 2, 0, 0},
  };
  for (const DifferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    SlaveDescription d{.cableDelayNs = 0, .dcStartNs = 1000000000000};
    auto segment = Segment::Create(std::span(&d, 1));
    ASSERT_NE(segment, nullptr);
    Exchange(*segment, TestFrame().Add(kApwr, 0, kRegDcSystemTimeDelay, Le(c.delay, 4)));
    segment->Advance(777);
    const uint64_t local = 1000000000000 + 777;
    Exchange(*segment, TestFrame().Add(kApwr, 0, kRegDcSystemTime, Le(local + static_cast<uint64_t>(c.written), c.bytes)));
    EXPECT_EQ(ReadValue(*segment, 0, kRegDcSystemTimeDifference, 4), c.shown);
  }
}

// The master's static drift compensation: offsets set, then 15,000 ARMW of the
// reference's time to every other slave.
TEST(EscDc, StaticCompensationHoldsDriftingClocksTogether) {
  const double drifts[4] = {0, 100, -100, 37.5};
  const uint64_t starts[4] = {1000000000000, 3000000000, 0, 77777};
  std::array<SlaveDescription, 4> d{};
  uint32_t delay[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    d[k] = SlaveDescription{.cableDelayNs = 5, .driftPpm = drifts[k], .dcStartNs = starts[k]};
    // From the reference's processing unit to this one's: processing and cable.
    if (k > 0) delay[k] = delay[k - 1] + d[k - 1].processingDelayNs + d[k].cableDelayNs;
  }
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  segment->Advance(1000000);
  TestFrame setup;
  for (std::size_t k = 0; k < 4; ++k) setup.Add(kApwr, Position(k), kRegDcSystemTimeDelay, Le(delay[k], 4));
  for (std::size_t k = 0; k < 4; ++k) setup.Add(kAprd, Position(k), kRegDcSystemTime, Bytes(8, 0));
  setup = Exchange(*segment, setup);
  uint64_t offset[4] = {};
  TestFrame offsets;
  for (std::size_t k = 0; k < 4; ++k) {
    // Each slave read its time `delay` after the reference did.
    offset[k] = setup.Value(4) + delay[k] - setup.Value(4 + k);
    offsets.Add(kApwr, Position(k), kRegDcSystemTimeOffset, Le(offset[k], 8));
  }
  Exchange(*segment, offsets);

  uint32_t worst = 0;
  for (int i = 0; i < 15000; ++i) {
    TestFrame frame = Exchange(*segment, TestFrame().Add(kArmw, 0, kRegDcSystemTime, Bytes(8, 0)));
    ASSERT_EQ(frame.Wkc(0), 4);
    if (i >= 10000) {
      for (std::size_t k = 1; k < 4; ++k) {
        worst = std::max(worst, static_cast<uint32_t>(ReadValue(*segment, k, kRegDcSystemTimeDifference, 4) & 0x7FFFFFFF));
      }
    }
    segment->Advance(20000);
  }
  EXPECT_LT(worst, 100u);
  // Not only the register: the system times themselves agree.
  uint64_t reference = 0;
  ASSERT_EQ(segment->LocalTime(0, &reference), SimStatus::Ok);
  for (std::size_t k = 1; k < 4; ++k) {
    uint64_t local = 0;
    ASSERT_EQ(segment->LocalTime(k, &local), SimStatus::Ok);
    const auto apart = static_cast<int64_t>(local + offset[k] - reference - offset[0]);
    EXPECT_LT(std::llabs(apart), 100) << "slave " << k;
  }
}

TEST(EscDc, SpeedCounterStartRestartsTheLoop) {
  std::array<SlaveDescription, 2> d{};
  d[1].driftPpm = 100;
  d[0].dcStartNs = 1000000;
  auto segment = Segment::Create(d);
  ASSERT_NE(segment, nullptr);
  // Offsets left at zero: the loop pulls slave 1 toward the reference's time,
  // 1 ms ahead, at its fastest slew.
  for (int i = 0; i < 3; ++i) {
    Exchange(*segment, TestFrame().Add(kArmw, 0, kRegDcSystemTime, Bytes(8, 0)));
    segment->Advance(1000000);
  }
  uint64_t before = 0, after = 0;
  ASSERT_EQ(segment->LocalTime(1, &before), SimStatus::Ok);
  segment->Advance(1000);
  ASSERT_EQ(segment->LocalTime(1, &after), SimStatus::Ok);
  EXPECT_EQ(after - before, 1100u) << "slewing 10 % fast";
  Exchange(*segment, TestFrame().Add(kApwr, 0xFFFF, kRegDcSpeedCounterStart, {0x00, 0x10}));
  ASSERT_EQ(segment->LocalTime(1, &before), SimStatus::Ok);
  segment->Advance(1000000);
  ASSERT_EQ(segment->LocalTime(1, &after), SimStatus::Ok);
  EXPECT_EQ(after - before, 1000100u) << "back to the bare drift";
}

// The clock-jump fault: rules step slave 1's local clock before the frames
// they hit; each frame reads the system time at the processing unit.
TEST(EscDc, ClockJumpRulesStepTheLocalClock) {
  struct Case {
    const char* text;
    FaultRule rule;
    std::array<int64_t, 8> step;  // total step seen by frames 0..7
  };
  const auto jump = [](uint32_t from, uint32_t times, uint32_t every, int32_t ns) {
    return FaultRule{.kind = FaultKind::ClockJump, .from = from, .times = times, .every = every, .slave = 1,
                     .value = static_cast<uint32_t>(ns)};
  };
  const Case cases[] = {
      {"back 7 us, twice, every third frame from frame 2", jump(2, 2, 3, -7000),
       {0, 0, -7000, -7000, -7000, -14000, -14000, -14000}},
      {"ahead 2 s once", jump(0, 1, 1, 2000000000), {2000000000, 2000000000, 2000000000, 2000000000, 2000000000,
                                                     2000000000, 2000000000, 2000000000}},
      {"every fourth frame for good", jump(1, kAlways, 4, 10), {0, 10, 10, 10, 10, 20, 20, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<SlaveDescription, 2> d{};
    d[1].dcStartNs = 5000000000;
    d[1].driftPpm = 50;
    d[1].processingDelayNs = 0;
    d[0].processingDelayNs = 0;
    auto segment = Segment::Create(d);
    ASSERT_NE(segment, nullptr);
    SimDriver driver(*segment, Delivery::Immediate);
    tagEcatDriver& t = driver.Table();
    const EcatDrvChar name[] = {'x', 0};
    ASSERT_EQ(t.Open(t.UserData, name, 0), ECAT_S_NOERROR);
    ASSERT_EQ(driver.AddFault(c.rule), SimStatus::Ok);
    for (std::size_t i = 0; i < c.step.size(); ++i) {
      segment->Advance(1000000);
      TestFrame frame;
      frame.Add(kAprd, Position(1), kRegDcSystemTime, Bytes(8, 0));
      ASSERT_EQ(t.SendFrame(t.UserData, frame.Span().data(), static_cast<uint16_t>(frame.All().size()), 0),
                ECAT_S_NOERROR);
      // 50 ppm over (i + 1) ms, on top of the start value and the steps.
      const uint64_t expected = 5000000000 + (i + 1) * 1000050 + static_cast<uint64_t>(c.step[i]);
      EXPECT_EQ(ReadValue(*segment, 1, kRegDcSystemTime, 8), expected) << "frame " << i;
      uint64_t system = 0;
      ASSERT_EQ(segment->SystemTimeAt(1, segment->Now(), &system), SimStatus::Ok);
      EXPECT_EQ(system, expected);
    }
    EXPECT_EQ(ReadValue(*segment, 0, kRegDcSystemTime, 8), 8000000u) << "slave 0 untouched";
  }
  std::array<SlaveDescription, 1> one{};
  auto segment = Segment::Create(one);
  ASSERT_NE(segment, nullptr);
  SimDriver driver(*segment, Delivery::Immediate);
  EXPECT_EQ(driver.AddFault(FaultRule{.kind = FaultKind::ClockJump, .slave = 1}), SimStatus::NoSuchSlave);
  EXPECT_EQ(segment->StepClock(1, 5), SimStatus::NoSuchSlave);
}

}  // namespace
}  // namespace ecatsim
