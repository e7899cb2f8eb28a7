// Cyclic operation of a master against a simulated segment: the period
// checks, start and stop with their threads, application-driven cycles,
// frames assembled per cycle, default values and process-data events after
// lost answers, the watchdog, the post-read order and the mailbox thread.
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/faults.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::Event;
using ecat_start_test::RunBench;
using ecat_start_test::StartDriven;

constexpr uint64_t kLrd = uint64_t{ECAT_CMD_LRD} << 32 | 0x20000u;
constexpr uint64_t kLwr = uint64_t{ECAT_CMD_LWR} << 32 | 0x30000u;
constexpr uint64_t kLrw = uint64_t{ECAT_CMD_LRW} << 32 | 0x10000u;

bool Holds(const std::vector<uint64_t>& frame, uint64_t datagram) {
  return std::find(frame.begin(), frame.end(), datagram) != frame.end();
}

// Datagrams of all frames of one cycle.
std::vector<uint64_t> Flat(const std::vector<std::vector<uint64_t>>& frames) {
  std::vector<uint64_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// ---- Periods ----

TEST(MasterCycleTime, Checks) {
  constexpr uint64_t kNone = ECAT_MASTER_CYCLE_NOT_SET;
  struct Case {
    const char* text;
    uint32_t cycleUs;
    uint32_t mailboxUs;
    uint64_t externalNs;
    uint64_t configNs;
    uint32_t code;
    uint64_t cycleNs;
  };
  const Case cases[] = {
      {"mailbox shorter than the cycle", 1000, 500, kNone, 0, 0x8040, 0},
      {"mailbox equal to the cycle", 1000, 1000, kNone, 0, 0, 1000000},
      {"configuration's time, kept in us x 1000", 0xFFFF, 2000, kNone, 2000000, 0, 2000000},
      {"0xFFFF without configuration", 0xFFFF, 100000, kNone, 0, 0x8040, 0},
      {"not a divisor of the configuration", 750, 1000, kNone, 2000000, 0x8040, 0},
      {"a divisor of the configuration", 500, 1000, kNone, 2000000, 0, 500000},
      {"external without external time", 0, 1000, kNone, 0, 0x8040, 0},
      {"external time", 0, 1000, 1000000, 0, 0, 1000000},
      {"cycle too short", 5, 1000, kNone, 0, 0x8040, 0},
      {"cycle too long", 100001, 200000, kNone, 0, 0x8040, 0},
      {"shortest cycle", 10, 100, kNone, 0, 0, 10000},
      {"mailbox too short", 10, 99, kNone, 0, 0x8040, 0},
      {"mailbox too long", 1000, 200001, kNone, 0, 0x8040, 0},
  };
  for (const Case& c : cases) {
    uint64_t ns = 0;
    uint32_t mailbox = 0;
    EXPECT_EQ(EcatMasterCheckCycleTime(c.cycleUs, c.mailboxUs, c.externalNs, c.configNs, &ns, &mailbox), c.code)
        << c.text;
    if (c.code == 0) {
      EXPECT_EQ(ns, c.cycleNs) << c.text;
    }
  }
  uint32_t mailbox = 0;
  EXPECT_EQ(EcatMasterCheckCycleTime(1000, 1000, kNone, 0, nullptr, &mailbox), 0x8015u);
}

TEST(MasterCycleTime, ExternalCycleTime) {
  struct Case {
    const char* text;
    uint32_t configUs;
    uint64_t ns;
    uint32_t code;
    uint64_t stored;
  };
  const Case cases[] = {
      {"configuration's time", 2000, 0xFFFF, 0, 2000000},
      {"0xFFFF without configuration", 0, 0xFFFF, 0x8040, 0xFFFF},
      {"differs from the configuration", 2000, 1000000, 0x8040, 0xFFFF},
      {"equals the configuration", 2000, 2000000, 0, 2000000},
      {"below 10 us", 0, 9999, 0x8040, 0xFFFF},
      {"above 100 ms", 0, 100000001, 0x8040, 0xFFFF},
      {"lowest", 0, 10000, 0, 10000},
  };
  for (const Case& c : cases) {
    BenchOptions options;
    options.configCycleUs = c.configUs;
    RunBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    EXPECT_EQ(EcatMasterSetExternalCycleTime(bench.Master(), 0, c.ns), c.code) << c.text;
    EXPECT_EQ(bench.Master()->externalCycleTimeNs, c.stored) << c.text;
  }
}

// ---- Start and stop ----

TEST(MasterStart, RefusalsInOrder) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  tagEcatDriver* driver = master->driver;
  const uint32_t flags = master->configFlags;
  // Not connected wins over started and unconfigured.
  __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  __atomic_store_n(&master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  master->configFlags = 0;
  EXPECT_EQ(EcatMasterStart(master, 1000, 1000), 0x8008u);
  __atomic_store_n(&master->driver, driver, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterStart(master, 1000, 1000), 0x802Fu);
  __atomic_store_n(&master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterStart(master, 1000, 1000), 0x8007u);
  master->configFlags = flags;
  EXPECT_EQ(EcatMasterStart(master, 1000, 500), 0x8040u);
  EXPECT_EQ(EcatMasterStart(master, 0, 1000), 0x8040u);  // no external time
  EXPECT_FALSE(EcatMasterIsStarted(master));
  EXPECT_EQ(EcatMasterStart(nullptr, 1000, 1000), 0x8015u);
}

TEST(MasterStart, ThreadsRunWithTheirParametersAndStopEndsThem) {
  BenchOptions options;
  options.mailboxes = true;
  options.threaded = true;  // the RT and mailbox threads both send
  RunBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  master->autoRecoveryPeriodMs = 0;
  bench.Mailbox(0)->next = ecat_test::InitCmd().Cmd(ECAT_CMD_FPRD).Adp(0x1001).Ado(0x130).DataLength(2)
                               .Build(ECAT_CMD_KIND_ACYCLIC).release();
  std::atomic<int> rtPriority{-2};
  auto notified = [](void* user) -> uint32_t {
    static_cast<std::atomic<int>*>(user)->store(ecat_start_test::FifoPriority());
    return 0;
  };
  ASSERT_EQ(EcatMasterCycleStartNotifierAdd(master, notified, &rtPriority, 1), 0u);
  // Worker period from the auto-recovery period: shorten it after the check.
  ASSERT_EQ(EcatMasterStart(master, 1000, 1000), 0u);
  EXPECT_EQ(master->autoRecoveryPeriodMs, 100u);
  EXPECT_EQ(master->scheduler->acyclicQueue.recvTimeout, 4u);
  EXPECT_EQ(master->scheduler->cyclicQueue.recvTimeout, 2u);
  EXPECT_EQ(master->busStatus, 1u);
  EXPECT_TRUE(EcatMasterIsStarted(master));
  EXPECT_NE(master->requests, nullptr);
  EXPECT_EQ(EcatMasterStart(master, 1000, 1000), 0x802Fu);
  for (int i = 0; i < 2000 && (rtPriority.load() == -2 || bench.workerPriority.load() == -2 ||
                               bench.Mailbox(0)->threadPriority.load() == -2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int priorities[] = {rtPriority.load(), bench.Mailbox(0)->threadPriority.load(), bench.workerPriority.load()};
  const int expected[] = {95, 91, 91};
  bool fifo = true;
  for (int i = 0; i < 3; ++i) {
    // Without the right to SCHED_FIFO (CI) the threads run as they can.
    if (priorities[i] == -1) {
      fifo = false;
      continue;
    }
    EXPECT_EQ(priorities[i], expected[i]) << i;
  }
  if (!fifo) RecordProperty("sched_fifo", "refused");
  EXPECT_GT(master->cycleCounter, 0u);

  // Stop from a thread holding no master lock: a recording handler would
  // see a violation.
  static std::atomic<int> violations{0};
  const EcatLockOrderHandler before =
      EcatMasterSetLockOrderHandler([](EcatLockRank, EcatLockRank) { violations.fetch_add(1); });
  EXPECT_EQ(EcatMasterStop(master), 0u);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_FALSE(EcatMasterIsStarted(master));
  EXPECT_EQ(master->mailboxThread.os, nullptr);
  EXPECT_EQ(master->workerThread.os, nullptr);
  EXPECT_EQ(master->requests, nullptr);
  EXPECT_EQ(master->state, ECAT_STATE_INIT);
  for (uint16_t i = 0; i < master->slaveCount; ++i) EXPECT_EQ(master->slaves[i]->alState & 0x0F, ECAT_STATE_INIT);
  EXPECT_EQ(master->scheduler->periodStartNs, UINT64_MAX);
  EXPECT_EQ(master->scheduler->periodEndNs, UINT64_MAX);
  EXPECT_EQ(master->scheduler->acyclicQueue.recvTimeout, 4u);
  EXPECT_EQ(master->exitFlag, 0u);
  // The mailbox thread's last time-outs ran while the exit flag was set; a
  // synchronous send then ends with 0x8041.
  EXPECT_GE(bench.Mailbox(0)->finalTimeouts.load(), 1);
  EXPECT_EQ(bench.Mailbox(0)->sendDuringExit.load(), 0x8041u);
  EXPECT_EQ(EcatMasterStop(master), 0u);  // nothing runs: nothing to end
  EXPECT_EQ(master->workerThread.os, nullptr);

#ifndef NDEBUG
  // Stop while the caller holds ECAT_MASTER_LOCK_EX is refused (debug builds
  // keep the record of held locks).
  EcatMasterLockEnter(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EXPECT_EQ(EcatMasterStop(master), 0x8041u);
  EcatMasterLockLeave(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EXPECT_EQ(violations.load(), 1);
#endif
  EcatMasterSetLockOrderHandler(before);
  EcatMasterCycleStartNotifierRemove(master, notified, &rtPriority);
}

TEST(MasterStart, AFailingThreadLeavesNoneRunning) {
  struct Case {
    const char* text;
    int kind;  // module kind with a stack that cannot be
  };
  const Case cases[] = {{"worker", 0}, {"mailbox", 1}, {"rt", 2}};
  for (const Case& c : cases) {
    RunBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.stack[c.kind] = 1000;
    EcatMaster* master = bench.Master();
    EXPECT_EQ(EcatMasterStart(master, 1000, 1000), 0x8030u) << c.text;
    EXPECT_FALSE(EcatMasterIsStarted(master)) << c.text;
    EXPECT_EQ(master->workerThread.os, nullptr) << c.text;
    EXPECT_EQ(master->mailboxThread.os, nullptr) << c.text;
    EXPECT_EQ(master->exitFlag, 0u) << c.text;
  }
}

// ---- Application-driven cycles ----

TEST(MasterUpdate, EventsAroundEachUpdateAndNoLink) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(StartDriven(master), 0u);
  EXPECT_TRUE(EcatMasterIsStarted(master));
  EXPECT_EQ(master->rtThread.os, nullptr);  // marked running only
  bench.TakeEvents();
  struct Case {
    const char* text;
    int separate;  // -1 EcatMasterUpdate, else the inputs flag
    uint32_t argument;
  };
  const Case cases[] = {{"update", -1, 3}, {"inputs", 1, 1}, {"outputs", 0, 2}};
  for (const Case& c : cases) {
    const uint32_t code = c.separate < 0 ? EcatMasterUpdate(master)
                                         : EcatMasterUpdateSeparate(master, static_cast<uint8_t>(c.separate));
    EXPECT_EQ(code, 0u) << c.text;
    std::vector<Event> events;
    for (const Event& e : bench.TakeEvents())
      if (e.code == ECAT_EVENT_UPDATE_BEGIN || e.code == ECAT_EVENT_UPDATE_END) events.push_back(e);
    const std::vector<Event> expected = {{ECAT_EVENT_UPDATE_BEGIN, c.argument, 0, 0},
                                         {ECAT_EVENT_UPDATE_END, c.argument, 0, 0}};
    EXPECT_EQ(events, expected) << c.text;
  }

  bench.Sim()->SetLink(false);
  EcatPiSnapshot snapshot{};
  snapshot.result = ECAT_SEND_PENDING;
  master->snapshotRequest = &snapshot;
  master->snapshotPending = 1;
  const uint32_t counter = master->cycleCounter;
  EXPECT_EQ(EcatMasterUpdate(master), 0x9065u);
  EXPECT_EQ(snapshot.result, 0x9067u);
  EXPECT_EQ(master->snapshotPending, 0u);
  EXPECT_EQ(EcatMasterUpdateSeparate(master, 1), 0x9066u);
  EXPECT_EQ(master->cycleCounter, counter);  // nothing was sent
  bench.Sim()->SetLink(true);
  EXPECT_EQ(EcatMasterUpdate(master), 0u);
  tagEcatDriver* driver = master->driver;
  __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterUpdate(master), 0x8008u);
  __atomic_store_n(&master->driver, driver, __ATOMIC_RELEASE);
}

// Frames with a shift factor cannot be prepared: the cycle assembles them.
TEST(MasterUpdate, AssembledFramesFollowTheirFactorAndShift) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(master->frameCount, 2u);
  EcatFrame* first = master->frames[0];  // LRW and the AL status reads
  EcatFrame* second = master->frames[1]; // LRD and LWR
  first->flags |= DESC_FRAME_CYCLE_TIME_FACTOR;
  first->cycleTimeFactor = 1;
  second->flags |= DESC_FRAME_CYCLE_TIME_FACTOR | DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR;
  second->cycleTimeFactor = 2;
  second->cycleTimeShiftFactor = 1;
  ASSERT_EQ(StartDriven(master), 0u);
  std::vector<int> firstCycles;
  std::vector<int> secondCycles;
  bench.TakeSent();
  for (int cycle = 1; cycle <= 10; ++cycle) {
    ASSERT_EQ(EcatMasterUpdate(master), 0u);
    const std::vector<uint64_t> sent = Flat(bench.TakeSent());
    if (Holds(sent, kLrw)) firstCycles.push_back(cycle);
    if (Holds(sent, kLrd)) secondCycles.push_back(cycle);
  }
  EXPECT_EQ(master->scheduler->preparedReady, 0u);
  EXPECT_EQ(firstCycles, (std::vector<int>{2, 4, 6, 8, 10}));
  EXPECT_EQ(secondCycles, (std::vector<int>{4, 7, 10}));
}

TEST(MasterUpdate, AssembledCommandsBySelectionAndFlags) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  master->frames[1]->flags |= DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR;  // shift 0: every cycle, not preparable
  master->separateIoUpdate = 1;
  ASSERT_EQ(StartDriven(master), 0u);
  const uint64_t status1 = uint64_t{ECAT_CMD_FPRD} << 32 | 0x1001u | 0x130u << 16;
  const uint64_t status2 = uint64_t{ECAT_CMD_FPRD} << 32 | 0x1002u | 0x130u << 16;
  struct Case {
    const char* text;
    uint8_t state;
    uint8_t slave2State;
    int update;  // -1 both, 1 inputs, 0 outputs
    std::vector<uint64_t> sent;
    std::vector<uint64_t> notSent;
  };
  const Case cases[] = {
      {"op, both", ECAT_STATE_OP, ECAT_STATE_OP, -1, {kLrw, status1, status2, kLrd, kLwr}, {}},
      {"op, inputs only", ECAT_STATE_OP, ECAT_STATE_OP, 1, {kLrw, kLrd}, {kLwr}},
      {"op, outputs only", ECAT_STATE_OP, ECAT_STATE_OP, 0, {kLwr}, {kLrw, kLrd}},
      {"preop: status reads only", ECAT_STATE_PREOP, ECAT_STATE_PREOP, -1, {status1, status2}, {kLrw, kLrd, kLwr}},
      {"owner in Init is offline", ECAT_STATE_PREOP, ECAT_STATE_INIT, -1, {status1}, {status2}},
  };
  for (const Case& c : cases) {
    bench.SetState(c.state);
    __atomic_store_n(&master->slaves[1]->alState, c.slave2State, __ATOMIC_RELEASE);
    bench.TakeSent();
    const uint32_t code = c.update < 0 ? EcatMasterUpdate(master)
                                       : EcatMasterUpdateSeparate(master, static_cast<uint8_t>(c.update));
    ASSERT_EQ(code, 0u) << c.text;
    const std::vector<std::vector<uint64_t>> frames = bench.TakeSent();
    const std::vector<uint64_t> sent = Flat(frames);
    for (uint64_t d : c.sent) EXPECT_TRUE(Holds(sent, d)) << c.text << " " << std::hex << d;
    for (uint64_t d : c.notSent) EXPECT_FALSE(Holds(sent, d)) << c.text << " " << std::hex << d;
    // Separate I/O: the LWR never shares a frame with the reads.
    for (const auto& f : frames)
      if (Holds(f, kLwr)) {
        EXPECT_EQ(f.size(), 1u) << c.text;
      }
  }
}

// ---- Lost answers, defaults and events ----

// The LRW with input defaults (all 12 bytes, the last four masked) and
// output defaults; MaxErrors 3.
std::string DefaultsEni() {
  std::string eni = ecat_test::ThreeSlaveEni();
  const std::string lrw = "<OutputOffs>0</OutputOffs></Cmd>";
  const size_t at = eni.find(lrw);
  eni.replace(at, lrw.size(),
              "<OutputOffs>0</OutputOffs><MaxErrors>3</MaxErrors>"
              "<InputDefaultData>D0D1D2D3D4D5D6D7D8D9DADB</InputDefaultData>"
              "<InputDefaultDataMask>00000000000000000F0F0F0F</InputDefaultDataMask>"
              "<OutputDefaultData>E0E1E2E3E4E5E6E7E8E9EAEB</OutputDefaultData></Cmd>");
  return eni;
}

TEST(MasterDefaults, LostAnswersKeepInputsUntilTheLimitThenDefaultsAndEventsOnce) {
  struct Case {
    const char* text;
    bool defaultOutputs;
  };
  const Case cases[] = {{"default outputs on", true}, {"default outputs off", false}};
  for (const Case& c : cases) {
    BenchOptions options;
    options.eni = DefaultsEni();
    RunBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    bench.Params().defaultOutputsAfterBusErrors = c.defaultOutputs ? 1 : 0;
    ASSERT_EQ(StartDriven(master), 0u) << c.text;
    for (std::size_t k = 0; k < 3; ++k) bench.SetRam(k, ecat_test::kInputRam, {0x11, 0x22});
    bench.WriteOutputs(std::vector<uint8_t>(18, 0x55));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text;
    ASSERT_EQ(master->scheduler->preparedReady, 1u) << c.text;
    const std::vector<uint8_t> good = bench.ReceiveImage();
    EXPECT_EQ(good[2], 0x11) << c.text;
    bench.TakeEvents();

    ecatsim::FaultRule drop;
    drop.kind = ecatsim::FaultKind::Drop;
    drop.from = bench.Sim()->FramesSent();
    drop.times = 14;
    drop.datagram = -1;
    ASSERT_EQ(bench.Sim()->AddFault(drop), ecatsim::SimStatus::Ok);
    // A loss shows when the frame's answer is two cycles late (every third
    // cycle while none comes); three losses are tolerated.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text;
    EXPECT_EQ(bench.ReceiveImage(), good) << c.text << ": last inputs kept within the limit";
    EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_PD_ERROR).empty()) << c.text;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text;
    const std::vector<uint8_t> lost = bench.ReceiveImage();
    for (std::size_t i = 0; i < 12; ++i) {
      // The last four bytes keep their low nibble (mask 0x0F).
      const auto value = static_cast<uint8_t>(0xD0 + i);
      EXPECT_EQ(lost[i], i < 8 ? value : static_cast<uint8_t>(value | (good[i] & 0x0F))) << c.text << " " << i;
    }
    EXPECT_NE(master->diagnosticBits & ECAT_MASTER_DIAG_DEFAULTS, 0u) << c.text;
    EXPECT_NE(master->diagnosticBits & ECAT_MASTER_DIAG_CYCLIC_ERROR, 0u) << c.text;
    // Every command of the lost frame once (section, frame, position).
    const std::vector<Event> errors = bench.EventsOf(ECAT_EVENT_PD_ERROR);
    uint32_t commands = 0;
    for (uint16_t f = 0; f < master->frameCount; ++f) commands += master->frames[f]->container->count;
    EXPECT_EQ(errors.size(), commands) << c.text;
    EXPECT_TRUE(std::find(errors.begin(), errors.end(), Event{ECAT_EVENT_PD_ERROR, 0, 0, 0}) != errors.end())
        << c.text;
    // The LRW's outputs on the wire: the defaults, or unchanged and bit 0x1000.
    const std::vector<uint8_t> wire = bench.Ram(0, ecat_test::kOutputRam, 2);
    if (c.defaultOutputs) {
      EXPECT_EQ(wire, (std::vector<uint8_t>{0xE0, 0xE1})) << c.text;
    } else {
      EXPECT_EQ(wire, (std::vector<uint8_t>{0x55, 0x55})) << c.text;
    }
    bench.TakeEvents();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text;
    EXPECT_EQ(bench.EventsOf(ECAT_EVENT_PD_RECOVERED).size(), commands) << c.text;
    EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_PD_ERROR).empty()) << c.text;
    EXPECT_EQ(bench.ReceiveImage()[2], 0x11) << c.text << ": inputs back";
  }
}

// What the application reads of one command's region in a cycle.
enum class Seen { Fresh, Stale, Defaults, Torn };

// The LRW region (image bytes 0..11): outputs echoed (bytes 0, 1, 4, 5, 8, 9)
// and inputs of one answer, written as out = in ^ 0x80, or its input
// defaults (the last four bytes keep their low nibble).
Seen LrwSeen(const uint8_t* image, uint8_t fresh) {
  bool defaults = true;
  for (int i = 0; i < 12; ++i) {
    const auto value = static_cast<uint8_t>(0xD0 + i);
    if (i < 8 ? image[i] != value : (image[i] & 0xF0) != (value & 0xF0)) defaults = false;
  }
  if (defaults) return Seen::Defaults;
  const uint8_t in = image[2];
  for (int i = 0; i < 12; ++i) {
    const bool output = i % 4 < 2;
    if (image[i] != (output ? static_cast<uint8_t>(in ^ 0x80) : in)) return Seen::Torn;
  }
  return in == fresh ? Seen::Fresh : Seen::Stale;
}

// The LRD region (bytes 12..17): the inputs of one answer; it has no defaults.
Seen LrdSeen(const uint8_t* image, uint8_t fresh) {
  for (int i = 12; i < 18; ++i)
    if (image[i] != image[12]) return Seen::Torn;
  return image[12] == fresh ? Seen::Fresh : Seen::Stale;
}

// Segment faults in the middle of a run of application-driven cycles: each
// cycle writes outputs and slave inputs as a pattern of its own, so a region
// mixing two cycles (or an answer's bytes with a lost slave's) shows.
TEST(MasterDefaults, SegmentFaultsMidRunGiveCodesDefaultsAndWholeImages) {
  enum class Fault { Link, Loss, PowerOff };
  struct Case {
    const char* text;
    Fault fault;
    bool defaults;    // the LRW's input defaults show while the fault lasts
    bool lrdKept;     // the LRD keeps its last inputs while the fault lasts
  };
  const Case cases[] = {
      // No cycle runs without link: the image stays as the last cycle left it.
      {"link loss", Fault::Link, false, true},
      {"1% of the answers lost", Fault::Loss, false, false},
      {"middle slave powered off", Fault::PowerOff, true, true},
  };
  constexpr int kCycles = 300;
  constexpr int kFaultFrom = 100;
  constexpr int kFaultTo = 200;  // first cycle without the fault
  for (const Case& c : cases) {
    BenchOptions options;
    options.eni = DefaultsEni();
    RunBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    ecatsim::SimDriver& sim = *bench.Sim();
    ASSERT_EQ(StartDriven(master), 0u) << c.text;
    if (c.fault == Fault::Loss) {
      ecatsim::FaultRule loss;
      loss.kind = ecatsim::FaultKind::Drop;
      loss.from = sim.FramesSent();
      loss.times = ecatsim::kAlways;
      loss.chancePpm = 10000;
      loss.datagram = -1;
      ASSERT_EQ(sim.AddFault(loss), ecatsim::SimStatus::Ok) << c.text;
    }
    int counts[2][4] = {};  // [during the fault][Seen]
    int lastStale = -1;
    uint32_t perCycle = 0;  // frames a cycle sends
    std::vector<uint8_t> before;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // The powered slave is configured one cycle after it came back.
      const bool faulty = cycle >= kFaultFrom && cycle < kFaultTo + (c.fault == Fault::PowerOff ? 1 : 0);
      if (cycle == kFaultFrom) {
        if (c.fault == Fault::Link) sim.SetLink(false);
        if (c.fault == Fault::PowerOff) {
          ecatsim::FaultRule off;
          off.kind = ecatsim::FaultKind::PowerOff;
          off.from = sim.FramesSent();
          off.times = perCycle * (kFaultTo - kFaultFrom);
          off.slave = 1;
          ASSERT_EQ(sim.AddFault(off), ecatsim::SimStatus::Ok) << c.text;
        }
      }
      if (cycle == kFaultTo) sim.SetLink(true);
      if (cycle == kFaultTo + 1 && c.fault == Fault::PowerOff) {
        // Powered again (by the first frame of the last cycle) the slave
        // starts afresh: configure it as the state machine would.
        ecat_test::AddressSlaves(bench.Segment());
        bench.SetState(ECAT_STATE_OP);
      }
      const auto value = static_cast<uint8_t>(1 + cycle % 0x7F);
      for (std::size_t k = 0; k < 3; ++k) bench.SetRam(k, ecat_test::kInputRam, {value, value});
      bench.WriteOutputs(std::vector<uint8_t>(18, static_cast<uint8_t>(value ^ 0x80)));
      const uint32_t sent = sim.FramesSent();
      const uint32_t code = EcatMasterUpdate(master);
      if (cycle == kFaultFrom - 1) perCycle = sim.FramesSent() - sent;
      const bool down = c.fault == Fault::Link && faulty;
      ASSERT_EQ(code, down ? 0x9065u : 0u) << c.text << " cycle " << cycle;

      uint8_t* image = nullptr;
      uint32_t size = 0;
      EcatProcessImageStartReadInputs(master->processImage, &image, &size);
      ASSERT_NE(image, nullptr) << c.text;
      ASSERT_GE(size, 18u) << c.text;
      const Seen lrw = LrwSeen(image, value);
      const Seen lrd = LrdSeen(image, value);
      if (cycle == kFaultFrom - 1) before.assign(image, image + 18);
      if (down) {
        EXPECT_EQ(std::vector<uint8_t>(image, image + 18), before) << c.text << " cycle " << cycle;
      }
      EcatProcessImageDoneReadInputs(master->processImage);
      ASSERT_NE(lrw, Seen::Torn) << c.text << " cycle " << cycle;
      ASSERT_NE(lrd, Seen::Torn) << c.text << " cycle " << cycle;
      ++counts[faulty][static_cast<int>(lrw)];
      if (lrw != Seen::Fresh || lrd != Seen::Fresh) lastStale = cycle;
      if (c.lrdKept && faulty) {
        EXPECT_NE(lrd, Seen::Fresh) << c.text << " cycle " << cycle;
      }
    }
    const int defaults = static_cast<int>(Seen::Defaults);
    const int stale = static_cast<int>(Seen::Stale);
    EXPECT_EQ(counts[0][defaults], 0) << c.text;
    if (c.defaults) {
      // A few cycles up to the limit, then the defaults for the rest.
      EXPECT_GE(counts[1][defaults], kFaultTo - kFaultFrom - 8) << c.text;
      EXPECT_NE(master->diagnosticBits & ECAT_MASTER_DIAG_DEFAULTS, 0u) << c.text;
      EXPECT_FALSE(bench.EventsOf(ECAT_EVENT_PD_ERROR).empty()) << c.text;
      EXPECT_FALSE(bench.EventsOf(ECAT_EVENT_PD_RECOVERED).empty()) << c.text;
    } else {
      EXPECT_EQ(counts[1][defaults], 0) << c.text;
    }
    // Lost answers leave some cycles with the last inputs.
    if (c.fault == Fault::Loss) {
      EXPECT_GT(counts[0][stale] + counts[1][stale], 0) << c.text;
    }
    // Answers are used again: the run ends on fresh inputs, soon after the
    // fault.
    EXPECT_LT(lastStale, c.fault == Fault::Loss ? kCycles - 1 : kFaultTo + 8) << c.text;
  }
}

TEST(MasterDefaults, OutputDefaultsNotAllowedSetTheirBit) {
  RunBench bench;  // the LWR has output defaults, no input defaults
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  EcatCommand* lwr = master->frames[1]->container->commands[1];
  ASSERT_EQ(lwr->cyclic.cmd, ECAT_CMD_LWR);
  lwr->lostCount = lwr->cyclic.maxErrors;
  EXPECT_EQ(EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, lwr, 1), 1u);
  EXPECT_NE(master->diagnosticBits & ECAT_MASTER_DIAG_NO_DEFAULT_OUTPUTS, 0u);
  // Within the limit only the count rises.
  lwr->lostCount = 0;
  EXPECT_EQ(EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, lwr, 1), 0u);
  EXPECT_EQ(lwr->lostCount, 1u);
}

// ---- Outputs-not-sent warning and watchdog ----

TEST(MasterUpdate, OutputsNotSentWarning) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  master->separateIoUpdate = 1;
  ASSERT_EQ(EcatS2SSetConnection(master, 0, 0, 1), 0u);
  ASSERT_EQ(StartDriven(master), 0u);
  ASSERT_EQ(EcatMasterUpdateSeparate(master, 1), 0u);
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_OUTPUTS_NOT_SENT).empty());
  ASSERT_EQ(EcatMasterUpdateSeparate(master, 1), 0u);  // no outputs since the last read
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_OUTPUTS_NOT_SENT).size(), 1u);
  EXPECT_NE(master->diagnosticBits & ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT, 0u);
  ASSERT_EQ(EcatMasterUpdateSeparate(master, 1), 0u);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_OUTPUTS_NOT_SENT).size(), 1u);  // once
  ASSERT_EQ(EcatMasterUpdateSeparate(master, 0), 0u);
  ASSERT_EQ(EcatMasterUpdateSeparate(master, 1), 0u);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_OUTPUTS_SENT).size(), 1u);
  EXPECT_EQ(master->diagnosticBits & ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT, 0u);
}

TEST(MasterWatchdog, ExpiresToDefaultOutputsAndClears) {
  struct Case {
    const char* text;
    bool resetRequired;
  };
  const Case cases[] = {{"cleared by a write", false}, {"reset required", true}};
  for (const Case& c : cases) {
    RunBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    bench.Params().watchdogResetRequired = c.resetRequired ? 1 : 0;
    ASSERT_EQ(StartDriven(master), 0u) << c.text;
    bench.WriteOutputs(std::vector<uint8_t>(18, 0x55));
    ASSERT_EQ(EcatMasterEnableWatchdog(master, 1, 50), 0u);
    ASSERT_EQ(EcatMasterUpdate(master), 0u);
    EXPECT_EQ(bench.Ram(0, ecat_test::kLwrRam, 2), (std::vector<uint8_t>{0x55, 0x55})) << c.text;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(EcatMasterUpdate(master), 0u);
    EXPECT_EQ(bench.EventsOf(ECAT_EVENT_WATCHDOG_EXPIRED).size(), 1u) << c.text;
    EXPECT_NE(master->diagnosticBits & ECAT_MASTER_DIAG_WATCHDOG, 0u) << c.text;
    // The LWR of slave 1 carries its default outputs A1 A2.
    EXPECT_EQ(bench.Ram(0, ecat_test::kLwrRam, 2), (std::vector<uint8_t>{0xA1, 0xA2})) << c.text;
    EcatMasterResetWatchdogTimeout(master);
    EXPECT_EQ(master->watchdogExpired != 0, c.resetRequired) << c.text;
    EXPECT_EQ(bench.EventsOf(ECAT_EVENT_WATCHDOG_CLEARED).size(), c.resetRequired ? 0u : 1u) << c.text;
    EcatMasterEnableWatchdog(master, 0, 1);
    EcatMasterEnableWatchdog(master, 1, 1000);
    EXPECT_EQ(master->watchdogExpired, 0u) << c.text;
    ASSERT_EQ(EcatMasterUpdate(master), 0u);
    EXPECT_EQ(bench.Ram(0, ecat_test::kLwrRam, 2), (std::vector<uint8_t>{0x55, 0x55})) << c.text;
  }
}

// ---- Post-read ----

struct Order {
  RunBench* bench;
  uint8_t* inputs = nullptr;
  uint8_t* outputs = nullptr;
  uint8_t forcedSeenByCopy = 0;
};

uint32_t Task(void* user, uint8_t* inputs, uint8_t* outputs) {
  auto* order = static_cast<Order*>(user);
  order->inputs = inputs;
  order->outputs = outputs;
  inputs[0] = 0x3C;  // what the copy that follows must see
  order->bench->Note("task");
  return 0;
}

uint32_t GatewayCycle(EcatObject*, uint32_t, uint32_t slave) {
  RunBench::Current()->Note("gateway " + std::to_string(slave));
  return 0;
}

TEST(MasterPostRead, TaskGatewaysCopyAndForcedOutputsInOrder) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterCallExtGatewayFunc(master), 2u);  // none ran
  ASSERT_EQ(EcatMasterCallExtCtrlTaskFunc(master), 0x8015u);
  Order order{&bench};
  ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &Task, &order), 0u);
  // One gateway shared by slaves 0 and 1, started; slave 2 has none.
  EcatExternalGateway gateway{};
  gateway.cycle = &GatewayCycle;
  // The master owns (and frees) its records.
  auto* ext = static_cast<EcatExtSlave*>(EcatMallocEx(sizeof(EcatExtSlave) * 3));
  ASSERT_NE(ext, nullptr);
  memset(ext, 0, sizeof(EcatExtSlave) * 3);
  ext[0].gateway = ext[1].gateway = &gateway;
  ext[0].running = ext[1].running = 1;
  master->extSlaves = ext;
  master->extSlaveCount = 3;
  const uint8_t forced = 0x0F;
  ASSERT_EQ(EcatProcessImageForceOutput(master->processImage, 0, &forced, 8), 0u);
  // Input byte 0 (set by the task) copied to output bytes 0 (then forced) and 1.
  ASSERT_EQ(EcatS2SSetConnection(master, 0, 0, 8), 0u);
  ASSERT_EQ(EcatS2SSetConnection(master, 0, 8, 8), 0u);
  ASSERT_EQ(StartDriven(master), 0u);
  bench.TakeSteps();
  ASSERT_EQ(EcatMasterUpdate(master), 0u);
  EXPECT_EQ(bench.TakeSteps(), (std::vector<std::string>{"task", "gateway 0"}));
  EXPECT_EQ(order.inputs, master->processImage->receiveInputs);
  EXPECT_EQ(order.outputs, master->processImage->sendOutputs);
  EXPECT_EQ(master->processImage->sendOutputs[1], 0x3C) << "copied after the task";
  EXPECT_EQ(master->processImage->sendOutputs[0], 0x0F) << "forced after the copy";
  // Below Safe-Operational the gateways rest.
  bench.SetState(ECAT_STATE_PREOP);
  ASSERT_EQ(EcatMasterUpdate(master), 0u);
  EXPECT_EQ(bench.TakeSteps(), (std::vector<std::string>{"task"}));
  ASSERT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
  // The stop would free a loaded gateway; this one lives on the stack.
  ext[0].gateway = ext[1].gateway = nullptr;
  EXPECT_EQ(EcatMasterStop(master), 0u);
}

// ---- Mailbox thread ----

TEST(MasterMailbox, StateBitsSetReadEventsAndCommandsGoOutUnderTheSlaveLock) {
  BenchOptions options;
  options.mailboxes = true;
  RunBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // Ten state bits at input byte 20: bit 1 slave 2, bit 3 slave 0, bit 9
  // slave 1; bit 4 names no slave, bit 5 one past the table.
  uint16_t slaves[10];
  std::fill(std::begin(slaves), std::end(slaves), uint16_t{0xFFFF});
  slaves[1] = 2;
  slaves[3] = 0;
  slaves[5] = 7;
  slaves[9] = 1;
  master->mailboxStateSlaves = static_cast<uint16_t*>(EcatMallocEx(sizeof slaves));
  memcpy(master->mailboxStateSlaves, slaves, sizeof slaves);
  master->mailboxStateCount = 10;
  master->mailboxStateInputOffset = 20;
  master->configFlags |=
      ECAT_MASTER_CFG_MBXSTATES_BY_PI | ECAT_MASTER_CFG_MBXSTATES_START | ECAT_MASTER_CFG_MBXSTATES_COUNT;
  master->processImage->receiveInputs[20] = 0x3A;  // bits 1, 3, 4, 5
  master->processImage->receiveInputs[21] = 0x02;  // bit 9
  for (uint16_t i = 0; i < 3; ++i)
    bench.Mailbox(i)->next = ecat_test::InitCmd().Cmd(ECAT_CMD_FPRD).Adp(static_cast<uint16_t>(0x1001 + i))
                                 .Ado(0x130).DataLength(2).Build(ECAT_CMD_KIND_ACYCLIC).release();
  for (uint16_t i = 0; i < 3; ++i) bench.Mailbox(i)->next->slaveIndex = i;
  // Slave 2 is not active; the bus as a start leaves it.
  master->activeSlaveCount = 2;
  master->busOnline = 1;
  master->busPresent = 1;
  bench.TakeSent();
  EXPECT_EQ(EcatMasterProcessMailboxTasks(master), 1u);
  const int events[] = {1, 1, 1};
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(bench.Mailbox(i)->readEvents.load(), events[i]) << i;
  EXPECT_EQ(bench.Mailbox(2)->asked.load(), 0);
  for (uint16_t i = 0; i < 2; ++i) {
    EXPECT_EQ(bench.Mailbox(i)->asked.load(), 1) << i;
    EXPECT_EQ(bench.Mailbox(i)->parsed.load(), 1) << i;
    EXPECT_EQ(bench.Mailbox(i)->lastResult.load(), 0u) << i;
#ifndef NDEBUG
    EXPECT_EQ(bench.Mailbox(i)->parsedUnlocked.load(), 0) << i;
#endif
    EXPECT_EQ(bench.Mailbox(i)->timeouts.load(), 1) << i;
  }
  const std::vector<std::vector<uint64_t>> frames = bench.TakeSent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 2u);

  // A state-bit table past the image is not read.
  master->mailboxStateInputOffset = master->processImage->inputSize - 1;
  EXPECT_EQ(EcatMasterProcessMailboxTasks(master), 1u);
  EXPECT_EQ(bench.Mailbox(0)->readEvents.load(), 1);

  // Link down: the period is skipped.
  bench.Sim()->SetLink(false);
  EXPECT_EQ(EcatMasterProcessMailboxTasks(master), 0u);
  EXPECT_EQ(bench.Mailbox(0)->asked.load(), 2);
  bench.Sim()->SetLink(true);
  master->activeSlaveCount = 3;
}

}  // namespace
