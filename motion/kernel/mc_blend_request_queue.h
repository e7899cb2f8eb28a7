// Blend requests and the blend request queue with its worker thread. The
// command buffer's look-ahead packs what one seam between two commands needs
// (the state at the look-ahead point, a copy of the previous command's
// transition, the previous command's back-optimised sequence that receives
// the result, and the buffer's kit helper) into a request and pushes it on
// its buffer's queue; the queue's worker runs the blending computations on
// it and writes the outcome into the sequence, which the cycle adopts later.
// AxoForwardStateOfMotion, which the request's state is copied from, is the
// movable's (mc_fb_movable.h).
//
// The queue is a one-place mailbox that keeps the newest request: a push
// swaps one pointer under the queue's guard and sets the wake event, so the
// cycle never waits for the worker. A request that is destroyed without
// having run (replaced in the mailbox, refused by a missing queue, left at
// release) hands its sequence back: under the sequence's lock its request id
// and in-flight flag are cleared, so that the pair is requested again and a
// waiting sequence uninitialisation ends.
//
// Threads and locks: the cycle creates and pushes requests; the worker runs
// them and never holds the guard and a sequence's lock at once. The guard
// is re-entrant (compaction enters it again). The worker writes only the
// sequence of the request it runs, under that sequence's lock for every
// field the cycle reads; it computes on the request's copies, the
// sequence's transitions and the kit helper, which the cycle leaves alone
// while the sequence is in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host_os/qel_osal.h"
#include "kernel/mc_sequence.h"
#include "kernel/mc_transition.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine_types/axo_types.h"

struct AxoForwardStateOfMotion;

struct AxoBlendRequest {
  std::uint32_t id;  // request number, never 0
  // The state of motion at the look-ahead point.
  QelVector3R position;
  QelVector3R velocity;
  QelVector3R acceleration;
  AxoCommandTransitionData* transition;             // owned copy of the previous command's base transition
  tagAxoCommandSharedTransitionSequence* sequence;  // the previous command's back-optimised one; borrowed
  tagAxoReflexxesHelper* kitHelper;                 // the command buffer's; borrowed
  // With the running motion's state: the end speed its own plan reaches at
  // the end of the piece the state lies on, and that end (hasRunningEnd 1;
  // 0 when unknown). Set by the look-ahead after Create, read by the worker.
  std::uint8_t hasRunningEnd = 0;
  double runningEndSpeed = 0.0;
  QelVector3R runningTarget{};
};

struct AxoBlendRequestQueue {
  AxoBlendRequest** slots;  // capacity entries, only the first one used
  std::int32_t capacity;
  QelOsalHandle guard;      // "BlendReqQueue guard": the slots
  QelOsalHandle wakeEvent;  // "BlendReqQueue wake up event"
  QelOsalHandle quitEvent;  // "BlendReqQueue quit event"
  std::atomic<std::uint32_t> running;  // 1 once made, 0 from the start of the release
  QelOsalHandle thread;                // "BlendReqQueue thread"
};

// Results of AxoBlendRequestCreate.
inline constexpr std::uint32_t kAxoBlendRequestMade = 0;
inline constexpr std::uint32_t kAxoBlendRequestFailed = 2;  // a null argument or no memory
inline constexpr std::uint32_t kAxoBlendRequestNothingToDo = 3;

// Message posted by the look-ahead with every request it pushes.
inline constexpr std::uint32_t kAxoBlendRequestMessage = 0x60000151u;
// Its payload, little-endian.
struct AxoBlendRequestRecord {
  std::uint32_t elapsedCycles;
  std::uint32_t firstHigh;  // first identity of the sequence, else of the request's transition
  std::uint32_t firstLow;
  std::uint32_t followingHigh;  // the sequence's following identity
  std::uint32_t followingLow;
  std::uint32_t requested;  // requested blending bits
  std::uint32_t requestId;
};
static_assert(sizeof(AxoBlendRequestRecord) == 28);
static_assert(offsetof(AxoBlendRequestRecord, followingHigh) == 12);
static_assert(offsetof(AxoBlendRequestRecord, requested) == 20);
static_assert(offsetof(AxoBlendRequestRecord, requestId) == 24);

// The next request number from the process-wide counter: 1 to 0xFFFFFFFE,
// then 1 again; never 0.
std::uint32_t AxoBlendRequestNextNumber();
// Sets the counter (the next number follows it); for tests of the wrap.
void AxoBlendRequestSetCounter(std::uint32_t value);

// Makes a request for the seam between the previous command (first: its
// base transition; sequence: its back-optimised sequence) and the next one
// (second: its first back-optimised transition; mode: its buffer mode;
// performedNext: the performed blending of its back-optimised sequence),
// asking for the blending bits `requested`. First the sequence's following
// transition, buffer mode and performed blending are brought up to date and
// the bits already done leave the request:
// - a requested bit of 0x0101 not performed, or another command than the
//   recorded following one: everything afresh with the corner (0x0001);
// - the same transition: only the bits not performed;
// - the same command changed: after a complete pass (performed & 0x8007 =
//   7 and performedNext & 7 = 7) the bits not performed; otherwise the
//   corner stays as it is (0x0001 leaves the request, performed keeps 0x0001
//   and 0x8000) and with nothing left the saved targets come back.
// Then *out (null first) gets the request, and the sequence current -1, the
// request's id, the sync id and time from the forward state, in flight and
// shared: 0. 3 when nothing is left to do (nothing allocated); 2 for a null
// argument or no memory (the sequence's updates stay). Allocates one host
// block.
std::uint32_t AxoBlendRequestCreate(const AxoForwardStateOfMotion* forward, const AxoCommandTransitionData* first,
                                    const AxoCommandTransitionData* second, AXO_BufferMode mode,
                                    std::uint32_t performedNext, std::uint32_t requested,
                                    tagAxoCommandSharedTransitionSequence* sequence, tagAxoReflexxesHelper* kitHelper,
                                    AxoBlendRequest** out);
// Frees a request that has not run (or whose run ended): when its sequence
// still carries its id, or no id at all, the sequence's in-flight flag and
// its own id are cleared under the sequence's lock (a sequence taken by a
// newer request is left alone). Null does nothing.
void AxoBlendRequestDestroy(AxoBlendRequest* request);
// 1 when the sequence no longer carries the request's id (read under the
// sequence's lock): a newer request took it, the movable invalidated it or
// the request was destroyed. 1 for a null request or sequence.
std::uint8_t AxoBlendRequestIsObsolete(const AxoBlendRequest* request);

// Makes a queue of `capacity` slots with its guard, events and worker
// thread, scheduled with policy 2 at `priority`: 1 and *queue set; 0 when a
// part cannot be made or scheduled (nothing is left made) or queue is null.
std::uint32_t AxoBlendRequestQueueCreate(AxoBlendRequestQueue** queue, std::int32_t capacity, std::int16_t priority);
// Hands a request to the worker, replacing (destroying) one it has not
// taken yet. A request that cannot be queued (null queue, no slots) is
// destroyed. Null request: nothing.
void AxoBlendRequestQueuePush(AxoBlendRequestQueue* queue, AxoBlendRequest* request);
// Under the guard: the non-null slots to the front in their order, the rest
// null.
void AxoCommandBlendRequestQueueCompact(AxoBlendRequestQueue* queue);
// Stops and joins the worker (a request it runs ends first), destroys the
// requests left in the slots and frees the queue. Null does nothing.
void AxoBlendRequestQueueRelease(AxoBlendRequestQueue* queue);
// The worker's body: waits for the wake event, then runs the requests it
// finds until the quit event is set.
void AxoBlendRequestQueueProcess(AxoBlendRequestQueue* queue);
// Runs one request on its sequence: corner blending (0x0001), path
// deceleration (0x0002) and acceleration (0x0004) as requested, each
// advancing the sequence's identity word (0x1000000, 0x10000, 0x100).
// Success: current 0 and the requested bits performed; failure: current -1,
// 0x8000 and the requested bits performed, the result stored. A request
// without the corner on a sequence that holds a failure fails with it, and
// that failure keeps its acknowledgement: the buffer reports it once. An
// obsolete request (tested before and after every step) stops without a
// result.
void AxoCommandBlendRequestQueueProcessRequest(AxoBlendRequest* request);

// Test hook: called by ProcessRequest after each computing step (the step's
// bit) before the obsolescence test that follows it. Null: none.
using AxoBlendRequestStepHook = void (*)(AxoBlendRequest* request, std::uint32_t step);
void AxoBlendRequestSetStepHook(AxoBlendRequestStepHook hook);
