/* Slave records: lifecycle, the configuration setters, names and identity,
 * the active position and the trace lines of a slave. */
#include "src_impl/ecatslave_impl/ecatslave.h"

#include <stdarg.h>
#include <string.h>

#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave_internal.h"

namespace {

// Codes stored per port in portPhysics; a port whose letter is neither K nor Y, or that has no
// letter, holds 0.
constexpr uint8_t kPhysicsK = 2;
constexpr uint8_t kPhysicsY = 1;

// Returns a heap copy that the caller must release with EcatFree, or null when memory runs out.
// The text must not be null, because strlen reads it at once.
char* CopyText(const char* text) {
  const size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatMalloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

// Frees what the pointer refers to and clears the pointer, so a second release of the same field
// finds null instead of a stale address.
template <class T>
void Release(T** pointer) {
  EcatFree(*pointer);
  *pointer = nullptr;
}

// What a PDO copy owns (the parser's own release is not part of the core
// builds).
void ReleasePdo(DescRxTxPdo* pdo) {
  // The null test lets a record that has a count but no entries pass through. The strings of each
  // entry go first, since they can't be reached once the array is freed.
  for (uint16_t i = 0; pdo->entries != nullptr && i < pdo->entryCount; ++i) {
    DescPdoEntry& entry = pdo->entries[i];
    Release(&entry.name);
    Release(&entry.comment);
    Release(&entry.dataTypeName);
    Release(&entry.dScale);
  }
  Release(&pdo->entries);
  Release(&pdo->excludes);
  Release(&pdo->name);
}

// Empties each PDO before freeing the array that holds them; a count of 0 goes straight to the
// free.
void ReleasePdos(DescRxTxPdo* pdos, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) ReleasePdo(&pdos[i]);
  EcatFree(pdos);
}

// Appends the PDO, taking over what it points to; false leaves desc intact.
bool AppendPdo(DescRxTxPdo** list, uint16_t* count, DescRxTxPdo* desc) {
  // The count is 16 bits wide: one more PDO after 65535 would wrap it to 0 and lose track of the
  // whole list.
  if (*count == UINT16_MAX) return false;
  auto* grown = static_cast<DescRxTxPdo*>(EcatRealloc(*list, sizeof(DescRxTxPdo) * (*count + 1u)));
  // A failed realloc leaves the old block valid, and neither list nor count has been written yet,
  // so the slave keeps its PDOs and desc still owns its own.
  if (grown == nullptr) return false;
  grown[*count] = *desc;
  *list = grown;
  ++*count;
  // The shallow copy above now shares these pointers with desc. Clearing them leaves the list as
  // the single owner, so releasing desc later can't free them twice.
  desc->name = nullptr;
  desc->excludes = nullptr;
  desc->excludeCount = 0;
  desc->entries = nullptr;
  desc->entryCount = 0;
  return true;
}

}  // namespace

extern "C" {

// ---- Lifecycle ----

EcatSlave* EcatSlaveCreate(EcatMaster* master) {
  // Builds the record in steps and returns null if any step fails. The master may be null here;
  // the slave then has no trace, and EcatSlaveSetError returns 0 for it.
  auto* slave = static_cast<EcatSlave*>(EcatMallocEx(sizeof(EcatSlave)));
  if (slave == nullptr) return nullptr;
  // Zeroing comes before the first step that can fail, because EcatSlaveDestroy reads these
  // pointers and counts even on a half-built record.
  memset(slave, 0, sizeof *slave);
  slave->master = master;
  slave->trace = master != nullptr ? &master->trace : nullptr;
  slave->alState = ECAT_STATE_INIT;
  slave->activePosition = ECAT_SLAVE_NOT_PLACED;
  slave->stateNotifier = EcatNotifierCreate();
  // Each step runs only if the ones before it succeeded, so a single test at the end covers them
  // all and the cleanup has one path.
  bool ok = slave->stateNotifier != nullptr;
  ok = ok && EcatCommandContainerCreate(ECAT_CONTAINER_OWNS, &slave->initCmds) == ECAT_S_NOERROR;
  ok = ok && EcatSlaveHooks(slave)->transition->create(slave, &slave->transitionUnit) == ECAT_S_NOERROR;
  if (!ok) {
    EcatSlaveDestroy(slave);
    return nullptr;
  }
  return slave;
}

// Releases what the slave owns, then the record itself. It also serves as the failure path of
// EcatSlaveCreate, so members may still be null. The master, the trace and the mailbox lock are
// only referenced and stay untouched.
void EcatSlaveDestroy(EcatSlave* slave) {
  if (slave == nullptr) return;
  const EcatMasterHooks* hooks = EcatSlaveHooks(slave);
  if (slave->stateNotifier != nullptr) {
    EcatNotifierRemoveAll(slave->stateNotifier);
    EcatNotifierFree(slave->stateNotifier);
  }
  hooks->transition->destroy(slave->transitionUnit);
  for (uint16_t i = 0; i < slave->odCount; ++i) hooks->mailbox->odRelease(slave->ods[i]);
  EcatFreeEx(slave->ods);
  if (slave->mailbox != nullptr) hooks->mailbox->destroy(slave->mailbox);
  if (slave->hotConnectGroup != nullptr) hooks->hotConnect->groupDestroy(slave->hotConnectGroup);
  if (slave->explicitBlock != nullptr) hooks->identification->destroyBlock(slave->explicitBlock);
  EcatCommandContainerDestroy(slave->initCmds);
  if (slave->syncManagers != nullptr) {
    // The index list of each sync manager is owned separately and has to go before the array that
    // points to it.
    for (uint32_t i = 0; i < ECAT_SLAVE_SYNC_MANAGERS; ++i) EcatFree(slave->syncManagers[i].pdoIndices);
    EcatFree(slave->syncManagers);
  }
  ReleasePdos(slave->rxPdos, slave->rxPdoCount);
  ReleasePdos(slave->txPdos, slave->txPdoCount);
  EcatFree(slave->name);
  EcatFree(slave->nameBuffer);
  EcatFree(slave->driverName);
  EcatFree(slave->driverConfigFile);
  EcatFree(slave->externalData);
  // The record came from EcatMallocEx, so it goes back through the matching EcatFreeEx, last of
  // all.
  EcatFreeEx(slave);
}

// Stores a reference only: the lock stays the caller's and must outlive its use by this slave.
void EcatSlaveCritSecInit(EcatSlave* slave, EcatCriticalSection* lock) {
  if (slave != nullptr) slave->mailboxLock = lock;
}

void EcatSlaveClean(EcatSlave* slave) {
  if (slave == nullptr) return;
  // Interface threads request states meanwhile (stored atomically there).
  __atomic_store_n(&slave->requestedState, static_cast<uint8_t>(ECAT_STATE_INIT), __ATOMIC_RELEASE);
  // Held until the function returns, so the write to dlStatus happens under the mailbox lock; the
  // atomic store above doesn't need it.
  EcatSlaveMailboxLock held(slave);
  slave->dlStatus = 0x0003u;
}

// ---- Configuration setters ----

void EcatSlaveSetParams(EcatSlave* slave, DescSlave* desc) {
  // Takes over only the fields whose bits are set in desc->flags and marks most of them in
  // slave->flags. The name is copied and stays with desc, while physics, driver, driverConfigFile
  // and externalDriverData are moved or freed, so desc no longer holds them afterwards.
  if (slave == nullptr || desc == nullptr) return;
  const uint32_t given = desc->flags;
  if ((given & DESC_SLAVE_NAME) != 0 && desc->name != nullptr) {
    char* name = CopyText(desc->name);
    // The old name is freed only once the copy exists; without memory the slave keeps its previous
    // name.
    if (name != nullptr) {
      EcatFree(slave->name);
      slave->name = name;
      slave->flags |= DESC_SLAVE_NAME;
    }
  }
  if ((given & (DESC_SLAVE_PHYS_ADDR | DESC_SLAVE_AUTOINC_ADDR)) != 0) {
    // A physical address wins when both are given; with only the auto-increment address, that
    // value also becomes the fixed address.
    slave->fixedAddress = (given & DESC_SLAVE_PHYS_ADDR) != 0 ? desc->physAddr : desc->autoIncAddr;
    slave->flags |= DESC_SLAVE_PHYS_ADDR;
  }
  if ((given & DESC_SLAVE_AUTOINC_ADDR) != 0) {
    slave->autoIncAddress = desc->autoIncAddr;
    slave->flags |= DESC_SLAVE_AUTOINC_ADDR;
  }
  // Pairs each flag with its target and value so that one loop handles all four. The description
  // holds signed values; the cast keeps the bit pattern, so -1 is stored as 0xFFFFFFFF.
  const struct {
    uint32_t bit;
    uint32_t* field;
    int32_t value;
  } identity[] = {{DESC_SLAVE_VENDOR_ID, &slave->vendorId, desc->vendorId},
                  {DESC_SLAVE_PRODUCT_CODE, &slave->productCode, desc->productCode},
                  {DESC_SLAVE_REVISION_NO, &slave->revisionNo, desc->revisionNo},
                  {DESC_SLAVE_SERIAL_NO, &slave->serialNo, desc->serialNo}};
  for (const auto& field : identity) {
    if ((given & field.bit) == 0) continue;
    *field.field = static_cast<uint32_t>(field.value);
    slave->flags |= field.bit;
  }
  slave->flags |= given & DESC_SLAVE_DC;
  if ((given & DESC_SLAVE_DC_REFCLOCK) != 0) {
    // Only exactly 1 selects the reference clock; any other value is stored as 0.
    slave->dcReferenceClock = desc->dcReferenceClock == 1 ? 1 : 0;
    slave->flags |= DESC_SLAVE_DC_REFCLOCK;
  }
  if ((given & DESC_SLAVE_DC_SHIFT_TIME) != 0) {
    slave->dcShiftTime = desc->dcShiftTime;
    slave->flags |= DESC_SLAVE_DC_SHIFT_TIME;
  }
  // Cleared on every call, even without a physics string, so ports from an earlier description
  // don't linger. "YYK" gives 1, 1, 2 and leaves the remaining ports 0; letters beyond
  // ECAT_SLAVE_PORTS are ignored.
  memset(slave->portPhysics, 0, sizeof slave->portPhysics);
  for (uint32_t port = 0; desc->physics != nullptr && port < ECAT_SLAVE_PORTS && desc->physics[port] != '\0'; ++port) {
    const char kind = desc->physics[port];
    slave->portPhysics[port] = kind == 'K' ? kPhysicsK : kind == 'Y' ? kPhysicsY : 0;
  }
  Release(&desc->physics);
  // Either flag replaces all three driver fields together, so a field missing from desc becomes
  // null rather than keeping its old value.
  if ((given & (DESC_SLAVE_DRIVER_CONFIG_FILE | DESC_SLAVE_EXTERNAL_DATA)) != 0) {
    EcatFree(slave->driverName);
    EcatFree(slave->driverConfigFile);
    EcatFree(slave->externalData);
    slave->driverName = desc->driver;
    slave->driverConfigFile = desc->driverConfigFile;
    slave->externalData = desc->externalDriverData;
    // The length follows the pointer, so a description without data can't leave a length that
    // refers to nothing.
    slave->externalDataLength = desc->externalDriverData != nullptr ? desc->externalDriverDataLength : 0;
    desc->driver = nullptr;
    desc->driverConfigFile = nullptr;
    desc->externalDriverData = nullptr;
    desc->externalDriverDataLength = 0;
  } else {
    // Neither flag is set: the slave keeps its driver data, and the strings of desc are freed here
    // because the caller gives them up in both cases.
    Release(&desc->driver);
    Release(&desc->driverConfigFile);
    Release(&desc->externalDriverData);
    desc->externalDriverDataLength = 0;
  }
  if ((given & DESC_SLAVE_HOTPLUG) != 0) {
    slave->hotPlugGroup = desc->hotPlugGroup;
    slave->segment = desc->segment;
    slave->segmentSubIndex = desc->segmentSubIndex;
    slave->flags |= DESC_SLAVE_HOTPLUG;
  }
  if ((given & DESC_SLAVE_ALIAS) != 0) {
    slave->alias = desc->alias;
    slave->flags |= DESC_SLAVE_ALIAS;
  }
  if ((given & DESC_SLAVE_IDENTIFICATION) != 0) {
    slave->identificationValue = desc->identificationValue;
    slave->identificationAdo = desc->identificationAdo;
    slave->flags |= DESC_SLAVE_IDENTIFICATION;
  }
}

void EcatSlaveSetProcessData(EcatSlave* slave, const DescProcessData* desc) {
  if (slave == nullptr || desc == nullptr) return;
  // A region needs both start and length. Comparing with the full mask rejects a description with
  // just one of them, and the earlier region then stays as it was.
  if ((desc->flags & (DESC_PD_SEND_BIT_START | DESC_PD_SEND_BIT_LENGTH)) ==
      (DESC_PD_SEND_BIT_START | DESC_PD_SEND_BIT_LENGTH)) {
    slave->outputBitStart = desc->sendBitStart;
    slave->outputBitLength = desc->sendBitLength;
    slave->flags |= ECAT_SLAVE_OUTPUT_REGION;
  }
  if ((desc->flags & (DESC_PD_RECV_BIT_START | DESC_PD_RECV_BIT_LENGTH)) ==
      (DESC_PD_RECV_BIT_START | DESC_PD_RECV_BIT_LENGTH)) {
    slave->inputBitStart = desc->recvBitStart;
    slave->inputBitLength = desc->recvBitLength;
    slave->flags |= ECAT_SLAVE_INPUT_REGION;
  }
}

uint32_t EcatSlaveAllocSyncManagers(EcatSlave* slave) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // A repeated call keeps the existing table and its settings and still reports success.
  if (slave->syncManagers != nullptr) return ECAT_S_NOERROR;
  auto* entries = static_cast<DescSyncMgrSettings*>(EcatMalloc(sizeof(DescSyncMgrSettings) * ECAT_SLAVE_SYNC_MANAGERS));
  if (entries == nullptr) return ECAT_E_NOMEMORY;
  // Zeroed entries have null pdoIndices, which EcatSlaveSetSyncManagerSettings and
  // EcatSlaveDestroy hand to EcatFree even if an entry was never set.
  memset(entries, 0, sizeof(DescSyncMgrSettings) * ECAT_SLAVE_SYNC_MANAGERS);
  slave->syncManagers = entries;
  return ECAT_S_NOERROR;
}

// Needs EcatSlaveAllocSyncManagers first. Without the table, or with an index out of range, it
// returns silently and desc keeps its index list.
void EcatSlaveSetSyncManagerSettings(EcatSlave* slave, uint32_t index, DescSyncMgrSettings* desc) {
  if (slave == nullptr || desc == nullptr || slave->syncManagers == nullptr || index >= ECAT_SLAVE_SYNC_MANAGERS)
    return;
  DescSyncMgrSettings& entry = slave->syncManagers[index];
  // Frees the list of the previous settings before the assignment overwrites its only pointer; the
  // new list then belongs to the entry, and desc is cleared.
  EcatFree(entry.pdoIndices);
  entry = *desc;
  desc->pdoIndices = nullptr;
  desc->pdoCount = 0;
}

// The result of AppendPdo isn't reported. The caller can tell from desc: after success its
// pointers are null, after a failure it still owns them.
void EcatSlaveAddRxPdo(EcatSlave* slave, DescRxTxPdo* desc) {
  if (slave != nullptr && desc != nullptr) AppendPdo(&slave->rxPdos, &slave->rxPdoCount, desc);
}

void EcatSlaveAddTxPdo(EcatSlave* slave, DescRxTxPdo* desc) {
  if (slave != nullptr && desc != nullptr) AppendPdo(&slave->txPdos, &slave->txPdoCount, desc);
}

// ---- Identity and names ----

uint32_t EcatSlaveGetName(const EcatSlave* slave, char* buffer, uint32_t* length) {
  // On input length is the buffer's size, on output the size needed including the terminator. For
  // the name "Box" that is 4: a null buffer just reports 4, and a buffer of 3 fails with
  // ECAT_E_BUFFERSIZE but still reports 4.
  if (slave == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->name == nullptr) return ECAT_E_ENTRYEMPTY;
  const size_t needed = strlen(slave->name) + 1;
  const uint32_t given = *length;
  *length = static_cast<uint32_t>(needed);
  if (buffer == nullptr) return ECAT_S_NOERROR;
  if (given < needed) return ECAT_E_BUFFERSIZE;
  memcpy(buffer, slave->name, needed);
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveGetSIIContent(const EcatSlave* slave, EcatSlaveSIIContent* content) {
  if (slave == nullptr || content == nullptr) return ECAT_E_INVALIDPOINTER;
  *content = EcatSlaveSIIContent{slave->vendorId, slave->productCode, slave->revisionNo, slave->serialNo};
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveGetConfiguredSIIContent(const EcatSlave* slave, EcatSlaveSIIContent* content) {
  // Turns the status code into a truth value: 1 when content was filled, 0 when a pointer was
  // null.
  return EcatSlaveGetSIIContent(slave, content) == ECAT_S_NOERROR ? 1u : 0u;
}

// Hands out the slave's own pointers without copying. They end with the slave, or earlier when
// EcatSlaveSetParams replaces the name or driver data, so the receiver must not free or keep them.
void EcatSlaveGetExtSlave(const EcatSlave* slave, EcatExtSlave* record) {
  if (slave == nullptr || record == nullptr) return;
  record->name = slave->name;
  record->fixedAddress = slave->fixedAddress;
  record->driverFile = slave->driverConfigFile;
  record->driverData = slave->externalData;
  record->driverDataLength = slave->externalDataLength;
}

uint32_t EcatSlaveSetError(EcatSlave* slave, uint32_t severity, uint32_t, const char* format, ...) {
  // Without a trace, or with one that has no lock, the message is dropped and 0 returned before
  // the arguments are touched.
  if (slave == nullptr || slave->trace == nullptr || slave->trace->lock == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t result =
      EcatErrorSetErrorV(slave->trace, severity, ECAT_LOCATION_SLAVE, ECAT_TRACE_NO_CLASS, format, args);
  va_end(args);
  return result;
}

// ---- Active position ----

uint32_t EcatSlaveSetActiveIndexPos(EcatSlave* slave, uint16_t position) {
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  slave->activePosition = position;
  // The commands keep the address of their last position; only a real position rewrites them.
  if (position == ECAT_SLAVE_NOT_PLACED) return ECAT_S_NOERROR;
  // Auto-increment addressing counts down from 0 at the first slave.
  const auto adp = static_cast<uint16_t>(0u - position);
  for (uint16_t i = 0; i < slave->initCmds->count; ++i) {
    EcatCommand* command = slave->initCmds->commands[i];
    if (command->kind != ECAT_CMD_KIND_INIT) continue;
    // Only these two commands address by position, so the others keep their address bytes.
    if (command->init.cmd != ECAT_CMD_APRD && command->init.cmd != ECAT_CMD_APWR) continue;
    // Low byte first: position 3 gives 0xFFFD, stored as 0xFD, 0xFF, and position 0 gives 0x0000.
    command->init.address[0] = static_cast<uint8_t>(adp);
    command->init.address[1] = static_cast<uint8_t>(adp >> 8);
    // Invalidates the cached header, which would otherwise still carry the old address.
    command->headerCached = 0;
    EcatCommandInitCleanupErrors(command);
  }
  return ECAT_S_NOERROR;
}

}  // extern "C"
