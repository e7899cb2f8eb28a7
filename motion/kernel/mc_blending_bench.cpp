// Targets on x86-64: one corner blending request (two lines, the epsilon
// search with validation over the buffer's optimiser) under 100 us; path
// deceleration over 4 transitions under 20 us.
#include <benchmark/benchmark.h>

#include "kernel/mc_blending.h"
#include "kernel/mc_path_velocity.h"
#include "kernel/mc_sequence.h"
#include "planning/path_data_processor.h"

namespace {

AxoCommandTransitionData Line(QelVector3R target, QelVector3R endVelocity = {0, 0, 0}) {
  AxoCommandTransitionData t;
  t.identity = 0x0000000700000100ull;
  t.constraints = {1.0, 4.0, 40.0};
  t.ext.movementType = 1;
  t.targetPosition = target;
  t.endVelocity = endVelocity;
  t.transitionMode = 3;
  t.transitionParameter = {0.2, 0, 0};
  return t;
}

// The buffer's computing objects and one back-optimised sequence.
struct Seam {
  Seam() {
    made = RML_CreateReflexxesHelper(&kit, 0.001) == AXO_OK &&
           AxoCommandSharedTransitionSequenceInitialize(&sequence, 1) == AXO_OK;
    kit.cornerOptimizer = &optimizer;
    request = {1, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, &copy, &sequence, &kit};
    sequence.requestId = 1;
  }
  ~Seam() {
    sequence.requestId = 0;
    if (made) AxoCommandSharedTransitionSequenceUninitialize(&sequence);
    kit.cornerOptimizer = nullptr;
    RML_FreeReflexxesHelper(&kit);
  }
  bool made = false;
  tagAxoReflexxesHelper kit{};
  CPathDataProcessor optimizer;
  tagAxoCommandSharedTransitionSequence sequence;
  AxoCommandTransitionData copy;
  AxoBlendRequest request{};
};

void BM_CornerBlendingRequest(benchmark::State& state) {
  Seam seam;
  if (!seam.made) {
    state.SkipWithError("no seam");
    return;
  }
  const AxoCommandTransitionData first = Line({2, 0, 0});
  seam.copy = first;
  *seam.sequence.following = Line({2, 2, 0});
  seam.sequence.bufferMode = AXO_BUFFER_MODE_BLENDING_LOW;
  seam.sequence.requestedBlending = kAxoBlendCorner | kAxoBlendValidateVelocity;
  AXO_Result r = AXO_OK;
  for (auto _ : state) {
    AxoCommandSharedTransitionSequenceClear(&seam.sequence);
    AxoCommandSharedTransitionSequencePushBack(&seam.sequence, &first);
    r = InternalAxoProcessBlendingMode(&seam.request);
    if (r == AXO_OK) r = InternalAxoProcessTransitionMode(&seam.request);
    benchmark::DoNotOptimize(r);
  }
  if (r != AXO_OK || AxoCommandSharedTransitionSequenceSize(&seam.sequence) != 2) {
    state.SkipWithError("the corner was not blended");
  }
}
BENCHMARK(BM_CornerBlendingRequest);

void BM_PathDeceleration4(benchmark::State& state) {
  Seam seam;
  if (!seam.made) {
    state.SkipWithError("no seam");
    return;
  }
  const AxoCommandTransitionData pieces[4] = {Line({1, 0, 0}, {1, 0, 0}), Line({2, 0, 0}, {1, 0, 0}),
                                              Line({3, 0, 0}, {1, 0, 0}), Line({3.5, 0, 0}, {1, 0, 0})};
  *seam.sequence.following = Line({3.52, 0, 0});
  AXO_Result r = AXO_OK;
  for (auto _ : state) {
    AxoCommandSharedTransitionSequenceClear(&seam.sequence);
    for (const AxoCommandTransitionData& t : pieces) AxoCommandSharedTransitionSequencePushBack(&seam.sequence, &t);
    r = InternalAxoProcessPathDeceleration(&seam.request);
    benchmark::DoNotOptimize(r);
  }
  if (r != AXO_OK) state.SkipWithError("deceleration failed");
}
BENCHMARK(BM_PathDeceleration4);

}  // namespace
