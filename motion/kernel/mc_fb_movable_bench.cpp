// One motion cycle of a movable running a line (target: AxoFbMovableProcess
// under 1 microsecond on x86-64 beyond the processor's own step, which
// BM_ProcessorStep measures alone).
#include <benchmark/benchmark.h>

#include "kernel/mc_fb_movable.h"
#include "movable_test_support.h"

namespace {

using namespace movable_test;

// A line too long to end while measured; restarted from rest if it does.
constexpr QelVector3R kFar{1e6, 0, 0};

void BM_MovableProcess(benchmark::State& state) {
  const QueuedLine line(kFar);
  AxoFbMovableInterface* m = line.Movable();
  if (m == nullptr) {
    state.SkipWithError("no processor pair or movable");
    return;
  }
  AXO_StateOfMotion3d in = At({0, 0, 0});
  for (auto _ : state) {
    AXO_StateOfMotion3d out;
    const AxoFbMovableStep step = AxoFbMovableProcess(m, &in, &out);
    if (step.status != AXO_FB_RUNNING) {
      state.SkipWithError("the line ended");
      break;
    }
    in = out;
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_MovableProcess);

// The same line through the dispatch and the active processor alone.
void BM_ProcessorStep(benchmark::State& state) {
  Pair pair;
  AxoCommandTransitionData t = LineTo(kFar);
  AXO_StateOfMotion3d in = At({0, 0, 0});
  if (!pair.Made() || AxoApplyTransition(&in, &t, &pair.pair) != AXO_OK) {
    state.SkipWithError("no processor pair");
    return;
  }
  AxoTransitionInterface* p = AxoCmdProcessorGetActive(pair.pair.current);
  for (auto _ : state) {
    if (p->size_(p) == 0) {
      state.SkipWithError("the line ended");
      break;
    }
    in = *p->front_(p);
    p->pop_front_(p);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_ProcessorStep);

}  // namespace
