// Distributed clocks through the worker's passes, in every feature set: an
// ENI with DC slaves and a cyclic DC datagram loads and runs to Operational;
// where the build has clocks the passes latch the receive times, measure the
// delays and synchronise; the reduced build never writes 0x0900 and has no
// DC time (0x8004).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src_impl/ecatdcsync/ecatdcsync.h"  // the block's fields only: the reduced build has no functions
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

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

TEST(DcThroughTheWorker, LatchAndSynchronisationOnlyWhereTheBuildHasClocks) {
  BenchOptions options = ecat_sm_test::Options(DcEni(3), false);
  options.configure = [](EcatIniParams& params) { params.skipMasterSynchronization = 1; };
  SmBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetExternalCycleTime(m, 0, 1000000), 0u);
  ASSERT_EQ(EcatMasterStart(m, 0, 20000), 0u);
  const bool clocks = EcatMasterDcHooksOfBuild() != &kEcatDcNullHooks;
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

}  // namespace
