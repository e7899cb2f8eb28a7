// Distributed clocks of the simulated controllers: local clocks, system time,
// receive-time latches and the loop that slews the clocks together.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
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

}  // namespace
}  // namespace ecatsim
