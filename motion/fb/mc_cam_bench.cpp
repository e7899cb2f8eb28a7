// Target: CamIn's process adapter for one cycle while the slave follows the
// cam, under 500 ns on x86-64 (Release).
#include <benchmark/benchmark.h>

#include <string>

#include "axis_bench.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_move_velocity.h"

namespace {

using Qel::Axo::Test::AxisBench;

// Brings a two-axis bench to the state where the cam follows, then times only the process adapter;
// any setup failure skips the measurement.
void BM_CamInProcessFollowing(benchmark::State& state) {
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = 2;
  config.bufferLocks = 1;
  config.createLock = 1;
  AXO_FbMoveVelocity* master = nullptr;
  AXO_FbCamTableSelect* select = nullptr;
  AXO_FbCamIn* cam = nullptr;
  std::uint32_t table = 0;
  const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n180,50,POLYNOM,0,0\n360,100,POLYNOM,0,0\n";
  bool ready = bench.Start(config) == 0;
  if (ready) {
    bench.PowerAll();
    ready = bench.Step(2) == 0 && AXO_CamRefCreateFromCsv(bench.Registry(), text, sizeof text - 1, &table) == AXO_OK &&
            AXO_FbMoveVelocityCreate(bench.Registry(), &master) == AXO_OK &&
            AXO_FbCamTableSelectCreate(bench.Registry(), &select) == AXO_OK &&
            AXO_FbCamInCreate(bench.Registry(), &cam) == AXO_OK;
  }
  if (ready) {
    master->Axis = bench.Handle(0);
    master->Velocity = 10.0;
    master->Acceleration = 500.0;
    master->Jerk = 5000.0;
    master->Execute = 1;
    // CamIn refuses a master whose acceleration magnitude exceeds 0.01, so the master must reach
    // constant velocity first.
    for (int k = 0; k < 2000 && master->InVelocity == 0; ++k) {
      master->Run(master);
      bench.Step(1);
    }
    select->Master = bench.Handle(0);
    select->Slave = bench.Handle(1);
    select->CamTable = table;
    // A periodic table keeps the command running past 360; otherwise the profile end would finish
    // it.
    select->Periodic = 1;
    select->MasterAbsolute = select->SlaveAbsolute = 1;
    select->Execute = 1;
    select->Run(select);
    cam->Master = bench.Handle(0);
    cam->Slave = bench.Handle(1);
    cam->CamTableID = select->CamTableID;
    // The sync position one unit ahead of the master.
    cam->MasterOffset = bench.Axis(0)->setPosition + 1.0;
    // With the master at P and the offset at P + 1, the table position is -1, in period -1.
    // Prepare therefore puts the sync position at P - 359, and WaitForWindow later moves it one
    // period of 360 on, to P + 1.
    cam->Execute = 1;
    // InSync rises only after a cycle has evaluated the table, so the approach is over when this
    // loop succeeds.
    for (int k = 0; k < 2000 && cam->InSync == 0 && cam->Error == 0; ++k) {
      master->Run(master);
      cam->Run(cam);
      bench.Step(1);
    }
    ready = cam->InSync != 0;
  }
  if (!ready) {
    state.SkipWithError(("not following: " + std::to_string(cam != nullptr ? cam->ErrorID : 0)).c_str());
  } else {
    AxoFbBufferable* f =
        &static_cast<Qel::Axo::MotionFB<AXO_FbCamIn>*>(Qel::FunctionBlock<AXO_FbCamIn>::FromRecord(cam))->bufferable;
    AXO_StateOfMotion3d in{}, out{};
    AxoGetStateFromAxis(bench.Axis(1), &in);
    // No Step runs here, so the master stands still in the data and each pass computes the same
    // cam point.
    for (auto _ : state) {
      benchmark::DoNotOptimize(f->process(f, &in, &out));
    }
  }
  // Runs after failed setups too; bench is still alive here because it is destroyed at scope end.
  AXO_FbCamInRelease(cam);
  AXO_FbCamTableSelectRelease(select);
  AXO_FbMoveVelocityRelease(master);
  if (table != 0) AXO_CamRefRelease(bench.Registry(), table);
}
BENCHMARK(BM_CamInProcessFollowing);

}  // namespace
