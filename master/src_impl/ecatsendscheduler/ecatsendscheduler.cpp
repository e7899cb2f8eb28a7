/* Send scheduler: queues, slots, the delayed list and its budget, answers,
 * time-outs, redundancy resends and waiting senders.
 *
 * A queue is a ring of slots. The slot at `next` is always free; the slots
 * from `oldest` up to it may carry frames. Completing a slot copies what its
 * callback needs (with the command pointers) to the completer's stack and
 * frees the slot under the queue lock; the callback runs and the commands are
 * released after the lock is left, so a slot is never busy while a callback
 * runs and a ring that wraps never waits. */
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler_internal.h"

namespace ecat_sched {

namespace {

// Wire time: 80 ns a byte (at least 60 bytes) plus preamble and gap.
constexpr uint32_t kNsPerByte = 80;
constexpr uint32_t kMinWireBytes = 60;
constexpr uint32_t kFrameGapNs = 1920;
// Source address of the Ethernet header.
constexpr uint32_t kSourceOffset = 6;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint32_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

tagEcatDriver* Driver(const EcatMaster* master) { return __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE); }

EcatLockRank Rank(const EcatSendQueue* queue) {
  return queue->kind != 0 ? ECAT_LOCK_RANK_CYCLIC_QUEUE : ECAT_LOCK_RANK_ACYCLIC_QUEUE;
}

// The period's start moves past each frame's wire time. Both queues send,
// each under its own lock, so the start changes atomically.
void SpendWireTime(EcatSendScheduler* s, uint64_t now, uint64_t cost) {
  uint64_t start = __atomic_load_n(&s->periodStartNs, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&s->periodStartNs, &start, SaturatingAdd(start > now ? start : now, cost), true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

}  // namespace

QueueLock::QueueLock(EcatSendQueue* queue) : queue_(queue) { EcatMasterLockEnter(queue_->lock, Rank(queue_)); }
QueueLock::~QueueLock() { EcatMasterLockLeave(queue_->lock, Rank(queue_)); }

uint64_t Now(const EcatSendScheduler* s) { return s->clock(s->clockUser); }

const EcatIniParams* Params(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParamsEx();
}

void Trace(EcatSendScheduler* s, uint32_t errorClass, const char* format, ...) {
  va_list args;
  va_start(args, format);
  EcatErrorSetErrorV(&s->master->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, errorClass, format, args);
  va_end(args);
}

uint64_t WireNs(uint32_t length) {
  return uint64_t{length < kMinWireBytes ? kMinWireBytes : length} * kNsPerByte + kFrameGapNs;
}

// The slaves change neither field of a datagram header.
bool Signature(const uint8_t* frame, uint32_t length, uint32_t count, uint32_t* signature) {
  if (length < ECAT_FRAME_HEADER_SIZE) return false;
  uint32_t at = ECAT_FRAME_HEADER_SIZE;
  uint32_t hash = 2166136261u;
  for (uint32_t k = 0; k < count; ++k) {
    if (at + ECAT_DATAGRAM_OVERHEAD > length) return false;
    const uint8_t* d = frame + at;
    const uint32_t dataLength = Le16(d + 6) & ECAT_DATAGRAM_LENGTH_MASK;
    const uint32_t fields[] = {d[0], Le16(d + 4), dataLength};
    for (uint32_t f : fields) hash = (hash ^ f) * 16777619u;
    at += ECAT_DATAGRAM_OVERHEAD + dataLength;
  }
  if (at > length) return false;
  *signature = hash;
  return true;
}

bool Redundant(const EcatMaster* master) { return master->redundancyMode != 0; }

void RestoreSource(const EcatMaster* master, uint8_t* frame) {
  memcpy(frame + kSourceOffset, master->source, sizeof master->source);
}

uint32_t SendOne(EcatSendScheduler* s, EcatSendQueue* queue, EcatSendQueueSlot* slot, uint8_t* frame, int32_t channel) {
  EcatMaster* master = s->master;
  tagEcatDriver* driver = Driver(master);
  const bool fixed = channel >= 0;
  uint16_t used = fixed ? static_cast<uint16_t>(channel & 1) : (slot->adapterRequest == ECAT_ADAPTER_SECOND ? 1 : 0);
  EcatFrameLoggerStartSendingFrame(&s->frameLogger, slot, queue->kind);
  const uint64_t now = Now(s);
  slot->sendTimeNs = now;
  if (slot->deadline == 0) {
    const uint32_t deadline = __atomic_load_n(&master->cycleCounter, __ATOMIC_ACQUIRE) + queue->recvTimeout;
    slot->deadline = deadline != 0 ? deadline : 1;
  }
  if (__atomic_load_n(&s->dataLogger.running, __ATOMIC_ACQUIRE) != 0)
    EcatSendSchedulerDataLogging(s, frame, slot->length, used, 1);
  uint32_t code = ECAT_E_NOTCONNECTED;
  if (driver != nullptr) {
    if (used == 0) __atomic_fetch_add(&s->bytesSent, slot->length, __ATOMIC_RELAXED);
    code = driver->SendFrame(driver->UserData, frame, slot->length, used);
    if (ECAT_FAILED(code) && !fixed && Redundant(master) && slot->adapterRequest <= 0) {
      used ^= 1u;
      slot->resent = 1;
      if (used == 0) __atomic_fetch_add(&s->bytesSent, slot->length, __ATOMIC_RELAXED);
      code = driver->SendFrame(driver->UserData, frame, slot->length, used);
    }
  }
  if (ECAT_FAILED(code)) Trace(s, ECAT_TRACE_NO_CLASS, "Unable to send ethernet frame. Error code: 0x%04X.", code);
  SpendWireTime(s, now, WireNs(slot->length));
  slot->adapter = used;
  slot->sendResult = code;
  EcatFrameLoggerDoneSendingFrame(&s->frameLogger, slot);
  return code;
}

uint64_t NoteAnswer(EcatSendScheduler* s, EcatSendQueueSlot* slot, uint16_t length, uint16_t adapter, bool cyclic) {
  slot->recvAdapter = adapter;
  slot->recvLength = length;
  slot->received = 1;
  EcatFrameLoggerReceivedFrame(&s->frameLogger, slot);
  const uint64_t now = Now(s);
  if (cyclic) {
    EcatMaster* master = s->master;
    s->cyclicReceiveNs = now;
    if (now >= slot->sendTimeNs) {
      const uint64_t delay = now - slot->sendTimeNs;
      // The worker's statistics read it on their own thread.
      if (Params(master)->statisticsMaxRespTime == 0 || delay > __atomic_load_n(&master->answerDelayNs, __ATOMIC_RELAXED))
        __atomic_store_n(&master->answerDelayNs, delay, __ATOMIC_RELAXED);
    }
  }
  return now;
}

bool ResendAnswer(EcatSendScheduler* s, EcatSendQueue* queue, EcatSendQueueSlot* slot, const uint8_t* frame) {
  // The answer may sit in the driver's buffer that the send fills again.
  memmove(queue->buffer, frame, slot->length);
  RestoreSource(s->master, queue->buffer);
  slot->resent = 1;
  slot->received = 0;
  EcatFrameLoggerStartSendingRedundancyFrame(&s->frameLogger, slot, queue->kind);
  return !ECAT_FAILED(SendOne(s, queue, slot, queue->buffer, slot->adapter ^ 1));
}

uint32_t NextStamp(EcatSendScheduler* s) {
  if (++s->cyclicStamp == 0) s->cyclicStamp = 1;
  return s->cyclicStamp;
}

bool StaleAnswer(const EcatSendScheduler* s, const EcatSendQueueSlot* slot, uint32_t stamp) {
  const uint32_t counter = __atomic_load_n(&s->master->cycleCounter, __ATOMIC_ACQUIRE);
  if (slot->deadline != 0 && static_cast<int32_t>(counter - slot->deadline) > 0) return true;
  for (uint16_t i = 0; i < slot->commandCount; ++i) {
    const uint32_t applied = slot->commands[i] != nullptr ? slot->commands[i]->appliedStamp : 0;
    if (applied != 0 && static_cast<int32_t>(applied - stamp) > 0) return true;
  }
  return false;
}

void DropStale(EcatSendScheduler* s) {
  __atomic_fetch_add(&s->staleAnswers, 1u, __ATOMIC_RELAXED);
  Trace(s, kClassLost, "Late EtherCAT frame answer dropped.");
}

void NoteApplied(const EcatSendQueueSlot* slot, uint32_t stamp) {
  for (uint16_t i = 0; i < slot->commandCount; ++i) {
    EcatCommand* command = slot->commands[i];
    if (command != nullptr && (command->appliedStamp == 0 || static_cast<int32_t>(stamp - command->appliedStamp) > 0))
      command->appliedStamp = stamp;
  }
}

void ReportParseError(EcatSendScheduler* s, uint32_t result) {
  if (result != ECAT_E_INVALIDCMDTYPE && result != ECAT_E_INVALIDLENGTH && result != ECAT_E_INVALIDDATA) return;
  if (s->master->object != nullptr)
    EcatEventHandlerCallSend(s->master->object, ECAT_EVENT_FRAME_PARSE_ERROR, result, 0, 0);
}

}  // namespace ecat_sched

namespace {

using ecat_sched::Driver;
using ecat_sched::kClassInvalid;
using ecat_sched::kClassLost;
using ecat_sched::Now;
using ecat_sched::Params;
using ecat_sched::PostCall;
using ecat_sched::Redundant;
using ecat_sched::Request;
using ecat_sched::RestoreSource;
using ecat_sched::SaturatingAdd;
using ecat_sched::SaturatingMul;
using ecat_sched::SendOne;
using ecat_sched::Signature;
using ecat_sched::Trace;
using ecat_sched::WireNs;
using Locked = ecat_sched::QueueLock;
using WaitLocked = ecat_sched::WaitLock;

constexpr uint32_t kCyclicRecvTimeout = 2;
constexpr uint32_t kAcyclicRecvTimeout = 4;
constexpr uint32_t kSlotCount = ECAT_SCHEDULER_CYCLIC_SLOTS + ECAT_SCHEDULER_ACYCLIC_SLOTS;
constexpr uint32_t kPollAttempts = 4;
constexpr uint64_t kUnknownResolutionNs = 1000000;
// A clock finer than 1 µs reports 0 µs.
constexpr uint64_t kFineResolutionNs = 1000;
constexpr uint32_t kWaitCycles = 9;
constexpr uint64_t kMailboxWaitNsPerUs = 65000;
constexpr uint64_t kDefaultWaitNs = 20000000;
// The 16-byte Ethernet and EtherCAT headers, then the datagrams.
constexpr uint32_t kMinAnswer = ECAT_FRAME_HEADER_SIZE;
// Low bits of the network state: slaves counted on both sides, the line is
// broken.
constexpr uint16_t kNetworkStateMask = 0x3;
constexpr uint16_t kNetworkStateBothSides = 0x3;

uint64_t MonotonicNs(void*) {
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return now;
}

uint8_t FirstIndex(const EcatSendQueue* queue) {
  return queue->kind != 0 ? ECAT_SCHEDULER_FIRST_CYCLIC_INDEX : ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX;
}

bool DefaultRequest(const EcatSendQueueSlot* slot) { return slot->adapterRequest <= 0; }

// The adapter request that names the other adapter than channel.
int16_t OtherAdapter(uint16_t channel) { return channel == 0 ? ECAT_ADAPTER_SECOND : ECAT_ADAPTER_FIRST; }

// Whether a walked answer goes out once more on the other adapter (see the
// header's top).
bool ResendWanted(const EcatSendScheduler* s, const EcatSendQueue* queue, const EcatSendQueueSlot* slot,
                  uint32_t result, uint16_t adapter) {
  const EcatMaster* master = s->master;
  if (!Redundant(master) || slot->resent != 0) return false;
  if (queue->kind != 0) return ECAT_FAILED(result);
  if (!DefaultRequest(slot)) return false;
  if (ECAT_FAILED(result) && EcatMasterIsStarted(master)) return true;
  const uint16_t main = __atomic_load_n(&master->mainSideCount, __ATOMIC_RELAXED);
  const uint16_t redundant = __atomic_load_n(&master->redundantSideCount, __ATOMIC_RELAXED);
  if (adapter == 0 && redundant > 0) return true;
  if (adapter == 1 && main > 0 && redundant == 0) return true;
  const uint16_t network = __atomic_load_n(&master->networkState, __ATOMIC_RELAXED);
  return slot->adapterRequest == ECAT_ADAPTER_DEFAULT && (network & kNetworkStateMask) == kNetworkStateBothSides;
}

// ---- Completions ----

// What a completer keeps of a slot it freed, until the callback has run.
struct Completion {
  EcatSendCallback callback = nullptr;
  void* user = nullptr;
  EcatSendCompletion view{};
  EcatCommand* commands[ECAT_SCHEDULER_MAX_DATAGRAMS];
  bool taken = false;
};

void ReleaseDelayed(EcatSendScheduler* s, EcatDelayedFrame* entry) {
  if (entry == nullptr) return;
  for (EcatDelayedFrame** link = &s->delayedHead; *link != nullptr; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      break;
    }
  }
  entry->next = nullptr;
  entry->slot = nullptr;
  entry->inUse = 0;
}

// Under the queue lock: moves the slot's frame into *c with result and frees
// the slot.
void Take(EcatSendScheduler* s, EcatSendQueueSlot* slot, uint32_t result, Completion* c) {
  c->callback = slot->callback;
  c->user = slot->user;
  c->view.event = ECAT_SEND_EVENT_COMPLETED;
  c->view.result = result;
  c->view.adapter = slot->recvAdapter;
  c->view.length = slot->received != 0 ? slot->recvLength : 0;
  c->view.tag = slot->tag;
  c->view.commandCount = slot->commandCount;
  memcpy(c->commands, slot->commands, sizeof(EcatCommand*) * slot->commandCount);
  c->view.commands = c->commands;
  c->taken = true;
  slot->result = result;
  // Given up while its answer may still come: the index waits for it.
  const bool away = result == ECAT_E_FRAMERECVTIMEOUT && slot->received == 0 && slot->sendTimeNs != 0 &&
                    !ECAT_FAILED(slot->sendResult);
  slot->awayNs = away ? slot->sendTimeNs : 0;
  slot->commandCount = 0;
  slot->deadline = 0;
  slot->callback = nullptr;
  slot->user = nullptr;
  ReleaseDelayed(s, slot->delayed);
  slot->delayed = nullptr;
  EcatFrameLoggerDoneLoggingFrame(&s->frameLogger, slot);
  slot->logSequence = ECAT_LOGGER_NO_ENTRY;
}

// Without a queue lock: the callback, then the slot's references go.
void Finish(Completion* c) {
  if (!c->taken) return;
  if (c->callback != nullptr) c->callback(c->user, &c->view);
  for (uint16_t i = 0; i < c->view.commandCount; ++i) EcatCommandDestroy(c->commands[i]);
  c->taken = false;
}

// Under the queue lock: past the slots at the window's start that carry
// nothing.
void AdvanceOldest(EcatSendQueue* queue) {
  while (queue->oldest != queue->next && queue->slots[queue->oldest].commandCount == 0) {
    queue->oldest = static_cast<uint16_t>((queue->oldest + 1) % queue->slotCount);
  }
}

// Whether slot's index waits for an answer still away (see awayNs).
bool Held(EcatSendQueueSlot* slot, uint64_t now) {
  if (slot->awayNs == 0) return false;
  if (now >= slot->awayNs && now - slot->awayNs >= ECAT_SCHEDULER_INDEX_HOLD_NS) slot->awayNs = 0;
  return slot->awayNs != 0;
}

// Under the queue lock: the next slot of the ring whose index waits for no
// answer (null when every one does). When the ring is full the oldest frame
// is given up into *givenUp, but only to hand out a slot: skipping a held
// index is no reason to end a frame still waiting for its answer (its index
// would only be held in turn), so the ring then stops there.
EcatSendQueueSlot* Reserve(EcatSendScheduler* s, EcatSendQueue* queue, Completion* givenUp) {
  AdvanceOldest(queue);
  const uint64_t now = Now(s);
  for (uint16_t tries = 0; tries < queue->slotCount; ++tries) {
    const uint16_t at = queue->next;
    const uint16_t after = static_cast<uint16_t>((at + 1) % queue->slotCount);
    const bool usable = !Held(&queue->slots[at], now);
    if (after == queue->oldest) {
      EcatSendQueueSlot* old = &queue->slots[after];
      if (old->commandCount > 0) {
        if (!usable || givenUp->taken) return nullptr;
        Take(s, old, ECAT_E_FRAMERECVTIMEOUT, givenUp);
      }
      queue->oldest = static_cast<uint16_t>((after + 1) % queue->slotCount);
    }
    queue->next = after;
    if (usable) return &queue->slots[at];
  }
  return nullptr;
}

// ---- Delayed frames ----

EcatDelayedFrame* FreeEntry(EcatSendScheduler* s) {
  for (uint32_t i = 0; i < ECAT_SCHEDULER_DELAYED_FRAMES; ++i) {
    if (s->delayedPool[i].inUse == 0) return &s->delayedPool[i];
  }
  return nullptr;
}

// Higher priority first; after every entry of the same priority.
void InsertDelayed(EcatSendScheduler* s, EcatDelayedFrame* entry) {
  EcatDelayedFrame** link = &s->delayedHead;
  while (*link != nullptr && (*link)->priority >= entry->priority) link = &(*link)->next;
  entry->next = *link;
  *link = entry;
}

void Queued(const Request& r) {
  if (r.callback == nullptr) return;
  EcatSendCompletion view{};
  view.event = ECAT_SEND_EVENT_QUEUED;
  view.result = ECAT_SEND_PENDING;
  view.tag = r.tag;
  r.callback(r.user, &view);
}

void Poll(EcatSendScheduler* s, uint32_t frames) {
  tagEcatDriver* driver = Driver(s->master);
  if (driver == nullptr) return;
  uint8_t buffer[ECAT_SCHEDULER_MAX_FRAME_SIZE];
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t attempt = 0; attempt < kPollAttempts; ++attempt) {
      uint16_t length = 0;
      uint16_t channel = 0;
      if (driver->RecvFrame(driver->UserData, buffer, sizeof buffer, &length, &channel) != ECAT_S_NOERROR ||
          length == 0)
        continue;
      // A driver that claims more than it was given is not believed.
      if (length <= sizeof buffer) EcatSendSchedulerReceive(s, buffer, length, channel);
      break;
    }
  }
}

uint32_t SendRequestImpl(EcatSendScheduler* s, const Request& r) {
  if (r.count == 0) return ECAT_E_INVALIDARG;
  EcatSendQueue* queue = r.queue;
  const bool acyclic = queue->kind == 0;
  const uint32_t sizeLimit = Params(s->master)->busloadBgSizeLimit;
  if (!r.repeat) EcatSendQueueProcessReceiveTimeouts(s, queue);
  uint32_t code = ECAT_S_NOERROR;
  uint32_t packed = 0;
  uint32_t frames = 0;
  bool delayedAny = false;
  // The frame a full ring gave up, finished without the lock on every way
  // out of the loop: a refusal breaks out before the Finish inside it.
  Completion givenUp;
  while (packed < r.count) {
    Completion failed;
    bool delayed = false;
    {
      Locked held(queue);
      if (queue->slotCount == 0) {
        code = ECAT_E_BUSY;
        break;
      }
      uint32_t limit = s->maxFrameSize;
      if (acyclic && sizeLimit != 0 && sizeLimit < limit) limit = sizeLimit;
      EcatDelayedFrame* entry = nullptr;
      if (acyclic && s->delayedPool != nullptr && EcatMasterIsStarted(s->master)) {
        // No entry free: this frame takes no slot and is not sent; the
        // request ends here and the caller may try again.
        entry = FreeEntry(s);
        if (entry == nullptr) {
          code = ECAT_E_BUSY;
          break;
        }
      }
      EcatSendQueueSlot* slot = Reserve(s, queue, &givenUp);
      if (slot == nullptr) {
        // Every index waits for an answer still away: this frame is not sent
        // (as without a free delayed entry); a lost cyclic frame's defaults
        // follow from its missing answer.
        code = ECAT_E_BUSY;
        break;
      }
      const auto index = static_cast<uint8_t>(FirstIndex(queue) + (slot - queue->slots));
      uint8_t* frame = entry != nullptr ? entry->frame : queue->buffer;
      uint32_t length = 0;
      uint32_t taken = 0;
      const uint32_t built = EcatFrameBuildEthernetFrame(s->master, r.commands + packed, r.count - packed, index,
                                                         frame, limit, &length, &taken);
      if (ECAT_FAILED(built)) {
        Trace(s, ECAT_TRACE_NO_CLASS, "Unable to build ethernet frame. Error code: %d.", static_cast<int>(built));
        code = built;
      } else {
        slot->callback = r.callback;
        slot->user = r.user;
        slot->tag = r.tag;
        slot->adapterRequest = r.adapterRequest;
        slot->priority = r.priority;
        slot->resent = r.repeat ? 1 : 0;
        slot->received = 0;
        slot->result = ECAT_SEND_PENDING;
        slot->sendResult = ECAT_SEND_PENDING;
        slot->length = static_cast<uint16_t>(length);
        slot->deadline = 0;
        slot->sendTimeNs = 0;  // set when it goes out
        slot->awayNs = 0;
        slot->stamp = acyclic ? 0 : ecat_sched::NextStamp(s);
        Signature(frame, length, taken, &slot->signature);
        for (uint32_t i = 0; i < taken; ++i) {
          EcatCommandAddRef(r.commands[packed + i]);
          slot->commands[i] = r.commands[packed + i];
        }
        slot->commandCount = static_cast<uint16_t>(taken);
        EcatFrameLoggerStartQueueingFrame(&s->frameLogger, slot, queue->kind);
        if (entry != nullptr) {
          entry->queue = queue;
          entry->slot = slot;
          entry->sent = 0;
          entry->priority = r.priority;
          entry->inUse = 1;
          slot->delayed = entry;
          InsertDelayed(s, entry);
          delayed = true;
        } else if (ECAT_FAILED(SendOne(s, queue, slot, frame, -1))) {
          Take(s, slot, ECAT_E_CANTSENDFRAME, &failed);
          code = ECAT_E_CANTSENDFRAME;
        }
        packed += taken;
        ++frames;
      }
    }
    Finish(&givenUp);
    if (!r.repeat && (code == ECAT_E_CANTSENDFRAME || !ECAT_FAILED(code))) Queued(r);
    Finish(&failed);
    delayedAny = delayedAny || delayed;
    if (ECAT_FAILED(code)) break;
  }
  Finish(&givenUp);
  if (delayedAny) EcatSendSchedulerSendDelayedFrames(s, 0);
  if (__atomic_load_n(&s->callbackInstalled, __ATOMIC_ACQUIRE) == 0) Poll(s, frames);
  return code;
}

// A lost frame's commands as a new frame of queue on adapter, with the same
// callback; the lost slot then completes without one. Should the repeat not
// get out at all, the loss is reported after all.
void Repeat(EcatSendScheduler* s, EcatSendQueue* queue, Completion* lost, int16_t adapter, uint16_t priority) {
  const Request request{queue,          lost->commands, lost->view.commandCount, adapter, priority, lost->callback,
                        lost->user,     lost->view.tag, true};
  const uint32_t code = SendRequestImpl(s, request);
  // 0x8010: the repeat's slot completed through the callback already.
  if (code == ECAT_S_NOERROR || code == ECAT_E_CANTSENDFRAME) lost->callback = nullptr;
}

// ---- Queues ----

// Completes every frame of queue with 0x803D through its callback.
void EmptyQueue(EcatSendScheduler* s, EcatSendQueue* queue) {
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    Completion c;
    {
      Locked held(queue);
      for (uint16_t k = 0; k < queue->slotCount && !c.taken; ++k) {
        if (queue->slots[k].commandCount > 0) Take(s, &queue->slots[k], ECAT_E_FRAMERECVTIMEOUT, &c);
      }
      if (!c.taken) {
        queue->oldest = queue->next;
        return;
      }
    }
    Finish(&c);
  }
}

// Command arrays of every slot, the wait events; 0x8001.
uint32_t SetUpQueues(EcatSendScheduler* s) {
  Locked cyclic(&s->cyclicQueue);
  Locked acyclic(&s->acyclicQueue);
  if (s->commandStore != nullptr) return ECAT_S_NOERROR;
  auto* store =
      static_cast<EcatCommand**>(EcatMallocEx(sizeof(EcatCommand*) * kSlotCount * ECAT_SCHEDULER_MAX_DATAGRAMS));
  if (store == nullptr) return ECAT_E_NOMEMORY;
  s->commandStore = store;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    EcatSendQueueSlot& slot = s->slots[i];
    memset(&slot, 0, sizeof slot);
    slot.commands = store + i * ECAT_SCHEDULER_MAX_DATAGRAMS;
    slot.logSequence = ECAT_LOGGER_NO_ENTRY;
  }
  EcatSendQueue* queues[] = {&s->cyclicQueue, &s->acyclicQueue};
  for (EcatSendQueue* queue : queues) {
    queue->slots = queue->kind != 0 ? s->slots : s->slots + ECAT_SCHEDULER_CYCLIC_SLOTS;
    queue->slotCount = queue->kind != 0 ? ECAT_SCHEDULER_CYCLIC_SLOTS : ECAT_SCHEDULER_ACYCLIC_SLOTS;
    queue->oldest = 0;
    queue->next = 0;
  }
  return ECAT_S_NOERROR;
}

void TakeDownQueues(EcatSendScheduler* s) {
  EmptyQueue(s, &s->cyclicQueue);
  EmptyQueue(s, &s->acyclicQueue);
  Locked cyclic(&s->cyclicQueue);
  Locked acyclic(&s->acyclicQueue);
  s->cyclicQueue.slotCount = 0;
  s->acyclicQueue.slotCount = 0;
  EcatFreeEx(s->commandStore);
  s->commandStore = nullptr;
  for (EcatSendQueueSlot& slot : s->slots) slot.commands = nullptr;
}

// ---- Wait records ----

// Under the wait lock: a new use of record with a ticket of its own.
void StartUse(EcatSendScheduler* s, EcatSendWaitRecord* record, uint16_t priority) {
  record->inUse = 1;
  ++record->ticket;
  record->result = ECAT_S_NOERROR;
  record->adapter = 0;
  record->framesQueued = 0;
  record->framesCompleted = 0;
  record->sealed = 0;
  record->done = 0;
  record->priority = priority;
  record->callbackMode = __atomic_load_n(&s->callbackInstalled, __ATOMIC_ACQUIRE);
}

EcatSendWaitRecord* TakeRecord(EcatSendScheduler* s, uint16_t priority) {
  WaitLocked held(s);
  EcatSendWaitRecord* record = nullptr;
  if (priority >= ECAT_PRIORITY_CYCLIC_WRITE) {
    if (s->cyclicWait.inUse == 0) record = &s->cyclicWait;
  } else {
    for (EcatSendWaitRecord& candidate : s->waits) {
      if (candidate.inUse == 0) {
        record = &candidate;
        break;
      }
    }
  }
  if (record == nullptr) return nullptr;
  StartUse(s, record, priority);
  record->post = nullptr;
  record->postUser = nullptr;
  EcatSyncResetEvent(record->event);
  return record;
}

// Under the wait lock: reports once every queued frame of a sealed request
// is complete, through the event or, with a post callback, into *call.
void ReportIfDone(EcatSendWaitRecord* record, PostCall* call) {
  if (record->done == 0 && record->sealed != 0 && record->framesCompleted >= record->framesQueued) {
    record->done = 1;
    if (record->post != nullptr) {
      call->post = record->post;
      call->user = record->postUser;
      call->result = record->result;
    } else if (record->event != nullptr) {
      EcatSyncSetEvent(record->event);
    }
  }
}

// Every frame of record's request still queued: callback removed, commands
// released, delayed entry freed (an answer that still comes is ignored).
void TakeBack(EcatSendScheduler* s, EcatSendWaitRecord* record) {
  EcatSendQueue* queue = record->queue;
  if (queue == nullptr) return;
  Locked held(queue);
  for (uint16_t k = 0; k < queue->slotCount; ++k) {
    EcatSendQueueSlot* slot = &queue->slots[k];
    if (slot->commandCount == 0 || slot->callback != &EcatRecvCallback || slot->user != record) continue;
    Completion c;
    Take(s, slot, ECAT_E_FRAMERECVTIMEOUT, &c);
    c.callback = nullptr;
    Finish(&c);
  }
}

// Ends a use of record: its result when reported, else the request is taken
// back and lost.
uint32_t EndWait(EcatSendScheduler* s, EcatSendWaitRecord* record, uint16_t* adapter) {
  bool done;
  uint32_t result;
  uint16_t answered;
  {
    WaitLocked held(s);
    done = record->done != 0;
    result = record->result;
    answered = record->adapter;
    // Completions still under way belong to a use that is over.
    if (!done) ++record->ticket;
  }
  if (!done) {
    TakeBack(s, record);
    result = ECAT_E_FRAMERECVTIMEOUT;
  }
  {
    WaitLocked held(s);
    ++record->ticket;
    record->inUse = 0;
  }
  if (adapter != nullptr) *adapter = answered;
  return result;
}

}  // namespace

namespace ecat_sched {

uint32_t SendRequest(EcatSendScheduler* s, const Request& r) { return SendRequestImpl(s, r); }

uint32_t BeginExchange(EcatSendScheduler* s, EcatSendPostCallback post, void* user) {
  WaitLocked held(s);
  EcatSendWaitRecord* record = &s->exchange;
  StartUse(s, record, ECAT_PRIORITY_CYCLIC_READ);
  record->post = post;
  record->postUser = user;
  return record->ticket;
}

void CountExchangeFrame(EcatSendScheduler* s, uint32_t ticket) {
  WaitLocked held(s);
  if (s->exchange.ticket == ticket) ++s->exchange.framesQueued;
}

PostCall SealExchange(EcatSendScheduler* s, uint32_t ticket, uint32_t code) {
  PostCall call;
  WaitLocked held(s);
  EcatSendWaitRecord* record = &s->exchange;
  if (record->ticket != ticket) return call;
  if (record->result == ECAT_S_NOERROR && ECAT_FAILED(code)) record->result = code;
  record->sealed = 1;
  ReportIfDone(record, &call);
  return call;
}

}  // namespace ecat_sched

extern "C" {

// ---- Lifecycle ----

uint32_t EcatSendSchedulerCreate(EcatMaster* master, EcatSendScheduler** result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* s = static_cast<EcatSendScheduler*>(EcatMallocEx(sizeof(EcatSendScheduler)));
  if (s == nullptr) return ECAT_E_NOMEMORY;
  memset(s, 0, sizeof *s);
  s->master = master;
  s->maxFrameSize = ECAT_SCHEDULER_MAX_FRAME_SIZE;
  s->clock = &MonotonicNs;
  s->frameLogger.owner = s;
  s->cyclicQueue.kind = 1;
  s->cyclicQueue.recvTimeout = kCyclicRecvTimeout;
  s->acyclicQueue.recvTimeout = kAcyclicRecvTimeout;
  bool ok = EcatInitializeCriticalSection(&s->cyclicQueue.lock, "ECAT_CYCLIC_QUEUE") == 0 &&
            EcatInitializeCriticalSection(&s->acyclicQueue.lock, "ECAT_ACYCLIC_QUEUE") == 0 &&
            EcatInitializeCriticalSection(&s->waitLock, "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK") == 0 &&
            EcatSendLoggersCreate(&s->frameLogger, &s->dataLogger) == ECAT_S_NOERROR;
  s->cyclicWait.scheduler = s;
  // The exchange reports through its post callbacks only.
  s->exchange.scheduler = s;
  s->exchangeAdapter = ECAT_ADAPTER_DEFAULT;
  s->cyclicWait.event = ok ? EcatSyncCreateEvent() : nullptr;
  ok = ok && s->cyclicWait.event != nullptr;
  for (EcatSendWaitRecord& record : s->waits) {
    record.scheduler = s;
    record.event = ok ? EcatSyncCreateEvent() : nullptr;
    ok = ok && record.event != nullptr;
  }
  if (!ok) {
    EcatSendSchedulerDestroy(s);
    return ECAT_E_NOMEMORY;
  }
  *result = s;
  return ECAT_S_NOERROR;
}

void EcatSendSchedulerDestroy(EcatSendScheduler* s) {
  if (s == nullptr) return;
  ecat_sched::ForgetPreparedFrames(s);
  if (s->commandStore != nullptr) TakeDownQueues(s);
  EcatFreeEx(s->delayedPool);
  ecat_sched::FreeCyclicFrames(s);
  if (s->cyclicWait.event != nullptr) EcatSyncDestroyEvent(s->cyclicWait.event);
  for (EcatSendWaitRecord& record : s->waits)
    if (record.event != nullptr) EcatSyncDestroyEvent(record.event);
  if (s->frameLogger.lock != nullptr || s->dataLogger.lock != nullptr)
    EcatSendLoggersDestroy(&s->frameLogger, &s->dataLogger);
  EcatDeleteCriticalSection(s->waitLock);
  EcatDeleteCriticalSection(s->cyclicQueue.lock);
  EcatDeleteCriticalSection(s->acyclicQueue.lock);
  EcatFreeEx(s);
}

uint32_t EcatSendSchedulerAttach(EcatSendScheduler* s, EcatMaster* master) {
  if (s == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDriver* driver = Driver(master);
  if (driver == nullptr) return ECAT_E_NOTCONNECTED;
  s->master = master;
  uint64_t resolution = 0;
  if (EcatTimerGetMinClockResolution(&resolution) == 0) {
    s->clockResolutionNs = kUnknownResolutionNs;
  } else {
    s->clockResolutionNs = resolution == 0 ? kFineResolutionNs : resolution * 1000u;
  }
  if (SetUpQueues(s) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  const uint32_t code = driver->SetCallback(driver->UserData, EcatSendSchedulerDrvRecvCallback, s);
  __atomic_store_n(&s->callbackInstalled, static_cast<uint8_t>(code == ECAT_S_NOERROR ? 1 : 0), __ATOMIC_RELEASE);
  return code;
}

void EcatSendSchedulerDetach(EcatSendScheduler* s) {
  if (s == nullptr) return;
  if (__atomic_exchange_n(&s->callbackInstalled, uint8_t{0}, __ATOMIC_ACQ_REL) != 0) {
    tagEcatDriver* driver = s->master != nullptr ? Driver(s->master) : nullptr;
    if (driver != nullptr) driver->SetCallback(driver->UserData, nullptr, nullptr);
  }
  if (s->commandStore != nullptr) TakeDownQueues(s);
}

uint32_t EcatSendSchedulerInitialize(EcatSendScheduler* s, uint16_t maxFrameSize, uint16_t cyclicCommands) {
  if (s == nullptr) return ECAT_E_INVALIDPOINTER;
  if (SetUpQueues(s) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  Locked cyclic(&s->cyclicQueue);
  Locked acyclic(&s->acyclicQueue);
  s->maxFrameSize = maxFrameSize == 0 || maxFrameSize > ECAT_SCHEDULER_MAX_FRAME_SIZE
                        ? static_cast<uint16_t>(ECAT_SCHEDULER_MAX_FRAME_SIZE)
                        : maxFrameSize;
  s->cyclicCommandCount = cyclicCommands;
  if (s->delayedPool == nullptr) {
    const size_t size = sizeof(EcatDelayedFrame) * ECAT_SCHEDULER_DELAYED_FRAMES;
    auto* pool = static_cast<EcatDelayedFrame*>(EcatMallocEx(size));
    if (pool == nullptr) return ECAT_E_NOMEMORY;
    memset(pool, 0, size);
    s->delayedPool = pool;
  }
  return ecat_sched::AllocateCyclicFrames(s, cyclicCommands);
}

void EcatSendSchedulerCleanData(EcatSendScheduler* s) {
  if (s == nullptr) return;
  ecat_sched::ForgetPreparedFrames(s);
  EmptyQueue(s, &s->cyclicQueue);
  EmptyQueue(s, &s->acyclicQueue);
  Locked cyclic(&s->cyclicQueue);
  Locked acyclic(&s->acyclicQueue);
  // Entries go with their slots. A frame queued meanwhile by another thread
  // keeps the pool alive; it is allocated once anyway.
  bool inUse = false;
  for (uint32_t i = 0; s->delayedPool != nullptr && i < ECAT_SCHEDULER_DELAYED_FRAMES; ++i)
    inUse = inUse || s->delayedPool[i].inUse != 0;
  if (!inUse) {
    s->delayedHead = nullptr;
    EcatFreeEx(s->delayedPool);
    s->delayedPool = nullptr;
  }
  ecat_sched::FreeCyclicFrames(s);
  s->maxFrameSize = ECAT_SCHEDULER_MAX_FRAME_SIZE;
}

// ---- Sending ----

uint32_t EcatSendSchedulerSendFrame(EcatSendScheduler* s, EcatCommand* const* commands, uint16_t count,
                                    int16_t adapterRequest, uint64_t timeoutNs, uint16_t priority,
                                    EcatSendWaitRecord** wait) {
  if (s == nullptr || s->master == nullptr || commands == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < count; ++i)
    if (commands[i] == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSendQueue* queue = priority >= ECAT_PRIORITY_CYCLIC_WRITE ? &s->cyclicQueue : &s->acyclicQueue;
  Request request{queue, commands, count, adapterRequest, priority, nullptr, nullptr, 0, false};
  if (timeoutNs == 0) return SendRequest(s, request);
  if (wait == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSendWaitRecord* record = TakeRecord(s, priority);
  if (record == nullptr) return ECAT_E_BUSY;
  record->queue = queue;
  record->timeoutNs = timeoutNs;
  request.callback = &EcatRecvCallback;
  request.user = record;
  request.tag = record->ticket;
  const uint32_t code = SendRequest(s, request);
  if (ECAT_FAILED(code)) {
    // Frames already queued go on; their completions find the use over.
    WaitLocked held(s);
    ++record->ticket;
    record->inUse = 0;
    return code;
  }
  {
    WaitLocked held(s);
    record->sealed = 1;
    PostCall none;
    ReportIfDone(record, &none);
  }
  *wait = record;
  return code;
}

uint32_t EcatSendSchedulerGetSendFrameResult(EcatSendScheduler* s, EcatSendWaitRecord* record, uint16_t* adapter) {
  if (s == nullptr || record == nullptr) return ECAT_E_INVALIDPOINTER;
  if (record->callbackMode != 0) {
    const EcatMaster* master = s->master;
    // The start changes both while other threads send.
    uint64_t step = record->priority >= ECAT_PRIORITY_CYCLIC_WRITE
                        ? __atomic_load_n(&master->cycleTimeNs, __ATOMIC_RELAXED)
                        : uint64_t{__atomic_load_n(&master->mailboxPeriodUs, __ATOMIC_RELAXED)} * 1000u;
    if (step == 0 || step > record->timeoutNs) step = record->timeoutNs;
    const uint64_t deadline = SaturatingAdd(MonotonicNs(nullptr), record->timeoutNs);
    for (;;) {
      const uint64_t now = MonotonicNs(nullptr);
      if (now >= deadline) break;
      uint64_t wait = deadline - now < step ? deadline - now : step;
      // 0 and 1 mean "for ever" and "test only" to the event.
      if (wait <= ECAT_WAIT_TEST) wait = ECAT_WAIT_TEST + 1;
      if (EcatSyncWaitEvent(record->event, wait) == ECAT_S_NOERROR) break;
      EcatSendQueueProcessReceiveTimeouts(s, record->queue);
    }
  }
  return EndWait(s, record, adapter);
}

void EcatSendSchedulerSendDelayedFrames(EcatSendScheduler* s, uint8_t atLeastOne) {
  if (s == nullptr || s->master == nullptr) return;
  const EcatIniParams* params = Params(s->master);
  const uint32_t limit = params->busloadBgLimit;
  const uint64_t reservation = params->busloadReservation;
  EcatSendQueue* queue = &s->acyclicQueue;
  uint32_t sent = 0;
  // A failed send completes its frame outside the lock, then the walk goes
  // on; each entry is sent at most once, so this ends.
  for (uint32_t round = 0; round <= ECAT_SCHEDULER_DELAYED_FRAMES; ++round) {
    Completion failed;
    bool again = false;
    {
      Locked held(queue);
      // A driver that answers inside its send brings us back here through
      // the receive path: the walk under way goes on instead.
      if (s->sendingDelayed != 0) return;
      s->sendingDelayed = 1;
      const bool limited = limit != 0 && __atomic_load_n(&s->master->state, __ATOMIC_ACQUIRE) == ECAT_STATE_OP;
      EcatDelayedFrame* first = nullptr;
      EcatDelayedFrame* following = nullptr;
      for (EcatDelayedFrame* entry = s->delayedHead; entry != nullptr && !failed.taken; entry = following) {
        // The entry leaves the list if its answer comes inside the send.
        following = entry->next;
        if (entry->sent != 0) continue;
        if (first == nullptr) first = entry;
        const uint64_t now = Now(s);
        const uint64_t start = __atomic_load_n(&s->periodStartNs, __ATOMIC_RELAXED);
        const uint64_t end = __atomic_load_n(&s->periodEndNs, __ATOMIC_RELAXED);
        const uint64_t t = SaturatingAdd(now > start ? now : start, reservation);
        if (t >= end) break;
        if (end - t <= WireNs(entry->slot->length)) continue;
        entry->sent = 1;
        ++sent;
        if (ECAT_FAILED(SendOne(s, queue, entry->slot, entry->frame, -1))) Take(s, entry->slot, ECAT_E_CANTSENDFRAME, &failed);
        if (limited && sent >= limit) break;
      }
      if (!failed.taken && sent == 0 && atLeastOne != 0 && first != nullptr) {
        first->sent = 1;
        ++sent;
        if (ECAT_FAILED(SendOne(s, queue, first->slot, first->frame, -1))) Take(s, first->slot, ECAT_E_CANTSENDFRAME, &failed);
      }
      s->sendingDelayed = 0;
      again = failed.taken && !(limited && sent >= limit);
    }
    Finish(&failed);
    if (!again) return;
  }
}

void EcatSendSchedulerStartSendPeriod(EcatSendScheduler* s, uint32_t, uint64_t periodNs) {
  if (s == nullptr) return;
  const uint64_t now = Now(s);
  __atomic_store_n(&s->periodStartNs, now, __ATOMIC_RELAXED);
  __atomic_store_n(&s->periodEndNs, SaturatingAdd(now, periodNs), __ATOMIC_RELAXED);
}

void EcatSendSchedulerSendQueueSetRecvTimeout(EcatSendQueue* queue, uint32_t cycles) {
  if (queue == nullptr) return;
  Locked held(queue);
  queue->recvTimeout = cycles;
}

void EcatSendQueueProcessReceiveTimeouts(EcatSendScheduler* s, EcatSendQueue* queue) {
  if (s == nullptr || queue == nullptr || s->master == nullptr) return;
  // One lost frame per pass, its callback (or its repeat) run between passes.
  for (uint32_t pass = 0; pass < ECAT_SCHEDULER_ACYCLIC_SLOTS; ++pass) {
    Completion lost;
    bool handled = false;
    bool repeat = false;
    int16_t other = ECAT_ADAPTER_DEFAULT;
    uint16_t priority = 0;
    {
      Locked held(queue);
      if (queue->slotCount == 0) return;
      AdvanceOldest(queue);
      const uint32_t counter = __atomic_load_n(&s->master->cycleCounter, __ATOMIC_ACQUIRE);
      // Catch-up cycles after a stall count several cycles within one period:
      // the time-out must also have passed in wall time, or a frame still on
      // the wire is given up.
      const uint64_t period = __atomic_load_n(&s->master->cycleTimeNs, __ATOMIC_RELAXED);
      const uint64_t wallNs = SaturatingMul(period, queue->recvTimeout);
      const uint64_t now = Now(s);
      for (uint16_t k = queue->oldest; k != queue->next; k = static_cast<uint16_t>((k + 1) % queue->slotCount)) {
        EcatSendQueueSlot* slot = &queue->slots[k];
        if (slot->commandCount == 0 || slot->deadline == 0) continue;
        if (static_cast<int32_t>(counter - slot->deadline) <= 0) continue;
        if (now < slot->sendTimeNs || now - slot->sendTimeNs < wallNs) continue;
        Trace(s, kClassLost, "EtherCAT frame receive timeout.");
        handled = true;
        const bool again = Redundant(s->master) && slot->resent == 0 && (queue->kind != 0 || DefaultRequest(slot));
        other = OtherAdapter(slot->adapter);
        priority = slot->priority;
        if (again && slot->delayed != nullptr) {
          // Its entry still holds the bytes as sent.
          slot->resent = 1;
          slot->deadline = 0;
          slot->result = ECAT_E_FRAMERECVTIMEOUT;
          EcatFrameLoggerStartSendingRedundancyFrame(&s->frameLogger, slot, queue->kind);
          if (!ECAT_FAILED(SendOne(s, queue, slot, slot->delayed->frame, slot->adapter ^ 1))) break;
        }
        // Sent at once: the queue's buffer has moved on, so the commands
        // go out again as a new frame of this queue.
        repeat = again && slot->delayed == nullptr;
        Take(s, slot, ECAT_E_FRAMERECVTIMEOUT, &lost);
        break;
      }
      AdvanceOldest(queue);
    }
    if (!handled) return;
    if (repeat) Repeat(s, queue, &lost, other, priority);
    Finish(&lost);
  }
}

// ---- Receiving ----

uint32_t EcatSendSchedulerReceive(EcatSendScheduler* s, uint8_t* frame, uint16_t length, uint16_t adapter) {
  if (s == nullptr || s->master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < kMinAnswer || length > ECAT_SCHEDULER_MAX_FRAME_SIZE) return ECAT_E_UNMATCHEDFRAME;
  EcatMaster* master = s->master;
  if (__atomic_load_n(&s->dataLogger.running, __ATOMIC_ACQUIRE) != 0)
    EcatSendSchedulerDataLogging(s, frame, length, adapter, 0);
  uint8_t index = 0;
  if (EcatFrameGetCommandIndex(frame, length, &index) == 0) {
    Trace(s, kClassInvalid, "Invalid ethernet frame.");
    return ECAT_E_INVALIDFRAMESIZE;
  }
  if (index == 0) {
    Trace(s, ECAT_TRACE_NO_CLASS, "Wrong EtherCAT frame.");
    return ECAT_E_INVALIDARG;
  }
  if (index >= ECAT_SCHEDULER_FIRST_PREPARED_INDEX && index < ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX)
    return ecat_sched::ReceivePrepared(s, frame, length, adapter, index);
  const bool acyclic = index >= ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX;
  EcatSendQueue* queue = acyclic ? &s->acyclicQueue : &s->cyclicQueue;
  Completion done;
  uint32_t result = ECAT_E_UNMATCHEDFRAME;
  {
    Locked held(queue);
    const uint32_t k = index - FirstIndex(queue);
    EcatSendQueueSlot* slot = k < queue->slotCount ? &queue->slots[k] : nullptr;
    uint32_t signature = 0;
    if (slot != nullptr && slot->commandCount == 0 && slot->awayNs != 0) {
      // The answer a held index waited for (no other send used the index
      // since): dropped, and the index is free again.
      slot->awayNs = 0;
      return ECAT_E_UNMATCHEDFRAME;
    }
    if (slot == nullptr || slot->commandCount == 0 || slot->deadline == 0 || length < slot->length ||
        !Signature(frame, length, slot->commandCount, &signature) || signature != slot->signature)
      return ECAT_E_UNMATCHEDFRAME;
    if (!acyclic && ecat_sched::StaleAnswer(s, slot, slot->stamp)) {
      // Too late, or older than inputs already taken: the frame counts as
      // lost, its data never reach the image.
      ecat_sched::DropStale(s);
      result = ECAT_E_FRAMERECVTIMEOUT;
      Take(s, slot, result, &done);
      slot->awayNs = 0;  // its answer came
    } else {
      const uint64_t now = ecat_sched::NoteAnswer(s, slot, length, adapter, !acyclic);
      result = EcatMasterProcessFrame(master, frame, length, slot->commands, slot->commandCount);
      if (!acyclic) ecat_sched::NoteApplied(slot, slot->stamp);
      slot->result = result;  // the walk's, for the frame logger
      EcatFrameLoggerDoneParsingFrame(&s->frameLogger, slot, Now(s) - now);
      if (!ResendWanted(s, queue, slot, result, adapter) || !ecat_sched::ResendAnswer(s, queue, slot, frame))
        Take(s, slot, result, &done);
    }
  }
  Finish(&done);
  ecat_sched::ReportParseError(s, result);
  if (acyclic) EcatSendSchedulerSendDelayedFrames(s, 0);
  return ECAT_S_NOERROR;
}

// ---- Receive-path marker: register and EEPROM access refuse to block in
// the driver's receive callback, which their own answers need. ----
namespace {
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_receiveDepth = 0;
}  // namespace

void EcatSendSchedulerDrvRecvCallback(void* scheduler, uint8_t* frame, uint16_t length, uint16_t channel) {
  ++t_receiveDepth;
  EcatSendSchedulerReceive(static_cast<EcatSendScheduler*>(scheduler), frame, length, channel);
  --t_receiveDepth;
}

int EcatSendSchedulerInReceiveCallback(void) { return t_receiveDepth != 0 ? 1 : 0; }

void EcatRecvCallback(void* user, const EcatSendCompletion* completion) {
  auto* record = static_cast<EcatSendWaitRecord*>(user);
  if (record == nullptr || completion == nullptr || record->scheduler == nullptr) return;
  PostCall call;
  {
    WaitLocked held(record->scheduler);
    if (record->inUse == 0 || record->ticket != completion->tag) return;
    if (completion->event == ECAT_SEND_EVENT_QUEUED) {
      ++record->framesQueued;
      return;
    }
    if (completion->event != ECAT_SEND_EVENT_COMPLETED) return;
    // Counted, never waited for: this runs on the receive thread.
    ++record->framesCompleted;
    if (record->result == ECAT_S_NOERROR) record->result = completion->result;
    record->adapter = completion->adapter;
    ReportIfDone(record, &call);
  }
  call.Run();
}

// ---- Master ----

uint32_t EcatMasterSendFrame(EcatMaster* master, EcatCommand* const* commands, uint16_t count, uint16_t priority,
                             uint8_t wait, int16_t adapterRequest, uint16_t* adapter) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if (__atomic_load_n(&master->exitFlag, __ATOMIC_ACQUIRE) != 0) return ECAT_E_ABORTED;
  EcatSendScheduler* s = master->scheduler;
  if (wait == 0) return EcatSendSchedulerSendFrame(s, commands, count, adapterRequest, 0, priority, nullptr);
  uint64_t timeout = priority >= ECAT_PRIORITY_CYCLIC_WRITE
                         ? __atomic_load_n(&master->cycleTimeNs, __ATOMIC_RELAXED) * kWaitCycles
                         : uint64_t{__atomic_load_n(&master->mailboxPeriodUs, __ATOMIC_RELAXED)} * kMailboxWaitNsPerUs;
  if (timeout == 0) timeout = kDefaultWaitNs;
  EcatSendWaitRecord* record = nullptr;
  const uint32_t code = EcatSendSchedulerSendFrame(s, commands, count, adapterRequest, timeout, priority, &record);
  if (ECAT_FAILED(code)) return code;
  return EcatSendSchedulerGetSendFrameResult(s, record, adapter);
}

}  // extern "C"
