// Corner optimisation of three targets as the blending worker runs it:
// settings, optimisation and enumeration on targets pushed once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "planning/path_data_processor.h"

namespace {

_AXOM_TARGET_POSITION_DATA Target(double x, double y, double z, std::uint32_t type = 1, double ax = 0,
                                  double ay = 0, double az = 0) {
  // Value initialisation zeroes the fields not set below, such as startPoint, reserved and tag.
  _AXOM_TARGET_POSITION_DATA t{};
  const double pos[3] = {x, y, z}, aux[3] = {ax, ay, az};
  // The record is packed to 4 bytes, so its doubles may be misaligned; copying bytes avoids access
  // through a double pointer.
  std::memcpy(t.position, pos, sizeof pos);
  std::memcpy(t.auxPoint, aux, sizeof aux);
  t.movementType = type;
  return t;
}

// range(0): corner kind (0 straight/straight, 1 straight/arc, 2 arc/arc);
// range(1): optimisation type.
void BM_DoOptimizeTargets(benchmark::State& state) {
  const double h = std::sqrt(0.5);
  _AXOM_TARGET_POSITION_DATA t[3];
  switch (state.range(0)) {
    case 0:
      t[0] = Target(0, 0, 0);
      t[1] = Target(10, 0, 1);
      t[2] = Target(10, 10, 2);
      break;
    case 1:
      t[0] = Target(0, 0, 0);
      t[1] = Target(10, 0, 0);
      // Quarter arc of radius 10 about (20, 0); it leaves M upwards, at a right angle to the
      // incoming line.
      t[2] = Target(20, 10, 0, 2, 20 - 10 * h, 10 * h, 0);
      break;
    default:
      t[0] = Target(0, -10, 0);
      // The arcs turn opposite ways, about (0, 0) and (10, 10), and meet at M in a right angle.
      t[1] = Target(10, 0, 0, 2, 10 * h, -10 * h, 0);
      t[2] = Target(20, 10, 0, 2, 10 + 10 * h, 10 - 10 * h, 0);
      break;
  }
  const auto type = static_cast<AXOM_EnOptimizationType>(state.range(1));
  CPathDataProcessor p;
  p.PushTargetsForOptimizing(3, t[0], t[1], t[2]);
  _AXOM_TARGET_POSITION_DATA out;
  for (auto _ : state) {
    p.SetupSettings(1.0, 1.0, type);
    const AXO_Result code = p.DoOptimizeTargets();
    unsigned id = 0, n = 0;
    p.EnumOptimizedTargetsID(id);
    p.EnumOptimizedTargetsAmount(id, n);
    p.EnumOptimizedTargetsReset(id);
    p.EnumOptimizedTargetsSkip(id);
    p.EnumOptimizedTargetsNext(id, out);
    p.EnumOptimizedTargetsNext(id, out);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(out);
  }
  // A replaced corner adds two records and a corner passed through adds one, so this check stops
  // the benchmark from reporting times for a corner that was not blended.
  if (p.DoOptimizeTargets() != 0 || p.Results().size() != 4) state.SkipWithError("corner not replaced");
}
BENCHMARK(BM_DoOptimizeTargets)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"kind", "type"});

}  // namespace
