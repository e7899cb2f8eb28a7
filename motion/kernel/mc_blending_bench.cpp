// Targets on x86-64: one corner blending request (two lines, the epsilon
// search with validation over the buffer's optimiser) under 100 us; path
// deceleration over 4 transitions under 20 us. Reported: a request's round
// trip through the blend queue's worker, from its push to its result taken
// over by the movable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_blending.h"
#include "kernel/mc_fb_movable.h"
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

// One corner step of a request: the sequence refilled with the first
// transition, the buffer-mode speed and the transition mode.
AXO_Result CornerStep(Seam& seam, const AxoCommandTransitionData& first) {
  AxoCommandSharedTransitionSequenceClear(&seam.sequence);
  AxoCommandSharedTransitionSequencePushBack(&seam.sequence, &first);
  const AXO_Result r = InternalAxoProcessBlendingMode(&seam.request);
  return r == AXO_OK ? InternalAxoProcessTransitionMode(&seam.request) : r;
}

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
    r = CornerStep(seam, first);
    benchmark::DoNotOptimize(r);
  }
  if (r != AXO_OK || AxoCommandSharedTransitionSequenceSize(&seam.sequence) != 2) {
    state.SkipWithError("the corner was not blended");
  }
}
BENCHMARK(BM_CornerBlendingRequest);

// A line into an arc tangent to it, without blending (transition mode 0):
// the directions compared and the seam speed set from the geometry.
void BM_TangentSeamRequest(benchmark::State& state) {
  Seam seam;
  if (!seam.made) {
    state.SkipWithError("no seam");
    return;
  }
  AxoCommandTransitionData first = Line({2, 0, 0});
  first.transitionMode = 0;
  seam.copy = first;
  AxoCommandTransitionData arc = Line({3, 1, 0});
  arc.ext.movementType = 2;
  arc.auxPoint = {2 + 0.7071067811865476, 1 - 0.7071067811865476, 0};
  arc.transitionMode = 0;
  *seam.sequence.following = arc;
  seam.sequence.bufferMode = AXO_BUFFER_MODE_BLENDING_LOW;
  seam.sequence.requestedBlending = kAxoBlendCorner;
  AXO_Result r = AXO_OK;
  for (auto _ : state) {
    r = CornerStep(seam, first);
    benchmark::DoNotOptimize(r);
  }
  if (r != AXO_OK) state.SkipWithError("the tangent seam was refused");
}
BENCHMARK(BM_TangentSeamRequest);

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

// The cycle's side of one corner: the request made and pushed, the wait
// for the worker (spinning on the sequence's in-flight flag), and the
// result taken over by a movable that does not run yet. The next command
// alternates between two, so that every request starts afresh.
void BM_RequestRoundTrip(benchmark::State& state) {
  Seam seam;
  AxoBlendRequestQueue* queue = nullptr;
  AxoFbMovableInterface* movable = nullptr;
  if (!seam.made || AxoBlendRequestQueueCreate(&queue, 5, 0) != 1 || AxoFbMovableCreate(&movable, 0.001) != AXO_OK) {
    AxoBlendRequestQueueRelease(queue);
    state.SkipWithError("no queue or movable");
    return;
  }
  AxoFbMovableCfg cfg{};
  cfg.targetPosition = {2, 0, 0};
  cfg.velocityLimit = 1.0;
  cfg.accelerationLimit = 4.0;
  cfg.jerkLimit = 40.0;
  cfg.transitionMode = 3;
  cfg.transitionParameter = {0.2, 0, 0};
  cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
  const AxoOverride factors{1.0, 1.0, 1.0};
  AxoFbMovableInitialize(movable, AXO_BUFFER_MODE_BUFFERED, &cfg, &factors, nullptr, "cb_bench");
  AxoCommandTransitionData next[2] = {Line({2, 2, 0}), Line({2, -2, 0})};
  next[0].identity = 0x70ull << 32;
  next[1].identity = 0x71ull << 32;
  AxoForwardStateOfMotion forward{};
  forward.valid = 1;
  tagAxoCommandSharedTransitionSequence* b = AxoFbMovableTransitionSequenceBackOpt(movable);
  auto inFlight = [b] {
    const AxoSequenceLock lock(b, AxoSequenceLock::kLocked);
    return b->inFlight != 0;
  };
  std::uint32_t k = 0;
  std::uint32_t taken = kAxoAdoptTaken;
  for (auto _ : state) {
    AxoBlendRequest* request = nullptr;
    if (AxoBlendRequestCreate(&forward, AxoFbMovableBaseTransition(movable), &next[k++ % 2],
                              AXO_BUFFER_MODE_BLENDING_LOW, 0, kAxoBlendCorner, b, &seam.kit,
                              &request) != kAxoBlendRequestMade) {
      state.SkipWithError("no request");
      break;
    }
    AxoBlendRequestQueuePush(queue, request);
    while (inFlight()) std::this_thread::yield();
    taken = AxoFbMovableApplyOptimizedSequence(movable);
    if (taken != kAxoAdoptTaken) break;
  }
  if (taken != kAxoAdoptTaken) state.SkipWithError("the result was not taken over");
  AxoBlendRequestQueueRelease(queue);
  AxoFbMovableRelease(movable);
}
BENCHMARK(BM_RequestRoundTrip);

}  // namespace
