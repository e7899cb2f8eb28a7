// Reported, never asserted (x86-64, Release): a block's Execute (the Run
// that sees the rising edge: resolve the handles, check the inputs, attach
// the command) and its Update (a Run with a changed input under
// ContinuousUpdate) for MoveAbsolute, MoveLinearAbsolute, GearIn and CamIn
// (CamIn's Execute copies its table; it takes no update); the Run of a busy
// MoveAbsolute with nothing changed; and, with eight axes each running a
// MoveAbsolute, the eight process adapters of one cycle and the whole
// stepped cycle. Targets: Execute under 5 us, Update under 3 us, an idle Run
// under 200 ns.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_velocity.h"

namespace {

using Qel::Axo::Test::AxisBench;
using Qel::Axo::Test::BlockRunner;

// A bench of `axes` powered axes; axes 2 and 3 in an enabled group when
// asked. The group's handle (0 without one); false on failure.
bool StartEdgeBench(AxisBench& bench, std::uint32_t axes, std::uint32_t* group) {
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = axes;
  config.bufferLocks = 1;
  config.createLock = 1;
  if (bench.Start(config) != 0) return false;
  bench.PowerAll();
  // The axes get 30 cycles after the power request before a group is made of two of them or a
  // caller starts a move.
  if (bench.Step(30) != 0) return false;
  if (group == nullptr) return true;
  // Handles 2 and 3 exist only with at least four axes, so a caller that asks for a group must
  // pass axes >= 4.
  return Qel::Axo::Test::MakeGroup(bench.Registry(), {bench.Handle(2), bench.Handle(3)}, group) == AXO_OK;
}

// The master, axis 0, moving at velocity 10.
bool MoveMaster(AxisBench& bench, BlockRunner<AXO_FbMoveVelocity>& m) {
  if (m.Make(bench.Registry()) != AXO_OK) return false;
  m->Axis = bench.Handle(0);
  m->Velocity = 10.0;
  m->Acceleration = 500.0;
  m->Jerk = 5000.0;
  m.Run(1);
  // The 300 cycles bring the master up to speed before a slave is coupled to it; the error is read
  // after them, so a move that failed on the way also counts as no bench.
  return bench.Step(300) == 0 && m->Error == 0;
}

// The Run that sees the rising edge, on a block made (untimed) for each.
template <class T>
void ExecuteEdges(benchmark::State& state, AxisBench& bench, AXO_Result (*create)(QelRefRegistryEntity*, T**),
                  void (*release)(T*), const std::function<void(T&)>& inputs) {
  // Declared outside the loop so that the last block outlives it and its outputs can still be
  // checked once the timing is over.
  T* r = nullptr;
  for (auto _ : state) {
    // Releasing the previous block, creating the next and filling its inputs all happen with the
    // timer stopped. A fresh block is needed each time because one that has already seen Execute
    // at 1 would give no new edge.
    state.PauseTiming();
    if (r != nullptr) release(r);
    r = nullptr;
    // r was cleared just above, so a create that fails and leaves it null falls through to the "no
    // block" report below.
    if (create(bench.Registry(), &r) != AXO_OK) break;
    inputs(*r);
    r->Execute = 1;
    state.ResumeTiming();
    r->Run(r);
    benchmark::DoNotOptimize(r->Busy);
  }
  // Only the last block is left to be judged. Busy must be 1 and ErrorID is reported otherwise, so
  // that the time of a refused command is not taken for that of a started one.
  if (r == nullptr || r->Error != 0 || r->Busy != 1) {
    // The temporary string lives until the end of the full call, so the pointer from c_str() is
    // valid while SkipWithError reads it.
    state.SkipWithError(r == nullptr ? "no block"
                                     : ("the edge did not start the block: " + std::to_string(r->ErrorID)).c_str());
  }
  if (r != nullptr) release(r);
}

// Runs with one input changed each time under ContinuousUpdate, on a busy
// block.
template <class T>
void Updates(benchmark::State& state, AxisBench& bench, AXO_Result (*create)(QelRefRegistryEntity*, T**),
             void (*release)(T*), const std::function<void(T&)>& inputs, const std::function<void(T&, int)>& change) {
  T* r = nullptr;
  if (create(bench.Registry(), &r) != AXO_OK) {
    state.SkipWithError("no block");
    return;
  }
  inputs(*r);
  r->ContinuousUpdate = 1;
  r->Execute = 1;
  // This untimed Run takes the rising edge. Execute stays at 1 afterwards, so the timed Runs see
  // no further edge, only what change() did to the inputs.
  r->Run(r);
  int k = 0;
  for (auto _ : state) {
    // k is 1 on the first pass, so a change built on k & 1 already differs from a starting value
    // that matches k = 0. The call through std::function is inside the measured time, for the idle
    // case too.
    change(*r, ++k);
    r->Run(r);
    benchmark::DoNotOptimize(r->Busy);
  }
  // Checked once after the loop: a block that ended or failed on the way would have made the later
  // Runs measure something else.
  if (r->Error != 0 || r->Busy != 1) {
    state.SkipWithError(("the block left busy: " + std::to_string(r->ErrorID)).c_str());
  }
  release(r);
}

// Takes the handle and returns the function that fills a record. The handle is captured by value,
// so the returned function does not depend on the caller's variables.
const auto kMoveAbsoluteInputs = [](std::uint32_t axis) {
  return [axis](AXO_FbMoveAbsolute& r) {
    r.Axis = axis;
    // Far enough that the move does not end during a measurement: at Velocity 50 the distance
    // takes about 1e9 / 50 = 2e7 time units.
    r.Position = 1e9;
    r.Velocity = 50.0;
    r.Acceleration = r.Deceleration = 500.0;
    r.Jerk = 5000.0;
  };
};

void BM_MoveAbsoluteExecute(benchmark::State& state) {
  AxisBench bench;
  if (!StartEdgeBench(bench, 1, nullptr)) return state.SkipWithError("no bench");
  ExecuteEdges<AXO_FbMoveAbsolute>(state, bench, AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease,
                                   kMoveAbsoluteInputs(bench.Handle(0)));
}
BENCHMARK(BM_MoveAbsoluteExecute);

void BM_MoveAbsoluteUpdate(benchmark::State& state) {
  AxisBench bench;
  if (!StartEdgeBench(bench, 1, nullptr)) return state.SkipWithError("no bench");
  Updates<AXO_FbMoveAbsolute>(state, bench, AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease,
                              kMoveAbsoluteInputs(bench.Handle(0)),
                              [](AXO_FbMoveAbsolute& r, int k) { r.Position = 1e9 + (k & 1); });
}
BENCHMARK(BM_MoveAbsoluteUpdate);

// The Run of a busy MoveAbsolute whose inputs did not change.
void BM_MoveAbsoluteRunIdle(benchmark::State& state) {
  AxisBench bench;
  if (!StartEdgeBench(bench, 1, nullptr)) return state.SkipWithError("no bench");
  // The empty change keeps the loop the same as in the update case, with ContinuousUpdate still at
  // 1, so the two times differ by what a changed input costs.
  Updates<AXO_FbMoveAbsolute>(state, bench, AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease,
                              kMoveAbsoluteInputs(bench.Handle(0)), [](AXO_FbMoveAbsolute&, int) {});
}
BENCHMARK(BM_MoveAbsoluteRunIdle);

const auto kLinearInputs = [](std::uint32_t group) {
  return [group](AXO_FbMoveLinearAbsolute& r) {
    r.AxesGroup = group;
    // One entry for each of the group's two axes; the unequal distances, 2 to 1, make both axes
    // take part at different speeds.
    r.Position[0] = 1e9;
    r.Position[1] = 5e8;
    r.Velocity = 50.0;
    r.Acceleration = 500.0;
    r.Jerk = 5000.0;
  };
};

void BM_MoveLinearAbsoluteExecute(benchmark::State& state) {
  AxisBench bench;
  std::uint32_t group = 0;
  if (!StartEdgeBench(bench, 4, &group)) return state.SkipWithError("no bench");
  ExecuteEdges<AXO_FbMoveLinearAbsolute>(state, bench, AXO_FbMoveLinearAbsoluteCreate, AXO_FbMoveLinearAbsoluteRelease,
                                         kLinearInputs(group));
}
BENCHMARK(BM_MoveLinearAbsoluteExecute);

void BM_MoveLinearAbsoluteUpdate(benchmark::State& state) {
  AxisBench bench;
  std::uint32_t group = 0;
  if (!StartEdgeBench(bench, 4, &group)) return state.SkipWithError("no bench");
  Updates<AXO_FbMoveLinearAbsolute>(state, bench, AXO_FbMoveLinearAbsoluteCreate, AXO_FbMoveLinearAbsoluteRelease,
                                    kLinearInputs(group),
                                    [](AXO_FbMoveLinearAbsolute& r, int k) { r.Position[0] = 1e9 + (k & 1); });
}
BENCHMARK(BM_MoveLinearAbsoluteUpdate);

// The bench is captured by reference, so the returned function must not outlive it; the callers
// use it only while their local bench is alive.
const auto kGearInputs = [](AxisBench& bench) {
  return [&bench](AXO_FbGearIn& r) {
    r.Master = bench.Handle(0);
    r.Slave = bench.Handle(1);
    r.Acceleration = 1000.0;
    r.Deceleration = 10000.0;
  };
};

void BM_GearInExecute(benchmark::State& state) {
  AxisBench bench;
  // Declared after the bench and so destroyed before it, which matters because the block is made
  // in the bench's registry.
  BlockRunner<AXO_FbMoveVelocity> master(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  if (!StartEdgeBench(bench, 2, nullptr) || !MoveMaster(bench, master)) return state.SkipWithError("no bench");
  ExecuteEdges<AXO_FbGearIn>(state, bench, AXO_FbGearInCreate, AXO_FbGearInRelease, kGearInputs(bench));
}
BENCHMARK(BM_GearInExecute);

void BM_GearInUpdate(benchmark::State& state) {
  AxisBench bench;
  BlockRunner<AXO_FbMoveVelocity> master(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  if (!StartEdgeBench(bench, 2, nullptr) || !MoveMaster(bench, master)) return state.SkipWithError("no bench");
  Updates<AXO_FbGearIn>(state, bench, AXO_FbGearInCreate, AXO_FbGearInRelease, kGearInputs(bench),
                        [](AXO_FbGearIn& r, int k) { r.RatioNumerator = 1 + (k & 1); });
}
BENCHMARK(BM_GearInUpdate);

void BM_CamInExecute(benchmark::State& state) {
  AxisBench bench;
  BlockRunner<AXO_FbMoveVelocity> master(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  if (!StartEdgeBench(bench, 2, nullptr) || !MoveMaster(bench, master)) return state.SkipWithError("no bench");
  const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n5,2,POLYNOM,0,0\n10,4,POLYNOM,0,0\n";
  std::uint32_t table = 0;
  // The length passed leaves out the terminating zero of the array.
  if (AXO_CamRefCreateFromCsv(bench.Registry(), text, sizeof text - 1, &table) != AXO_OK) {
    return state.SkipWithError("no table");
  }
  BlockRunner<AXO_FbCamTableSelect> select(AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease,
                                           Qel::Axo::Test::NoStates<AXO_FbCamTableSelect>);
  if (select.Make(bench.Registry()) != AXO_OK) return state.SkipWithError("no select");
  select->Master = bench.Handle(0);
  select->Slave = bench.Handle(1);
  select->CamTable = table;
  select->Periodic = select->MasterAbsolute = select->SlaveAbsolute = 1;
  // The selection must have succeeded before CamTableID is read from this block in the inputs
  // below.
  if (select.Run(1).errorId != AXO_OK) return state.SkipWithError("not selected");
  // A multiple of 10, the first column of the table's last row, at least one full 10 ahead of the
  // master. At 23 it is 10 * ceil(3.3) = 40; at exactly 20 it is 10 * ceil(3) = 30. No cycle is
  // stepped afterwards, so the value holds for every block of the loop.
  const double ahead = 10.0 * std::ceil(bench.Axis(0)->commandedPosition / 10.0 + 1.0);
  ExecuteEdges<AXO_FbCamIn>(state, bench, AXO_FbCamInCreate, AXO_FbCamInRelease, [&](AXO_FbCamIn& r) {
    r.Master = bench.Handle(0);
    r.Slave = bench.Handle(1);
    r.CamTableID = select->CamTableID;
    r.MasterOffset = ahead;
  });
  // By now ExecuteEdges has released its last CamIn; the selecting block goes next and the table
  // it was given last, while the bench's registry still exists.
  select.Destroy();
  AXO_CamRefRelease(bench.Registry(), table);
}
BENCHMARK(BM_CamInExecute);

// Eight axes, each moving under its own MoveAbsolute.
struct EightMoves {
  AxisBench bench;
  std::vector<AXO_FbMoveAbsolute*> moves;
  bool Start() {
    if (!StartEdgeBench(bench, 8, nullptr)) return false;
    for (std::uint32_t i = 0; i < 8; ++i) {
      AXO_FbMoveAbsolute* r = nullptr;
      if (AXO_FbMoveAbsoluteCreate(bench.Registry(), &r) != AXO_OK) return false;
      // Stored before anything else can fail, so the destructor releases the block even if Start
      // returns false later.
      moves.push_back(r);
      kMoveAbsoluteInputs(bench.Handle(i))(*r);
      r->Execute = 1;
      r->Run(r);
    }
    if (bench.Step(5) != 0) return false;
    for (AXO_FbMoveAbsolute* r : moves) {
      // A second Run after the five cycles, so that Active is read from outputs written after the
      // motion had begun.
      r->Run(r);
      if (r->Active != 1) return false;
    }
    return true;
  }
  ~EightMoves() {
    // The destructor's body runs before the members are destroyed, so the blocks are released
    // while the bench still exists.
    for (AXO_FbMoveAbsolute* r : moves) AXO_FbMoveAbsoluteRelease(r);
  }
};

void BM_ProcessAdaptersOfEightAxes(benchmark::State& state) {
  EightMoves m;
  if (!m.Start()) return state.SkipWithError("not moving");
  std::vector<AxoFbBufferable*> adapters;
  std::vector<AXO_StateOfMotion3d> states(8);
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Goes from the public record back to the block object and takes its adapter. The static_cast
    // is unchecked and relies on these records coming from the MoveAbsolute create function.
    adapters.push_back(&static_cast<Qel::Axo::MotionFB<AXO_FbMoveAbsolute>*>(
                            Qel::FunctionBlock<AXO_FbMoveAbsolute>::FromRecord(m.moves[i]))
                            ->bufferable);
    AxoGetStateFromAxis(m.bench.Axis(i), &states[i]);
  }
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      AXO_StateOfMotion3d out{};
      benchmark::DoNotOptimize(adapters[i]->process(adapters[i], &states[i], &out));
      // Each output becomes the next input of the same axis, so the motion advances from pass to
      // pass without the bench being stepped. One iteration covers all eight adapters, so its time
      // is for eight, not for one.
      states[i] = out;
    }
  }
}
BENCHMARK(BM_ProcessAdaptersOfEightAxes);

// The whole motion cycle, stepped, with the eight blocks' Runs.
void BM_CycleOfEightMovingAxes(benchmark::State& state) {
  EightMoves m;
  if (!m.Start()) return state.SkipWithError("not moving");
  for (auto _ : state) {
    // One iteration is eight Runs followed by one cycle, so the outputs checked after the loop are
    // those from before the last cycle.
    for (AXO_FbMoveAbsolute* r : m.moves) r->Run(r);
    benchmark::DoNotOptimize(m.bench.Step(1));
  }
  for (AXO_FbMoveAbsolute* r : m.moves) {
    if (r->Active != 1) state.SkipWithError("a move ended");
  }
}
BENCHMARK(BM_CycleOfEightMovingAxes);

}  // namespace
