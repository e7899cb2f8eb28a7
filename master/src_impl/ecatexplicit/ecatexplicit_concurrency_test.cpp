// The AL-status-code identification while the master's RT thread runs the
// cycles at 1 ms against the threaded segment: the scan on this thread waits
// for cycle starts, which the cyclic path signals (ThreadSanitizer). The
// scan's synchronous sends wait 65 mailbox periods for their answers: with a
// 1 ms period that is 65 ms, which a loaded machine under ThreadSanitizer
// overruns (0x803D): the scan then misses a slave's SII identity and the
// validation sees the wrong slave. So the mailbox period is 20 ms here.
#include <gtest/gtest.h>

#include <string>

#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

TEST(ExplicitIdentificationConcurrency, ScanWaitsForCycleStartsOfTheRtThread) {
  std::string eni = ecat_sm_test::PlainEni(3);
  const std::string name = "<Name>S2</Name>";
  eni.insert(eni.find(name), "<Identification Value=\"#x1234\"><Ado>#x134</Ado></Identification>");
  ecat_sm_test::BenchOptions options;
  options.eni = eni;
  options.overlay = "slave @1\nidentification 0x1234\n";
  options.threaded = true;
  options.start = false;
  ecat_sm_test::SmBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_NE(m->slaves[1]->explicitBlock, nullptr);
  ASSERT_EQ(EcatMasterStart(m, 1000, 20000), 0u);
  for (int round = 0; round < 3; ++round) {
    // A frame answered after the receive time-out is lost, which a starved
    // machine under ThreadSanitizer can cause: the scan then fails as a
    // whole and the next one (the periodic rescan of a running master)
    // brings the bus back. A few scans are allowed for that.
    std::string lines;
    for (int scan = 0; scan < 5; ++scan) {
      ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
      EcatMasterRescanRequest(m);
      EcatMasterProcessWorkerTasks(m);
      for (const std::string& line : bench.TakeTrace()) lines += line + "\n";
      if (__atomic_load_n(&m->busOnline, __ATOMIC_ACQUIRE) != 0) break;
    }
    EXPECT_EQ(__atomic_load_n(&m->busOnline, __ATOMIC_ACQUIRE), 1u) << round << "\n" << lines;
    EXPECT_EQ(m->activeSlaveCount, 3u) << round;
  }
  EXPECT_EQ(m->identifyCycleEvent, nullptr);
  EXPECT_EQ(EcatMasterStop(m), 0u);
}

}  // namespace
