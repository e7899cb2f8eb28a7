/*
 * Times route planning, the conversion of linear limits to circular ones, and the sampling of a
 * finished route, keeping each result alive so that the measured work is not optimized away.
 */
#include <benchmark/benchmark.h>

#include "motion_engine/planning/route_builder.h"
#include "motion_engine/planning/route_math.h"

namespace {

using namespace qel::axo;

void BM_BuildRouteToPos(benchmark::State& state) {
  Route1DProc builder(0.001);
  const Constraints limits{2.0, 4.0, 40.0};
  for (auto _ : state) {
    // Both velocities point towards the target and differ, so each pass plans a velocity ramp
    // before the position motion.
    auto r = builder.BuildRouteToPos({0.0, 0.5, 0.2}, {3.0, 0.3, 0.0}, limits, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildRouteToPos);

void BM_ConvertConstraintsLinearToCircular(benchmark::State& state) {
  for (auto _ : state) {
    auto c = math::ConvertConstraintsLinearToCircular({1.0, 1.0, 1.0}, 1.0);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ConvertConstraintsLinearToCircular);

void BM_StateAtTime(benchmark::State& state) {
  Route1DProc builder(0.001);
  auto route = builder.BuildRouteToPos({0.0, 0.0, 0.0}, {3.0, 0.0, 0.0}, {2.0, 4.0, 40.0}, 0);
  auto it = Route1D::Iterator::Create(*route, 0.001, 0.0);
  const double end = route->EndTime();
  double t = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(it->StateAtTime(t, false));
    t += 0.013;
    // Wrapping keeps the offset within the route, so the loop times successful lookups and not the
    // out-of-range exit.
    if (t > end) t = 0.0;
  }
}
BENCHMARK(BM_StateAtTime);

}  // namespace
