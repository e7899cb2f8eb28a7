// The cycle thread and a blend worker on one back-optimised sequence: which
// operations take its lock, Uninitialize waiting for the worker to let go,
// and the cycle adopting results while the worker keeps writing them.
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
    bool waits;
    bool underLock;  // how the worker lets go
  };
  const Case cases[] = {
      {"request attached to a filled sequence", 5, true, true, true},
      // A request destroyed while it waits in the queue clears the id
      // without the sequence's lock.
      {"request id cleared without the lock", 5, true, true, false},
      {"request attached to an empty sequence", 5, false, false, true},
      {"no request", 0, true, false, true},
  };
  for (const Case& c : cases) {
    Sequence s;
    ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s, 1), AXO_OK) << c.text;
    if (c.items) FillTwo(&s, 3);
    s.requestId = c.requestId;
    s.shared = 1;
    s.inFlight = 1;
    std::atomic<bool> letGo{false};
    const std::uint64_t yields = QelOsalTestYieldCount();
    // The worker lets go 10 ms later.
    std::thread worker([&s, &letGo, &c] {
      if (!c.waits) return;
      std::this_thread::sleep_for(10ms);
      if (!c.underLock) {
        letGo = true;
        s.requestId = 0;
        return;
      }
      const AxoSequenceLock lock(&s, AxoSequenceLock::kLocked);
      s.inFlight = 0;
      letGo = true;
      s.requestId = 0;
    });
    AxoCommandSharedTransitionSequenceUninitialize(&s);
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

// Whether op finishes while this thread holds the sequence's lock. An
// operation that takes the lock gets 20 ms to show that it waits; one that
// must not wait may take up to 5 s.
bool FinishesWhileHeld(Sequence* s, const std::function<void()>& op, bool expectWait) {
  QelOsalCSEnter(s->lock);
  std::atomic<bool> done{false};
  std::thread t([&] {
    op();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + (expectWait ? 20ms : 5s);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool finished = done;
  QelOsalCSLeave(s->lock);
  t.join();
  return finished;
}

TEST(SequenceLocking, LockedGuardedAndPlainForms) {
  enum Form { kPlain, kGuarded, kLocked };
  Sequence s;
  Sequence other;
  ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s, 1), AXO_OK);
  ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&other, 0), AXO_OK);
  struct Case {
    const char* text;
    Form form;
    std::function<void()> op;
  };
  const AxoCommandTransitionData line = LineTo({3, 0, 0});
  const Case cases[] = {
      {"GetFirstIdentityId", kGuarded, [&] { AxoCommandSharedTransitionSequenceGetFirstIdentityId(&s, 1); }},
      {"GetProcessingResult", kGuarded, [&] { AxoCommandSharedTransitionSequenceGetProcessingResult(&s); }},
      {"SetProcessingResultAck", kGuarded, [&] { AxoCommandSharedTransitionSequenceSetProcessingResultAck(&s, 1); }},
      {"GetProcessingResultAck", kGuarded, [&] { AxoCommandSharedTransitionSequenceGetProcessingResultAck(&s); }},
      {"GetPerformedBlending", kGuarded, [&] { AxoCommandSharedTransitionSequenceGetPerformedBlending(&s); }},
      {"SetPerformedBlending", kGuarded, [&] { AxoCommandSharedTransitionSequenceSetPerformedBlending(&s, 1); }},
      {"ResetPerformedBlending", kGuarded, [&] { AxoCommandSharedTransitionSequenceResetPerformedBlending(&s, 1); }},
      {"GetFollowingIdentityId", kLocked, [&] { AxoCommandSharedTransitionSequenceGetFollowingIdentityId(&s, 1); }},
      {"Invalidate", kLocked, [&] { AxoCommandSharedTransitionSequenceInvalidate(&s); }},
      {"CanBeOptimized", kLocked, [&] { AxoCommandSharedTransitionSequenceCanBeOptimized(&s); }},
      {"GetSyncId", kLocked, [&] { AxoCommandSharedTransitionSequenceGetSyncId(&s); }},
      {"GetSyncExecutionTime", kLocked, [&] { AxoCommandSharedTransitionSequenceGetSyncExecutionTime(&s); }},
      {"SetProcessingResult", kLocked, [&] { AxoCommandSharedTransitionSequenceSetProcessingResult(&s, 1); }},
      {"SwitchToNext", kLocked, [&] { AxoCommandSharedTransitionSequenceSwitchToNext(&s); }},
      {"IsValid", kLocked, [&] { AxoCommandSharedTransitionSequenceIsValid(&s); }},
      {"CopyTo from it", kLocked, [&] { AxoCommandSharedTransitionSequenceCopyTo(&s, &other); }},
      {"CopyTo into it", kLocked, [&] { AxoCommandSharedTransitionSequenceCopyTo(&other, &s); }},
      {"DumpSequenceShort", kLocked, [&] { AxoCommandSharedTransitionSequenceDumpSequenceShort("x", &s, "y"); }},
      {"PushBack", kPlain, [&] { AxoCommandSharedTransitionSequencePushBack(&s, &line); }},
      {"Clear", kPlain, [&] { AxoCommandSharedTransitionSequenceClear(&s); }},
      {"UpdateIdentity", kPlain, [&] { AxoCommandSharedTransitionSequenceUpdateIdentity(&s); }},
      {"BackupTargets", kPlain, [&] { AxoCommandSharedTransitionSequenceBackupTargets(&s); }},
      {"RecoverTargets", kPlain, [&] { AxoCommandSharedTransitionSequenceRecoverTargets(&s); }},
      {"Front, Back, At, Size", kPlain, [&] {
         AxoCommandSharedTransitionSequenceFront(&s);
         AxoCommandSharedTransitionSequenceBack(&s);
         AxoCommandSharedTransitionSequenceAt(&s, 1);
         AxoCommandSharedTransitionSequenceSize(&s);
       }},
  };
  for (std::uint8_t shared : {0, 1}) {
    for (const Case& c : cases) {
      FillTwo(&s, 4);
      FillTwo(&other, 5);
      s.shared = shared;
      const bool waits = c.form == kLocked || (c.form == kGuarded && shared != 0);
      EXPECT_EQ(FinishesWhileHeld(&s, c.op, waits), !waits) << c.text << (shared ? ", shared" : ", not shared");
    }
  }
  s.shared = 0;
  AxoCommandSharedTransitionSequenceUninitialize(&s);
  AxoCommandSharedTransitionSequenceUninitialize(&other);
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
  std::thread worker([b, &written] {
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
