// Reported, never asserted. A full scan of 20 slaves that each identify
// themselves by the AL-status-code method, on the step-mode segment: master
// cycles per slave (target: a few; each slave's request and ready bit wait
// for cycle starts).
#include <benchmark/benchmark.h>

#include <string>

#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

constexpr uint16_t kSlaves = 20;

ecat_sm_test::BenchOptions Options() {
  std::string eni = ecat_sm_test::PlainEni(kSlaves);
  std::string overlay;
  for (uint16_t k = 0; k < kSlaves; ++k) {
    const std::string value = std::to_string(0x1000 + k);
    const std::string name = "<Name>S" + std::to_string(k + 1) + "</Name>";
    eni.insert(eni.find(name), "<Identification Value=\"" + value + "\"><Ado>#x134</Ado></Identification>");
    overlay += "slave @" + std::to_string(k) + "\nidentification " + value + "\n";
  }
  return ecat_sm_test::Options(eni, true, overlay);
}

void BM_IdentifyTwentySlaves(benchmark::State& state) {
  ecat_sm_test::SmBench bench(Options());
  EcatMaster* m = bench.Master();
  if (!bench.Ready() || EcatMasterSetRescanTimeout(m, 1) != 0) {
    state.SkipWithError("no bus");
    return;
  }
  uint64_t cycles = 0;
  uint64_t scans = 0;
  for (auto _ : state) {
    bench.Advance(2000000);
    EcatMasterRescanRequest(m);
    const uint32_t before = m->cycleCounter;
    bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
    cycles += static_cast<uint32_t>(m->cycleCounter - before);
    ++scans;
    if (m->activeSlaveCount != kSlaves) {
      state.SkipWithError("not identified");
      return;
    }
  }
  state.counters["cycles_per_slave"] = static_cast<double>(cycles) / static_cast<double>(scans * kSlaves);
}
BENCHMARK(BM_IdentifyTwentySlaves)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
