// Propagation delays, offsets and the static drift compensation of a master
// against the simulated segment's clock model (step mode, the segment's
// clock moving per frame): lines and a tree, slaves without clocks, 32-bit
// clocks, old offsets and drifting clocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src_impl/ecatdcsync/ecatdcdelay.h"
#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_send_tap.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::RunBench;

constexpr uint64_t kMs = 1000000u;
constexpr uint64_t kFrameGapNs = 10000u;  // frames 10 µs apart
constexpr uint16_t kArmw = 13;
constexpr uint16_t kApwr = 2;

// A line ENI of n slaves with an ARMW on the system time heading its frame.
std::string DcLineEni(std::size_t n) {
  std::string eni = ecat_test::LineEni(n);
  const std::string frame = "<Cyclic><Frame>";
  eni.replace(eni.find(frame), frame.size(),
              frame + "<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Comment>DC</Comment>"
                      "<Cmd>13</Cmd><Adp>0</Adp><Ado>#x910</Ado><DataLength>8</DataLength><Cnt>3</Cnt></Cmd>\n");
  return eni;
}

uint64_t Le(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

struct Clock {
  bool dc = true;
  bool dc32 = false;
  double driftPpm = 0;
  uint64_t startNs = 0;
  uint64_t oldOffset = 0;
};

struct BusSetup {
  std::vector<Clock> clocks;
  std::size_t reference;
  // Upstream slave and port per slave (empty: a line).
  std::vector<std::pair<uint16_t, uint8_t>> upstream;
};

// A started master in Pre-Operational whose slaves are all on the bus at
// their positions, DC flags and the reference as the setup says.
class DcBench {
 public:
  explicit DcBench(const BusSetup& setup, bool ring = false) : setup_(setup), bench_(Options(setup, ring)) {}

  bool Start() {
    if (!bench_.Ready()) return false;
    EcatMaster* m = bench_.Master();
    m->dcType = 1;  // delays are measured
    for (uint16_t i = 0; i < m->slaveCount; ++i) {
      if (setup_.clocks[i].dc) m->slaves[i]->flags |= DESC_SLAVE_DC;
      m->slaves[i]->activePosition = i;
    }
    m->slaves[setup_.reference]->dcReferenceClock = 1;
    for (std::size_t k = 0; k < setup_.clocks.size(); ++k) {
      const Clock& c = setup_.clocks[k];
      if (c.oldOffset == 0) continue;
      std::vector<uint8_t> bytes(c.dc32 ? 4 : 8);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(c.oldOffset >> (8 * i));
      bench_.SetRam(k, 0x0920, bytes);
    }
    if (EcatDCSyncHookPostInit(m->dc) != 0 || m->dc->mode != ECAT_DC_MODE_SLAVE) return false;
    bench_.Params().skipMasterSynchronization = 1;
    // The DC block's start without the master's: a started master's
    // acyclic frames wait for cycles that nobody drives here. No cycle
    // time: T = 0, the loop-time check is skipped.
    if (EcatDCSyncHookMasterStart(m->dc) != 0) return false;
    bench_.SetState(ECAT_STATE_PREOP);
    bench_.TakeSent();
    return true;
  }

  RunBench& Bench() { return bench_; }
  EcatDCSync* Dc() { return bench_.Master()->dc; }
  uint32_t Delay(std::size_t k) { return static_cast<uint32_t>(Le(bench_.Ram(k, 0x0928, 4))); }
  int64_t ModelDelay(std::size_t k) {
    int64_t ns = 0;
    EXPECT_EQ(bench_.Segment().PropagationDelay(k, &ns), ecatsim::SimStatus::Ok) << "slave " << k;
    return ns;
  }
  uint64_t SystemTime(std::size_t k) {
    uint64_t ns = 0;
    EXPECT_EQ(bench_.Segment().SystemTimeAt(k, bench_.Segment().Now(), &ns), ecatsim::SimStatus::Ok) << k;
    return ns;
  }

 private:
  static BenchOptions Options(const BusSetup& setup, bool ring) {
    BenchOptions options;
    options.ring = ring;
    options.slaves = setup.clocks.size();
    options.eni = DcLineEni(setup.clocks.size());
    options.advancePerFrameNs = kFrameGapNs;
    options.describe = [setup](std::vector<ecatsim::SlaveDescription>& slaves) {
      for (std::size_t k = 0; k < slaves.size(); ++k) {
        const Clock& c = setup.clocks[k];
        slaves[k].dc64 = c.dc && !c.dc32;
        slaves[k].dc32 = c.dc && c.dc32;
        slaves[k].driftPpm = c.driftPpm;
        slaves[k].dcStartNs = c.startNs;
        // The hop formula halves a round trip: it is exact where the way
        // out and the way back take equally long.
        slaves[k].cableDelayNs = 100;
        slaves[k].processingDelayNs = 250;
        slaves[k].forwardDelayNs = 250;
        slaves[k].forwardDelayPort2Ns = 250;
        slaves[k].forwardDelayPort3Ns = 250;
        if (k < setup.upstream.size() && k > 0) {
          slaves[k].upstreamSlave = setup.upstream[k].first;
          slaves[k].upstreamPort = setup.upstream[k].second;
        }
      }
    };
    return options;
  }

  BusSetup setup_;
  RunBench bench_;
};

std::vector<Clock> Clocks(std::size_t n) {
  std::vector<Clock> clocks(n);
  for (std::size_t k = 0; k < n; ++k) clocks[k].startNs = 5000 * kMs + k * 777777u;  // clocks apart
  return clocks;
}

// The tree: S1 with a branch of two on port 3 (S2 - S3) and S4 on port 1.
std::vector<std::pair<uint16_t, uint8_t>> Tree() { return {{0, 0}, {0, 1}, {1, 3}, {2, 1}, {1, 1}}; }

TEST(DcInitOnTheSegment, DelaysMatchTheModelAndClocksAgreeAfterCompensation) {
  struct Case {
    const char* text;
    BusSetup setup;
    uint32_t frames;  // of the drift compensation
  };
  std::vector<Clock> firstWithoutClock = Clocks(4);
  firstWithoutClock[0].dc = false;
  std::vector<Clock> drifting = Clocks(4);
  drifting[1].driftPpm = 100;
  drifting[2].driftPpm = -100;
  drifting[3].driftPpm = 60;
  std::vector<Clock> offsets = Clocks(4);
  offsets[2].oldOffset = 123456789u;
  offsets[3].dc32 = true;
  offsets[3].oldOffset = 0x89ABCDEFu;
  const Case cases[] = {
      {"line of four", {Clocks(4), 0, {}}, ECAT_DC_COMPENSATION_FRAMES},
      {"tree of five: branch of two on port 3", {Clocks(5), 0, Tree()}, 1000},
      {"first slave without clock, reference second", {firstWithoutClock, 1, {}}, 1000},
      {"drifts of +-100 ppm", {drifting, 0, {}}, ECAT_DC_COMPENSATION_FRAMES},
      {"old offset and a 32-bit clock", {offsets, 0, {}}, 1000},
  };
  for (const Case& c : cases) {
    DcBench dc(c.setup);
    ASSERT_TRUE(dc.Start()) << c.text;
    EXPECT_EQ(dc.Dc()->compensationFrames, ECAT_DC_COMPENSATION_FRAMES) << c.text;
    dc.Dc()->compensationFrames = c.frames;
    const uint32_t initialised = EcatDCSyncHookAutorecovery(dc.Dc());
    std::string lines;
    for (const ecat_test::TraceLine& line : ecat_test::TakeTrace(&dc.Bench().Master()->trace)) lines += line.message + "\n";
    ASSERT_EQ(initialised, 0u) << c.text << "\n" << lines;
    EXPECT_EQ(EcatDCSyncGetPropDelayInitState(dc.Dc()), 1u) << c.text;
    EXPECT_EQ(EcatDCSyncGetSyncState(dc.Dc()), 1u) << c.text;
    const std::size_t ref = c.setup.reference;
    EXPECT_EQ(dc.Delay(ref), 0u) << c.text;
    const uint64_t refTime = dc.SystemTime(ref);
    for (std::size_t k = ref + 1; k < c.setup.clocks.size(); ++k) {
      if (!c.setup.clocks[k].dc) continue;
      const int64_t model = dc.ModelDelay(k);
      EXPECT_LE(std::llabs(static_cast<int64_t>(dc.Delay(k)) - model), 1) << c.text << " slave " << k;
      const uint64_t mine = dc.SystemTime(k);
      const uint64_t theirs = c.setup.clocks[k].dc32 ? (refTime & 0xFFFFFFFFu) : refTime;
      const auto apart = static_cast<int64_t>(mine - theirs);
      EXPECT_LE(std::llabs(c.setup.clocks[k].dc32 ? static_cast<int32_t>(apart) : apart), 100)
          << c.text << " slave " << k;
    }
    // Exactly 15,000 single-datagram ARMWs on the reference's system time;
    // the reference's own offset, unchanged, is never written.
    uint32_t compensation = 0;
    const uint64_t armw = uint64_t{kArmw} << 32 | uint64_t{0x0910} << 16 | static_cast<uint16_t>(0u - ref);
    const uint64_t refOffset = uint64_t{kApwr} << 32 | uint64_t{0x0920} << 16 | static_cast<uint16_t>(0u - ref);
    for (const std::vector<uint64_t>& frame : dc.Bench().TakeSent()) {
      for (uint64_t d : frame) {
        if (d == armw) {
          EXPECT_EQ(frame.size(), 1u) << c.text;
          ++compensation;
        }
        EXPECT_NE(d, refOffset) << c.text;
      }
    }
    EXPECT_EQ(compensation, c.frames) << c.text;
  }
}

// The master's latch call reaches the clocks: one BWR of 4 bytes to 0x0900,
// and every slave holds a receive time of port 0 afterwards.
TEST(DcInitOnTheSegment, TheMasterLatchCallSendsOneBroadcastAndEverySlaveLatches) {
  DcBench dc({Clocks(3), 0, {}});
  ASSERT_TRUE(dc.Start());
  for (std::size_t k = 0; k < 3; ++k) dc.Bench().SetRam(k, 0x0900, {0, 0, 0, 0});
  ASSERT_EQ(EcatMasterInitDCReceiveTime(dc.Bench().Master()), 0u);
  const std::vector<std::vector<uint64_t>> sent = dc.Bench().TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_EQ(sent[0][0], uint64_t{8} << 32 | uint64_t{0x0900} << 16);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NE(Le(dc.Bench().Ram(k, 0x0900, 4)), 0u) << "slave " << k;
}

}  // namespace

namespace {

bool Traced(const std::vector<ecat_test::TraceLine>& lines, const std::string& text) {
  for (const ecat_test::TraceLine& line : lines)
    if (line.message.find(text) != std::string::npos) return true;
  return false;
}

// Frames of one initialisation, in order: latch, receive times, DL status,
// delays read, delays written, features, system times and offsets, offsets
// written, delays written again; then the compensation.
TEST(DcInitOnTheSegment, EveryLostAnswerGivesItsLineAndTheNextPassRetries) {
  struct Case {
    const char* text;
    uint32_t frame;
    const char* line;
  };
  const Case cases[] = {
      {"receive-time latch", 0, "Can't calculate DC prop delay (Error code: 0x"},
      {"receive times", 1, "Can't initialize distributed clocks. Can't read port data (Error code: 0x"},
      {"DL status", 2, "Can't initialize distributed clocks. Can't get DL Status (Error code: 0x"},
      {"current delays", 3, "Can't initialize distributed clocks. Can't read port data (Error code: 0x"},
      {"delay writes", 4, "Can't initialize distributed clocks. Can't write prop delay (Error code: 0x"},
      {"features", 5, "Can't initialize distributed clocks. Can't read ECS features register (Error code: 0x"},
      {"system times and offsets", 6, "CalcAndSetDCSysTime : can't read DC time from slaves (Error code: 0x"},
      {"offset writes", 7, "CalcAndSetDCSysTime : can't wtite DC time (Error code: 0x"},
      {"delay writes of the offsets", 8, "CalcAndSetDCSysTime : can't update DC delay time (Error code: 0x"},
  };
  for (const Case& c : cases) {
    DcBench dc({Clocks(3), 0, {}});
    ASSERT_TRUE(dc.Start()) << c.text;
    dc.Dc()->compensationFrames = 10;
    ecatsim::FaultRule rule;
    rule.kind = ecatsim::FaultKind::Drop;
    rule.datagram = -1;
    rule.from = dc.Bench().Sim()->FramesSent() + c.frame;
    ASSERT_EQ(dc.Bench().Sim()->AddFault(rule), ecatsim::SimStatus::Ok) << c.text;
    ecat_test::TakeTrace(&dc.Bench().Master()->trace);
    const uint32_t first = EcatDCSyncHookAutorecovery(dc.Dc());
    EXPECT_TRUE(ECAT_FAILED(first)) << c.text << " " << std::hex << first;
    uint32_t lastCode = 0;
    EXPECT_NE(EcatDCSyncGetStatus(dc.Dc(), &lastCode) & ECAT_DC_STATUS_SYNC, 0u) << c.text;
    EXPECT_EQ(lastCode, first) << c.text;
    const std::vector<ecat_test::TraceLine> lines = ecat_test::TakeTrace(&dc.Bench().Master()->trace);
    EXPECT_TRUE(Traced(lines, c.line)) << c.text;
    EXPECT_EQ(EcatDCSyncGetSyncState(dc.Dc()), 0u) << c.text;
    // The next pass starts over and gets through.
    EXPECT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u) << c.text;
    EXPECT_EQ(EcatDCSyncGetSyncState(dc.Dc()), 1u) << c.text;
    EXPECT_EQ(EcatDCSyncGetPropDelayInitState(dc.Dc()), 1u) << c.text;
  }
}

}  // namespace

namespace {

constexpr uint32_t kSlaveNotSync = ECAT_EVENT_DC_SLAVE_NOT_SYNC;
constexpr uint32_t kSlaveCleared = ECAT_EVENT_DC_SLAVE_CLEARED;

// A clock that jumps by more than 1 s is found by the offset check of one
// of the next eleven passes, and only that slave's offset is set again.
TEST(DcInitOnTheSegment, ClockJumpAboveOneSecondReinitialisesThatSlaveOnly) {
  struct Case {
    const char* text;
    int64_t jumpNs;
    bool found;
  };
  const Case cases[] = {
      {"2 s forward", 2000000000, true},
      {"2 s back", -2000000000, true},
      {"0.5 s is within the limit", 500000000, false},
  };
  for (const Case& c : cases) {
    DcBench dc({Clocks(3), 0, {}});
    ASSERT_TRUE(dc.Start()) << c.text;
    dc.Dc()->compensationFrames = 10;
    ASSERT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u) << c.text;
    ASSERT_EQ(dc.Bench().Segment().StepClock(2, c.jumpNs), ecatsim::SimStatus::Ok);
    dc.Bench().TakeEvents();
    dc.Bench().TakeSent();
    int passes = 0;
    for (; passes < 11 && dc.Bench().EventsOf(kSlaveCleared).empty(); ++passes) {
      dc.Bench().Segment().Advance(kMs);
      EXPECT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u) << c.text;
    }
    const uint32_t address = dc.Bench().Master()->slaves[2]->fixedAddress;
    const std::vector<ecat_start_test::Event> events = dc.Bench().TakeEvents();
    std::vector<ecat_start_test::Event> slaveEvents;
    for (const ecat_start_test::Event& e : events)
      if (e.code == kSlaveNotSync || e.code == kSlaveCleared || e.code == ECAT_EVENT_DC_SLAVE_ERROR)
        slaveEvents.push_back(e);
    if (!c.found) {
      EXPECT_TRUE(slaveEvents.empty()) << c.text;
      continue;
    }
    EXPECT_LE(passes, 11) << c.text;
    ASSERT_EQ(slaveEvents.size(), 2u) << c.text;
    EXPECT_EQ(slaveEvents[0].code, kSlaveNotSync) << c.text;
    EXPECT_EQ(slaveEvents[0].a1, address) << c.text;
    EXPECT_EQ(slaveEvents[1].code, kSlaveCleared) << c.text;
    EXPECT_EQ(slaveEvents[1].a1, address) << c.text;
    // Offsets written to slave 2 only; its clock agrees again.
    for (const std::vector<uint64_t>& frame : dc.Bench().TakeSent())
      for (uint64_t d : frame)
        if ((d >> 32) == kApwr && ((d >> 16) & 0xFFFF) == 0x0920) {
          EXPECT_EQ(d & 0xFFFF, 0xFFFEu) << c.text;
        }
    const auto apart = static_cast<int64_t>(dc.SystemTime(2) - dc.SystemTime(0));
    EXPECT_LE(std::llabs(apart), 1000) << c.text;
  }
}

TEST(DcInitOnTheSegment, LoopTimeAboveTwiceTheCycleAndASlaveWithoutLinks) {
  struct Case {
    const char* text;
    uint64_t cycleNs;
    bool unlinkSecond;
    const char* line;
  };
  const Case cases[] = {
      {"loop of the first slave above twice a 500 ns cycle", 500, false,
       "Prop delay calc error. SlaveId = 0, Connected = 1, Delta = "},
      {"second slave reports no link", 0, true, "Prop delay calc error. SlaveId = 1, Connected = 0, Delta = 0"},
  };
  for (const Case& c : cases) {
    DcBench dc({Clocks(3), 0, {}});
    ASSERT_TRUE(dc.Start()) << c.text;
    dc.Bench().Master()->cycleTimeNs = c.cycleNs;
    // Unpowered, the second slave has no link and answers nothing: its DL
    // status reads 0 while the configuration still counts it on the bus.
    if (c.unlinkSecond) {
      ASSERT_EQ(dc.Bench().Segment().SetPowered(1, false), ecatsim::SimStatus::Ok);
    }
    ecat_test::TakeTrace(&dc.Bench().Master()->trace);
    EXPECT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), ECAT_E_DCDELAYCALC) << c.text;
    EXPECT_TRUE(Traced(ecat_test::TakeTrace(&dc.Bench().Master()->trace), c.line)) << c.text;
    EXPECT_EQ(EcatDCSyncGetPropDelayInitState(dc.Dc()), 0u) << c.text;
  }
}

}  // namespace

namespace {

// A slave without clock in the middle of a line: the formula has no data on
// either side of it, so both hops are 250 ns; behind it the measured hop
// holds again.
TEST(DcInitOnTheSegment, MiddleSlaveWithoutClockGivesTheDefaultHops) {
  std::vector<Clock> clocks = Clocks(4);
  clocks[1].dc = false;
  DcBench dc({clocks, 0, {}});
  ASSERT_TRUE(dc.Start());
  dc.Dc()->compensationFrames = 10;
  ASSERT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u);
  EXPECT_EQ(dc.Delay(2), 2 * ECAT_DC_DEFAULT_HOP_NS);
  const int64_t lastHop = dc.ModelDelay(3) - dc.ModelDelay(2);
  EXPECT_LE(std::llabs(static_cast<int64_t>(dc.Delay(3)) - (2 * ECAT_DC_DEFAULT_HOP_NS + lastHop)), 1);
}

// The reference powered off: while the bus scan has it away, every pass
// says so with 0x800A; back, all DC slaves are set again.
TEST(DcInitOnTheSegment, ReferenceAwayThenBack) {
  DcBench dc({Clocks(3), 0, {}});
  ASSERT_TRUE(dc.Start());
  dc.Dc()->compensationFrames = 10;
  ASSERT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u);
  EcatMaster* m = dc.Bench().Master();
  // What the scan does when the bus no longer matches.
  ASSERT_EQ(dc.Bench().Segment().SetPowered(0, false), ecatsim::SimStatus::Ok);
  m->slaves[0]->activePosition = ECAT_SLAVE_NOT_PLACED;
  EcatDCSyncReset(dc.Dc(), 255);
  for (int pass = 0; pass < 2; ++pass) {
    ecat_test::TakeTrace(&m->trace);
    EXPECT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0x800Au) << pass;
    EXPECT_TRUE(Traced(ecat_test::TakeTrace(&m->trace),
                       "Can't initialize distributed clocks. Ref slave is not available."))
        << pass;
    uint32_t lastCode = 0;
    EXPECT_NE(EcatDCSyncGetStatus(dc.Dc(), &lastCode) & ECAT_DC_STATUS_SYNC, 0u);
    EXPECT_EQ(lastCode, 0x800Au);
  }
  ASSERT_EQ(dc.Bench().Segment().SetPowered(0, true), ecatsim::SimStatus::Ok);
  m->slaves[0]->activePosition = 0;
  dc.Bench().TakeSent();
  ASSERT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u);
  EXPECT_EQ(EcatDCSyncGetSyncState(dc.Dc()), 1u);
  for (uint16_t i = 0; i < dc.Dc()->slaveCount; ++i) EXPECT_EQ(dc.Dc()->slaves[i].initialised, 1u) << i;
  // The powered-up reference starts its clock afresh: the others follow it
  // (new offsets), its own offset is its reference and stays.
  std::vector<uint16_t> written;
  for (const std::vector<uint64_t>& frame : dc.Bench().TakeSent())
    for (uint64_t d : frame)
      if ((d >> 32) == kApwr && ((d >> 16) & 0xFFFF) == 0x0920) written.push_back(static_cast<uint16_t>(d & 0xFFFF));
  EXPECT_EQ(written, (std::vector<uint16_t>{0xFFFF, 0xFFFE}));
}

}  // namespace

namespace {

// The burst ends at the first send that fails (a lost link here; a master
// that stops fails its sends the same way), and the offsets stay set.
TEST(DcInitOnTheSegment, CompensationStopsAtTheFirstFailedSend) {
  DcBench dc({Clocks(3), 0, {}});
  ASSERT_TRUE(dc.Start());
  ecatsim::FaultRule rule;
  rule.kind = ecatsim::FaultKind::LinkDown;
  rule.times = ecatsim::kAlways;
  rule.from = dc.Bench().Sim()->FramesSent() + 9 + 100;  // after 100 compensation frames
  ASSERT_EQ(dc.Bench().Sim()->AddFault(rule), ecatsim::SimStatus::Ok);
  EXPECT_EQ(EcatDCSyncHookAutorecovery(dc.Dc()), 0u);
  EXPECT_EQ(EcatDCSyncGetSyncState(dc.Dc()), 1u);
  uint32_t compensation = 0;
  const uint64_t armw = uint64_t{kArmw} << 32 | uint64_t{0x0910} << 16;
  for (const std::vector<uint64_t>& frame : dc.Bench().TakeSent())
    for (uint64_t d : frame) compensation += d == armw ? 1u : 0u;
  // The hundred that went out and the one whose send failed.
  EXPECT_EQ(compensation, 101u);
}

}  // namespace

namespace {

// Cable redundancy, a ring of four broken between S1 and S2: S0 and S1
// answer on the first adapter, S2 and S3 on the second. S2, the first slave
// the second adapter's frames reach the processing unit of, is half the
// cyclic frames' answer delay away. S3 sees the round trip through S2: its
// own pass from port 1 to 0 (250 ns), the cable (100), S2's turn (250 in to
// processing, 250 on to port 1) and the cable back, less S2's loop of 1,
// halved: 474 ns, 124 more than the model's hop, since S3's own pass cannot
// be told apart from S2's turn.
TEST(DcInitOnTheSegment, RingWithACableBreakStartsTheSecondSegmentAtHalfTheAnswerDelay) {
  DcBench dc({Clocks(4), 0, {}}, true);
  ASSERT_TRUE(dc.Start());
  EcatMaster* m = dc.Bench().Master();
  m->redundancyMode = 1;
  const int64_t mainHop = dc.ModelDelay(1);
  ASSERT_EQ(dc.Bench().Segment().SetCable(2, false), ecatsim::SimStatus::Ok);
  uint16_t total = 0;
  uint16_t main = 0;
  uint16_t redundant = 0;
  ASSERT_EQ(EcatSSScanSlaveCount(m, &total, &main, &redundant), 0u);
  ASSERT_EQ(main, 2u);
  ASSERT_EQ(redundant, 2u);
  EcatMasterSetCurrentSlaveCount(m, main, redundant);
  m->answerDelayNs = 9000;  // as the cyclic frames' statistics measure it
  dc.Dc()->compensationFrames = 10;
  ecat_test::TakeTrace(&m->trace);
  const uint32_t code = EcatDCSyncHookAutorecovery(dc.Dc());
  std::string lines;
  for (const ecat_test::TraceLine& line : ecat_test::TakeTrace(&m->trace)) lines += line.message + "\n";
  ASSERT_EQ(code, 0u) << lines;
  EXPECT_EQ(dc.Delay(0), 0u);
  EXPECT_LE(std::llabs(static_cast<int64_t>(dc.Delay(1)) - mainHop), 1);
  EXPECT_EQ(dc.Delay(2), 4500u);
  EXPECT_EQ(dc.Delay(3), 4500u + (250u + 100u + 500u + 100u - 1u) / 2u);
}

}  // namespace

namespace {

// The master's stop raises its exit flag while the drift compensation runs
// (here as the 100th compensation frame goes out): the burst sends no
// further frame.
struct StopDuringBurst {
  EcatMaster* master;
  uint32_t compensation = 0;
  ecat_test::SendTap tap;

  StopDuringBurst(EcatMaster* m, uint32_t stopAt)
      : master(m), tap(m, [this, stopAt](const std::vector<ecat_test::WireDatagram>& datagrams) {
          if (datagrams.size() == 1 && datagrams[0].cmd == kArmw && datagrams[0].ado == 0x0910 &&
              ++compensation == stopAt)
            __atomic_store_n(&master->exitFlag, uint8_t{1}, __ATOMIC_RELEASE);
        }) {}
  ~StopDuringBurst() { __atomic_store_n(&master->exitFlag, uint8_t{0}, __ATOMIC_RELEASE); }
};

TEST(DcInitOnTheSegment, MasterStopEndsTheCompensationAtTheNextFrame) {
  DcBench dc({Clocks(3), 0, {}});
  ASSERT_TRUE(dc.Start());
  StopDuringBurst stop(dc.Bench().Master(), 100);
  EcatDCSyncHookAutorecovery(dc.Dc());
  EXPECT_EQ(stop.compensation, 100u);
}

}  // namespace
