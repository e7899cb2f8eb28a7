// The DC block in a master running against the simulated segment in step
// mode: the ENI chooses SLAVE mode, the update command's answers carry the
// reference clock (drifting, 64 or 32 bits wide), and the block's 64-bit DC
// time follows it across the 32-bit wrap.
#include <gtest/gtest.h>

#include <string>

#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::RunBench;

constexpr uint64_t kMs = 1000000u;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to, bool firstOnly = false) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    if (firstOnly) return;
  }
}

// The three-slave ENI with an ARMW on the first slave's system time heading
// the first frame.
std::string DcEni() {
  std::string eni = ecat_test::ThreeSlaveEni();
  ReplaceAll(eni, "<Frame>\n",
             "<Frame>\n<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Comment>DC</Comment>"
             "<Cmd>13</Cmd><Adp>0</Adp><Ado>#x910</Ado><DataLength>8</DataLength><Cnt>3</Cnt></Cmd>\n",
             true);
  return eni;
}

TEST(DcOnTheSegment, DcTimeFollowsTheDriftingReference) {
  struct Case {
    const char* text;
    bool dc32;
    double driftPpm;
    uint64_t startNs;
  };
  const Case cases[] = {
      {"64-bit reference, 50 ppm", false, 50.0, 1000 * kMs},
      {"32-bit reference 10 ms before its wrap", true, 50.0, 0xFFFFFFFFull - 10 * kMs},
  };
  for (const Case& c : cases) {
    BenchOptions options;
    options.eni = DcEni();
    options.describe = [&c](std::vector<ecatsim::SlaveDescription>& slaves) {
      for (auto& slave : slaves) {
        slave.dc64 = !c.dc32;
        slave.dc32 = c.dc32;
      }
      slaves[0].driftPpm = c.driftPpm;
      slaves[0].dcStartNs = c.startNs;
    };
    RunBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    EcatDCSync* dc = master->dc;
    ASSERT_NE(dc, nullptr) << c.text;
    // The bench's loader keeps only the slaves' addresses and stops before
    // the post-initialisation: every slave has a clock, the first is the
    // reference.
    for (uint16_t i = 0; i < master->slaveCount; ++i) master->slaves[i]->flags |= DESC_SLAVE_DC;
    master->slaves[0]->dcReferenceClock = 1;
    ASSERT_EQ(EcatDCSyncHookPostInit(dc), 0u) << c.text;
    ASSERT_EQ(dc->mode, ECAT_DC_MODE_SLAVE) << c.text;
    bench.Params().skipMasterSynchronization = 1;  // the host clock stays as it is
    ASSERT_EQ(EcatMasterSetExternalCycleTime(master, 0, kMs), 0u) << c.text;
    ASSERT_EQ(EcatMasterStart(master, 0, 1000), 0u) << c.text;
    ASSERT_EQ(EcatDCSyncGetDCCycleTime(dc), kMs) << c.text;
    bench.SetState(ECAT_STATE_OP);
    uint64_t reference = 0;
    ASSERT_EQ(bench.Segment().SystemTimeAt(0, bench.Segment().Now(), &reference), ecatsim::SimStatus::Ok);
    EcatDCSyncRestartTracking(dc, reference);
    uint64_t previous = reference;
    uint64_t lastQuery = 0;
    for (int cycle = 1; cycle <= 30; ++cycle) {
      bench.Segment().Advance(kMs);
      ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text << " cycle " << cycle;
      uint64_t truth = 0;
      ASSERT_EQ(bench.Segment().SystemTimeAt(0, bench.Segment().Now(), &truth), ecatsim::SimStatus::Ok);
      const uint64_t tracked = dc->dcTime;
      EXPECT_GT(tracked, previous) << c.text << " cycle " << cycle;
      const uint64_t seen = c.dc32 ? (tracked & 0xFFFFFFFFu) : tracked;
      const uint64_t apart = seen > truth ? seen - truth : truth - seen;
      EXPECT_LT(apart, kMs) << c.text << " cycle " << cycle;
      uint64_t query = 0;
      ASSERT_EQ(EcatDCSyncGetDCTime(dc, &query), 0u) << c.text;
      EXPECT_GE(query, lastQuery) << c.text;
      EXPECT_LT(query - tracked, kMs) << c.text;
      lastQuery = query;
      previous = tracked;
    }
    if (c.dc32) {
      EXPECT_GT(previous, 0xFFFFFFFFull) << c.text;  // past the wrap, no step back
    }
    int64_t deviation = 0;
    EXPECT_EQ(EcatDCSyncGetError(dc, &deviation), 0u) << c.text;
    EXPECT_EQ(EcatMasterStop(master), 0u) << c.text;
  }
}

}  // namespace
