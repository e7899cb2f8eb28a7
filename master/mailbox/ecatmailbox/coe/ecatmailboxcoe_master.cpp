// The master's entry to a slave's CoE block: client records and the stored
// emergencies (see ecatmailboxcoe.h).
#include <string.h>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Null covers a missing slave, a slave without a mailbox and a mailbox without a CoE block, so
// callers that need to tell these apart test them beforehand.
EcatMailboxCoE* CoEOf(const EcatSlave* slave) {
  if (slave == nullptr || slave->mailbox == nullptr) return nullptr;
  return static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(slave->mailbox, ECAT_MBX_TYPE_COE));
}

// The index is checked against the count before the table is read: with one slave, index 1 gives
// null.
EcatSlave* SlaveAt(const EcatMaster* master, uint16_t index) {
  return index < master->slaveCount && master->slaves != nullptr ? master->slaves[index] : nullptr;
}

}  // namespace

extern "C" {

uint32_t EcatMasterAddCoEObject(EcatMaster* master, EcatCoEObject* record) {
  if (master == nullptr || record == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatSlave* slave = SlaveAt(master, record->slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  EcatMailboxCoE* block = CoEOf(slave);
  if (block == nullptr) return ECAT_E_COENOTSUPPORTED;
  // One hold of the lock covers both the state check and the queuing, so a state change made under
  // this lock can't fall between them.
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  if (EcatMailboxGetState(slave->mailbox) != ECAT_MBX_STATE_READY) return ECAT_E_INVALIDSLAVESTATE;
  return EcatMailboxAddCoEObject(block, record);
}

uint32_t EcatMasterGetSlaveEmgMessagesCount(EcatMaster* master, uint16_t slaveIndex, uint16_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  const EcatMailboxCoE* block = CoEOf(slave);
  *count = 0;
  return block != nullptr ? EcatCoEEmergencyCount(block, count) : ECAT_S_NOERROR;
}

uint32_t EcatMasterGetSlaveNextEmgMessage(EcatMaster* master, uint16_t slaveIndex, uint8_t pop, uint16_t* code,
                                          uint8_t* data, uint32_t* timeStamp) {
  if (master == nullptr || code == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (timeStamp == nullptr || slave == nullptr) return ECAT_E_INVALIDARG;
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  EcatMailboxCoE* block = CoEOf(slave);
  // A slave without CoE looks the same to the caller as one whose store is empty.
  if (block == nullptr) return ECAT_S_NOMOREITEMS;
  uint64_t timeNs = 0;
  const uint32_t code2 = EcatCoEEmergencyNext(block, pop, code, data, &timeNs);
  // On any other result the time stamp is left as it was.
  if (code2 != ECAT_S_NOERROR) return code2;
  // The nanosecond time is handed out low word first: 5,000,000,000 becomes 705,032,704 and 1.
  timeStamp[0] = static_cast<uint32_t>(timeNs);
  timeStamp[1] = static_cast<uint32_t>(timeNs >> 32);
  return ECAT_S_NOERROR;
}

}  // extern "C"
