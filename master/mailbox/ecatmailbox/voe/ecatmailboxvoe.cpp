// The VoE block: write ring with copied data, message bodies, received
// messages and completions through the client's callback, time-outs.
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"

#include <stdarg.h>
#include <string.h>

#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// 64 bits wide so that a 32-bit time-out is multiplied without overflow: 5000 ms is already
// 5,000,000,000 ns.
constexpr uint64_t kNsPerMs = 1000000u;

// Steps a ring index with wrap-around. Head equal to tail means empty, so one place always stays
// free and the ring holds ECAT_VOE_RING - 1 writes.
uint8_t Next(uint8_t index) { return static_cast<uint8_t>((index + 1u) % ECAT_VOE_RING); }
bool Empty(const EcatMailboxVoE* b) { return b->head == b->tail; }

// Gives 0 for a block without mailbox or slave, so messages and traces can be built before the
// block is attached.
uint16_t FixedAddress(const EcatMailboxVoE* b) {
  return b->mailbox != nullptr && b->mailbox->slave != nullptr ? b->mailbox->slave->fixedAddress : 0u;
}

uint64_t Now(const EcatMailboxVoE* b) { return b->mailbox != nullptr ? EcatMailboxNowNs(b->mailbox) : 0u; }

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more would otherwise
  // be shifted into the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The largest data of one message through the configured SM-out.
uint16_t Capacity(const EcatMailboxVoE* b) {
  // Takes the smaller of what the mailbox can send now and what an entry can hold. The entry size
  // dates from the last init, so a mailbox configured larger since then must not let a copy run
  // past its entry.
  const uint16_t out = b->mailbox != nullptr ? b->mailbox->cfgOutSize : 0u;
  const uint16_t fits = out > ECAT_VOE_OVERHEAD ? static_cast<uint16_t>(out - ECAT_VOE_OVERHEAD) : 0u;
  return fits < b->entrySize ? fits : b->entrySize;
}

EcatCriticalSection* LockOf(const EcatMailBox* mailbox) {
  return mailbox->slave != nullptr ? mailbox->slave->mailboxLock : nullptr;
}

// ---- Block table of the engine ----

uint32_t OpsCreate(EcatMailBox* mailbox, const EcatIniParams*, void** block) {
  // The new block belongs to the caller, who gives it back through OpsDestroy. It has no store for
  // data until OpsInit has run.
  EcatMailboxVoE* created = EcatMailboxVoECreate();
  if (created == nullptr) return ECAT_E_NOMEMORY;
  EcatMailboxVoESetOwner(created, mailbox);
  *block = created;
  return ECAT_S_NOERROR;
}
void OpsDestroy(void* block) { EcatMailboxVoEDestroy(static_cast<EcatMailboxVoE*>(block)); }
uint32_t OpsInit(void* block) { return EcatMailboxVoEInit(static_cast<EcatMailboxVoE*>(block)); }
uint8_t OpsPriority(void* block) { return EcatMailboxVoEGetPriority(static_cast<EcatMailboxVoE*>(block)); }
uint32_t OpsNext(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  return EcatMailboxVoEGetNextCommand(static_cast<EcatMailboxVoE*>(block), body, space, length, flags);
}
uint32_t OpsParse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  return EcatMailBoxVoEParseTelegram(static_cast<EcatMailboxVoE*>(block), message, length, flags);
}
// The time passed in is not used; the block reads the mailbox clock itself, the same one its
// deadlines were computed from.
void OpsTimeouts(void* block, uint64_t, uint8_t force) {
  EcatMailboxVoEProcessTimeoutData(static_cast<EcatMailboxVoE*>(block), force);
}

const EcatMailboxBlockOps kVoEOps = {.create = OpsCreate,
                                     .destroy = OpsDestroy,
                                     .init = OpsInit,
                                     .priority = OpsPriority,
                                     .nextCommand = OpsNext,
                                     .parse = OpsParse,
                                     .processTimeouts = OpsTimeouts,
                                     .hasInitObjects = nullptr,
                                     .addInitCmd = nullptr,
                                     .stopTransfer = nullptr};

// The mailbox's block when it is this build's VoE block (engine tests put
// other blocks into the slot).
EcatMailboxVoE* VoEOf(EcatMailBox* mailbox) {
  // The address of the operations table serves as the type tag. Only when it matches is the
  // untyped pointer in the slot known to be a VoE block, so the cast depends on this test.
  if (mailbox == nullptr || EcatMailboxBlockOpsOf(mailbox, ECAT_MBX_BLOCK_VOE) != &kVoEOps) return nullptr;
  return static_cast<EcatMailboxVoE*>(mailbox->blocks[ECAT_MBX_BLOCK_VOE]);
}

}  // namespace

extern "C" {

const EcatMailboxBlockOps* EcatMailboxVoEBlockOfBuild(void) { return &kVoEOps; }

EcatMailboxVoE* EcatMailboxVoECreate(void) {
  // Zeroing makes head equal to tail, so the ring starts empty, and leaves the store null, which
  // makes the block refuse writes until it is initialised.
  auto* block = static_cast<EcatMailboxVoE*>(EcatMallocEx(sizeof(EcatMailboxVoE)));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizeof *block);
  return block;
}

void EcatMailboxVoEDestroy(EcatMailboxVoE* block) {
  if (block == nullptr) return;
  // Frees the copied data together with the block and calls nobody. Writes still queued are
  // reported only by a forced EcatMailboxVoEProcessTimeoutData beforehand.
  EcatFreeEx(block->store);
  EcatFreeEx(block);
}

uint32_t EcatMailboxVoESetOwner(EcatMailboxVoE* block, EcatMailBox* mailbox) {
  if (block == nullptr || mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->mailbox = mailbox;
  return ECAT_S_NOERROR;
}

// Sizes the data store from the configured SM-out, so it needs the owner set and the mailbox
// configured first. One allocation serves the whole ring.
uint32_t EcatMailboxVoEInit(EcatMailboxVoE* block) {
  if (block == nullptr || block->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->trace = block->mailbox->trace;
  const uint16_t out = block->mailbox->cfgOutSize;
  const uint16_t size = out > ECAT_VOE_OVERHEAD ? static_cast<uint16_t>(out - ECAT_VOE_OVERHEAD) : 0u;
  // An unchanged size keeps the store, so a repeated init leaves the data of queued writes as it
  // is.
  if (block->store != nullptr && block->entrySize == size) return ECAT_S_NOERROR;
  // At least one byte each, so that every entry points somewhere.
  auto* store = static_cast<uint8_t*>(EcatMallocEx(ECAT_VOE_RING * (size != 0 ? size : 1u)));
  // The old store is freed only after the new one exists; a failed allocation leaves the block as
  // it was.
  if (store == nullptr) return ECAT_E_NOMEMORY;
  EcatFreeEx(block->store);
  block->store = store;
  block->entrySize = size;
  for (uint32_t i = 0; i < ECAT_VOE_RING; ++i) block->ring[i].data = store + i * (size != 0 ? size : 1u);
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxVoESetCallBackHandler(EcatMailboxVoE* block, EcatVoECallback callback) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  block->callback = callback;
  return ECAT_S_NOERROR;
}

// Copies the data into the entry at the tail, so the caller's buffer is free again on return.
// Wrong state, bad arguments and a full ring are checked before anything is changed, so a refused
// write leaves the ring untouched.
uint32_t EcatMailBoxVoEAddWriteData(EcatMailboxVoE* block, uint32_t vendorId, uint16_t vendorType, uint32_t user,
                                    uint16_t length, const uint8_t* data, uint32_t timeoutMs) {
  if (block == nullptr || block->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatMailBox* mailbox = block->mailbox;
  if (mailbox->bootstrap != 0 || mailbox->state != ECAT_MBX_STATE_READY) return ECAT_E_INVALIDSLAVESTATE;
  // The message needs both headers besides the data.
  if (data == nullptr || block->store == nullptr || length > Capacity(block)) return ECAT_E_INVALIDARG;
  if (Next(block->tail) == block->head) return ECAT_E_NOMEMORY;
  EcatMailboxVoEEntry& e = block->ring[block->tail];
  e.timeoutMs = timeoutMs != 0 ? timeoutMs : ECAT_VOE_DEFAULT_TIMEOUT_MS;
  e.vendorId = vendorId;
  e.vendorType = vendorType;
  e.length = length;
  if (length != 0) memcpy(e.data, data, length);
  e.user = user;
  e.priority = ECAT_VOE_ENTRY_PRIORITY;
  e.sent = 0;
  // Counts from queueing, which matters for a write that is first in line. For the others
  // CompleteRemove sets a fresh deadline when they reach the head.
  e.deadlineNs = Now(block) + e.timeoutMs * kNsPerMs;
  block->tail = Next(block->tail);
  // QUEUED tells the caller that a completion will arrive through the callback; without a callback
  // nobody would report it.
  return block->callback != nullptr ? ECAT_S_QUEUED : ECAT_S_NOERROR;
}

uint8_t EcatMailboxVoEGetPriority(const EcatMailboxVoE* block) {
  return block != nullptr && !Empty(block) ? ECAT_MBX_PRIORITY_WORK : ECAT_MBX_PRIORITY_IDLE;
}

// Builds the body for the head entry: four bytes vendor id, two bytes vendor type, then the data.
// The entry stays at the head, marked as sent, until its write is confirmed or times out.
uint32_t EcatMailboxVoEGetNextCommand(EcatMailboxVoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags) {
  if (block == nullptr || body == nullptr || length == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *length = 0;
  *flags = 0;
  if (Empty(block)) return ECAT_S_NOMOREITEMS;
  EcatMailboxVoEEntry& e = block->ring[block->head];
  // The header is tested first so that the subtraction behind it cannot go below zero.
  if (space < ECAT_VOE_HEADER_SIZE || e.length > space - ECAT_VOE_HEADER_SIZE) {
    // Left at the head it would block every later write until its time-out.
    EcatMailboxVoECompleteRemove(block, ECAT_E_INVALIDARG);
    return ECAT_E_INVALIDARG;
  }
  // Low byte first: vendor id 0x12345678 goes out as 78 56 34 12.
  for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(e.vendorId >> (8 * i));
  body[4] = static_cast<uint8_t>(e.vendorType);
  body[5] = static_cast<uint8_t>(e.vendorType >> 8);
  if (e.length != 0) memcpy(body + ECAT_VOE_HEADER_SIZE, e.data, e.length);
  e.sent = 1;
  *length = static_cast<uint16_t>(e.length + ECAT_VOE_HEADER_SIZE);
  *flags = ECAT_MBX_NEXT_WRITE;
  return ECAT_S_NOERROR;
}

// Serves two events, told apart by the flags: the confirmation that our own write went out, which
// completes the head entry, and a message received from the slave, which goes to the callback.
uint32_t EcatMailBoxVoEParseTelegram(EcatMailboxVoE* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  if (block == nullptr || message == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((flags & ECAT_MBX_PARSE_WRITE) != 0) {
    // Only the write of the head sent last is ours: one that returns after
    // its entry timed out must not complete the next.
    if (!Empty(block) && block->ring[block->head].sent != 0) EcatMailboxVoECompleteRemove(block, ECAT_S_NOERROR);
    return ECAT_S_NOERROR;
  }
  // The length in the mailbox header counts the VoE header and the data. A message too short to
  // hold a mailbox header gives 0 and fails the test below.
  const uint16_t declared = length >= ECAT_MBX_HEADER_SIZE ? GetLe16(message) : 0u;
  // The declared length must exceed the VoE header, so a message without data is refused, and it
  // must fit into the bytes received. Bytes beyond it are ignored.
  if (length <= ECAT_VOE_OVERHEAD || declared <= ECAT_VOE_HEADER_SIZE ||
      declared + ECAT_MBX_HEADER_SIZE > length) {
    EcatVoESetError(block, "VoE: Wrong data size. Slave %d(fix address)", static_cast<int>(FixedAddress(block)));
    return ECAT_E_INVALIDARG;
  }
  if (block->callback == nullptr) return ECAT_S_NOERROR;
  const uint8_t* voe = message + ECAT_MBX_HEADER_SIZE;
  EcatVoEMessage record{};
  record.fixedAddress = FixedAddress(block);
  record.vendorId = GetLe32(voe);
  record.vendorType = GetLe16(voe + 4);
  record.user = 0;
  record.direction = ECAT_VOE_DIRECTION_RECEIVED;
  record.length = static_cast<uint16_t>(declared - ECAT_VOE_HEADER_SIZE);
  // Points into the received message without a copy, so the callback has to copy what it wants to
  // keep if the buffer is reused.
  record.data = voe + ECAT_VOE_HEADER_SIZE;
  // For received messages the second argument is the vendor id; for completed writes it is the
  // result code. The direction in the record tells which one applies.
  block->callback(&record, record.vendorId);
  return ECAT_S_NOERROR;
}

// Reports the head entry with its result and then removes it. Confirmations, time-outs and refused
// sends all end here, so each write is reported once.
void EcatMailboxVoECompleteRemove(EcatMailboxVoE* block, uint32_t result) {
  if (block == nullptr || Empty(block)) return;
  const EcatMailboxVoEEntry& e = block->ring[block->head];
  if (block->callback != nullptr) {
    EcatVoEMessage record{};
    record.fixedAddress = FixedAddress(block);
    record.vendorId = e.vendorId;
    record.vendorType = e.vendorType;
    record.user = e.user;
    record.direction = ECAT_VOE_DIRECTION_WRITTEN;
    record.length = e.length;
    record.data = e.data;
    // Called while the entry is still at the head, so a write queued from inside the callback
    // cannot take this place and overwrite the data being reported. For the same reason a full
    // ring is still full during the call.
    block->callback(&record, result);
  }
  block->head = Next(block->head);
  if (!Empty(block)) {
    EcatMailboxVoEEntry& next = block->ring[block->head];
    // The time spent waiting behind other writes does not count: the new head gets its full
    // time-out from now.
    next.deadlineNs = Now(block) + next.timeoutMs * kNsPerMs;
  }
}

void EcatMailboxVoERemoveTimeoutData(EcatMailboxVoE* block) {
  if (block == nullptr || Empty(block)) return;
  // The signed difference stays right even if the counter wraps. One nanosecond before the
  // deadline gives -1 and the entry stays; at the deadline itself it gives 0 and the entry is
  // removed.
  if (static_cast<int64_t>(Now(block) - block->ring[block->head].deadlineNs) < 0) return;
  EcatVoESetError(block, "Remove timeout VoE data. Slave %d(fix address)", static_cast<int>(FixedAddress(block)));
  EcatMailboxVoECompleteRemove(block, ECAT_E_CALLTIMEOUT);
}

// The normal pass removes at most one write, since the next head starts with a new deadline. The
// forced pass empties the ring whatever the deadlines say, and reports each write as timed out.
void EcatMailboxVoEProcessTimeoutData(EcatMailboxVoE* block, uint8_t force) {
  if (block == nullptr) return;
  if (force == 0) {
    EcatMailboxVoERemoveTimeoutData(block);
    return;
  }
  // At most the ring's size: each pass removes the head.
  for (uint32_t i = 0; i < ECAT_VOE_RING && !Empty(block); ++i) {
    EcatVoESetError(block, "Forced remove VoE data: Slave %d(fix address)", static_cast<int>(FixedAddress(block)));
    EcatMailboxVoECompleteRemove(block, ECAT_E_CALLTIMEOUT);
  }
}

uint32_t EcatVoESetError(EcatMailboxVoE* block, const char* format, ...) {
  // The trace is taken over from the mailbox at init, so messages before that are dropped and 0 is
  // returned.
  if (block == nullptr || block->trace == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t code = EcatErrorSetErrorV(block->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_COE, 0, format, args);
  va_end(args);
  return code;
}

// Entry point for callers that hold a mailbox and not the block. It sets the callback under the
// slave's mailbox lock, because the block's own functions take no lock.
uint32_t EcatMailboxVoESetHandlerOf(EcatMailBox* mailbox, EcatVoECallback callback) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMailboxVoE* block = VoEOf(mailbox);
  if (block == nullptr) return ECAT_E_VOENOTSUPPORTED;
  EcatMasterLockScope held(LockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  return EcatMailboxVoESetCallBackHandler(block, callback);
}

uint32_t EcatMailboxVoEAddWriteDataOf(EcatMailBox* mailbox, uint32_t vendorId, uint16_t vendorType, uint32_t user,
                                      uint16_t length, const uint8_t* data, uint32_t timeoutMs) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMailboxVoE* block = VoEOf(mailbox);
  // Covers an empty slot as well as one that holds another kind of block.
  if (block == nullptr) return ECAT_E_VOENOTSUPPORTED;
  EcatMasterLockScope held(LockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  return EcatMailBoxVoEAddWriteData(block, vendorId, vendorType, user, length, data, timeoutMs);
}

}  // extern "C"
