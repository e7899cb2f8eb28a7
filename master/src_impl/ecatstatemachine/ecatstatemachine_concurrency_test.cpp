// The state machine with real threads against the threaded segment: the
// master's RT thread at 1 ms sets the cycle-start event the hook waits on,
// a worker thread of the test runs the worker's passes, the application
// requests states and reads them meanwhile; a stop in the middle of a
// transition ends the hook's waits (there the master's worker thread runs
// the passes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::BenchOptions;
using ecat_sm_test::Eni;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::SmBench;

BenchOptions Threaded(const std::string& overlay = "") {
  BenchOptions options;
  options.eni = Eni({PlainSlave(0x1001), PlainSlave(0x1002), PlainSlave(0x1003)});
  options.overlay = overlay;
  options.threaded = true;
  return options;
}

uint8_t MasterState(const EcatMaster* master) { return __atomic_load_n(&master->state, __ATOMIC_ACQUIRE); }

// The worker: one pass after another until told to end.
class Worker {
 public:
  explicit Worker(SmBench& bench) : thread_([this, &bench] {
      while (!stop_.load()) {
        bench.WorkerPass();
        passes_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~Worker() { Join(); }
  void Join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int Passes() const { return passes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::thread thread_;
};

// Until the master state is state, or the worker ran limit passes more.
bool AwaitState(const EcatMaster* master, const Worker& worker, uint8_t state, int limit) {
  const int start = worker.Passes();
  while (MasterState(master) != state) {
    if (worker.Passes() - start > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(StateMachineConcurrency, FiveRoundsInitOperationalInitWhileTheApplicationRequestsAndReads) {
  SmBench bench(Threaded());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0};
  // A reader of the states the worker writes; the test's thread requests.
  std::thread reader([&] {
    while (reading.load()) {
      for (uint16_t i = 0; i < master->slaveCount; ++i) {
        EcatSlave* slave = master->slaves[i];
        if (__atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE) == 0) ADD_FAILURE() << "no state";
        if (EcatSlaveGetReqStateEx(slave) == 0) ADD_FAILURE() << "no requested state";
        // Requests the master refuses (traced) while the worker traces too.
        if (EcatMasterSetRequestSlaveState(master, 0x10, i) != 0x8002u) ADD_FAILURE() << "accepted";
      }
      if (MasterState(master) == 0) ADD_FAILURE() << "no master state";
      reads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  Worker worker(bench);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_OP), 0u);
    ASSERT_TRUE(AwaitState(master, worker, ECAT_STATE_OP, 40)) << "round " << round;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(bench.BusState(k), ECAT_STATE_OP) << round;
    ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_INIT), 0u);
    ASSERT_TRUE(AwaitState(master, worker, ECAT_STATE_INIT, 40)) << "round " << round;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(bench.BusState(k), ECAT_STATE_INIT) << round;
  }
  worker.Join();
  reading.store(false);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_INITCMD_FAILED).size(), 0u);
}

// The master's own worker thread runs the passes here, so that the stop
// ends it (as it ends the real worker) before it sets the slaves to Init.
// The pass that starts with the first slave at the Init marker 0x81 runs IP.
struct StopWorker {
  static inline SmBench* bench = nullptr;
  static inline std::atomic<bool> inIp{false};
  static inline std::atomic<uint32_t> ipResult{0};
  static uint32_t Tasks(EcatMaster*) {
    const bool ip = bench->SlaveState(0) == 0x81;
    if (ip) inIp.store(true);
    const uint32_t result = bench->WorkerPass();
    if (ip) ipResult.store(result);
    return result;
  }
  static void Stopped(EcatMaster*) {}
  static uint32_t BusStatus(EcatMaster*) { return 0; }
};

TEST(StateMachineConcurrency, AStopDuringATransitionEndsTheHooksWaits) {
  // Slow slaves: each AL request takes 2 s, so the validation polls keep the
  // hook busy when the stop comes, also when a loaded machine holds this
  // thread far past its 5 ms sleep (30 ms were outrun); the stop ends the
  // waits, so the test does not take that long.
  BenchOptions options = Threaded("slave @0\ntransition_delay 2000000000\nslave @1\ntransition_delay 2000000000\n"
                                  "slave @2\ntransition_delay 2000000000\n");
  options.start = false;
  SmBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  static const EcatRuntimeHooks kRuntime = {&StopWorker::Tasks, &StopWorker::Stopped, &StopWorker::BusStatus};
  StopWorker::bench = &bench;
  bench.Hooks().runtime = &kRuntime;
  ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master, 10), 0u);
  ASSERT_EQ(EcatMasterStart(master, 1000, 1000), 0u);
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_OP), 0u);
  while (!StopWorker::inIp.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(EcatMasterStop(master), 0u);
  EXPECT_NE(StopWorker::ipResult.load(), 0u) << "the pass ended early";
  EXPECT_EQ(MasterState(master), ECAT_STATE_INIT);
}

}  // namespace
