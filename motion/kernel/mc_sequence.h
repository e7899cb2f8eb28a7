// The shared transition sequence: the list of transitions that one movable
// command executes in order, with the bookkeeping of the look-ahead (which
// transition is current, which blending steps were asked for and done, the
// blend worker's result, and the state at which the look-ahead was asked).
// Each movable owns three: the sequence it executes and its backup, used by
// the cycle thread only and built without a lock, and the back-optimised
// sequence, which the blend worker fills in its own thread and which has a
// lock of its own.
//
// Locking, per operation below: "locked" operations enter the sequence's
// lock (handle 0 on a sequence without one, which the host layer takes as no
// lock); "guarded" ones enter it only while the shared flag is set, which the
// blend request sets before it hands the sequence to the worker; the others
// take no lock. CopyTo takes the source's lock before the destination's; no
// other operation holds two sequence locks.
//
// Storage for the 16 transitions is made by Initialize together with the item
// array, so Clear, PushBack and CopyTo allocate nothing: a sequence copy is
// part of the motion cycle (adoption of a look-ahead result, switch to the
// backup).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host_os/qel_osal.h"
#include "kernel/mc_transition.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

// Blending steps, as bits of a sequence's requested and performed masks.
using tagAxoCommandSharedTransitionSequenceBlendingMask = std::uint32_t;
inline constexpr std::uint32_t kAxoBlendCorner = 0x1;
inline constexpr std::uint32_t kAxoBlendPathDeceleration = 0x2;
inline constexpr std::uint32_t kAxoBlendPathAcceleration = 0x4;
inline constexpr std::uint32_t kAxoBlendValidateVelocity = 0x100;
inline constexpr std::uint32_t kAxoBlendDowngraded = 0x200;  // the look-ahead lowered the seam speed
inline constexpr std::uint32_t kAxoBlendFailed = 0x8000;

inline constexpr std::uint32_t kAxoSequenceCapacity = 16;

// Item array and transition storage of a sequence: one host block.
struct AxoSequenceStorage {
  AxoCommandTransitionData* items[kAxoSequenceCapacity];
  AxoCommandTransitionData slots[kAxoSequenceCapacity];  // slot p holds the item at position p
};

struct tagAxoCommandSharedTransitionSequence {
  // Base of the items' identities: its low byte is replaced by each item's
  // position; the upper three bytes count blending passes.
  std::uint32_t identityWord = 0;
  QelOsalHandle lock = 0;  // 0: built without a lock
  std::uint8_t inFlight = 0;  // a blend request works on it (under the lock)
  // Read without the lock by every guarded operation: atomic.
  std::atomic<std::uint8_t> shared{0};
  std::int32_t current = -1;  // -1: no valid content
  // 0: no request may write; cleared from the worker's side as well.
  std::atomic<std::uint32_t> requestId{0};
  AxoCommandTransitionData** items = nullptr;  // capacity entries; the storage block
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t capacity = 0;
  // The next command's first transition, as recorded with the request.
  AxoCommandTransitionData* following = nullptr;
  AXO_BufferMode bufferMode = AXO_BUFFER_MODE_ABORTING;
  tagAxoCommandSharedTransitionSequenceBlendingMask requestedBlending = 0;
  tagAxoCommandSharedTransitionSequenceBlendingMask performedBlending = 0;  // 0x8000: failed
  AXO_Result processingResult = AXO_OK;
  std::uint8_t resultAck = 0;
  std::uint64_t syncId = 0;               // transition executing when the look-ahead was asked
  double syncExecutionTime = 0.0;         // its samples left at that moment
  AxoSequenceStorage* storage = nullptr;  // same block as items
};

// Holds a sequence's lock for a scope: always (the locked form) or only while
// the sequence is shared with the worker (the guarded form). The handle is
// chosen once, so enter and leave match even if the flag changes meanwhile.
class AxoSequenceLock {
 public:
  enum Form { kLocked, kGuarded };
  AxoSequenceLock(const tagAxoCommandSharedTransitionSequence* s, Form form)
      : handle_(form == kLocked || s->shared.load(std::memory_order_acquire) != 0 ? s->lock : 0) {
    QelOsalCSEnter(handle_);
  }
  ~AxoSequenceLock() { QelOsalCSLeave(handle_); }
  AxoSequenceLock(const AxoSequenceLock&) = delete;
  AxoSequenceLock& operator=(const AxoSequenceLock&) = delete;

 private:
  QelOsalHandle handle_;
};

// ---- Access (no lock) ----

// end - begin; 0 for null.
std::uint32_t AxoCommandSharedTransitionSequenceSize(const tagAxoCommandSharedTransitionSequence* s);
// The item at index for begin <= index < end, else null (null sequence too).
AxoCommandTransitionData* AxoCommandSharedTransitionSequenceAt(const tagAxoCommandSharedTransitionSequence* s,
                                                               std::uint32_t index);
AxoCommandTransitionData* AxoCommandSharedTransitionSequenceFront(const tagAxoCommandSharedTransitionSequence* s);
AxoCommandTransitionData* AxoCommandSharedTransitionSequenceBack(const tagAxoCommandSharedTransitionSequence* s);

// ---- Life cycle ----

// Empties the sequence (current -1, every count and mark 0), makes the
// following transition and the item array with its storage, and, when
// withLock is set, a lock named "axoG%03uSharedCmdData" after a process-wide
// 8-bit counter of its own (first 001, wrapping to 000 after 255). 0; 257 a
// null sequence; 258 no memory or host section (nothing is left made).
AXO_Result AxoCommandSharedTransitionSequenceInitialize(tagAxoCommandSharedTransitionSequence* s,
                                                        std::uint8_t withLock);
// Name of the sequence lock with the given number: "axoG%03uSharedCmdData".
// The sequences number their locks with a counter of their own, apart from
// the axes' "axo%03uG".
inline constexpr std::size_t kAxoSequenceLockNameSize = 21;
void AxoCommandSharedTransitionSequenceLockName(std::uint8_t number, char (&name)[kAxoSequenceLockNameSize]);
// Waits, polling with QelOsalSleep(0), while a blend request holds the
// sequence (in flight, or attached to a non-empty sequence; every request
// clears both when it ends, run or not), then frees what Initialize made and
// ends the lock. Null: nothing.
void AxoCommandSharedTransitionSequenceUninitialize(tagAxoCommandSharedTransitionSequence* s);
// Drops every item; begin = end = 0. No lock.
void AxoCommandSharedTransitionSequenceClear(tagAxoCommandSharedTransitionSequence* s);

// ---- Reads and writes ----

// Guarded. Identity of the item at begin, 0 when there is none, or when
// onlyValid is set and the sequence is invalid.
std::uint64_t AxoCommandSharedTransitionSequenceGetFirstIdentityId(tagAxoCommandSharedTransitionSequence* s,
                                                                   std::uint8_t onlyValid);
// Locked. Identity of the following transition, with the same rule.
std::uint64_t AxoCommandSharedTransitionSequenceGetFollowingIdentityId(tagAxoCommandSharedTransitionSequence* s,
                                                                       std::uint8_t onlyValid);
// Locked. Drops the items unless a blend request holds the sequence (in
// flight: the worker writes them without the lock), then detaches the
// request and clears current (-1), the following
// identity, the identity word, both masks, the result, its acknowledgement
// and the sync values. Buffer mode and both flags stay.
void AxoCommandSharedTransitionSequenceInvalidate(tagAxoCommandSharedTransitionSequence* s);
// Locked. Nothing consumed yet: current -1 or 0.
bool AxoCommandSharedTransitionSequenceCanBeOptimized(tagAxoCommandSharedTransitionSequence* s);
// Locked reads.
std::uint64_t AxoCommandSharedTransitionSequenceGetSyncId(tagAxoCommandSharedTransitionSequence* s);
double AxoCommandSharedTransitionSequenceGetSyncExecutionTime(tagAxoCommandSharedTransitionSequence* s);
// Locked; stores the result and clears its acknowledgement.
void AxoCommandSharedTransitionSequenceSetProcessingResult(tagAxoCommandSharedTransitionSequence* s,
                                                           AXO_Result result);
// Guarded; 257 for null.
AXO_Result AxoCommandSharedTransitionSequenceGetProcessingResult(tagAxoCommandSharedTransitionSequence* s);
// Guarded.
void AxoCommandSharedTransitionSequenceSetProcessingResultAck(tagAxoCommandSharedTransitionSequence* s,
                                                              std::uint8_t ack);
std::uint8_t AxoCommandSharedTransitionSequenceGetProcessingResultAck(tagAxoCommandSharedTransitionSequence* s);
// Locked. Moves current to the next position when there is one: 1 when it
// holds an item; 0 (nothing changed) at the end, for an invalid sequence, a
// null one or one without an array.
std::uint8_t AxoCommandSharedTransitionSequenceSwitchToNext(tagAxoCommandSharedTransitionSequence* s);
// Locked; current != -1.
bool AxoCommandSharedTransitionSequenceIsValid(tagAxoCommandSharedTransitionSequence* s);
// Guarded: read, OR in, AND out of the performed mask.
std::uint32_t AxoCommandSharedTransitionSequenceGetPerformedBlending(tagAxoCommandSharedTransitionSequence* s);
void AxoCommandSharedTransitionSequenceSetPerformedBlending(tagAxoCommandSharedTransitionSequence* s,
                                                            std::uint32_t mask);
void AxoCommandSharedTransitionSequenceResetPerformedBlending(tagAxoCommandSharedTransitionSequence* s,
                                                              std::uint32_t mask);
// No lock. Appends a copy of the transition (a zero one for null) whose
// identity's low byte becomes its position; a full sequence (16) ignores it.
void AxoCommandSharedTransitionSequencePushBack(tagAxoCommandSharedTransitionSequence* s,
                                                const AxoCommandTransitionData* t);
// Source's lock, then the destination's: the destination takes the source's
// following transition, buffer mode, current, performed mask, identity word,
// result, acknowledgement and sync values, a copy of every item (identities
// renumbered from 0), request id 0 and requested mask 0. Null or the same
// sequence: nothing.
void AxoCommandSharedTransitionSequenceCopyTo(tagAxoCommandSharedTransitionSequence* source,
                                              tagAxoCommandSharedTransitionSequence* destination);
// No lock. Every item: backup end velocity and acceleration := end ones.
void AxoCommandSharedTransitionSequenceBackupTargets(tagAxoCommandSharedTransitionSequence* s);
// No lock. Every item: end velocity and acceleration := the backups.
void AxoCommandSharedTransitionSequenceRecoverTargets(tagAxoCommandSharedTransitionSequence* s);
// No lock. Every item at position p: low identity word := identity word with
// its low byte replaced by p mod 256; the high word stays.
void AxoCommandSharedTransitionSequenceUpdateIdentity(tagAxoCommandSharedTransitionSequence* s);

// ---- Trace ----

inline constexpr std::uint32_t kAxoSequenceShortMessage = 0x60000152u;
inline constexpr std::size_t kAxoSequenceLabelLength = 128;

// Payload of DumpSequenceShort, little-endian.
struct AxoSequenceShortRecord {
  std::uint32_t elapsedCycles;
  std::uint32_t firstHigh;
  std::uint32_t firstLow;
  std::uint32_t followingHigh;
  std::uint32_t followingLow;
  char label[kAxoSequenceLabelLength];  // zero-padded, not terminated when full
};
static_assert(sizeof(AxoSequenceShortRecord) == 148);
static_assert(offsetof(AxoSequenceShortRecord, firstHigh) == 4);
static_assert(offsetof(AxoSequenceShortRecord, firstLow) == 8);
static_assert(offsetof(AxoSequenceShortRecord, followingHigh) == 12);
static_assert(offsetof(AxoSequenceShortRecord, followingLow) == 16);
static_assert(offsetof(AxoSequenceShortRecord, label) == 20);

// Posts 0x60000152 under source with the first and following identities (of
// valid or invalid content) and the label, when the ring keeps severity
// 0x60000000. Nothing for a null sequence or label.
void AxoCommandSharedTransitionSequenceDumpSequenceShort(const char* source,
                                                         tagAxoCommandSharedTransitionSequence* s,
                                                         const char* label);
