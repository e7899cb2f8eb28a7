// The master's own worker thread at 10 ms and its RT thread at 1 ms against
// the threaded segment, while an interface thread reads diagnostics,
// statistics and DL status and sets the auto-recovery and rescan periods in a
// loop, and the test powers a slave off and on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::SmBench;

// Polls until done, at most limit (generous: the machine may be loaded).
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(EcatMasterWorkerConcurrency, QueriesMeetTheWorkerWhileASlaveComesAndGoes) {
  ecat_sm_test::BenchOptions options;
  options.eni = Eni({PlainSlave(0x1001), PlainSlave(0x1002)});
  options.threaded = true;
  options.start = false;
  SmBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  bench.Hooks().runtime = EcatMasterRuntimeHooksOfBuild();
  ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(m, 10), 0u);
  ASSERT_EQ(EcatMasterStart(m, 1000, 1000), 0u);
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_PREOP), 0u);

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread client([&] {
    const uint16_t indexes[2] = {0, 1};
    const uint16_t positions[2] = {0, 1};
    while (!stop.load()) {
      ECAT_MASTER_DIAGNOSTIC_INFO info;
      ECAT_SLAVE_DIAGNOSTIC_INFO records[2];
      EcatMasterGetDiagnostics(m, &info, 2, indexes, records);
      tagEcatStatistics statistics;
      EcatMasterGetStatistics(m, &statistics);
      uint16_t statuses[2];
      EcatMasterGetDLStatus(m, 2, positions, statuses);
      uint32_t bits = 0;
      EcatMasterGetDiagnosticState(m, &bits);
      // Setters of what the worker reads each pass (the period of the
      // diagnostic registers' reads, the scan's due time).
      const int round = rounds.load();
      EcatMasterSetAutoRecoveryTimeout(m, 10u + static_cast<uint32_t>(round % 2));
      EcatMasterSetRescanTimeout(m, 1u + static_cast<uint32_t>(round % 2));
      rounds.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  auto online = [&] {
    return __atomic_load_n(&m->busOnline, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&m->state, __ATOMIC_ACQUIRE) == ECAT_STATE_PREOP;
  };
  EXPECT_TRUE(WaitFor(online));
  bench.Threaded()->WithSegment([](ecatsim::Segment& segment) { segment.SetPowered(1, false); });
  EXPECT_TRUE(WaitFor([&] { return __atomic_load_n(&m->busOnline, __ATOMIC_ACQUIRE) == 0; }));
  EXPECT_TRUE(WaitFor([&] {
    return (__atomic_load_n(&m->slaves[1]->diagnosticState, __ATOMIC_ACQUIRE) & ECAT_SLAVE_DIAG_OFFLINE) != 0;
  }));
  bench.Threaded()->WithSegment([](ecatsim::Segment& segment) { segment.SetPowered(1, true); });
  EXPECT_TRUE(WaitFor(online));
  EXPECT_TRUE(WaitFor([&] { return rounds.load() > 10; }));
  stop.store(true);
  client.join();
  EXPECT_EQ(EcatMasterStop(m), 0u);
}

}  // namespace
