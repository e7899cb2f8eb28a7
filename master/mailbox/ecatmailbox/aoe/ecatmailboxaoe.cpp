// The AoE block: command pool and lists, AMS packets, wrapped requests,
// answers and answers in pieces, time-outs and init commands (see the
// header).
#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"

#include <stdarg.h>
#include <string.h>

#include "common/ecat_format.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000u;
// The upper half of an invoke id identifies a request; the lower half is left 0 for the number of
// a piece.
constexpr uint32_t kInvokeKey = 0xFFFF0000u;
// Longest inner packet an answer in pieces may announce: past it the first
// piece is taken as garbage (and 32 + length cannot wrap).
constexpr uint32_t kMaxAnnounced = 0x00FFFFFFu;
// What a packet's data length may not reach: the frame's length - 31.
constexpr uint32_t kFrameSlack = 31u;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The value wraps after about 49.7 days, so deadlines are to be compared through Passed. Without a
// mailbox the clock reads 0.
uint32_t NowMs(const EcatMailboxAoE* b) {
  return b->mailbox != nullptr ? static_cast<uint32_t>(EcatMailboxNowNs(b->mailbox) / kNsPerMs) : 0u;
}
// The signed difference survives the wrap: deadline 0x10 at now 0xFFFFFFF0 gives -32, not passed,
// and at now 0x10 gives 0, passed. It holds for deadlines less than 2^31 ms ahead.
bool Passed(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

bool Reads(uint32_t command) { return command == ECAT_AOE_CMD_READ || command == ECAT_AOE_CMD_READ_WRITE; }

// Bytes of the ADS request behind the AMS header, without its data.
uint32_t RequestHead(uint32_t command) {
  // A result of 0 doubles as the test for an unknown command in EcatMailboxAoECommandAdd,
  // NextUnlocked and EcatAoEBuildPacket.
  switch (command) {
    case ECAT_AOE_CMD_READ:
    case ECAT_AOE_CMD_WRITE: return 12u;
    case ECAT_AOE_CMD_READ_WRITE: return 16u;
    case ECAT_AOE_CMD_WRITE_CONTROL: return 8u;
    default: return 0u;
  }
}

// The queue lock; not taken while the block is destroyed (nobody else may
// reach it then, and its owner may hold locks of any rank).
class QueueLock {
 public:
  // The choice is stored, so the destructor leaves exactly the lock that was entered, even if
  // closing changed in between.
  explicit QueueLock(EcatMailboxAoE* b) : lock_(b->closing != 0 ? nullptr : b->lock) {
    if (lock_ != nullptr) EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_AOE_QUEUE);
  }
  ~QueueLock() {
    if (lock_ != nullptr) EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_AOE_QUEUE);
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// ---- Lists (under the queue lock) ----

void Unlink(EcatMailboxAoE* b, uint16_t i) {
  // Index links end in ECAT_AOE_NONE. The entry is only cut out of the pending list; its state and
  // its next place are left to the caller.
  EcatMailboxAoEEntry& e = b->entries[i];
  if (e.prev != ECAT_AOE_NONE) b->entries[e.prev].next = e.next; else b->pendingHead = e.next;
  if (e.next != ECAT_AOE_NONE) b->entries[e.next].prev = e.prev; else b->pendingTail = e.prev;
  e.next = e.prev = ECAT_AOE_NONE;
}

void PushBack(EcatMailboxAoE* b, uint16_t i) {
  EcatMailboxAoEEntry& e = b->entries[i];
  e.next = ECAT_AOE_NONE;
  e.prev = b->pendingTail;
  if (b->pendingTail != ECAT_AOE_NONE) b->entries[b->pendingTail].next = i; else b->pendingHead = i;
  b->pendingTail = i;
}

// Used for wrappers, which must be found before any other entry that waits to be sent.
void PushFront(EcatMailboxAoE* b, uint16_t i) {
  EcatMailboxAoEEntry& e = b->entries[i];
  e.prev = ECAT_AOE_NONE;
  e.next = b->pendingHead;
  if (b->pendingHead != ECAT_AOE_NONE) b->entries[b->pendingHead].prev = i; else b->pendingTail = i;
  b->pendingHead = i;
}

// Returns ECAT_AOE_NONE when the pool is used up. An entry taken here is on no list, so each path
// must either queue it or return it with GiveFree.
uint16_t TakeFree(EcatMailboxAoE* b) {
  const uint16_t i = b->freeHead;
  if (i == ECAT_AOE_NONE) return i;
  // The successor has to be read before the memset below clears it.
  b->freeHead = b->entries[i].next;
  EcatMailboxAoEEntry& e = b->entries[i];
  memset(&e, 0, sizeof e);
  e.next = e.prev = ECAT_AOE_NONE;
  return i;
}

void GiveFree(EcatMailboxAoE* b, uint16_t i) {
  EcatMailboxAoEEntry& e = b->entries[i];
  e.state = ECAT_AOE_ENTRY_FREE;
  e.prev = ECAT_AOE_NONE;
  e.next = b->freeHead;
  b->freeHead = i;
}

// The entry leaves the pending list; its completion runs once the queue
// lock is left (RunCompletions).
void Finish(EcatMailboxAoE* b, uint16_t i, uint32_t outcome) {
  // next serves the done list once Unlink has reset it, so a loop over pending entries must read
  // next before calling this. New entries go to the front: of two finished in one pass, the later
  // one completes first.
  EcatMailboxAoEEntry& e = b->entries[i];
  // An entry finished once is ignored the second time, so its completion cannot run twice.
  if (e.state == ECAT_AOE_ENTRY_DONE || e.state == ECAT_AOE_ENTRY_FREE) return;
  Unlink(b, i);
  e.state = ECAT_AOE_ENTRY_DONE;
  e.outcome = outcome;
  e.next = b->doneHead;
  b->doneHead = i;
}

// The step count is capped at the pool size, so the walk ends even if the links were to form a
// ring.
bool InvokeInUse(const EcatMailboxAoE* b, uint32_t key) {
  uint16_t i = b->pendingHead;
  for (uint32_t n = 0; n < b->size && i != ECAT_AOE_NONE; ++n, i = b->entries[i].next)
    if ((b->entries[i].invokeId & kInvokeKey) == key) return true;
  return false;
}

// Ids advance in the upper half: counter 7 gives key 0x00070000. A key still held by a pending
// entry is skipped, and when the tries run out the callers answer ECAT_E_BUSY.
bool NextInvoke(EcatMailboxAoE* b, uint32_t* invoke) {
  for (uint32_t tries = 0; tries < ECAT_AOE_INVOKE_TRIES; ++tries) {
    ++b->invokeCounter;
    const uint32_t key = static_cast<uint32_t>(b->invokeCounter) << 16;
    if (!InvokeInUse(b, key)) {
      *invoke = key;
      return true;
    }
  }
  return false;
}

// The waiting (non-wrapper) entry with the invoke id's key.
uint16_t FindSent(const EcatMailboxAoE* b, uint32_t key) {
  // Wrappers are passed over because the answer belongs to the request they carry, not to them.
  // Just the upper half is compared, as an answer in pieces varies the lower one.
  uint16_t i = b->pendingHead;
  for (uint32_t n = 0; n < b->size && i != ECAT_AOE_NONE; ++n, i = b->entries[i].next) {
    const EcatMailboxAoEEntry& e = b->entries[i];
    if (e.state == ECAT_AOE_ENTRY_SENT && e.packet == nullptr && (e.invokeId & kInvokeKey) == key) return i;
  }
  return ECAT_AOE_NONE;
}

void FormatNetId(const uint8_t* id, char* out, uint32_t size) {
  if (id == nullptr) {
    EcatFormat(out, size, "-");
    return;
  }
  EcatFormat(out, size, "%d.%d.%d.%d.%d.%d", id[0], id[1], id[2], id[3], id[4], id[5]);
}

// ---- Completion (outside the queue lock) ----

void InitDone(EcatMailboxAoE* b, const EcatMailboxAoEEntry& e, uint32_t outcome, bool last) {
  EcatMailBox* mailbox = b->mailbox;
  if (mailbox == nullptr || outcome == ECAT_E_ABORTED) return;  // the block goes away with its mailbox
  if (ECAT_FAILED(outcome)) {
    if (mailbox->slave != nullptr) EcatSlaveSetStatusFlags(mailbox->slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
    EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_AOE, e.row, ECAT_MBX_INITCMD_FAILED);
    // The transition must not go on as if the command had been taken.
    EcatMailboxSetState(mailbox, ECAT_MBX_STATE_FAILED);
    return;
  }
  // Success is reported by the one command that brought initPending to 0; earlier ones end
  // silently.
  if (!last) return;
  EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_AOE, e.row, ECAT_MBX_INITCMD_DONE);
  EcatMailboxSetState(mailbox, ECAT_MBX_STATE_READY);
}

// Pops one finished entry at a time under the lock and completes it with the lock released, so a
// callback may queue a new command. Between the pop and GiveFree the entry is on no list, hence no
// one else can reuse it.
void RunCompletions(EcatMailboxAoE* b) {
  // Bounded by the pool: each pass returns one entry to the free list.
  for (uint32_t n = 0; n <= b->size; ++n) {
    uint16_t i;
    bool last = false;
    {
      QueueLock held(b);
      i = b->doneHead;
      if (i == ECAT_AOE_NONE) return;
      b->doneHead = b->entries[i].next;
      // The count goes down in the same locked step as the pop, so exactly one completion sees it
      // reach 0.
      if (b->entries[i].initCmd != 0 && b->initPending > 0) last = --b->initPending == 0;
    }
    EcatMailboxAoEEntry& e = b->entries[i];
    const uint32_t outcome = e.outcome;
    // The end of a wrapper only releases its packet buffer. The wrapped request is a pending entry
    // of its own, with its own answer or time-out.
    if (e.packet != nullptr) {
      EcatFreeEx(e.packet);
      e.packet = nullptr;
    } else if (e.initCmd != 0) {
      InitDone(b, e, outcome, last);
    } else {
      // The callback may free the record: the event was taken when queued.
      EcatAoECommand* command = e.command;
      EcatSyncEvent* event = e.event;
      // The outcome is stored first and the event set last, so a woken waiter finds the result in
      // place and the callback already done.
      if (e.result != nullptr) *e.result = outcome;
      if (command->callback != nullptr) command->callback(command, command->user, outcome);
      if (event != nullptr) EcatSyncSetEvent(event);
    }
    QueueLock held(b);
    GiveFree(b, i);
  }
}

// ---- Answers (under the queue lock) ----

// Steps 2 to 7 on an answer: h holds the AMS header and at least what the
// ADS response needs of frameLength; the read data follow at h + 40 unless
// they were collected into the caller's buffer already (inPlace).
uint32_t Answer(EcatMailboxAoE* b, uint16_t i, const uint8_t* h, uint32_t frameLength, uint16_t wkc, bool inPlace) {
  // Each check that fails ends the request with Finish, so one bad answer is final and a later
  // correct one is no longer matched.
  EcatMailboxAoEEntry& e = b->entries[i];
  EcatAoECommand* c = e.command;
  if (wkc != 1) {
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Invalid working counter for AoE command.");
    Finish(b, i, ECAT_E_INVALIDWKC);
    return ECAT_E_INVALIDWKC;
  }
  if ((Le16(h + 18) & ECAT_AOE_FLAG_ADS_COMMAND) == 0) {
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Bit 2 in State Flags have to be 1.");
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  // FindSent matched the upper half only; here the lower half has to agree as well, and it is 0 in
  // each id from NextInvoke.
  const uint32_t invoke = Le32(h + 28);
  if (invoke != e.invokeId) {
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Wrong invoke id. Expected: %d. Received: %d.",
                    static_cast<int>(e.invokeId), static_cast<int>(invoke));
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  const uint16_t commandId = Le16(h + 16);
  if (commandId != c->command) {
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "CommandIds mismatch. Expexted: %d. Received: %d",
                    static_cast<int>(c->command), static_cast<int>(commandId));
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  const uint32_t amsError = Le32(h + 24);
  // The remote error code goes to the caller through amsError; adsResult stays untouched on this
  // path.
  if (amsError != 0) {
    *c->amsError = amsError;
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Response error code received 0x%x.", amsError);
    Finish(b, i, ECAT_E_AOEERRORCODE);
    return ECAT_E_AOEERRORCODE;
  }
  const uint32_t dataLength = Le32(h + 20);
  // frameLength is at least 32, so the subtraction cannot wrap. A 48-byte frame carries 16 data
  // bytes: 16 is below 48 - 31 = 17 and passes, 17 is refused.
  if (dataLength >= frameLength - kFrameSlack) {
    // Nothing is copied from a packet that claims more than it carries.
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "AoE data size too large. Data size: %d. Frame size: %d",
                    static_cast<int>(dataLength), static_cast<int>(frameLength));
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  const uint8_t* d = h + ECAT_AOE_HEADER_SIZE;
  const bool reads = Reads(c->command);
  // Read answers begin with a result and a length, the others with the result alone.
  const uint32_t need = reads ? 8u : 4u;
  if (dataLength < need) {
    const char* text = c->command == ECAT_AOE_CMD_READ ? "Command frame size less then read response header size. %d"
                       : c->command == ECAT_AOE_CMD_WRITE
                           ? "Command frame size less then write response header size. %d"
                       : c->command == ECAT_AOE_CMD_WRITE_CONTROL
                           ? "Command frame size less then write control response header size. %d"
                           : "Command frame size less then read/write response header size. %d";
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, text, static_cast<int>(dataLength));
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  const uint32_t ads = Le32(d);
  *c->adsResult = ads;
  if (ads != 0) {
    const char* text = c->command == ECAT_AOE_CMD_READ           ? "Read failed. Result: 0x%x"
                       : c->command == ECAT_AOE_CMD_WRITE         ? "Write failed. Result: 0x%x"
                       : c->command == ECAT_AOE_CMD_WRITE_CONTROL ? "Write control failed. Result: 0x%x"
                                                                  : "Read/Write failed. Result: 0x%x";
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, text, ads);
    Finish(b, i, ECAT_E_AOERESULT);
    return ECAT_E_AOERESULT;
  }
  if (reads) {
    // dataLength is at least 8 here, so dataLength - 8 cannot wrap.
    const uint32_t n = Le32(d + 4);
    if (n > dataLength - 8u) {
      EcatAoESetError(b, ECAT_SEVERITY_WARNING,
                      c->command == ECAT_AOE_CMD_READ
                          ? "Command frame size less then read response header size. %d"
                          : "Command frame size less then read/write response header size. %d",
                      static_cast<int>(dataLength));
      Finish(b, i, ECAT_E_AOEHEADER);
      return ECAT_E_AOEHEADER;
    }
    // readLength is the buffer's capacity on the way in and the received count on the way out. It
    // is changed on success only, so a failed read leaves the capacity there.
    if (n > *c->readLength) {
      EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Data buffer too small. Alloced: %d. Required: %d",
                      static_cast<int>(*c->readLength), static_cast<int>(n));
      Finish(b, i, ECAT_E_NOMEMORY);
      return ECAT_E_NOMEMORY;
    }
    // Collected data already sit in the caller's buffer; h then points to the entry's head, which
    // ends at byte 40.
    if (!inPlace && n != 0) memcpy(c->data, d + 8, n);
    *c->readLength = n;
  }
  Finish(b, i, ECAT_S_NOERROR);
  return ECAT_S_NOERROR;
}

uint32_t PieceFailed(EcatMailboxAoE* b, uint16_t i) {
  EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Fragmentation cmd failed. Invalid command header");
  Finish(b, i, ECAT_E_AOEHEADER);
  return ECAT_E_AOEHEADER;
}

// Bytes at position `at` of the inner packet: the first 40 into the entry's
// head, read data into the caller's buffer as far as it reaches.
void Collect(EcatMailboxAoEEntry& e, uint32_t at, const uint8_t* bytes, uint32_t n) {
  // Example: 20 bytes at position 32 put 8 into the head and the remaining 12 at offset 0 of the
  // caller's buffer.
  if (at < ECAT_AOE_COLLECT_HEAD) {
    const uint32_t part = n < ECAT_AOE_COLLECT_HEAD - at ? n : ECAT_AOE_COLLECT_HEAD - at;
    memcpy(e.head + at, bytes, part);
    at += part;
    bytes += part;
    n -= part;
  }
  if (n == 0) return;
  const EcatAoECommand* c = e.command;
  // Until the answer is complete, readLength still holds the capacity, which makes it the limit
  // here. Bytes past it are dropped, and data are written before the answer as a whole has been
  // checked, so the buffer means something only after success.
  const uint32_t room = Reads(c->command) ? *c->readLength : 0u;
  const uint32_t offset = at - ECAT_AOE_COLLECT_HEAD;
  const uint32_t fits = offset >= room ? 0u : (room - offset < n ? room - offset : n);
  if (fits != 0) memcpy(c->data + offset, bytes, fits);
  if (fits < n) e.overflow = 1;
}

uint32_t Piece(EcatMailboxAoE* b, const uint8_t* p, uint32_t length, uint16_t wkc) {
  const uint32_t invoke = Le32(p + 28);
  const uint16_t number = static_cast<uint16_t>(invoke);
  const uint16_t i = FindSent(b, invoke & kInvokeKey);
  if (i == ECAT_AOE_NONE) {
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Unknown packet number %d.", static_cast<int>(invoke));
    return ECAT_E_AOEHEADER;
  }
  EcatMailboxAoEEntry& e = b->entries[i];
  if (wkc != 1) {
    EcatAoESetError(b, ECAT_SEVERITY_WARNING, "Invalid working counter for AoE command.");
    Finish(b, i, ECAT_E_INVALIDWKC);
    return ECAT_E_INVALIDWKC;
  }
  // The outer header's data length says how many inner bytes this piece carries; the caller has
  // made sure that length covers the header.
  const uint32_t n = Le32(p + 20);
  if (n > length - ECAT_AOE_HEADER_SIZE) return PieceFailed(b, i);
  if (number == 0) {
    // A second first piece means the answer started over: nothing
    // collected so far can be trusted.
    if (e.collecting != 0 || n < ECAT_AOE_HEADER_SIZE) return PieceFailed(b, i);
    // Only the first piece has the inner header, whose data length gives the total to expect. That
    // is why it must carry at least the full 32 bytes of it.
    const uint32_t inner = Le32(p + ECAT_AOE_HEADER_SIZE + 20);
    if (inner > kMaxAnnounced) return PieceFailed(b, i);
    e.collecting = 1;
    e.collected = 0;
    e.nextPiece = 0;
    e.overflow = 0;
    e.announced = ECAT_AOE_HEADER_SIZE + inner;
    memset(e.head, 0, sizeof e.head);
  } else if (e.collecting == 0 || number != e.nextPiece) {
    return PieceFailed(b, i);
  }
  // collected stays below announced while collecting, so the difference is positive and no piece
  // can run past the announced end.
  if (n > e.announced - e.collected) return PieceFailed(b, i);
  Collect(e, e.collected, p + ECAT_AOE_HEADER_SIZE, n);
  // With 1040 bytes announced and 480 per piece, pieces 0, 1 and 2 bring 480, 480 and 80.
  e.collected += n;
  ++e.nextPiece;
  // The entry keeps waiting under its first deadline; a piece does not extend it.
  if (e.collected < e.announced) return ECAT_S_NOERROR;
  e.collecting = 0;
  // The collected packet is checked like a single one. The working counter is given as 1 because
  // each piece's own was checked above.
  return Answer(b, i, e.head, e.announced, 1, true);
}

// ---- Sending (under the queue lock) ----

void WriteHeader(uint8_t* out, const uint8_t* target, uint16_t targetPort, const uint8_t* source, uint16_t sourcePort,
                 uint16_t command, uint32_t dataLength, uint32_t invoke) {
  // The offsets are those that Answer and the time-out text read back, with multi-byte numbers
  // stored low byte first.
  memcpy(out, target, 6);
  Put16(out + 6, targetPort);
  memcpy(out + 8, source, 6);
  Put16(out + 14, sourcePort);
  Put16(out + 16, command);
  Put16(out + 18, ECAT_AOE_FLAG_ADS_COMMAND);
  Put32(out + 20, dataLength);
  Put32(out + 24, 0);
  Put32(out + 28, invoke);
}

// The next piece of a wrapper; the wrapper ends with its last piece.
uint32_t SendPiece(EcatMailboxAoE* b, uint16_t i, uint8_t* body, uint16_t space, uint16_t* length) {
  // Expects space to exceed the 32-byte header, which NextUnlocked checks on each call.
  EcatMailboxAoEEntry& w = b->entries[i];
  const uint32_t left = w.packetLength - w.packetSent;
  const uint32_t room = static_cast<uint32_t>(space) - ECAT_AOE_HEADER_SIZE;
  // A packet of 1000 bytes in a space of 512 leaves 480 per piece and goes out as 480, 480 and 40.
  const uint32_t n = left < room ? left : room;
  memcpy(body, w.packet, 16);  // the wrapped packet's addressing
  Put16(body + 16, ECAT_AOE_CMD_FRAGMENT);
  Put16(body + 18, ECAT_AOE_FLAG_ADS_COMMAND);
  Put32(body + 20, n);
  Put32(body + 24, 0);
  // The id's lower half is 0, so the OR just adds the piece number: 0x00070000 and piece 2 give
  // 0x00070002.
  Put32(body + 28, w.invokeId | w.piece);
  memcpy(body + ECAT_AOE_HEADER_SIZE, w.packet + w.packetSent, n);
  w.packetSent += n;
  ++w.piece;
  w.state = ECAT_AOE_ENTRY_SENT;
  *length = static_cast<uint16_t>(ECAT_AOE_HEADER_SIZE + n);
  // After the last piece the wrapper is done, as no answer is matched to it; otherwise it goes
  // back to waiting, still at the front, and supplies the next piece on the next call.
  if (w.packetSent == w.packetLength) {
    Finish(b, i, ECAT_S_NOERROR);
  } else {
    w.state = ECAT_AOE_ENTRY_TO_SEND;
  }
  return ECAT_S_NOERROR;
}

// A request too long for the mailbox: built whole into a wrapper's buffer,
// the wrapper queued first. The wrapped entry waits for its answer.
uint32_t Wrap(EcatMailboxAoE* b, uint16_t i, uint32_t size, uint16_t space, uint16_t* wrapper) {
  EcatMailboxAoEEntry& e = b->entries[i];
  const uint32_t perPiece = static_cast<uint32_t>(space) - ECAT_AOE_HEADER_SIZE;
  // Piece numbers have 16 bits, so 0x10000 pieces is the limit. The division rounds up: 1000 bytes
  // at 480 each need (1000 + 479) / 480 = 3.
  if (perPiece == 0 || (size + perPiece - 1) / perPiece > 0x10000u) {
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  // The copy lets the pieces go out without touching the caller's record again.
  auto* packet = static_cast<uint8_t*>(EcatMallocEx(size));
  if (packet == nullptr) {
    EcatAoESetError(b, ECAT_SEVERITY_ERROR, "Fragmentation cmd failed. Out of memory");
    Finish(b, i, ECAT_E_NOMEMORY);
    return ECAT_E_NOMEMORY;
  }
  uint32_t built = 0;
  EcatAoEBuildPacket(e.command, e.invokeId, packet, size, &built);
  uint32_t invoke = 0;
  // A wrapper takes a second entry from the same pool, so a long request fails with
  // ECAT_E_NOMEMORY when the queue is full.
  const uint16_t w = TakeFree(b);
  if (w == ECAT_AOE_NONE || !NextInvoke(b, &invoke)) {
    if (w != ECAT_AOE_NONE) GiveFree(b, w);
    EcatFreeEx(packet);
    const uint32_t code = w == ECAT_AOE_NONE ? ECAT_E_NOMEMORY : ECAT_E_BUSY;
    Finish(b, i, code);
    return code;
  }
  EcatMailboxAoEEntry& x = b->entries[w];
  x.command = &x.own;
  x.packet = packet;
  x.packetLength = built;
  x.invokeId = invoke;
  x.wrapped = i;
  x.timeoutMs = e.timeoutMs;
  x.deadlineMs = NowMs(b) + e.timeoutMs;
  x.state = ECAT_AOE_ENTRY_TO_SEND;
  PushFront(b, w);
  // Marked as sent although its pieces are still to go: NextUnlocked must not pick it again, and
  // FindSent must find it when the answer comes.
  e.state = ECAT_AOE_ENTRY_SENT;
  *wrapper = w;
  return ECAT_S_NOERROR;
}

uint32_t NextUnlocked(EcatMailboxAoE* b, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  // Takes the first entry in the list that waits to be sent. Entries awaiting answers are stepped
  // over, so several requests can be open at once.
  uint16_t i = b->pendingHead;
  for (uint32_t n = 0; n < b->size && i != ECAT_AOE_NONE && b->entries[i].state != ECAT_AOE_ENTRY_TO_SEND; ++n)
    i = b->entries[i].next;
  if (i == ECAT_AOE_NONE || b->entries[i].state != ECAT_AOE_ENTRY_TO_SEND) {
    // Nothing to send, but answers are awaited: the engine reads.
    if (b->pendingHead == ECAT_AOE_NONE) return ECAT_S_NOMOREITEMS;
    *flags = ECAT_MBX_NEXT_READ;
    return ECAT_S_NOERROR;
  }
  // One byte beyond the header is the least with which a wrapper can make progress.
  if (space < ECAT_AOE_HEADER_SIZE + 1u) {
    EcatAoESetError(b, ECAT_SEVERITY_ERROR, "Mailbox too small for AoE header %d", static_cast<int>(space));
    Finish(b, i, ECAT_E_AOEHEADER);
    return ECAT_E_AOEHEADER;
  }
  // An entry with a packet is a wrapper in progress and goes straight to SendPiece.
  if (b->entries[i].packet == nullptr) {
    EcatMailboxAoEEntry& e = b->entries[i];
    const uint32_t command = e.command->command;
    const uint32_t head = RequestHead(command);
    if (head == 0) {
      EcatAoESetError(b, ECAT_SEVERITY_ERROR, "Unknown command ID 0x%x", command);
      Finish(b, i, ECAT_E_AOEHEADER);
      return ECAT_E_AOEHEADER;
    }
    if (space < ECAT_AOE_HEADER_SIZE + head) {
      const char* text = command == ECAT_AOE_CMD_READ         ? "Mailbox too small for AoE Read command %d"
                         : command == ECAT_AOE_CMD_READ_WRITE ? "Mailbox too small for AoE Read/Write command %d"
                                                              : "Mailbox too small for AoE Write command %d";
      EcatAoESetError(b, ECAT_SEVERITY_ERROR, text, static_cast<int>(space));
      Finish(b, i, ECAT_E_AOEHEADER);
      return ECAT_E_AOEHEADER;
    }
    const uint32_t size = EcatAoEPacketSize(e.command);
    if (size > space) {
      uint16_t w = ECAT_AOE_NONE;
      const uint32_t code = Wrap(b, i, size, space, &w);
      if (code != ECAT_S_NOERROR) return code;
      i = w;
    } else {
      uint32_t built = 0;
      EcatAoEBuildPacket(e.command, e.invokeId, body, space, &built);
      e.state = ECAT_AOE_ENTRY_SENT;
      *length = static_cast<uint16_t>(built);
      *flags = ECAT_MBX_NEXT_WRITE;
      return ECAT_S_NOERROR;
    }
  }
  SendPiece(b, i, body, space, length);
  *flags = ECAT_MBX_NEXT_WRITE;
  return ECAT_S_NOERROR;
}

// Consumes the entry either way: it is queued, or given back on ECAT_E_BUSY. The deadline runs
// from this moment, so time spent waiting to be sent counts too. A timeoutMs of 0 selects the
// block's default.
uint32_t QueueEntry(EcatMailboxAoE* b, uint16_t i, uint32_t timeoutMs) {
  EcatMailboxAoEEntry& e = b->entries[i];
  uint32_t invoke = 0;
  if (!NextInvoke(b, &invoke)) {
    GiveFree(b, i);
    return ECAT_E_BUSY;
  }
  e.invokeId = invoke;
  e.timeoutMs = timeoutMs != 0 ? timeoutMs : b->timeoutMs;
  e.deadlineMs = NowMs(b) + e.timeoutMs;
  e.state = ECAT_AOE_ENTRY_TO_SEND;
  PushBack(b, i);
  return ECAT_S_QUEUED;
}

// ---- Block table of the engine ----

uint32_t OpsCreate(EcatMailBox* mailbox, const EcatIniParams* params, void** block) {
  EcatMailboxAoE* created = EcatMailboxAoECreate(params != nullptr ? params->aoeCmdQueueSize : 0u,
                                                 params != nullptr ? params->aoeTimeoutMs : 0u);
  if (created == nullptr) return ECAT_E_NOMEMORY;
  EcatMailboxAoESetOwner(created, mailbox);
  *block = created;
  return ECAT_S_NOERROR;
}
void OpsDestroy(void* block) { EcatMailboxAoEDestroy(static_cast<EcatMailboxAoE*>(block)); }
uint32_t OpsInit(void* block) {
  auto* b = static_cast<EcatMailboxAoE*>(block);
  if (b == nullptr || b->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  b->trace = b->mailbox->trace;
  return ECAT_S_NOERROR;
}
uint8_t OpsPriority(void* block) { return EcatMailboxAoEGetPriority(static_cast<EcatMailboxAoE*>(block)); }
uint32_t OpsNext(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  return EcatMailboxAoEGetNextCommand(static_cast<EcatMailboxAoE*>(block), body, space, length, flags);
}
uint32_t OpsParse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  // Returned writes carry nothing to match: answers come as reads.
  if ((flags & ECAT_MBX_PARSE_WRITE) != 0) return ECAT_S_NOERROR;
  // Strips the mailbox header and passes a working counter of 1, so the counter checks behind it
  // pass on this path.
  if (message == nullptr || length < ECAT_MBX_HEADER_SIZE) return ECAT_E_AOEHEADER;
  return EcatMailBoxAoEParseTelegram(static_cast<EcatMailboxAoE*>(block), message + ECAT_MBX_HEADER_SIZE,
                                     static_cast<uint32_t>(length - ECAT_MBX_HEADER_SIZE), 1);
}
// The time handed in is not used; the block reads the mailbox clock itself, as it did when setting
// the deadlines.
void OpsTimeouts(void* block, uint64_t, uint8_t force) {
  EcatMailboxAoEProcessTimeoutData(static_cast<EcatMailboxAoE*>(block), force);
}
uint8_t OpsHasInit(void* block) { return EcatMailBoxAoEIsInitObject(static_cast<EcatMailboxAoE*>(block)); }
uint32_t OpsAddInit(void* block, const void* command, uint16_t row) {
  const auto* c = static_cast<const EcatMailboxAoEInitCmd*>(command);
  if (c == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMailBoxAoEAddInitObject(static_cast<EcatMailboxAoE*>(block), c->timeoutMs, c->dataLength, c->data, row);
}

const EcatMailboxBlockOps kAoEOps = {.create = OpsCreate,
                                     .destroy = OpsDestroy,
                                     .init = OpsInit,
                                     .priority = OpsPriority,
                                     .nextCommand = OpsNext,
                                     .parse = OpsParse,
                                     .processTimeouts = OpsTimeouts,
                                     .hasInitObjects = OpsHasInit,
                                     .addInitCmd = OpsAddInit,
                                     .stopTransfer = nullptr};

}  // namespace

extern "C" {

const EcatMailboxBlockOps* EcatMailboxAoEBlockOfBuild(void) { return &kAoEOps; }

EcatMailboxAoE* EcatMailboxAoECreate(uint16_t queueSize, uint32_t timeoutMs) {
  auto* b = static_cast<EcatMailboxAoE*>(EcatMallocEx(sizeof(EcatMailboxAoE)));
  if (b == nullptr) return nullptr;
  memset(b, 0, sizeof *b);
  b->size = queueSize == 0 ? static_cast<uint16_t>(ECAT_AOE_DEFAULT_QUEUE)
                           : (queueSize < ECAT_AOE_NONE ? queueSize : static_cast<uint16_t>(ECAT_AOE_NONE - 1u));
  b->timeoutMs = timeoutMs != 0 ? timeoutMs : ECAT_AOE_DEFAULT_TIMEOUT_MS;
  // size stays below ECAT_AOE_NONE, so no index can be mistaken for the end marker.
  b->entries = static_cast<EcatMailboxAoEEntry*>(EcatMallocEx(sizeof(EcatMailboxAoEEntry) * b->size));
  if (b->entries == nullptr || EcatInitializeCriticalSection(&b->lock, "ECAT_MAILBOX_AOE_CMD_QUEUE") != 0) {
    EcatFreeEx(b->entries);
    EcatFreeEx(b);
    return nullptr;
  }
  memset(b->entries, 0, sizeof(EcatMailboxAoEEntry) * b->size);
  b->pendingHead = b->pendingTail = b->doneHead = ECAT_AOE_NONE;
  b->freeHead = ECAT_AOE_NONE;
  // Filling from the top leaves entry 0 at the head of the free list.
  for (uint32_t i = b->size; i-- > 0;) GiveFree(b, static_cast<uint16_t>(i));
  return b;
}

void EcatMailboxAoEDestroy(EcatMailboxAoE* block) {
  if (block == nullptr) return;
  // Must come first: from here on QueueLock takes no lock. The caller has to make sure that no
  // other thread still uses the block.
  block->closing = 1;
  for (uint32_t n = 0; n < block->size && block->pendingHead != ECAT_AOE_NONE; ++n)
    Finish(block, block->pendingHead, ECAT_E_ABORTED);
  // Runs the callbacks with ECAT_E_ABORTED and frees wrapper packets, so it has to precede the
  // release of the entries.
  RunCompletions(block);
  EcatDeleteCriticalSection(block->lock);
  EcatFreeEx(block->entries);
  EcatFreeEx(block);
}

uint32_t EcatMailboxAoESetOwner(EcatMailboxAoE* block, EcatMailBox* mailbox) {
  if (block == nullptr || mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->mailbox = mailbox;
  return ECAT_S_NOERROR;
}

// Keeps the record by pointer, so it and the buffers it names must stay valid until completion.
// Success is ECAT_S_QUEUED; on an error return nothing was queued, and neither callback nor event
// follows.
uint32_t EcatMailboxAoECommandAdd(EcatMailboxAoE* block, EcatAoECommand* command) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (block->mailbox != nullptr && block->mailbox->bootstrap != 0) return ECAT_E_INVALIDSLAVESTATE;
  if (command == nullptr || command->result == nullptr || command->targetNetId == nullptr ||
      command->sourceNetId == nullptr || command->data == nullptr || command->amsError == nullptr ||
      command->adsResult == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (RequestHead(command->command) == 0) return ECAT_E_INVALIDARG;
  if (Reads(command->command) && command->readLength == nullptr) return ECAT_E_INVALIDPOINTER;
  // Only the plain write insists on data; read/write and write control may have a writeLength of
  // 0, though data must not be null even then.
  if (command->command == ECAT_AOE_CMD_WRITE && command->writeLength == 0) return ECAT_E_INVALIDARG;
  QueueLock held(block);
  const uint16_t i = TakeFree(block);
  if (i == ECAT_AOE_NONE) return ECAT_E_NOMEMORY;
  EcatMailboxAoEEntry& e = block->entries[i];
  e.command = command;
  e.event = command->event;
  e.result = command->result;
  return QueueEntry(block, i, command->timeoutMs);
}

uint8_t EcatMailboxAoEGetPriority(EcatMailboxAoE* block) {
  if (block == nullptr) return ECAT_MBX_PRIORITY_IDLE;
  QueueLock held(block);
  // Entries that only await an answer count as work too, because NextUnlocked then asks the engine
  // to read.
  return block->pendingHead != ECAT_AOE_NONE ? ECAT_MBX_PRIORITY_WORK : ECAT_MBX_PRIORITY_IDLE;
}

uint32_t EcatMailboxAoEGetNextCommand(EcatMailboxAoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags) {
  if (block == nullptr || body == nullptr || length == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *length = 0;
  *flags = 0;
  uint32_t code;
  {
    QueueLock held(block);
    code = NextUnlocked(block, body, space, length, flags);
  }
  // Runs after the inner scope has released the lock; calling it inside would enter the lock
  // twice.
  RunCompletions(block);
  return code;
}

uint32_t EcatMailBoxAoEParseTelegram(EcatMailboxAoE* block, const uint8_t* packet, uint32_t length, uint16_t wkc) {
  if (block == nullptr || packet == nullptr) return ECAT_E_INVALIDPOINTER;
  // The fixed header offsets read below and the length arithmetic in Answer and Piece depend on
  // this check.
  if (length < ECAT_AOE_HEADER_SIZE) return ECAT_E_AOEHEADER;
  uint32_t code;
  {
    QueueLock held(block);
    // A request sent in one go may be answered in pieces and the other way round; the answer's own
    // command id decides.
    if (Le16(packet + 16) == ECAT_AOE_CMD_FRAGMENT) {
      code = Piece(block, packet, length, wkc);
    } else {
      const uint32_t invoke = Le32(packet + 28);
      const uint16_t i = FindSent(block, invoke & kInvokeKey);
      if (i == ECAT_AOE_NONE) {
        EcatAoESetError(block, ECAT_SEVERITY_WARNING, "Unknown packet number %d.", static_cast<int>(invoke));
        code = ECAT_E_AOEHEADER;
      } else {
        code = Answer(block, i, packet, length, wkc, false);
      }
    }
  }
  RunCompletions(block);
  return code;
}

void EcatMailboxAoEProcessTimeoutData(EcatMailboxAoE* block, uint8_t force) {
  if (block == nullptr) return;
  {
    QueueLock held(block);
    const uint32_t now = NowMs(block);
    uint16_t i = block->pendingHead;
    for (uint32_t n = 0; n < block->size && i != ECAT_AOE_NONE; ++n) {
      // Finish reuses next for the done list, so it is saved first.
      const uint16_t next = block->entries[i].next;
      const EcatMailboxAoEEntry& e = block->entries[i];
      if (force != 0 || Passed(now, e.deadlineMs)) {
        // Six numbers of up to three digits, five dots and the terminator make 24.
        char target[24];
        char source[24];
        // A wrapper's addressing is its packet's: the wrapped record may be
        // gone.
        const uint8_t* h = e.packet;
        FormatNetId(h != nullptr ? h : e.command->targetNetId, target, sizeof target);
        FormatNetId(h != nullptr ? h + 8 : e.command->sourceNetId, source, sizeof source);
        const uint16_t targetPort = h != nullptr ? Le16(h + 6) : e.command->targetPort;
        const uint16_t sourcePort = h != nullptr ? Le16(h + 14) : e.command->sourcePort;
        EcatAoESetError(block, ECAT_SEVERITY_WARNING, "Remove timeout object. Tagret: %s:%d. Sender: %s:%d", target,
                        static_cast<int>(targetPort), source, static_cast<int>(sourcePort));
        Finish(block, i, ECAT_E_CALLTIMEOUT);
      }
      i = next;
    }
  }
  RunCompletions(block);
}

void EcatMailboxAoERemoveTimeoutData(EcatMailboxAoE* block) { EcatMailboxAoEProcessTimeoutData(block, 0); }

uint32_t EcatMailBoxAoEAddInitObject(EcatMailboxAoE* block, uint32_t timeoutMs, uint16_t dataLength,
                                     const uint8_t* data, uint16_t row) {
  if (block == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (dataLength < ECAT_AOE_INIT_MIN_DATA) return ECAT_E_INVALIDARG;
  // The time-out falls back step by step: the command's own, four poll times (20 ms gives 80), the
  // master's period, and in QueueEntry the block's default.
  uint32_t timeout = timeoutMs;
  const EcatMailBox* mailbox = block->mailbox;
  if (timeout == 0 && mailbox != nullptr) timeout = 4u * mailbox->pollTimeMs;
  // As the configuration has always read it: the period in microseconds / 128.
  if (timeout == 0 && mailbox != nullptr && mailbox->master != nullptr) timeout = mailbox->master->mailboxPeriodUs / 128u;
  QueueLock held(block);
  const uint16_t i = TakeFree(block);
  if (i == ECAT_AOE_NONE) return ECAT_E_NOMEMORY;
  EcatMailboxAoEEntry& e = block->entries[i];
  // The first 16 bytes of data hold target id, target port, source id and source port in the order
  // of the packet header.
  memcpy(e.ownNetIds, data, 6);
  memcpy(e.ownNetIds + 6, data + 8, 6);
  EcatAoECommand& c = e.own;
  // These pointers lead into the entry itself, which works because the entries array is never
  // moved.
  c.targetNetId = e.ownNetIds;
  c.targetPort = Le16(data + 6);
  c.sourceNetId = e.ownNetIds + 6;
  c.sourcePort = Le16(data + 14);
  c.command = ECAT_AOE_CMD_WRITE;
  c.indexGroup = ECAT_AOE_INIT_GROUP;
  c.indexOffset = ECAT_AOE_INIT_OFFSET;
  c.writeLength = ECAT_AOE_INIT_DATA_LENGTH;
  c.data = const_cast<uint8_t*>(data + ECAT_AOE_INIT_DATA_AT);  // the record outlives the entry; only read
  c.amsError = &e.ownAmsError;
  c.adsResult = &e.ownAdsResult;
  c.result = &e.ownResult;
  e.command = &c;
  e.result = &e.ownResult;
  e.initCmd = 1;
  e.row = row;
  const uint32_t code = QueueEntry(block, i, timeout);
  if (code != ECAT_S_QUEUED) return code;
  // Counted under the lock that also covers the queueing, so no completion can lower the count
  // before it was raised.
  ++block->initPending;
  return ECAT_S_NOERROR;
}

uint8_t EcatMailBoxAoEIsInitObject(EcatMailboxAoE* block) {
  if (block == nullptr) return 0;
  QueueLock held(block);
  return block->initPending != 0 ? 1u : 0u;
}

uint32_t EcatAoESetError(EcatMailboxAoE* block, uint32_t severity, const char* format, ...) {
  if (block == nullptr || block->trace == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t code = EcatErrorSetErrorV(block->trace, severity, ECAT_LOCATION_AOE, 0, format, args);
  va_end(args);
  return code;
}

uint32_t EcatAoEPacketSize(const EcatAoECommand* command) {
  if (command == nullptr) return 0;
  const uint32_t head = RequestHead(command->command);
  // A plain read carries no data, whatever writeLength says. A write of 100 bytes takes 32 + 12 +
  // 100 = 144.
  const uint32_t data = command->command == ECAT_AOE_CMD_READ ? 0u : command->writeLength;
  return ECAT_AOE_HEADER_SIZE + head + data;
}

uint32_t EcatAoEBuildPacket(const EcatAoECommand* command, uint32_t invokeId, uint8_t* out, uint32_t space,
                            uint32_t* length) {
  if (command == nullptr || out == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t head = RequestHead(command->command);
  if (head == 0) return ECAT_E_INVALIDARG;
  const uint32_t size = EcatAoEPacketSize(command);
  if (size > space || size < head) return ECAT_E_AOEHEADER;
  WriteHeader(out, command->targetNetId, command->targetPort, command->sourceNetId, command->sourcePort,
              static_cast<uint16_t>(command->command), size - ECAT_AOE_HEADER_SIZE, invokeId);
  uint8_t* d = out + ECAT_AOE_HEADER_SIZE;
  uint32_t data = command->writeLength;
  switch (command->command) {
    case ECAT_AOE_CMD_READ:
      Put32(d, command->indexGroup);
      Put32(d + 4, command->indexOffset);
      // The read length requested is the buffer's capacity at the time the packet is built.
      Put32(d + 8, *command->readLength);
      data = 0;
      break;
    case ECAT_AOE_CMD_WRITE:
      Put32(d, command->indexGroup);
      Put32(d + 4, command->indexOffset);
      Put32(d + 8, command->writeLength);
      break;
    case ECAT_AOE_CMD_READ_WRITE:
      Put32(d, command->indexGroup);
      Put32(d + 4, command->indexOffset);
      Put32(d + 8, *command->readLength);
      Put32(d + 12, command->writeLength);
      break;
    default:  // write-control
      // Write control sends two 16-bit values, taken from the low halves of indexGroup and
      // indexOffset.
      Put16(d, static_cast<uint16_t>(command->indexGroup));
      Put16(d + 2, static_cast<uint16_t>(command->indexOffset));
      Put32(d + 4, command->writeLength);
      break;
  }
  if (data != 0) memcpy(d + head, command->data, data);
  *length = size;
  return ECAT_S_NOERROR;
}

}  // extern "C"
