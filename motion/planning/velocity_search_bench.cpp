/*
 * Times the velocity searches and the corner distance on a real generator set. Each benchmark
 * creates its set once, outside the timed loop, and gives up with a message if that fails. Those
 * that search also report plans per iteration, derived from the processor yields counted while
 * they run. Values passed by pointer to a search are set afresh inside the loop, so that
 * iterations do not build on one another.
 */
#include <benchmark/benchmark.h>

#include <cmath>

#include "host_os/qel_osal.h"
#include "motion_engine/planning/rml_velocity_search.h"

namespace {

// The generator set as a command buffer holds it.
class Set {
 public:
  Set() { ok_ = RML_CreateReflexxesHelper(&set_, 0.001) == 0; }
  // The object owns the set, so a pointer from get() must not be used after it is gone.
  ~Set() { RML_FreeReflexxesHelper(&set_); }
  tagAxoReflexxesHelper* get() { return ok_ ? &set_ : nullptr; }

 private:
  tagAxoReflexxesHelper set_{};
  bool ok_ = false;
};

// Plans per iteration: every reachability test gives up the processor once.
class PlanCounter {
 public:
  explicit PlanCounter(benchmark::State& state) : state_(state), start_(QelOsalTestYieldCount()) {}
  ~PlanCounter() {
    // A benchmark may end without an iteration, and the division needs at least one. A yield count
    // that grew by 50 over 10 iterations is reported as 5.
    if (state_.iterations() > 0)
      state_.counters["plans"] = double(QelOsalTestYieldCount() - start_) / double(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

const AxoConstraints kLimits{1.0, 10.0, 100.0};
const double kZero[3] = {0, 0, 0};

// A search that scans five steps and halves the last one nine times: the
// most plans a search makes.
void BM_LineSearchWorstCase(benchmark::State& state) {
  Set set;
  if (!set.get()) return state.SkipWithError("no generator set");
  const AxoConstraints limits{4.5, 10.0, 100.0};
  const double u[3] = {1, 0, 0}, end[3] = {2, 0, 0};
  PlanCounter plans(state);
  for (auto _ : state) {
    // Starts above the limit of 4.5 and is reset here, so a result written through the pointer
    // cannot shorten the next search.
    double v = 5.0;
    benchmark::DoNotOptimize(RML_FindMaxVelocityForKnownInitials(set.get(), 3, 1, kZero, u, kZero, kZero, end, end,
                                                                 end, u, &limits, &v, 0.01));
  }
}
BENCHMARK(BM_LineSearchWorstCase)->Unit(benchmark::kMicrosecond);

// Both halves of a quarter circle in the xy plane.
void BM_ArcMaximumBothEnds(benchmark::State& state) {
  Set set;
  if (!set.get()) return state.SkipWithError("no generator set");
  // The points lie at 0, 45 and 90 degrees on the unit circle around the origin.
  const double s[3] = {1, 0, 0}, x[3] = {std::sqrt(0.5), std::sqrt(0.5), 0}, e[3] = {0, 1, 0};
  // ds and de are unit tangents in the direction of travel. ks and ke point to the centre with
  // length 1, the curvature of a circle of radius 1.
  const double ds[3] = {0, 1, 0}, de[3] = {-1, 0, 0}, ks[3] = {-1, 0, 0}, ke[3] = {0, -1, 0};
  PlanCounter plans(state);
  for (auto _ : state) {
    double v = 0.8;
    benchmark::DoNotOptimize(RML_CalcCircularMaxVelocityBasedOnAccelerations(set.get(), 3, s, ds, ks, s, x, e, e,
                                                                             de, ke, &kLimits, 1, &v, 0.01));
  }
}
BENCHMARK(BM_ArcMaximumBothEnds)->Unit(benchmark::kMicrosecond);

// A target velocity lowered on a short line.
void BM_AdjustTargetVelocity(benchmark::State& state) {
  Set set;
  if (!set.get()) return state.SkipWithError("no generator set");
  // Speeding up from 0.1 to 1.0 at jerk 100 takes about 0.19 s and 0.1 of travel, ten times the
  // length of this line, so the target velocity cannot be reached.
  const double p[3] = {0, 0, 0}, v0[3] = {0.1, 0, 0}, end[3] = {0.01, 0, 0};
  PlanCounter plans(state);
  for (auto _ : state) {
    double vT[3] = {1.0, 0, 0};
    benchmark::DoNotOptimize(RML_AdjustTargetVelocityByReflexxes(set.get(), 1, 3, p, v0, kZero, p, end, end, vT,
                                                                 &kLimits, 0.01));
  }
}
BENCHMARK(BM_AdjustTargetVelocity)->Unit(benchmark::kMicrosecond);

// An initial velocity lowered out of a curve, replanned for every speed.
void BM_AdjustInitialVelocity(benchmark::State& state) {
  Set set;
  if (!set.get()) return state.SkipWithError("no generator set");
  // Stopping from velocity 1 at acceleration 10 and jerk 100 takes 0.2 s and 0.1 of travel, twice
  // what is available here.
  const double p[3] = {0, 0, 0}, end[3] = {0.05, 0, 0}, k[3] = {0, 0.5, 0};
  PlanCounter plans(state);
  for (auto _ : state) {
    // The sideways acceleration fits the curve: velocity squared times curvature is 1 * 0.5 = 0.5.
    double v[3] = {1.0, 0, 0}, a[3] = {0, 0.5, 0};
    benchmark::DoNotOptimize(RML_AdjustInitialVelocityByReflexxes(set.get(), 1, 3, p, v, a, k, p, end, end, kZero,
                                                                  nullptr, &kLimits, 0.01));
  }
}
BENCHMARK(BM_AdjustInitialVelocity)->Unit(benchmark::kMicrosecond);

// Distance between a corner and a planned move.
void BM_CornerDistance(benchmark::State& state) {
  Set set;
  if (!set.get()) return state.SkipWithError("no generator set");
  tagAxoReflexxesHelper* s = set.get();
  for (unsigned i = 0; i < 3; ++i) {
    s->input->selection[i] = true;
    s->input->max_velocity[i] = 1;
    s->input->max_acceleration[i] = 10;
    s->input->max_jerk[i] = 100;
  }
  s->input->target_position[0] = 0.5;
  s->input->target_position[1] = 0.2;
  // The move is planned once before the loop, so the timing covers the distance calculation alone.
  if (s->kit->RMLPosition(*s->input, s->output, s->flags, true) < 0) return state.SkipWithError("no plan");
  const double corner[3] = {0.3, 0.3, 0};
  for (auto _ : state) {
    double d = 0;
    benchmark::DoNotOptimize(CalculateCornerDistance(s, corner, d));
    // The distance comes back through d, so d must be kept as well as the return value.
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_CornerDistance)->Unit(benchmark::kMicrosecond);

}  // namespace
