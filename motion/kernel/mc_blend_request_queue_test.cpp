// Blend requests and the blend queue's worker on hand-built seams: request
// numbers, the creation rules, the mailbox that keeps the newest request,
// the run of one request (success, failure, obsolescence mid-way) and the
// queue's creation and release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "host_os/qel_osal.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_fb_movable.h"
#include "planning/path_data_processor.h"
#include "transition_test_support.h"

namespace {

using namespace transition_test;
using Sequence = tagAxoCommandSharedTransitionSequence;

// How long the test waits for the worker to reach or leave a point (and a
// held worker for its release): only a failing run waits it out, and a
// loaded machine under the sanitizers can stall a thread for seconds.
constexpr auto kWorkerWait = std::chrono::seconds(20);

AxoCommandTransitionData Line(QelVector3R target, std::uint32_t base, std::uint32_t mode = 3,
                              double epsilon = 0.5) {
  AxoCommandTransitionData t = LineTo(target, {1.0, 4.0, 40.0});
  // The base id fills the upper 32 bits of the identity and the lower ones stay 0. A test can thus
  // add 1 to get a changed transition of the same command.
  t.identity = static_cast<std::uint64_t>(base) << 32;
  t.transitionMode = mode;
  t.transitionParameter = {epsilon, 0.0, 0.0};
  return t;
}

// The previous command's back-optimised sequence with the buffer's kit
// helper: what a request of one seam works on.
class Pair {
 public:
  Pair() {
    // The sequence is initialised only when the helper was made, and made_ tells the destructor
    // whether there is a sequence to uninitialise. A constructor cannot use the fatal assertions,
    // so each test checks Made() instead.
    made_ = RML_CreateReflexxesHelper(&kit, kCycle) == AXO_OK &&
            AxoCommandSharedTransitionSequenceInitialize(&sequence, 1) == AXO_OK;
    kit.cornerOptimizer = &optimizer;
    forward.valid = 1;
    // This identity and the 42 samples are recognisable values that must turn up again as the
    // sequence's sync id and sync time.
    forward.identity = 0x1234ull << 32;
    forward.remainingSamplesAfterLookAhead = 42.0;
    forward.state.position = {0, 0, 0};
  }
  ~Pair() {
    // Waits while a request holds the sequence, so every test has to destroy its request, or see
    // the worker let go of it, before its Pair goes out of scope.
    if (made_) AxoCommandSharedTransitionSequenceUninitialize(&sequence);
    // The optimizer is a member of this object and not the helper's own, so it is detached before
    // the helper is freed.
    kit.cornerOptimizer = nullptr;
    RML_FreeReflexxesHelper(&kit);
  }
  // The kit and every request made here point into this object, so a copy would leave them
  // pointing at the wrong one.
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  bool Made() const { return made_; }
  // A corner of two lines: (0,0) -> (0,2) -> (2,2).
  std::uint32_t Create(std::uint32_t requested, AxoBlendRequest** out, AXO_BufferMode mode = AXO_BUFFER_MODE_BLENDING_LOW,
                       std::uint32_t performedNext = 0) {
    return AxoBlendRequestCreate(&forward, &first, &second, mode, performedNext, requested, &sequence, &kit, out);
  }
  // The sequence's request id, in-flight flag and performed mask, read under
  // its lock.
  std::uint32_t RequestId() {
    // The worker may be writing these fields at the same moment, so this and the three readers
    // below take the lock as the cycle would.
    const AxoSequenceLock l(&sequence, AxoSequenceLock::kLocked);
    return sequence.requestId;
  }
  std::uint8_t InFlight() {
    const AxoSequenceLock l(&sequence, AxoSequenceLock::kLocked);
    return sequence.inFlight;
  }
  std::uint32_t Performed() {
    const AxoSequenceLock l(&sequence, AxoSequenceLock::kLocked);
    return sequence.performedBlending;
  }
  std::int32_t Current() {
    const AxoSequenceLock l(&sequence, AxoSequenceLock::kLocked);
    return sequence.current;
  }

  tagAxoReflexxesHelper kit{};
  CPathDataProcessor optimizer;
  Sequence sequence;
  AxoForwardStateOfMotion forward{};
  // The base ids 10 and 11 make the two lines separate commands. They meet at a right angle in
  // (0,2), which gives the corner step something to blend.
  AxoCommandTransitionData first = Line({0, 2, 0}, 10);
  AxoCommandTransitionData second = Line({2, 2, 0}, 11);

 private:
  bool made_ = false;
};

// Waits, bounded, until the worker has let go of the sequence.
bool Released(Pair& p) {
  const auto end = std::chrono::steady_clock::now() + kWorkerWait;
  // In flight is watched and not the request id: the id is already 0 while the run is still
  // storing its result, whereas in flight falls only when the worker destroys the request.
  while (p.InFlight() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(BlendRequest, NumbersSkipZeroAndWrapToOne) {
  // One below the largest number: the first call gives the largest, the second would reach
  // 0xFFFFFFFF and gives 1, the third counts on normally.
  AxoBlendRequestSetCounter(0xFFFFFFFDu);
  EXPECT_EQ(AxoBlendRequestNextNumber(), 0xFFFFFFFEu);
  EXPECT_EQ(AxoBlendRequestNextNumber(), 1u);
  EXPECT_EQ(AxoBlendRequestNextNumber(), 2u);
  // A request takes the next number.
  AxoBlendRequestSetCounter(0xFFFFFFFEu);
  Pair p;
  ASSERT_TRUE(p.Made());
  AxoBlendRequest* r = nullptr;
  ASSERT_EQ(p.Create(kAxoBlendCorner, &r), kAxoBlendRequestMade);
  EXPECT_EQ(r->id, 1u);
  // A request that never ran still holds the sequence, and ~Pair would wait for it.
  AxoBlendRequestDestroy(r);
}

TEST(BlendRequest, CreationKeepsOnlyTheStepsNotDone) {
  enum Relation { kSame, kChanged, kOther };
  struct Case {
    const char* text;
    Relation following;  // the recorded following transition against the second
    // The performed mask that the sequence holds before the call.
    std::uint32_t performed;
    std::uint32_t performedNext;
    std::uint32_t requested;
    // 0 for a request made, 3 for nothing to do. In the rows with 3, askedOfWorker is not looked
    // at.
    std::uint32_t result;
    std::uint32_t askedOfWorker;     // requested mask of a made request
    std::uint32_t performedAfter;
    bool targetsRecovered;
  };
  // In "another command", 0x2 grows to 0x3 because a new command always needs its corner. In
  // "changed, next incomplete", performedNext 0x3 fails the test for a complete pass, so performed
  // 0x7 shrinks to 0x1 and both path steps are asked for again.
  const Case cases[] = {
      {"the same, all done: nothing to do", kSame, 0x7, 0, 0x1, 3, 0, 0x7, false},
      {"the same, deceleration missing", kSame, 0x1, 0, 0x6, 0, 0x6, 0x1, false},
      {"corner asked, never done: afresh", kSame, 0x6, 0, 0x7, 0, 0x7, 0x0, false},
      {"validation asked, not done: afresh", kSame, 0x7, 0, 0x101, 0, 0x101, 0x0, false},
      {"another command: afresh", kOther, 0x7, 0, 0x2, 0, 0x3, 0x0, false},
      {"changed after a complete pass: nothing missing", kChanged, 0x7, 0x7, 0x6, 3, 0, 0x7, false},
      {"changed, next incomplete: the corner stays", kChanged, 0x7, 0x3, 0x6, 0, 0x6, 0x1, false},
      {"changed, failed before: the corner stays", kChanged, 0x8007, 0x7, 0x4, 0, 0x4, 0x8001, false},
      {"changed, only the corner asked: targets back", kChanged, 0x3, 0x7, 0x1, 3, 0, 0x1, true},
  };
  for (const Case& c : cases) {
    Pair p;
    ASSERT_TRUE(p.Made()) << c.text;
    // Starts as a copy of the second transition, which is already the kSame case; the other two
    // relations alter it below.
    AxoCommandTransitionData recorded = p.second;
    if (c.following == kChanged) {
      recorded.targetPosition.x += 0.5;
      recorded.identity += 1;  // same base id: the same command
    }
    // Another value in the upper half of the identity makes it a different command, whatever its
    // geometry.
    if (c.following == kOther) recorded.identity = 99ull << 32;
    p.sequence.following->Assign(&recorded);
    p.sequence.performedBlending = c.performed;
    AxoCommandTransitionData item = p.first;
    // The end velocity and its backup differ, so the check on items[0] shows whether the targets
    // were recovered (0.7) or left alone (0.3).
    item.endVelocity = {0, 0.3, 0};
    item.backupEndVelocity = {0, 0.7, 0};
    AxoCommandSharedTransitionSequencePushBack(&p.sequence, &item);
    // Not -1, so that the checks can tell a refused request, which leaves current alone, from a
    // made one, which sets it to -1.
    p.sequence.current = 0;

    // Marked after the set-up, so that only the allocations of Create itself are counted.
    QelOsalTestMarkAllocations();
    // A pointer that is not null and is never followed: it shows that Create writes null when it
    // makes no request.
    AxoBlendRequest* r = reinterpret_cast<AxoBlendRequest*>(&p);
    const std::uint32_t result = p.Create(c.requested, &r, AXO_BUFFER_MODE_BLENDING_NEXT, c.performedNext);
    ASSERT_EQ(result, c.result) << c.text;
    // Checked for every row, because the second transition and the buffer mode are recorded even
    // when no request comes of it.
    EXPECT_EQ(p.sequence.following->Compare(&p.second), kAxoTransitionSame) << c.text << ": the second recorded";
    EXPECT_EQ(p.sequence.bufferMode, AXO_BUFFER_MODE_BLENDING_NEXT) << c.text;
    EXPECT_EQ(p.sequence.performedBlending, c.performedAfter) << c.text;
    EXPECT_DOUBLE_EQ(p.sequence.items[0]->endVelocity.y, c.targetsRecovered ? 0.7 : 0.3) << c.text;
    if (result != kAxoBlendRequestMade) {
      EXPECT_EQ(r, nullptr) << c.text;
      EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u) << c.text << ": nothing allocated";
      EXPECT_EQ(p.sequence.inFlight, 0) << c.text;
      EXPECT_EQ(p.sequence.current, 0) << c.text;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.text;
    // The request and its transition copy share one block, so a second allocation would mean that
    // the copy had moved out of it.
    EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 1u) << c.text << ": one block";
    EXPECT_NE(r->id, 0u) << c.text;
    EXPECT_EQ(p.sequence.requestedBlending, c.askedOfWorker) << c.text;
    EXPECT_EQ(p.sequence.current, -1) << c.text;
    EXPECT_EQ(p.sequence.requestId, r->id) << c.text;
    EXPECT_EQ(p.sequence.syncId, p.forward.identity) << c.text;
    EXPECT_EQ(p.sequence.syncExecutionTime, 42.0) << c.text;
    EXPECT_EQ(p.sequence.inFlight, 1) << c.text;
    EXPECT_EQ(p.sequence.shared, 1) << c.text;
    EXPECT_EQ(r->transition->Compare(&p.first), kAxoTransitionSame) << c.text << ": an owned copy";
    EXPECT_NE(r->transition, &p.first) << c.text;
    EXPECT_EQ(r->sequence, &p.sequence) << c.text;
    EXPECT_EQ(r->kitHelper, &p.kit) << c.text;
    AxoBlendRequestDestroy(r);
    // The request never ran, so it is the destroy alone that clears the id and the in-flight flag
    // here.
    EXPECT_EQ(p.sequence.requestId, 0u) << c.text << ": destroyed, the sequence is free again";
    EXPECT_EQ(p.sequence.inFlight, 0) << c.text;
  }
}

TEST(BlendRequest, BadArgumentsAndNoMemoryGiveTwo) {
  Pair p;
  ASSERT_TRUE(p.Made());
  AxoBlendRequest* r = reinterpret_cast<AxoBlendRequest*>(&p);
  // A null forward state here and a null sequence below are both refused before the sequence is
  // touched.
  EXPECT_EQ(AxoBlendRequestCreate(nullptr, &p.first, &p.second, AXO_BUFFER_MODE_BLENDING_LOW, 0, 1, &p.sequence,
                                  &p.kit, &r),
            kAxoBlendRequestFailed);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(AxoBlendRequestCreate(&p.forward, &p.first, &p.second, AXO_BUFFER_MODE_BLENDING_LOW, 0, 1, nullptr,
                                  &p.kit, &r),
            kAxoBlendRequestFailed);
  const std::int64_t live = QelOsalTestLiveAllocations();
  // The corner bit takes Create past its early return, so the failing allocation is that of the
  // request block. The id and the in-flight flag are set only after it, which is why the pair
  // stays free.
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(p.Create(kAxoBlendCorner, &r), kAxoBlendRequestFailed);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  EXPECT_EQ(p.sequence.inFlight, 0) << "no request: the pair stays free";
  AxoBlendRequestDestroy(nullptr);
}

// ---- One request run ----

std::atomic<Sequence*> g_obsoleteAt{nullptr};
// The hook gets no argument from the test, so the target and the step are passed through globals.
// Step 0 matches no computation and leaves the run undisturbed.
std::atomic<std::uint32_t> g_obsoleteStep{0};

// Takes the sequence from the request in the middle of a step, as the
// movable's invalidation does.
void MakeObsolete(AxoBlendRequest* r, std::uint32_t step) {
  // Acts on one sequence and one step only, so a run of all three steps can be cut at the chosen
  // one.
  if (r->sequence != g_obsoleteAt.load() || step != g_obsoleteStep.load()) return;
  AxoCommandSharedTransitionSequenceInvalidate(r->sequence);
}

TEST(BlendRequest, RunWritesItsResultOrNoneWhenObsolete) {
  struct Case {
    const char* text;
    std::uint32_t requested;
    AXO_BufferMode mode;
    std::uint32_t obsoleteAfter;  // the step after which the sequence is taken; 0 none
    bool result;                  // a result is written
    bool failed;
  };
  // The three obsolete rows are caught at different points. After the corner its second half is
  // skipped, after the deceleration the test before the next step drops the request, and after the
  // acceleration only the test in Finish is left.
  const Case cases[] = {
      {"corner", kAxoBlendCorner, AXO_BUFFER_MODE_BLENDING_LOW, 0, true, false},
      {"corner, Buffered: no seam speed", kAxoBlendCorner, AXO_BUFFER_MODE_BUFFERED, 0, true, true},
      {"all three", 0x7, AXO_BUFFER_MODE_BLENDING_LOW, 0, true, false},
      {"obsolete in the corner", 0x7, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner, false, false},
      {"obsolete in the deceleration", 0x7, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendPathDeceleration, false, false},
      {"obsolete in the acceleration", 0x7, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendPathAcceleration, false, false},
  };
  AxoBlendRequestSetStepHook(MakeObsolete);
  for (const Case& c : cases) {
    Pair p;
    ASSERT_TRUE(p.Made()) << c.text;
    AxoBlendRequest* r = nullptr;
    ASSERT_EQ(p.Create(c.requested, &r, c.mode), kAxoBlendRequestMade) << c.text;
    g_obsoleteAt = &p.sequence;
    g_obsoleteStep = c.obsoleteAfter;
    // Read before the run, since the identity word is compared by its increase and not by its
    // value.
    const std::uint32_t word = p.sequence.identityWord;
    // Called directly on the test's thread without a queue, so the request still exists afterwards
    // and the state between the run and the destroy can be checked.
    AxoCommandBlendRequestQueueProcessRequest(r);
    g_obsoleteAt = nullptr;
    EXPECT_EQ(p.RequestId(), 0u) << c.text;
    EXPECT_EQ(p.InFlight(), 1) << c.text << ": the worker clears it when it lets go";
    if (!c.result) {
      // Create cleared the mask and set current to -1 for the fresh corner, and a dropped run adds
      // nothing to either.
      EXPECT_EQ(p.Performed(), 0u) << c.text << ": no result";
      EXPECT_EQ(p.Current(), -1) << c.text;
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResult(&p.sequence), AXO_OK) << c.text;
    } else if (c.failed) {
      // A failure marks the requested corner as performed as well, which gives 0x8001.
      EXPECT_EQ(p.Performed(), kAxoBlendFailed | kAxoBlendCorner) << c.text;
      EXPECT_EQ(p.Current(), -1) << c.text;
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResult(&p.sequence), AXO_E_BLEND_BUFFER_MODE)
          << c.text;
      // A new failure has to start unacknowledged, or the buffer would not report it.
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResultAck(&p.sequence), 0) << c.text;
    } else {
      EXPECT_EQ(p.Performed(), c.requested) << c.text;
      EXPECT_EQ(p.Current(), 0) << c.text;
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResult(&p.sequence), AXO_OK) << c.text;
      // All three steps add up to 0x1010100, the corner alone to 0x1000000.
      const std::uint32_t steps = ((c.requested & 1) ? 0x1000000u : 0) + ((c.requested & 2) ? 0x10000u : 0) +
                                  ((c.requested & 4) ? 0x100u : 0);
      EXPECT_EQ(p.sequence.identityWord, word + steps) << c.text << ": one step per computation";
      // The run begins with the one base transition pushed from the request, so two or more items
      // show that a blend was added.
      EXPECT_GE(AxoCommandSharedTransitionSequenceSize(&p.sequence), 2u) << c.text << ": shortened, blend added";
    }
    AxoBlendRequestDestroy(r);
    EXPECT_EQ(p.InFlight(), 0) << c.text;
  }
  // The hook is process-wide, and the workers of later tests would call it too.
  AxoBlendRequestSetStepHook(nullptr);
}

// ---- The queue ----

class Queue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AxoBlendRequestQueueCreate(&queue_, 5, 0), 1u); }
  // Also runs when SetUp failed; the queue is then null and the release does nothing.
  void TearDown() override { AxoBlendRequestQueueRelease(queue_); }
  AxoBlendRequestQueue* queue_ = nullptr;
};

TEST_F(Queue, TheNewestRequestReplacesOneNotTakenAndFreesItsPair) {
  // The pairs die at the end of the test body, before TearDown releases the queue. The worker must
  // therefore be done with them by then, which the wait for b ensures.
  Pair a, b;
  ASSERT_TRUE(a.Made() && b.Made());
  AxoBlendRequest* ra = nullptr;
  AxoBlendRequest* rb = nullptr;
  ASSERT_EQ(a.Create(kAxoBlendCorner, &ra), kAxoBlendRequestMade);
  ASSERT_EQ(b.Create(kAxoBlendCorner, &rb), kAxoBlendRequestMade);
  EXPECT_EQ(queue_->running.load(), 1u);
  {
    // The worker cannot take a request while the guard is held.
    QelOsalCSEnter(queue_->guard);
    // The push enters the guard a second time on this thread, which works only because the guard
    // is re-entrant.
    AxoBlendRequestQueuePush(queue_, ra);
    AxoBlendRequestQueuePush(queue_, rb);
    // With the guard still held, the slot shows the state right after the swap, before the worker
    // can empty it.
    EXPECT_EQ(queue_->slots[0], rb);
    EXPECT_EQ(a.RequestId(), 0u) << "replaced: destroyed";
    EXPECT_EQ(a.InFlight(), 0) << "and its pair free for the next look-ahead";
    QelOsalCSLeave(queue_->guard);
  }
  // Leaving the guard lets the worker take b. Its results are checked only after it has let go, so
  // they are final.
  ASSERT_TRUE(Released(b));
  EXPECT_EQ(b.Performed() & kAxoBlendCorner, kAxoBlendCorner) << "the second ran";
  EXPECT_EQ(b.RequestId(), 0u);
  EXPECT_EQ(a.Performed(), 0u) << "the first did not";
}

TEST_F(Queue, CompactMovesRequestsToTheFront) {
  Pair a;
  ASSERT_TRUE(a.Made());
  AxoBlendRequest* r = nullptr;
  ASSERT_EQ(a.Create(kAxoBlendCorner, &r), kAxoBlendRequestMade);
  QelOsalCSEnter(queue_->guard);
  // Put into the slot by hand and without the wake event, so the worker has no reason to look. The
  // held guard keeps it out in any case.
  queue_->slots[3] = r;
  AxoCommandBlendRequestQueueCompact(queue_);
  EXPECT_EQ(queue_->slots[0], r);
  for (int i = 1; i < queue_->capacity; ++i) EXPECT_EQ(queue_->slots[i], nullptr) << i;
  // The test takes the request back before it leaves the guard; left in the slot it would be
  // destroyed again when TearDown releases the queue.
  queue_->slots[0] = nullptr;
  QelOsalCSLeave(queue_->guard);
  AxoBlendRequestDestroy(r);
}

std::atomic<Sequence*> g_holdAt{nullptr};
std::atomic<bool> g_held{false};
// The worker sets g_held when it has arrived in the hook, and the test sets g_letGo to let it go
// on.
std::atomic<bool> g_letGo{false};

// Keeps the worker inside the corner step of one sequence's request.
void HoldWorker(AxoBlendRequest* r, std::uint32_t) {
  // Requests of other sequences pass straight through, so only the chosen one is held.
  if (r->sequence != g_holdAt.load()) return;
  g_held = true;
  // The wait is bounded, so a test that fails before setting g_letGo does not leave the worker
  // spinning for good.
  const auto end = std::chrono::steady_clock::now() + kWorkerWait;
  while (!g_letGo.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

TEST(QueueRelease, WaitsForTheRunningRequestAndDestroysThePendingOne) {
  AxoBlendRequestQueue* queue = nullptr;
  ASSERT_EQ(AxoBlendRequestQueueCreate(&queue, 5, 0), 1u);
  Pair running, pending;
  ASSERT_TRUE(running.Made() && pending.Made());
  AxoBlendRequest* r = nullptr;
  ASSERT_EQ(running.Create(kAxoBlendCorner, &r), kAxoBlendRequestMade);
  // The target, the flags and the hook are all set before the push, as the worker may reach the
  // hook at once.
  g_holdAt = &running.sequence;
  g_held = g_letGo = false;
  AxoBlendRequestSetStepHook(HoldWorker);
  AxoBlendRequestQueuePush(queue, r);
  const auto end = std::chrono::steady_clock::now() + kWorkerWait;
  while (!g_held.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Once held, the worker has taken the first request out of the slot. The second push then finds
  // the slot empty and replaces nothing.
  ASSERT_TRUE(g_held.load()) << "the worker runs the first request";
  ASSERT_EQ(pending.Create(kAxoBlendCorner, &r), kAxoBlendRequestMade);
  AxoBlendRequestQueuePush(queue, r);

  std::atomic<bool> released{false};
  // The release blocks in its join until the worker ends, so it needs a thread of its own while
  // the test checks that it is still waiting.
  std::thread releaser([&] {
    AxoBlendRequestQueueRelease(queue);
    released = true;
  });
  // Time for a release that did not wait to finish and be noticed. It also lets the release clear
  // running before the worker goes on; otherwise the worker could still take the pending request.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load()) << "the release waits for the running request";
  g_letGo = true;
  releaser.join();
  AxoBlendRequestSetStepHook(nullptr);
  g_holdAt = nullptr;
  EXPECT_EQ(running.Performed() & kAxoBlendCorner, kAxoBlendCorner) << "the running request ended with its result";
  // Read after the join, when the worker has ended and destroyed its request.
  EXPECT_EQ(running.InFlight(), 0);
  EXPECT_EQ(pending.Performed(), 0u) << "the pending one never ran";
  EXPECT_EQ(pending.RequestId(), 0u);
  EXPECT_EQ(pending.InFlight(), 0);
}

TEST(QueueRelease, APushWithoutAQueueFreesTheRequestAndItsPair) {
  // Taken before the Pair exists and compared after it is gone, so a leak in the request, the
  // sequence or the helper would show.
  const std::int64_t live = QelOsalTestLiveAllocations();
  Sequence* s = nullptr;
  {
    Pair p;
    ASSERT_TRUE(p.Made());
    AxoCommandSharedTransitionSequencePushBack(&p.sequence, &p.first);
    AxoBlendRequest* r = nullptr;
    ASSERT_EQ(p.Create(kAxoBlendCorner, &r), kAxoBlendRequestMade);
    // With no queue to own it, the push destroys the request at once, and r must not be used after
    // this.
    AxoBlendRequestQueuePush(nullptr, r);
    EXPECT_EQ(p.RequestId(), 0u);
    EXPECT_EQ(p.InFlight(), 0);
    s = &p.sequence;
    // ~Pair uninitialises the filled sequence: it would wait for ever on a
    // request id left set.
  }
  (void)s;
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  AxoBlendRequestQueuePush(nullptr, nullptr);
}

TEST(QueueCreation, EveryFailedPartGivesZeroAndLeavesNothing) {
  const std::int64_t live = QelOsalTestLiveAllocations();
  struct Case {
    const char* text;
    // Plain function pointers, which lambdas without captures convert to. The number given to a
    // test switch is how many creations succeed before one fails: 1 lets the wake event through
    // and stops the quit event.
    void (*arm)();
    void (*disarm)();
    std::int16_t priority;
  };
  // The rows follow the order of creation, so each leaves one more finished part to undo. The last
  // needs no switch: the priority itself is refused, when the worker already runs and has to be
  // stopped first.
  const Case cases[] = {
      {"queue block", [] { QelOsalTestFailAllocationAfter(0); }, [] { QelOsalTestFailNextAllocations(0); }, 0},
      {"slot array", [] { QelOsalTestFailAllocationAfter(1); }, [] { QelOsalTestFailNextAllocations(0); }, 0},
      {"guard", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM); }, 0},
      {"wake event", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 0); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM); }, 0},
      {"quit event", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 1); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM); }, 0},
      {"thread", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_THREAD, 0); },
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_THREAD, QEL_OSAL_TEST_DISARM); }, 0},
      {"scheduling refused (priority 100)", [] {}, [] {}, 100},
  };
  // Only its address is used, as a value that a failed creation must leave in place.
  AxoBlendRequestQueue marker{};
  for (const Case& c : cases) {
    AxoBlendRequestQueue* queue = &marker;
    c.arm();
    EXPECT_EQ(AxoBlendRequestQueueCreate(&queue, 5, c.priority), 0u) << c.text;
    // Disarmed before the checks, so that a switch that did not fire cannot disturb the next row.
    c.disarm();
    EXPECT_EQ(queue, &marker) << c.text << ": untouched";
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << c.text;
  }
  EXPECT_EQ(AxoBlendRequestQueueCreate(nullptr, 5, 0), 0u);
  // A refused real-time policy falls back to normal scheduling.
  QelOsalTestDenyRealtime(1);
  AxoBlendRequestQueue* queue = nullptr;
  EXPECT_EQ(AxoBlendRequestQueueCreate(&queue, 5, 10), 1u);
  QelOsalTestDenyRealtime(0);
  // The thread handle lives in the queue, so it has to be read before the release.
  EXPECT_EQ(QelOsalTestThreadFellBack(queue->thread), 1);
  AxoBlendRequestQueueRelease(queue);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

}  // namespace
