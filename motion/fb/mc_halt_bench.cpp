// Targets: a Halt's Run with nothing changed, and its process adapter in one
// cycle of waiting for the in-position window, each under 200 ns on x86-64
// (Release).
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_fb_halt.h"

namespace {

using Qel::Axo::Test::AxisBench;

// A busy Halt on a bench axis: queued, or waiting for a window it never
// reaches.
struct BusyHalt {
  AxisBench bench;
  AXO_FbHalt* halt = nullptr;

  bool Start(bool waiting) {
    Qel::Axo::Test::AxisBenchConfig config;
    config.bufferLocks = 1;
    config.createLock = 1;
    if (bench.Start(config) != 0) return false;
    bench.PowerAll();
    if (bench.Step(2) != 0 || AXO_FbHaltCreate(bench.Registry(), &halt) != AXO_OK) return false;
    AxoAxis* a = bench.Axis(0);
    {
      AxoAxisLockGuard lock(a);
      a->windowMonitoring = 1;
      a->windowSize = 0.0;
      a->windowCycles = 1000000;
    }
    halt->Axis = bench.Handle(0);
    halt->Execute = 1;
    halt->Deceleration = 400.0;
    halt->Jerk = 4000.0;
    halt->Run(halt);
    if (waiting && bench.Step(5) != 0) return false;
    halt->Run(halt);
    return halt->Busy == 1 && halt->Error == 0;
  }
  ~BusyHalt() { AXO_FbHaltRelease(halt); }
};

void BM_HaltRunNothingChanged(benchmark::State& state) {
  BusyHalt h;
  if (!h.Start(false)) {
    state.SkipWithError("no busy Halt");
    return;
  }
  AXO_FbHalt* r = h.halt;
  for (auto _ : state) {
    r->Run(r);
    benchmark::DoNotOptimize(r->Busy);
  }
}
BENCHMARK(BM_HaltRunNothingChanged);

void BM_HaltProcessAdapterPerCycle(benchmark::State& state) {
  BusyHalt h;
  if (!h.Start(true)) {
    state.SkipWithError("no waiting Halt");
    return;
  }
  auto* block = static_cast<Qel::Axo::MotionFB<AXO_FbHalt>*>(Qel::FunctionBlock<AXO_FbHalt>::FromRecord(h.halt));
  if (block->CommandState() != Qel::Axo::AXO_FB_CMD_IN_POSITION_WAIT) {
    state.SkipWithError("not waiting for the window");
    return;
  }
  AxoFbBufferable* b = &block->bufferable;
  AXO_StateOfMotion3d in{}, out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->process(b, &in, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HaltProcessAdapterPerCycle);

}  // namespace
