// The mailbox bridge's slot: telegrams in, answers out, slave-addressed
// messages forwarded or answered with an abort.
#include "mailbox/ecatmailbox/mbxbridge/ecatmailboxbridge.h"

#include <string.h>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Each slot holds one telegram or answer at a time in a single buffer, and its state tells which.
// A telegram enters through EcatMbxBridgeInit and Queue and waits as pending while the engine
// polls it through the ops table. The copy handed out by take does not free the slot; the returned
// write does, through EcatMbxBridgeCmdParse, or expiry does. The same parse function sorts read
// messages by station address into an answer kept here, a telegram queued in another slave's slot,
// or an abort to the sender. The entries ending in Of wrap these steps with a slot lookup and the
// lock.
constexpr uint64_t kTimeoutNs = uint64_t{ECAT_MBX_BRIDGE_TIMEOUT_MS} * 1000000u;
// The abort's CoE body is 10 bytes.
constexpr uint16_t kAbortBody = 10;

// Low byte first: bytes 01 10 give 0x1001.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Larger(uint16_t a, uint16_t b) { return a > b ? a : b; }

// Any protocol block with work keeps the mailbox: a telegram now would
// interleave with its exchange.
bool ProtocolBusy(const EcatMailBox* mailbox) {
  for (int slot = 0; slot < ECAT_MBX_BLOCKS; ++slot) {
    const EcatMailboxBlockOps* ops = EcatMailboxBlockOpsOf(mailbox, slot);
    if (ops != nullptr && mailbox->blocks[slot] != nullptr && ops->priority(mailbox->blocks[slot]) != ECAT_MBX_PRIORITY_IDLE)
      return true;
  }
  return false;
}

EcatCriticalSection* LockOf(const EcatMailBox* mailbox) {
  return mailbox->slave != nullptr ? mailbox->slave->mailboxLock : nullptr;
}

// Callers must have checked length against the buffer size and the slot for being idle; nothing is
// checked here.
void Queue(EcatMailboxBridge* b, const uint8_t* telegram, uint16_t length, uint8_t priority) {
  memcpy(b->buffer, telegram, length);
  b->length = length;
  // Only the low two bits count, so a priority of 5 is stored as 1.
  b->priority = static_cast<uint8_t>(priority & 0x03u);
  // The timeout is 5000 * 1000000 = 5,000,000,000 ns, which exceeds 32 bits; hence the widening to
  // uint64_t before the multiplication.
  b->deadlineNs = EcatMailboxNowNs(b->mailbox) + kTimeoutNs;
  b->state = ECAT_MBX_BRIDGE_PENDING;
}

// Tells two null results apart: found stays false when no slave with a mailbox has the address,
// and is true when the slave is there but its mailbox has no bridge. With duplicate addresses the
// first slave in the list wins.
EcatMailboxBridge* BridgeOfSlave(const EcatMaster* master, uint16_t fixedAddress, bool* found) {
  *found = false;
  if (master == nullptr || master->slaves == nullptr) return nullptr;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const EcatSlave* slave = master->slaves[i];
    if (slave == nullptr || slave->mailbox == nullptr || slave->fixedAddress != fixedAddress) continue;
    *found = true;
    return static_cast<EcatMailboxBridge*>(slave->mailbox->bridge);
  }
  return nullptr;
}

// Step 3: a CoE request to nowhere gets an abort back to its sender, queued
// only while the slot is idle: a waiting telegram or answer is never
// overwritten; the message is dropped instead.
void AbortBack(EcatMailboxBridge* b, const uint8_t* message, uint16_t length) {
  // Reading byte 5 relies on the caller having checked that a whole header is there. The low four
  // bits hold the type.
  if ((message[5] & 0x0Fu) != ECAT_MBX_TYPE_COE || b->state != ECAT_MBX_BRIDGE_IDLE) return;
  // The abort travels to the sender as an ordinary telegram, so its 6 + 10 = 16 bytes must fit
  // both this slot's buffer and the active SM-out.
  if (b->size < ECAT_MBX_HEADER_SIZE + kAbortBody || b->mailbox->outSize < ECAT_MBX_HEADER_SIZE + kAbortBody) return;
  uint8_t answer[ECAT_MBX_HEADER_SIZE + kAbortBody] = {};
  uint16_t body = 0;
  // The header length and the queued size are fixed at the abort's body, so any other body length
  // from the builder is discarded.
  if (EcatCoEMasterAbortAnswerBuild(message + ECAT_MBX_HEADER_SIZE,
                                    static_cast<uint16_t>(length - ECAT_MBX_HEADER_SIZE),
                                    answer + ECAT_MBX_HEADER_SIZE, &body) != ECAT_S_NOERROR ||
      body != kAbortBody)
    return;
  PutLe16(answer, body);
  answer[2] = message[2];  // the missing station stays the sender's partner
  answer[3] = message[3];
  answer[5] = ECAT_MBX_TYPE_COE;
  Queue(b, answer, sizeof answer, 0);
}

// Block table of the engine.
uint32_t OpsCreate(EcatMailBox* mailbox, void** bridge) {
  // A typed local is needed because a void** cannot be passed as EcatMailboxBridge**. It stays
  // null on failure, and so does the caller's pointer.
  EcatMailboxBridge* created = nullptr;
  const uint32_t code = EcatMbxBridgeInitiateObject(mailbox, &created);
  *bridge = created;
  return code;
}
void OpsDestroy(void* bridge) { EcatMbxBridgeFreeBuffers(static_cast<EcatMailboxBridge*>(bridge)); }
uint8_t OpsPending(void* bridge, uint8_t* priority) {
  const auto* b = static_cast<const EcatMailboxBridge*>(bridge);
  if (b->state != ECAT_MBX_BRIDGE_PENDING) return 0;
  *priority = b->priority;
  return 1;
}
uint32_t OpsTake(void* bridge, uint8_t* buffer, uint16_t space, uint16_t* length) {
  // The state stays pending after the copy. The slot is released when the write comes back, so
  // until then it accepts no new telegram.
  const auto* b = static_cast<const EcatMailboxBridge*>(bridge);
  if (b->length > space) return ECAT_E_NOMEMORY;
  memcpy(buffer, b->buffer, b->length);
  *length = b->length;
  return ECAT_S_NOERROR;
}
uint8_t OpsReceive(void* bridge, const uint8_t* message, uint16_t length, uint8_t flags, uint32_t* result) {
  return EcatMbxBridgeCmdParse(static_cast<EcatMailboxBridge*>(bridge), message, length, flags, result);
}
void OpsExpire(void* bridge, uint64_t nowNs) {
  auto* b = static_cast<EcatMailboxBridge*>(bridge);
  // The signed difference keeps the comparison right even if the clock wraps. At exactly the
  // deadline the difference is 0 and the telegram stays; one nanosecond later it is dropped.
  // Answers are not touched.
  if (b->state == ECAT_MBX_BRIDGE_PENDING && static_cast<int64_t>(nowNs - b->deadlineNs) > 0)
    b->state = ECAT_MBX_BRIDGE_IDLE;
}

const EcatMailboxBridgeOps kBridgeOps = {.create = OpsCreate,
                                         .destroy = OpsDestroy,
                                         .pending = OpsPending,
                                         .take = OpsTake,
                                         .receive = OpsReceive,
                                         .expire = OpsExpire};

// The mailbox's slot when it is this build's (tests may bring another).
EcatMailboxBridge* SlotOf(EcatMailBox* mailbox) {
  // The address of the ops table identifies who created the slot; the cast from void* below
  // depends on this match.
  if (mailbox == nullptr || mailbox->blockSet == nullptr || mailbox->blockSet->bridge != &kBridgeOps) return nullptr;
  return static_cast<EcatMailboxBridge*>(mailbox->bridge);
}

}  // namespace

extern "C" {

const EcatMailboxBridgeOps* EcatMailboxBridgeOfBuild(void) { return &kBridgeOps; }

uint32_t EcatMbxBridgeInitiateObject(EcatMailBox* mailbox, EcatMailboxBridge** bridge) {
  if (mailbox == nullptr || bridge == nullptr) return ECAT_E_INVALIDPOINTER;
  *bridge = nullptr;
  auto* b = static_cast<EcatMailboxBridge*>(EcatMallocEx(sizeof(EcatMailboxBridge)));
  if (b == nullptr) return ECAT_E_NOMEMORY;
  // Zeroing also sets the state, since ECAT_MBX_BRIDGE_IDLE is 0.
  memset(b, 0, sizeof *b);
  b->mailbox = mailbox;
  // Covers the configured and the boot sizes, so a change between them needs no new buffer. With
  // 128 and 256 configured and 512 for both boot sizes, the buffer gets 512 bytes.
  b->size = Larger(Larger(mailbox->cfgOutSize, mailbox->bootOutSize), Larger(mailbox->cfgInSize, mailbox->bootInSize));
  // At least one byte is requested, so a null result means a failed allocation even for a mailbox
  // without sizes.
  b->buffer = static_cast<uint8_t*>(EcatMallocEx(b->size > 0 ? b->size : 1u));
  if (b->buffer == nullptr) {
    EcatFreeEx(b);
    return ECAT_E_NOMEMORY;
  }
  *bridge = b;
  return ECAT_S_NOERROR;
}

void EcatMbxBridgeFreeBuffers(EcatMailboxBridge* bridge) {
  if (bridge == nullptr) return;
  // The buffer goes first because its pointer is read from the structure freed next.
  EcatFreeEx(bridge->buffer);
  EcatFreeEx(bridge);
}

uint32_t EcatMbxBridgeInit(EcatMailboxBridge* bridge, const uint8_t* telegram, uint16_t length, uint8_t priority) {
  if (bridge == nullptr || telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  // Refusing a slot that is not idle protects a waiting telegram or an unfetched answer, as both
  // use the same buffer.
  if (bridge->state != ECAT_MBX_BRIDGE_IDLE || ProtocolBusy(bridge->mailbox)) return ECAT_E_INVALIDARG;
  // The telegram goes into SM-out as it is: bounded by the active SM-out,
  // not by the buffer, and its header must tell its length (the length comes
  // from network peers).
  if (length > bridge->mailbox->outSize || length > bridge->size) return ECAT_E_NOMEMORY;
  // The minimum is tested first so that the header bytes can be read. A header length of 10 needs
  // exactly 16 bytes in all. The sum is wider than 16 bits, so 0xFFFF cannot wrap round to a small
  // length.
  if (length < ECAT_MBX_HEADER_SIZE || Le16(telegram) + ECAT_MBX_HEADER_SIZE != length) return ECAT_E_INVALIDARG;
  // A telegram with less than its type's least is no message a slave could
  // answer (it answers a mailbox error, which the engine drops as empty).
  if (Le16(telegram) < EcatMailboxLeastBody(static_cast<uint8_t>(telegram[5] & 0x0Fu))) return ECAT_E_INVALIDARG;
  Queue(bridge, telegram, length, priority);
  return ECAT_S_NOERROR;
}

uint32_t EcatMbxBridgeGetData(EcatMailboxBridge* bridge, uint16_t size, uint8_t* buffer, uint16_t* length) {
  if (bridge == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bridge->state != ECAT_MBX_BRIDGE_ANSWER) return ECAT_E_INVALIDARG;
  // A buffer that is too small leaves the answer in place, so the caller can try again with more
  // room.
  if (size < bridge->length) return ECAT_E_BUFFERSIZE;
  // Fetching does not release the slot; the caller sets it to idle afterwards, and until then the
  // answer can be fetched again.
  memcpy(buffer, bridge->buffer, bridge->length);
  *length = bridge->length;
  return ECAT_S_NOERROR;
}

uint32_t EcatMbxBridgeSetState(EcatMailboxBridge* bridge, uint8_t state) {
  if (bridge == nullptr) return ECAT_E_INVALIDPOINTER;
  if (state != ECAT_MBX_BRIDGE_IDLE && state != ECAT_MBX_BRIDGE_PENDING && state != ECAT_MBX_BRIDGE_ANSWER)
    return ECAT_E_INVALIDARG;
  // Only the state changes: buffer, length and deadline keep their values.
  bridge->state = state;
  return ECAT_S_NOERROR;
}

uint8_t EcatMbxBridgeGetState(const EcatMailboxBridge* bridge) {
  return bridge != nullptr ? bridge->state : ECAT_MBX_BRIDGE_IDLE;
}

uint8_t EcatMbxBridgeCmdParse(EcatMailboxBridge* bridge, const uint8_t* message, uint16_t length, uint8_t flags,
                              uint32_t* result) {
  // Returning 0 means not handled, and the result is left unwritten. The later exits return 1,
  // even when the message is dropped.
  if (bridge == nullptr || message == nullptr || result == nullptr) return 0;
  *result = ECAT_S_NOERROR;
  if (length < ECAT_MBX_HEADER_SIZE) return 1;
  // Step 1: the slave has the telegram.
  if ((flags & ECAT_MBX_PARSE_WRITE) != 0) {
    // The slot must be idle again before the slave's answer arrives, because an answer is stored
    // only in an idle slot.
    if (bridge->state == ECAT_MBX_BRIDGE_PENDING) bridge->state = ECAT_MBX_BRIDGE_IDLE;
    return 1;
  }
  // Step 2: the address names the station the message is for.
  const uint16_t station = Le16(message + 2);
  const EcatSlave* self = bridge->mailbox->slave;
  bool found = false;
  EcatMailboxBridge* target = BridgeOfSlave(bridge->mailbox->master, station, &found);
  // A message carrying the slave's own station is the answer for the outside party. If the slot is
  // occupied or the message is too long, it is dropped without an abort.
  if (found && target == bridge) {
    if (bridge->state == ECAT_MBX_BRIDGE_IDLE && length <= bridge->size) {
      memcpy(bridge->buffer, message, length);
      bridge->length = length;
      bridge->state = ECAT_MBX_BRIDGE_ANSWER;
    }
    return 1;
  }
  // EcatMbxBridgeInit applies the target's own checks, so a busy target or a small SM-out also
  // leads to step 3. The sender's address is written after the copy: a message from 0x1001 to
  // 0x1002 reaches 0x1002 carrying 0x1001, and a reply to that address is routed back the same
  // way.
  if (found && target != nullptr && self != nullptr &&
      EcatMbxBridgeInit(target, message, length, static_cast<uint8_t>(message[4] >> 6)) == ECAT_S_NOERROR) {
    // The receiver learns who sent it.
    PutLe16(target->buffer + 2, self->fixedAddress);
    return 1;
  }
  // Step 3.
  AbortBack(bridge, message, length);
  return 1;
}

// The master's mailbox hooks (see ecatmailbox.h), under the slaves' lock.
uint32_t EcatMailboxBridgeInitOf(EcatMailBox* mailbox, const uint8_t* telegram, uint16_t length, uint8_t priority) {
  EcatMailboxBridge* bridge = SlotOf(mailbox);
  // A null mailbox is an invalid pointer; a mailbox without this build's slot reports that the
  // bridge is not implemented.
  if (bridge == nullptr) return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
  EcatMasterLockScope held(LockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  return EcatMbxBridgeInit(bridge, telegram, length, priority);
}

uint32_t EcatMailboxBridgeGetDataOf(EcatMailBox* mailbox, uint16_t size, uint8_t* buffer, uint16_t* length) {
  EcatMailboxBridge* bridge = SlotOf(mailbox);
  if (bridge == nullptr) return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
  // Held until return, so the state check, the copy and the length belong to the same answer.
  EcatMasterLockScope held(LockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  return EcatMbxBridgeGetData(bridge, size, buffer, length);
}

uint32_t EcatMailboxBridgeSetStateOf(EcatMailBox* mailbox, uint8_t state) {
  EcatMailboxBridge* bridge = SlotOf(mailbox);
  if (bridge == nullptr) return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
  EcatMasterLockScope held(LockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  return EcatMbxBridgeSetState(bridge, state);
}

uint8_t EcatMailboxBridgeGetStateOf(EcatMailBox* mailbox) {
  EcatMailboxBridge* bridge = SlotOf(mailbox);
  // Without a slot the state reads as idle, so idle alone does not show that a telegram would be
  // accepted.
  if (bridge == nullptr) return ECAT_MBX_BRIDGE_IDLE;
  EcatMasterLockScope held(LockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  return EcatMbxBridgeGetState(bridge);
}

}  // extern "C"
