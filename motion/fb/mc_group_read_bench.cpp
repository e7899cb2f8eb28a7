// Target: a GroupReadActualPosition's Run with CoordSystem 1 (through the
// identity transform) on a 3-axis group, under 1 µs.
#include <benchmark/benchmark.h>

#include "axis_bench.h"
#include "group_bench.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"

namespace {

using Qel::Axo::Test::AxisBench;

// The group is built and read once before the timed loop, so the loop measures only repeated Run
// calls on a block that is already enabled and valid.
void BM_GroupReadActualPositionThroughTheTransform(benchmark::State& state) {
  AxisBench bench;
  Qel::Axo::Test::AxisBenchConfig config;
  config.axes = 3;
  config.bufferLocks = 1;
  config.createLock = 1;
  if (bench.Start(config) != 0) {
    state.SkipWithError("no bench");
    return;
  }
  bench.PowerAll();
  QelRefRegistryEntity* const e = bench.Registry();
  // The group through the add block, the transform through its block.
  AXO_FbAddAxisToGroup* add = nullptr;
  AXO_FbSetKinTransform* kin = nullptr;
  AXO_FbGroupReadActualPosition* r = nullptr;
  Qel::Axo::Test::BenchTransform identity;
  // The chain stops at the first failure; later block pointers then stay null, and made keeps the
  // setup below from using them.
  bool made = bench.Step(2) == 0 && AXO_FbAddAxisToGroupCreate(e, &add) == AXO_OK &&
              AXO_FbSetKinTransformCreate(e, &kin) == AXO_OK && AXO_FbGroupReadActualPositionCreate(e, &r) == AXO_OK;
  for (std::uint32_t i = 0; made && i < 3; ++i) {
    // One block adds all three axes, so Execute is low for one Run before it goes high: each axis
    // gets its own rising edge.
    add->Execute = 0;
    add->Run(add);
    add->Axis = bench.Handle(i);
    add->IdentInGroup = i;
    add->Execute = 1;
    add->Run(add);
    made = add->Done == 1;
  }
  if (made) {
    kin->AxesGroup = r->AxesGroup = add->AxesGroup;
    kin->KinTransform = identity.Table();
    kin->Execute = 1;
    kin->Run(kin);
    r->CoordSystem = 1;
    r->Enable = 1;
    r->Run(r);
    made = kin->Done == 1 && r->Valid == 1;
  }
  if (!made) {
    state.SkipWithError("no group");
  } else {
    for (auto _ : state) {
      r->Run(r);
      benchmark::DoNotOptimize(r->Position[0]);
    }
    // Tested once, after the loop, to stay out of the measured time; it shows the result of the
    // last Run.
    if (r->Valid != 1) state.SkipWithError("the read failed");
  }
  AXO_FbGroupReadActualPositionRelease(r);
  AXO_FbSetKinTransformRelease(kin);
  // Tests the handle and not made, so a group left by a setup that failed partway is dissolved
  // too. The handle is in add's record, so add is released last.
  if (add != nullptr && add->AxesGroup != 0) {
    AXO_FbUngroupAllAxes* ungroup = nullptr;
    if (AXO_FbUngroupAllAxesCreate(e, &ungroup) == AXO_OK) {
      ungroup->AxesGroup = add->AxesGroup;
      ungroup->Execute = 1;
      ungroup->Run(ungroup);
      AXO_FbUngroupAllAxesRelease(ungroup);
    }
  }
  AXO_FbAddAxisToGroupRelease(add);
}
BENCHMARK(BM_GroupReadActualPositionThroughTheTransform);

}  // namespace
