// One motion cycle of the fall-back through the dispatch (target: a line
// cycle under 3 microseconds, an arc cycle under 5 microseconds on x86-64).
#include <benchmark/benchmark.h>

#include <numbers>

#include "kernel/mc_processors.h"
#include "transition_test_support.h"

namespace {

using namespace transition_test;

// Runs the transition cycle by cycle; an exhausted one is dispatched anew
// (with a new identity) from where it stands, as the movable would.
void RunCycles(benchmark::State& state, AxoCommandTransitionData t, AXO_StateOfMotion3d from) {
  AxoTrajectoryProcessor pair{AxoCmdProcessorAuxilaryCreate(kCycle), AxoCmdProcessorAuxilaryCreate(kCycle)};
  if (pair.current == nullptr || pair.standby == nullptr) {
    AxoCmdProcessorCommonRelease(pair.current);
    AxoCmdProcessorCommonRelease(pair.standby);
    state.SkipWithError("no processor set");
    return;
  }
  const AXO_StateOfMotion3d start = from;
  AxoTransitionInterface* p = nullptr;
  for (auto _ : state) {
    if (p == nullptr || p->size_(p) == 0) {
      ++t.identity;
      from = start;
      if (AxoApplyTransition(&from, &t, &pair) != AXO_OK) {
        state.SkipWithError("dispatch failed");
        break;
      }
      p = AxoCmdProcessorGetActive(pair.current);
    }
    from = *p->front_(p);
    p->pop_front_(p);
    benchmark::DoNotOptimize(from);
  }
  AxoCmdProcessorCommonRelease(pair.current);
  AxoCmdProcessorCommonRelease(pair.standby);
}

void BM_FallBackLineCycle(benchmark::State& state) {
  RunCycles(state, LineTo({0.3, 0.4, 0.0}), At({0.0, 0.0, 0.0}));
}
BENCHMARK(BM_FallBackLineCycle);

void BM_FallBackMirroredLineCycle(benchmark::State& state) {
  AxoCommandTransitionData t = LineTo({0.3, 0.4, 0.0}, {1.0, 4.0, 40.0}, {0.3, 0.4, 0.0});
  t.mirrored = 1;
  RunCycles(state, t, At({0.0, 0.0, 0.0}));
}
BENCHMARK(BM_FallBackMirroredLineCycle);

void BM_FallBackArcCycle(benchmark::State& state) {
  const double s = std::numbers::sqrt2 / 2.0;
  RunCycles(state, ArcTo({0.5 * s, 0.5 * s, 0.0}, {0.0, 0.5, 0.0}), At({0.5, 0.0, 0.0}));
}
BENCHMARK(BM_FallBackArcCycle);

void BM_FallBackMirroredArcCycle(benchmark::State& state) {
  const double s = std::numbers::sqrt2 / 2.0;
  AxoCommandTransitionData t = ArcTo({0.5 * s, 0.5 * s, 0.0}, {0.0, 0.5, 0.0});
  t.mirrored = 1;
  RunCycles(state, t, {{0.5, 0.0, 0.0}, {0.0, 0.3, 0.0}, {-0.18, 0.0, 0.0}});
}
BENCHMARK(BM_FallBackMirroredArcCycle);

}  // namespace
