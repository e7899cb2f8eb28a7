// Reading (no target here; on hardware well under 1 s is expected): the
// static drift compensation's 15,000 frames against the step-mode segment,
// as frames per second.
#include <benchmark/benchmark.h>

#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

void BM_DcDriftCompensation(benchmark::State& state) {
  ecat_start_test::BenchOptions options;
  options.eni = ecat_test::LineEni(4);
  options.slaves = 4;
  options.advancePerFrameNs = 10000;
  options.describe = [](std::vector<ecatsim::SlaveDescription>& slaves) {
    for (auto& slave : slaves) slave.dc64 = true;
  };
  ecat_start_test::RunBench bench(options);
  EcatMaster* m = bench.Ready() ? bench.Master() : nullptr;
  if (m == nullptr) {
    state.SkipWithError("no bench");
    return;
  }
  bench.Record(false);
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    m->slaves[i]->flags |= DESC_SLAVE_DC;
    m->slaves[i]->activePosition = i;
  }
  m->slaves[0]->dcReferenceClock = 1;
  bench.Params().skipMasterSynchronization = 1;
  if (EcatDCSyncHookPostInit(m->dc) != 0 || EcatDCSyncHookMasterStart(m->dc) != 0) {
    state.SkipWithError("no DC block");
    return;
  }
  bench.SetState(ECAT_STATE_PREOP);
  for (auto _ : state) {
    // The reference set again: its tracking restarts and the burst runs.
    for (uint16_t i = 0; i < m->dc->slaveCount; ++i) m->dc->slaves[i].initialised = 0;
    benchmark::DoNotOptimize(EcatDCSyncInitDC(m->dc));
    state.PauseTiming();
    bench.TakeSent();
    state.ResumeTiming();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * ECAT_DC_COMPENSATION_FRAMES,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DcDriftCompensation)->Unit(benchmark::kMillisecond);

}  // namespace
