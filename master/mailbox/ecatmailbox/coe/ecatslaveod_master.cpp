// The master's object-dictionary calls: cache creation, the client reads
// and the synchronous steps of complete access (see ecatslaveod_slave.h).
#include <string.h>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Null for an index at or past slaveCount and for an absent slave table, so each caller makes one
// null test and picks its own error code. It takes no lock itself.
EcatSlave* SlaveAt(const EcatMaster* master, uint16_t index) {
  return index < master->slaveCount && master->slaves != nullptr ? master->slaves[index] : nullptr;
}

// One synchronous step: issue runs under ECAT_MASTER_LOCK_EX with the
// record's result preset to "queued"; when queued, the wait is under no
// lock. The confirmation writes the result before it sets the event.
template <typename Record, typename Issue>
uint32_t Step(EcatMaster* master, Record* record, Issue issue) {
  // The preset has to come before issue: the confirmation may arrive before this thread gets to
  // the wait, and a later preset would overwrite its result.
  record->result = ECAT_S_QUEUED;
  uint32_t code = 0;
  {
    EcatMasterLockScope lock(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    code = issue();
  }
  // Any other code, success included, ends the step here without a wait on the event.
  if (code != ECAT_S_QUEUED) return code;
  // The wait sets no limit of its own. The bound has to come from the timeoutMs in the record,
  // whose expiry must also set the event.
  EcatSyncWaitEvent(record->event, ECAT_WAIT_INFINITE);
  const uint32_t result = record->result;
  // A record still marked queued after the wait was given no result, which is reported as a
  // time-out.
  return result == ECAT_S_QUEUED ? ECAT_E_CALLTIMEOUT : result;
}

// The cached description of index, or null; under the slaves lock.
EcatSlaveODObjectDesc* Described(const EcatSlaveOD* od, uint16_t index) {
  for (uint16_t i = 0; i < od->count; ++i) {
    if (od->indexes[i] != index) continue;
    EcatSlaveODObjectDesc* desc = od->descriptions[i];
    // The name marks a description as filled in. A listed index with an empty slot or a nameless
    // record gives the same null as an index that is not listed.
    return desc != nullptr && desc->name != nullptr ? desc : nullptr;
  }
  return nullptr;
}

// The master's own parameters win over the global ones; with neither present the time-out is 0.
uint32_t CompleteTimeoutMs(const EcatMaster* master) {
  const EcatIniParams* params = master->params != nullptr ? master->params : EcatGetINIParams();
  return params != nullptr ? params->coeCompleteAccessTimeoutMs : 0u;
}

// The steps of preparing, with one event for all of them.
uint32_t Prepare(EcatMaster* master, EcatSlave* slave, EcatSlaveOD* od, uint16_t index, EcatSyncEvent* event,
                 uint8_t* count) {
  // Every step of the preparation waits as long as a complete access may.
  const uint32_t timeoutMs = CompleteTimeoutMs(master);
  // One record serves the list, the object description and every entry; only index, subIndex and
  // description change between steps. It can live on this stack because Step does not return while
  // the request is still queued.
  EcatCoEInfoObject info{};
  info.slaveIndex = od->slaveIndex;
  info.od = od;
  info.event = event;
  info.timeoutMs = timeoutMs;
  bool listed = false;
  {
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    // The lock covers just this test, so two clients may both find no list and both request it.
    // That is tolerated: parsing a list again keeps the descriptions of the indexes still listed.
    listed = od->indexes != nullptr;
  }
  uint32_t code = ECAT_S_NOERROR;
  if (!listed) code = Step(master, &info, [&] { return EcatSlaveODGetIndexArr(slave, &info); });
  if (code != ECAT_S_NOERROR) return code;
  EcatSlaveODObjectDesc* desc = nullptr;
  info.index = index;
  // The object step hands back its description through this pointer. desc is needed again for the
  // layout at the end, which refuses a null one.
  info.description = &desc;
  code = Step(master, &info, [&] { return EcatSlaveODGetObjectDescription(slave, od, &info); });
  if (code != ECAT_S_NOERROR) return code;
  {
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    if (Described(od, index) == nullptr) return ECAT_E_INVALIDARG;
  }
  // Subindex 0 into two bytes: slaves answer it as one byte or as two.
  uint8_t entries[2] = {0, 0};
  uint32_t length = 0;
  EcatCoEObject upload{};
  upload.slaveIndex = od->slaveIndex;
  upload.index = index;
  upload.type = ECAT_COE_TYPE_UPLOAD;
  upload.length = &length;
  upload.data = entries;
  upload.bufferSize = sizeof(entries);
  upload.event = event;
  upload.timeoutMs = timeoutMs;
  code = Step(master, &upload, [&] { return EcatMasterAddCoEObject(master, &upload); });
  // The other steps demand exactly zero, but here a non-zero code that does not count as a failure
  // passes, and length then decides whether a count arrived.
  if (ECAT_FAILED(code)) return code;
  if (length == 0) return ECAT_E_INVALIDARG;
  // The low byte comes first, so the answers 20 and 20 00 (hex) both give 32. A count of 0 skips
  // the loop and is refused by the layout with 0x8002.
  const uint8_t n = entries[0];
  EcatSlaveODEntryDesc* entry = nullptr;
  // From here the record must point at an entry pointer instead of the object pointer, so this has
  // to change before the first entry step.
  info.description = &entry;
  // The counter is wider than the subindex: with n at 255 an 8-bit one would wrap to 0 and the
  // loop would not end.
  for (uint32_t sub = 1; sub <= n; ++sub) {
    info.subIndex = static_cast<uint8_t>(sub);
    code = Step(master, &info, [&] { return EcatSlaveODGetObjectEntryDescription(slave, od, &info); });
    if (code != ECAT_S_NOERROR) return code;
  }
  // lockEx is taken before the slaves lock. The first keeps other steps from being issued while
  // the buffers may be replaced, the second keeps out value reads and writes.
  EcatMasterLockScope lockEx(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  code = EcatSlaveODPrepareCABuffers(desc, n);
  // The caller's count is written on success alone and keeps its old value after any failure.
  if (code == ECAT_S_NOERROR) *count = n;
  return code;
}

uint32_t Transfer(EcatMaster* master, EcatSlaveOD* od, uint16_t index, uint8_t type) {
  if (master == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t length = 0;
  EcatCoEObject record{};
  record.slaveIndex = od->slaveIndex;
  record.index = index;
  // The buffers lay out subindexes from 1 upwards, so the transfer starts there and subindex 0 is
  // not part of it.
  record.subIndex = 1;
  record.type = type;
  record.length = &length;
  record.timeoutMs = CompleteTimeoutMs(master);
  {
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    const EcatSlaveODObjectDesc* desc = Described(od, index);
    uint8_t* buffer = nullptr;
    if (desc != nullptr) buffer = type == ECAT_COE_TYPE_CA_UPLOAD ? desc->upload : desc->download;
    // Null covers an object not described, not prepared, or without any data in this direction,
    // since an empty buffer is freed.
    if (buffer == nullptr) return ECAT_E_INVALIDARG;
    // The record points into the cached buffer itself, so uploaded bytes are there for the value
    // reads without a copy.
    record.data = buffer;
    if (type == ECAT_COE_TYPE_CA_UPLOAD) {
      // Two spare bytes: room for a slave that answers a little more.
      length = desc->uploadSize;
      // An upload size of 6 gives room for 8 while length stays 6. The layout's limit of 65,533
      // bytes keeps the sum within 65,535.
      record.bufferSize = desc->uploadSize + 2u;
    } else {
      length = desc->downloadSize;
    }
  }
  // Created after the checks, so the early returns above have no event to destroy.
  record.event = EcatSyncCreateEvent();
  if (record.event == nullptr) return ECAT_E_NOMEMORY;
  const uint32_t code = Step(master, &record, [&] { return EcatMasterAddCoEObject(master, &record); });
  EcatSyncDestroyEvent(record.event);
  return code;
}

// The prepared object of index, or null; under the slaves lock.
EcatSlaveODObjectDesc* Prepared(const EcatSlaveOD* od, uint16_t index) {
  EcatSlaveODObjectDesc* desc = Described(od, index);
  // One buffer is enough: a read-only object has no download buffer and still counts as prepared.
  // The value functions check the direction they need.
  return desc != nullptr && (desc->upload != nullptr || desc->download != nullptr) ? desc : nullptr;
}

}  // namespace

extern "C" {

uint32_t EcatMasterSlaveODCreate(EcatMaster* master, uint16_t slaveIndex, uint16_t listType, EcatSlaveOD** od) {
  if (master == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  EcatMasterLockScope lock(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  return EcatSlaveCreateSlaveOD(slave, slaveIndex, listType, od);
}

// The slave is found through the slaveIndex in od, so od must still be a live record on entry.
uint32_t EcatMasterSlaveODDestroy(EcatMaster* master, EcatSlaveOD* od) {
  if (master == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = SlaveAt(master, od->slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  EcatMasterLockScope lock(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  return EcatSlaveDestroySlaveOD(slave, od);
}

// Does not wait: the code goes straight back to the caller, and a queued request must stay valid
// until it is confirmed.
uint32_t EcatMasterSlaveODGetIndexes(EcatMaster* master, uint16_t slaveIndex, EcatCoEInfoObject* request) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (request == nullptr || slave == nullptr) return ECAT_E_INVALIDARG;
  // With 4 slaves, for example, an activePosition of 4 or more is refused.
  if (slave->activePosition >= master->slaveCount) return ECAT_E_INVALIDSLAVESTATE;
  return EcatSlaveODGetIndexArr(slave, request);
}

uint32_t EcatMasterSlaveODGetObjectDescription(EcatMaster* master, uint16_t slaveIndex, EcatSlaveOD* od,
                                               EcatCoEInfoObject* request) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  // The slave index is judged before these pointers, so a bad index with a null request gives
  // ECAT_E_INVALIDARG.
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveODGetObjectDescription(slave, od, request);
}

uint32_t EcatMasterSlaveODGetObjectEntryDescription(EcatMaster* master, uint16_t slaveIndex, EcatSlaveOD* od,
                                                    EcatCoEInfoObject* request) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveODGetObjectEntryDescription(slave, od, request);
}

// Blocks through every step of the preparation. It must not run on the mailbox thread, whose
// answers the waits depend on.
uint32_t EcatMasterSlaveODPrepareObjectForCA(EcatMaster* master, EcatSlaveOD* od, uint16_t index, uint8_t* count) {
  if (master == nullptr || od == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatSlave* slave = SlaveAt(master, od->slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  EcatSyncEvent* event = EcatSyncCreateEvent();
  if (event == nullptr) return ECAT_E_NOMEMORY;
  const uint32_t code = Prepare(master, slave, od, index, event, count);
  EcatSyncDestroyEvent(event);
  return code;
}

uint32_t EcatMasterSlaveODObjectCAUploadRequest(EcatMaster* master, EcatSlaveOD* od, uint16_t index) {
  return Transfer(master, od, index, ECAT_COE_TYPE_CA_UPLOAD);
}

// Sends what the value writes left in the download buffer. A new layout zeroes that buffer, so
// entries not set since then go out as zeros.
uint32_t EcatMasterSlaveODObjectCADownloadRequest(EcatMaster* master, EcatSlaveOD* od, uint16_t index) {
  return Transfer(master, od, index, ECAT_COE_TYPE_CA_DOWNLOAD);
}

// Causes no bus traffic: it reads the bytes of the last upload, or zeros when a new layout has not
// been uploaded yet.
uint32_t EcatMasterSlaveODObjectCAGetValue(EcatMaster* master, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                           uint8_t* buffer, uint32_t* length) {
  if (master == nullptr || od == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  const EcatSlaveODObjectDesc* desc = Prepared(od, index);
  if (desc == nullptr) return ECAT_E_INVALIDARG;
  if (subIndex != 0) return EcatSlaveODGetCAValue(desc, subIndex, buffer, length);
  if (*length == 0) return ECAT_E_INVALIDARG;
  // Subindex 0 has no place in the buffer, so it is answered from the laid-out count: one byte
  // holding 32 for 32 entries.
  buffer[0] = desc->caEntryCount;
  *length = 1;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterSlaveODObjectCASetValue(EcatMaster* master, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                           const uint8_t* data) {
  if (master == nullptr || od == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  EcatSlaveODObjectDesc* desc = Prepared(od, index);
  if (desc == nullptr) return ECAT_E_INVALIDARG;
  // No length is passed, so data must hold the whole value: 2 bytes for a 12-bit entry. Subindex 0
  // is refused here, and the slave sees the value only with the next download request.
  return EcatSlaveODSetCDValue(desc, subIndex, data);
}

}  // extern "C"
