// Blend requests, the queue and its worker (see mc_blend_request_queue.h).
#include "kernel/mc_blend_request_queue.h"

#include <new>

#include "kernel/mc_blending.h"
#include "kernel/mc_fb_movable.h"
#include "kernel/mc_path_velocity.h"

namespace {

using Sequence = tagAxoCommandSharedTransitionSequence;

// Holds the last number handed out, so the first request gets 1. Relaxed order is enough: the
// number only has to be distinct, and no other data is published through it.
std::atomic<std::uint32_t> g_counter{0};
std::atomic<AxoBlendRequestStepHook> g_stepHook{nullptr};

// The request and its transition copy: one host block, so that the cycle
// makes one allocation per request.
struct RequestBlock {
  // Must stay the first member: AxoBlendRequestDestroy casts the request pointer back to the block
  // to free both parts together.
  AxoBlendRequest request;
  AxoCommandTransitionData transition;
};

// Identity-word steps of the three computations.
constexpr std::uint32_t kCornerStep = 0x1000000;
// Each step counts in its own byte of the identity word, so a run of all three computations adds
// 0x1010100.
constexpr std::uint32_t kDecelerationStep = 0x10000;
constexpr std::uint32_t kAccelerationStep = 0x100;

// Hands the sequence back when it is still the request's (or nobody's):
// in flight and request id cleared together, under its lock.
void LetGo(AxoBlendRequest* r) {
  Sequence* s = r->sequence;
  if (s == nullptr) return;
  {
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    const std::uint32_t id = s->requestId.load(std::memory_order_relaxed);
    // An id of 0 means the run ended or was invalidated while in flight stayed set, so clearing it
    // here is what frees the pair. Any other foreign id belongs to a newer request, whose flag
    // must stay.
    if (id == r->id || id == 0) {
      s->requestId.store(0, std::memory_order_release);
      s->inFlight = 0;
    }
  }
  // Makes a second call do nothing, and the request count as obsolete from now on.
  r->sequence = nullptr;
}

void Hook(AxoBlendRequest* r, std::uint32_t step) {
  // The pointer is loaded once, so the null test and the call use the same hook even if another is
  // set in between.
  if (AxoBlendRequestStepHook hook = g_stepHook.load(std::memory_order_acquire)) hook(r, step);
}

// Drop: the request's id is taken from the sequence (when it still carries
// it); no result.
void Drop(AxoBlendRequest* r) {
  const AxoSequenceLock lock(r->sequence, AxoSequenceLock::kLocked);
  // A local copy, because a failed exchange writes the id it found into its first argument, and
  // LetGo still needs r->id unchanged. In flight is not touched here; it is cleared when the
  // request is destroyed.
  std::uint32_t id = r->id;
  r->sequence->requestId.compare_exchange_strong(id, 0, std::memory_order_acq_rel);
}

// The end of a run: id taken, requested bits performed, current 0 on
// success, -1 and 0x8000 on failure; then the result. Obsolete: drop.
// carried: the request fails with the failure the sequence holds already
// (its corner failed before); that failure keeps its acknowledgement, so
// that the buffer reports it once, not once more per step asked after it.
void Finish(AxoBlendRequest* r, AXO_Result result, bool carried = false) {
  Sequence* s = r->sequence;
  if (AxoBlendRequestIsObsolete(r) != 0) {
    Drop(r);
    return;
  }
  {
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    s->requestId.store(0, std::memory_order_release);
    // The bits are marked performed after a failure too, so that Create does not ask for the same
    // work again on an unchanged transition. A failed request for 0x7 leaves 0x8007.
    s->performedBlending |= s->requestedBlending;
    if (result != AXO_OK) {
      s->current = -1;
      s->performedBlending |= kAxoBlendFailed;
    } else {
      s->current = 0;
    }
    // Returning before the setter leaves the stored failure as it is. If the sequence holds a
    // different result by now, this one is stored like any new result.
    if (carried && s->processingResult == result) return;
  }
  AxoCommandSharedTransitionSequenceSetProcessingResult(s, result);
}

void Advance(Sequence* s, std::uint32_t step) {
  const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
  // The word and the identity derived from it change in one hold of the lock, so a reader under
  // the lock never sees one without the other.
  s->identityWord += step;
  AxoCommandSharedTransitionSequenceUpdateIdentity(s);
}

std::uint32_t Requested(Sequence* s) {
  const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
  return s->requestedBlending;
}

}  // namespace

std::uint32_t AxoBlendRequestNextNumber() {
  std::uint32_t current = g_counter.load(std::memory_order_relaxed);
  std::uint32_t next = 0;
  do {
    // From 0xFFFFFFFD the next number is 0xFFFFFFFE; from there the sum reaches 0xFFFFFFFF and 1
    // is taken instead. When another thread was faster, the failed exchange reloads current and
    // next is worked out again.
    next = current + 1 >= 0xFFFFFFFFu ? 1u : current + 1;
  } while (!g_counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

void AxoBlendRequestSetCounter(std::uint32_t value) { g_counter.store(value, std::memory_order_relaxed); }

void AxoBlendRequestSetStepHook(AxoBlendRequestStepHook hook) { g_stepHook.store(hook, std::memory_order_release); }

std::uint32_t AxoBlendRequestCreate(const AxoForwardStateOfMotion* forward, const AxoCommandTransitionData* first,
                                    const AxoCommandTransitionData* second, AXO_BufferMode mode,
                                    std::uint32_t performedNext, std::uint32_t requested, Sequence* sequence,
                                    tagAxoReflexxesHelper* kitHelper, AxoBlendRequest** out) {
  if (out != nullptr) *out = nullptr;
  if (forward == nullptr || first == nullptr || second == nullptr || sequence == nullptr || kitHelper == nullptr ||
      out == nullptr || sequence->following == nullptr) {
    return kAxoBlendRequestFailed;
  }
  Sequence* s = sequence;
  std::uint32_t R = requested;
  {
    // The worker has let go of the sequence (the buffer asks only for free
    // pairs); the lock orders these writes after its last ones.
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    // A corner or 0x0100 bit that is asked for but not performed skips the comparison and forces a
    // fresh pass. Asking 0x7 over performed 0x6 leaves 0x1, so all is redone; asking 0x6 leaves
    // nothing here and Compare decides.
    const std::int32_t compare = (R & 0x0101u & ~s->performedBlending) != 0
                                     ? kAxoTransitionOtherCommand
                                     : s->following->Compare(second);
    if (compare == kAxoTransitionOtherCommand) {
      s->following->Assign(second);
      R |= kAxoBlendCorner;
      s->bufferMode = mode;
      // Earlier results belong to the old seam. Were their bits kept, a later request would take
      // them as done for the new one.
      s->performedBlending = 0;
    } else if (compare == kAxoTransitionSame) {
      s->following->Assign(second);
      s->bufferMode = mode;
      R &= ~s->performedBlending;
    } else if (compare == kAxoTransitionChanged) {
      s->following->Assign(second);
      s->bufferMode = mode;
      // The mask includes the failure bit, so a performed value of 0x8007 does not count as a
      // complete pass although all three steps are marked.
      if ((s->performedBlending & 0x8007u) == 7u && (performedNext & 7u) == 7u) {
        R &= ~s->performedBlending;
      } else {
        // The corner is not redone: its shortened transitions stay.
        s->performedBlending &= kAxoBlendFailed | kAxoBlendCorner;
        R &= ~kAxoBlendCorner;
        if (R == 0) {
          AxoCommandSharedTransitionSequenceRecoverTargets(s);
          return kAxoBlendRequestNothingToDo;
        }
      }
    }
    // Reached with 0 after the same transition or a complete pass. Nothing has been allocated, no
    // number is used up, and current and in flight keep their values.
    if (R == 0) return kAxoBlendRequestNothingToDo;
  }

  // Allocated between the two holds of the lock, so the lock is never held during a heap call.
  void* memory = QelOsalMemAlloc(sizeof(RequestBlock));
  if (memory == nullptr) return kAxoBlendRequestFailed;
  RequestBlock* block = new (memory) RequestBlock{};
  AxoBlendRequest* r = &block->request;
  r->id = AxoBlendRequestNextNumber();
  r->hasRunningEnd = 0;
  r->position = forward->state.position;
  r->velocity = forward->state.velocity;
  r->acceleration = forward->state.acceleration;
  // The worker reads this copy later, on its own thread, so the caller may change its transition
  // as soon as Create returns.
  block->transition.Assign(first);
  r->transition = &block->transition;
  r->sequence = s;
  r->kitHelper = kitHelper;
  {
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    // All of this is written in one hold of the lock, so a reader under the lock sees either no
    // request or a complete one. Current -1 says that there is no result yet.
    s->requestedBlending = R;
    s->current = -1;
    s->requestId.store(r->id, std::memory_order_release);
    s->syncId = forward->identity;
    s->syncExecutionTime = forward->remainingSamplesAfterLookAhead;
    s->inFlight = 1;
    s->shared.store(1, std::memory_order_release);
  }
  *out = r;
  return kAxoBlendRequestMade;
}

void AxoBlendRequestDestroy(AxoBlendRequest* request) {
  if (request == nullptr) return;
  // Must come before the block is freed, because it reads the request's id and sequence pointer
  // from it.
  LetGo(request);
  RequestBlock* block = reinterpret_cast<RequestBlock*>(request);
  block->~RequestBlock();
  QelOsalMemFree(block);
}

std::uint8_t AxoBlendRequestIsObsolete(const AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr) return 1;
  const AxoSequenceLock lock(request->sequence, AxoSequenceLock::kLocked);
  // The answer holds only for the moment of the lock: the id can change right after the return.
  // That is why a run repeats the test between its steps.
  return request->sequence->requestId.load(std::memory_order_relaxed) != request->id ? 1 : 0;
}

void AxoCommandBlendRequestQueueProcessRequest(AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr) return;
  AxoBlendRequest* r = request;
  Sequence* s = r->sequence;
  if (AxoBlendRequestIsObsolete(r) != 0) return Drop(r);
  // The result held from an earlier run matters only when the corner is not requested; a new
  // corner overwrites it below.
  AXO_Result result = AxoCommandSharedTransitionSequenceGetProcessingResult(s);
  const std::uint32_t requested = Requested(s);

  if ((requested & kAxoBlendCorner) != 0) {
    {
      const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
      s->performedBlending &= ~kAxoBlendFailed;
      // The corner starts again from the request's copy of the base transition. Without the
      // clearing, a repeated corner would work on transitions that an earlier pass has already
      // shortened.
      AxoCommandSharedTransitionSequenceClear(s);
      AxoCommandSharedTransitionSequencePushBack(s, r->transition);
    }
    result = InternalAxoProcessBlendingMode(r);
    Hook(r, kAxoBlendCorner);
    if (result != AXO_OK) return Finish(r, result);
    // When obsolete, the second half and its identity step are skipped. Control then reaches a
    // later test or Finish, and both drop the request.
    if (AxoBlendRequestIsObsolete(r) == 0) {
      result = InternalAxoProcessTransitionMode(r);
      Advance(s, kCornerStep);
      if (result != AXO_OK) return Finish(r, result);
    }
  } else if (result != AXO_OK) {
    return Finish(r, result, true);
  }

  if ((requested & kAxoBlendPathDeceleration) != 0) {
    if (AxoBlendRequestIsObsolete(r) != 0) return Drop(r);
    result = InternalAxoProcessPathDeceleration(r);
    // The identity advances before the result is looked at, so a failed computation counts as a
    // step too.
    Advance(s, kDecelerationStep);
    Hook(r, kAxoBlendPathDeceleration);
    if (result != AXO_OK) return Finish(r, result);
  }
  if ((requested & kAxoBlendPathAcceleration) != 0) {
    if (AxoBlendRequestIsObsolete(r) != 0) return Drop(r);
    result = InternalAxoProcessPathAcceleration(r);
    Advance(s, kAccelerationStep);
    Hook(r, kAxoBlendPathAcceleration);
  }
  // The acceleration's result needs no test of its own, as Finish takes success and failure alike
  // and makes the last obsolescence test.
  Finish(r, result);
}

// ---- The queue ----

namespace {

void WorkerEntry(void* argument) { AxoBlendRequestQueueProcess(static_cast<AxoBlendRequestQueue*>(argument)); }

// Frees what Create made; handles of parts not made are 0.
void Free(AxoBlendRequestQueue* q) {
  // Runs only when the worker is joined or was never started, so the slots are read without the
  // guard. The array is null when its allocation failed.
  if (q->slots != nullptr) {
    for (std::int32_t i = 0; i < q->capacity; ++i) {
      AxoBlendRequestDestroy(q->slots[i]);
      q->slots[i] = nullptr;
    }
  }
  QelOsalMemFree(q->slots);
  q->slots = nullptr;
  if (q->quitEvent != 0) QelOsalEventDestroy(q->quitEvent);
  if (q->wakeEvent != 0) QelOsalEventDestroy(q->wakeEvent);
  if (q->guard != 0) QelOsalCSDestroy(q->guard);
  q->running.store(0, std::memory_order_release);
  q->~AxoBlendRequestQueue();
  QelOsalMemFree(q);
}

void Stop(AxoBlendRequestQueue* q) {
  // Quit is set before wake: the worker sleeps on wake and then polls quit. In the other order it
  // could wake, find quit unset and go back to sleep, and the join would not end.
  QelOsalEventSet(q->quitEvent);
  QelOsalEventSet(q->wakeEvent);
  QelOsalThreadJoin(q->thread);
  q->thread = 0;
}

}  // namespace

std::uint32_t AxoBlendRequestQueueCreate(AxoBlendRequestQueue** queue, std::int32_t capacity, std::int16_t priority) {
  if (queue == nullptr || capacity < 0) return 0;
  void* memory = QelOsalMemAlloc(sizeof(AxoBlendRequestQueue));
  if (memory == nullptr) return 0;
  AxoBlendRequestQueue* q = new (memory) AxoBlendRequestQueue{};
  q->capacity = capacity;
  // A capacity of 0 still allocates one entry, so that a null pointer means only that memory ran
  // out.
  q->slots = static_cast<AxoBlendRequest**>(QelOsalMemAlloc(sizeof(AxoBlendRequest*) * (capacity > 0 ? capacity : 1)));
  bool made = q->slots != nullptr;
  if (made) {
    for (std::int32_t i = 0; i < capacity; ++i) q->slots[i] = nullptr;
  }
  // The chain stops at the first part that fails. Later handles keep the 0 from the
  // initialisation, which tells Free what not to destroy.
  made = made && QelOsalCSInitialize(&q->guard, "BlendReqQueue guard") == QEL_OSAL_OK;
  made = made && QelOsalEventInitialize(&q->wakeEvent, "BlendReqQueue wake up event") == QEL_OSAL_OK;
  made = made && QelOsalEventInitialize(&q->quitEvent, "BlendReqQueue quit event") == QEL_OSAL_OK;
  // The thread comes last because the worker uses the guard, events and slots as soon as it
  // starts.
  made = made && QelOsalThreadCreate(WorkerEntry, q, "BlendReqQueue thread", &q->thread) == QEL_OSAL_OK;
  if (made && QelOsalThreadSetSchedParam(q->thread, QEL_OSAL_SCHED_RR, priority) != QEL_OSAL_OK) {
    // The worker is already running here and must be joined before Free takes its queue away.
    Stop(q);
    made = false;
  }
  if (!made) {
    Free(q);
    return 0;
  }
  q->running.store(1, std::memory_order_release);
  *queue = q;
  return 1;
}

void AxoBlendRequestQueuePush(AxoBlendRequestQueue* queue, AxoBlendRequest* request) {
  if (request == nullptr) return;
  if (queue == nullptr) {
    // Nothing would ever run or free it, and its sequence would stay taken.
    AxoBlendRequestDestroy(request);
    return;
  }
  // Starts as the new request itself, so that without a slot the final destroy frees it. With a
  // slot it becomes the old entry, which may be null.
  AxoBlendRequest* replaced = request;
  QelOsalCSEnter(queue->guard);
  if (queue->capacity > 0 && queue->slots != nullptr) {
    replaced = queue->slots[0];
    queue->slots[0] = request;
    QelOsalEventSet(queue->wakeEvent);
  }
  QelOsalCSLeave(queue->guard);
  // Outside the guard: the worker never holds the guard and a sequence's
  // lock at once, and neither does the cycle then.
  AxoBlendRequestDestroy(replaced);
}

void AxoCommandBlendRequestQueueCompact(AxoBlendRequestQueue* queue) {
  if (queue == nullptr || queue->slots == nullptr) return;
  QelOsalCSEnter(queue->guard);
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < queue->capacity; ++i) {
    // kept never exceeds i, so no entry is overwritten before it is read. The slots null, A, null,
    // B become A, B, null, B; the loop below clears the last B, which would otherwise be destroyed
    // twice.
    if (queue->slots[i] != nullptr) queue->slots[kept++] = queue->slots[i];
  }
  for (std::int32_t i = kept; i < queue->capacity; ++i) queue->slots[i] = nullptr;
  QelOsalCSLeave(queue->guard);
}

void AxoBlendRequestQueueProcess(AxoBlendRequestQueue* queue) {
  if (queue == nullptr) return;
  for (;;) {
    if (QelOsalEventWait(queue->wakeEvent, QEL_OSAL_WAIT_FOREVER) == QEL_OSAL_E_TIMEOUT) return;
    if (QelOsalEventWait(queue->quitEvent, 0) != QEL_OSAL_E_TIMEOUT) return;
    // Every request found is run, until a release begins: what is pending
    // then is destroyed by the release.
    while (queue->running.load(std::memory_order_acquire) != 0) {
      AxoBlendRequest* r = nullptr;
      QelOsalCSEnter(queue->guard);
      if (queue->capacity > 0 && queue->slots != nullptr) {
        r = queue->slots[0];
        // Emptying the slot under the guard makes the worker the only owner: a push from now on
        // cannot destroy the request being run.
        queue->slots[0] = nullptr;
        AxoCommandBlendRequestQueueCompact(queue);
      }
      QelOsalCSLeave(queue->guard);
      if (r == nullptr) break;
      // Runs without the guard, so a push never waits for a computation. The destroy that follows
      // clears the in-flight flag that the run leaves set.
      AxoCommandBlendRequestQueueProcessRequest(r);
      AxoBlendRequestDestroy(r);
    }
  }
}

void AxoBlendRequestQueueRelease(AxoBlendRequestQueue* queue) {
  if (queue == nullptr) return;
  // Cleared first, so that the worker leaves its inner loop after the current request instead of
  // taking the pending one. No push may overlap with the release, as the queue is freed at its
  // end.
  queue->running.store(0, std::memory_order_release);
  Stop(queue);
  Free(queue);
}
