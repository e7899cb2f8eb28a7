// The worker pass against a simulated segment in step mode: the test's
// thread runs the cycles while the pass runs on a thread of the bench.
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::Event;
using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::PlainEni;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::Sent;
using ecat_sm_test::SmBench;

std::size_t CountOf(const std::vector<Event>& events, uint32_t code) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.code == code; }));
}

uint32_t Pass(SmBench& bench) {
  return bench.Run([&] { return EcatMasterProcessWorkerTasks(bench.Master()); });
}
uint32_t AlPass(SmBench& bench) {
  return bench.Run([&] { return EcatMasterDoAutoRecoveryState(bench.Master()); });
}

// The segment slave reports state with the error bit and an AL status code.
void SetAlError(SmBench& bench, std::size_t slave, uint8_t status, uint16_t code) {
  const uint8_t st[1] = {status};
  const uint8_t cd[2] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
  bench.Segment().Write(slave, 0x0130, st);
  bench.Segment().Write(slave, 0x0134, cd);
}

TEST(EcatMasterWorker, PassIsFramedByItsEventsAndTakesTheRescanRequest) {
  SmBench bench(Options(PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  bench.TakeEvents();
  EXPECT_EQ(Pass(bench), 1u);
  // The test's cycles raise their own events meanwhile.
  std::vector<Event> events = bench.TakeEvents();
  std::erase_if(events,
                [](const Event& e) { return e.code == ECAT_EVENT_UPDATE_BEGIN || e.code == ECAT_EVENT_UPDATE_END; });
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().code, ECAT_EVENT_WORKER_BEGIN);
  EXPECT_EQ(events.back().code, ECAT_EVENT_WORKER_END);
  // The full identification found the configured bus and took the request.
  EXPECT_EQ(__atomic_load_n(&m->rescanRequested, __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(m->scanValid, 1u);
  EXPECT_EQ(m->busOnline, 1u);
  EXPECT_EQ(m->scanCount, 3u);
  EXPECT_EQ(m->activeSlaveCount, 3u);
  EXPECT_EQ(m->mainSideCount, 3u);
}

// The first scan after a load or start asks every slave for Init by one
// broadcast; every slave answers it, and that is no error.
TEST(EcatMasterWorker, FirstScanBroadcastsTheInitRequestOnce) {
  SmBench bench(Options(PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  bench.TakeSent();
  bench.TakeTrace();
  std::vector<std::size_t> requests;
  for (int scan = 0; scan < 2; ++scan) {
    bench.Advance(2000000);
    EXPECT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), 0u) << scan;
    std::size_t found = 0;
    for (const auto& frame : bench.TakeSent())
      for (const Sent& d : frame)
        if (d.cmd == ECAT_CMD_BWR && d.ado == 0x0120) {
          EXPECT_EQ(d.data, (std::vector<uint8_t>{0x01, 0x01})) << scan;
          ++found;
        }
    requests.push_back(found);
  }
  EXPECT_EQ(requests, (std::vector<std::size_t>{1, 0}));
  for (const std::string& line : bench.TakeTrace()) {
    EXPECT_EQ(line.find("Couldn't read/write slave memory"), std::string::npos) << line;
    EXPECT_EQ(line.find("invalid working counter"), std::string::npos) << line;
  }
}

TEST(EcatMasterWorker, ScanWaitsForItsPeriod) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1000), 0u);
  EXPECT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), ECAT_E_INVALIDTIME);
  bench.Advance(1000000000ull);
  EXPECT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), 0u);
  EXPECT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), ECAT_E_INVALIDTIME);
  EXPECT_EQ(EcatMasterSetRescanTimeout(nullptr, 1), ECAT_E_INVALIDPOINTER);
}

// Rescan period 1000 ms, worker period 100 ms: the scan, and with it the
// diagnostics (the error counters every tenth worker period), run in every
// tenth pass only.
TEST(EcatMasterWorker, ScanAndDiagnosticsRunEveryTenthPass) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(m, 100), 0u);
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1000), 0u);
  bench.Advance(1000000000ull);
  bench.TakeSent();
  std::vector<int> scans;
  std::vector<int> counterReads;
  for (int pass = 0; pass <= 20; ++pass) {
    Pass(bench);
    bool scanned = false;
    bool counted = false;
    for (const auto& frame : bench.TakeSent())
      for (const Sent& d : frame) {
        scanned = scanned || (d.cmd == ECAT_CMD_BRD && d.ado == 0x0000);
        counted = counted || (d.cmd == ECAT_CMD_APRD && d.ado == 0x0300);
      }
    if (scanned) scans.push_back(pass);
    if (counted) counterReads.push_back(pass);
    bench.Advance(100000000u);
  }
  EXPECT_EQ(scans, (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(counterReads, (std::vector<int>{0, 10, 20}));
}

// A cycle holds ECAT_MASTER_LOCK: a full pass (scan, diagnostics, AL-status
// pass) must finish without it. The master is not started, so the pass's
// sends come back at once.
TEST(EcatMasterWorker, APassNeverWaitsForTheCycleLock) {
  SmBench bench(Options(PlainEni(2), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  EcatMasterSetRescanTimeout(m, 1);
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  EcatMasterLockEnter(m->lock, ECAT_LOCK_RANK_MASTER);
  auto pass = std::async(std::launch::async, [m] { return EcatMasterProcessWorkerTasks(m); });
  const bool finished = pass.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EcatMasterLockLeave(m->lock, ECAT_LOCK_RANK_MASTER);
  EXPECT_TRUE(finished);
  EXPECT_EQ(pass.get(), 1u);
  EXPECT_EQ(m->busOnline, 1u);
}

TEST(EcatMasterWorker, CablePulledMarksEverySlaveOfflineAndSkipsTheScan) {
  SmBench bench(Options(PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  EcatMasterSetRescanTimeout(m, 1);
  bench.Advance(2000000);
  bench.Sim()->SetLink(false);
  bench.TakeSent();
  EXPECT_EQ(Pass(bench), 1u);
  EXPECT_EQ(m->diagnosticBits & 0x9u, 0x9u);
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    EXPECT_EQ(m->slaves[i]->diagnosticState & ECAT_SLAVE_DIAG_OFFLINE, ECAT_SLAVE_DIAG_OFFLINE) << i;
    EXPECT_NE(m->slaves[i]->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT, 0u) << i;
  }
  EXPECT_TRUE(bench.TakeSent().empty());  // no scan went out
  EXPECT_EQ(m->scanValid, 0u);
}

// A lost count waits 65 mailbox periods (and is tried 4 times): a short
// mailbox period keeps the test quick. That wait runs on the real clock
// while the bench steps its own, and a loaded machine can stall a thread
// for longer than 65 ms: the scan that must succeed waits with the bench's
// usual period, only the counts meant to be lost wait shortly.
TEST(EcatMasterWorker, FourthFailedCountSetsTheMasterOffline) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  EcatMasterSetRescanTimeout(m, 1);
  bench.Advance(2000000);
  ASSERT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), 0u);
  ASSERT_EQ(m->busOnline, 1u);
  __atomic_store_n(&m->mailboxPeriodUs, 1000u, __ATOMIC_RELAXED);
  bench.Segment().SetCable(0, false);
  for (int k = 0; k < 3; ++k) {
    bench.Advance(2000000);
    EXPECT_NE(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), 0u) << k;
    EXPECT_EQ(m->busOnline, 1u) << k;
  }
  bench.TakeEvents();
  bench.Advance(2000000);
  EXPECT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), 0u);
  EXPECT_EQ(m->busOnline, 0u);
  EXPECT_EQ(m->scanValid, 0u);
  EXPECT_EQ(m->diagnosticBits & 0x9u, 0x9u);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_SLAVE_COUNT), (std::vector<Event>{{ECAT_EVENT_SLAVE_COUNT, 2, 0, 0}}));
  const std::vector<std::string> trace = bench.TakeTrace();
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) {
                            return l.find("Unable to scan slaves count.") != std::string::npos;
                          }),
            4);
}

TEST(EcatMasterWorker, AlErrorIsAcknowledgedAndReportedOnce) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  bench.RefuseTransitions();
  SetAlError(bench, 1, 0x12, 0x001B);
  bench.TakeEvents();
  bench.TakeSent();
  AlPass(bench);
  const uint16_t fixed = bench.Master()->slaves[1]->fixedAddress;
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_SLAVE_AL_ERROR),
            (std::vector<Event>{{ECAT_EVENT_SLAVE_AL_ERROR, fixed, 0x001Bu | 0x12u << 16, 0}}));
  bool acknowledged = false;
  for (const auto& frame : bench.TakeSent())
    for (const Sent& d : frame)
      if (d.cmd == ECAT_CMD_APWR && d.ado == 0x0120 && d.adp == static_cast<uint16_t>(-1) && d.data.at(0) == 0x12)
        acknowledged = true;
  EXPECT_TRUE(acknowledged);
  // Still in error on the next pass: no second event; cleared: 0x40070005.
  SetAlError(bench, 1, 0x12, 0x001B);
  bench.TakeEvents();
  AlPass(bench);
  EXPECT_EQ(CountOf(bench.TakeEvents(), ECAT_EVENT_SLAVE_AL_ERROR), 0u);
  SetAlError(bench, 1, 0x02, 0);
  AlPass(bench);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_SLAVE_AL_ERROR_CLEARED),
            (std::vector<Event>{{ECAT_EVENT_SLAVE_AL_ERROR_CLEARED, fixed, 0x02u << 16, 0}}));
}

// A link query that fails is no lost link: the scan goes on.
TEST(EcatMasterWorker, AFailedLinkQueryCountsAsLinked) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  m->driver->GetLinkState = [](void*, uint8_t* up) -> uint32_t {
    *up = 0;
    return ECAT_E_INVALIDARG;
  };
  EXPECT_EQ(EcatMasterUpdateLinkState(m), 1u);
  EcatMasterSetRescanTimeout(m, 1);
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  Pass(bench);
  EXPECT_EQ(m->busOnline, 1u);
  EXPECT_EQ(m->diagnosticBits & ECAT_MASTER_DIAG_NO_BUS, 0u);
}

// Brings the master to state, then keeps every slave where the bus puts it.
void ReachAndFreeze(SmBench& bench, uint8_t state) {
  ASSERT_EQ(EcatMasterSetRequestState(bench.Master(), state), 0u);
  bench.PassesUntil(state, 80);
  ASSERT_EQ(bench.Master()->state, state);
  bench.RefuseTransitions();
}

// A slave that does not answer the AL status read was read as the master's
// state: healthy, its error cleared. It keeps what it had and is offline
// until it answers again.
TEST(EcatMasterWorker, SilentSlaveKeepsItsStateAndIsMarkedOffline) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ReachAndFreeze(bench, ECAT_STATE_PREOP);
  SetAlError(bench, 1, 0x12, 0x001B);
  AlPass(bench);
  EcatSlave* slave = m->slaves[1];
  ASSERT_EQ(slave->alState, 0x12u);
  __atomic_store_n(&slave->diagnosticChanged, uint8_t{0}, __ATOMIC_RELEASE);  // a client read them
  bench.Segment().SetPowered(1, false);
  bench.TakeEvents();
  AlPass(bench);
  EXPECT_EQ(slave->alState, 0x12u);
  EXPECT_EQ(CountOf(bench.TakeEvents(), ECAT_EVENT_SLAVE_AL_ERROR_CLEARED), 0u);
  EXPECT_EQ(slave->diagnosticState, ECAT_SLAVE_DIAG_OFFLINE);
  EXPECT_NE(slave->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT, 0u);
  EXPECT_EQ(m->slaves[0]->alState, ECAT_STATE_PREOP);
  // Powered again it answers in Init (the simulation keeps the register, so
  // the test writes it): the normal path takes it from there.
  bench.Segment().SetPowered(1, true);
  SetAlError(bench, 1, 0x01, 0);
  AlPass(bench);
  EXPECT_EQ(slave->alState, ECAT_STATE_INIT);
  EXPECT_EQ(slave->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT, 0u);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_SLAVE_AL_ERROR_CLEARED),
            (std::vector<Event>{{ECAT_EVENT_SLAVE_AL_ERROR_CLEARED, slave->fixedAddress, 0x01u << 16, 0}}));
}

// A powered-off slave of a master in Op read as Op and held the master
// there, though the slave that answers had dropped to Safe-Op.
TEST(EcatMasterWorker, SilentSlaveIsLeftOutOfTheMasterState) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ReachAndFreeze(bench, ECAT_STATE_OP);
  SetAlError(bench, 0, ECAT_STATE_SAFEOP, 0);
  bench.Segment().SetPowered(1, false);
  AlPass(bench);
  EXPECT_EQ(m->slaves[0]->alState, ECAT_STATE_SAFEOP);
  EXPECT_EQ(m->state, ECAT_STATE_SAFEOP);
}

// Past Init a slave's SII is not read, so every forced identification in Op
// reported the slaves' identities as zeros. The slave that still holds the
// station address the master gave it keeps the identity read in Init; one
// with another address at that place is not taken for it. Four lost counts
// put the bus offline: the slaves that come back in Op keep their identities
// too (they were zeros for good until the slaves went back to Init).
TEST(EcatMasterWorker, IdentificationInOpKeepsTheIdentitiesReadInInit) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ReachAndFreeze(bench, ECAT_STATE_OP);
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  const uint16_t all[2] = {0, 1};
  auto identify = [&] {
    EcatMasterRescanRequest(m);
    bench.Advance(2000000);
    EXPECT_EQ(bench.Run([&] { return EcatMasterScanActiveSlaves(m); }), 0u);
    ECAT_SLAVE_DIAGNOSTIC_INFO records[2];
    EXPECT_EQ(EcatMasterGetDiagnostics(m, nullptr, 2, all, records), 0u);
    return std::vector<uint32_t>{records[0].vendorId, records[0].productCode, records[1].vendorId,
                                 records[1].productCode};
  };
  const std::vector<uint32_t> configured = {m->slaves[0]->vendorId, m->slaves[0]->productCode,
                                            m->slaves[1]->vendorId, m->slaves[1]->productCode};
  ASSERT_NE(configured[0], 0u);
  // The first scan after the start asks the slaves for Init and reads them
  // there; then they answer in Op.
  EXPECT_EQ(identify(), configured);
  for (std::size_t slave = 0; slave < 2; ++slave) SetAlError(bench, slave, ECAT_STATE_OP, 0);
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(identify(), configured) << pass;
  // The lost counts wait shortly on the real clock (as in the offline test).
  const uint32_t period = __atomic_load_n(&m->mailboxPeriodUs, __ATOMIC_RELAXED);
  __atomic_store_n(&m->mailboxPeriodUs, 1000u, __ATOMIC_RELAXED);
  bench.Segment().SetCable(0, false);
  for (int k = 0; k < 4; ++k) {
    bench.Advance(2000000);
    bench.Run([&] { return EcatMasterScanActiveSlaves(m); });
  }
  ASSERT_EQ(m->scanValid, 0u) << "offline";
  bench.Segment().SetCable(0, true);
  __atomic_store_n(&m->mailboxPeriodUs, period, __ATOMIC_RELAXED);
  EXPECT_EQ(identify(), configured) << "back from offline";
  EXPECT_EQ(m->busOnline, 1u);
  const uint8_t other[2] = {0x34, 0x12};
  bench.Segment().Write(1, 0x0010, other);
  EXPECT_EQ(identify(), (std::vector<uint32_t>{configured[0], configured[1], 0, 0}));
}

TEST(EcatMasterWorker, BusStatusReportsChangesOnly) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(m->busStatus, 1u);  // the start makes the first check report
  struct Case {
    const char* text;
    uint16_t slave;
    uint16_t position;
    uint8_t requested;
    uint32_t event;
    uint32_t bits;
  };
  const Case cases[] = {
      {"all in their state", 0, 0, 0, ECAT_EVENT_BUS_STATUS_OK, 0},
      {"one missing", 1, ECAT_SLAVE_NOT_PLACED, 0, ECAT_EVENT_BUS_STATUS_ERROR, ECAT_BUS_STATUS_MISSING},
      {"one in the wrong state", 1, 1, ECAT_STATE_OP, ECAT_EVENT_BUS_STATUS_ERROR, ECAT_BUS_STATUS_STATE},
      {"unchanged", 1, 1, ECAT_STATE_OP, 0, ECAT_BUS_STATUS_STATE},
  };
  m->requestedState = ECAT_STATE_INIT;
  for (const Case& c : cases) {
    m->slaves[c.slave]->activePosition = c.position;
    m->slaves[c.slave]->requestedState = c.requested;
    const uint32_t old = m->busStatus;
    bench.TakeEvents();
    EXPECT_EQ(EcatMasterCheckBusStatus(m), 0u) << c.text;
    EXPECT_EQ(m->busStatus, c.bits) << c.text;
    const std::vector<Event> events = bench.TakeEvents();
    if (c.event == 0) {
      EXPECT_TRUE(events.empty()) << c.text;
    } else {
      EXPECT_EQ(events, (std::vector<Event>{{c.event, c.bits, old, 0}})) << c.text;
    }
  }
}

TEST(EcatMasterWorker, NetworkStateCountsAnewWhileStopped) {
  SmBench bench(Options(PlainEni(3), false));
  ASSERT_TRUE(bench.Ready());
  uint16_t state = 7;
  uint16_t main = 0;
  uint16_t redundant = 7;
  EXPECT_EQ(bench.Run([&] { return EcatMasterGetNetworkState(bench.Master(), &state, &main, &redundant); }), 0u);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(main, 3u);
  EXPECT_EQ(redundant, 0u);
  EXPECT_EQ(EcatMasterGetNetworkState(nullptr, &state, &main, &redundant), ECAT_E_INVALIDPOINTER);
}

// The driver's counters as the test sets them, behind the bench's table.
struct FakeCounters {
  static inline tagEcatDriverStatistics values{};
  static inline int resets = 0;
  static inline bool opened = true;
  static uint32_t Get(void*, tagEcatDriverStatistics* out) {
    *out = values;
    return 0;
  }
  static uint32_t Reset(void*) {
    ++resets;
    return 0;
  }
  static uint32_t IsOpened(void*, uint8_t* open) {
    *open = opened ? 1 : 0;
    return 0;
  }
};

// Statistics once a second on the master's clock. The link is down, so a
// pass sends nothing and runs on the test's thread.
TEST(EcatMasterWorker, StatisticsUpdateOnceASecond) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  m->driver->GetStatistics = &FakeCounters::Get;
  m->driver->ResetStatistics = &FakeCounters::Reset;
  bench.Sim()->SetLink(false);
  FakeCounters::resets = 0;
  ASSERT_EQ(EcatMasterResetStatistics(m), 0u);
  EXPECT_EQ(FakeCounters::resets, 1);
  struct Case {
    const char* text;
    uint64_t advanceMs;
    uint32_t frames;
    uint32_t bytes;
    uint32_t framesPerSecond;
    uint32_t bytesPerSecond;
  };
  const Case cases[] = {
      {"first second: no frame rate without a previous count", 1000, 100, 10000, 0, 10000},
      {"half a second: nothing changes", 500, 600, 30000, 0, 10000},
      {"the second is full", 500, 600, 30000, 500, 20000},
      {"two seconds", 2000, 1600, 70000, 500, 20000},
      {"counters went backwards: the byte rate stays", 1000, 10, 5, 0, 20000},
  };
  for (const Case& c : cases) {
    FakeCounters::values = {};
    FakeCounters::values.framesSent = c.frames;
    FakeCounters::values.bytesSent = c.bytes;
    bench.Advance(c.advanceMs * 1000000u);
    EXPECT_EQ(EcatMasterProcessWorkerTasks(m), 1u) << c.text;
    tagEcatStatistics r{};
    ASSERT_EQ(EcatMasterGetStatistics(m, &r), 0u) << c.text;
    EXPECT_EQ(r.driver.reserved0, c.framesPerSecond) << c.text;
    EXPECT_EQ(r.bytesPerSecond, c.bytesPerSecond) << c.text;
  }
  // A reset zeroes the block and restarts the interval.
  ASSERT_EQ(EcatMasterResetStatistics(m), 0u);
  tagEcatStatistics r{};
  ASSERT_EQ(EcatMasterGetStatistics(m, &r), 0u);
  EXPECT_EQ(r.driver.framesSent, 0u);
  EXPECT_EQ(r.bytesPerSecond, 0u);
  EXPECT_EQ(r.answerDelayUs, 0u);
  for (uint32_t counter : r.traceCounters) EXPECT_EQ(counter, 0u);
  FakeCounters::values.bytesSent = 999;
  bench.Advance(999000000u);
  EcatMasterProcessWorkerTasks(m);
  ASSERT_EQ(EcatMasterGetStatistics(m, &r), 0u);
  EXPECT_EQ(r.bytesPerSecond, 0u);
  // Not connected, or no record.
  m->driver->IsOpened = &FakeCounters::IsOpened;
  FakeCounters::opened = false;
  EXPECT_EQ(EcatMasterGetStatistics(m, &r), ECAT_E_NOTCONNECTED);
  EXPECT_EQ(EcatMasterResetStatistics(m), ECAT_E_NOTCONNECTED);
  FakeCounters::opened = true;
  EXPECT_EQ(EcatMasterGetStatistics(m, nullptr), ECAT_E_INVALIDPOINTER);
}

// Identification that never matches: the bus is there but is not the
// configured one.
const EcatIdentificationHooks* Mismatch() {
  static const EcatIdentificationHooks hooks = [] {
    EcatIdentificationHooks h = kEcatIdentificationExplicitHooks;
    h.validateActiveSlaves = [](EcatMaster*, uint16_t* count) -> uint32_t {
      *count = 0;
      return 0;
    };
    return h;
  }();
  return &hooks;
}

// "WrongConfigState" holds the master in Pre-Op from the fourth pass over a
// bus that does not match; when it matches again the client's request is
// back (the last one made meanwhile, if any).
TEST(EcatMasterWorker, FallbackStateHoldsWhileTheBusDoesNotMatch) {
  struct Case {
    const char* text;
    uint8_t meanwhile;  // the client's request during the fallback, 0 none
    uint8_t restored;
    bool stop;          // the worker stops during the fallback
  };
  const Case cases[] = {
      {"the request before the fallback comes back", 0, ECAT_STATE_OP, false},
      {"a request during the fallback replaces it", ECAT_STATE_SAFEOP, ECAT_STATE_SAFEOP, false},
      {"the worker's stop ends the fallback", 0, ECAT_STATE_OP, true},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(PlainEni(2)));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    bench.Params().wrongConfigState = ECAT_STATE_PREOP;
    ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_OP), 0u);
    bench.PassesUntil(ECAT_STATE_OP, 80);
    ASSERT_EQ(m->state, ECAT_STATE_OP) << c.text;
    ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
    bench.Hooks().identification = Mismatch();
    EcatMasterRescanRequest(m);
    for (int pass = 1; pass <= 3; ++pass) {
      bench.Advance(2000000);
      Pass(bench);
      EXPECT_EQ(m->busOnline, 0u) << c.text << pass;
      EXPECT_EQ(m->requestedState, ECAT_STATE_OP) << c.text << pass;
    }
    bench.Advance(2000000);
    Pass(bench);
    EXPECT_EQ(m->requestedState, ECAT_STATE_PREOP) << c.text;
    if (c.meanwhile != 0) {
      ASSERT_EQ(EcatMasterSetRequestState(m, c.meanwhile), 0u);
      EXPECT_EQ(m->requestedState, ECAT_STATE_PREOP) << c.text;  // the fallback still holds
    }
    bench.Advance(2000000);
    Pass(bench);
    EXPECT_EQ(m->requestedState, ECAT_STATE_PREOP) << c.text;
    if (c.stop) {
      // Stopped, the worker cannot end the fallback: its stop hook does
      // (the bench's master runs the test's worker, so the test calls it).
      EcatMasterRuntimeHooksOfBuild()->workerStopped(m);
      EXPECT_EQ(m->requestedState, c.restored) << c.text;
      ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_SAFEOP), 0u) << c.text;
      EXPECT_EQ(m->requestedState, ECAT_STATE_SAFEOP) << c.text;
      continue;
    }
    bench.Hooks().identification = &kEcatIdentificationExplicitHooks;
    bench.Advance(2000000);
    Pass(bench);
    EXPECT_EQ(m->busOnline, 1u) << c.text;
    EXPECT_EQ(m->requestedState, c.restored) << c.text;
    EXPECT_EQ(m->slaves[1]->requestedState, c.restored) << c.text;
  }
}

// Default inputs after a pass: in Pre-Op every cyclic command's once its
// error limit is reached (one more pass each), above it at once those of a
// command whose owner is not in one of its states. The master is not
// started: the bus keeps the slaves where the test puts them.
TEST(EcatMasterWorker, DefaultInputsAfterThePass) {
  struct Case {
    const char* text;
    uint8_t busState;
    int firstPass;  // the pass after which the defaults are in the image
  };
  const Case cases[] = {
      {"Pre-Op: every command, after its error limit", ECAT_STATE_PREOP, 4},
      {"Op: the command of an owner not in its state, at once", ECAT_STATE_OP, 1},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(PlainEni(2), false));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    bench.RefuseTransitions();
    EcatMasterSetRescanTimeout(m, 1);
    // The ENI's one cyclic command reads into input bytes 0-1; its owner is
    // the second slave, in Pre-Op.
    ASSERT_GE(m->frameCount, 1u) << c.text;
    EcatCommand* command = m->frames[0]->container->commands[0];
    command->cyclic.inlineInputDefault[0] = 0xAA;
    command->cyclic.inlineInputDefault[1] = 0xBB;
    command->cyclic.inputDefault = command->cyclic.inlineInputDefault;
    command->cyclic.inputDefaultLength = 2;
    bench.PlaceBusIn(c.busState);
    int applied = 0;
    for (int pass = 1; pass <= 5 && applied == 0; ++pass) {
      bench.Advance(2000000);
      EcatMasterRescanRequest(m);
      EXPECT_EQ(EcatMasterProcessWorkerTasks(m), 1u) << c.text;
      const uint8_t* inputs = m->processImage->receiveInputs;
      if (inputs[0] == 0xAA && inputs[1] == 0xBB) applied = pass;
    }
    EXPECT_EQ(m->state, c.busState) << c.text;
    EXPECT_EQ(applied, c.firstPass) << c.text;
  }
}

}  // namespace
