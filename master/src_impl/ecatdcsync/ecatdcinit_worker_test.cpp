// Distributed clocks through the worker's passes, in every feature set: an
// ENI with DC slaves and a cyclic DC datagram loads and runs to Operational;
// where the build has clocks the passes latch the receive times, measure the
// delays and synchronise; the reduced build never writes 0x0900 and has no
// DC time (0x8004).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src_impl/ecatdcsync/ecatdcsync.h"  // the block's fields only: the reduced build has no functions
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_send_tap.h"

namespace {

using ecat_sm_test::BenchOptions;
using ecat_sm_test::SmBench;

void Replace(std::string& text, const std::string& from, const std::string& to, bool all) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    if (!all) return;
  }
}

// Plain slaves, all with clocks, the first the reference; the master's DC
// type 1 and an ARMW on the system time heading the cyclic frame. A slave's
// "DC" marks the clock only through its own text: its children alone leave
// the slave without one.
std::string DcEni(std::size_t slaves) {
  std::string eni = ecat_sm_test::PlainEni(slaves);
  Replace(eni, "<MaxFrameSize>1514</MaxFrameSize>", "<DC><Type>1</Type></DC><MaxFrameSize>1514</MaxFrameSize>", false);
  Replace(eni, "</ProductCode></Info>", "</ProductCode></Info><DC>\n<ReferenceClock>0</ReferenceClock>1</DC>", true);
  Replace(eni, "<ReferenceClock>0</ReferenceClock>", "<ReferenceClock>1</ReferenceClock>", false);
  Replace(eni, "<Cyclic><Frame>",
          "<Cyclic><Frame><Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Cmd>13</Cmd><Adp>0</Adp>"
          "<Ado>#x910</Ado><DataLength>8</DataLength></Cmd>",
          false);
  return eni;
}

BenchOptions DcOptions() {
  BenchOptions options = ecat_sm_test::Options(DcEni(3), false);
  options.configure = [](EcatIniParams& params) { params.skipMasterSynchronization = 1; };
  return options;
}

// Started with a 1 ms cycle, the cycles driven by the test.
uint32_t StartMaster(EcatMaster* m) {
  const uint32_t code = EcatMasterSetExternalCycleTime(m, 0, 1000000);
  return code != 0 ? code : EcatMasterStart(m, 0, 20000);
}

bool HasClocks() { return EcatMasterDcHooksOfBuild() != &kEcatDcNullHooks; }

TEST(DcThroughTheWorker, LatchAndSynchronisationOnlyWhereTheBuildHasClocks) {
  SmBench bench(DcOptions());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(StartMaster(m), 0u);
  const bool clocks = HasClocks();
  if (clocks) {
    ASSERT_NE(m->dc, nullptr);
    std::string lines;
    for (const std::string& line : bench.TakeTrace()) lines += line + "\n";
    ASSERT_EQ(m->dc->mode, ECAT_DC_MODE_SLAVE) << lines;
    m->dc->compensationFrames = 20;  // each waits for a cycle here
  } else {
    EXPECT_EQ(m->dc, nullptr);
  }
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_OP), 0u);
  bool latched = false;
  for (int pass = 0; pass < 60 && m->state != ECAT_STATE_OP; ++pass) {
    bench.Advance(2000000);
    bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
    for (const auto& frame : bench.TakeSent())
      for (const ecat_sm_test::Sent& d : frame) latched = latched || (d.cmd == 8 && d.ado == 0x0900);
  }
  EXPECT_EQ(m->state, ECAT_STATE_OP);
  EXPECT_EQ(latched, clocks);
  uint64_t time = 0;
  if (clocks) {
    EXPECT_EQ(m->dc->delaysMeasured, 1u);
    EXPECT_EQ(m->dc->synchronised, 1u);
    EXPECT_EQ(m->hooks->dc->getDcTime(m->dc, &time), 0u);
  } else {
    EXPECT_EQ(m->hooks->dc->getDcTime(m->dc, &time), ECAT_E_NOTIMPL);
  }
}

// The drift compensation's frames (priority 127) queue behind the cyclic
// frames (253-255): in every cycle of the burst the cyclic frame goes out
// first, and no cycle goes without it.
struct FramesPerCycle {
  EcatMaster* master;
  std::mutex mutex;
  std::map<uint32_t, std::string> kinds;  // by cycle counter: 'C' cyclic, 'D' compensation, 'o' other
  ecat_test::SendTap tap;

  explicit FramesPerCycle(EcatMaster* m)
      : master(m), tap(m, [this](const std::vector<ecat_test::WireDatagram>& datagrams) {
          char kind = 'o';
          if (!datagrams.empty() && datagrams[0].index < ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX) kind = 'C';
          else if (datagrams.size() == 1 && datagrams[0].cmd == 13 && datagrams[0].ado == 0x0910) kind = 'D';
          std::lock_guard<std::mutex> guard(mutex);
          kinds[__atomic_load_n(&master->cycleCounter, __ATOMIC_ACQUIRE)] += kind;
        }) {}
};

TEST(DcThroughTheWorker, CompensationFramesNeverDelayTheCyclicFrame) {
  if (!HasClocks()) GTEST_SKIP() << "no clocks in this build";
  SmBench bench(DcOptions());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  FramesPerCycle frames(m);
  ASSERT_EQ(StartMaster(m), 0u);
  m->dc->compensationFrames = 40;
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_OP), 0u);
  for (int pass = 0; pass < 60 && m->state != ECAT_STATE_OP; ++pass) {
    bench.Advance(2000000);
    bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
  }
  ASSERT_EQ(m->dc->synchronised, 1u);
  EcatMasterStop(m);
  std::lock_guard<std::mutex> guard(frames.mutex);
  uint32_t compensation = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  for (const auto& [cycle, kinds] : frames.kinds) {
    const auto count = static_cast<uint32_t>(std::count(kinds.begin(), kinds.end(), 'D'));
    if (count == 0) continue;
    if (compensation == 0) first = cycle;
    last = cycle;
    compensation += count;
    EXPECT_EQ(kinds.front(), 'C') << "cycle " << cycle << ": " << kinds;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'C'), 1) << "cycle " << cycle << ": " << kinds;
  }
  EXPECT_EQ(compensation, 40u);
  for (uint32_t cycle = first; cycle <= last; ++cycle) {
    const auto at = frames.kinds.find(cycle);
    EXPECT_TRUE(at != frames.kinds.end() && at->second.front() == 'C') << "cycle " << cycle << " without its frame";
  }
}

}  // namespace
