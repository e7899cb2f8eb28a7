// Targets: GearIn's process adapter for one cycle while in gear, and
// CombineAxes' while combining, each under 300 ns on x86-64 (Release).
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_move_velocity.h"

namespace {

using Qel::Axo::Test::AxisBench;

// Axes 0 and 1 held at 10 and 4 units/s by MoveVelocity blocks.
struct Bench {
  // Declared before the masters, which are released in the destructor's body while the bench still
  // exists.
  AxisBench bench;
  AXO_FbMoveVelocity* masters[2] = {};
  ~Bench() {
    for (AXO_FbMoveVelocity* m : masters) AXO_FbMoveVelocityRelease(m);
  }
  bool Start() {
    Qel::Axo::Test::AxisBenchConfig config;
    // Two masters and axis 2, the slave of both benchmarks.
    config.axes = 3;
    config.bufferLocks = 1;
    config.createLock = 1;
    if (bench.Start(config) != 0) return false;
    bench.PowerAll();
    if (bench.Step(2) != 0) return false;
    for (std::uint32_t i = 0; i < 2; ++i) {
      if (AXO_FbMoveVelocityCreate(bench.Registry(), &masters[i]) != AXO_OK) return false;
      AXO_FbMoveVelocity& m = *masters[i];
      m.Axis = bench.Handle(i);
      m.Execute = 1;
      m.Velocity = i == 0 ? 10.0 : 4.0;
      m.Acceleration = 500.0;
      m.Jerk = 5000.0;
    }
    // Held, and the acceleration of the way there out of the previous cycle.
    return Until([this] { return masters[0]->InVelocity != 0 && masters[1]->InVelocity != 0; }) &&
           bench.Step(2) == 0;
  }
  // Runs the masters (and run) once per cycle until done says so.
  template <class Run, class Done>
  bool Until(Done done, Run run) {
    // The bound turns a state that is never reached into a failed setup instead of an endless
    // loop.
    for (int k = 0; k < 2000; ++k) {
      // The blocks run and the condition is tested before the cycle, so on success no cycle has
      // followed the last Run.
      for (AXO_FbMoveVelocity* m : masters) m->Run(m);
      run();
      if (done()) return true;
      if (bench.Step(1) != 0) return false;
    }
    return false;
  }
  template <class Done>
  bool Until(Done done) {
    return Until(done, [] {});
  }
};

template <class T>
AxoFbBufferable* BufferableOf(T* r) {
  // FromRecord gives the generic block. The downcast holds only for records whose block derives
  // from MotionFB.
  return &static_cast<Qel::Axo::MotionFB<T>*>(Qel::FunctionBlock<T>::FromRecord(r))->bufferable;
}

void BM_GearInProcessInGear(benchmark::State& state) {
  Bench b;
  AXO_FbGearIn* r = nullptr;
  if (!b.Start() || AXO_FbGearInCreate(b.bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  r->Master = b.bench.Handle(0);
  r->Slave = b.bench.Handle(2);
  // The master runs at 10 units/s, so the slave is held at 20.
  r->RatioNumerator = 2;
  r->Acceleration = 500.0;
  r->Deceleration = 5000.0;
  r->Execute = 1;
  if (!b.Until([r] { return r->InGear != 0; }, [r] { r->Run(r); })) {
    state.SkipWithError("not in gear");
    AXO_FbGearInRelease(r);
    return;
  }
  AxoFbBufferable* f = BufferableOf(r);
  // The input state is taken once and the output is not fed back, so each iteration does the same
  // work and no bench cycle is timed.
  AXO_StateOfMotion3d in{}, out{};
  AxoGetStateFromAxis(b.bench.Axis(2), &in);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->process(f, &in, &out));
  }
  // A process call that fails returns early and would look fast. The error shows in the outputs
  // only after a Run, so the block is run once more and must still be in gear.
  r->Run(r);
  if (r->InGear != 1) state.SkipWithError("left the gear");
  // Released while the bench and its registry still exist.
  AXO_FbGearInRelease(r);
}
BENCHMARK(BM_GearInProcessInGear);

void BM_CombineAxesProcessCombining(benchmark::State& state) {
  Bench b;
  AXO_FbCombineAxes* r = nullptr;
  if (!b.Start() || AXO_FbCombineAxesCreate(b.bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  r->Master1 = b.bench.Handle(0);
  r->Master2 = b.bench.Handle(1);
  // The default mode and ratios add the masters: 10 + 4 = 14 units/s.
  r->Slave = b.bench.Handle(2);
  r->Execute = 1;
  // In sync, then one more Run: combining from the next cycle on.
  if (!b.Until([r] { return r->InSync != 0; }, [r] { r->Run(r); }) || b.bench.Step(1) != 0) {
    state.SkipWithError("not combining");
    AXO_FbCombineAxesRelease(r);
    return;
  }
  AxoFbBufferable* f = BufferableOf(r);
  AXO_StateOfMotion3d in{}, out{};
  AxoGetStateFromAxis(b.bench.Axis(2), &in);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->process(f, &in, &out));
  }
  // As for the gear, this shows whether the timed calls stayed in the combination.
  r->Run(r);
  if (r->InSync != 1) state.SkipWithError("left the combination");
  AXO_FbCombineAxesRelease(r);
}
BENCHMARK(BM_CombineAxesProcessCombining);

}  // namespace
