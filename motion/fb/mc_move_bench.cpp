// Targets: a MoveAbsolute's Run together with its process adapter for one
// cycle while the axis moves, and a ReadActualPosition's Run, each under
// 300 ns on x86-64 (Release).
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_read.h"

namespace {

using Qel::Axo::Test::AxisBench;

// Times two function blocks on a simulated bench whose axes are powered and stepped before
// measuring. Each benchmark creates its block, sets the inputs, repeats Run in the timed loop and
// checks the outputs afterwards, so a block that was not working is reported as an error instead
// of a time.
struct Bench {
  AxisBench bench;
  bool Start() {
    Qel::Axo::Test::AxisBenchConfig config;
    config.bufferLocks = 1;
    config.createLock = 1;
    if (bench.Start(config) != 0) return false;
    bench.PowerAll();
    return bench.Step(2) == 0;
  }
};

void BM_MoveAbsoluteRunAndProcessPerCycle(benchmark::State& state) {
  Bench b;
  AXO_FbMoveAbsolute* r = nullptr;
  if (!b.Start() || AXO_FbMoveAbsoluteCreate(b.bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  // A target far enough away that the move outlasts the measurement.
  r->Axis = b.bench.Handle(0);
  r->Execute = 1;
  // Starting near 0, a distance of 1e9 at velocity 50 takes about 2e7 seconds of motion.
  r->Position = 1e9;
  r->Velocity = 50.0;
  r->Acceleration = 500.0;
  r->Jerk = 5000.0;
  r->Run(r);
  // The comma expression runs the block once more after the five steps, so Active is fresh when it
  // is tested.
  if (b.bench.Step(5) != 0 || (r->Run(r), r->Active != 1)) {
    state.SkipWithError("not moving");
    AXO_FbMoveAbsoluteRelease(r);
    return;
  }
  // The block behind the record is needed for its bufferable, whose process function is then
  // called directly, without timing a whole bench step.
  auto* block = static_cast<Qel::Axo::MotionFB<AXO_FbMoveAbsolute>*>(
      Qel::FunctionBlock<AXO_FbMoveAbsolute>::FromRecord(r));
  AxoFbBufferable* f = &block->bufferable;
  AXO_StateOfMotion3d in{}, out{};
  // The first input is the axis's real state; after that each output becomes the next input, so
  // the motion advances in the loop.
  AxoGetStateFromAxis(b.bench.Axis(0), &in);
  for (auto _ : state) {
    r->Run(r);
    benchmark::DoNotOptimize(f->process(f, &in, &out));
    in = out;
  }
  if (r->Active != 1 || r->Error != 0) state.SkipWithError("the move ended");
  AXO_FbMoveAbsoluteRelease(r);
}
BENCHMARK(BM_MoveAbsoluteRunAndProcessPerCycle);

void BM_ReadActualPositionRun(benchmark::State& state) {
  Bench b;
  AXO_FbReadActualPosition* r = nullptr;
  if (!b.Start() || AXO_FbReadActualPositionCreate(b.bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  r->Axis = b.bench.Handle(0);
  r->Enable = 1;
  for (auto _ : state) {
    r->Run(r);
    // Using the output keeps the compiler from dropping the work that produces it.
    benchmark::DoNotOptimize(r->Valid);
  }
  if (r->Valid != 1) state.SkipWithError("no value");
  AXO_FbReadActualPositionRelease(r);
}
BENCHMARK(BM_ReadActualPositionRun);

}  // namespace
