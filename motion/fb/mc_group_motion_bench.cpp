// A MoveLinearAbsolute's Run together with its process adapter for one cycle
// while a 3-axis group moves; GroupTrajectoryRemainingLength's Run with 64
// commands queued; MovePath's Run per cycle over a path of 64 points; the
// AccelerationProfile's process adapter per cycle (reported).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_profile.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_time_data.h"

namespace {

using Qel::Axo::Test::AxisBench;
using Qel::Axo::Test::BlockRunner;

// A bench with an enabled group of axes 0 to 2; its handle, 0 on failure.
std::uint32_t MakeGroup(AxisBench& bench, std::int16_t commandSlots = 4) {
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = 3;
  // The slots are the caller's choice: the default 4 serve a benchmark with one running move,
  // while the remaining-length benchmark passes 64 so that all its lines fit in at once.
  config.commandSlots = commandSlots;
  config.bufferLocks = 1;
  config.createLock = 1;
  if (bench.Start(config) != 0) return 0;
  // Power comes before grouping because a group can only be enabled while every member is at
  // StandStill; the 30 cycles give the axes time to get there.
  bench.PowerAll();
  if (bench.Step(30) != 0) return 0;
  std::uint32_t group = 0;
  const AXO_Result made =
      Qel::Axo::Test::MakeGroup(bench.Registry(), {bench.Handle(0), bench.Handle(1), bench.Handle(2)}, &group);
  return made == AXO_OK ? group : 0;
}

// Times the block's Run and its process adapter back to back. No bench cycle runs inside the loop,
// so the motion advances only through the states passed by hand.
void BM_MoveLinearAbsoluteRunAndProcessPerCycle(benchmark::State& state) {
  AxisBench bench;
  const std::uint32_t group = MakeGroup(bench);
  AXO_FbMoveLinearAbsolute* r = nullptr;
  if (group == 0 || AXO_FbMoveLinearAbsoluteCreate(bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  // A target far enough away that the move outlasts the measurement.
  r->AxesGroup = group;
  r->Execute = 1;
  r->Position[0] = 1e9;
  r->Position[1] = 5e8;
  r->Position[2] = 2e8;
  // The path is about 1.14e9 long (the root of 1e9², 5e8² and 2e8² summed), so at velocity 50 it
  // takes some 2.3e7 time units.
  r->Velocity = 50.0;
  r->Acceleration = 500.0;
  r->Jerk = 5000.0;
  r->Run(r);
  // The comma expression runs the block once more after the cycles, because Active in the record
  // is only as fresh as the last Run.
  if (bench.Step(5) != 0 || (r->Run(r), r->Active != 1)) {
    state.SkipWithError("not moving");
    AXO_FbMoveLinearAbsoluteRelease(r);
    return;
  }
  // The adapter sits in the block behind the record, so the record is mapped back to its block and
  // cast to the motion type that holds bufferable. The cast must name the same record type that
  // Create was called for.
  auto* block = static_cast<Qel::Axo::MotionFB<AXO_FbMoveLinearAbsolute>*>(
      Qel::FunctionBlock<AXO_FbMoveLinearAbsolute>::FromRecord(r));
  AxoFbBufferable* f = &block->bufferable;
  AXO_StateOfMotion3d in{}, out{};
  // The output state becomes the next input, so each iteration computes a new step of the
  // trajectory instead of repeating the first one.
  for (auto _ : state) {
    r->Run(r);
    benchmark::DoNotOptimize(f->process(f, &in, &out));
    in = out;
  }
  // Checked after the loop as well: a move that ended or failed midway would have made the later
  // iterations measure something else.
  if (r->Active != 1 || r->Error != 0) state.SkipWithError("the move ended");
  AXO_FbMoveLinearAbsoluteRelease(r);
}
BENCHMARK(BM_MoveLinearAbsoluteRunAndProcessPerCycle);

// 64 buffered lines queued behind the running one, in an environment of 64
// command slots: the running command measured, the queued ones summed from
// the cache.
void BM_GroupTrajectoryRemainingLengthRunWith64Queued(benchmark::State& state) {
  constexpr std::int16_t kQueued = 64;
  AxisBench bench;
  const std::uint32_t group = MakeGroup(bench, kQueued);
  std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveLinearAbsolute>>> moves;
  BlockRunner<AXO_FbGroupTrajectoryRemainingLength> remaining(
      AXO_FbGroupTrajectoryRemainingLengthCreate, AXO_FbGroupTrajectoryRemainingLengthRelease,
      Qel::Axo::Test::NoStates<AXO_FbGroupTrajectoryRemainingLength>);
  if (group == 0 || remaining.Make(bench.Registry()) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  for (std::int16_t i = 0; i < kQueued; ++i) {
    moves.push_back(std::make_unique<BlockRunner<AXO_FbMoveLinearAbsolute>>(AXO_FbMoveLinearAbsoluteCreate,
                                                                           AXO_FbMoveLinearAbsoluteRelease));
    auto& m = *moves.back();
    if (m.Make(bench.Registry()) != AXO_OK) {
      state.SkipWithError("no move");
      return;
    }
    m->AxesGroup = group;
    // The lines zigzag: targets (10,0), (20,10), (30,0) and so on, which makes every line after
    // the first about 14.14 long.
    m->Position[0] = 10.0 * (i + 1);
    m->Position[1] = (i % 2) * 10.0;
    m->Velocity = 50.0;
    m->Acceleration = 500.0;
    m->Jerk = 5000.0;
    // The first line takes over at once and the other 63 wait behind it, 64 commands in total for
    // 64 slots.
    m->BufferMode = i == 0 ? AXO_BUFFER_MODE_ABORTING : AXO_BUFFER_MODE_BUFFERED;
    m.Run(1);
    if (m->Error != 0) {
      state.SkipWithError("not queued");
      return;
    }
  }
  remaining->AxesGroup = group;
  remaining.Run(1);
  if (bench.Step(5) != 0) {
    state.SkipWithError("no cycle");
    return;
  }
  // The timed loop runs the bare record, so whatever the runner does around a Run stays out of the
  // measurement.
  AXO_FbGroupTrajectoryRemainingLength* r = remaining.Record();
  r->Run(r);
  // The whole path is 10 + 63 * 14.14, about 901, and five cycles use up little of it. The running
  // line alone is 10 long, so a value of 640 shows that the queue is being summed.
  if (r->Valid != 1 || r->RemainingLength < 640.0) {
    state.SkipWithError("not all queued");
    return;
  }
  // No cycle passes in here, so every Run finds the same queue and does the same work.
  for (auto _ : state) {
    r->Run(r);
    benchmark::DoNotOptimize(r->RemainingLength);
  }
}
BENCHMARK(BM_GroupTrajectoryRemainingLengthRunWith64Queued);

// MovePath's Run (its ten inner blocks' Runs within) once per cycle over a
// zigzag of 64 blended points; the cycle itself is not measured. The path
// starts again when it has ended.
void BM_MovePathRunPerCycleOver64Points(benchmark::State& state) {
  AxisBench bench;
  const std::uint32_t group = MakeGroup(bench);
  // The 64 matches the number of points pushed below.
  AXO_DataRefCreateDesc desc{64, "bench_path"};
  std::uint32_t path = 0;
  AXO_FbMovePath* r = nullptr;
  if (group == 0 || AXO_PathRefCreate_Ex(bench.Registry(), &path, &desc) != AXO_OK ||
      AXO_FbMovePathCreate(bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no bench");
    return;
  }
  for (int i = 0; i < 64; ++i) {
    AXO_MovePoint p{};
    // Pairs of points alternate between y = 0 and y = 1 while x jumps back and forth: (0,0),
    // (1.5,0), (1,1), (2.5,1), (2,0). The integer division i / 2 gives two points in a row the
    // same y.
    p.position[0] = (i % 2 == 0 ? 0.0 : 1.0) + 0.5 * i;
    p.position[1] = (i / 2 % 2) * 1.0;
    p.pointType = 1;
    p.velocity = 50.0;
    p.acceleration = 500.0;
    p.deceleration = 5000.0;
    p.bufferMode = AXO_BUFFER_MODE_BLENDING_LOW;
    p.transitionMode = 3;
    p.transitionParameter[0] = 0.1;
    AXO_PathRefPushBack(bench.Registry(), path, &p);
  }
  r->AxesGroup = group;
  r->Path = path;
  r->Execute = 1;
  std::uint64_t ended = 0;
  for (auto _ : state) {
    r->Run(r);
    // Restarting the path and stepping the bench happen with the clock stopped, so only the Run
    // above is timed.
    state.PauseTiming();
    if (r->Error != 0) {
      state.ResumeTiming();
      state.SkipWithError("MovePath failed");
      break;
    }
    // Execute must be seen low by one Run before it can rise again; the rise is then seen by the
    // timed Run of the next iteration.
    if (r->Done != 0 || r->CommandAborted != 0) {
      ++ended;
      r->Execute = 0;
      r->Run(r);
      r->Execute = 1;
    }
    bench.Step(1);
    state.ResumeTiming();
  }
  // Counts the paths that ended, aborted ones included, which tells how often a measurement
  // contains a restart.
  state.counters["paths"] = static_cast<double>(ended);
  AXO_FbMovePathRelease(r);
  AXO_PathRefRelease(bench.Registry(), path);
  AxoGroupSetDisabled(Qel::Axo::AxoFbResolveGroup(bench.Registry(), group));
}
BENCHMARK(BM_MovePathRunPerCycleOver64Points);

// The AccelerationProfile's process adapter for one cycle, its state fed
// back, on a table whose ramp outlasts the measurement.
void BM_AccelerationProfileProcessPerCycle(benchmark::State& state) {
  AxisBench bench;
  AXO_DataRefCreateDesc desc{3, ""};
  std::uint32_t table = 0;
  AXO_FbAccelerationProfile* r = nullptr;
  // The comma operator powers the axes first and then yields the result of the 30 cycles; neither
  // happens if Start has failed.
  if (bench.Start() != 0 || (bench.PowerAll(), bench.Step(30)) != 0) {
    state.SkipWithError("no bench");
    return;
  }
  if (AXO_TimeAccelerationDataRefCreate(bench.Registry(), &table, &desc) != AXO_OK ||
      AXO_FbAccelerationProfileCreate(bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no profile");
    return;
  }
  // The acceleration climbs from 0 to 1 over 1e6 time units and falls back to 0 at 2e6, so the
  // loop stays on the first ramp.
  for (const AXO_TA e : {AXO_TA{0, 0}, AXO_TA{1e6, 1}, AXO_TA{2e6, 0}}) {
    AXO_TimeAccelerationRefPushBack(bench.Registry(), table, &e);
  }
  r->Axis = bench.Handle(0);
  r->TimeAcceleration = table;
  r->Execute = 1;
  r->Run(r);
  if (bench.Step(5) != 0 || (r->Run(r), r->Active != 1)) {
    state.SkipWithError("not running");
    AXO_FbAccelerationProfileRelease(r);
    AXO_TimeAccelerationDataRefRelease(bench.Registry(), table);
    return;
  }
  auto* block = static_cast<Qel::Axo::MotionFB<AXO_FbAccelerationProfile>*>(
      Qel::FunctionBlock<AXO_FbAccelerationProfile>::FromRecord(r));
  AxoFbBufferable* f = &block->bufferable;
  AXO_StateOfMotion3d in{}, out{};
  // Only the adapter is timed here; the block's Run is left out, unlike in the linear benchmark.
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->process(f, &in, &out));
    in = out;
  }
  AXO_FbAccelerationProfileRelease(r);
  AXO_TimeAccelerationDataRefRelease(bench.Registry(), table);
}
BENCHMARK(BM_AccelerationProfileProcessPerCycle);

}  // namespace
