// The cycle thread and a blend worker on one back-optimised sequence: which
// operations take its lock, Uninitialize waiting for the worker to let go,
// and the cycle adopting results, and copying the first one, while the
// worker keeps writing them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host_os/qel_osal.h"
#include "kernel/mc_fb_movable.h"
#include "movable_test_support.h"

namespace {

using namespace movable_test;
using namespace std::chrono_literals;
using Sequence = tagAxoCommandSharedTransitionSequence;

void FillTwo(Sequence* s, std::uint32_t base) {
  Fill(s, {Numbered(LineTo({1, 0, 0}), base), Numbered(LineTo({2, 0, 0}), base)});
}

TEST(SequenceRelease, UninitializeWaitsUntilTheWorkerLetsGo) {
  struct Case {
    const char* text;
    std::uint32_t requestId;
    bool items;
    std::uint8_t inFlight;
    bool waits;
  };
  const Case cases[] = {
      {"request attached to a filled sequence", 5, true, 1, true},
      // The look-ahead asks for a seam on an empty back-optimised sequence:
      // the worker still reads it.
      {"request pending on an empty sequence", 5, false, 1, true},
      {"invalidated while in flight", 0, true, 1, true},
      {"no request", 0, true, 0, false},
  };
  for (const Case& c : cases) {
    Sequence s;
    ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s, 1), AXO_OK) << c.text;
    if (c.items) FillTwo(&s, 3);
    s.requestId = c.requestId;
    s.shared = 1;
    s.inFlight = c.inFlight;
    std::atomic<bool> letGo{false};
    std::atomic<bool> returned{false};
    const std::uint64_t yields = QelOsalTestYieldCount();
    // The worker lets go, under the sequence's lock, once Uninitialize has
    // polled, however late that is on a loaded machine. An Uninitialize
    // that returned without waiting fails the checks below: the worker
    // then leaves the freed sequence alone. Only a hang reaches the bound.
    std::thread worker([&s, &letGo, &returned, &c, yields] {
      if (!c.waits) return;
      const auto giveUp = std::chrono::steady_clock::now() + 3min;
      while (QelOsalTestYieldCount() == yields && !returned.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
      if (returned.load()) return;
      const AxoSequenceLock lock(&s, AxoSequenceLock::kLocked);
      s.inFlight = 0;
      letGo = true;
      s.requestId = 0;
    });
    AxoCommandSharedTransitionSequenceUninitialize(&s);
    returned = true;
    EXPECT_EQ(letGo.load(), c.waits) << c.text;
    if (c.waits) {
      EXPECT_GT(QelOsalTestYieldCount(), yields) << c.text << ": polls with QelOsalSleep(0)";
    }
    EXPECT_EQ(s.items, nullptr) << c.text;
    EXPECT_EQ(s.following, nullptr) << c.text;
    EXPECT_EQ(s.lock, 0u) << c.text;
    worker.join();
  }
}


TEST(MovableAndWorker, CycleAdoptsWhileTheWorkerWrites) {
  const QueuedLine line({100, 0, 0});
  AxoFbMovableInterface* m = line.Movable();
  ASSERT_NE(m, nullptr);
  Sequence* b = AxoFbMovableTransitionSequenceBackOpt(m);
  // The request hands the sequence over shared and in flight.
  b->shared = 1;
  b->inFlight = 1;

  constexpr std::uint32_t kRounds = 2000;
  std::atomic<bool> written{false};
  std::atomic<bool> cycling{false};
  std::thread worker([b, &written, &cycling] {
    // On a loaded machine the worker could write every round before the
    // cycle's loop ran once; it starts once the cycle reads.
    while (!cycling.load()) std::this_thread::yield();
    for (std::uint32_t round = 1; round <= kRounds; ++round) {
      const AxoSequenceLock lock(b, AxoSequenceLock::kLocked);
      b->shared = 1;
      AxoCommandSharedTransitionSequenceClear(b);
      for (double x : {1.0, 2.0, 3.0}) {
        const AxoCommandTransitionData t = Numbered(LineTo({x, 0, 0}), 1000 + round);
        AxoCommandSharedTransitionSequencePushBack(b, &t);
      }
      b->identityWord = round << 8;
      AxoCommandSharedTransitionSequenceUpdateIdentity(b);
      b->current = 0;
      AxoCommandSharedTransitionSequenceSetPerformedBlending(b, 0x7);
      b->inFlight = 0;
    }
    written = true;
  });
  std::uint32_t adopted = 0;
  std::uint32_t reads = 0;
  while (!written) {
    const std::uint32_t r = AxoFbMovableApplyOptimizedSequence(m);
    adopted += r == kAxoAdoptTaken || r == kAxoAdoptRunning ? 1 : 0;
    EXPECT_EQ(AxoFbMovableIsOptimizationApplied(m), 0) << "shared with the worker";
    reads += (AxoCommandSharedTransitionSequenceGetPerformedBlending(b) & 0x8000) == 0 ? 1 : 0;
    // The look-ahead's read of the next command's first transition: what it
    // gets stays whole after the lock is left, while the worker rewrites
    // the items.
    AxoCommandTransitionData first;
    ASSERT_EQ(AxoFbMovableFirstBackOptTransition(m, &first), 1);
    if (const std::uint64_t round = first.identity >> 32; round > 1000) {
      EXPECT_LE(round, 1000u + kRounds);
      EXPECT_EQ(first.targetPosition.x, 1.0) << "round " << round << ": its first item";
    }
    cycling = true;
  }
  worker.join();
  EXPECT_GT(adopted + reads, 0u);
  EXPECT_EQ(AxoFbMovableApplyOptimizedSequence(m), kAxoAdoptTaken);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetFirstIdentityId(AxoFbMovableTransitionSequence(m), 1),
            (std::uint64_t{1000 + kRounds} << 32) | (kRounds << 8))
      << "the last result written";
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(AxoFbMovableTransitionSequence(m)), 3u);
}

}  // namespace
