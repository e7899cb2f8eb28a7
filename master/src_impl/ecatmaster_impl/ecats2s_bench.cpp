// Target on x86-64: the per-cycle copy of 32 connections of 16 bits, each
// with two destinations, under 2 µs.
#include <benchmark/benchmark.h>

#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

namespace {

void BM_S2SMapInputsToOutputs32(benchmark::State& state) {
  EcatMaster* m = EcatMasterCreate(nullptr);
  bool ready = m != nullptr && EcatProcessImageCreateProcessImage(m->processImage, 128, 256) == 1;
  for (uint32_t c = 0; ready && c < 32; ++c) {
    ready = EcatS2SSetConnection(m, c * 16 + 3, c * 16, 16) == 0 &&
            EcatS2SSetConnection(m, c * 16 + 3, 1024 + c * 16 + 5, 16) == 0;
  }
  if (!ready) {
    state.SkipWithError("no connections");
    EcatMasterDestroy(m);
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(EcatS2SMapInputsToOutputs(m));
  EcatMasterDestroy(m);
}
BENCHMARK(BM_S2SMapInputsToOutputs32);

}  // namespace
