// The topology line: scan inputs written by hand into a loaded master's scan
// records (two updates each, the events of the second compared), and once on
// the simulated segment through the worker's scans with a slave taken out
// and put back.
#include "src_impl/ecattopology/ecattopology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ecat_segment_sim/faults.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Event;
using ecat_sm_test::Options;
using ecat_sm_test::SmBench;

constexpr uint32_t kVendor = 2;
// Vendor and product of the simulated slave k (the fixture's ENI).
uint32_t Product(uint16_t k) { return 100u + k; }

bool TopologyEvent(const Event& e) {
  switch (e.code) {
    case ECAT_EVENT_TOPOLOGY_SLAVE_MISSING:
    case ECAT_EVENT_TOPOLOGY_SLAVE_FOUND:
    case ECAT_EVENT_TOPOLOGY_LINK_LOST:
    case ECAT_EVENT_TOPOLOGY_LINK_UP:
    case ECAT_EVENT_TOPOLOGY_STATUS_ERROR:
    case ECAT_EVENT_TOPOLOGY_STATUS_WARNING:
    case ECAT_EVENT_TOPOLOGY_STATUS_OK: return true;
    default: return false;
  }
}

std::vector<Event> TopologyEvents(SmBench& bench) {
  std::vector<Event> events = bench.TakeEvents();
  std::erase_if(events, [](const Event& e) { return !TopologyEvent(e); });
  return events;
}

// What one scan found: a position per entry of dl; slave[p] is the
// configured slave placed there (-1 nobody).
struct Bus {
  std::vector<int> slave;
  std::vector<uint16_t> dl;
  uint16_t network = 0;
  uint32_t diagnostic = 0;
};

// Three configured slaves; those not placed are offline.
void Apply(EcatMaster* m, const Bus& bus) {
  ASSERT_EQ(EcatMasterScanResize(m, static_cast<uint16_t>(bus.dl.size())), 0u);
  for (uint16_t k = 0; k < m->slaveCount; ++k) EcatSlaveUpdateOnlineState(m->slaves[k], 0);
  for (uint16_t p = 0; p < bus.dl.size(); ++p) {
    EcatScanRecord& r = m->scanRecords[p];
    r = EcatScanRecord{};
    r.flags = ECAT_SCAN_DL_STATUS | ECAT_SCAN_SII_IDENTITY;
    r.dlStatus = bus.dl[p];
    r.vendorId = kVendor;
    r.productCode = 900u + p;  // what the SII said, whoever was placed
    r.slaveIndex = ECAT_SCAN_NO_SLAVE;
    if (bus.slave[p] >= 0) {
      r.taken = 1;
      r.slaveIndex = static_cast<uint16_t>(bus.slave[p]);
      EcatSlaveUpdateOnlineState(m->slaves[bus.slave[p]], 1);
    }
  }
  m->networkState = bus.network;
  m->diagnosticBits = bus.diagnostic;
  m->mainSideCount = m->previousMainCount = 0;
  m->redundantSideCount = m->previousRedundantCount = 0;
}

TEST(TopologyLine, ScanInputs) {
  const Bus full{{0, 1, 2}, {0x0001, 0x0001, 0x0000}};
  struct Case {
    const char* text;
    std::vector<Bus> before;  // updates whose events are not looked at
    Bus bus;
    uint16_t hotPlugGroupOfLast;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"the first update reports every position and its link",
       {},
       full,
       0,
       {{ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1001u << 16 | 0, kVendor, 900},
        {ECAT_EVENT_TOPOLOGY_LINK_UP, 0, 0, 0},
        {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1002u << 16 | 1, kVendor, 901},
        {ECAT_EVENT_TOPOLOGY_LINK_UP, 1, 0, 0},
        {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1003u << 16 | 2, kVendor, 902},
        {ECAT_EVENT_TOPOLOGY_LINK_LOST, 2, 0, 0}}},
      {"an identical bus raises nothing", {full}, full, 0, {}},
      {"a slave unplugged at the end: only the line status",
       {full},
       {{0, 1}, {0x0001, 0x0001}},
       0,
       {{ECAT_EVENT_TOPOLOGY_STATUS_ERROR, 0, 0, ECAT_TOPOLOGY_SLAVE_MISSING}}},
      {"a hot-plug slave unplugged at the end",
       {full},
       {{0, 1}, {0x0001, 0x0001}},
       1,
       {{ECAT_EVENT_TOPOLOGY_STATUS_WARNING, 0, 0, ECAT_TOPOLOGY_HOTPLUG_MISSING}}},
      {"back to a full bus: the status clears and the position reappears",
       {full, {{0, 1}, {0x0001, 0x0001}}},
       full,
       0,
       {{ECAT_EVENT_TOPOLOGY_STATUS_OK, 0, 0, 0},
        {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1003u << 16 | 2, kVendor, 902},
        {ECAT_EVENT_TOPOLOGY_LINK_LOST, 2, 0, 0}}},
      {"an unknown slave in the middle: missing there, the rest shifted",
       {full},
       {{0, -1, 1, 2}, {0x0001, 0x0001, 0x0001, 0x0000}},
       0,
       {{ECAT_EVENT_TOPOLOGY_SLAVE_MISSING, 1, kVendor, 901},
        {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1002u << 16 | 2, kVendor, 902},
        {ECAT_EVENT_TOPOLOGY_LINK_UP, 2, 0, 0},
        {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1003u << 16 | 3, kVendor, 903},
        {ECAT_EVENT_TOPOLOGY_LINK_LOST, 3, 0, 0}}},
      {"a link lost and one regained",
       {full},
       {{0, 1, 2}, {0x0000, 0x0001, 0x0001}},
       0,
       {{ECAT_EVENT_TOPOLOGY_LINK_LOST, 0, 0, 0}, {ECAT_EVENT_TOPOLOGY_LINK_UP, 2, 0, 0}}},
      {"another DL bit alone raises no link event", {full}, {{0, 1, 2}, {0x0011, 0x0001, 0x0000}}, 0, {}},
      {"network state 2: redundancy active and broken",
       {full},
       {{0, 1, 2}, {0x0001, 0x0001, 0x0000}, 2},
       0,
       {{ECAT_EVENT_TOPOLOGY_STATUS_WARNING, 0, 0, 0x3}}},
      {"network state 1: redundancy active",
       {full},
       {{0, 1, 2}, {0x0001, 0x0001, 0x0000}, 0x101},
       0,
       {{ECAT_EVENT_TOPOLOGY_STATUS_WARNING, 0, 0, 0x2}}},
      {"master diagnostic bit 0x8",
       {full},
       {{0, 1, 2}, {0x0001, 0x0001, 0x0000}, 0, 0x8},
       0,
       {{ECAT_EVENT_TOPOLOGY_STATUS_ERROR, 0, 0, ECAT_TOPOLOGY_MASTER_DIAGNOSTIC}}},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(ecat_sm_test::PlainEni(3), false));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    m->slaves[2]->hotPlugGroup = c.hotPlugGroupOfLast;
    EcatTopologyLine* line = nullptr;
    ASSERT_EQ(EcatTopologyLineCreate(m, &line), 0u);
    for (const Bus& b : c.before) {
      Apply(m, b);
      ASSERT_EQ(EcatTopologyLineUpdate(m, line), 0u) << c.text;
    }
    bench.TakeEvents();
    Apply(m, c.bus);
    ASSERT_EQ(EcatTopologyLineUpdate(m, line), 0u) << c.text;
    EXPECT_EQ(TopologyEvents(bench), c.events) << c.text;
    // What was compared is what is stored now: the same bus again is quiet.
    ASSERT_EQ(EcatTopologyLineUpdate(m, line), 0u) << c.text;
    EXPECT_EQ(TopologyEvents(bench), std::vector<Event>{}) << c.text;
    EcatTopologyLineDestroy(line);
  }
}

// The slaves' cached DL status follows the scan; without an event handler
// nothing is raised, but the line is still stored.
TEST(TopologyLine, DlStatusCacheAndNoHandler) {
  SmBench bench(Options(ecat_sm_test::PlainEni(3), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  EcatTopologyLine* line = nullptr;
  ASSERT_EQ(EcatTopologyLineCreate(m, &line), 0u);
  Apply(m, Bus{{2, 1, 0}, {0x0201, 0x0301, 0x0401}});
  EcatObject* object = m->object;
  m->object = nullptr;
  bench.TakeEvents();
  ASSERT_EQ(EcatTopologyLineUpdate(m, line), 0u);
  m->object = object;
  EXPECT_EQ(TopologyEvents(bench), std::vector<Event>{});
  EXPECT_EQ(line->count, 3u);
  EXPECT_EQ(line->addresses[0], 0x1003u);
  uint16_t dl = 0;
  ASSERT_EQ(EcatSlaveGetDLStatus(m->slaves[0], &dl), 1u);
  EXPECT_EQ(dl, 0x0401u);
  EcatTopologyLineDestroy(line);
}

// The last slave taken out of the simulated line and put back, through the
// worker's scans: the line status goes to "missing" and back, and its
// position is reported when it returns.
TEST(TopologyLine, SlaveRemovedAndReaddedOnTheSegment) {
  SmBench bench(Options(ecat_sm_test::PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  auto scan = [&] {
    bench.Advance(2000000);
    EcatMasterRescanRequest(m);
    bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
    return TopologyEvents(bench);
  };
  const std::vector<Event> first = scan();
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const Event& e) { return e.code == ECAT_EVENT_TOPOLOGY_SLAVE_FOUND; }),
            3);
  EXPECT_EQ(scan(), std::vector<Event>{});
  ecatsim::FaultRule rule;
  rule.kind = ecatsim::FaultKind::Removed;
  rule.from = bench.Sim()->FramesSent();
  rule.times = ecatsim::kAlways;
  rule.slave = 2;
  ASSERT_EQ(bench.Sim()->AddFault(rule), ecatsim::SimStatus::Ok);
  const std::vector<Event> removed = scan();
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.front().code, ECAT_EVENT_TOPOLOGY_STATUS_ERROR);
  EXPECT_EQ(removed.front().a3 & ECAT_TOPOLOGY_SLAVE_MISSING, ECAT_TOPOLOGY_SLAVE_MISSING);
  // The bus no longer matches, so nobody is placed and the two positions
  // left are reported; the vanished one is not.
  EXPECT_EQ(std::count_if(removed.begin(), removed.end(),
                          [](const Event& e) { return e.code == ECAT_EVENT_TOPOLOGY_SLAVE_MISSING; }),
            2);
  EXPECT_EQ(std::count_if(removed.begin() + 1, removed.end(), [](const Event& e) { return (e.a1 & 0xFFFF) == 2; }),
            0);
  // Put back.
  bench.Sim()->ClearFaults();
  const std::vector<Event> back = scan();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.front().code, ECAT_EVENT_TOPOLOGY_STATUS_OK);
  EXPECT_NE(std::find(back.begin(), back.end(), Event{ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0x1003u << 16 | 2, kVendor,
                                                       Product(2)}),
            back.end());
}

}  // namespace
