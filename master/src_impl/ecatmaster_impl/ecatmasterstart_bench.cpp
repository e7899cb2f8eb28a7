// Target on x86-64: a few us of master CPU time per application-driven cycle
// of 3 slaves (prepared frames answered inside the send by the simulated
// segment, events and post-read included). Reported besides: 16 and 64
// slaves, per slave; and the RT thread's period (min/avg/max) over 10 s at
// 1 ms against the threaded segment, never asserted.
#include <benchmark/benchmark.h>

#include <thread>

#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::RunBench;

void BM_MasterCycle(benchmark::State& state) {
  BenchOptions options;
  options.slaves = static_cast<std::size_t>(state.range(0));
  options.eni = ecat_test::LineEni(options.slaves);
  RunBench bench(options);
  EcatMaster* master = bench.Master();
  bench.Record(false);
  if (!bench.Ready() || EcatMasterSetExternalCycleTime(master, 0, 1000000u) != 0 ||
      EcatMasterStart(master, 0, 1000) != 0 || EcatMasterUpdate(master) != 0) {
    state.SkipWithError("master not started");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(EcatMasterUpdate(master));
  state.counters["per_slave"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(options.slaves),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);  // s per slave-cycle
}
// CPU time of the calling thread: the master's work and the step-mode
// segment's answers inside the send.
BENCHMARK(BM_MasterCycle)->Arg(3)->Arg(16)->Arg(64);

void BM_RtThreadPeriod(benchmark::State& state) {
  BenchOptions options;
  options.threaded = true;
  RunBench bench(options);
  EcatMaster* master = bench.Master();
  bench.Record(false);
  if (!bench.Ready()) {
    state.SkipWithError("no master");
    return;
  }
  for (auto _ : state) {
    if (EcatMasterStart(master, 1000, 1000) != 0) {
      state.SkipWithError("master not started");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["min_us"] = static_cast<double>(master->rtThread.jitterShortest) / 1000.0;
    state.counters["avg_us"] = static_cast<double>(master->rtThread.jitterAverage) / 1000.0;
    state.counters["max_us"] = static_cast<double>(master->rtThread.jitterLongest) / 1000.0;
    state.counters["cycles"] = static_cast<double>(master->cycleCounter);
    EcatMasterStop(master);
  }
}
BENCHMARK(BM_RtThreadPeriod)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
