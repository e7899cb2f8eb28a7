// Target (x86-64): a 2-byte register read from 64 slaves through the
// step-mode segment (one frame out and back, the segment's own work
// included) under 50 us of master CPU per call.
#include <benchmark/benchmark.h>

#include <vector>

#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_testbench.h"

namespace {

void BM_RegisterReadOf64Slaves(benchmark::State& state) {
  ecat_test::RegisterBenchOptions options;
  options.slaves = ecat_test::IdentifiedSlaves(64);
  options.record = false;
  ecat_test::RegisterBench bench(options);
  if (!bench.Ready()) {
    state.SkipWithError("bench not set up");
    return;
  }
  std::vector<uint16_t> status(64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatReadRegisterMemoryFromSlaves(bench.Master(), 64, nullptr, ECAT_REG_DL_STATUS, 2,
                                                              reinterpret_cast<uint8_t*>(status.data())));
  }
}
BENCHMARK(BM_RegisterReadOf64Slaves);

}  // namespace
