/* The cyclic exchange: SendFrameEx with its write list, the prepared frames
 * (preparation, sending, answers) and the master's frame hooks. */
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"

#include <string.h>

#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler_internal.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_sched::BeginExchange;
using ecat_sched::CountExchangeFrame;
using ecat_sched::Now;
using ecat_sched::Params;
using ecat_sched::PostCall;
using ecat_sched::QueueLock;
using ecat_sched::Redundant;
using ecat_sched::Request;
using ecat_sched::SealExchange;
using ecat_sched::SendOne;

// ---- The master's view ----

// Outputs travel in frames of their own: the configuration asks for it, or
// an application-driven master splits them by default.
bool SeparateIo(const EcatMaster* master) {
  return master->separateIoUpdate != 0 ||
         (Params(master)->autoSeparateIo != 0 && __atomic_load_n(&master->cycleTimeUs, __ATOMIC_RELAXED) == 0);
}

// Set by the start while late answers of an earlier run may still arrive.
bool OwnCycle(const EcatMaster* master) { return __atomic_load_n(&master->cycleTimeUs, __ATOMIC_RELAXED) != 0; }

uint8_t OutputFlags(const EcatMaster* master) {
  return OwnCycle(master) ? ECAT_SEND_FLAGS_OUTPUTS_RX : ECAT_SEND_FLAGS_OUTPUTS;
}

bool DcOwned(EcatMaster* master, EcatCommand* command) {
  return master->hooks != nullptr && master->hooks->dc->isOwnedCmd(master->dc, command) != 0;
}

bool Past(const EcatMaster* master, uint32_t deadline) {
  const uint32_t counter = __atomic_load_n(&master->cycleCounter, __ATOMIC_ACQUIRE);
  return static_cast<int32_t>(counter - deadline) > 0;
}

void Resending(EcatMaster* master, bool begin) {
  if (master->hooks == nullptr) return;
  const EcatDcHooks* dc = master->hooks->dc;
  (begin ? dc->resendBegin : dc->resendEnd)(master->dc);
}

void Lost(EcatMaster* master, EcatPreparedFrame* p) {
  if (master->hooks != nullptr)
    master->hooks->cyclic->framesLost(master, p->commands, p->slot.commandCount, ECAT_E_CANTSENDFRAME);
}

// ---- Preparation (under ECAT_CYCLIC_QUEUE) ----

void ReleaseEntry(EcatPreparedFrame* p) {
  for (uint16_t i = 0; i < p->slot.commandCount; ++i) EcatCommandDestroy(p->commands[i]);
  memset(&p->slot, 0, sizeof p->slot);
  p->slot.commands = p->commands;
  p->slot.logSequence = ECAT_LOGGER_NO_ENTRY;
}

void Forget(EcatSendScheduler* s) {
  for (uint16_t e = 0; s->prepared != nullptr && e < s->preparedCount; ++e) {
    // An entry still open would hold up the frame logger's fetch for good.
    EcatFrameLoggerDoneLoggingFrame(&s->frameLogger, &s->prepared[e].slot);
    ReleaseEntry(&s->prepared[e]);
  }
  s->preparedCount = 0;
  s->preparedReady = 0;
}

uint16_t Factor(const EcatFrame* frame) {
  return (frame->flags & DESC_FRAME_CYCLE_TIME_FACTOR) != 0 ? frame->cycleTimeFactor : 0;
}

// The configuration's frames as prepared frames allow them.
uint32_t CheckFrames(const EcatMaster* master) {
  const bool forced = Params(master)->forcePreparedFrames != 0;
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const EcatFrame* frame = master->frames[f];
    if (frame == nullptr) continue;
    if ((frame->flags & DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR) != 0) return ECAT_E_PREPAREDSHIFT;
    const uint16_t factor = Factor(frame);
    if (factor > ECAT_SCHEDULER_MAX_GROUP || frame->container == nullptr || frame->container->count == 0)
      return ECAT_E_PREPAREDFRAME;
    if (factor != 0 && !forced) return ECAT_E_PREPAREDNOTFORCED;
  }
  return ECAT_S_NOERROR;
}

// Packs the commands of one list of one group into consecutive entries.
class Packer {
 public:
  Packer(EcatSendScheduler* s, uint16_t group, uint8_t flags) : s_(s), group_(group), flags_(flags) {}

  uint32_t Add(EcatCommand* command, bool dc) {
    const uint32_t datagram = EcatCommandGetDataLength(command) + ECAT_DATAGRAM_OVERHEAD;
    if (open_ != nullptr && (used_ + datagram > s_->maxFrameSize || open_->slot.commandCount >= ECAT_SCHEDULER_MAX_DATAGRAMS)) {
      const uint32_t code = Close();
      if (code != ECAT_S_NOERROR) return code;
    }
    if (open_ == nullptr) {
      if (s_->preparedCount >= ECAT_SCHEDULER_PREPARED_FRAMES) return ECAT_E_BUILDFRAME;
      open_ = &s_->prepared[s_->preparedCount++];
      ReleaseEntry(open_);
      open_->sendFlags = flags_;
      open_->group = group_;
      open_->groupCounter = 0;
      open_->hasOutputs = 0;
      open_->hasDc = 0;
      used_ = ECAT_FRAME_HEADER_SIZE;
    }
    EcatCommandAddRef(command);
    open_->commands[open_->slot.commandCount++] = command;
    if ((command->cyclic.flags & DESC_CMD_OUTPUT_OFFS) != 0) open_->hasOutputs = 1;
    if (dc) open_->hasDc = 1;
    used_ += datagram;
    return ECAT_S_NOERROR;
  }

  // Builds the open entry's frame once; a command larger than a frame fails
  // here.
  uint32_t Close() {
    if (open_ == nullptr) return ECAT_S_NOERROR;
    EcatPreparedFrame* p = open_;
    open_ = nullptr;
    const auto index = static_cast<uint8_t>(ECAT_SCHEDULER_FIRST_PREPARED_INDEX + (p - s_->prepared));
    uint32_t length = 0;
    uint32_t packed = 0;
    const uint32_t code = EcatFrameBuildEthernetFrame(s_->master, p->commands, p->slot.commandCount, index, p->frame,
                                                      s_->maxFrameSize, &length, &packed);
    if (ECAT_FAILED(code)) return code;
    if (packed != p->slot.commandCount) return ECAT_E_BUILDFRAME;
    p->length = static_cast<uint16_t>(length);
    p->slot.length = p->length;
    p->slot.adapterRequest = ECAT_ADAPTER_DEFAULT;
    p->slot.priority = ECAT_PRIORITY_CYCLIC_READ;
    ecat_sched::Signature(p->frame, length, packed, &p->slot.signature);
    return ECAT_S_NOERROR;
  }

 private:
  EcatSendScheduler* s_;
  uint16_t group_;
  uint8_t flags_;
  EcatPreparedFrame* open_ = nullptr;
  uint32_t used_ = 0;
};

// One list of one group: the commands sent in the master's state that belong
// to the list (write: output-only and split off).
uint32_t PackList(EcatSendScheduler* s, uint16_t group, bool writeList, uint8_t flags, bool split) {
  EcatMaster* master = s->master;
  const uint8_t state = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE);
  Packer packer(s, group, flags);
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const EcatFrame* frame = master->frames[f];
    if (frame == nullptr || Factor(frame) != group) continue;
    const EcatCommandContainer* container = frame->container;
    for (uint16_t i = 0; i < container->count; ++i) {
      EcatCommand* command = container->commands[i];
      if (command == nullptr || command->kind != ECAT_CMD_KIND_CYCLIC) continue;
      const bool dc = DcOwned(master, command);
      const bool selected =
          dc || (EcatMasterIsMailboxStateCommand(master, command) != 0 && state != ECAT_STATE_INIT) ||
          ((command->cyclic.stateMask & state) != 0 && EcatCyclicCommandOwnerOnline(master, command) != 0);
      if (!selected) continue;
      const bool toWrite = split && !dc && EcatCyclicCommandIsOutputOnly(command) != 0;
      if (toWrite != writeList) continue;
      const uint32_t code = packer.Add(command, dc);
      if (code != ECAT_S_NOERROR) return code;
    }
  }
  return packer.Close();
}

uint32_t BuildFrames(EcatSendScheduler* s) {
  const EcatMaster* master = s->master;
  const bool split = SeparateIo(master);
  const uint8_t readFlags = split ? ECAT_SEND_FLAGS_INPUTS : ECAT_SEND_FLAGS_BOTH;
  for (uint16_t group = 0; group <= ECAT_SCHEDULER_MAX_GROUP; ++group) {
    uint32_t code = PackList(s, group, false, readFlags, split);
    if (code == ECAT_S_NOERROR && split) code = PackList(s, group, true, OutputFlags(master), split);
    if (code != ECAT_S_NOERROR) return code;
  }
  return ECAT_S_NOERROR;
}

// ---- Sending ----

bool OutputFrame(const EcatPreparedFrame* p) { return (p->sendFlags & ECAT_SEND_FLAGS_INPUTS) == 0; }

// Output data, index (of position in the prepared range) and more-follows
// bits from the cached headers, then the DC module's data.
uint32_t Refresh(EcatSendScheduler* s, EcatPreparedFrame* p, uint16_t position) {
  EcatMaster* master = s->master;
  const auto index = static_cast<uint8_t>(ECAT_SCHEDULER_FIRST_PREPARED_INDEX + position);
  uint32_t length = 0;
  uint32_t packed = 0;
  const uint32_t code = EcatFrameBuildEthernetFrame(master, p->commands, p->slot.commandCount, index, p->frame,
                                                    s->maxFrameSize, &length, &packed);
  if (code != ECAT_S_NOERROR || length != p->length) return ECAT_E_BUILDFRAME;
  if (p->hasDc != 0)
    for (uint16_t i = 0; i < p->slot.commandCount; ++i)
      if (DcOwned(master, p->commands[i])) master->hooks->dc->fillCmd(master->dc, p->commands[i]);
  return ECAT_S_NOERROR;
}

constexpr uint16_t kNoPosition = 0xFFFFu;

// Under ECAT_CYCLIC_QUEUE: the position in the prepared range for the next
// send of entry e. Its own position (65 + e) while no answer of an earlier
// send on it is away; otherwise the first free position above the entries
// (free: its answer came, or ECAT_SCHEDULER_INDEX_HOLD_NS passed since its
// send), so that a late answer is never taken for the answer of this send;
// kNoPosition when none is free: the frame then waits.
uint16_t PickPosition(EcatSendScheduler* s, uint16_t e) {
  const uint64_t now = Now(s);
  auto free = [&](uint16_t k) {
    const EcatPreparedIndex& x = s->preparedIndexes[k];
    return x.outstanding == 0 || (now >= x.sentNs && now - x.sentNs >= ECAT_SCHEDULER_INDEX_HOLD_NS);
  };
  if (free(e)) return e;
  for (uint16_t k = s->preparedCount; k < ECAT_SCHEDULER_PREPARED_FRAMES; ++k)
    if (free(k)) return k;
  return kNoPosition;
}

void PostInputs(void* s, uint32_t result) {
  EcatPostSendPreparedFrameCallback(static_cast<EcatSendScheduler*>(s), ECAT_SEND_FLAGS_INPUTS, result);
}
void PostBoth(void* s, uint32_t result) {
  EcatPostSendPreparedFrameCallback(static_cast<EcatSendScheduler*>(s), ECAT_SEND_FLAGS_BOTH, result);
}
void PostOutputs(void* s, uint32_t result) {
  EcatPostSendPreparedFrameCallback(static_cast<EcatSendScheduler*>(s), ECAT_SEND_FLAGS_OUTPUTS, result);
}

EcatSendPostCallback PostFor(uint8_t flags) {
  if ((flags & ECAT_SEND_FLAGS_BOTH) == ECAT_SEND_FLAGS_BOTH) return &PostBoth;
  return (flags & ECAT_SEND_FLAGS_INPUTS) != 0 ? &PostInputs : &PostOutputs;
}

// Around the fill of a send's output datagrams: one take of the process
// image's outputs (all its frames read the same whole image, the lend's copy
// while the post-read step's writers run) and, with forced consistency, the
// writer count (no publish during the take).
class OutputTake {
 public:
  explicit OutputTake(EcatMaster* master, bool count = true)
      : image_(master->processImage), count_(count && Params(master)->forcePiConsistency != 0) {}
  // The publish of the last writer inside the take: while the outputs are
  // lent it is left out, not held back (the next take's end publishes).
  ~OutputTake() {
    if (counted_) EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
    if (taken_) EcatProcessImageEndTake(image_);
  }
  OutputTake(const OutputTake&) = delete;
  OutputTake& operator=(const OutputTake&) = delete;
  void Begin() {
    if (taken_ || image_ == nullptr) return;
    if (count_) counted_ = EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr) == ECAT_S_NOERROR;
    EcatProcessImageBeginTake(image_);
    taken_ = true;
  }

 private:
  EcatProcessImage* image_;
  bool count_;
  bool counted_ = false;
  bool taken_ = false;
};

// ---- SendFrameEx's write list ----

uint32_t SendWriteList(EcatSendScheduler* s) {
  EcatSendQueue* queue = &s->cyclicQueue;
  PostCall now;
  uint32_t ticket = 0;
  uint32_t code = ECAT_S_NOERROR;
  {
    // The list stays as it is while it goes out.
    QueueLock held(queue);
    if (s->writeCount == 0) {
      now.post = s->postWrite;
      now.user = s->postWriteUser;
    } else {
      ticket = BeginExchange(s, s->postWrite, s->postWriteUser);
      const Request request{queue, s->writeList, s->writeCount, s->exchangeAdapter, ECAT_PRIORITY_CYCLIC_WRITE,
                            &EcatRecvCallback, &s->exchange, ticket, false};
      OutputTake take(s->master, false);
      take.Begin();
      code = ecat_sched::SendRequest(s, request);
    }
  }
  if (ticket != 0) now = SealExchange(s, ticket, code);
  now.Run();
  return code;
}

}  // namespace

namespace ecat_sched {

uint32_t AllocateCyclicFrames(EcatSendScheduler* s, uint16_t cyclicCommands) {
  QueueLock held(&s->cyclicQueue);
  if (s->prepared == nullptr) {
    const size_t size = sizeof(EcatPreparedFrame) * ECAT_SCHEDULER_PREPARED_FRAMES;
    auto* frames = static_cast<EcatPreparedFrame*>(EcatMallocEx(size));
    if (frames == nullptr) return ECAT_E_NOMEMORY;
    memset(frames, 0, size);
    for (uint32_t e = 0; e < ECAT_SCHEDULER_PREPARED_FRAMES; ++e) ReleaseEntry(&frames[e]);
    s->prepared = frames;
  }
  if (cyclicCommands > s->writeCapacity) {
    auto* list = static_cast<EcatCommand**>(EcatMallocEx(sizeof(EcatCommand*) * cyclicCommands));
    if (list == nullptr) return ECAT_E_NOMEMORY;
    EcatFreeEx(s->writeList);
    s->writeList = list;
    s->writeCapacity = cyclicCommands;
  }
  s->writeCount = 0;
  return ECAT_S_NOERROR;
}

void ForgetPreparedFrames(EcatSendScheduler* s) {
  QueueLock held(&s->cyclicQueue);
  Forget(s);
}

void FreeCyclicFrames(EcatSendScheduler* s) {
  QueueLock held(&s->cyclicQueue);
  Forget(s);
  EcatFreeEx(s->prepared);
  s->prepared = nullptr;
  EcatFreeEx(s->writeList);
  s->writeList = nullptr;
  s->writeCapacity = 0;
  s->writeCount = 0;
}

uint32_t ReceivePrepared(EcatSendScheduler* s, uint8_t* frame, uint16_t length, uint16_t adapter, uint8_t index) {
  EcatMaster* master = s->master;
  EcatSendQueue* queue = &s->cyclicQueue;
  EcatSendCallback callback = nullptr;
  void* user = nullptr;
  EcatSendCompletion view{};
  uint32_t result = ECAT_S_NOERROR;
  {
    QueueLock held(queue);
    EcatPreparedIndex* sent = &s->preparedIndexes[index - ECAT_SCHEDULER_FIRST_PREPARED_INDEX];
    // Whatever it is, nothing more is away on this index; a second copy
    // finds it so.
    const bool first = sent->outstanding != 0;
    sent->outstanding = 0;
    if (s->prepared == nullptr || sent->entry >= s->preparedCount) return ECAT_E_UNMATCHEDFRAME;
    EcatPreparedFrame* p = &s->prepared[sent->entry];
    EcatSendQueueSlot* slot = &p->slot;
    uint32_t signature = 0;
    if (slot->commandCount == 0 || length < slot->length || !Signature(frame, length, slot->commandCount, &signature) ||
        signature != slot->signature)
      return ECAT_E_UNMATCHEDFRAME;
    // Not pending (a duplicate, an answer after the frame was given up or
    // answered by a newer send), the answer of a send that a newer one
    // replaced, one after its time-out or one older than inputs already
    // taken: dropped (a pending frame waits for its newer send's answer).
    if (slot->deadline == 0 || sent->stamp != slot->stamp || StaleAnswer(s, slot, sent->stamp)) {
      if (first) DropStale(s);
      return ECAT_E_UNMATCHEDFRAME;
    }
    const uint64_t now = NoteAnswer(s, slot, length, adapter, true);
    result = EcatMasterProcessFrame(master, frame, length, slot->commands, slot->commandCount);
    NoteApplied(slot, sent->stamp);
    slot->result = result;  // the walk's, for the frame logger
    EcatFrameLoggerDoneParsingFrame(&s->frameLogger, slot, Now(s) - now);
    if (Redundant(master) && slot->resent == 0 && ECAT_FAILED(result)) {
      Resending(master, true);
      const bool out = ResendAnswer(s, queue, slot, frame);
      Resending(master, false);
      if (out) return ECAT_S_NOERROR;
    }
    slot->deadline = 0;
    slot->result = result;
    EcatFrameLoggerDoneLoggingFrame(&s->frameLogger, slot);
    callback = slot->callback;
    user = slot->user;
    view.event = ECAT_SEND_EVENT_COMPLETED;
    view.result = result;
    view.adapter = adapter;
    view.length = length;
    view.tag = slot->tag;
  }
  // The frame keeps its commands: the callback is told of none.
  if (callback != nullptr) callback(user, &view);
  ReportParseError(s, result);
  return ECAT_S_NOERROR;
}

}  // namespace ecat_sched

extern "C" {

int EcatCyclicCommandIsOutputOnly(const EcatCommand* command) {
  const uint8_t code = command->cyclic.cmd;
  return code == ECAT_CMD_APWR || code == ECAT_CMD_FPWR || code == ECAT_CMD_BWR || code == ECAT_CMD_LWR ? 1 : 0;
}

int EcatMasterIsMailboxStateCommand(const EcatMaster* master, const EcatCommand* command) {
  for (uint16_t i = 0; i < master->mailboxStateCommandCount; ++i)
    if (master->mailboxStateCommands[i] == command) return 1;
  return 0;
}

int EcatCyclicCommandOwnerOnline(const EcatMaster* master, const EcatCommand* command) {
  if (EcatCommandCyclicIsOwnerOnline(command, 0, nullptr) != 0) return 1;
  for (uint16_t i = 0; i < master->activeSlaveCount; ++i) {
    const EcatSlave* slave = master->activeSlaves[i];
    if (slave == nullptr) continue;
    const EcatCommandOwnerState owner{slave->fixedAddress, __atomic_load_n(&slave->alState, __ATOMIC_RELAXED)};
    if (EcatCommandCyclicIsOwnerOnline(command, 1, &owner) != 0) return 1;
  }
  return 0;
}

// ---- SendFrameEx ----

uint32_t EcatSendSchedulerSendFrameEx(EcatSendScheduler* s, EcatCommand* const* readCommands, uint16_t readCount,
                                      EcatSendPostCallback postRead, void* readUser, EcatCommand* const* writeCommands,
                                      uint16_t writeCount, EcatSendPostCallback postWrite, void* writeUser,
                                      int16_t adapterRequest, uint16_t priority) {
  if (s == nullptr || s->master == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((readCount != 0 && readCommands == nullptr) || (writeCount != 0 && writeCommands == nullptr))
    return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < readCount; ++i)
    if (readCommands[i] == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < writeCount; ++i)
    if (writeCommands[i] == nullptr) return ECAT_E_INVALIDPOINTER;
  if (priority != ECAT_PRIORITY_CYCLIC_READ) return ECAT_E_INVALIDARG;
  {
    QueueLock held(&s->cyclicQueue);
    if (writeCount > s->writeCapacity) return ECAT_E_NOMEMORY;
    if (writeCount != 0) memcpy(s->writeList, writeCommands, sizeof(EcatCommand*) * writeCount);
    s->writeCount = writeCount;
    s->postRead = postRead;
    s->postReadUser = readUser;
    s->postWrite = postWrite;
    s->postWriteUser = writeUser;
    s->exchangeAdapter = adapterRequest;
  }
  if (readCount == 0) {
    if (postRead != nullptr) postRead(readUser, ECAT_S_NOERROR);
    SendWriteList(s);
    return ECAT_S_NOERROR;
  }
  const uint32_t ticket = BeginExchange(s, &EcatPostSendFrameCallback, s);
  const Request request{&s->cyclicQueue, readCommands, readCount,    adapterRequest, ECAT_PRIORITY_CYCLIC_READ,
                        &EcatRecvCallback, &s->exchange, ticket,       false};
  uint32_t code = ECAT_S_NOERROR;
  {
    // The read list's LRW commands carry outputs too.
    OutputTake take(s->master, false);
    take.Begin();
    code = ecat_sched::SendRequest(s, request);
  }
  SealExchange(s, ticket, code).Run();
  return code;
}

void EcatPostSendFrameCallback(void* user, uint32_t result) {
  auto* s = static_cast<EcatSendScheduler*>(user);
  if (s == nullptr) return;
  PostCall read;
  {
    QueueLock held(&s->cyclicQueue);
    read.post = s->postRead;
    read.user = s->postReadUser;
    read.result = result;
  }
  read.Run();
  SendWriteList(s);
}

// ---- Prepared frames ----

uint32_t EcatSendSchedulerPrepareCyclicFramesForSending(EcatSendScheduler* s, EcatSendPostCallback postRead,
                                                        void* readUser, EcatSendPostCallback postWrite,
                                                        void* writeUser) {
  if (s == nullptr || s->master == nullptr) return ECAT_E_INVALIDPOINTER;
  QueueLock held(&s->cyclicQueue);
  s->preparing = 1;
  s->previousPreparedCount = s->preparedCount;
  Forget(s);
  // Answers still away keep their index's quarantine; none belongs to an
  // entry of the new frames.
  for (EcatPreparedIndex& x : s->preparedIndexes) x.entry = 0xFFFFu;
  s->preparedRead = postRead;
  s->preparedReadUser = readUser;
  s->preparedWrite = postWrite;
  s->preparedWriteUser = writeUser;
  uint32_t code = s->prepared == nullptr ? ECAT_E_BUSY : CheckFrames(s->master);
  if (code == ECAT_E_PREPAREDSHIFT || code == ECAT_E_PREPAREDNOTFORCED) {
    s->preparing = 0;
    return code;
  }
  if (code == ECAT_S_NOERROR) code = BuildFrames(s);
  if (code != ECAT_S_NOERROR) {
    Forget(s);
    EcatErrorSetError(&s->master->trace, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, ECAT_TRACE_NO_CLASS,
                      "Unable prebuild the ethernet frames.");
  }
  s->preparedReady = s->preparedCount > 0 ? 1 : 0;
  s->preparing = 0;
  return code;
}

uint32_t EcatSendSchedulerSendPreparedFrames(EcatSendScheduler* s, uint8_t flags) {
  if (s == nullptr || s->master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMaster* master = s->master;
  EcatSendQueue* queue = &s->cyclicQueue;
  const bool separate = SeparateIo(master);
  uint32_t code = ECAT_S_NOERROR;
  uint32_t sendError = ECAT_S_NOERROR;  // of this request's frames; a loss belongs to an earlier one
  uint32_t ticket = 0;
  {
    QueueLock held(queue);
    if (s->preparedReady == 0 || s->prepared == nullptr) return ECAT_E_BUSY;
    ticket = BeginExchange(s, PostFor(flags), s);
    OutputTake take(master);
    for (uint16_t e = 0; e < s->preparedCount; ++e) {
      EcatPreparedFrame* p = &s->prepared[e];
      if ((p->sendFlags & flags) == 0) continue;
      // A combined call with separate I/O leaves the outputs to the post-read step.
      if (flags == ECAT_SEND_FLAGS_BOTH && separate && OutputFrame(p)) continue;
      if (++p->groupCounter <= p->group) continue;
      p->groupCounter = 0;
      EcatSendQueueSlot* slot = &p->slot;
      const bool lost = slot->deadline != 0 && Past(master, slot->deadline);
      const bool resend = lost && Redundant(master) && slot->resent == 0;
      if (lost) {
        Lost(master, p);
        code = ECAT_E_CANTSENDFRAME;
      }
      // The answer of the previous send may still come while it is not lost;
      // its deadline then stands.
      if (lost || slot->deadline == 0) {
        slot->deadline = 0;
        slot->resent = resend ? 1 : 0;
      }
      if (p->hasOutputs != 0) take.Begin();
      const uint16_t position = PickPosition(s, e);
      if (position == kNoPosition || Refresh(s, p, position) != ECAT_S_NOERROR) {
        if (!lost) Lost(master, p);
        code = sendError = ECAT_E_CANTSENDFRAME;
        continue;
      }
      slot->callback = &EcatRecvCallback;
      slot->user = &s->exchange;
      slot->tag = ticket;
      slot->received = 0;
      slot->result = ECAT_SEND_PENDING;
      // A repeat continues the lost send's entry; any other send is a new
      // frame (closing the entry of the last one).
      if (resend) {
        EcatFrameLoggerStartSendingRedundancyFrame(&s->frameLogger, slot, 1);
      } else {
        EcatFrameLoggerStartAssemblingFrame(&s->frameLogger, slot, 1);
      }
      // Noted before the send: the answer may come inside it.
      EcatPreparedIndex* index = &s->preparedIndexes[position];
      slot->stamp = ecat_sched::NextStamp(s);
      *index = EcatPreparedIndex{e, 1, slot->stamp, Now(s)};
      if (resend) Resending(master, true);
      const uint32_t sent = SendOne(s, queue, slot, p->frame, resend ? (slot->adapter ^ 1) : -1);
      if (resend) Resending(master, false);
      if (ECAT_FAILED(sent)) {
        index->outstanding = 0;
        slot->deadline = 0;
        if (!lost) Lost(master, p);
        code = sendError = ECAT_E_CANTSENDFRAME;
        continue;
      }
      CountExchangeFrame(s, ticket);
    }
  }
  // Nothing out (or all answered inside the sends): the step runs now.
  SealExchange(s, ticket, sendError).Run();
  return code;
}

void EcatPostSendPreparedFrameCallback(EcatSendScheduler* s, uint8_t flags, uint32_t result) {
  if (s == nullptr || s->master == nullptr) return;
  PostCall step;
  step.result = result;
  {
    QueueLock held(&s->cyclicQueue);
    const bool inputs = (flags & ECAT_SEND_FLAGS_INPUTS) != 0;
    step.post = inputs ? s->preparedRead : s->preparedWrite;
    step.user = inputs ? s->preparedReadUser : s->preparedWriteUser;
  }
  step.Run();
  if ((flags & ECAT_SEND_FLAGS_BOTH) == ECAT_SEND_FLAGS_BOTH && SeparateIo(s->master))
    EcatSendSchedulerSendPreparedFrames(s, OutputFlags(s->master));
}

}  // extern "C"

// ---- Frame hooks ----

namespace {

uint32_t ReadOutputs(EcatMaster* master, uint32_t offset, uint8_t* buffer, uint32_t length) {
  return EcatProcessImageGetOutputs(master->processImage, offset, buffer, length, 1) != 0 ? ECAT_S_NOERROR
                                                                                           : ECAT_E_INVALIDARG;
}

uint32_t CyclicAnswer(EcatMaster* master, EcatCommand* command, const uint8_t* data, uint16_t length,
                      uint16_t workingCounter, uint32_t code) {
  const EcatMasterHooks* hooks = master->hooks;
  if (code == ECAT_E_INVALIDWKC) {
    if (hooks != nullptr) hooks->cyclic->commandError(master, command, code);
    return code;
  }
  if (code != ECAT_S_NOERROR) return code;
  if (DcOwned(master, command)) hooks->dc->parseCmd(master->dc, command, data, length, workingCounter);
  if ((command->cyclic.flags & DESC_CMD_INPUT_OFFS) != 0 && data != nullptr)
    EcatProcessImageSetInputs(master->processImage, command->cyclic.inputOffs, data, length);
  if (__atomic_load_n(&command->pdErrorFlag, __ATOMIC_RELAXED) != 0 && hooks != nullptr)
    hooks->cyclic->commandRecovered(master, command);
  return code;
}

}  // namespace

extern "C" const EcatFrameHooks kEcatCyclicFrameHooks = {&ReadOutputs, nullptr, &CyclicAnswer};
