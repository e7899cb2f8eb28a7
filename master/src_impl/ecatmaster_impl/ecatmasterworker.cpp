/* The worker pass: link watch, bus rescan, AL-status pass, fallback state and
 * bus status. */
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"

#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "osal/ecat_osal_platform.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"

/* The worker's per-position and per-slave arrays, grown to the largest count
 * seen and kept until the worker stops. */
struct EcatWorkerData {
  // Number of entries every per-position array below has room for. Reserve raises it only after
  // all of them have grown, so a failed grow leaves the old, smaller limit in force. The send list
  // is not covered by it: BuildSendList sizes that one by the slave count.
  uint16_t positionCapacity;
  uint16_t* positions;    /* 0, 1, ... for the scan, bus positions for the AL pass */
  // Holds 0 for a position that did not answer, so that a slave dropping out shows up as a change
  // in the next comparison.
  uint16_t* dlStatus;
  uint16_t* dlPrevious;
  // Number of entries of dlPrevious that were filled by the last scan. It starts at 0, and a scan
  // reaches the comparison only with at least one slave, so the first scan never counts as
  // unchanged.
  uint16_t dlPreviousCount;
  // Raw status byte: the state in the low nibble, the error bit 0x10 above it. The scan indexes it
  // by bus position, the AL pass by index in the active list.
  uint8_t* alStatus;
  // Station addresses during a scan. ReadAlCodes borrows the array as the landing place for AL
  // status codes, so its content does not outlive the scan that read it.
  uint16_t* stationAddress;
  // ECAT_SCAN_* bits gathered while one scan runs. The AL pass reuses the array for the results of
  // its code reads, which is why each scan clears it before setting bits.
  uint32_t* flags;
  uint32_t* results;
  uint8_t* identities;    /* 16 bytes per position */
  // A packed list of positions for a partial batch: the slaves whose SII is read during a scan, or
  // the slaves reporting an error during the AL pass.
  uint16_t* siiPositions;
  uint16_t* alCodes;      /* AL status code per active slave */
  // Indexed by active slave. Set when an error appears and cleared when the error bit is gone, so
  // the acknowledge is written again on each pass in between.
  uint8_t* unacknowledged;
  // Set by a failed count to keep the next scan from taking the quick path; EndScan clears it.
  uint8_t rescanFlag;
  // Count of the last scan that passed validation, or 0 after one that failed it. The 0 makes the
  // next valid scan look like a changed bus, whatever its count.
  uint16_t lastValidCount;
  // Count of the last scan whose records were stored without error. The quick path needs the same
  // count again.
  uint16_t scannedCount;
  uint32_t unchangedScans;   /* quick scans whose DL statuses did not change */
  EcatCommand** sendList;    /* the commands of one send (not owned) */
};

namespace {

constexpr uint16_t kRegStationAddress = 0x0010u;
constexpr uint16_t kRegAlControl = 0x0120u;
constexpr uint16_t kRegAlStatusCode = 0x0134u;
constexpr uint32_t kSiiIdentityByte = 16u; // SII word 8
// Four 32-bit values in this order: vendor id, product code, revision number, serial number.
constexpr uint32_t kIdentitySize = 16u;
constexpr uint8_t kAlError = 0x10u;
constexpr uint32_t kStatisticsIntervalMs = 1000u;
constexpr const char* kAlStatusComment = "Read autorecovery slave state";
constexpr const char* kAlControlComment = "Write slave state";
constexpr const char* kInitRequestComment = "Request Init state";

const EcatIniParams* ParamsOf(const EcatMaster* master) {
  if (master->params != nullptr) return master->params;
  return EcatGetINIParams();
}

// Scheduler clock in milliseconds, cut to 32 bits. It wraps after about 49.7 days, so times must
// be compared through their difference and not by size.
uint32_t NowMs(const EcatMaster* master) {
  const EcatSendScheduler* s = master->scheduler;
  return static_cast<uint32_t>(s->clock(s->clockUser) / 1000000u);
}

void Raise(EcatMaster* master, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (master->object != nullptr) EcatEventHandlerCallSend(master->object, code, a1, a2, a3);
}

uint8_t Nibble(uint8_t state) { return static_cast<uint8_t>(state & 0x0Fu); }

// Replaces the pointer only when the reallocation succeeded, so the worker data never loses its
// array to a null result.
template <typename T>
bool Grow(T** array, uint16_t count) {
  void* grown = EcatRealloc(*array, static_cast<size_t>(count) * sizeof(T));
  if (grown == nullptr) return false;
  *array = static_cast<T*>(grown);
  return true;
}

// Creates the worker data on first use. Zero filling matters: null pointers and zero counts are
// the starting point that Reserve, BuildSendList and the quick-scan test rely on.
// EcatMasterWorkerRelease frees it.
EcatWorkerData* Data(EcatMaster* master) {
  if (master->worker == nullptr) {
    auto* w = static_cast<EcatWorkerData*>(EcatMalloc(sizeof(EcatWorkerData)));
    if (w == nullptr) return nullptr;
    memset(w, 0, sizeof(*w));
    master->worker = w;
  }
  return master->worker;
}

// Room for count entries in every array; all or nothing grows the capacity.
bool Reserve(EcatWorkerData* w, uint16_t count) {
  if (count <= w->positionCapacity) return true;
  if (!Grow(&w->positions, count) || !Grow(&w->dlStatus, count) || !Grow(&w->dlPrevious, count) ||
      !Grow(&w->alStatus, count) || !Grow(&w->stationAddress, count) || !Grow(&w->flags, count) ||
      !Grow(&w->results, count) || !Grow(&w->siiPositions, count) || !Grow(&w->alCodes, count) ||
      !Grow(&w->unacknowledged, count))
    return false;
  void* identities = EcatRealloc(w->identities, static_cast<size_t>(count) * kIdentitySize);
  if (identities == nullptr) return false;
  w->identities = static_cast<uint8_t*>(identities);
  // Clears only the new entries of the arrays that carry meaning from one pass to the next. The
  // remaining arrays are filled by a pass before it reads them, and the old entries must keep
  // their values.
  for (uint16_t i = w->positionCapacity; i < count; ++i) {
    w->dlPrevious[i] = 0;
    w->unacknowledged[i] = 0;
    w->alCodes[i] = 0;
  }
  w->positionCapacity = count;
  return true;
}

// Both callers hold the diagnostics lock around this call.
void MarkSlaveOffline(EcatSlave* slave) {
  EcatSlaveAddDiagnosticBits(slave, ECAT_SLAVE_DIAG_OFFLINE);
  EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
}

// With onlineState false, as on a lost link, only the diagnostic bits and the status flags change.
// The full offline transition passes true and updates each slave's online state as well. It takes
// the diagnostics lock itself, so callers release theirs first.
void MarkAllOffline(EcatMaster* master, bool onlineState) {
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    MarkSlaveOffline(master->slaves[i]);
    if (onlineState) EcatSlaveUpdateOnlineState(master->slaves[i], 0);
  }
  __atomic_fetch_or(&master->diagnosticBits, ECAT_MASTER_DIAG_RESULT | ECAT_MASTER_DIAG_NO_BUS, __ATOMIC_ACQ_REL);
}

// Used by the scan's two early exits after a failed register pass, before the error is returned.
void ResetDlCaches(EcatMaster* master) {
  EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  for (uint16_t i = 0; i < master->slaveCount; ++i) EcatSlaveResetDLStatus(master->slaves[i]);
}

bool Answered(uint32_t result) { return !ECAT_FAILED(result); }

// Result arrays go into the batches as "send to every slave": an entry with
// bit 0x8000 left from the last read would leave its slave out.
uint32_t* Fresh(uint32_t* results, uint16_t count) {
  memset(results, 0, static_cast<size_t>(count) * sizeof(uint32_t));
  return results;
}

// An acyclic command that owns and sends its data (length bytes of data, or
// zeros): a write's value goes in there, a read's answer comes back there.
// It expects no working counter: the caller looks at the one received.
uint32_t NewCommand(uint8_t cmd, uint16_t ado, const uint8_t* data, uint32_t length, const char* comment,
                    EcatCommand** command) {
  // Stands in for missing data, so a call with null data may ask for at most 16 bytes.
  uint8_t zeros[kIdentitySize] = {};
  DescInitCmd desc;
  // The position part of the address stays 0 here. EcatMasterReaddressCommand fills it in before a
  // per-slave command is sent; a broadcast reaches every slave whatever it holds.
  memset(&desc, 0, sizeof desc);
  desc.cmd = cmd;
  desc.address.physical.ado = ado;
  desc.data = const_cast<uint8_t*>(data != nullptr ? data : zeros);
  desc.dataLength = length;
  desc.comment = const_cast<char*>(comment);
  desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_COMMENT | DESC_INITCMD_DATA;
  return EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, command);
}

// Broadcast of 0x01 0x01 to the AL control register after a load or start
// (every slave answers it: no working counter is expected).
void WriteInitRequest(EcatMaster* master) {
  const uint8_t bytes[2] = {0x01u, 0x01u};
  EcatCommand* command = nullptr;
  if (NewCommand(ECAT_CMD_BWR, kRegAlControl, bytes, sizeof bytes, kInitRequestComment, &command) != ECAT_S_NOERROR)
    return;
  // The result is not looked at: the scan goes on and reads the slaves' states anyway. The command
  // belongs to this function and is destroyed after the send.
  EcatMasterSendFrame(master, &command, 1, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr);
  EcatCommandDestroy(command);
}

// Runs under the master's extended lock. Below the limit it returns an error, which makes the
// worker skip the rest of its pass. Past the limit it puts the master offline and returns success,
// so that the pass continues and the default inputs and the bus status still get updated.
uint32_t ScanFailed(EcatMaster* master, EcatWorkerData* w, uint32_t code, uint16_t count) {
  EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Unable to scan slaves count. 0x%x, %d", code,
                     count);
  w->rescanFlag = 1;
  // Only a successful count sets this back to 0, so once past the limit each further failure
  // repeats the offline transition.
  if (++master->scanFailures > ECAT_WORKER_SCAN_FAILURE_LIMIT) {
    EcatMasterSetOfflineState(master);
    return ECAT_S_NOERROR;
  }
  // A count that succeeded but found no slave has a success code; it is turned into
  // ECAT_E_ENTRYEMPTY so that the caller does not take it for a completed scan.
  return ECAT_FAILED(code) ? code : ECAT_E_ENTRYEMPTY;
}

// Steps 7 and 8 of the scan: AL status, SII identity, station addresses.
uint32_t Identify(EcatMaster* master, EcatWorkerData* w, uint16_t count) {
  uint32_t code = EcatSSGetSlaveStateByPosAddr(master, count, w->positions, w->alStatus, Fresh(w->results, count));
  if (ECAT_FAILED(code)) return code;
  const bool allSii = ParamsOf(master)->autoscanSii != 0;
  uint16_t siiCount = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const bool answered = Answered(w->results[i]);
    if (answered) w->flags[i] |= ECAT_SCAN_AL_STATUS;
    // Without autoscanSii the SII is read only from slaves in Init or with an unknown state. A
    // slave past Init is left out, and KeepsIdentity may later supply its identity from the
    // previous scan. The list comes out in ascending order, which the move below depends on.
    if (allSii || !answered || Nibble(w->alStatus[i]) == ECAT_STATE_INIT) w->siiPositions[siiCount++] = i;
  }
  memset(w->identities, 0, static_cast<size_t>(count) * kIdentitySize);
  if (siiCount > 0) {
    // The identities land at their read's place; move them to their position.
    for (uint16_t k = 0; k < siiCount; ++k) w->results[k] = 0;
    EcatReadEEPROMMemoryBlockFromSlaves(master, siiCount, w->siiPositions, kSiiIdentityByte, kIdentitySize,
                                        w->identities, w->results);
    // Positions ascend, so a target is never below its source, and going backwards no unmoved
    // identity is overwritten. With siiPositions {1, 3} the answers lie at places 0 and 1: first
    // place 1 moves to 3 and is cleared, then place 0 moves to 1 and is cleared. Going forwards,
    // the move from 0 to 1 would destroy the second answer.
    for (uint16_t k = siiCount; k-- > 0;) {
      const uint16_t position = w->siiPositions[k];
      uint8_t* target = w->identities + static_cast<size_t>(position) * kIdentitySize;
      if (Answered(w->results[k])) {
        memmove(target, w->identities + static_cast<size_t>(k) * kIdentitySize, kIdentitySize);
        w->flags[position] |= ECAT_SCAN_SII_IDENTITY;
      } else if (position != k) {
        memset(target, 0, kIdentitySize);
      }
      // The place left behind is cleared, or a position that was not read would show another
      // slave's identity.
      if (position != k && (w->flags[k] & ECAT_SCAN_SII_IDENTITY) == 0)
        memset(w->identities + static_cast<size_t>(k) * kIdentitySize, 0, kIdentitySize);
    }
  }
  code = EcatReadRegisterMemoryFromSlavesEx(master, count, w->positions, kRegStationAddress, 2,
                                            reinterpret_cast<uint8_t*>(w->stationAddress), ECAT_BATCH_MODE_PLAIN,
                                            Fresh(w->results, count));
  if (ECAT_FAILED(code)) return code;
  // A station address counts only when the AL status was read too and shows a state other than
  // Init. KeepsIdentity uses this bit as its proof that the slave was not exchanged.
  for (uint16_t i = 0; i < count; ++i)
    if (Answered(w->results[i]) && (w->flags[i] & ECAT_SCAN_AL_STATUS) != 0 &&
        Nibble(w->alStatus[i]) != ECAT_STATE_INIT)
      w->flags[i] |= ECAT_SCAN_ADDRESS_USABLE;
  return ECAT_S_NOERROR;
}

// Copies through memcpy because the identity buffer is a byte array with no promised alignment for
// 32-bit access.
uint32_t Load32(const uint8_t* bytes) {
  uint32_t value = 0;
  memcpy(&value, bytes, sizeof(value));
  return value;
}

// The active list as identification stores it. The cycle reads the list
// when it prepares its frames, under the cyclic queue's lock; the store
// sends nothing, so it may hold that lock.
uint32_t StoreActive(EcatMaster* master, uint8_t valid) {
  EcatMasterLockScope queue(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
  return master->hooks->identification->storeActiveSlaves(master, valid);
}

// Step 10: scan records, validation, active slaves. Under ECAT_DIAGNOSTICS.
// A slave past Init keeps its SII to itself, so a later identification
// reads no identity there. It is still the slave placed at that position
// before when it holds the station address the master gave that slave (a
// slave put in its place starts in Init and is read again): its identity stays.
// The records of the last stored scan count also when the bus went offline
// since (a few lost count frames do that): the offline state hides them
// from the diagnosis but the slaves that come back past Init with their
// addresses are the ones they describe.
bool KeepsIdentity(const EcatMaster* master, const EcatWorkerData* w, uint16_t i, uint16_t previousCount) {
  // Applies only where this scan read no identity but has a usable address. Positions beyond the
  // previous count have no earlier record to compare with.
  if (i >= previousCount || (w->flags[i] & (ECAT_SCAN_SII_IDENTITY | ECAT_SCAN_ADDRESS_USABLE)) !=
                                ECAT_SCAN_ADDRESS_USABLE)
    return false;
  // Still the previous scan's record: StoreScan asks before it overwrites entry i.
  const EcatScanRecord& before = master->scanRecords[i];
  // The record must have had an identity and an assigned slave. If it points to a slave with fixed
  // address 1003 and the register reads 1003 now, the identity is kept; with any other address the
  // position stays without one. The index check comes before the slave array is accessed.
  return (before.flags & ECAT_SCAN_SII_IDENTITY) != 0 && before.taken != 0 && before.slaveIndex < master->slaveCount &&
         master->slaves[before.slaveIndex]->fixedAddress == w->stationAddress[i];
}

uint32_t StoreScan(EcatMaster* master, EcatWorkerData* w, uint16_t count) {
  // Must be taken before the resize, since it tells which records hold an earlier scan.
  const uint16_t previousCount = master->scanCount;
  uint32_t code = EcatMasterScanResize(master, count);
  if (code != ECAT_S_NOERROR) return code;
  for (uint16_t i = 0; i < count; ++i) {
    EcatScanRecord* r = &master->scanRecords[i];
    // The kept identity goes back through the worker's buffer, so the assignments below treat it
    // like one just read. This has to happen before r->flags is written, or the record would lack
    // the identity bit and the next scan could not keep it again.
    if (KeepsIdentity(master, w, i, previousCount)) {
      w->flags[i] |= ECAT_SCAN_SII_IDENTITY;
      const uint32_t kept[4] = {r->vendorId, r->productCode, r->revisionNo, r->serialNo};
      memcpy(w->identities + static_cast<size_t>(i) * kIdentitySize, kept, kIdentitySize);
    }
    const uint8_t* id = w->identities + static_cast<size_t>(i) * kIdentitySize;
    r->flags = static_cast<uint8_t>(w->flags[i]);
    r->taken = 0;
    r->slaveIndex = ECAT_SCAN_NO_SLAVE;
    r->vendorId = Load32(id);
    r->productCode = Load32(id + 4);
    r->revisionNo = Load32(id + 8);
    r->serialNo = Load32(id + 12);
    r->alStatus = w->alStatus[i];
    r->stationAddress = w->stationAddress[i];
    r->dlStatus = w->dlStatus[i];
  }
  // Every slave starts as not placed. One that validation does not place keeps this value, and
  // EcatMasterCheckBusStatus then reports it as missing.
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    EcatSlaveSetActiveIndexPos(master->slaves[i], ECAT_SLAVE_NOT_PLACED);
  // Says that the records describe the current bus, not that the bus matches the configuration.
  // That second answer is busOnline, set at the end.
  master->scanValid = 1;
  uint16_t placed = 0;
  const bool valid = master->hooks->identification->validateActiveSlaves(master, &placed) != 0;
  if (valid) {
    // A valid bus with the same count as before leaves the prepared state and the distributed
    // clocks alone, so repeated identifications do not disturb a running bus. Going from 5 to 6
    // slaves, or coming back from an invalid scan (0), resets both.
    if (count != w->lastValidCount) {
      w->lastValidCount = count;
      __atomic_store_n(&master->preparedState, uint8_t{0}, __ATOMIC_RELEASE);
      master->hooks->dc->reset(master->dc, 4);
    }
    code = StoreActive(master, 1);
  } else {
    w->lastValidCount = 0;
    __atomic_store_n(&master->preparedState, uint8_t{0}, __ATOMIC_RELEASE);
    master->hooks->dc->reset(master->dc, 255);
    // The result is dropped on purpose of the return value: a bus that does not match is still a
    // completed scan, and code stays at success. The worker learns of the mismatch through
    // busOnline.
    StoreActive(master, 0);
  }
  // Published after the active list is stored, so a reader that sees the bus online finds the
  // matching list.
  __atomic_store_n(&master->busOnline, static_cast<uint8_t>(valid ? 1 : 0), __ATOMIC_RELEASE);
  return code;
}

// Ends a scan and sets the time of the next one. Exits of the scan that do not come through here
// leave the old due time, so the scan is due again at the next pass.
void EndScan(EcatMaster* master, EcatWorkerData* w) {
  w->rescanFlag = 0;
  __atomic_store_n(&master->rescanRequested, uint8_t{0}, __ATOMIC_RELEASE);
  const uint32_t period = __atomic_load_n(&master->rescanPeriodMs, __ATOMIC_ACQUIRE);
  __atomic_store_n(&master->nextRescanMs, NowMs(master) + period, __ATOMIC_RELEASE);
}

// ---- AL-status pass ----

uint32_t BuildSendList(EcatWorkerData* w, uint16_t count) {
  // Allocated once, with at least one entry so that null can only mean a failed allocation. It is
  // not resized later, so no send may list more commands than the count given first.
  if (w->sendList != nullptr) return ECAT_S_NOERROR;
  w->sendList = static_cast<EcatCommand**>(EcatMalloc(sizeof(EcatCommand*) * (count > 0 ? count : 1u)));
  return w->sendList != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
}

// Each array is built once with one command per configured slave and then reused. The pass indexes
// it by active slave and gives the command its bus position each time. After a failure the parts
// already built stay, and the next call completes the rest.
uint32_t BuildAlCommands(EcatMaster* master, EcatWorkerData* w) {
  if (EcatMasterBuildSlaveCommands(master, &master->alStatusReads, ECAT_CMD_APRD, ECAT_REG_AL_STATUS, 1,
                                   kAlStatusComment) != ECAT_S_NOERROR ||
      EcatMasterBuildSlaveCommands(master, &master->alControlWrites, ECAT_CMD_APWR, kRegAlControl, 1,
                                   kAlControlComment) != ECAT_S_NOERROR)
    return ECAT_E_NOMEMORY;
  return BuildSendList(w, master->slaveCount);
}

// The worker's own reads and writes go at its priority and wait; a slave
// that did not answer is the caller's to find (working counter 0).
uint32_t SendAll(EcatMaster* master, EcatCommand* const* commands, uint16_t count) {
  const uint32_t code = EcatMasterSendFrame(master, commands, count, ECAT_PRIORITY_WORKER, 1, ECAT_ADAPTER_DEFAULT,
                                            nullptr);
  return code == ECAT_E_INVALIDWKC ? ECAT_S_NOERROR : code;
}

// AL status codes (0x0134) of the slaves that answered with the error bit.
void ReadAlCodes(EcatMaster* master, EcatWorkerData* w, uint16_t count) {
  uint16_t errors = 0;
  // Packs the positions of the failing slaves together so that one batch reads just their codes.
  // With errors at active indexes 1 and 3 on positions 2 and 5, the batch asks {2, 5} and the
  // answers come back at places 0 and 1.
  for (uint16_t i = 0; i < count; ++i) {
    w->alCodes[i] = 0;
    if (Answered(w->results[i]) && (w->alStatus[i] & kAlError) != 0) w->siiPositions[errors++] = w->positions[i];
  }
  if (errors == 0) return;
  uint32_t* codeResults = w->flags;  // free until the next scan
  for (uint16_t k = 0; k < errors; ++k) codeResults[k] = 0;
  EcatReadRegisterMemoryFromSlavesEx(master, errors, w->siiPositions, kRegAlStatusCode, 2,
                                     reinterpret_cast<uint8_t*>(w->stationAddress), ECAT_BATCH_MODE_PLAIN, codeResults);
  // Hands the packed answers back: k advances only for slaves meeting the same condition as in the
  // packing loop. In the example above place 0 goes to index 1 and place 1 to index 3. If the two
  // conditions differed, codes would reach the wrong slaves.
  uint16_t k = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (Answered(w->results[i]) && (w->alStatus[i] & kAlError) != 0) w->alCodes[i] = w->stationAddress[k++];
}

// Step 4 for every slave; true when one reports an error. A slave whose
// read got no answer keeps what it had (state and error) and is offline
// until it answers again.
bool TakeStates(EcatMaster* master, EcatWorkerData* w, uint16_t count) {
  bool anyError = false;
  for (uint16_t i = 0; i < count; ++i) {
    EcatSlave* slave = master->activeSlaves[i];
    if (!Answered(w->results[i])) {
      EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
      MarkSlaveOffline(slave);
      continue;
    }
    // An answer ends the absence that an earlier unanswered read had recorded.
    EcatSlaveUnsetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
    const uint8_t status = w->alStatus[i];
    // Read before the new state is set, because the events below are raised on the change of the
    // error bit and not on its presence.
    const uint8_t before = __atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE);
    EcatSlaveSetState(slave, status);
    // A change from 0x02 to 0x12 with code 0x0011 raises the event with 0x00120011: the status in
    // the upper half, the code in the lower. A slave that stays at 0x12 raises nothing more, and
    // the return to 0x02 raises the cleared event with 0x00020000.
    if ((status & kAlError) != 0 && (before & kAlError) == 0) {
      Raise(master, ECAT_EVENT_SLAVE_AL_ERROR, slave->fixedAddress,
            static_cast<uint32_t>(w->alCodes[i]) | static_cast<uint32_t>(status) << 16, 0);
      w->unacknowledged[i] = 1;
    } else if ((status & kAlError) == 0 && (before & kAlError) != 0) {
      Raise(master, ECAT_EVENT_SLAVE_AL_ERROR_CLEARED, slave->fixedAddress, static_cast<uint32_t>(status) << 16, 0);
      w->unacknowledged[i] = 0;
    }
    if ((status & kAlError) != 0) anyError = true;
  }
  return anyError;
}

// Step 5: the acknowledge writes of the unacknowledged errors, together.
void Acknowledge(EcatMaster* master, EcatWorkerData* w, uint16_t count) {
  uint16_t acks = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (!Answered(w->results[i]) || (w->alStatus[i] & kAlError) == 0 || w->unacknowledged[i] == 0) continue;
    EcatCommand* write = master->alControlWrites[i];
    EcatMasterReaddressCommand(write, w->positions[i]);
    // Asks for the state the slave is already in, with bit 0x10 set as the acknowledge. A slave
    // reporting 0x14 gets 0x14 written. Its upper three bits are sent back as received.
    write->init.data[0] = static_cast<uint8_t>(Nibble(w->alStatus[i]) | kAlError | (w->alStatus[i] & 0xE0u));
    // Reuses the list of the status reads. These have finished and their answers were copied to
    // alStatus, so the entries may be overwritten.
    w->sendList[acks++] = write;
  }
  if (acks > 0) SendAll(master, w->sendList, acks);
}

// Step 7: a slave's external gateway runs while the slave is above
// Pre-Operational.
void RunGateways(EcatMaster* master) {
  if (master->object == nullptr || master->extSlaves == nullptr) return;
  // Gateway entry i belongs to configured slave i, so the walk stops at the shorter of the two
  // arrays.
  for (uint32_t i = 0; i < master->extSlaveCount && i < master->slaveCount; ++i) {
    EcatExtSlave& ext = master->extSlaves[i];
    if (ext.gateway == nullptr || ext.name == nullptr) continue;
    const uint8_t state = Nibble(__atomic_load_n(&master->slaves[i]->alState, __ATOMIC_ACQUIRE));
    const bool above = EcatMasterCompareStates(state, ECAT_STATE_PREOP) > 0;
    // The running mark changes only when the call succeeded, so a failed start or stop is tried
    // again on the next pass.
    if (!above && ext.running != 0) {
      if (EcatMasterStopExternalGateway(master, i) == ECAT_S_NOERROR)
        ext.running = 0;
    } else if (above && ext.running == 0) {
      if (!ECAT_FAILED(EcatMasterStartExternalGateway(master, i)))
        ext.running = 1;
    }
  }
}

// ---- Pass steps ----

// Step 2, once a second: the driver's counters, the rates, the CPU load.
void UpdateStatistics(EcatMaster* master) {
  const uint32_t now = NowMs(master);
  // The unsigned difference stays right across a wrap of the millisecond counter. The interval
  // test after it also keeps elapsed from being 0 in the divisions below.
  const uint32_t elapsed = now - __atomic_load_n(&master->statisticsTimeMs, __ATOMIC_ACQUIRE);
  if (elapsed < kStatisticsIntervalMs) return;
  const tagEcatDriver* driver = __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE);
  tagEcatDriverStatistics fresh;
  memset(&fresh, 0, sizeof fresh);
  // The driver is asked before the diagnostics lock is taken, so a slow driver does not hold up
  // readers of the statistics.
  const bool fetched = driver != nullptr && driver->GetStatistics != nullptr &&
                       driver->GetStatistics(driver->UserData, &fresh) == ECAT_S_NOERROR;
  const uint32_t load = EcatOSALMasterGetCpuLoad();
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  const tagEcatDriverStatistics& old = master->driverStatistics;
  // Without fresh counters the byte rate becomes 0, while the last driver counters stay as the
  // base for the next comparison.
  if (!fetched) {
    master->bytesPerSecond = 0;
  } else {
    // A counter that went backwards (the driver's reset) leaves the rate.
    if (fresh.bytesSent >= old.bytesSent)
      master->bytesPerSecond = static_cast<uint32_t>(uint64_t{fresh.bytesSent - old.bytesSent} * 1000u / elapsed);
    // 500 more frames in 1250 ms give 500 * 1000 / 1250 = 400 per second; the product is 64 bits
    // wide so that it cannot overflow. An old counter of 0 gives no base to measure from, and the
    // rate stays 0.
    uint32_t framesPerSecond = 0;
    if (old.framesSent != 0 && fresh.framesSent >= old.framesSent)
      framesPerSecond = static_cast<uint32_t>(uint64_t{fresh.framesSent - old.framesSent} * 1000u / elapsed);
    master->driverStatistics = fresh;
    // The frame rate travels in this field of the driver's record. It must be set after the whole
    // record was copied, or the copy would overwrite it.
    master->driverStatistics.reserved0 = framesPerSecond;
  }
  master->cpuLoad = load;
  __atomic_store_n(&master->statisticsTimeMs, now, __ATOMIC_RELEASE);
}

// A thread's measured periods in microseconds.
struct Periods {
  uint32_t average;
  uint32_t difference; // from the nominal period, two's complement
  uint32_t shortest;
  uint32_t longest;
};

// The measured values are divided by 1000 to get microseconds; the nominal period is already in
// that unit. An average of 998 against a period of 1000 gives a difference of 0xFFFFFFFE, to be
// read as -2. The fields are loaded one by one, so they need not come from the same moment.
Periods PeriodsOf(const EcatMasterThread& thread) {
  const uint32_t average = static_cast<uint32_t>(__atomic_load_n(&thread.jitterAverage, __ATOMIC_RELAXED) / 1000u);
  return {average, average - __atomic_load_n(&thread.period, __ATOMIC_ACQUIRE),
          static_cast<uint32_t>(__atomic_load_n(&thread.jitterShortest, __ATOMIC_RELAXED) / 1000u),
          static_cast<uint32_t>(__atomic_load_n(&thread.jitterLongest, __ATOMIC_RELAXED) / 1000u)};
}

// Step 3e: default inputs of every cyclic command below Safe-Operational,
// above it of those whose owner is offline (at once: their lost-answer
// count goes to the limit first).
void ApplyDefaultInputs(EcatMaster* master) {
  const uint8_t state = Nibble(__atomic_load_n(&master->state, __ATOMIC_ACQUIRE));
  // In these states every cyclic command gets its defaults. In the others a command whose owner is
  // online is skipped and keeps its received inputs.
  const bool all = state == ECAT_STATE_INIT || state == ECAT_STATE_PREOP || state == ECAT_STATE_BOOT;
  // The cycle's answers count the commands' errors and write the inputs under
  // the cyclic queue's lock; a short walk under it delays no cycle by much.
  EcatMasterLockScope queue(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const EcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    const EcatCommandContainer* container = frame->container;
    for (uint16_t i = 0; i < container->count; ++i) {
      EcatCommand* command = container->commands[i];
      if (command == nullptr || command->kind != ECAT_CMD_KIND_CYCLIC) continue;
      if (!all) {
        if (EcatCyclicCommandOwnerOnline(master, command) != 0) continue;
        __atomic_store_n(&command->lostCount, command->cyclic.maxErrors, __ATOMIC_RELAXED);
      }
      EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 0);
    }
  }
}

// The fallback state holds while the bus does not match; the client's
// request is kept for the bus's return.
void HoldFallback(EcatMaster* master, uint8_t fallback) {
  // Only the first pass in fallback saves the request. Later passes would find the fallback state
  // itself in requestedState and lose what the client wanted. The saved value is stored before the
  // flag, so whoever sees the flag finds the request.
  if (__atomic_load_n(&master->fallbackActive, __ATOMIC_ACQUIRE) == 0) {
    __atomic_store_n(&master->fallbackRequest, __atomic_load_n(&master->requestedState, __ATOMIC_ACQUIRE),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&master->fallbackActive, uint8_t{1}, __ATOMIC_RELEASE);
  }
  // Applied on every call, so a request made in the meantime does not lift the fallback while the
  // bus still does not match.
  EcatMasterApplyRequestState(master, fallback);
}

void RestoreRequest(EcatMaster* master) {
  // The exchange clears the flag and tests it in one step, so one fallback is undone only once and
  // calls without a fallback change nothing.
  if (__atomic_exchange_n(&master->fallbackActive, uint8_t{0}, __ATOMIC_ACQ_REL) == 0) return;
  const uint8_t request = __atomic_load_n(&master->fallbackRequest, __ATOMIC_ACQUIRE);
  // A saved value of 0 means there was no request to go back to.
  if (request != 0) EcatMasterApplyRequestState(master, request);
}

}  // namespace

extern "C" {

// Each slave adds 1 to the position field as the frame passes, and the one that sees 0 is
// addressed. Position 3 therefore needs 0xFFFD, stored low byte first as FD FF.
void EcatMasterReaddressCommand(EcatCommand* command, uint16_t position) {
  // Auto-increment addressing counts down from 0 at the first slave.
  const uint16_t adp = static_cast<uint16_t>(0u - position);
  command->init.address[0] = static_cast<uint8_t>(adp);
  command->init.address[1] = static_cast<uint8_t>(adp >> 8);
  // The old counter must go: a 1 left from the previous pass would make a silent slave look as if
  // it had answered. The cached header is dropped as well because it still carries the former
  // address.
  command->init.receivedWkc = 0;
  command->headerCached = 0;
}

uint32_t EcatMasterBuildSlaveCommands(EcatMaster* master, EcatCommand*** array, uint8_t cmd, uint16_t ado,
                                      uint32_t length, const char* comment) {
  // An existing array is taken as it is; its command, register and length are not compared with
  // the arguments. Each array pointer must therefore be used for one kind of command only.
  if (*array != nullptr) return ECAT_S_NOERROR;
  const uint16_t count = master->slaveCount;
  auto* commands = static_cast<EcatCommand**>(EcatMallocEx(sizeof(EcatCommand*) * (count > 0 ? count : 1u)));
  if (commands == nullptr) return ECAT_E_NOMEMORY;
  for (uint16_t i = 0; i < count; ++i) {
    // All or nothing: a failure at index 3 destroys commands 2, 1 and 0 and frees the array. The
    // caller's pointer is set only after the loop, so a later call can start over.
    if (NewCommand(cmd, ado, nullptr, length, comment, &commands[i]) != ECAT_S_NOERROR) {
      while (i-- > 0) EcatCommandDestroy(commands[i]);
      EcatFreeEx(commands);
      return ECAT_E_NOMEMORY;
    }
  }
  *array = commands;
  return ECAT_S_NOERROR;
}


// A period of 0 turns the scan off, and with it the part of the worker pass that depends on a
// completed scan. Any other value puts the next scan one full period from now.
uint32_t EcatMasterSetRescanTimeout(EcatMaster* master, uint32_t ms) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Read by the worker's scan: atomic.
  __atomic_store_n(&master->rescanPeriodMs, ms, __ATOMIC_RELEASE);
  __atomic_store_n(&master->nextRescanMs, NowMs(master) + ms, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

// Does not bring the scan forward. It makes the next due scan identify all slaves even if count
// and DL statuses did not change.
uint32_t EcatMasterRescanRequest(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  __atomic_store_n(&master->rescanRequested, uint8_t{1}, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

// Stores all counts before raising events, so a handler that asks for the counts gets the new
// ones. Each side raises its own event, and only when its count changed.
void EcatMasterSetCurrentSlaveCount(EcatMaster* master, uint16_t mainCount, uint16_t redundantCount) {
  const uint16_t oldMain = master->mainSideCount;
  const uint16_t oldRedundant = master->redundantSideCount;
  __atomic_store_n(&master->mainSideCount, mainCount, __ATOMIC_RELEASE);
  __atomic_store_n(&master->redundantSideCount, redundantCount, __ATOMIC_RELEASE);
  __atomic_store_n(&master->previousMainCount, mainCount, __ATOMIC_RELAXED);
  __atomic_store_n(&master->previousRedundantCount, redundantCount, __ATOMIC_RELAXED);
  if (oldMain != mainCount) Raise(master, ECAT_EVENT_SLAVE_COUNT, oldMain, mainCount, 0);
  if (oldRedundant != redundantCount) Raise(master, ECAT_EVENT_SLAVE_COUNT_REDUNDANT, oldRedundant, redundantCount, 0);
}

void EcatMasterSetOfflineState(EcatMaster* master) {
  // Cleared first, so that other threads stop seeing an online bus before the slaves are marked
  // one after the other.
  __atomic_store_n(&master->busOnline, uint8_t{0}, __ATOMIC_RELEASE);
  {
    // The lock is held in a block of its own because MarkAllOffline takes it again below. The scan
    // records themselves are kept; KeepsIdentity needs them when the slaves come back.
    EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
    master->scanValid = 0;
  }
  __atomic_store_n(&master->preparedState, uint8_t{0}, __ATOMIC_RELEASE);
  MarkAllOffline(master, true);
  __atomic_store_n(&master->busPresent, uint8_t{0}, __ATOMIC_RELEASE);
  EcatMasterSetCurrentSlaveCount(master, 0, 0);
  master->hooks->dc->reset(master->dc, 255);
}

// Returns 0 only when the driver reports the link as down. A missing driver or a driver without a
// link query counts as linked, so the scan gets to decide.
uint32_t EcatMasterUpdateLinkState(EcatMaster* master) {
  const tagEcatDriver* driver = __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE);
  if (driver == nullptr || driver->GetLinkState == nullptr) return 1;
  uint8_t up = 1;
  // A link query that fails counts as linked.
  if (driver->GetLinkState(driver->UserData, &up) != ECAT_S_NOERROR || up != 0) return 1;
  // Only marks the slaves. The scan results and the online flag stay, since the worker skips its
  // scan while the link is down.
  MarkAllOffline(master, false);
  return 0;
}

uint32_t EcatMasterScanActiveSlaves(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->slaveCount == 0) return ECAT_E_ENTRYEMPTY;
  const uint32_t now = NowMs(master);
  // The signed difference keeps the order right across the wrap: with the next scan at 0x00000010
  // and now at 0xFFFFFFF0 it is -32, so the scan is not due yet. ECAT_E_INVALIDTIME is the normal
  // answer between two scans.
  if (__atomic_load_n(&master->rescanPeriodMs, __ATOMIC_ACQUIRE) == 0 ||
      static_cast<int32_t>(now - __atomic_load_n(&master->nextRescanMs, __ATOMIC_ACQUIRE)) < 0)
    return ECAT_E_INVALIDTIME;
  EcatWorkerData* w = Data(master);
  if (w == nullptr) return ECAT_E_NOMEMORY;

  uint16_t total = 0;
  uint16_t mainCount = 0;
  uint16_t redundantCount = 0;
  // Frames go out without the extended lock. It is taken afterwards, just to store the result.
  uint32_t code = EcatSSScanSlaveCount(master, &total, &mainCount, &redundantCount);
  bool quickAllowed = false;
  {
    EcatMasterLockScope ex(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    if (ECAT_FAILED(code) || total == 0) return ScanFailed(master, w, code, total);
    __atomic_store_n(&master->busPresent, uint8_t{1}, __ATOMIC_RELEASE);
    __atomic_fetch_and(&master->diagnosticBits, ~ECAT_MASTER_DIAG_NO_BUS, __ATOMIC_ACQ_REL);
    EcatMasterSetCurrentSlaveCount(master, mainCount, redundantCount);
    master->scanFailures = 0;
    // The quick path needs the count of the last stored scan, no failed count since, no pending
    // rescan request and a bus that matched. It is decided here under the lock and used after the
    // DL statuses are read.
    quickAllowed = total == w->scannedCount && w->rescanFlag == 0 &&
                   __atomic_load_n(&master->rescanRequested, __ATOMIC_ACQUIRE) == 0 &&
                   __atomic_load_n(&master->busOnline, __ATOMIC_ACQUIRE) != 0;
  }
  if (!Reserve(w, total)) return ECAT_E_NOMEMORY;
  // Done once after a load or start, ahead of the state and identity reads. The flag is cleared
  // whether or not the write got through.
  if (master->postInitFlag != 0) {
    WriteInitRequest(master);
    master->postInitFlag = 0;
  }
  for (uint16_t i = 0; i < total; ++i) {
    w->positions[i] = i;
    w->flags[i] = 0;
  }
  // Results are cleared before each batch because a mark left from an earlier read would leave its
  // slave out.
  code = EcatSSGetDLStatus(master, total, w->positions, w->dlStatus, Fresh(w->results, total));
  if (ECAT_FAILED(code)) {
    ResetDlCaches(master);
    return code;
  }
  for (uint16_t i = 0; i < total; ++i) {
    if (Answered(w->results[i]))
      w->flags[i] |= ECAT_SCAN_DL_STATUS;
    else
      w->dlStatus[i] = 0;
  }
  // The counts must agree before the bytes are compared, since dlPrevious is only filled up to its
  // own count. A changed DL status reveals a moved cable or an exchanged slave even when the
  // number of slaves stays the same.
  const bool unchanged =
      w->dlPreviousCount == total && memcmp(w->dlPrevious, w->dlStatus, static_cast<size_t>(total) * 2u) == 0;
  memcpy(w->dlPrevious, w->dlStatus, static_cast<size_t>(total) * 2u);
  w->dlPreviousCount = total;
  // The counter advances only when the other two conditions hold. Whenever it reaches a multiple
  // of ECAT_WORKER_FORCED_IDENTIFICATION the scan goes through the full identification after all,
  // so a change that left count and DL statuses alike is still found.
  if (unchanged && quickAllowed && ++w->unchangedScans % ECAT_WORKER_FORCED_IDENTIFICATION != 0) {
    EndScan(master, w);
    return ECAT_S_NOERROR;
  }

  code = Identify(master, w, total);
  if (ECAT_FAILED(code)) {
    ResetDlCaches(master);
    return code;
  }
  uint16_t again = 0;
  // Identification takes several batches. A different count now means the values read may belong
  // to different slaves, so nothing is stored and the previous records stay in use for this pass.
  code = EcatSSScanSlaveCount(master, &again, nullptr, nullptr);
  if (ECAT_FAILED(code) || again != total) return ECAT_S_NOERROR; // the bus moved: the next pass scans anew
  {
    // Both locks are held across the whole store, so readers do not meet half-written records.
    // StoreActive takes the cyclic queue's lock inside them; code that needs several of these must
    // take them in this order.
    EcatMasterLockScope ex(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
    code = StoreScan(master, w, total);
  }
  // After a failed store the old count stays, so a bus of a new size is not taken for one that was
  // already identified.
  if (code == ECAT_S_NOERROR) w->scannedCount = total;
  EndScan(master, w);
  return code;
}

// One index runs through everything here: entry i of the active list, of the read and write
// commands, and of the worker's arrays belongs to the same slave. The return value comes from the
// state machine's hook and not from the status reads.
uint32_t EcatMasterDoAutoRecoveryState(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t count = master->activeSlaveCount;
  if (count == 0) return ECAT_S_NOERROR;
  EcatWorkerData* w = Data(master);
  if (w == nullptr || !Reserve(w, count) || BuildAlCommands(master, w) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  const uint8_t masterState = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE);
  for (uint16_t i = 0; i < count; ++i) {
    w->positions[i] = master->activeSlaves[i]->activePosition;
    EcatCommand* read = master->alStatusReads[i];
    EcatMasterReaddressCommand(read, w->positions[i]);
    // This byte goes out with the frame and may still be there when no slave answers. Whether the
    // data is an answer is therefore decided by the working counter below.
    read->init.data[0] = masterState;
    w->sendList[i] = read;
  }
  const uint32_t code = SendAll(master, w->sendList, count);
  if (ECAT_FAILED(code)) {
    EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, "Can't get slaves' states! Error = 0x%x.",
                       code);
  } else {
    for (uint16_t i = 0; i < count; ++i) {
      // A read addressed to one position adds exactly 1 when its slave answers.
      w->results[i] = master->alStatusReads[i]->init.receivedWkc == 1 ? ECAT_S_NOERROR : ECAT_E_INVALIDWKC;
      w->alStatus[i] = master->alStatusReads[i]->init.data[0];
    }
    // The order matters: the error events in TakeStates carry the codes read here, and Acknowledge
    // depends on the marks TakeStates sets. Reading the codes first also gets them before the
    // acknowledge can clear the error in the slave.
    ReadAlCodes(master, w, count);
    const bool anyError = TakeStates(master, w, count);
    if (anyError) Acknowledge(master, w, count);
  }
  // Runs even when the status reads failed; the slaves then keep the states they had.
  const uint32_t result = EcatStateMachineHookAutorecovery(master->stateMachine);
  RunGateways(master);
  return result;
}

uint32_t EcatMasterCheckBusStatus(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope ex(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  // The start sets it while the worker may already run.
  const uint32_t old = __atomic_load_n(&master->busStatus, __ATOMIC_ACQUIRE);
  // With no configured slaves nothing can be missing, so an older status is cleared and reported
  // once.
  if (master->slaveCount == 0) {
    if (old != 0) {
      __atomic_store_n(&master->busStatus, 0u, __ATOMIC_RELEASE);
      Raise(master, ECAT_EVENT_BUS_STATUS_OK, 0, old, 0);
    }
    return ECAT_S_NOERROR;
  }
  uint32_t bits = 0;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const EcatSlave* slave = master->slaves[i];
    const bool hotConnect = slave->hotConnectGroup != nullptr;
    if (slave->activePosition == ECAT_SLAVE_NOT_PLACED) {
      // A slave that is not placed is reported as missing only; its state says nothing and is not
      // compared.
      bits |= hotConnect ? ECAT_BUS_STATUS_HC_MISSING : ECAT_BUS_STATUS_MISSING;
    } else if (EcatSlaveGetReqStateEx(slave) != __atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE)) {
      bits |= hotConnect ? ECAT_BUS_STATUS_HC_STATE : ECAT_BUS_STATUS_STATE;
    }
  }
  if (bits == old) return ECAT_S_NOERROR;
  // Bits in the lower half take precedence and raise the error event. The hot-connect event is
  // raised only when all set bits lie in the upper half.
  const uint32_t event = (bits & 0xFFFFu) != 0 ? ECAT_EVENT_BUS_STATUS_ERROR
                         : bits != 0           ? ECAT_EVENT_BUS_STATUS_HOTCONNECT
                                               : ECAT_EVENT_BUS_STATUS_OK;
  // Stored before the event, so a handler reading the status sees the value it is told about. An
  // unchanged status raised no event above.
  __atomic_store_n(&master->busStatus, bits, __ATOMIC_RELEASE);
  Raise(master, event, bits, old, 0);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetStatistics(EcatMaster* master, tagEcatStatistics* record) {
  if (master == nullptr || record == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  // Filled locally and copied out at the end, so the caller's record stays untouched on an error
  // return. The lock covers just the values UpdateStatistics writes; the others are read
  // atomically.
  tagEcatStatistics r;
  memset(&r, 0, sizeof r);
  {
    EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
    r.driver = master->driverStatistics;
    r.cpuLoad = master->cpuLoad;
    r.bytesPerSecond = master->bytesPerSecond;
  }
  const Periods rt = PeriodsOf(master->rtThread);
  r.rtPeriodAverageUs = rt.average;
  r.rtPeriodDifferenceUs = rt.difference;
  r.rtPeriodShortestUs = rt.shortest;
  r.rtPeriodLongestUs = rt.longest;
  const Periods mailbox = PeriodsOf(master->mailboxThread);
  r.mailboxPeriodAverageUs = mailbox.average;
  r.mailboxPeriodDifferenceUs = mailbox.difference;
  r.mailboxPeriodShortestUs = mailbox.shortest;
  r.mailboxPeriodLongestUs = mailbox.longest;
  for (uint32_t c = 0; c < ECAT_TRACE_CLASSES; ++c) r.traceCounters[c] = EcatErrorGetClassCount(&master->trace, c);
  r.answerDelayUs = static_cast<uint32_t>(__atomic_load_n(&master->answerDelayNs, __ATOMIC_RELAXED) / 1000u);
  *record = r;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterResetStatistics(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const tagEcatDriver* driver = __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE);
  if (driver == nullptr || !EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if (driver->ResetStatistics != nullptr) driver->ResetStatistics(driver->UserData);
  {
    EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
    memset(&master->driverStatistics, 0, sizeof master->driverStatistics);
    master->cpuLoad = 0;
    master->bytesPerSecond = 0;
    // Starts a new interval, so the next rates are measured from the reset and appear a full
    // second later.
    __atomic_store_n(&master->statisticsTimeMs, NowMs(master), __ATOMIC_RELEASE);
  }
  __atomic_store_n(&master->answerDelayNs, uint64_t{0}, __ATOMIC_RELAXED);
  EcatMasterThread* const threads[] = {&master->rtThread, &master->mailboxThread};
  for (EcatMasterThread* thread : threads) {
    __atomic_store_n(&thread->jitterAverage, uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&thread->jitterShortest, uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&thread->jitterLongest, uint64_t{0}, __ATOMIC_RELAXED);
  }
  for (uint32_t c = 0; c < ECAT_TRACE_CLASSES; ++c) __atomic_store_n(&master->trace.counters[c], 0u, __ATOMIC_RELAXED);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetNetworkState(EcatMaster* master, uint16_t* state, uint16_t* mainCount,
                                   uint16_t* redundantCount) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  uint16_t main = 0;
  uint16_t redundant = 0;
  // A started master answers from the counts the worker stored, without bus traffic. Otherwise the
  // bus is counted here, and the call can fail. Each of the three output pointers may be null.
  if (EcatMasterIsStarted(master)) {
    main = __atomic_load_n(&master->mainSideCount, __ATOMIC_ACQUIRE);
    redundant = __atomic_load_n(&master->redundantSideCount, __ATOMIC_ACQUIRE);
  } else {
    const uint32_t code = EcatSSScanSlaveCount(master, nullptr, &main, &redundant);
    if (ECAT_FAILED(code)) return code;
  }
  if (state != nullptr) *state = __atomic_load_n(&master->networkState, __ATOMIC_ACQUIRE);
  if (mainCount != nullptr) *mainCount = main;
  if (redundantCount != nullptr) *redundantCount = redundant;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterProcessWorkerTasks(EcatMaster* master) {
  Raise(master, ECAT_EVENT_WORKER_BEGIN, 0, 0, 0);
  UpdateStatistics(master);
  // The order of the conditions spares a scan while the link is down. Since a scan that is not due
  // returns an error code, everything in this block runs at the rescan period, while the
  // statistics are looked at on every pass.
  if (EcatMasterUpdateLinkState(master) != 0 && EcatMasterScanActiveSlaves(master) == ECAT_S_NOERROR) {
    EcatMasterDoDiagnostic(master);
    master->hooks->topology->update(master, master->topology);
    const uint32_t dcResult = master->hooks->dc->autoRecovery(master->dc);
    const bool active = master->activeSlaveCount > 0;
    // After the offline transition there are no valid records, so neither recovery nor fallback is
    // tried; only the default inputs and the bus status follow.
    if (__atomic_load_n(&master->scanValid, __ATOMIC_ACQUIRE) != 0) {
      if (__atomic_load_n(&master->busOnline, __ATOMIC_ACQUIRE) != 0) {
        // The client's request comes back before the recovery, so that the slaves are led to that
        // state and no longer to the fallback.
        RestoreRequest(master);
        if (active) EcatMasterDoAutoRecoveryState(master);
        master->offlinePasses = 0;
      } else {
        uint32_t clockData = dcResult;
        // A mismatch is tolerated for ECAT_WORKER_OFFLINE_PASSES passes, so a short disturbance
        // does not change the master's state. One pass with a matching bus starts the count again.
        if (++master->offlinePasses > ECAT_WORKER_OFFLINE_PASSES) {
          const uint8_t fallback = ParamsOf(master)->wrongConfigState;
          // A configured value of 0 means no fallback. A master that is below the fallback state
          // is left alone, as the fallback should not raise it.
          if (fallback != 0 &&
              EcatMasterCompareStates(__atomic_load_n(&master->state, __ATOMIC_ACQUIRE), fallback) >= 0) {
            HoldFallback(master, fallback);
            // With a fallback held, the recovery's result replaces the one from the distributed
            // clocks as the value passed on below.
            if (active) clockData = EcatMasterDoAutoRecoveryState(master);
          }
        }
        EcatSetDefaultSystemTimeClockData(clockData);
      }
    }
    ApplyDefaultInputs(master);
    // Comes last so that it judges the states after recovery.
    EcatMasterCheckBusStatus(master);
  }
  Raise(master, ECAT_EVENT_WORKER_END, 0, 0, 0);
  return 1;
}

void EcatMasterWorkerRelease(EcatMaster* master) {
  if (master == nullptr) return;
  // Without a worker nobody would end the fallback: the client's request
  // holds again.
  RestoreRequest(master);
  if (master->worker == nullptr) return;
  EcatWorkerData* w = master->worker;
  EcatFree(w->positions);
  EcatFree(w->dlStatus);
  EcatFree(w->dlPrevious);
  EcatFree(w->alStatus);
  EcatFree(w->stationAddress);
  EcatFree(w->flags);
  EcatFree(w->results);
  EcatFree(w->identities);
  EcatFree(w->siiPositions);
  EcatFree(w->alCodes);
  EcatFree(w->unacknowledged);
  // Only the list is freed. The commands it points to belong to the master's own arrays and stay.
  EcatFree(w->sendList);
  EcatFree(w);
  // Lets a restarted worker begin with fresh data, and makes a second release stop at the null
  // check.
  master->worker = nullptr;
}

}  // extern "C"

namespace {

uint32_t WorkerTasks(EcatMaster* master) { return EcatMasterProcessWorkerTasks(master); }

const EcatRuntimeHooks kWorkerHooks = {
    .workerTasks = WorkerTasks, .workerStopped = EcatMasterWorkerRelease, .checkBusStatus = EcatMasterCheckBusStatus};

}  // namespace

// Returns a table with static lifetime; the caller must not free it.
const EcatRuntimeHooks* EcatMasterRuntimeHooksOfBuild(void) { return &kWorkerHooks; }
