// Uncontended critical-section enter and leave (target: well under 1 microsecond).
#include <benchmark/benchmark.h>

#include "host_os/qel_osal.h"

namespace {

void BM_SectionEnterLeave(benchmark::State& state) {
  QelOsalHandle cs = 0;
  if (QelOsalCSInitialize(&cs, "bench section") != 0) {
    state.SkipWithError("no section");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(QelOsalCSEnter(cs));
    benchmark::DoNotOptimize(QelOsalCSLeave(cs));
  }
  QelOsalCSDestroy(cs);
}
BENCHMARK(BM_SectionEnterLeave);

}  // namespace
