/* Diagnostics: bits and their latching, the worker's diagnostics pass, the
 * error counters and the client queries. */
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// ESC register where the error counters start; one read of 20 bytes covers 0x0300 to 0x0313, the
// span HandCounters takes apart.
constexpr uint16_t kRegErrorCounters = 0x0300u;
constexpr uint32_t kErrorCounterBytes = 20u;
constexpr const char* kErrorCounterComment = "Read slave Errors registers";

// The master's own parameters win; the process-wide INI parameters serve a master that has none
// set.
const EcatIniParams* ParamsOf(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

// The scheduler's clock counts nanoseconds. The cut to 32 bits makes the millisecond value wrap
// after about 49.7 days, so times from here must be compared through their signed difference,
// never with a plain less-than.
uint32_t NowMs(const EcatMaster* master) {
  const EcatSendScheduler* s = master->scheduler;
  return static_cast<uint32_t>(s->clock(s->clockUser) / 1000000u);
}

// The live bits with the query bits. Under ECAT_DIAGNOSTICS.
uint32_t LiveBits(EcatMaster* master) {
  uint32_t bits = __atomic_load_n(&master->diagnosticBits, __ATOMIC_ACQUIRE);
  // The mismatch bit needs a finished pass: without ECAT_MASTER_DIAG_RESULT in the live word, a
  // bus that is not online adds nothing here.
  if ((bits & ECAT_MASTER_DIAG_RESULT) != 0 && __atomic_load_n(&master->busOnline, __ATOMIC_ACQUIRE) == 0)
    bits |= ECAT_MASTER_DIAG_BUS_MISMATCH;
  if (__atomic_load_n(&master->outputsNotSentWarning, __ATOMIC_ACQUIRE) != 0) bits |= ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT;
  bits |= EcatUserDiagnosticBits(master);
  // Both hooks are masked to the bits they own, so whatever else they return cannot disturb the
  // bits kept in the master's live word.
  bits |= master->hooks->dc->diagnosticBits(master->dc) & (ECAT_MASTER_DIAG_DC_IN_SYNC | ECAT_MASTER_DIAG_DC_DELAYS);
  bits |= master->hooks->el6688->diagnosticBits(master->el6688) & ECAT_MASTER_DIAG_EXT_SYNC_IN_SYNC;
  return bits;
}

// Latching: the result of a pass is handed out once; what it found stays
// visible (without 0x1) until the next pass. Under ECAT_DIAGNOSTICS.
uint32_t QueryBits(EcatMaster* master) {
  const uint32_t bits = LiveBits(master);
  // With a result waiting, the old latch is overwritten, not merged, so findings of the previous
  // pass end here. The latch also keeps the query bits as they stood at this moment, for example a
  // bus mismatch, even if their source clears before the next pass.
  if ((bits & ECAT_MASTER_DIAG_RESULT) != 0) {
    master->latchedDiagnosticBits = bits & ~ECAT_MASTER_DIAG_RESULT;
    __atomic_store_n(&master->diagnosticBits, 0u, __ATOMIC_RELEASE);
    return bits;
  }
  // No result since the last hand-out: bits the cycle has set meanwhile appear beside the latched
  // ones. The live word is left as it is, so those bits are still there for the next result.
  return bits | master->latchedDiagnosticBits;
}

// Marks the bits as read without clearing them. A second read before the next pass returns the
// same value; the next EcatSlaveAddDiagnosticBits then replaces it. Callers hold ECAT_DIAGNOSTICS,
// which keeps the mark and the value together.
uint32_t ReadSlaveBits(EcatSlave* slave) {
  __atomic_store_n(&slave->diagnosticChanged, uint8_t{0}, __ATOMIC_RELEASE);
  return __atomic_load_n(&slave->diagnosticState, __ATOMIC_ACQUIRE);
}

// The scan record of a slave: where identification placed it, else the
// position the configuration gives it (a device found there in its place is
// compared with it); null while the scan data are invalid or the bus ends
// before. Under ECAT_DIAGNOSTICS.
const EcatScanRecord* RecordOf(const EcatMaster* master, const EcatSlave* slave) {
  if (master->scanValid == 0) return nullptr;
  uint16_t position = __atomic_load_n(&slave->activePosition, __ATOMIC_ACQUIRE);
  // Auto-increment addresses count down from 0, so negating one in 16 bits gives the position:
  // 0xFFFE becomes 2. The cast is needed because the subtraction is done in a wider type.
  if (position == ECAT_SLAVE_NOT_PLACED) position = static_cast<uint16_t>(0u - slave->autoIncAddress);
  return position < master->scanCount ? &master->scanRecords[position] : nullptr;
}

// Leaves the four words untouched without a record; the caller has zeroed them beforehand, so a
// slave that has no record reports an all-zero identity.
void CopyIdentity(const EcatScanRecord* record, uint32_t* identity) {
  if (record == nullptr) return;
  identity[0] = record->vendorId;
  identity[1] = record->productCode;
  identity[2] = record->revisionNo;
  identity[3] = record->serialNo;
}

// Step 5 for one configured slave. Under ECAT_DIAGNOSTICS.
void CheckSlave(EcatMaster* master, EcatSlave* slave, uint8_t masterState) {
  const uint32_t before = __atomic_load_n(&slave->diagnosticState, __ATOMIC_ACQUIRE);
  // The old bits and the read mark are sampled before anything is added, since
  // EcatSlaveAddDiagnosticBits at the end changes both. Fresh means a client has read the bits
  // since the last pass, so a fault that persists is traced once more.
  const bool fresh = __atomic_load_n(&slave->diagnosticChanged, __ATOMIC_ACQUIRE) == 0;
  // A trace goes out when the bit is new to the client.
  auto isNew = [&](uint32_t bit) { return fresh || (before & bit) == 0; };
  uint32_t bits = 0;
  // Only the low four bits carry the AL state; the mask keeps the error flag above them from
  // counting as a different state.
  if ((__atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE) & 0x0Fu) != (masterState & 0x0Fu)) {
    bits |= ECAT_SLAVE_DIAG_WRONG_STATE;
    if (isNew(ECAT_SLAVE_DIAG_WRONG_STATE))
      EcatMasterSetError(master, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, "Wrong slave %d(fix. address.) state.",
                         static_cast<int>(slave->fixedAddress));
  }
  const EcatScanRecord* record = RecordOf(master, slave);
  if (record != nullptr) {
    // Each comparison needs the flag saying that the scan really obtained that value; without it
    // an unread identity or address would look like a wrong device. Revision and serial number are
    // not compared.
    const bool identity = (record->flags & ECAT_SCAN_SII_IDENTITY) != 0 &&
                          (record->vendorId != slave->vendorId || record->productCode != slave->productCode);
    const bool address =
        (record->flags & ECAT_SCAN_ADDRESS_USABLE) != 0 && record->stationAddress != slave->fixedAddress;
    if (identity || address) {
      bits |= ECAT_SLAVE_DIAG_WRONG_CONFIG;
      if (isNew(ECAT_SLAVE_DIAG_WRONG_CONFIG))
        EcatMasterSetError(master, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER,
                           "Wrong slave %d(fix. address.) configuration.", static_cast<int>(slave->fixedAddress));
    }
    // The online state follows from having a record at all, so a slave with a wrong configuration
    // still counts as online.
    EcatSlaveUpdateOnlineState(slave, 1);
  } else {
    bits |= ECAT_SLAVE_DIAG_OFFLINE;
    if (isNew(ECAT_SLAVE_DIAG_OFFLINE))
      EcatMasterSetError(master, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, "Slave %d(fix. address.) offline.",
                         static_cast<int>(slave->fixedAddress));
    EcatSlaveUpdateOnlineState(slave, 0);
  }
  // Called even when no bit was found. After a client read this replaces the old bits with 0,
  // which is how a cured fault disappears; without a read the earlier findings stay.
  EcatSlaveAddDiagnosticBits(slave, bits);
  // The status flag is set when offline is the sole finding of this pass; together with a wrong
  // state it is not touched here.
  if (bits == ECAT_SLAVE_DIAG_OFFLINE) EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
}

// The error-counter reads, one per configured slave, kept by the master.
uint32_t BuildErrorReads(EcatMaster* master) {
  // Built once and then reused for the master's lifetime here, so both callers may call this on
  // each round at no cost.
  if (master->errorRegisterReads != nullptr) return ECAT_S_NOERROR;
  const uint16_t count = master->slaveCount;
  // Sized by the configured slaves, not the active ones, so the array is long enough however many
  // of them a later scan finds. At least one element is requested, which keeps a null result
  // meaning out of memory.
  auto* commands = static_cast<EcatCommand**>(EcatMallocEx(sizeof(EcatCommand*) * (count > 0 ? count : 1u)));
  if (commands == nullptr) return ECAT_E_NOMEMORY;
  for (uint16_t i = 0; i < count; ++i) {
    DescInitCmd desc;
    memset(&desc, 0, sizeof desc);
    uint8_t zeros[kErrorCounterBytes] = {};  // sent with the read; the answer lands in the command's copy
    desc.cmd = ECAT_CMD_APRD;
    // The position part of the address stays 0 here; EcatMasterReadSlavesDiagnosticRegisters fills
    // it in before each send, because positions can change from scan to scan.
    desc.address.physical.ado = kRegErrorCounters;
    desc.data = zeros;
    desc.dataLength = kErrorCounterBytes;
    desc.cnt = 1;
    desc.comment = const_cast<char*>(kErrorCounterComment);
    desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_COMMENT | DESC_INITCMD_DATA;
    // On failure the commands made so far are destroyed in reverse: if the third creation fails, i
    // is 2 and entries 1 and 0 go. The master's pointer is still null, so the next call tries
    // again from the start.
    if (EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, &commands[i]) != ECAT_S_NOERROR) {
      while (i-- > 0) EcatCommandDestroy(commands[i]);
      EcatFreeEx(commands);
      return ECAT_E_NOMEMORY;
    }
  }
  // The array is published when it is complete, and the lock covers just this step, not the
  // allocations. Callers must therefore not hold ECAT_DIAGNOSTICS already.
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  master->errorRegisterReads = commands;
  return ECAT_S_NOERROR;
}

// The 20 counter bytes of 0x0300 into the slave's counters.
void HandCounters(EcatSlave* slave, const uint8_t* bytes) {
  for (uint8_t p = 0; p < ECAT_SLAVE_PORTS; ++p)
    EcatSlaveSetPortDiagnostics(slave, p, bytes[2 * p + 1], bytes[2 * p], bytes[16 + p], bytes[8 + p]);
  EcatSlaveSetProcessingUnitErrorCounter(slave, bytes[12]);
  EcatSlaveSetPDIErrorCounter(slave, bytes[13]);
}

// Searches the active slaves alone; a configured slave that was not found on the bus gives null,
// and DlQuery then asks the bus. Called under ECAT_MASTER_LOCK_EX, which guards the walk.
EcatSlave* ActiveAtPosition(EcatMaster* master, uint16_t position) {
  for (uint16_t i = 0; i < master->activeSlaveCount; ++i)
    if (master->activeSlaves[i]->activePosition == position) return master->activeSlaves[i];
  return nullptr;
}

// The same search by configured station address; the first match wins.
EcatSlave* ActiveByAddress(EcatMaster* master, uint16_t address) {
  for (uint16_t i = 0; i < master->activeSlaveCount; ++i)
    if (master->activeSlaves[i]->fixedAddress == address) return master->activeSlaves[i];
  return nullptr;
}

// Signatures of the two sources a DL query can draw on. The direct read takes a list and returns
// an error code; the cached read takes one slave and returns nonzero when it had a valid value.
template <typename T>
using DirectRead = uint32_t (*)(EcatMaster*, uint16_t, const uint16_t*, T*, uint32_t*);
template <typename T>
using CachedRead = uint32_t (*)(EcatSlave*, T*);

// The DL queries: cached values of active slaves while the RT thread runs,
// the rest read directly outside the lock and placed where they were asked.
template <typename T>
uint32_t DlQuery(EcatMaster* master, uint16_t count, const uint16_t* addresses, T* out, bool fixed, bool status,
                 CachedRead<T> cached, DirectRead<T> direct) {
  if (master == nullptr || addresses == nullptr || out == nullptr) return ECAT_E_INVALIDPOINTER;
  // The pointers are checked before the count, so null arrays give the pointer error even with a
  // count of 0.
  if (count == 0) return ECAT_E_INVALIDARG;
  const bool connected = EcatMasterIsConnected(master) != 0;
  if (status && !connected) return ECAT_E_NOTCONNECTED;
  // Without a running RT thread the cache is not consulted at all: the whole request goes to the
  // bus in the caller's order, straight into the caller's array.
  if (!connected || !EcatMasterIsStarted(master)) return direct(master, count, addresses, out, nullptr);
  // Three arrays of the full count, enough for the case that no entry can be answered from the
  // cache: the addresses to read, the places they belong to and the values read.
  auto* missing = static_cast<uint16_t*>(EcatMalloc(sizeof(uint16_t) * count));
  auto* places = static_cast<uint16_t*>(EcatMalloc(sizeof(uint16_t) * count));
  auto* values = static_cast<T*>(EcatMalloc(sizeof(T) * count));
  uint32_t code = ECAT_S_NOERROR;
  if (missing == nullptr || places == nullptr || values == nullptr) {
    code = ECAT_E_NOMEMORY;
  } else {
    uint16_t misses = 0;
    {
      // The lock spans the cache lookup and ends before the direct read, which waits for frames
      // and must not hold up others that need the lock.
      EcatMasterLockScope ex(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
      for (uint16_t i = 0; i < count; ++i) {
        // Cleared first, so an entry skipped for address 0xFFFF comes back as zeros instead of the
        // caller's old content.
        memset(&out[i], 0, sizeof(T));
        if (fixed && addresses[i] == 0xFFFFu) continue;
        EcatSlave* slave = fixed ? ActiveByAddress(master, addresses[i]) : ActiveAtPosition(master, addresses[i]);
        if (slave != nullptr && cached(slave, &out[i]) != 0) continue;
        // Packs the misses together. With three positions asked and the middle one cached, missing
        // becomes {0, 2} and places {0, 2}; the loop after the direct read uses places to put each
        // value back in its slot.
        missing[misses] = addresses[i];
        places[misses++] = i;
      }
    }
    if (misses > 0) {
      code = direct(master, misses, missing, values, nullptr);
      for (uint16_t k = 0; k < misses; ++k) out[places[k]] = values[k];
    }
  }
  EcatFree(missing);
  EcatFree(places);
  EcatFree(values);
  return code;
}

}  // namespace

extern "C" {

// An unread word is added to, so a client polling slower than the worker still sees what earlier
// passes found. A wrong state followed by an offline pass gives both bits if nobody read in
// between, and offline alone if somebody did. The mark is stored last, after the word holds the
// new bits.
void EcatSlaveAddDiagnosticBits(EcatSlave* slave, uint32_t bits) {
  if (__atomic_load_n(&slave->diagnosticChanged, __ATOMIC_ACQUIRE) == 0)
    __atomic_store_n(&slave->diagnosticState, bits, __ATOMIC_RELEASE);
  else
    __atomic_fetch_or(&slave->diagnosticState, bits, __ATOMIC_ACQ_REL);
  __atomic_store_n(&slave->diagnosticChanged, uint8_t{1}, __ATOMIC_RELEASE);
}

uint32_t EcatMasterGetDiagnosticState(EcatMaster* master, uint32_t* bits) {
  if (master == nullptr || bits == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  *bits = QueryBits(master);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterDoDiagnostic(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->slaveCount == 0) return ECAT_E_ENTRYEMPTY;
  const uint8_t masterState = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE);
  // A failure here is remembered and returned at the end, but the slave checks and the result bit
  // still follow. The error of the register read itself is not passed on.
  uint32_t code = BuildErrorReads(master);
  const uint32_t now = NowMs(master);
  if (code == ECAT_S_NOERROR &&
      (master->nextErrorRegisterReadMs == 0 || static_cast<int32_t>(now - master->nextErrorRegisterReadMs) >= 0)) {
    EcatMasterReadSlavesDiagnosticRegisters(master);
    // A client may set the period while the worker runs.
    const uint32_t period = __atomic_load_n(&master->autoRecoveryPeriodMs, __ATOMIC_ACQUIRE);
    // With a worker period of 100 ms the next read is due 1000 ms from now. A sum that wraps to
    // exactly 0 is moved to 1, because 0 would request a read in the next pass.
    const uint32_t next = now + ECAT_DIAG_REGISTER_PERIODS * period;
    master->nextErrorRegisterReadMs = next != 0 ? next : 1u;
  }
  // The no-bus verdict needs both ends of the ring to be empty; slaves reached from the redundant
  // side alone still make a bus.
  if (__atomic_load_n(&master->mainSideCount, __ATOMIC_ACQUIRE) == 0 &&
      __atomic_load_n(&master->redundantSideCount, __ATOMIC_ACQUIRE) == 0) {
    __atomic_store_n(&master->busPresent, uint8_t{0}, __ATOMIC_RELEASE);
    __atomic_fetch_or(&master->diagnosticBits, ECAT_MASTER_DIAG_NO_BUS, __ATOMIC_ACQ_REL);
  }
  // Taken after the error counters were read: that read waits for frames, and building its
  // commands takes this same lock.
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  for (uint16_t i = 0; i < master->slaveCount; ++i) CheckSlave(master, master->slaves[i], masterState);
  // The result bit is set after the last slave was checked and under the same lock, so a query
  // that gets it also finds the slave bits of that pass.
  __atomic_fetch_or(&master->diagnosticBits, ECAT_MASTER_DIAG_RESULT, __ATOMIC_ACQ_REL);
  return code;
}

uint32_t EcatMasterReadSlavesDiagnosticRegisters(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t count = master->activeSlaveCount;
  if (count == 0) return ECAT_S_NOERROR;
  if (BuildErrorReads(master) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  // The commands belong to no particular slave: entry i serves whichever slave is i-th among the
  // active ones this time.
  EcatCommand** commands = master->errorRegisterReads;
  for (uint16_t i = 0; i < count; ++i) {
    EcatCommand* read = commands[i];
    // Position 2 becomes 0xFFFE, stored low byte first as FE FF. The slave that sees the address
    // at 0 answers, since each slave on the way increments it.
    const uint16_t adp = static_cast<uint16_t>(0u - master->activeSlaves[i]->activePosition);
    read->init.address[0] = static_cast<uint8_t>(adp);
    read->init.address[1] = static_cast<uint8_t>(adp >> 8);
    // Everything left from the previous round is reset, since the commands are reused: the old
    // working counter would pass for an answer, and the cached header was made for the old
    // address.
    read->init.receivedWkc = 0;
    read->headerCached = 0;
    memset(read->init.data, 0, kErrorCounterBytes);
  }
  const uint32_t code =
      EcatMasterSendFrame(master, commands, count, ECAT_PRIORITY_WORKER, 1, ECAT_ADAPTER_DEFAULT, nullptr);
  for (uint16_t i = 0; i < count; ++i)
    if (commands[i]->init.receivedWkc == 1) HandCounters(master->activeSlaves[i], commands[i]->init.data);
  return code;
}

uint32_t EcatMasterGetSlaveDiagnosticStates(EcatMaster* master, uint32_t* masterBits, uint16_t count,
                                            const uint16_t* indexes, uint32_t* slaveBits, uint32_t* identities) {
  if (master == nullptr || (count > 0 && (indexes == nullptr || slaveBits == nullptr || identities == nullptr)))
    return ECAT_E_INVALIDPOINTER;
  // The parameter is sampled once before the loop, so all identities in one call come from the
  // same source.
  const bool fromBus = ParamsOf(master)->autoscanSii != 0;
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t* identity = identities + 4u * i;
    memset(identity, 0, 4u * sizeof(uint32_t));
    // An invalid index marks its own entry and the loop goes on; the call still succeeds.
    if (indexes[i] >= master->slaveCount) {
      slaveBits[i] = ECAT_SLAVE_DIAG_INVALID_INDEX;
      continue;
    }
    EcatSlave* slave = master->slaves[indexes[i]];
    slaveBits[i] = ReadSlaveBits(slave);
    if (fromBus) {
      CopyIdentity(RecordOf(master, slave), identity);
    } else {
      identity[0] = slave->vendorId;
      identity[1] = slave->productCode;
      identity[2] = slave->revisionNo;
      identity[3] = slave->serialNo;
    }
  }
  // Read last and only on request: QueryBits uses up the pass result, so a caller passing null
  // leaves it for the next query.
  if (masterBits != nullptr) *masterBits = QueryBits(master);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetDiagnostics(EcatMaster* master, ECAT_MASTER_DIAGNOSTIC_INFO* masterRecord, uint16_t count,
                                  const uint16_t* indexes, ECAT_SLAVE_DIAGNOSTIC_INFO* records) {
  if (master == nullptr || (count > 0 && (indexes == nullptr || records == nullptr))) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope diag(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  for (uint16_t i = 0; i < count; ++i) {
    ECAT_SLAVE_DIAGNOSTIC_INFO& r = records[i];
    memset(&r, 0, sizeof r);
    if (indexes[i] >= master->slaveCount) {
      r.diagnosticBits = ECAT_SLAVE_DIAG_INVALID_INDEX;
      continue;
    }
    EcatSlave* slave = master->slaves[indexes[i]];
    r.diagnosticBits = ReadSlaveBits(slave);
    const EcatScanRecord* record = RecordOf(master, slave);
    // Unlike EcatMasterGetSlaveDiagnosticStates, this does not fall back to the configured
    // identity: without a scan record the four fields stay 0.
    if (record != nullptr) {
      r.vendorId = record->vendorId;
      r.productCode = record->productCode;
      r.revisionNo = record->revisionNo;
      r.serialNo = record->serialNo;
    }
    for (uint32_t p = 0; p < ECAT_SLAVE_PORTS; ++p) {
      const EcatSlavePortCounters& c = slave->ports[p];
      // Three bytes per port, so port 1 fills entries 3, 4 and 5. The counters are written outside
      // this lock, hence the atomic loads; they are independent of each other, so relaxed order is
      // enough, and a record may mix two rounds of reading.
      r.portCounters[3 * p] = __atomic_load_n(&c.rxError, __ATOMIC_RELAXED);
      r.portCounters[3 * p + 1] = __atomic_load_n(&c.invalidFrame, __ATOMIC_RELAXED);
      r.portCounters[3 * p + 2] = __atomic_load_n(&c.lostLink, __ATOMIC_RELAXED);
      r.forwardedRxErrors[p] = __atomic_load_n(&c.forwardedRxError, __ATOMIC_RELAXED);
    }
    r.processingUnitErrors = __atomic_load_n(&slave->processingUnitErrors, __ATOMIC_RELAXED);
    r.pdiErrors = __atomic_load_n(&slave->pdiErrors, __ATOMIC_RELAXED);
  }
  if (masterRecord != nullptr) {
    ECAT_MASTER_DIAGNOSTIC_INFO info;
    info.diagnosticBits = QueryBits(master);
    info.networkState = __atomic_load_n(&master->networkState, __ATOMIC_ACQUIRE);
    info.mainSideCount = __atomic_load_n(&master->mainSideCount, __ATOMIC_ACQUIRE);
    info.redundantSideCount = __atomic_load_n(&master->redundantSideCount, __ATOMIC_ACQUIRE);
    memcpy(masterRecord, &info, sizeof info);
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterScanSlaveCount(EcatMaster* master, uint16_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  // The stored count is used while the RT thread runs and the worker's scans keep it current. The
  // sum covers both sides of a ring that was split.
  if (EcatMasterIsStarted(master) && ParamsOf(master)->autoscanCount != 0) {
    *count = static_cast<uint16_t>(__atomic_load_n(&master->mainSideCount, __ATOMIC_ACQUIRE) +
                                   __atomic_load_n(&master->redundantSideCount, __ATOMIC_ACQUIRE));
    return ECAT_S_NOERROR;
  }
  return EcatSSScanSlaveCount(master, count, nullptr, nullptr);
}

uint32_t EcatMasterGetSlaveActiveIndexPos(EcatMaster* master, uint16_t count, const uint16_t* indexes,
                                          uint16_t* positions) {
  if (master == nullptr || (count > 0 && (indexes == nullptr || positions == nullptr))) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < count; ++i) {
    // Stops at the first bad index; positions before it are already written and those after it
    // keep the caller's content.
    if (indexes[i] >= master->slaveCount) return ECAT_E_INVALIDARG;
    positions[i] = __atomic_load_n(&master->slaves[indexes[i]]->activePosition, __ATOMIC_ACQUIRE);
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetDLStatus(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t* statuses) {
  return DlQuery<uint16_t>(master, count, positions, statuses, false, true, &EcatSlaveGetDLStatus, &EcatSSGetDLStatus);
}

uint32_t EcatMasterGetDLStatusByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                           uint16_t* statuses) {
  return DlQuery<uint16_t>(master, count, addresses, statuses, true, true, &EcatSlaveGetDLStatus,
                           &EcatSSGetDLStatusByFixAddress);
}

uint32_t EcatMasterGetDLInfo(EcatMaster* master, uint16_t count, const uint16_t* positions, EcatDLInfo* records) {
  return DlQuery<EcatDLInfo>(master, count, positions, records, false, false, &EcatSlaveGetDLInfo, &EcatSSGetDLInfo);
}

uint32_t EcatMasterGetDLInfoByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                         EcatDLInfo* records) {
  return DlQuery<EcatDLInfo>(master, count, addresses, records, true, false, &EcatSlaveGetDLInfo,
                             &EcatSSGetDLInfoByFixAddress);
}

}  // extern "C"
