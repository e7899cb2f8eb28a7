// The connected test of every interface call and the master lock taken and
// left without contention (target: under 100 ns each).
#include <benchmark/benchmark.h>

#include "ecat_segment_sim/sim_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "tests/ecat_adapter_probe.h"
#include "tests/ecat_sim_exchange.h"

namespace {

// Connecting happens once, before the timed loop, so an iteration measures the query alone. Both
// setup failures call SkipWithError and return without reaching the loop.
void BM_MasterIsConnected(benchmark::State& state) {
  ecat_test::SimExchange sim(1);
  ecatsim::SimDriver driver(sim.Segment(), ecatsim::Delivery::Immediate);
  ecat_test::ResourceService service;
  EcatMaster* master = EcatMasterCreate(nullptr);
  if (master == nullptr) {
    state.SkipWithError("no master");
    return;
  }
  master->object = service.Object();
  const EcatDrvChar name[] = {'q', 'e', 'l', '_', 'a', 0};
  // Zero is the success code; with anything else the master is destroyed here, since the early
  // return bypasses the destroy at the end.
  if (EcatMasterConnect(master, 0, name, nullptr, &driver.Table()) != 0) {
    EcatMasterDestroy(master);
    state.SkipWithError("not connected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(EcatMasterIsConnected(master));
  EcatMasterDestroy(master);
}
BENCHMARK(BM_MasterIsConnected);

void BM_MasterLockEnterLeave(benchmark::State& state) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  if (master == nullptr) {
    state.SkipWithError("no master");
    return;
  }
  for (auto _ : state) {
    // Enter and leave name the same lock and rank, and an iteration leaves before the next one
    // enters. No second thread is started, so the pair is timed uncontended.
    EcatMasterLockEnter(master->lock, ECAT_LOCK_RANK_MASTER);
    EcatMasterLockLeave(master->lock, ECAT_LOCK_RANK_MASTER);
  }
  EcatMasterDestroy(master);
}
BENCHMARK(BM_MasterLockEnterLeave);

}  // namespace
