// Set-ups and cycles of the planning processors (targets on x86-64: linear
// set-up under 5 us and a linear cycle, one sample and one rotation, under
// 0.3 us; velocity set-up under 2 us; synchronised set-up under 5 us; arc
// set-up under 10 us and an arc cycle under 1 us).
#include <benchmark/benchmark.h>

#include <numbers>

#include "kernel/mc_transition_circ.h"
#include "kernel/mc_transition_lin.h"
#include "kernel/mc_transition_sync.h"
#include "kernel/mc_transition_vel.h"
#include "transition_test_support.h"

namespace {

using namespace transition_test;

constexpr AxoConstraints kLimits{1.0, 4.0, 40.0};
constexpr double kS = std::numbers::sqrt2 / 2.0;

// A processor of kind P for the benchmark's lifetime.
template <typename P>
struct Made {
  Made(AXO_Result (*create)(P**, double), void (*release)(P*)) : release_(release) { create(&p, kCycle); }
  ~Made() { release_(p); }
  P* p = nullptr;
  void (*release_)(P*);
};

const AXO_StateOfMotion3d kOrigin = At({0.0, 0.0, 0.0});
const AXO_StateOfMotion3d kLineEnd = At({0.3, 0.4, 0.0});
const AXO_StateOfMotion3d kArcStart = At({0.5, 0.0, 0.0});
const AXO_StateOfMotion3d kArcEnd = At({0.0, 0.5, 0.0});
const QelVector3R kArcAux{0.5 * kS, 0.5 * kS, 0.0};

AXO_Result LineSetUp(AxoTransitionLin* p) { return AxoTransitionLinSetUp(p, &kLimits, &kOrigin, &kLineEnd); }
AXO_Result ArcSetUp(AxoTransitionCirc* p) {
  return AxoTransitionCircSetUp(p, &kLimits, &kArcStart, &kArcEnd, &kArcStart.position, &kArcAux);
}

// One cycle: the front taken, the next sample made; an exhausted plan starts
// over from its first sample.
template <typename P>
void Cycles(benchmark::State& state, P* p) {
  AxoTransitionInterface* e = &p->sequence.entries;
  for (auto _ : state) {
    if (e->size_(e) == 0) p->sequence.k = 1;
    benchmark::DoNotOptimize(*e->front_(e));
    e->pop_front_(e);
  }
}

void BM_LinearSetUp(benchmark::State& state) {
  Made<AxoTransitionLin> m(AxoTransitionLinCreate, AxoTransitionLinRelease);
  if (m.p == nullptr || LineSetUp(m.p) != AXO_OK) return state.SkipWithError("no linear processor");
  for (auto _ : state) benchmark::DoNotOptimize(LineSetUp(m.p));
}
BENCHMARK(BM_LinearSetUp);

void BM_LinearCycle(benchmark::State& state) {
  Made<AxoTransitionLin> m(AxoTransitionLinCreate, AxoTransitionLinRelease);
  if (m.p == nullptr || LineSetUp(m.p) != AXO_OK) return state.SkipWithError("no linear processor");
  Cycles(state, m.p);
}
BENCHMARK(BM_LinearCycle);

void BM_VelocitySetUp(benchmark::State& state) {
  Made<AxoTransitionVel> m(AxoTransitionVelCreate, AxoTransitionVelRelease);
  const QelVector3R velocity{0.3, -0.4, 0.5};
  if (m.p == nullptr) return state.SkipWithError("no velocity processor");
  for (auto _ : state) benchmark::DoNotOptimize(AxoTransitionVelSetUp(m.p, &kLimits, &kOrigin, &velocity));
}
BENCHMARK(BM_VelocitySetUp);

void BM_SynchronisedSetUp(benchmark::State& state) {
  Made<AxoTransitionSync> m(AxoTransitionSyncCreate, AxoTransitionSyncRelease);
  const AXO_StateOfMotion3d target = At({0.3, 0.0, 0.0});
  if (m.p == nullptr || AxoTransitionSyncSetUp(m.p, &kLimits, &kOrigin, &target, 1000) != AXO_OK)
    return state.SkipWithError("no synchronised processor");
  for (auto _ : state) benchmark::DoNotOptimize(AxoTransitionSyncSetUp(m.p, &kLimits, &kOrigin, &target, 1000));
}
BENCHMARK(BM_SynchronisedSetUp);

void BM_ArcSetUp(benchmark::State& state) {
  Made<AxoTransitionCirc> m(AxoTransitionCircCreate, AxoTransitionCircRelease);
  if (m.p == nullptr || ArcSetUp(m.p) != AXO_OK) return state.SkipWithError("no circular processor");
  for (auto _ : state) benchmark::DoNotOptimize(ArcSetUp(m.p));
}
BENCHMARK(BM_ArcSetUp);

void BM_ArcCycle(benchmark::State& state) {
  Made<AxoTransitionCirc> m(AxoTransitionCircCreate, AxoTransitionCircRelease);
  if (m.p == nullptr || ArcSetUp(m.p) != AXO_OK) return state.SkipWithError("no circular processor");
  Cycles(state, m.p);
}
BENCHMARK(BM_ArcCycle);

}  // namespace
