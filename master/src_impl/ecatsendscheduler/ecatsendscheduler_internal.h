// What the send scheduler's two files share: ecatsendscheduler.cpp (queues,
// answers, time-outs, waits, redundancy) and ecatcyclicframes.cpp (the cyclic
// exchange and the prepared frames). Not for other users.
#ifndef ECAT_SRC_IMPL_ECATSENDSCHEDULER_INTERNAL_H
#define ECAT_SRC_IMPL_ECATSENDSCHEDULER_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace ecat_sched {

// A send queue's lock with its rank.
class QueueLock {
 public:
  explicit QueueLock(EcatSendQueue* queue);
  ~QueueLock();
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  EcatSendQueue* queue_;
};

// The wait records' lock (a leaf).
class WaitLock {
 public:
  explicit WaitLock(EcatSendScheduler* s) : lock_(s->waitLock) { EcatEnterCriticalSection(lock_); }
  ~WaitLock() { EcatLeaveCriticalSection(lock_); }
  WaitLock(const WaitLock&) = delete;
  WaitLock& operator=(const WaitLock&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// Trace classes: lost answers and malformed frames count apart.
inline constexpr uint32_t kClassLost = 1;
inline constexpr uint32_t kClassInvalid = 3;

uint64_t Now(const EcatSendScheduler* s);
const EcatIniParams* Params(const EcatMaster* master);
void Trace(EcatSendScheduler* s, uint32_t errorClass, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Folds command code, address offset and data length of the first count
// datagrams into *signature; false when the frame does not hold that many.
bool Signature(const uint8_t* frame, uint32_t length, uint32_t count, uint32_t* signature);

// Under the queue's lock: sends the slot's frame (slot->length bytes) on
// channel 0 or 1, or with channel -1 on the adapter its request names (the
// other one after a failure in redundancy mode with a default request, the
// slot then marked resent). Deadline when it has none, data logging, bytes
// sent, budget and logger steps as for every frame. The driver's code.
uint32_t SendOne(EcatSendScheduler* s, EcatSendQueue* queue, EcatSendQueueSlot* slot, uint8_t* frame, int32_t channel);

// Under the queue's lock: an answer of slot came (length bytes on adapter);
// a cyclic one gives the answer delay. Returns the time of its arrival.
uint64_t NoteAnswer(EcatSendScheduler* s, EcatSendQueueSlot* slot, uint16_t length, uint16_t adapter, bool cyclic);
// Under the queue's lock: the walked answer once more, with the master's
// source address, on the other adapter than slot's last send; the slot stays
// pending and counts as resent. False when that send failed.
bool ResendAnswer(EcatSendScheduler* s, EcatSendQueue* queue, EcatSendQueueSlot* slot, const uint8_t* frame);
// Event 0x20030008 for a walk that found a wrong command, length or data.
void ReportParseError(EcatSendScheduler* s, uint32_t result);

// The master runs with two adapters (the mode set at connect, never the
// network state of a slave count).
bool Redundant(const EcatMaster* master);
// The master's source address back into a frame the slaves marked.
void RestoreSource(const EcatMaster* master, uint8_t* frame);

// One request of commands for one queue.
struct Request {
  EcatSendQueue* queue;
  EcatCommand* const* commands;
  uint16_t count;
  int16_t adapterRequest;
  uint16_t priority;
  EcatSendCallback callback;
  void* user;
  uint32_t tag;
  // The repeat of a lost frame: no queued event (the callback counted the
  // frame once already), never repeated again, no time-out pass first.
  bool repeat;
};
// Packs the request into frames, each sent at once or queued in the delayed
// list. Codes as EcatSendSchedulerSendFrame's.
uint32_t SendRequest(EcatSendScheduler* s, const Request& r);

// The post callback of a request that ended, to be run without a lock.
struct PostCall {
  EcatSendPostCallback post = nullptr;
  void* user = nullptr;
  uint32_t result = ECAT_S_NOERROR;
  void Run() const {
    if (post != nullptr) post(user, result);
  }
};
// A new request on the exchange record: a request still open is abandoned.
// Returns its ticket (the completions' tag).
uint32_t BeginExchange(EcatSendScheduler* s, EcatSendPostCallback post, void* user);
// One more frame of that request is under way.
void CountExchangeFrame(EcatSendScheduler* s, uint32_t ticket);
// Every frame of the request is out (code: the sending's, the result when
// no frame reported an error): the post call when all are complete.
PostCall SealExchange(EcatSendScheduler* s, uint32_t ticket, uint32_t code);

// Late cyclic answers (under ECAT_CYCLIC_QUEUE). A send takes the next
// stamp; an answer is stale when it comes after the slot's time-out, or
// when one of its commands already took an answer of a newer send. Stale
// answers are dropped (DropStale counts them), never walked; a walked
// answer stamps its commands.
uint32_t NextStamp(EcatSendScheduler* s);
bool StaleAnswer(const EcatSendScheduler* s, const EcatSendQueueSlot* slot, uint32_t stamp);
void DropStale(EcatSendScheduler* s);
void NoteApplied(const EcatSendQueueSlot* slot, uint32_t stamp);

// The prepared frames' part of receiving, with EcatSendSchedulerReceive's
// codes; called for index 65..127.
uint32_t ReceivePrepared(EcatSendScheduler* s, uint8_t* frame, uint16_t length, uint16_t adapter, uint8_t index);
// The prepared frames and the write list: allocated once (0x8001), and
// released.
uint32_t AllocateCyclicFrames(EcatSendScheduler* s, uint16_t cyclicCommands);
void ForgetPreparedFrames(EcatSendScheduler* s);
void FreeCyclicFrames(EcatSendScheduler* s);

}  // namespace ecat_sched

#endif
