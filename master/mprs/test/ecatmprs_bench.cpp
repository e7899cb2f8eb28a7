// Reading speed of a generated 1 MB ENI (100 slaves, 2,000 variables) with a
// callback table that only counts.
#include <benchmark/benchmark.h>

#include "eni_generator.h"

static void BM_ParseGeneratedEni(benchmark::State& state) {
  const std::string doc = ecatmprs_test::GenerateEni(100, 2000);
  for (auto _ : state) {
    ecatmprs_test::SectionCounts counts;
    int ok = ecatmprs_test::ParseCounting(doc, static_cast<size_t>(state.range(0)), &counts);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(counts.ends);
    if (!ok || counts.errors) state.SkipWithError("the generated document did not read cleanly");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseGeneratedEni)->Arg(512)->Arg(8192);
