// The SoE block: transmit ring with fragmented writes, responses appended
// in fragments, notification and emergency queues with their receivers,
// time-outs and init commands (see the header).
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

#include <stdarg.h>
#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000u;
// Value of expectedLeft until the first fragment of a read's answer has arrived, when no count can
// be checked yet.
constexpr uint16_t kNoFragments = 0xFFFFu;

// Little endian whatever the host's order: the bytes 0x34, 0x12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The time is cut to 32 bits and wraps, so compare it through Passed. Without an owner it stays 0.
uint32_t NowMs(const EcatMailboxSoE* b) {
  return b->mailbox != nullptr ? static_cast<uint32_t>(EcatMailboxNowNs(b->mailbox) / kNsPerMs) : 0u;
}
// The signed difference survives the wrap: with deadline 0x10 and now 0xFFFFFFF0 it is -32, not
// yet passed; at now 0x10 it is 0, passed. This holds while the two lie less than 2^31 ms apart.
bool Passed(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

class QueueLock {
 public:
  // Once closing is set no lock is taken, so by then no other thread may use the block. The choice
  // is kept in lock_, so the destructor leaves exactly what was entered even if closing changes in
  // between.
  QueueLock(const EcatMailboxSoE* b, EcatCriticalSection* lock) : lock_(b->closing != 0 ? nullptr : lock) {
    if (lock_ != nullptr) EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_SOE_QUEUE);
  }
  ~QueueLock() {
    if (lock_ != nullptr) EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_SOE_QUEUE);
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  EcatCriticalSection* lock_;
};

uint16_t FixedAddress(const EcatMailboxSoE* b) {
  return b->mailbox != nullptr && b->mailbox->slave != nullptr ? b->mailbox->slave->fixedAddress : 0u;
}

// A completion due once the queue's lock is left.
struct Completion {
  // These are copies taken out of the ring entry, because its slot may be overwritten or reused
  // before Run gets to them.
  EcatSoECommand* command = nullptr;
  uint32_t* result = nullptr;
  EcatSyncEvent* event = nullptr;
  uint32_t outcome = 0;
  bool initCmd = false;
  uint16_t row = 0;
  // Stays false in a default completion, which Run then ignores; callers can pass the result on
  // without checking it.
  bool due = false;
};

// Counts one init command down and moves the mailbox's state. With three queued, the first two
// successes only lower initPending; the one that reaches 0 reports the init commands done and sets
// READY. A failure sets the failed states at once, without waiting for the others.
void InitDone(EcatMailboxSoE* b, const Completion& c) {
  EcatMailBox* mailbox = b->mailbox;
  bool last = false;
  {
    QueueLock held(b, b->txLock);
    // Decrement and test happen under one hold of the lock, so only one completion can see the
    // count reach 0.
    if (b->initPending > 0) last = --b->initPending == 0;
  }
  // An aborted command has been counted down but must not change the state of a mailbox that is
  // being taken down.
  if (mailbox == nullptr || c.outcome == ECAT_E_ABORTED) return;
  if (ECAT_FAILED(c.outcome)) {
    if (mailbox->slave != nullptr) EcatSlaveSetStatusFlags(mailbox->slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
    EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_SOE, c.row, ECAT_MBX_INITCMD_FAILED);
    EcatMailboxSetState(mailbox, ECAT_MBX_STATE_FAILED);
    return;
  }
  if (!last) return;
  EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_SOE, c.row, ECAT_MBX_INITCMD_DONE);
  EcatMailboxSetState(mailbox, ECAT_MBX_STATE_READY);
}

// Must be called with no queue lock held, since the callback is client code and may call back into
// the block.
void Run(EcatMailboxSoE* b, const Completion& c) {
  if (!c.due) return;
  if (c.initCmd) {
    InitDone(b, c);
    return;
  }
  // The order matters: the result is stored first, so that the callback and the woken thread find
  // it. The event comes last, from the copy in c, because the waiter may release its command as
  // soon as it wakes.
  if (c.result != nullptr) *c.result = c.outcome;
  if (c.command != nullptr && c.command->callback != nullptr) c.command->callback(c.command, c.command->user, c.outcome);
  if (c.event != nullptr) EcatSyncSetEvent(c.event);
}

// ---- Transmit ring (under its lock) ----

EcatMailboxSoETxEntry* Head(EcatMailboxSoE* b) { return b->txCount != 0 ? &b->tx[b->txHead] : nullptr; }

// Removes the entry at ring position k (0 the head), keeping the order.
Completion Remove(EcatMailboxSoE* b, uint16_t k, uint32_t outcome) {
  const uint16_t at = static_cast<uint16_t>((b->txHead + k) % b->txSize);
  EcatMailboxSoETxEntry& e = b->tx[at];
  Completion c;
  // An init command's record lives inside the slot that the loop below overwrites, so no pointer
  // to it may leave; Run does not need one for such an entry.
  c.command = e.initCmd != 0 ? nullptr : e.command;
  c.result = e.initCmd != 0 ? nullptr : e.command->result;
  c.event = e.event;
  c.outcome = outcome;
  c.initCmd = e.initCmd != 0;
  c.row = e.row;
  c.due = true;
  for (uint16_t i = k; i + 1u < b->txCount; ++i) {
    EcatMailboxSoETxEntry& to = b->tx[(b->txHead + i) % b->txSize];
    to = b->tx[(b->txHead + i + 1u) % b->txSize];
    if (to.initCmd != 0) {
      // Its own record moved with it.
      to.command = &to.own;
      to.own.u.request.elementFlags = &to.ownFlags;
      to.own.result = &to.ownResult;
    }
  }
  --b->txCount;
  // The count is already lowered, so this index is the last slot, the one vacated by the move.
  b->tx[(b->txHead + b->txCount) % b->txSize].state = ECAT_SOE_ENTRY_FREE;
  if (k == 0 && b->txCount == 0) b->txHead = 0;
  return c;
}

Completion CompleteHead(EcatMailboxSoE* b, uint32_t outcome) { return Remove(b, 0, outcome); }

// One bit per drive, as the header's drive field has three bits; drive 3 gives 0x08.
uint8_t DriveBit(uint8_t drive) { return static_cast<uint8_t>(1u << (drive & 0x07u)); }

// A read leaving before its last fragment: the rest of its answer is still
// on its way. Unless an abandoned answer of the drive already ended while it
// waited, which may have been its own: then nothing need follow, and
// dropping again would cost every later read of the drive its answer.
void AbandonRead(EcatMailboxSoE* b, const EcatMailboxSoETxEntry& e) {
  if (e.state == ECAT_SOE_ENTRY_SENT && e.opcode == ECAT_SOE_READ_REQUEST && e.drainEnded == 0)
    b->abandoned |= DriveBit(e.command->u.request.driveNumber);
}

// Appends behind the last entry; the caller holds the transmit lock. A full ring refuses the new
// command and leaves the queued ones alone.
uint32_t Enqueue(EcatMailboxSoE* b, EcatSoECommand* command, uint8_t opcode, uint32_t timeoutMs, bool initCmd,
                 uint16_t row) {
  if (b->txCount == b->txSize) return ECAT_E_NOMEMORY;
  EcatMailboxSoETxEntry& e = b->tx[(b->txHead + b->txCount) % b->txSize];
  // The slot may hold a removed entry's data; sent, drainEnded and event must start from zero.
  memset(&e, 0, sizeof e);
  if (initCmd) {
    // The init command, its flags byte and its result are locals of the caller, so they are copied
    // into the entry and the pointers are turned to the copies.
    e.own = *command;
    e.ownFlags = *command->u.request.elementFlags;
    e.own.u.request.elementFlags = &e.ownFlags;
    e.own.result = &e.ownResult;
    e.command = &e.own;
  } else {
    // A client's command is not copied: the record and all buffers it names must live until its
    // completion.
    e.command = command;
    e.event = command->event;
  }
  e.opcode = opcode;
  e.state = ECAT_SOE_ENTRY_TO_SEND;
  e.initCmd = initCmd ? 1u : 0u;
  e.row = row;
  e.expectedLeft = kNoFragments;
  e.timeoutMs = timeoutMs != 0 ? timeoutMs : b->timeoutMs;
  // The limit runs from queueing, so time spent behind other commands counts. It starts afresh
  // when the request has been sent completely and after each accepted fragment of a read.
  e.deadlineMs = NowMs(b) + e.timeoutMs;
  ++b->txCount;
  return ECAT_S_QUEUED;
}

// ---- Receive queues ----

// Copies an entry to a receiver: 0, or 0x8001 when its buffer is too small.
uint32_t Deliver(const EcatMailboxSoERxEntry& e, EcatSoECommand* r) {
  *r->u.receive.driveNumber = e.driveNumber;
  *r->u.receive.elementFlags = e.elementFlags;
  *r->u.receive.idn = e.idn;
  // Notifications carry at most two bytes to the receiver and leave its length untouched, so its
  // data buffer must hold two bytes.
  if (r->operation == ECAT_SOE_OP_NOTIFICATION) {
    const uint16_t n = e.length < 2u ? e.length : 2u;
    memcpy(r->u.receive.data, e.data, n);
    return ECAT_S_NOERROR;
  }
  // Drive, flags and IDN are already stored at this point; data and length stay as they were. Both
  // callers still count the message as consumed, so it cannot be fetched again with a larger
  // buffer.
  if (e.length > *r->u.receive.length) return ECAT_E_NOMEMORY;
  memcpy(r->u.receive.data, e.data, e.length);
  *r->u.receive.length = e.length;
  return ECAT_S_NOERROR;
}

// A received message to a waiting receiver (then cleared), or into the
// queue, the oldest dropped when it is full.
Completion Receive(EcatMailboxSoE* b, EcatMailboxSoERxQueue& q, uint8_t drive, uint8_t flags, uint16_t idn,
                   const uint8_t* data, uint16_t length) {
  Completion c;
  QueueLock held(b, q.lock);
  // Longer messages are cut to the entry size. Before EcatMailboxSoEInit that size is 0, so n is 0
  // and the still null data pointers are not written through.
  const uint16_t n = length < b->entrySize ? length : b->entrySize;
  EcatMailboxSoERxEntry incoming{drive, flags, idn, n, const_cast<uint8_t*>(data)};  // only read
  // A receiver takes exactly one message. It is cleared under the lock, so the next message cannot
  // overwrite what was just delivered.
  if (q.receiver != nullptr) {
    c.command = q.receiver;
    c.result = q.receiver->result;
    c.event = q.receiverEvent;
    c.outcome = Deliver(incoming, q.receiver);
    c.due = true;
    q.receiver = nullptr;
    q.receiverEvent = nullptr;
    return c;
  }
  if (q.size == 0) return c;
  // With size 4, head 1 and count 4, the head moves to 2 and the count to 3; the new message then
  // goes to (2 + 3) % 4 = 1, the slot just given up.
  if (q.count == q.size) {
    q.head = static_cast<uint16_t>((q.head + 1u) % q.size);
    --q.count;
  }
  EcatMailboxSoERxEntry& e = q.entries[(q.head + q.count) % q.size];
  e.driveNumber = drive;
  e.elementFlags = flags;
  e.idn = idn;
  e.length = n;
  if (n != 0) memcpy(e.data, data, n);
  ++q.count;
  return c;
}

// Operations 4 and 5.
uint32_t Register(EcatMailboxSoE* b, EcatMailboxSoERxQueue& q, EcatSoECommand* command) {
  Completion c;
  uint32_t code;
  {
    QueueLock held(b, q.lock);
    // One waiting receiver per queue; a second is refused, not lined up.
    if (q.receiver != nullptr) return ECAT_E_BUSY;
    if (q.count != 0) {
      code = Deliver(q.entries[q.head], command);
      q.head = static_cast<uint16_t>((q.head + 1u) % q.size);
      --q.count;
      if (command->event == nullptr) {
        *command->result = code;
        return code;
      }
      // The message is already in the client's buffers, but the outcome goes through the
      // completion, so that a command with an event is reported the same way as one that had to
      // wait.
      c.command = command;
      c.result = command->result;
      c.event = command->event;
      c.outcome = code;
      c.due = true;
    } else {
      if (command->event == nullptr) return ECAT_S_NOMOREITEMS;
      q.receiver = command;
      q.receiverEvent = command->event;
      return ECAT_S_QUEUED;
    }
  }
  // The scope above has left the queue's lock, so the callback may register again.
  Run(b, c);
  return ECAT_S_QUEUED;
}

// ---- Responses (under the transmit lock) ----

Completion Response(EcatMailboxSoE* b, const uint8_t* m, uint32_t length, uint16_t wkc, uint32_t* code) {
  Completion none;
  EcatMailboxSoETxEntry* e = Head(b);
  const uint8_t opcode = m[0] & 0x07u;
  const uint8_t drive = static_cast<uint8_t>(m[0] >> ECAT_SOE_DRIVE_SHIFT);
  const bool incomplete = (m[0] & ECAT_SOE_INCOMPLETE) != 0;
  // A fragment not taken leaves the rest of its answer to come.
  const bool leavesRest = opcode == ECAT_SOE_READ_RESPONSE && incomplete;
  const bool waiting = e != nullptr && e->state == ECAT_SOE_ENTRY_SENT;
  // Checked before the head is matched: a late fragment of an earlier read would otherwise be
  // appended to the data of a new read of the same drive.
  if (opcode == ECAT_SOE_READ_RESPONSE && (b->abandoned & DriveBit(drive)) != 0) {
    // The fragment without the incomplete bit ends the abandoned answer, and later answers of the
    // drive count again.
    if (!incomplete) {
      b->abandoned = static_cast<uint8_t>(b->abandoned & ~DriveBit(drive));
      if (waiting && e->opcode == ECAT_SOE_READ_REQUEST && e->command->u.request.driveNumber == drive)
        e->drainEnded = 1;
    }
    EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Fragment of an abandoned read dropped. DriveNo: %d", drive);
    *code = ECAT_E_SOEFRAGMENTLEFT;
    return none;
  }
  const uint8_t expected = e != nullptr && e->opcode == ECAT_SOE_READ_REQUEST ? ECAT_SOE_READ_RESPONSE
                                                                              : ECAT_SOE_WRITE_RESPONSE;
  // A stray response does not fail the waiting command, whose own answer may still come; if none
  // does, its time-out ends it.
  if (!waiting || opcode != expected) {
    if (leavesRest) b->abandoned |= DriveBit(drive);
    EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Unexpected SoE packet is received.");
    *code = ECAT_E_SOEHEADER;
    return none;
  }
  EcatSoECommand* c = e->command;
  const uint16_t idn = Le16(m + 2);
  // Ends the head with this result. If more fragments of the refused answer are to come, its drive
  // is marked first, so that they are dropped and not given to the next read.
  auto fail = [&](uint32_t result) {
    if (leavesRest) b->abandoned |= DriveBit(drive);
    *code = result;
    return CompleteHead(b, result);
  };
  if (wkc != 1) {
    EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Invalid working counter for SoE command. DriveNo: %d, IDN: %d",
                    c->u.request.driveNumber, c->u.request.idn);
    return fail(ECAT_E_INVALIDWKC);
  }
  if (drive != c->u.request.driveNumber) {
    EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Drive numbers mismatch. Expected: %d, Received: %d",
                    c->u.request.driveNumber, drive);
    return fail(ECAT_E_SOEHEADER);
  }
  // While the incomplete bit is set this field holds the number of fragments left, so it can be
  // compared with the IDN only in the last one.
  if (!incomplete && idn != c->u.request.idn) {
    EcatSoESetError(b, ECAT_SEVERITY_WARNING, "IDNs mismatch. Expected: %d, Received: %d", c->u.request.idn, idn);
    return fail(ECAT_E_SOEHEADER);
  }
  if ((m[0] & ECAT_SOE_ERROR) != 0) {
    // The error code follows the header; a response too short to hold it reports 0.
    const uint16_t error = length >= ECAT_SOE_HEADER_SIZE + 2u ? Le16(m + 4) : 0u;
    if (c->u.request.errorCode != nullptr) *c->u.request.errorCode = error;
    EcatSoESetError(b, ECAT_SEVERITY_WARNING, "DriveNo: %d, IDN: %d Error bit is set. ErrorCode: 0x%x",
                    c->u.request.driveNumber, c->u.request.idn, error);
    return fail(ECAT_E_SOEERRORBIT);
  }
  // The count must fall by one per fragment: for three fragments the field reads 2, then 1, and
  // the last one carries the IDN and needs expectedLeft to be 0. An answer in one piece still
  // finds kNoFragments here.
  if (e->opcode == ECAT_SOE_READ_REQUEST) {
    if (incomplete) {
      if (e->expectedLeft != kNoFragments && idn != e->expectedLeft) {
        EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Fragment is left. Expected: %d, Received: %d", e->expectedLeft,
                        idn);
        return fail(ECAT_E_SOEFRAGMENTLEFT);
      }
    } else if (e->expectedLeft != kNoFragments && e->expectedLeft != 0) {
      EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Fragment is left. %d", e->expectedLeft);
      return fail(ECAT_E_SOEFRAGMENTLEFT);
    }
    const uint32_t n = length - ECAT_SOE_HEADER_SIZE;
    const uint32_t room = *c->u.request.size.length;
    // Written as a subtraction because sent + n could overflow, while sent never exceeds the room
    // as long as the client leaves its length alone. With room 8 and 6 bytes stored, 4 more are
    // refused.
    if (n > room - e->sent) {
      EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Received data too small. Size: %d, Necessary: %d",
                      static_cast<int>(room), static_cast<int>(e->sent + n));
      return fail(ECAT_E_SOEHEADER);
    }
    memcpy(c->u.request.data + e->sent, m + ECAT_SOE_HEADER_SIZE, n);
    // For a read, sent counts the bytes received so far and is the offset of the next fragment.
    e->sent += n;
    if (incomplete) {
      // The next fragment must count one less.
      e->expectedLeft = static_cast<uint16_t>(idn - 1u);
      e->deadlineMs = NowMs(b) + e->timeoutMs;
      *code = ECAT_S_NOERROR;
      return none;
    }
    // A read's first fragments carry nothing that a later one could miss:
    // a message lost meanwhile may have been one of them.
    if (b->mailbox != nullptr && b->mailbox->lostMessages != e->lostAtSend) {
      EcatSoESetError(b, ECAT_SEVERITY_WARNING, "Message lost during the read. DriveNo: %d, IDN: %d",
                      c->u.request.driveNumber, c->u.request.idn);
      return fail(ECAT_E_SOEFRAGMENTLEFT);
    }
    *c->u.request.size.length = e->sent;
  }
  *c->u.request.elementFlags = m[1];
  *code = ECAT_S_NOERROR;
  // The client's length was replaced by the number of bytes received just before; on the failing
  // paths it keeps the buffer's size.
  return CompleteHead(b, ECAT_S_NOERROR);
}

// ---- Block table ----

uint32_t OpsCreate(EcatMailBox* mailbox, const EcatIniParams* p, void** block) {
  // Without ini parameters the zeros make EcatMailboxSoECreate choose its defaults.
  EcatMailboxSoE* created =
      p != nullptr ? EcatMailboxSoECreate(p->soeCmdTxQueueSize, p->soeCmdRxNotifyQueueSize,
                                          p->soeCmdRxEmergencyQueueSize, p->soeTimeoutMs)
                   : EcatMailboxSoECreate(0, 0, 0, 0);
  if (created == nullptr) return ECAT_E_NOMEMORY;
  EcatMailboxSoESetOwner(created, mailbox);
  *block = created;
  return ECAT_S_NOERROR;
}
void OpsDestroy(void* block) { EcatMailboxSoEDestroy(static_cast<EcatMailboxSoE*>(block)); }
uint32_t OpsInit(void* block) { return EcatMailboxSoEInit(static_cast<EcatMailboxSoE*>(block)); }
uint8_t OpsPriority(void* block) { return EcatMailboxSoEGetPriority(static_cast<EcatMailboxSoE*>(block)); }
uint32_t OpsNext(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  return EcatMailboxSoEGetNextCommand(static_cast<EcatMailboxSoE*>(block), body, space, length, flags);
}
uint32_t OpsParse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  // A message flagged as a write is accepted unread. Otherwise the mailbox header is stripped, as
  // the parser expects the SoE header first, and the working counter is passed as 1.
  if ((flags & ECAT_MBX_PARSE_WRITE) != 0) return ECAT_S_NOERROR;
  if (message == nullptr || length < ECAT_MBX_HEADER_SIZE) return ECAT_E_SOEHEADER;
  return EcatMailBoxSoEParseTelegram(static_cast<EcatMailboxSoE*>(block), message + ECAT_MBX_HEADER_SIZE,
                                     static_cast<uint32_t>(length - ECAT_MBX_HEADER_SIZE), 1);
}
// The time handed in is not used; deadlines are compared with the clock they were set from, that
// of NowMs.
void OpsTimeouts(void* block, uint64_t, uint8_t force) {
  EcatMailboxSoEProcessTimeoutData(static_cast<EcatMailboxSoE*>(block), force);
}
uint8_t OpsHasInit(void* block) { return EcatMailBoxSoEIsInitObject(static_cast<EcatMailboxSoE*>(block)); }
uint32_t OpsAddInit(void* block, const void* command, uint16_t row) {
  return EcatMailBoxSoEAddInitObject(static_cast<EcatMailboxSoE*>(block),
                                     static_cast<const EcatMailboxSoEInitCmd*>(command), row);
}

const EcatMailboxBlockOps kSoEOps = {.create = OpsCreate,
                                     .destroy = OpsDestroy,
                                     .init = OpsInit,
                                     .priority = OpsPriority,
                                     .nextCommand = OpsNext,
                                     .parse = OpsParse,
                                     .processTimeouts = OpsTimeouts,
                                     .hasInitObjects = OpsHasInit,
                                     .addInitCmd = OpsAddInit,
                                     .stopTransfer = nullptr};

// On failure a half-built queue stays behind for DestroyQueue. The entries' data pointers remain
// null until EcatMailboxSoEInit shares out the store.
bool CreateQueue(EcatMailboxSoERxQueue& q, uint16_t size, const char* name) {
  q.size = size != 0 ? size : static_cast<uint16_t>(ECAT_SOE_DEFAULT_QUEUE);
  q.entries = static_cast<EcatMailboxSoERxEntry*>(EcatMallocEx(sizeof(EcatMailboxSoERxEntry) * q.size));
  if (q.entries == nullptr) return false;
  memset(q.entries, 0, sizeof(EcatMailboxSoERxEntry) * q.size);
  return EcatInitializeCriticalSection(&q.lock, name) == 0;
}

void DestroyQueue(EcatMailboxSoERxQueue& q) {
  if (q.lock != nullptr) EcatDeleteCriticalSection(q.lock);
  EcatFreeEx(q.entries);
}

}  // namespace

extern "C" {

const EcatMailboxBlockOps* EcatMailboxSoEBlockOfBuild(void) { return &kSoEOps; }

EcatMailboxSoE* EcatMailboxSoECreate(uint16_t txSize, uint16_t notifySize, uint16_t emergencySize,
                                     uint32_t timeoutMs) {
  auto* b = static_cast<EcatMailboxSoE*>(EcatMallocEx(sizeof(EcatMailboxSoE)));
  if (b == nullptr) return nullptr;
  // Pointers and counts must be zero before the first step that can fail, because the failure path
  // hands the block to EcatMailboxSoEDestroy, which tests them.
  memset(b, 0, sizeof *b);
  b->txSize = txSize != 0 ? txSize : static_cast<uint16_t>(ECAT_SOE_DEFAULT_QUEUE);
  b->timeoutMs = timeoutMs != 0 ? timeoutMs : ECAT_SOE_DEFAULT_TIMEOUT_MS;
  b->tx = static_cast<EcatMailboxSoETxEntry*>(EcatMallocEx(sizeof(EcatMailboxSoETxEntry) * b->txSize));
  bool ok = b->tx != nullptr && EcatInitializeCriticalSection(&b->txLock, "ECAT_MAILBOX_SOE_CMD_TX_QUEUE") == 0;
  ok = ok && CreateQueue(b->notify, notifySize, "ECAT_MAILBOX_SOE_CMD_RX_NOTIFY_QUEUE");
  ok = ok && CreateQueue(b->emergency, emergencySize, "ECAT_MAILBOX_SOE_CMD_RX_EMERG_QUEUE");
  if (!ok) {
    b->closing = 1;
    EcatMailboxSoEDestroy(b);
    return nullptr;
  }
  memset(b->tx, 0, sizeof(EcatMailboxSoETxEntry) * b->txSize);
  return b;
}

// Ends what is queued first, while the ring still exists, and then frees the memory. Clients'
// callbacks and events run inside this call, and no other thread may still be using the block.
void EcatMailboxSoEDestroy(EcatMailboxSoE* block) {
  if (block == nullptr) return;
  block->closing = 1;
  // Force 2 ends commands and waiting receivers with ECAT_E_ABORTED. Without a ring, creation
  // failed early and nothing can be queued.
  if (block->tx != nullptr) EcatMailboxSoEProcessTimeoutData(block, 2);
  if (block->txLock != nullptr) EcatDeleteCriticalSection(block->txLock);
  DestroyQueue(block->notify);
  DestroyQueue(block->emergency);
  EcatFreeEx(block->tx);
  EcatFreeEx(block->store);
  EcatFreeEx(block);
}

uint32_t EcatMailboxSoESetOwner(EcatMailboxSoE* block, EcatMailBox* mailbox) {
  if (block == nullptr || mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->mailbox = mailbox;
  return ECAT_S_NOERROR;
}

// Needs the owner from EcatMailboxSoESetOwner, whose input mailbox size decides how large a
// received message can get.
uint32_t EcatMailboxSoEInit(EcatMailboxSoE* block) {
  if (block == nullptr || block->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->trace = block->mailbox->trace;
  const uint16_t in = block->mailbox->cfgInSize;
  const uint16_t overhead = ECAT_MBX_HEADER_SIZE + ECAT_SOE_HEADER_SIZE;
  // What the two headers leave of the mailbox: 128 bytes less 6 and 4 give 118. A mailbox with no
  // room beyond them still gets entries of one byte, so the allocation is not empty.
  const uint16_t size = in > overhead ? static_cast<uint16_t>(in - overhead) : 1u;
  // A repeated init with the same size keeps the store and the messages in it.
  if (block->store != nullptr && block->entrySize == size) return ECAT_S_NOERROR;
  const uint32_t entries = static_cast<uint32_t>(block->notify.size) + block->emergency.size;
  // Allocated before the old store is freed, so a failure leaves the block as it was.
  auto* store = static_cast<uint8_t*>(EcatMallocEx(entries * size));
  if (store == nullptr) return ECAT_E_NOMEMORY;
  EcatFreeEx(block->store);
  block->store = store;
  block->entrySize = size;
  // One allocation serves both queues, notifications first. With 32 notification entries of 118
  // bytes, the first emergency entry starts at 32 * 118 = 3776.
  for (uint32_t i = 0; i < block->notify.size; ++i) block->notify.entries[i].data = store + i * size;
  for (uint32_t i = 0; i < block->emergency.size; ++i)
    block->emergency.entries[i].data = store + (block->notify.size + i) * size;
  return ECAT_S_NOERROR;
}

// Receivers go to their queue, everything else to the transmit ring. ECAT_S_QUEUED means that the
// outcome follows through result, callback and event; with another code the command was not kept.
uint32_t EcatMailboxSoECommandAdd(EcatMailboxSoE* block, EcatSoECommand* command) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (block->mailbox != nullptr && block->mailbox->bootstrap != 0) return ECAT_E_INVALIDSLAVESTATE;
  if (command == nullptr || command->result == nullptr || command->operation > ECAT_SOE_OP_EMERGENCY)
    return ECAT_E_INVALIDARG;
  const uint8_t op = command->operation;
  if (op == ECAT_SOE_OP_NOTIFICATION || op == ECAT_SOE_OP_EMERGENCY) {
    // An emergency receiver needs a length because Deliver checks the message against it;
    // notifications are limited to two bytes instead.
    const auto& r = command->u.receive;
    if (r.driveNumber == nullptr || r.elementFlags == nullptr || r.idn == nullptr || r.data == nullptr ||
        (op == ECAT_SOE_OP_EMERGENCY && r.length == nullptr))
      return ECAT_E_INVALIDARG;
    return Register(block, op == ECAT_SOE_OP_NOTIFICATION ? block->notify : block->emergency, command);
  }
  const auto& r = command->u.request;
  if (r.elementFlags == nullptr || r.data == nullptr || (op == ECAT_SOE_OP_READ && r.size.length == nullptr))
    return ECAT_E_INVALIDARG;
  // A cancel also travels as a write request, so the entry waits for a write response.
  const uint8_t opcode = op == ECAT_SOE_OP_READ ? ECAT_SOE_READ_REQUEST : ECAT_SOE_WRITE_REQUEST;
  QueueLock held(block, block->txLock);
  return Enqueue(block, command, opcode, command->timeoutMs, false, 0);
}

// Adds the demand that the mailbox is READY; the plain call refuses on state only in bootstrap.
uint32_t EcatSyncMailBoxSoECommandAdd(EcatMailboxSoE* block, EcatSoECommand* command) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (block->mailbox == nullptr || EcatMailboxGetState(block->mailbox) != ECAT_MBX_STATE_READY)
    return ECAT_E_TRANSITIONFORBIDDEN;
  return EcatMailboxSoECommandAdd(block, command);
}

uint8_t EcatMailboxSoEGetPriority(EcatMailboxSoE* block) {
  if (block == nullptr) return ECAT_MBX_PRIORITY_IDLE;
  QueueLock held(block, block->txLock);
  // An entry waiting for its answer still counts as work, so the mailbox goes on being served
  // until the answer has been read.
  return block->txCount != 0 ? ECAT_MBX_PRIORITY_WORK : ECAT_MBX_PRIORITY_IDLE;
}

// Builds the next message for the head. One command is in progress at a time: until the head is
// answered or timed out, those behind it wait. The flags tell the caller whether to write the body
// or to read the mailbox.
uint32_t EcatMailboxSoEGetNextCommand(EcatMailboxSoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags) {
  if (block == nullptr || body == nullptr || length == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *length = 0;
  *flags = 0;
  Completion done;
  uint32_t code = ECAT_S_NOERROR;
  {
    QueueLock held(block, block->txLock);
    EcatMailboxSoETxEntry* e = Head(block);
    if (e == nullptr) return ECAT_S_NOMOREITEMS;
    // The request is out, so there is nothing to write; length 0 with the read flag asks for the
    // answer.
    if (e->state == ECAT_SOE_ENTRY_SENT) {
      *flags = ECAT_MBX_NEXT_READ;
      return ECAT_S_NOERROR;
    }
    EcatSoECommand* c = e->command;
    const uint8_t op = c->operation;
    const uint8_t head = static_cast<uint8_t>(c->u.request.driveNumber << ECAT_SOE_DRIVE_SHIFT);
    if (space < ECAT_SOE_HEADER_SIZE) {
      EcatSoESetError(block, ECAT_SEVERITY_ERROR, "Mailbox too small for SoE header. Size %d", space);
      code = ECAT_E_SOEHEADER;
    } else if (op == ECAT_SOE_OP_READ) {
      body[0] = static_cast<uint8_t>(head | ECAT_SOE_READ_REQUEST);
      body[1] = *c->u.request.elementFlags;
      Put16(body + 2, c->u.request.idn);
      *length = ECAT_SOE_HEADER_SIZE;
    } else if (op == ECAT_SOE_OP_CANCEL) {
      // A cancel carries exactly two data bytes, whatever data length the command states.
      if (space < ECAT_SOE_HEADER_SIZE + 2u) {
        EcatSoESetError(block, ECAT_SEVERITY_ERROR, "Mailbox too small for Abort command. Size. %d", space);
        code = ECAT_E_SOEHEADER;
      } else {
        body[0] = static_cast<uint8_t>(head | ECAT_SOE_WRITE_REQUEST);
        body[1] = *c->u.request.elementFlags;
        Put16(body + 2, c->u.request.idn);
        memcpy(body + 4, c->u.request.data, 2);
        *length = ECAT_SOE_HEADER_SIZE + 2u;
      }
    } else if (op == ECAT_SOE_OP_WRITE || op == ECAT_SOE_OP_WRITE2) {
      const uint32_t room = static_cast<uint32_t>(space) - ECAT_SOE_HEADER_SIZE;
      const uint32_t total = c->u.request.size.dataLength;
      // For a write, sent counts the bytes already handed out and never exceeds total, so this
      // cannot wrap.
      const uint32_t left = total - e->sent;
      if (room == 0) {
        EcatSoESetError(block, ECAT_SEVERITY_ERROR, "Mailbox too small for Write command. Size. %d", space);
        // With no data room the division for the fragment count would be by zero, and no fragment
        // could make progress.
        code = ECAT_E_SOEHEADER;
      } else if (left <= room) {
        body[0] = static_cast<uint8_t>(head | ECAT_SOE_WRITE_REQUEST);
        body[1] = *c->u.request.elementFlags;
        Put16(body + 2, c->u.request.idn);
        if (left != 0) memcpy(body + 4, c->u.request.data + e->sent, left);
        e->sent = total;
        *length = static_cast<uint16_t>(ECAT_SOE_HEADER_SIZE + left);
      } else {
        // Counted once, at the first fragment. 250 bytes with room for 118 give (250 + 117) / 118
        // - 1 = 2, so the messages carry 118, 118 and 14 bytes with 2, 1 and the IDN in the field.
        // The count holds only if space stays the same for all fragments.
        if (e->sent == 0) e->fragmentsLeft = static_cast<uint16_t>((total + room - 1u) / room - 1u);
        body[0] = static_cast<uint8_t>(head | ECAT_SOE_WRITE_REQUEST | ECAT_SOE_INCOMPLETE);
        body[1] = *c->u.request.elementFlags;
        Put16(body + 2, e->fragmentsLeft);
        memcpy(body + 4, c->u.request.data + e->sent, room);
        e->sent += room;
        if (e->fragmentsLeft > 0) --e->fragmentsLeft;
        *length = static_cast<uint16_t>(space);
        *flags = ECAT_MBX_NEXT_WRITE;
        return ECAT_S_NOERROR;  // more to send: no answer comes before the last
      }
    } else {
      EcatSoESetError(block, ECAT_SEVERITY_ERROR, "Unknown opcode 0x%x", op);
      code = ECAT_E_SOEHEADER;
    }
    if (code != ECAT_S_NOERROR) {
      // A request that cannot be built would block the ring, so it is removed and its client gets
      // the code.
      done = CompleteHead(block, code);
    } else {
      e->state = ECAT_SOE_ENTRY_SENT;
      // Remembered so that Response can tell whether a message was lost while this read was being
      // answered.
      if (block->mailbox != nullptr) e->lostAtSend = block->mailbox->lostMessages;
      e->deadlineMs = NowMs(block) + e->timeoutMs;
      *flags = ECAT_MBX_NEXT_WRITE;
    }
  }
  // Run after the lock's scope, as in the other paths that complete a command.
  Run(block, done);
  return code;
}

// Sorts a message by opcode: notifications and slave info go to their receive queues, all others
// are matched with the head of the transmit ring. m starts at the SoE header. The working counter
// is looked at only for responses.
uint32_t EcatMailBoxSoEParseTelegram(EcatMailboxSoE* block, const uint8_t* m, uint32_t length, uint16_t wkc) {
  if (block == nullptr || m == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < ECAT_SOE_HEADER_SIZE) {
    EcatSoESetError(block, ECAT_SEVERITY_WARNING, "Received too small for SoE header %d", static_cast<int>(length));
    return ECAT_E_SOEHEADER;
  }
  const uint8_t opcode = m[0] & 0x07u;
  const uint8_t drive = static_cast<uint8_t>(m[0] >> ECAT_SOE_DRIVE_SHIFT);
  const uint16_t idn = Le16(m + 2);
  if (opcode == 0 || opcode > ECAT_SOE_SLAVE_INFO) {
    EcatSoESetError(block, ECAT_SEVERITY_WARNING, "Recievd unknown opcode 0x%x", opcode);
    return ECAT_E_SOEHEADER;
  }
  const uint32_t n = length - ECAT_SOE_HEADER_SIZE;
  // The queues keep 16-bit lengths; a longer value is capped, not wrapped to a small one.
  const uint16_t data = static_cast<uint16_t>(n < 0xFFFFu ? n : 0xFFFFu);
  if (opcode == ECAT_SOE_NOTIFICATION) {
    // Receivers of notifications are given two bytes, so a shorter message is refused before it
    // can be queued.
    if (n < 2u) {
      EcatSoESetError(block, ECAT_SEVERITY_WARNING, "Received data too small. Size: %d, Necessary: %d",
                      static_cast<int>(n), 2);
      return ECAT_E_SOEHEADER;
    }
    Run(block, Receive(block, block->notify, drive, m[1], idn, m + 4, data));
    return ECAT_S_NOERROR;
  }
  if (opcode == ECAT_SOE_SLAVE_INFO) {
    const EcatMaster* master = block->mailbox != nullptr ? block->mailbox->master : nullptr;
    // The event is sent whether or not a receiver waits. Its last argument packs drive, flags and
    // IDN: drive 1, flags 0x40 and IDN 32 give 0x01400020.
    if (master != nullptr && master->object != nullptr)
      EcatEventHandlerCallSend(master->object, ECAT_EVENT_SOE_SLAVE_INFO, FixedAddress(block),
                               n >= 2u ? Le16(m + 4) : 0u,
                               static_cast<uint32_t>(idn) | static_cast<uint32_t>(m[1]) << 16 |
                                   static_cast<uint32_t>(drive) << 24);
    Run(block, Receive(block, block->emergency, drive, m[1], idn, m + 4, data));
    return ECAT_S_NOERROR;
  }
  uint32_t code = ECAT_S_NOERROR;
  Completion done;
  {
    QueueLock held(block, block->txLock);
    // Only the matching runs under the lock; the completion it returns is carried out below, after
    // the lock is left.
    done = Response(block, m, length, wkc, &code);
  }
  Run(block, done);
  return code;
}

// Force 0 ends the commands whose deadline has passed, force 1 all commands and waiting receivers
// as timed out, force 2 the same as aborted and without trace messages.
void EcatMailboxSoEProcessTimeoutData(EcatMailboxSoE* block, uint8_t force) {
  if (block == nullptr) return;
  const uint32_t outcome = force == 2 ? ECAT_E_ABORTED : ECAT_E_CALLTIMEOUT;
  // One removal per pass, completed outside the lock; bounded by the ring.
  for (uint32_t pass = 0; pass <= block->txSize; ++pass) {
    Completion done;
    {
      QueueLock held(block, block->txLock);
      const uint32_t now = NowMs(block);
      // The search starts at the head again in each pass, because Remove has shifted the entries
      // and the lock was released in between.
      for (uint16_t k = 0; k < block->txCount; ++k) {
        const EcatMailboxSoETxEntry& e = block->tx[(block->txHead + k) % block->txSize];
        if (force == 0 && !Passed(now, e.deadlineMs)) continue;
        if (force != 2)
          EcatSoESetError(block, ECAT_SEVERITY_WARNING, "Remove timeout object. DriveNo: %d IDN: %d",
                          e.command->u.request.driveNumber, e.command->u.request.idn);
        // Must come before Remove, which overwrites the entry e refers to.
        AbandonRead(block, e);
        done = Remove(block, k, outcome);
        break;
      }
    }
    if (!done.due) break;
    Run(block, done);
  }
  // Receivers have no deadline; an ordinary pass leaves them waiting.
  if (force == 0) return;
  // The waiting receivers end too.
  EcatMailboxSoERxQueue* const queues[] = {&block->notify, &block->emergency};
  for (EcatMailboxSoERxQueue* q : queues) {
    Completion done;
    {
      QueueLock held(block, q->lock);
      if (q->receiver == nullptr) continue;
      done.command = q->receiver;
      done.result = q->receiver->result;
      done.event = q->receiverEvent;
      done.outcome = outcome;
      done.due = true;
      // Cleared under the lock, so that a message arriving now is queued and not delivered to a
      // receiver that is being ended.
      q->receiver = nullptr;
      q->receiverEvent = nullptr;
    }
    Run(block, done);
  }
}

void EcatMailboxSoERemoveTimeoutData(EcatMailboxSoE* block) { EcatMailboxSoEProcessTimeoutData(block, 0); }

// Queues an init command as an ordinary write in the same ring, marked so that its completion goes
// to InitDone. Only write requests with data are accepted.
uint32_t EcatMailBoxSoEAddInitObject(EcatMailboxSoE* block, const EcatMailboxSoEInitCmd* init, uint16_t row) {
  if (block == nullptr || init == nullptr) return ECAT_E_INVALIDPOINTER;
  if (init->opCode != ECAT_SOE_WRITE_REQUEST || init->data == nullptr) return ECAT_E_INVALIDARG;
  uint8_t elements = init->elements;
  uint32_t unused = 0;
  EcatSoECommand c{};
  c.operation = ECAT_SOE_OP_WRITE;
  c.u.request.driveNumber = init->driveNo;
  // elements and unused are locals; Enqueue copies what they hold and points the entry at its own
  // fields, so they may go when this returns.
  c.u.request.elementFlags = &elements;
  c.u.request.idn = init->idn;
  c.u.request.data = init->data;  // the record outlives the entry
  c.u.request.size.dataLength = init->dataLength;
  c.result = &unused;
  QueueLock held(block, block->txLock);
  const uint32_t code = Enqueue(block, &c, ECAT_SOE_WRITE_REQUEST, init->timeoutMs, true, row);
  if (code != ECAT_S_QUEUED) return code;
  // Raised under the same hold of the lock as the queueing, so the command cannot complete before
  // it has been counted. A refused command is not counted.
  ++block->initPending;
  return ECAT_S_NOERROR;
}

// Stays 1 until the last init command has completed, not merely been sent.
uint8_t EcatMailBoxSoEIsInitObject(EcatMailboxSoE* block) {
  if (block == nullptr) return 0;
  QueueLock held(block, block->txLock);
  return block->initPending != 0 ? 1u : 0u;
}

uint32_t EcatSoESetError(EcatMailboxSoE* block, uint32_t severity, const char* format, ...) {
  // The trace is taken over from the mailbox in EcatMailboxSoEInit; messages before that are
  // dropped and give 0.
  if (block == nullptr || block->trace == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t code = EcatErrorSetErrorV(block->trace, severity, ECAT_LOCATION_SOE, 0, format, args);
  va_end(args);
  return code;
}

}  // extern "C"
