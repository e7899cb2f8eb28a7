// The shared transition sequence (see mc_sequence.h).
#include "kernel/mc_sequence.h"

#include <cstdio>
#include <new>

#include "message_ring/message_ring.h"
#include "motion_engine/axo_timing.h"

namespace {

using Sequence = tagAxoCommandSharedTransitionSequence;

// Needs a non-null sequence and begin <= end; the unsigned difference would wrap otherwise.
std::uint32_t SizeOf(const Sequence* s) { return s->end - s->begin; }

// Takes no lock itself; the caller holds the one its form asks for. Items can outlast an
// invalidation while a request is in flight, so with onlyValid 0 the identity of stale content may
// be returned.
std::uint64_t FirstIdentity(const Sequence* s, std::uint8_t onlyValid) {
  if (onlyValid != 0 && s->current == -1) return 0;
  const AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceFront(s);
  return t != nullptr ? t->identity : 0;
}

// Same rule for the recorded successor; 0 also covers a sequence whose following transition has
// not been made or is already freed.
std::uint64_t FollowingIdentity(const Sequence* s, std::uint8_t onlyValid) {
  if (onlyValid != 0 && s->current == -1) return 0;
  return s->following != nullptr ? s->following->identity : 0;
}

// No valid content, and nothing asked of or done by the worker.
void ForgetProcessing(Sequence* s) {
  // The request id, the in-flight flag, the identity word and the items are left alone: each
  // caller has its own rule for them. The caller also provides the locking.
  s->current = -1;
  s->requestedBlending = 0;
  s->performedBlending = 0;
  s->processingResult = AXO_OK;
  s->resultAck = 0;
  s->syncId = 0;
  s->syncExecutionTime = 0.0;
}

// Frees the item array with its storage and the following transition.
void FreeStorage(Sequence* s) {
  // The item array is the first part of the storage block, so this one call frees both. The
  // following transition comes from new and needs its own delete. Null items and capacity 0 make
  // later accesses find nothing and PushBack do nothing.
  QelOsalMemFree(s->storage);
  s->storage = nullptr;
  s->items = nullptr;
  s->begin = s->end = s->capacity = 0;
  delete s->following;
  s->following = nullptr;
}

// Calls fn(item, position) for every item in [begin, end).
template <typename Fn>
void ForEachItem(Sequence* s, Fn fn) {
  // Positions are absolute, starting at begin and not at 0. Null places are skipped, so fn can
  // rely on a real item.
  if (s == nullptr || s->items == nullptr) return;
  for (std::uint32_t p = s->begin; p < s->end; ++p) {
    if (s->items[p] != nullptr) fn(*s->items[p], p);
  }
}

// Process-wide numbering of the sequences' locks, apart from the axes'.
std::atomic<std::uint8_t> g_lockCounter{0};

}  // namespace

std::uint32_t AxoCommandSharedTransitionSequenceSize(const Sequence* s) { return s != nullptr ? SizeOf(s) : 0; }

// The index is an absolute position: with begin 2 and end 5 it accepts 2 to 4.
AxoCommandTransitionData* AxoCommandSharedTransitionSequenceAt(const Sequence* s, std::uint32_t index) {
  if (s == nullptr || s->items == nullptr || index < s->begin || index >= s->end) return nullptr;
  return s->items[index];
}

AxoCommandTransitionData* AxoCommandSharedTransitionSequenceFront(const Sequence* s) {
  if (s == nullptr || s->items == nullptr || s->begin >= s->end) return nullptr;
  return s->items[s->begin];
}

// begin < end guarantees that end is at least 1, so end - 1 cannot wrap.
AxoCommandTransitionData* AxoCommandSharedTransitionSequenceBack(const Sequence* s) {
  if (s == nullptr || s->items == nullptr || s->begin >= s->end) return nullptr;
  return s->items[s->end - 1];
}

// 4 characters, 3 digits and 13 characters make 20, and the terminator fills the 21st place. An
// 8-bit number never needs a fourth digit.
void AxoCommandSharedTransitionSequenceLockName(std::uint8_t number, char (&name)[kAxoSequenceLockNameSize]) {
  std::snprintf(name, sizeof name, "axoG%03uSharedCmdData", static_cast<unsigned>(number));
}

// Overwrites the pointers and the lock handle without releasing them, so a sequence in use must go
// through Uninitialize first. The buffer mode is not touched. Each later step that fails undoes
// the earlier ones.
AXO_Result AxoCommandSharedTransitionSequenceInitialize(Sequence* s, std::uint8_t withLock) {
  if (s == nullptr) return AXO_E_NULL_ARGUMENT;
  s->identityWord = 0;
  s->lock = 0;
  s->requestId.store(0, std::memory_order_relaxed);
  ForgetProcessing(s);
  s->items = nullptr;
  s->storage = nullptr;
  s->begin = s->end = s->capacity = 0;

  s->following = new (std::nothrow) AxoCommandTransitionData;
  if (s->following == nullptr) return AXO_E_NO_MEMORY;
  // Raw host memory; the placement new below turns it into a storage object with null item
  // pointers and default slots.
  void* block = QelOsalMemAlloc(sizeof(AxoSequenceStorage));
  if (block == nullptr) {
    delete s->following;
    s->following = nullptr;
    return AXO_E_NO_MEMORY;
  }
  s->storage = new (block) AxoSequenceStorage{};
  s->items = s->storage->items;
  s->capacity = kAxoSequenceCapacity;

  if (withLock != 0) {
    char name[kAxoSequenceLockNameSize];
    // fetch_add returns the old count, so the first lock gets 1. After 255 the sum 256 is cut to
    // 0. A number is used up even if the lock cannot be made.
    AxoCommandSharedTransitionSequenceLockName(static_cast<std::uint8_t>(g_lockCounter.fetch_add(1) + 1), name);
    if (QelOsalCSInitialize(&s->lock, name) != QEL_OSAL_OK) {
      // Handle 0 means no lock, so nothing will try to enter or destroy a section that was not
      // made.
      s->lock = 0;
      FreeStorage(s);
      return AXO_E_NO_MEMORY;
    }
  }
  s->inFlight = 0;
  // Release order pairs with the acquire load in AxoSequenceLock: a thread that reads this 0 also
  // sees the fields written before it.
  s->shared.store(0, std::memory_order_release);
  return AXO_OK;
}

// Leaves current, the following transition and the storage alone. A caller that wants the content
// invalid as well must reset current itself, as Invalidate does.
void AxoCommandSharedTransitionSequenceClear(Sequence* s) {
  if (s == nullptr || s->items == nullptr) {
    if (s != nullptr) s->begin = s->end = 0;
    return;
  }
  // The items live in the sequence's storage: dropping one nulls its place.
  for (std::uint32_t i = s->begin; i < s->end; ++i) s->items[i] = nullptr;
  // Back to 0, so the next PushBack fills slot 0 again and positions agree with slots.
  s->begin = s->end = 0;
}

void AxoCommandSharedTransitionSequenceUninitialize(Sequence* s) {
  if (s == nullptr) return;
  // Kept in a local because the handle is still needed to leave and destroy the lock after the
  // content is gone.
  const QelOsalHandle lock = s->lock;
  QelOsalCSEnter(lock);
  // A blend request still holds the sequence (pending in its queue or
  // running, the sequence empty or not): every request clears the in-flight
  // flag when it ends, run or not.
  while (s->inFlight != 0 || (s->requestId.load(std::memory_order_acquire) != 0 && SizeOf(s) != 0)) {
    // The lock has to be free during the sleep, since the request clears its in-flight flag under
    // it; holding on would make this loop wait for ever. It is taken again before the condition is
    // read.
    QelOsalCSLeave(lock);
    QelOsalSleep(0);
    QelOsalCSEnter(lock);
  }
  ForgetProcessing(s);
  AxoCommandSharedTransitionSequenceClear(s);
  FreeStorage(s);
  // The section is left before it is destroyed, and the handle is zeroed last so that later
  // operations see no lock.
  QelOsalCSLeave(lock);
  if (lock != 0) QelOsalCSDestroy(lock);
  s->lock = 0;
}

std::uint64_t AxoCommandSharedTransitionSequenceGetFirstIdentityId(Sequence* s, std::uint8_t onlyValid) {
  if (s == nullptr) return 0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  return FirstIdentity(s, onlyValid);
}

std::uint64_t AxoCommandSharedTransitionSequenceGetFollowingIdentityId(Sequence* s, std::uint8_t onlyValid) {
  if (s == nullptr) return 0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  return FollowingIdentity(s, onlyValid);
}

void AxoCommandSharedTransitionSequenceInvalidate(Sequence* s) {
  if (s == nullptr) return;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  // While a request holds the sequence its items are the worker's: it reads
  // and appends them without the lock, so they (and their count) stay until
  // it lets go. Current -1 marks them invalid meanwhile.
  if (s->inFlight == 0) AxoCommandSharedTransitionSequenceClear(s);
  // Detaches the request, which may write only while the id is not 0. The in-flight flag stays
  // set, because the request itself clears it when it ends.
  s->requestId.store(0, std::memory_order_release);
  // Only the identity is cleared; the transition object stays allocated for the next request.
  if (s->following != nullptr) s->following->identity = 0;
  s->identityWord = 0;
  ForgetProcessing(s);
}

// True for an invalid sequence too, even an empty one. Once SwitchToNext has moved current from 0
// to 1 it is false.
bool AxoCommandSharedTransitionSequenceCanBeOptimized(Sequence* s) {
  if (s == nullptr) return false;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  return s->current == -1 || s->current == 0;
}

std::uint64_t AxoCommandSharedTransitionSequenceGetSyncId(Sequence* s) {
  if (s == nullptr) return 0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  return s->syncId;
}

// Locks separately from the read of the sync id, so two calls in a row can straddle a new request
// and return values that do not belong together.
double AxoCommandSharedTransitionSequenceGetSyncExecutionTime(Sequence* s) {
  if (s == nullptr) return 0.0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  return s->syncExecutionTime;
}

// Clearing the mark together with the result keeps an acknowledgement of the previous result from
// counting for this one.
void AxoCommandSharedTransitionSequenceSetProcessingResult(Sequence* s, AXO_Result result) {
  if (s == nullptr) return;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  s->processingResult = result;
  s->resultAck = 0;
}

// The answer for null is an ordinary result code, so a caller cannot tell it from the same code
// stored in the sequence.
AXO_Result AxoCommandSharedTransitionSequenceGetProcessingResult(Sequence* s) {
  if (s == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  return s->processingResult;
}

void AxoCommandSharedTransitionSequenceSetProcessingResultAck(Sequence* s, std::uint8_t ack) {
  if (s == nullptr) return;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  s->resultAck = ack;
}

std::uint8_t AxoCommandSharedTransitionSequenceGetProcessingResultAck(Sequence* s) {
  if (s == nullptr) return 0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  return s->resultAck;
}

std::uint8_t AxoCommandSharedTransitionSequenceSwitchToNext(Sequence* s) {
  if (s == nullptr || s->items == nullptr) return 0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  // -1 must be tested first: cast to unsigned and raised by one it becomes 0, which would pass the
  // end test and wrongly start the content. With three items current goes 0, 1, 2; at 2 the sum 3
  // reaches end and the answer is 0.
  if (s->current == -1 || static_cast<std::uint32_t>(s->current) + 1 >= s->end) return 0;
  ++s->current;
  // A null place inside the range still moves current; only the answer is 0.
  return s->items[s->current] != nullptr ? 1 : 0;
}

// Looks at current alone, so items kept for a running request after Invalidate do not make the
// sequence valid.
bool AxoCommandSharedTransitionSequenceIsValid(Sequence* s) {
  if (s == nullptr) return false;
  const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
  return s->current != -1;
}

std::uint32_t AxoCommandSharedTransitionSequenceGetPerformedBlending(Sequence* s) {
  if (s == nullptr) return 0;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  return s->performedBlending;
}

// Adds bits and never removes any: 0x1 followed by 0x200 gives 0x201, and resetting 0x200 leaves
// 0x1. The lock keeps the read and the write together while the worker shares the sequence.
void AxoCommandSharedTransitionSequenceSetPerformedBlending(Sequence* s, std::uint32_t mask) {
  if (s == nullptr) return;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  s->performedBlending |= mask;
}

void AxoCommandSharedTransitionSequenceResetPerformedBlending(Sequence* s, std::uint32_t mask) {
  if (s == nullptr) return;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  s->performedBlending &= ~mask;
}

// The caller must make sure that no other thread uses the items. t must not point at the slot
// being filled, which is reset before the copy.
void AxoCommandSharedTransitionSequencePushBack(Sequence* s, const AxoCommandTransitionData* t) {
  if (s == nullptr || s->items == nullptr || s->end >= s->capacity) return;
  AxoCommandTransitionData* slot = &s->storage->slots[s->end];
  *slot = AxoCommandTransitionData();
  // Clear drops only the pointers, so the slot may still hold an earlier transition; after the
  // reset a null t leaves a zero one.
  slot->Assign(t);
  // At position 3 the identity 0x1122334455667788 becomes 0x1122334455667703. end is below 16
  // here, so it fits into the low byte.
  slot->identity = (slot->identity & ~std::uint64_t{0xFF}) | s->end;
  s->items[s->end] = slot;
  ++s->end;
}

void AxoCommandSharedTransitionSequenceCopyTo(Sequence* source, Sequence* destination) {
  if (source == nullptr || destination == nullptr || source == destination) return;
  const AxoSequenceLock sourceGuard(source, AxoSequenceLock::kLocked);
  const AxoSequenceLock destinationGuard(destination, AxoSequenceLock::kLocked);
  if (destination->following != nullptr) destination->following->Assign(source->following);
  destination->bufferMode = source->bufferMode;
  // current is a position, and the copies are numbered from 0, so it names the same item as long
  // as the source begins at 0.
  destination->current = source->current;
  // A request attached to the destination may no longer write to it, and the source's request is
  // not carried over. The in-flight and shared flags of both stay as they are.
  destination->requestId.store(0, std::memory_order_release);
  destination->requestedBlending = 0;
  destination->performedBlending = source->performedBlending;
  destination->identityWord = source->identityWord;
  // Must come before the appends, which go to position end; emptied first, the destination has
  // room for a full source.
  AxoCommandSharedTransitionSequenceClear(destination);
  ForEachItem(source, [destination](const AxoCommandTransitionData& t, std::uint32_t) {
    AxoCommandSharedTransitionSequencePushBack(destination, &t);
  });
  destination->processingResult = source->processingResult;
  destination->resultAck = source->resultAck;
  destination->syncId = source->syncId;
  destination->syncExecutionTime = source->syncExecutionTime;
}

// Has to run before a look-ahead changes the end values; a second call after that would overwrite
// the saved ones.
void AxoCommandSharedTransitionSequenceBackupTargets(Sequence* s) {
  ForEachItem(s, [](AxoCommandTransitionData& t, std::uint32_t) {
    t.backupEndVelocity = t.endVelocity;
    t.backupEndAcceleration = t.endAcceleration;
  });
}

// Restores what the last BackupTargets saved. An item that was never backed up gets whatever its
// backup fields hold.
void AxoCommandSharedTransitionSequenceRecoverTargets(Sequence* s) {
  ForEachItem(s, [](AxoCommandTransitionData& t, std::uint32_t) {
    t.endVelocity = t.backupEndVelocity;
    t.endAcceleration = t.backupEndAcceleration;
  });
}

void AxoCommandSharedTransitionSequenceUpdateIdentity(Sequence* s) {
  if (s == nullptr) return;
  // With identity word 0x00000A07 the item at position 2 gets the low word 0x00000A02. The
  // sequence's own word is not changed.
  const std::uint32_t word = s->identityWord & ~std::uint32_t{0xFF};
  ForEachItem(s, [word](AxoCommandTransitionData& t, std::uint32_t p) {
    t.identity = (t.identity & 0xFFFFFFFF00000000ull) | (word + p % 256);
  });
}

void AxoCommandSharedTransitionSequenceDumpSequenceShort(const char* source, Sequence* s, const char* label) {
  if (s == nullptr || label == nullptr) return;
  // Both identities are read before the severity test, each under its own lock, so they may come
  // from different moments and the locks are taken even when nothing is posted.
  const std::uint64_t first = AxoCommandSharedTransitionSequenceGetFirstIdentityId(s, 0);
  const std::uint64_t following = AxoCommandSharedTransitionSequenceGetFollowingIdentityId(s, 0);
  if (QelMessageBufferSeverity() < (kAxoSequenceShortMessage & QEL_MESSAGE_SEVERITY_MASK)) return;
  // Zeroed first, which pads the label: the loop below copies neither the terminator nor more than
  // 128 characters.
  AxoSequenceShortRecord record{};
  record.elapsedCycles = AXO_TimingGetElapsedCycles();
  record.firstHigh = static_cast<std::uint32_t>(first >> 32);
  record.firstLow = static_cast<std::uint32_t>(first);
  record.followingHigh = static_cast<std::uint32_t>(following >> 32);
  record.followingLow = static_cast<std::uint32_t>(following);
  for (std::size_t i = 0; i < kAxoSequenceLabelLength && label[i] != '\0'; ++i) record.label[i] = label[i];
  QelMessageBufferPost(source, kAxoSequenceShortMessage, &record, sizeof record, 0);
}
