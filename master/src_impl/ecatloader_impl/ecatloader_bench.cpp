// A generated ENI of 256 slaves (about 2 MB) loaded in 8,192-byte chunks and
// post-initialised (target: under 1 s on x86-64); the process's peak
// resident size is reported.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "eni_generator.h"
#include "src_impl/ecatloader_impl/ecatloader_fixture.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"

namespace {

// One variable per slave; the slaves make about 2 MB of document.
constexpr int kSlaves = 256;
constexpr int kVariables = 256;

void BM_LoadGeneratedEni(benchmark::State& state) {
  const std::string doc = ecatmprs_test::GenerateEni(kSlaves, kVariables);
  const std::vector<size_t> chunks(doc.size() / 8192, 8192);
  for (auto _ : state) {
    state.PauseTiming();
    {
      ecat_loader_test::LoadBench bench;
      if (!bench.Ready()) {
        state.SkipWithError("no master");
        break;
      }
      state.ResumeTiming();
      uint32_t code = bench.Load(doc, chunks);
      if (code == 0) code = EcatMasterPostInitSteps(bench.Master());
      benchmark::DoNotOptimize(code);
      state.PauseTiming();
      if (code != 0 || bench.Master()->slaveCount != kSlaves) {
        state.SkipWithError("the generated network did not load");
        break;
      }
    }
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_LoadGeneratedEni)->Unit(benchmark::kMillisecond);

}  // namespace
