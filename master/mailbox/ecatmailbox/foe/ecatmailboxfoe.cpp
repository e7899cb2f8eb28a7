// The FoE block: transfers of one file between a client and the slave, the
// messages of each step with their resends, the slave's answers, and the
// ends of a transfer (done, refused, failed or stopped by the master).
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"

#include <stdarg.h>
#include <string.h>

#include "common/ecat_format.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"

namespace {

// A client's wait on the event is cut into slices, so that a wake-up taken
// by another waiter (the event resets itself) costs a slice, not a hang.
constexpr uint64_t kWaitSliceNs = 100u * 1000000u;
// Pause between two looks of Destroy at the number of clients still inside.
constexpr uint64_t kDestroyPollNs = 1000000u;

// Holds the FoE lock for one scope and has its rank checked. The lock pointer is copied on entry,
// so leaving reads nothing from the block; Leave relies on this, because Destroy may free the
// block as soon as the lock is released.
class Held {
 public:
  explicit Held(const EcatMailboxFoE* b) : lock_(b->lock) { EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_FOE); }
  ~Held() { EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_FOE); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// Destroy runs inside the master's clear, which holds the send queues'
// locks (ranked after FOE). Holders of the FoE lock take no other lock, so
// entering it there cannot deadlock; it stays outside the rank check.
class HeldInClear {
 public:
  explicit HeldInClear(const EcatMailboxFoE* b) : lock_(b->lock) {
    if (lock_ != nullptr) EcatEnterCriticalSection(lock_);
  }
  ~HeldInClear() {
    if (lock_ != nullptr) EcatLeaveCriticalSection(lock_);
  }
  HeldInClear(const HeldInClear&) = delete;
  HeldInClear& operator=(const HeldInClear&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// Built byte by byte, so the pointer needs no alignment and the host's byte order does not matter.
// The bytes 02 80 00 00 give 0x8002. Each byte is widened before its shift, as shifting a promoted
// int by 24 could overflow.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Writes(const EcatMailboxFoE* b) { return (b->flags & ECAT_FOE_FLAG_WRITE) != 0; }
bool NoWait(const EcatMailboxFoE* b) { return (b->flags & ECAT_FOE_FLAG_NOWAIT) != 0; }
// A failed transfer is not active, yet it is not idle either: the block stays failed until a
// client takes the result.
bool Active(uint16_t state) { return state != ECAT_FOE_STATE_IDLE && state != ECAT_FOE_STATE_FAILED; }
// True from the write request until the transfer ends; a client's close waits for as long as this
// holds.
bool WritingState(uint16_t state) {
  return state == ECAT_FOE_STATE_WRITE_REQUESTED || (state & ECAT_FOE_STATE_WRITE_BIT) != 0;
}

// The counts run past the ring's end instead of wrapping there, so a full ring (difference equal
// to the size) and an empty one (difference 0) stay distinct. With size 100, readCount 90 and
// writeCount 130, 40 bytes are used and 60 are free.
uint32_t Used(const EcatMailboxFoE* b) { return b->writeCount - b->readCount; }
uint32_t Free(const EcatMailboxFoE* b) { return b->ringSize - Used(b); }
// Keeps both counts below the size, so that count % size stays the position.
void Normalize(EcatMailboxFoE* b) {
  // Both counts drop by the same amount, so the fill level and both positions stay as they were.
  // One subtraction is enough: readCount starts below the size and advances by at most one ring's
  // content. Without it the counts would in time overflow 32 bits, and the positions would jump
  // for a size that is no power of two.
  if (b->ringSize != 0 && b->readCount >= b->ringSize) {
    b->readCount -= b->ringSize;
    b->writeCount -= b->ringSize;
  }
}
// The caller makes sure that n is at most Free and that the ring exists. The copy is split at the
// ring's end: with size 100, writeCount 190 and n 30, 10 bytes go to position 90 and 20 to
// position 0. Without a wrap the second copy has length 0.
void CopyIn(EcatMailboxFoE* b, const uint8_t* data, uint32_t n) {
  const uint32_t at = b->writeCount % b->ringSize;
  const uint32_t first = n < b->ringSize - at ? n : b->ringSize - at;
  memcpy(b->ring + at, data, first);
  memcpy(b->ring, data + first, n - first);
  b->writeCount += n;
}
// Leaves readCount alone, so the caller decides when the bytes are given up: a client's read does
// so at once, a sent packet only with its acknowledge.
void CopyOut(const EcatMailboxFoE* b, uint32_t from, uint8_t* data, uint32_t n) {
  const uint32_t at = from % b->ringSize;
  const uint32_t first = n < b->ringSize - at ? n : b->ringSize - at;
  memcpy(data, b->ring + at, first);
  memcpy(data + first, b->ring, n - first);
}

// Data of one packet through a sync manager.
uint32_t PacketData(uint16_t syncManagerSize) {
  // A sync manager no larger than the headers gives 0 rather than a huge unsigned difference.
  return syncManagerSize > ECAT_FOE_OVERHEAD ? syncManagerSize - ECAT_FOE_OVERHEAD : 0u;
}

// The event exists from the first open on. If it cannot be set, the transfer goes on and the
// failure is only traced; waiting clients still look at the state after their slice.
void SetEvent(EcatMailboxFoE* b, const char* failure) {
  if (b->event != nullptr && EcatSyncSetEvent(b->event) != ECAT_S_NOERROR) EcatFoESetError(b, "%s", failure);
}

// Ends the transfer; text of textLength bytes, not terminated. A failure is
// traced unless the master itself ends the transfer quietly.
void Close(EcatMailboxFoE* b, bool failed, uint32_t code, const char* text, size_t textLength, bool traced = true) {
  // Bytes of a write that were not sent are dropped. Those of a read stay in the ring, because the
  // client may still fetch them after the transfer has gone idle.
  if (Writes(b)) {
    b->readCount = b->writeCount;
    b->readPos = 0;
  }
  // Without an opcode GetNextCommand has nothing to send and the parser ignores answers that
  // arrive late.
  b->opcode = 0;
  b->sentOnce = 0;
  b->resend = 0;
  b->readWanted = 0;
  b->busyAnswered = 0;
  b->state = failed ? ECAT_FOE_STATE_FAILED : ECAT_FOE_STATE_IDLE;
  if (failed && traced && b->trace != nullptr) {
    char line[ECAT_FOE_NAME_MAX + 1];
    const int32_t n = EcatFormat(line, sizeof line, "FoE Error: (0x%08X) \"%s\"\n\r", code, EcatFoEErrorText(code));
    // A negative result counts as no text and one beyond the buffer as a full buffer, so the
    // slave's text is appended within bounds and one byte remains for the terminator.
    size_t used = n < 0 ? 0u : (static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    size_t add = textLength < sizeof line - 1 - used ? textLength : sizeof line - 1 - used;
    // The slave's text may hold a terminator before its end.
    if (text != nullptr) add = strnlen(text, add);
    if (add != 0) memcpy(line + used, text, add);
    line[used + add] = 0;
    // The line goes through "%s" because the slave's text may contain percent signs, which must
    // not be read as a format.
    EcatFoESetError(b, "%s", line);
  }
  // Set after the state has changed, so that a woken client finds the final state.
  SetEvent(b, "EcatFoEProtocolClose: set event failed\n\r");
}

// The master ends the transfer (stop, forced pass, destroy): its clients
// learn it as 0x8041.
void Abort(EcatMailboxFoE* b, bool traced, uint32_t code, const char* text) {
  // A transfer that is already over keeps its result: a failure reported by the slave is not
  // turned into an abort.
  if (!Active(b->state)) return;
  // Lets a waiting open return ECAT_E_ABORTED instead of ECAT_E_FILEOPEN.
  b->aborted = 1;
  Close(b, true, code, text, strlen(text), traced);
}

// For failures that the slave reports or the protocol check finds. The aborted mark stays clear,
// so a waiting open returns ECAT_E_FILEOPEN.
void Fail(EcatMailboxFoE* b, uint32_t code, const char* text, size_t textLength) {
  Close(b, true, code, text, textLength);
}

// Puts the next message in place; GetNextCommand builds and sends it later. Clearing sentOnce
// makes that send a new message with the mailbox's current counter rather than a resend.
void NextMessage(EcatMailboxFoE* b, uint16_t opcode, uint32_t value) {
  b->opcode = opcode;
  b->opcodeByte = 0;
  b->value = value;
  b->sentOnce = 0;
  b->resend = 0;
}

constexpr char kMismatch[] = "PacketsNumbersMismach";

// Handles two kinds of telegram: the master's own message coming back (returned), which only leads
// to a mailbox read, and the slave's answer, which moves the transfer on. The value field holds
// the password in the request and the packet number afterwards: acknowledge 0 starts packet 1,
// acknowledge 1 starts packet 2.
void ParseWrite(EcatMailboxFoE* b, uint8_t op, uint32_t number, bool returned, const uint8_t* tail,
                uint32_t tailLength) {
  if (returned) {
    // The slave acknowledges the request with number 0, so the password in value makes way for the
    // number to compare with.
    if (op == ECAT_FOE_OP_WRITE && b->opcode == ECAT_FOE_OP_WRITE) {
      b->value = 0;
      b->readWanted = 1;
    } else if (op == ECAT_FOE_OP_DATA && b->opcode == ECAT_FOE_OP_DATA && number == b->value) {
      b->readWanted = 1;
    }
    return;
  }
  switch (op) {
    case ECAT_FOE_OP_ACK:
      // The request's acknowledge though its return was lost: taken all the
      // same, as if its return had reset the packet number.
      if (b->opcode == ECAT_FOE_OP_WRITE && number == 0) b->value = 0;
      // The acknowledge must name the outstanding packet. While packet 3 waits, an acknowledge 2
      // ends the transfer as failed.
      if (number != b->value) {
        Fail(b, ECAT_FOE_CODE_NOT_DEFINED, kMismatch, sizeof kMismatch - 1);
      } else if (b->opcode == ECAT_FOE_OP_WRITE) {
        // Data packets are numbered from 1. Setting started releases a client waiting in open.
        NextMessage(b, ECAT_FOE_OP_DATA, 1);
        if (b->state == ECAT_FOE_STATE_WRITE_REQUESTED) b->state = ECAT_FOE_STATE_WRITING;
        b->started = 1;
        SetEvent(b, "EcatFoEProtocolWrite: set event failed\n\r");
      } else if (b->opcode == ECAT_FOE_OP_DATA) {
        // Only now do the packet's bytes leave the ring; until then a resend needs them. readPos
        // is the length GetNextCommand last built, so exactly the acknowledged bytes are freed.
        b->readCount += b->readPos;
        b->readPos = 0;
        Normalize(b);
        if (b->lastPacket != 0) {
          Close(b, false, 0, nullptr, 0);
        } else {
          NextMessage(b, ECAT_FOE_OP_DATA, b->value + 1);
          SetEvent(b, "EcatFoEProtocolWrite: set event failed\n\r");  // room for the writer
        }
      }
      break;
    case ECAT_FOE_OP_BUSY:
      // The same packet again, as a new message; a request with its
      // password (its return reset the packet number).
      if (b->opcode == ECAT_FOE_OP_WRITE) b->value = b->password;
      b->sentOnce = 0;
      b->busyAnswered = 1;
      break;
    // In an error message the number field carries the error code and the rest is the slave's
    // text, which need not be terminated.
    case ECAT_FOE_OP_ERROR: Fail(b, number, reinterpret_cast<const char*>(tail), tailLength); break;
    default: break;
  }
}

// Mirrors ParseWrite with the roles turned: the slave sends data and the master acknowledges. The
// return of the request sets expected to 1, data 1 puts acknowledge 1 in place, and the return of
// that sets expected to 2.
void ParseRead(EcatMailboxFoE* b, uint8_t op, uint32_t number, bool returned, const uint8_t* tail,
               uint32_t tailLength) {
  if (returned) {
    if (op == ECAT_FOE_OP_READ && b->opcode == ECAT_FOE_OP_READ) {
      b->expected = 1;
      b->readWanted = 1;
    } else if (op == ECAT_FOE_OP_ACK && b->opcode == ECAT_FOE_OP_ACK && number == b->value) {
      // Nothing follows the last acknowledge, so its return completes the transfer without another
      // mailbox read.
      if (b->lastPacket != 0) {
        Close(b, false, 0, nullptr, 0);
      } else {
        b->expected = number + 1;
        b->readWanted = 1;
      }
    }
    return;
  }
  switch (op) {
    case ECAT_FOE_OP_DATA: {
      // The packet that follows the request or acknowledge whose return was
      // lost: the slave took that message all the same.
      if ((b->opcode == ECAT_FOE_OP_READ && number == 1) ||
          (b->opcode == ECAT_FOE_OP_ACK && b->lastPacket == 0 && number == b->value + 1))
        b->expected = number;
      // A repeated or skipped packet fails the transfer: with 3 expected after acknowledge 2 has
      // returned, another packet 2 does not match.
      if (number != b->expected) {
        Fail(b, ECAT_FOE_CODE_NOT_DEFINED, kMismatch, sizeof kMismatch - 1);
        break;
      }
      if (tailLength > Free(b)) {
        // Not taken and not acknowledged: the acknowledge waits for room, so
        // only a slave sending more than SM-in allows gets here.
        b->readWanted = 1;
        break;
      }
      CopyIn(b, tail, tailLength);
      // A packet shorter than SM-in allows marks the end of the file. With 100 data bytes per
      // packet, a file of 250 bytes comes as 100, 100 and 50, and one of 200 bytes as 100, 100 and
      // an empty packet.
      b->lastPacket = tailLength < PacketData(b->mailbox->inSize) ? 1 : 0;
      if (b->state == ECAT_FOE_STATE_READ_REQUESTED) b->state = ECAT_FOE_STATE_READING;
      b->started = 1;
      // The acknowledge repeats the number of the data packet. It is only put in place here;
      // GetNextCommand holds it back until the ring has room.
      NextMessage(b, ECAT_FOE_OP_ACK, number);
      SetEvent(b, "EcatFoEProtocolRead: set event failed\n\r");
      break;
    }
    case ECAT_FOE_OP_BUSY:
      // The same request or acknowledge goes out again as a new message. Its value needs no
      // repair, since the return of a read request leaves the password in place.
      b->sentOnce = 0;
      b->busyAnswered = 1;
      break;
    case ECAT_FOE_OP_ERROR: Fail(b, number, reinterpret_cast<const char*>(tail), tailLength); break;
    default: break;
  }
}

// Counts a client call in; false once destroy runs.
bool Enter(EcatMailboxFoE* b) {
  // The dying mark and the count are handled under the same lock, so a client is either refused or
  // seen by Destroy, which then waits for it.
  Held held(b);
  if (b->dying != 0) return false;
  ++b->clients;
  return true;
}
void Leave(EcatMailboxFoE* b) {
  Held held(b);
  --b->clients;
}
// Keeps the block alive for the length of one client call. It is declared outside the scopes of
// Held, so on each return the lock is released first and Leave can then take it again.
class Inside {
 public:
  explicit Inside(EcatMailboxFoE* b) : b_(b), in_(Enter(b)) {}
  ~Inside() {
    if (in_) Leave(b_);
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool In() const { return in_; }

 private:
  EcatMailboxFoE* b_;
  bool in_;
};

// True when the event was set (not the slice's end).
bool WaitSlice(EcatMailboxFoE* b) { return EcatSyncWaitEvent(b->event, kWaitSliceNs) == ECAT_S_NOERROR; }

// ---- Block table of the engine ----

uint32_t OpsCreate(EcatMailBox* mailbox, const EcatIniParams*, void** block) {
  EcatMailboxFoE* created = EcatMailboxFoECreate();
  if (created == nullptr) return ECAT_E_NOMEMORY;
  // The owner must be set before init, which reaches the lock and the trace through it.
  EcatMailboxFoESetOwner(created, mailbox);
  *block = created;
  return ECAT_S_NOERROR;
}
void OpsDestroy(void* block) { EcatMailboxFoEDestroy(static_cast<EcatMailboxFoE*>(block)); }
uint32_t OpsInit(void* block) { return EcatMailboxFoECritSecInit(static_cast<EcatMailboxFoE*>(block)); }
uint8_t OpsPriority(void* block) { return EcatMailboxFoEGetPriority(static_cast<EcatMailboxFoE*>(block)); }
uint32_t OpsNext(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  return EcatMailboxFoEGetNextCommand(static_cast<EcatMailboxFoE*>(block), body, space, length, flags);
}
uint32_t OpsParse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  return EcatMailBoxFoEParseTelegram(static_cast<EcatMailboxFoE*>(block), message, length, flags);
}
void OpsTimeouts(void* block, uint64_t, uint8_t force) {
  EcatMailboxFoEProcessTimeoutFrames(static_cast<EcatMailboxFoE*>(block), force);
}
void OpsStop(void* block) { EcatMailboxFoEStop(static_cast<EcatMailboxFoE*>(block)); }

const EcatMailboxBlockOps kFoEOps = {.create = OpsCreate,
                                     .destroy = OpsDestroy,
                                     .init = OpsInit,
                                     .priority = OpsPriority,
                                     .nextCommand = OpsNext,
                                     .parse = OpsParse,
                                     .processTimeouts = OpsTimeouts,
                                     .hasInitObjects = nullptr,
                                     .addInitCmd = nullptr,
                                     .stopTransfer = OpsStop};

}  // namespace

extern "C" {

const EcatMailboxBlockOps* EcatMailboxFoEBlockOfBuild(void) { return &kFoEOps; }

// The index is the code less 0x8000: 0x8002 gives "Access denied.", 0x800B is the last entry and
// 0x8041, used when the master ends a transfer, gives "Unknown error."
const char* EcatFoEErrorText(uint32_t code) {
  static const char* const kTexts[] = {"Not defined.",         "Not found.",       "Access denied.",
                                       "Disk is full.",        "Illegal operations.", "Wrong packet number.",
                                       "File already exists.", "No user.",         "Bootstrap only.",
                                       "Not bootstrap.",       "No rights.",       "Program error."};
  if (code >= 0x8000u && code - 0x8000u < sizeof kTexts / sizeof kTexts[0]) return kTexts[code - 0x8000u];
  return "Unknown error.";
}

// The zeroed block has neither ring nor event; the first open creates them and later ones reuse
// them.
EcatMailboxFoE* EcatMailboxFoECreate(void) {
  auto* block = static_cast<EcatMailboxFoE*>(EcatMallocEx(sizeof(EcatMailboxFoE)));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizeof *block);
  return block;
}

uint32_t EcatMailboxFoESetOwner(EcatMailboxFoE* block, EcatMailBox* mailbox) {
  if (block == nullptr || mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->mailbox = mailbox;
  return ECAT_S_NOERROR;
}

// Needs the owner. The lock belongs to the master and is only borrowed, so Destroy does not free
// it. Without a master it stays null.
uint32_t EcatMailboxFoECritSecInit(EcatMailboxFoE* block) {
  if (block == nullptr || block->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->lock = block->mailbox->master != nullptr ? block->mailbox->master->foeLock : nullptr;
  block->trace = block->mailbox->trace;
  return ECAT_S_NOERROR;
}

void EcatMailboxFoEDestroy(EcatMailboxFoE* block) {
  if (block == nullptr) return;
  {
    HeldInClear held(block);
    // Marked and aborted under one hold of the lock, so no client can slip in between and start a
    // new transfer.
    block->dying = 1;
    Abort(block, false, ECAT_FOE_CODE_FORCED, "");
  }
  // Clients wake within one slice of their wait; each sees the failure and
  // leaves. The event is set again for waiters whose wake-up another took.
  for (;;) {
    {
      HeldInClear held(block);
      // The count is read under the lock, and leaving the loop releases the lock before the block
      // is freed.
      if (block->clients == 0) break;
      if (block->event != nullptr) EcatSyncSetEvent(block->event);
    }
    // Sleeps with the lock released, because a client needs the lock to see the failure and to
    // count itself out.
    EcatTimerNsSleep(kDestroyPollNs);
  }
  EcatFreeEx(block->ring);
  if (block->event != nullptr) EcatSyncDestroyEvent(block->event);
  EcatFreeEx(block);
}

uint8_t EcatMailboxFoEGetPriority(EcatMailboxFoE* block) {
  if (block == nullptr) return ECAT_MBX_PRIORITY_IDLE;
  Held held(block);
  const uint16_t s = block->state;
  // Means that a transfer is under way, not that a message is ready: a write whose packet is not
  // yet full still reports work, and GetNextCommand then answers ECAT_S_NOMOREITEMS.
  const bool work = s == ECAT_FOE_STATE_READ_REQUESTED || s == ECAT_FOE_STATE_WRITE_REQUESTED ||
                    (s & (ECAT_FOE_STATE_READ_BIT | ECAT_FOE_STATE_WRITE_BIT)) != 0 || block->readWanted != 0;
  return work ? ECAT_MBX_PRIORITY_WORK : ECAT_MBX_PRIORITY_IDLE;
}

uint32_t EcatMailboxFoEGetNextCommand(EcatMailboxFoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags) {
  if (block == nullptr || body == nullptr || length == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  Held held(block);
  *length = 0;
  *flags = 0;
  // An answer still to be fetched goes before a send, so a message is not repeated while its
  // answer may be waiting. The wish stays set until the parser clears it, so each call until then
  // asks for the read again.
  if (block->readWanted != 0) {
    *flags = ECAT_MBX_NEXT_READ;
    return ECAT_S_NOERROR;
  }
  if (block->opcode == 0 || block->mailbox == nullptr) return ECAT_S_NOMOREITEMS;
  // Guards the subtraction below, which would wrap for a smaller space.
  if (space < ECAT_FOE_HEADER_SIZE) return ECAT_E_INVALIDARG;
  const uint32_t room = space - ECAT_FOE_HEADER_SIZE;
  uint32_t payload = 0;
  switch (block->opcode) {
    case ECAT_FOE_OP_READ:
    case ECAT_FOE_OP_WRITE: {
      // The name is sent without a terminator; the message length tells where it ends.
      payload = static_cast<uint32_t>(strlen(block->name));
      if (payload > room) {
        // Open refuses such names for the configured SM-out; the bootstrap
        // one may be smaller. A cut name would reach another file.
        constexpr char kLong[] = "File name does not fit the mailbox";
        Fail(block, ECAT_FOE_CODE_NOT_DEFINED, kLong, sizeof kLong - 1);
        return ECAT_S_NOMOREITEMS;
      }
      memcpy(body + ECAT_FOE_HEADER_SIZE, block->name, payload);
      break;
    }
    case ECAT_FOE_OP_DATA: {
      // Built from the start of the unacknowledged packet every time, so a
      // resend or a busy answer sends the same bytes.
      const uint32_t used = Used(block);
      payload = used < room ? used : room;
      // A short packet means the end of the file, so a partly filled one waits until the client
      // closes. With room for 100 and 250 bytes in the ring, two full packets go out and the last
      // 50 only after the close. If nothing is left at the close, an empty packet ends the file.
      if (payload < room && block->state != ECAT_FOE_STATE_WRITE_CLOSING) return ECAT_S_NOMOREITEMS;
      CopyOut(block, block->readCount, body + ECAT_FOE_HEADER_SIZE, payload);
      // Kept for the acknowledge, which frees just these bytes.
      block->readPos = payload;
      block->lastPacket = payload < room ? 1 : 0;
      break;
    }
    case ECAT_FOE_OP_ACK:
      // Flow control for reads: the acknowledge asks for the next packet, so it waits until the
      // ring can take a full one. A client that stops reading thereby holds the slave back.
      if (Free(block) < PacketData(block->mailbox->inSize)) return ECAT_S_NOMOREITEMS;
      if (block->lastPacket != 0) block->state = ECAT_FOE_STATE_READ_COMPLETE;
      break;
    default: return ECAT_S_NOMOREITEMS;
  }
  // The header is six bytes: the opcode, a second byte and the 32-bit password or packet number,
  // low byte first.
  body[0] = static_cast<uint8_t>(block->opcode);
  body[1] = block->opcodeByte;
  PutLe32(body + 2, block->value);
  if (block->sentOnce == 0) {
    // The counter is remembered on the first send so that a resend can put it back.
    block->savedCounter = block->mailbox->writeCounter;
    block->sentOnce = 1;
    block->resend = 0;
  } else {
    // Not answered: the same message with the same counter, which the slave
    // takes once only.
    block->mailbox->writeCounter = block->savedCounter;
    block->resend = 1;
  }
  *length = static_cast<uint16_t>(ECAT_FOE_HEADER_SIZE + payload);
  *flags = ECAT_MBX_NEXT_WRITE;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailBoxFoEParseTelegram(EcatMailboxFoE* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  if (block == nullptr || message == nullptr) return ECAT_E_INVALIDPOINTER;
  // Guards the header reads and keeps tailLength from wrapping; a message of exactly this length
  // has an empty tail.
  if (length < ECAT_FOE_OVERHEAD) return ECAT_E_INVALIDARG;
  Held held(block);
  // An answer that comes after the transfer has ended is accepted and dropped.
  if (block->opcode == 0 || block->mailbox == nullptr) return ECAT_S_NOERROR;
  // Cleared before the message is handled, since the handlers may ask for another read.
  block->readWanted = 0;
  const uint8_t* foe = message + ECAT_MBX_HEADER_SIZE;
  const uint8_t op = foe[0];
  const uint32_t number = GetLe32(foe + 2);
  const bool returned = (flags & ECAT_MBX_PARSE_WRITE) != 0;
  const uint8_t* tail = foe + ECAT_FOE_HEADER_SIZE;
  const uint32_t tailLength = length - ECAT_FOE_OVERHEAD;
  if (Writes(block)) {
    ParseWrite(block, op, number, returned, tail, tailLength);
  } else {
    ParseRead(block, op, number, returned, tail, tailLength);
  }
  return ECAT_S_NOERROR;
}

void EcatMailboxFoEProcessTimeoutFrames(EcatMailboxFoE* block, uint8_t force) {
  // No deadline is kept here: without force the call does nothing, and an unanswered message is
  // repeated when GetNextCommand is called again.
  if (block == nullptr || force == 0) return;
  Held held(block);
  Abort(block, true, ECAT_FOE_CODE_FORCED, "ForceRemove");
}

void EcatMailboxFoEStop(EcatMailboxFoE* block) {
  if (block == nullptr) return;
  Held held(block);
  Abort(block, false, ECAT_FOE_CODE_FORCED, "");
}

// Takes no lock itself, so the caller must hold the FoE lock around it. A null text adds nothing
// to the traced line.
void EcatFoEProtocolClose(EcatMailboxFoE* block, uint8_t failed, uint32_t code, const char* text) {
  if (block == nullptr) return;
  Close(block, failed != 0, code, text, text != nullptr ? strlen(text) : 0u);
}

// Without a trace nothing is reported and the result is 0.
uint32_t EcatFoESetError(EcatMailboxFoE* block, const char* format, ...) {
  if (block == nullptr || block->trace == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t code = EcatErrorSetErrorV(block->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MAILBOX, 0, format, args);
  va_end(args);
  return code;
}

// Lets a caller keep the block alive across several calls; the client functions count themselves
// in on top. Each success needs one EcatMailboxFoEClientLeave, or Destroy waits forever.
uint8_t EcatMailboxFoEClientEnter(EcatMailboxFoE* block) { return block != nullptr && Enter(block) ? 1u : 0u; }
void EcatMailboxFoEClientLeave(EcatMailboxFoE* block) {
  if (block != nullptr) Leave(block);
}

uint32_t EcatFoEClientOpen(EcatMailboxFoE* block, const char* name, uint32_t password, uint32_t flags) {
  if (block == nullptr || name == nullptr || block->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  Inside inside(block);
  if (!inside.In()) return ECAT_E_ABORTED;
  {
    Held held(block);
    // A failure that no client has taken also counts as busy: after an open without waiting, the
    // client must call close before it can open again.
    if (block->state != ECAT_FOE_STATE_IDLE) return ECAT_E_BUSY;
    // Looks at one byte more than the longest name, so a name that is too long is noticed without
    // reading further.
    const size_t n = strnlen(name, ECAT_FOE_NAME_MAX + 1);
    if (n > ECAT_FOE_NAME_MAX || n > PacketData(block->mailbox->outSize)) return ECAT_E_BUFFERSIZE;
    if ((flags & (ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_WRITE)) == 0) return ECAT_E_INVALIDARG;
    const uint16_t larger = block->mailbox->inSize > block->mailbox->outSize ? block->mailbox->inSize
                                                                             : block->mailbox->outSize;
    const uint32_t size = ECAT_FOE_RING_PACKETS * static_cast<uint32_t>(larger);
    if (size == 0) return ECAT_E_INVALIDARG;
    // The ring is kept while the size fits. A new one is allocated before the old one is freed, so
    // if memory runs out the block still has a ring that matches ringSize.
    if (block->ring == nullptr || block->ringSize != size) {
      auto* ring = static_cast<uint8_t*>(EcatMallocEx(size));
      if (ring == nullptr) return ECAT_E_NOMEMORY;
      EcatFreeEx(block->ring);
      block->ring = ring;
      block->ringSize = size;
    }
    if (block->event == nullptr && (block->event = EcatSyncCreateEvent()) == nullptr) return ECAT_E_NOMEMORY;
    // From here on nothing can fail; the checks above return with the block still idle.
    memcpy(block->name, name, n);
    block->name[n] = 0;
    block->flags = flags;
    block->password = password;
    block->writeCount = block->readCount = block->readPos = 0;
    block->expected = 0;
    block->lastPacket = 0;
    block->started = 0;
    block->aborted = 0;
    block->readWanted = 0;
    block->busyAnswered = 0;
    // If both direction flags are given, the transfer is a write.
    if (Writes(block)) {
      NextMessage(block, ECAT_FOE_OP_WRITE, password);
      block->state = ECAT_FOE_STATE_WRITE_REQUESTED;
    } else {
      NextMessage(block, ECAT_FOE_OP_READ, password);
      block->state = ECAT_FOE_STATE_READ_REQUESTED;
    }
    // Clears a wake-up left by an earlier transfer. The lock is still held, so no answer to this
    // request can have been handled yet and no new wake-up is lost.
    EcatSyncResetEvent(block->event);
    // Success here only means that the request is in place. If the slave refuses it, a later read,
    // write or close returns ECAT_E_ABORTED.
    if (NoWait(block)) return ECAT_S_NOERROR;
  }
  for (;;) {
    {
      Held held(block);
      const uint16_t s = block->state;
      // The second case covers a transfer that went idle before it started, for instance because
      // another client closed it.
      if (s == ECAT_FOE_STATE_FAILED || (block->started == 0 && !Active(s))) {
        const uint32_t code = block->aborted != 0 ? ECAT_E_ABORTED : ECAT_E_FILEOPEN;
        // The failure is handed over here, so the block can be opened again without a close.
        block->state = ECAT_FOE_STATE_IDLE;
        return code;
      }
      // Started: a short file may already be complete when the client wakes.
      if (block->started != 0) return ECAT_S_NOERROR;
    }
    WaitSlice(block);
  }
}

// On return length holds the bytes taken into the ring, which may be fewer than offered: with 40
// bytes free, a write of 100 takes 40 and the caller offers the other 60 again. Taken does not
// mean sent; a later failure shows in the next call.
uint32_t EcatFoEClientWrite(EcatMailboxFoE* block, const uint8_t* data, uint32_t* length) {
  if (block == nullptr || data == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  Inside inside(block);
  if (!inside.In()) return ECAT_E_ABORTED;
  for (;;) {
    bool full = false;
    {
      Held held(block);
      const uint16_t s = block->state;
      if (s == ECAT_FOE_STATE_FAILED) return ECAT_E_ABORTED;
      if (s == ECAT_FOE_STATE_WRITING) {
        const uint32_t room = Free(block);
        const uint32_t n = *length < room ? *length : room;
        if (n != 0) {
          CopyIn(block, data, n);
          *length = n;
          return ECAT_S_NOERROR;
        }
        full = true;
      } else if (s != ECAT_FOE_STATE_WRITE_REQUESTED) {
        // Reached when the client has already begun to close, or when no write is open.
        return ECAT_E_FILEWRITE;
      }
      if (NoWait(block)) {
        *length = 0;
        return ECAT_S_TRYAGAIN;
      }
    }
    // A full ring waits until an acknowledge frees room (or the transfer
    // ends), then reports nothing written: the caller writes again. A wake-up
    // left over from an earlier step finds no room and waits on.
    WaitSlice(block);
    if (full) {
      Held held(block);
      if (block->state == ECAT_FOE_STATE_WRITING && Free(block) != 0) {
        *length = 0;
        return ECAT_S_NOERROR;
      }
    }
  }
}

// Success with length 0 means the end of the file. Bytes still in the ring are handed out first,
// even when the transfer is already complete; after a failure they are not.
uint32_t EcatFoEClientRead(EcatMailboxFoE* block, uint8_t* buffer, uint32_t* length) {
  if (block == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  Inside inside(block);
  if (!inside.In()) return ECAT_E_ABORTED;
  for (;;) {
    {
      Held held(block);
      const uint16_t s = block->state;
      if (s == ECAT_FOE_STATE_FAILED) return ECAT_E_ABORTED;
      const bool reading = (s & ECAT_FOE_STATE_READ_BIT) != 0 && (s & ECAT_FOE_STATE_WRITE_BIT) == 0;
      if (s != ECAT_FOE_STATE_READ_REQUESTED && !reading && s != ECAT_FOE_STATE_IDLE) return ECAT_E_FILEREAD;
      // Bytes of a write transfer are not readable, and before the first open there is no ring.
      const uint32_t used = block->ring != nullptr && !Writes(block) ? Used(block) : 0u;
      if (used != 0 && s != ECAT_FOE_STATE_READ_REQUESTED) {
        const uint32_t n = *length < used ? *length : used;
        CopyOut(block, block->readCount, buffer, n);
        // This frees the room that a held-back acknowledge in GetNextCommand waits for.
        block->readCount += n;
        Normalize(block);
        *length = n;
        return ECAT_S_NOERROR;
      }
      if (s == ECAT_FOE_STATE_IDLE) {
        *length = 0;
        return ECAT_S_NOERROR;
      }
      if (NoWait(block)) {
        *length = 0;
        return ECAT_S_TRYAGAIN;
      }
    }
    WaitSlice(block);
  }
}

// For a write, success means that the slave has acknowledged the last packet. With the no-wait
// flag the call returns ECAT_S_TRYAGAIN until then and must be repeated.
uint32_t EcatFoEClientClose(EcatMailboxFoE* block) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  Inside inside(block);
  if (!inside.In()) return ECAT_E_ABORTED;
  for (;;) {
    {
      Held held(block);
      // Allows GetNextCommand to send the short last packet and makes further writes fail. A
      // request not yet answered is left alone; a later pass makes this change once the slave has
      // accepted it.
      if (block->state == ECAT_FOE_STATE_WRITING) block->state = ECAT_FOE_STATE_WRITE_CLOSING;
      if (!WritingState(block->state)) {
        // The failure is read before the state is reset; after this the block can be opened again.
        const uint32_t code = block->state == ECAT_FOE_STATE_FAILED ? ECAT_E_ABORTED : ECAT_S_NOERROR;
        // A read closed early stops acknowledging; what it left is dropped.
        block->state = ECAT_FOE_STATE_IDLE;
        block->opcode = 0;
        block->readWanted = 0;
        block->readCount = block->writeCount;
        block->readPos = 0;
        return code;
      }
      if (NoWait(block)) return ECAT_S_TRYAGAIN;
    }
    WaitSlice(block);
  }
}

}  // extern "C"
