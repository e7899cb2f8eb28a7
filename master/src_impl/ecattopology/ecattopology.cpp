/* The topology line (see the header). */
#include "src_impl/ecattopology/ecattopology.h"

#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Without an object to send to, the event is dropped, yet the update still compares and stores the
// line.
void Raise(EcatMaster* master, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (master->object != nullptr) EcatEventHandlerCallSend(master->object, code, a1, a2, a3);
}

// Room for count entries in *array (capacity in *capacity); kept contents.
bool Grow(uint16_t** array, uint16_t* capacity, uint16_t count) {
  if (count <= *capacity) return true;
  // The result goes to a local first: if the allocation fails, *array and *capacity still describe
  // the old block, so the line stays usable.
  auto* grown = static_cast<uint16_t*>(EcatReallocEx(*array, sizeof(uint16_t) * count));
  if (grown == nullptr) return false;
  *array = grown;
  *capacity = count;
  return true;
}

// Step 1: the new line, every position without a configured slave.
bool PrepareNewLine(EcatTopologyLine* line, uint16_t count) {
  if (!Grow(&line->newAddresses, &line->newCapacity, count)) return false;
  // Every entry is reset because, after a swap in StoreLine, this array holds the addresses of an
  // earlier line.
  for (uint16_t i = 0; i < count; ++i) line->newAddresses[i] = ECAT_TOPOLOGY_NO_SLAVE;
  line->newCount = count;
  return true;
}

// Step 2: the line status, raised when it changed.
void UpdateLineStatus(EcatMaster* master, EcatTopologyLine* line) {
  uint32_t status = 0;
  // Only the low two bits count: 0x101 is treated as state 1. States 2 and 3 set both redundancy
  // bits below, giving 0x3.
  const uint16_t network = __atomic_load_n(&master->networkState, __ATOMIC_ACQUIRE) & 0x3u;
  if (network != 0) status |= ECAT_TOPOLOGY_REDUNDANCY_ACTIVE;
  if (network >= 2) status |= ECAT_TOPOLOGY_REDUNDANCY_BROKEN;
  if ((__atomic_load_n(&master->diagnosticBits, __ATOMIC_ACQUIRE) & ECAT_TOPOLOGY_DIAG_BIT) != 0)
    status |= ECAT_TOPOLOGY_MASTER_DIAGNOSTIC;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const EcatSlave* slave = master->slaves[i];
    if (__atomic_load_n(&slave->online, __ATOMIC_ACQUIRE) != 0) continue;
    status |= slave->hotPlugGroup != 0 ? ECAT_TOPOLOGY_HOTPLUG_MISSING : ECAT_TOPOLOGY_SLAVE_MISSING;
  }
  // A fresh or cleaned-up line has status 0, so a first update that finds nothing wrong raises no
  // status event.
  if (status == line->status) return;
  // Error bits win over warning bits: 0x10004, a mandatory and a hot-plug slave both missing, is
  // raised as an error.
  const uint32_t code = (status & 0xFFFF0000u) != 0 ? ECAT_EVENT_TOPOLOGY_STATUS_ERROR
                        : status != 0              ? ECAT_EVENT_TOPOLOGY_STATUS_WARNING
                                                   : ECAT_EVENT_TOPOLOGY_STATUS_OK;
  // Previous count in the high half, current in the low: from 3 to 2 gives 0x00030002.
  const uint32_t main = static_cast<uint32_t>(master->previousMainCount) << 16 | master->mainSideCount;
  const uint32_t redundant = static_cast<uint32_t>(master->previousRedundantCount) << 16 | master->redundantSideCount;
  Raise(master, code, main, redundant, status);
  // Kept here and not in StoreLine, so a status change is remembered even when no position
  // differs.
  line->status = status;
}

// Step 3: the configured slaves placed on the bus, and their DL status.
void FillNewDetectedSlaves(EcatMaster* master, EcatTopologyLine* line) {
  for (uint16_t p = 0; p < line->newCount; ++p) {
    const EcatScanRecord& record = master->scanRecords[p];
    // The index check guards the slaves array; a position skipped here keeps
    // ECAT_TOPOLOGY_NO_SLAVE.
    if (record.taken == 0 || record.slaveIndex >= master->slaveCount) continue;
    EcatSlave* slave = master->slaves[record.slaveIndex];
    line->newAddresses[p] = slave->fixedAddress;
    if ((record.flags & ECAT_SCAN_DL_STATUS) != 0) EcatSlaveSetDLStatus(slave, record.dlStatus);
  }
}

// Reads newAddresses, so FillNewDetectedSlaves must have run. Address 0x1002 at position 2 is sent
// as 0x10020002.
void RaiseSlave(EcatMaster* master, const EcatTopologyLine* line, uint16_t p) {
  const EcatScanRecord& record = master->scanRecords[p];
  const uint16_t address = line->newAddresses[p];
  if (address == ECAT_TOPOLOGY_NO_SLAVE) {
    Raise(master, ECAT_EVENT_TOPOLOGY_SLAVE_MISSING, p, record.vendorId, record.productCode);
  } else {
    Raise(master, ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, static_cast<uint32_t>(address) << 16 | p, record.vendorId,
          record.productCode);
  }
}

void RaiseLink(EcatMaster* master, uint16_t p, uint16_t dlStatus) {
  Raise(master, (dlStatus & 0x1u) != 0 ? ECAT_EVENT_TOPOLOGY_LINK_UP : ECAT_EVENT_TOPOLOGY_LINK_LOST, p, 0, 0);
}

// Step 4: the differences, raised; true when there was any.
bool CompareLines(EcatMaster* master, const EcatTopologyLine* line) {
  bool changed = false;
  const uint16_t last = line->count > line->newCount ? line->count : line->newCount;
  for (uint16_t p = 0; p < last; ++p) {
    // Tested before the scan record is read, since p lies beyond the scanned positions here.
    if (p >= line->newCount) {
      // Gone from the end of the line: the line status tells of it.
      changed = true;
      continue;
    }
    const uint16_t dl = master->scanRecords[p].dlStatus;
    // The stored arrays have no entry for p, so slave and link are both reported, even a link that
    // is down. On a first update every position comes this way.
    if (p >= line->count) {
      RaiseSlave(master, line, p);
      RaiseLink(master, p, dl);
      changed = true;
      continue;
    }
    if (line->addresses[p] != line->newAddresses[p]) {
      RaiseSlave(master, line, p);
      changed = true;
    }
    if (line->dlStatus[p] != dl) {
      // Only a flip of bit 0 is a link event. 0x0001 to 0x0011 raises nothing but still counts as
      // a change, so the new word gets stored.
      if (((line->dlStatus[p] ^ dl) & 0x1u) != 0) RaiseLink(master, p, dl);
      changed = true;
    }
  }
  return changed;
}

// Step 5: the new line becomes the stored one; its array moves over.
void StoreLine(EcatMaster* master, EcatTopologyLine* line) {
  // The two address arrays swap together with their capacities; the old one becomes the buffer for
  // the next build, so neither is freed or leaked.
  uint16_t* addresses = line->addresses;
  const uint16_t capacity = line->capacity;
  line->addresses = line->newAddresses;
  line->capacity = line->newCapacity;
  line->count = line->newCount;
  line->newAddresses = addresses;
  line->newCapacity = capacity;
  line->newCount = 0;
  // Copied in place, not swapped, and only after CompareLines has used the old words.
  // EcatTopologyLineUpdate has already made room for count entries.
  for (uint16_t p = 0; p < line->count; ++p) line->dlStatus[p] = master->scanRecords[p].dlStatus;
}

}  // namespace

extern "C" {

const EcatTopologyHooks kEcatTopologyLineHooks = {.create = EcatTopologyLineCreate,
                                                  .destroy = EcatTopologyLineDestroy,
                                                  .reset = EcatTopologyLineCleanup,
                                                  .update = EcatTopologyLineUpdate};

const EcatTopologyHooks* EcatMasterTopologyHooksOfBuild(void) { return &kEcatTopologyLineHooks; }

uint32_t EcatTopologyLineCreate(EcatMaster*, EcatTopologyLine** line) {
  if (line == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* created = static_cast<EcatTopologyLine*>(EcatMallocEx(sizeof(EcatTopologyLine)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  // Null arrays with zero capacities make the first Grow allocate them.
  memset(created, 0, sizeof *created);
  *line = created;
  return ECAT_S_NOERROR;
}

// The line itself stays valid: with count 0, the next update reports every scanned position as
// new.
void EcatTopologyLineCleanup(EcatTopologyLine* line) {
  if (line == nullptr) return;
  EcatFreeEx(line->addresses);
  EcatFreeEx(line->dlStatus);
  EcatFreeEx(line->newAddresses);
  memset(line, 0, sizeof *line);
}

void EcatTopologyLineDestroy(EcatTopologyLine* line) {
  if (line == nullptr) return;
  EcatTopologyLineCleanup(line);
  EcatFreeEx(line);
}

// The line status event comes before those of the positions. Addresses must be filled before
// comparing, and comparing must precede storing, which overwrites the old line.
uint32_t EcatTopologyLineUpdate(EcatMaster* master, EcatTopologyLine* line) {
  if (master == nullptr || line == nullptr) return ECAT_E_INVALIDPOINTER;
  // No scan records means an empty bus: a stored line of 3 positions then counts as changed and is
  // replaced by one of none.
  const uint16_t count = master->scanRecords != nullptr ? master->scanCount : uint16_t{0};
  // Both arrays a change may need are there before anything is raised.
  if (!PrepareNewLine(line, count) || !Grow(&line->dlStatus, &line->dlCapacity, count)) return ECAT_E_NOMEMORY;
  UpdateLineStatus(master, line);
  FillNewDetectedSlaves(master, line);
  if (CompareLines(master, line)) StoreLine(master, line);
  return ECAT_S_NOERROR;
}

}  // extern "C"
