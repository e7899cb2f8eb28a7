// Client reads of a slave's object-dictionary cache (see the header).
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"

#include <string.h>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// The slave's CoE block, or the code why there is none.
uint32_t CoEOf(const EcatSlave* slave, EcatMailboxCoE** block) {
  // The checks go from the outside in, because each one reads through the pointer that the one
  // before has tested. The code therefore names the first thing that is missing: the slave, its
  // mailbox or its CoE block.
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  *block = static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(slave->mailbox, ECAT_MBX_TYPE_COE));
  return *block == nullptr ? ECAT_E_COENOTSUPPORTED : ECAT_S_NOERROR;
}

// Callers run CoEOf first, so slave is not null here. A slave that belongs to no master gives a
// null lock.
EcatCriticalSection* LockOf(const EcatSlave* slave) {
  return slave->master != nullptr ? slave->master->slavesLock : nullptr;
}

// Where index sits in the list, or count.
uint16_t Find(const EcatSlaveOD* od, uint16_t index) {
  // A linear search. Its result for an absent index, count, is also the slot where Append puts
  // that index, so a caller can keep using the same position afterwards.
  uint16_t at = 0;
  while (at < od->count && od->indexes[at] != index) ++at;
  return at;
}

// Appends index with no description; both arrays grow together.
uint32_t Append(EcatSlaveOD* od, uint16_t index) {
  // count is 16 bits wide: at 65,535 one more increment would wrap it to 0 and lose the whole
  // list.
  if (od->count == UINT16_MAX) return ECAT_E_NOMEMORY;
  const size_t n = od->count + 1u;
  auto* indexes = static_cast<uint16_t*>(EcatReallocEx(od->indexes, n * sizeof(uint16_t)));
  if (indexes == nullptr) return ECAT_E_NOMEMORY;
  // Stored before the second reallocation: if that one fails, od already holds the block the first
  // one returned, and count still covers only filled slots.
  od->indexes = indexes;
  auto* descriptions =
      static_cast<EcatSlaveODObjectDesc**>(EcatReallocEx(od->descriptions, n * sizeof(EcatSlaveODObjectDesc*)));
  if (descriptions == nullptr) return ECAT_E_NOMEMORY;  // the index array is only larger than needed
  od->descriptions = descriptions;
  indexes[od->count] = index;
  descriptions[od->count] = nullptr;
  // Raised last, once both arrays have a valid value in the new slot.
  ++od->count;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatSlaveODGetIndexArr(EcatSlave* slave, EcatCoEInfoObject* request) {
  EcatMailboxCoE* block = nullptr;
  const uint32_t code = CoEOf(slave, &block);
  if (code != ECAT_S_NOERROR) return code;
  if (request == nullptr || request->od == nullptr) return ECAT_E_INVALIDARG;
  EcatMasterLockScope lock(LockOf(slave), ECAT_LOCK_RANK_SLAVES);
  // The pointer decides, not count, so a list that was loaded but holds no index still counts as
  // cached. The test and the queuing share one lock scope, so no answer can install a list between
  // them.
  if (request->od->indexes != nullptr) return ECAT_S_NOERROR;
  request->type = ECAT_COE_TYPE_INFO_LIST;
  return EcatSyncMailBoxCoEAddSdoODLoadObject(block, request);
}

uint32_t EcatSlaveODGetObjectDescription(EcatSlave* slave, EcatSlaveOD* od, EcatCoEInfoObject* request) {
  EcatMailboxCoE* block = nullptr;
  const uint32_t code = CoEOf(slave, &block);
  if (code != ECAT_S_NOERROR) return code;
  if (od == nullptr || request == nullptr || request->description == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope lock(LockOf(slave), ECAT_LOCK_RANK_SLAVES);
  // Appending to a missing list would create one with a single index, and EcatSlaveODGetIndexArr,
  // which only tests this pointer, would then take it for the slave's complete list.
  if (od->indexes == nullptr) return ECAT_E_INVALIDARG;
  // The description is made before the index is appended: a refused
  // allocation leaves the list as it was.
  const uint16_t at = Find(od, request->index);
  // Null for an index not in the list and also for a listed one that has no record yet; both need
  // a new record.
  EcatSlaveODObjectDesc* desc = at < od->count ? od->descriptions[at] : nullptr;
  EcatSlaveODObjectDesc* made = nullptr;
  if (desc == nullptr) {
    made = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
    if (made == nullptr) return ECAT_E_NOMEMORY;
    memset(made, 0, sizeof(*made));
    desc = made;
  }
  if (at == od->count) {
    // An index not in the list had no record, so made is set here and is what a failed append must
    // free. With count 3, at is 3: Append fills slot 3 and raises count to 4, which makes
    // descriptions[3] valid below.
    const uint32_t appended = Append(od, request->index);
    if (appended != ECAT_S_NOERROR) {
      EcatFreeEx(made);
      return appended;
    }
  }
  od->descriptions[at] = desc;
  *static_cast<EcatSlaveODObjectDesc**>(request->description) = desc;
  // A non-null name marks a described record. The parser sets an empty string when the answer
  // carries no name, so nameless objects are not asked for again.
  if (desc->name != nullptr) return ECAT_S_NOERROR;
  request->type = ECAT_COE_TYPE_INFO_OBJECT;
  return EcatSyncMailBoxCoEAddSdoODescriptionObject(block, request);
}

uint32_t EcatSlaveODGetObjectEntryDescription(EcatSlave* slave, EcatSlaveOD* od, EcatCoEInfoObject* request) {
  EcatMailboxCoE* block = nullptr;
  const uint32_t code = CoEOf(slave, &block);
  if (code != ECAT_S_NOERROR) return code;
  if (od == nullptr || request == nullptr || request->description == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope lock(LockOf(slave), ECAT_LOCK_RANK_SLAVES);
  if (od->count == 0) return ECAT_E_INVALIDARG;
  const uint16_t at = Find(od, request->index);
  EcatSlaveODObjectDesc* desc = at < od->count ? od->descriptions[at] : nullptr;
  // The name is tested before maxSubIndex, because a record that is still waiting for its answer
  // is all zeros and its maximum means nothing yet.
  if (desc == nullptr || desc->name == nullptr || request->subIndex > desc->maxSubIndex) return ECAT_E_INVALIDARG;
  // The entry array and the entry are both made before either is installed:
  // a refused allocation leaves the description as it was.
  const uint16_t entries = static_cast<uint16_t>(desc->maxSubIndex + 1u);
  // A maxSubIndex of 4 needs 5 slots, for subindexes 0 to 4. An array of another size no longer
  // fits the description and is replaced as a whole.
  const bool rebuild = desc->entries == nullptr || desc->entryCount != entries;
  EcatSlaveODEntryDesc** made = nullptr;
  if (rebuild) {
    made = static_cast<EcatSlaveODEntryDesc**>(EcatMallocEx(entries * sizeof(EcatSlaveODEntryDesc*)));
    if (made == nullptr) return ECAT_E_NOMEMORY;
    memset(made, 0, entries * sizeof(EcatSlaveODEntryDesc*));
  }
  // After a rebuild the new array is empty, so a record from the old one must not be reused.
  EcatSlaveODEntryDesc* entry = rebuild ? nullptr : desc->entries[request->subIndex];
  if (entry == nullptr) {
    const uint32_t created = EcatSlaveOEntryDescCreate(&entry);
    if (created != ECAT_S_NOERROR) {
      EcatFreeEx(made);
      return created;
    }
  }
  if (rebuild) {
    EcatSlaveODEntryDescriptionsDestroy(desc);
    made[request->subIndex] = entry;
    desc->entries = made;
    desc->entryCount = entries;
  } else {
    desc->entries[request->subIndex] = entry;
  }
  EcatSlaveODEntryDesc** slot = &desc->entries[request->subIndex];
  *static_cast<EcatSlaveODEntryDesc**>(request->description) = *slot;
  if ((*slot)->name != nullptr) return ECAT_S_NOERROR;
  request->type = ECAT_COE_TYPE_INFO_ENTRY;
  return EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(block, request);
}

}  // extern "C"
