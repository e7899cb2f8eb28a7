/* The frame logger's ring and steps, and the data logger's records in the
 * client's buffer. */
#include "src_impl/ecatsendscheduler/ecatsendlogger.h"

#include <stdint.h>
#include <string.h>

#include "ecatmqel/ecat_result.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler_internal.h"

namespace {

// Cookies of enabled frame loggers, process-wide, from 1.
uint32_t g_cookie = 0;

// A stop waits this long between looks at the writers still filling.
constexpr uint64_t kWriterPollNs = 10000;

class Held {
 public:
  explicit Held(EcatCriticalSection* lock) : lock_(lock) { EcatEnterCriticalSection(lock_); }
  ~Held() { EcatLeaveCriticalSection(lock_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// ---- Frame logger (every helper under the logger's lock) ----

uint64_t Since(const EcatFrameLogger* l) {
  const uint64_t now = l->owner != nullptr ? ecat_sched::Now(l->owner) : 0;
  return now > l->startNs ? now - l->startNs : 0;
}

// The slot's entry while it is in the ring and busy, else null.
EcatFrameLogEntry* EntryOf(EcatFrameLogger* l, const EcatSendQueueSlot* slot) {
  if (l->ring == nullptr || slot->logSequence == ECAT_LOGGER_NO_ENTRY) return nullptr;
  // Entries are numbered in ring order: the slot's lies this many places
  // before the write index, and must lie between the read and the write
  // index (counted from the newest, so a wrapping sequence counter is fine).
  const uint32_t back = l->sequence - slot->logSequence;
  if (back == 0 || back > l->inUse) return nullptr;
  const uint32_t at = (l->writeIndex + l->capacity - back) % l->capacity;
  EcatFrameLogEntry* e = &l->ring[at];
  return e->busy != 0 && e->info.sequence == slot->logSequence ? e : nullptr;
}

// A new entry for slot; null when the ring is full (the slot then keeps no
// entry).
EcatFrameLogEntry* NewEntry(EcatFrameLogger* l, EcatSendQueueSlot* slot, uint8_t cyclic, uint64_t now) {
  slot->logSequence = ECAT_LOGGER_NO_ENTRY;
  if (l->inUse >= l->capacity) return nullptr;
  EcatFrameLogEntry* e = &l->ring[l->writeIndex];
  memset(e, 0, sizeof *e);
  e->info.sequence = l->sequence;
  e->info.type = static_cast<uint16_t>(cyclic != 0 ? ECAT_FRAME_INFO_CYCLIC : ECAT_FRAME_INFO_ACYCLIC);
  e->info.assembledNs = now;
  e->info.adapter = ECAT_FRAME_INFO_NO_ADAPTER;
  e->info.recvAdapter = ECAT_FRAME_INFO_NO_ADAPTER;
  e->info.sendResult = ECAT_SEND_PENDING;
  e->info.frameResult = ECAT_SEND_PENDING;
  e->info.resendSequence = ECAT_LOGGER_NO_ENTRY;
  e->busy = 1;
  slot->logSequence = l->sequence;
  ++l->sequence;
  l->writeIndex = (l->writeIndex + 1) % l->capacity;
  ++l->inUse;
  return e;
}

// A step: the lock held and the logger on; fn(entry-or-null, now).
template <typename Fn>
uint32_t Step(EcatFrameLogger* l, Fn fn) {
  // Off costs one flag test on every frame's path; rechecked under the lock.
  if (l == nullptr || __atomic_load_n(&l->enabled, __ATOMIC_ACQUIRE) == 0) return ECAT_LOGGER_NOT_LOGGED;
  Held held(l->lock);
  if (l->enabled == 0 || l->ring == nullptr) return ECAT_LOGGER_NOT_LOGGED;
  return fn(Since(l)) ? ECAT_S_NOERROR : ECAT_LOGGER_NOT_LOGGED;
}

// ---- Data logger ----

// The time stamp is published with release ordering after the frame: as
// one word where the client's buffer is aligned for it (a consumer never
// sees it half written), else byte by byte; a reader that sees any byte set
// sees the whole record.
void StoreStamp(uint8_t* at, uint64_t stamp) {
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint64_t) == 0) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(at), stamp, __ATOMIC_RELEASE);
    return;
  }
  for (uint32_t i = 0; i < 8; ++i) __atomic_store_n(at + i, static_cast<uint8_t>(stamp >> (8 * i)), __ATOMIC_RELEASE);
}
bool StampSet(const uint8_t* at) {
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint64_t) == 0)
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_ACQUIRE) != 0;
  uint8_t any = 0;
  for (uint32_t i = 0; i < 8; ++i) any = static_cast<uint8_t>(any | __atomic_load_n(at + i, __ATOMIC_ACQUIRE));
  return any != 0;
}
// A lagging consumer may be copying the record that is overwritten (it then
// finds the stamp changed and drops its copy): its bytes are atomics, and
// the cleared stamp is ordered before them. ThreadSanitizer does not model
// fences (GCC refuses them under it), so there each piece releases.
#if defined(__SANITIZE_THREAD__)
constexpr int kRecordByteOrder = __ATOMIC_RELEASE;
void StampClearedFence() {}
#else
constexpr int kRecordByteOrder = __ATOMIC_RELAXED;
void StampClearedFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
#endif
void StoreRecordByte(uint8_t* at, uint8_t value) { __atomic_store_n(at, value, kRecordByteOrder); }
// In machine words between bytes up to the first aligned address and after
// the last whole word: the consumer reads a span in the same pieces.
void StoreRecordBytes(uint8_t* at, const uint8_t* from, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && reinterpret_cast<uintptr_t>(at + i) % sizeof(uintptr_t) != 0; ++i) StoreRecordByte(at + i, from[i]);
  for (; n - i >= sizeof(uintptr_t); i += sizeof(uintptr_t)) {
    uintptr_t word;
    memcpy(&word, from + i, sizeof word);
    __atomic_store_n(reinterpret_cast<uintptr_t*>(at + i), word, kRecordByteOrder);
  }
  for (; i < n; ++i) StoreRecordByte(at + i, from[i]);
}

uint64_t StampNow(EcatSendScheduler* s, const EcatDataLogger* d) {
  uint64_t stamp = 0;
  uint16_t length = sizeof stamp;
  if (d->masterTime == 0 || ECAT_FAILED(EcatMasterGetTime(s->master, &stamp, &length))) stamp = ecat_sched::Now(s);
  // 0 marks a free record.
  return stamp != 0 ? stamp : 1;
}

}  // namespace

extern "C" {

uint32_t EcatSendLoggersCreate(EcatFrameLogger* frames, EcatDataLogger* data) {
  if (EcatInitializeCriticalSection(&frames->lock, "ECAT_SEND_SCHEDULER_LOGGER_LOCK") != 0 ||
      EcatInitializeCriticalSection(&data->lock, "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK") != 0) {
    EcatSendLoggersDestroy(frames, data);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

void EcatSendLoggersDestroy(EcatFrameLogger* frames, EcatDataLogger* data) {
  EcatFreeEx(frames->ring);
  frames->ring = nullptr;
  frames->enabled = 0;
  EcatDeleteCriticalSection(frames->lock);
  frames->lock = nullptr;
  EcatDeleteCriticalSection(data->lock);
  data->lock = nullptr;
}

// ---- Frame logger ----

uint32_t EcatSendSchedulerEnableFrameLogger(EcatSendScheduler* s, uint8_t enable, uint32_t mode, uint32_t capacity,
                                            uint32_t* cookie) {
  if (s == nullptr || cookie == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatFrameLogger* l = &s->frameLogger;
  const bool stopAny = (mode & ECAT_FRAME_LOGGER_MODE_STOP) != 0;
  if (enable != 0) {
    if (stopAny) return ECAT_E_INVALIDARG;
    if (capacity == 0) capacity = ECAT_FRAME_LOGGER_DEFAULT_CAPACITY;
    // The client's count times 75 would wrap a 32-bit size.
    size_t bytes = 0;
    if (capacity > ECAT_FRAME_LOGGER_MAX_CAPACITY ||
        __builtin_mul_overflow(size_t{capacity}, size_t{sizeof(EcatFrameLogEntry)}, &bytes))
      return ECAT_E_INVALIDARG;
    if (__atomic_load_n(&l->enabled, __ATOMIC_ACQUIRE) != 0) return ECAT_E_BUSY;
    auto* ring = static_cast<EcatFrameLogEntry*>(EcatMallocEx(bytes));
    if (ring == nullptr) return ECAT_E_NOMEMORY;
    memset(ring, 0, bytes);
    {
      Held held(l->lock);
      if (l->enabled == 0) {
        l->ring = ring;
        ring = nullptr;
        l->capacity = capacity;
        l->writeIndex = l->readIndex = l->inUse = l->sequence = 0;
        l->startNs = l->owner != nullptr ? ecat_sched::Now(l->owner) : 0;
        l->cookie = __atomic_add_fetch(&g_cookie, 1u, __ATOMIC_RELAXED);
        l->mode = mode;
        *cookie = l->cookie;
        __atomic_store_n(&l->enabled, uint8_t{1}, __ATOMIC_RELEASE);
      }
    }
    if (ring == nullptr) return ECAT_S_NOERROR;
    EcatFreeEx(ring);
    return ECAT_E_BUSY;
  }
  EcatFrameLogEntry* ring = nullptr;
  {
    Held held(l->lock);
    if (l->enabled == 0) return ECAT_S_NOERROR;
    if (!stopAny && *cookie != l->cookie) return ECAT_E_INVALIDARG;
    __atomic_store_n(&l->enabled, uint8_t{0}, __ATOMIC_RELEASE);
    ring = l->ring;
    l->ring = nullptr;
    l->inUse = 0;
  }
  EcatFreeEx(ring);
  return ECAT_S_NOERROR;
}

uint32_t EcatSendSchedulerFrameLoggerIsEnabled(EcatSendScheduler* s, uint8_t* flag) {
  if (s == nullptr || flag == nullptr) return ECAT_E_INVALIDPOINTER;
  Held held(s->frameLogger.lock);
  *flag = s->frameLogger.enabled;
  return ECAT_S_NOERROR;
}

uint32_t EcatSendSchedulerGetLastLoggedFrames(EcatSendScheduler* s, uint32_t maximum, uint32_t* count,
                                             ECAT_FRAME_INFO* records) {
  if (s == nullptr || count == nullptr || records == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = 0;
  if (maximum == 0) return ECAT_E_INVALIDARG;
  EcatFrameLogger* l = &s->frameLogger;
  Held held(l->lock);
  if (l->enabled == 0 || l->ring == nullptr || l->inUse == 0) return ECAT_S_NOMOREITEMS;
  if (l->ring[l->readIndex].busy != 0) return ECAT_FRAME_LOGGER_BUSY;
  uint32_t copied = 0;
  while (copied < maximum && l->inUse > 0 && l->ring[l->readIndex].busy == 0) {
    memcpy(&records[copied], &l->ring[l->readIndex].info, sizeof(ECAT_FRAME_INFO));
    l->readIndex = (l->readIndex + 1) % l->capacity;
    --l->inUse;
    ++copied;
  }
  *count = copied;
  return ECAT_S_NOERROR;
}

uint32_t EcatFrameLoggerStartAssemblingFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot, uint8_t cyclic) {
  return Step(l, [&](uint64_t now) {
    if (EcatFrameLogEntry* old = EntryOf(l, slot)) old->busy = 0;
    return NewEntry(l, slot, cyclic, now) != nullptr;
  });
}

uint32_t EcatFrameLoggerStartQueueingFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot, uint8_t cyclic) {
  return Step(l, [&](uint64_t now) {
    EcatFrameLogEntry* e = EntryOf(l, slot);
    if (e == nullptr) e = NewEntry(l, slot, cyclic, now);
    if (e == nullptr) return false;
    e->info.queuedNs = now;
    e->info.sendResult = ECAT_SEND_PENDING;
    e->info.length = slot->length;
    return true;
  });
}

uint32_t EcatFrameLoggerStartSendingFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot, uint8_t cyclic) {
  return Step(l, [&](uint64_t now) {
    EcatFrameLogEntry* e = EntryOf(l, slot);
    if (e == nullptr) {
      e = NewEntry(l, slot, cyclic, now);
      if (e == nullptr) return false;
      e->info.queuedNs = now;
    }
    e->info.sendStartNs = now;
    e->info.sendDoneNs = now;
    e->info.length = slot->length;
    return true;
  });
}

uint32_t EcatFrameLoggerDoneSendingFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot) {
  return Step(l, [&](uint64_t now) {
    EcatFrameLogEntry* e = EntryOf(l, slot);
    if (e == nullptr) return false;
    e->info.sendResult = slot->sendResult;
    e->info.adapter = slot->adapter;
    e->info.sendDoneNs = now;
    return true;
  });
}

uint32_t EcatFrameLoggerStartSendingRedundancyFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot, uint8_t cyclic) {
  return Step(l, [&](uint64_t now) {
    EcatFrameLogEntry* first = EntryOf(l, slot);
    if (first == nullptr) return false;
    first->busy = 0;
    EcatFrameLogEntry* e = NewEntry(l, slot, cyclic, now);
    if (e == nullptr) return false;
    first->info.resendSequence = e->info.sequence;
    e->info.queuedNs = now;
    e->info.sendStartNs = now;
    e->info.sendDoneNs = now;
    e->info.length = slot->length;
    return true;
  });
}

uint32_t EcatFrameLoggerReceivedFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot) {
  return Step(l, [&](uint64_t now) {
    EcatFrameLogEntry* e = EntryOf(l, slot);
    if (e == nullptr) return false;
    e->info.receivedNs = now;
    e->info.recvAdapter = slot->recvAdapter;
    e->info.recvLength = slot->recvLength;
    return true;
  });
}

uint32_t EcatFrameLoggerDoneParsingFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot, uint64_t parsingNs) {
  return Step(l, [&](uint64_t) {
    EcatFrameLogEntry* e = EntryOf(l, slot);
    if (e == nullptr) return false;
    e->info.frameResult = slot->result;
    e->info.parsingNs = parsingNs;
    return true;
  });
}

uint32_t EcatFrameLoggerDoneLoggingFrame(EcatFrameLogger* l, EcatSendQueueSlot* slot) {
  return Step(l, [&](uint64_t) {
    EcatFrameLogEntry* e = EntryOf(l, slot);
    if (e == nullptr) return false;
    e->busy = 0;
    return true;
  });
}

// ---- Data logger ----

uint32_t EcatSendSchedulerStartDataLogging(EcatSendScheduler* s, uint8_t* buffer, uint32_t size, uint8_t masterTime) {
  if (s == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  if (size < ECAT_DATA_LOGGER_RECORD_SIZE) return ECAT_E_INVALIDARG;
  EcatDataLogger* d = &s->dataLogger;
  Held held(d->lock);
  // A stop still waiting for its writers also counts as running.
  if (d->running != 0 || d->writers != 0) return ECAT_E_BUSY;
  d->buffer = buffer;
  d->size = size;
  d->writeOffset = 0;
  d->masterTime = masterTime;
  d->overflowReported = 0;
  __atomic_store_n(&d->running, uint8_t{1}, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatSendSchedulerDataLogging(EcatSendScheduler* s, const uint8_t* frame, uint16_t length, uint16_t adapter,
                                      uint8_t sent) {
  if (s == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatDataLogger* d = &s->dataLogger;
  uint8_t* record = nullptr;
  bool overflow = false;
  uint64_t stamp = 0;
  {
    Held held(d->lock);
    if (d->running == 0) return ECAT_E_DATALOGGERSTOPPED;
    stamp = StampNow(s, d);
    uint32_t at = d->writeOffset;
    if (uint64_t{at} + ECAT_DATA_LOGGER_RECORD_SIZE > d->size) at = 0;
    d->writeOffset = at + ECAT_DATA_LOGGER_RECORD_SIZE;
    // The record two places ahead, or the first one when that would not
    // fit: still unread means the consumer lags.
    uint64_t ahead = uint64_t{at} + 2 * ECAT_DATA_LOGGER_RECORD_SIZE;
    if (ahead + ECAT_DATA_LOGGER_RECORD_SIZE > d->size) ahead = 0;
    uint8_t* probe = d->buffer + ahead;
    if (StampSet(probe)) {
      if (d->overflowReported == 0) {
        d->overflowReported = 1;
        overflow = true;
      }
      StoreStamp(probe, 0);
    }
    record = d->buffer + at;
    // Counted until the record is filled: a stop waits for it.
    ++d->writers;
    // The stamp of the record being overwritten goes first: a consumer must
    // not take it while it changes.
    StoreStamp(record, 0);
  }
  StampClearedFence();
  const uint32_t n = length < ECAT_DATA_LOGGER_MAX_FRAME ? length : ECAT_DATA_LOGGER_MAX_FRAME;
  const uint32_t total = n + 4;
  StoreRecordByte(record + 8, static_cast<uint8_t>(total));
  StoreRecordByte(record + 9, static_cast<uint8_t>(total >> 8));
  StoreRecordBytes(record + ECAT_DATA_LOGGER_FRAME_OFFSET, frame, n);
  uint8_t* tail = record + ECAT_DATA_LOGGER_FRAME_OFFSET + n;
  StoreRecordByte(tail + 1, static_cast<uint8_t>(sent != 0 ? ECAT_DATA_LOGGER_SENT : ECAT_DATA_LOGGER_RECEIVED));
  StoreRecordByte(tail + 2, static_cast<uint8_t>(adapter));
  StoreRecordByte(tail + 3, static_cast<uint8_t>(adapter >> 8));
  StoreStamp(record, stamp);
  {
    Held held(d->lock);
    --d->writers;
  }
  if (overflow) EcatMasterSetError(s->master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, "Data logger: buffer overflow detected.");
  return ECAT_S_NOERROR;
}

uint32_t EcatSendSchedulerStopDataLogging(EcatSendScheduler* s) {
  if (s == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatDataLogger* d = &s->dataLogger;
  {
    Held held(d->lock);
    if (d->running == 0) return ECAT_E_INVALIDARG;
    __atomic_store_n(&d->running, uint8_t{0}, __ATOMIC_RELEASE);
  }
  // No new record starts now; the ones being filled end within a copy.
  for (;;) {
    {
      Held held(d->lock);
      if (d->writers == 0) {
        d->buffer = nullptr;
        d->size = 0;
        return ECAT_S_NOERROR;
      }
    }
    EcatTimerNsSleep(kWriterPollNs);
  }
}

uint32_t EcatSendSchedulerIsDataLoggingStarted(EcatSendScheduler* s, uint8_t* flag) {
  if (s == nullptr || flag == nullptr) return ECAT_E_INVALIDPOINTER;
  *flag = __atomic_load_n(&s->dataLogger.running, __ATOMIC_ACQUIRE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterStartDatalogging(EcatMaster* master, uint8_t* buffer, uint32_t size, uint8_t masterTime) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSendSchedulerStartDataLogging(master->scheduler, buffer, size, masterTime);
}

uint32_t EcatMasterStopDatalogging(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSendSchedulerStopDataLogging(master->scheduler);
}

uint32_t EcatMasterIsDataloggingStarted(EcatMaster* master, uint8_t* flag) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSendSchedulerIsDataLoggingStarted(master->scheduler, flag);
}

}  // extern "C"
