// Master lifecycle and configuration, connection and cyclic operation, and
// master and slave states of the exported interface: each entry checks its
// pointers, resolves the handle through the frame, makes the state checks its
// row names and hands on to one runtime operation under the row's lock.
#include <string.h>

#include "api/ecat_api_frame.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"

namespace {

// Room of the narrowed path: 255 characters and the terminator.
constexpr uint32_t kWidePathUnits = 256;

// The slave at a configuration index, or null beyond the table.
EcatSlave* SlaveAt(EcatMaster* master, uint16_t index) {
  // The table holds slaveCount entries, so with 3 slaves index 2 answers and index 3 gives null.
  // The index comes straight from the client, which makes this check the only bound before the
  // array is read; callers turn the null into their own error code.
  return index < master->slaveCount ? master->slaves[index] : nullptr;
}

// The slave with a fixed address, or null.
EcatSlave* SlaveWithAddress(EcatMaster* master, uint16_t fixedAddress) {
  EcatSlave* slave = nullptr;
  // The runtime's code is dropped here: whatever the lookup failed with, the callers see a null
  // and answer ECAT_E_INVALIDSLAVEINDEX. The pointer is used only on ECAT_S_NOERROR, so nothing a
  // failed lookup may have left in it gets out.
  return EcatMasterGetSlaveByFixAddr(master, fixedAddress, &slave) == ECAT_S_NOERROR ? slave : nullptr;
}

// The state reads check configured and started under ECAT_MASTER_LOCK.
constexpr uint32_t kStateChecks = ECAT_API_CONFIGURED | ECAT_API_STARTED | ECAT_API_CHECKS_LOCKED;

}  // namespace

extern "C" {

// ---- Lifecycle and configuration ----

ECAT_API uint32_t EcatIsMasterStarted(uint32_t handle, uint8_t* started) {
  if (started == nullptr) return ECAT_E_INVALIDPOINTER;
  // Asks for no configured or started check, because "not started" is an answer here and not an
  // error. The result is 1 only while the master is connected and started at once; a started mark
  // without a connection still reads as 0.
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    *started = EcatMasterIsConnected(master) && EcatMasterIsStarted(master) ? 1 : 0;
    return ECAT_S_NOERROR;
  });
}

// The loads clear the master, which must not happen under the master locks:
// the runtime takes ECAT_MASTER_LOCK_EX itself once the old configuration is
// gone. They run alone on the master (no other interface call in flight),
// as connect and disconnect do.
ECAT_API uint32_t EcatLoadConfigFromFileA(uint32_t handle, const char* path) {
  if (path == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiChange(handle, [&](EcatMaster* master) { return EcatMasterInitFromFileA(master, path); });
}

// Copies the wide path into a stack buffer and hands the copy to the narrow entry, which resolves
// the handle and does the load. The handle is therefore looked at only after the path has been
// accepted, so a path that is too long is reported even for a bad handle.
ECAT_API uint32_t EcatLoadConfigFromFileW(uint32_t handle, const EcatDrvChar* path) {
  if (path == nullptr) return ECAT_E_INVALIDPOINTER;
  char narrow[kWidePathUnits];
  uint32_t units = 0;
  // A longer path would be cut to another file's name: refused, nothing loaded.
  for (; path[units] != 0; ++units) {
    // One unit stays reserved for the terminator. A path of 255 characters passes: its last
    // character goes to index 254 and the loop ends on the zero at index 255. With 256 characters,
    // index 255 still holds a character, 255 + 1 equals 256, and the path is refused before that
    // character is stored.
    if (units + 1 == kWidePathUnits) return ECAT_E_INVALIDARG;
    narrow[units] = static_cast<char>(path[units] & 0xFFu);
  }
  narrow[units] = '\0';
  return EcatLoadConfigFromFileA(handle, narrow);
}

// Takes one chunk of a configuration that arrives in pieces. The cookie ties the chunks of one
// load together: a client starts with 0, gets a value with the first chunk and must present it
// with the rest, up to the chunk marked final. Text and cookie are passed on without a pointer
// check in this entry.
ECAT_API uint32_t EcatLoadConfigFromString(uint32_t handle, const char* text, uint32_t length, uint8_t final,
                                           uint32_t* cookie) {
  return EcatApiChange(
      handle, [&](EcatMaster* master) { return EcatMasterLoadFromString(master, text, length, final, cookie); });
}

// Reads the configuration out piece by piece. The client passes the number of bytes it already has
// as the offset, takes over the length that comes back, and repeats until end is set, so the
// position lives with the client and not in the master.
ECAT_API uint32_t EcatDownloadConfigAsString(uint32_t handle, char* buffer, uint32_t* length, uint32_t offset,
                                             uint8_t* end) {
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterDownloadConfigAsString(master, buffer, length, offset, end);
  });
}

// Project text is bracketed by a first and a last flag where the configuration load uses a cookie
// and a final flag. It goes through EcatApiChange like the other loads, and so falls under the
// same rule of running alone on the master.
ECAT_API uint32_t EcatLoadProjectAsString(uint32_t handle, const char* text, uint32_t length, uint8_t first,
                                          uint8_t last) {
  if (text == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiChange(
      handle, [&](EcatMaster* master) { return EcatMasterLoadProjectAsString(master, text, length, first, last); });
}

ECAT_API uint32_t EcatDownloadProjectAsString(uint32_t handle, char* buffer, uint32_t* length, uint32_t offset,
                                              uint8_t* end) {
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterDownloadProjectAsString(master, buffer, length, offset, end);
  });
}

// Serves both as a size query and as a copy. With a null buffer only the length is written. With a
// buffer that is too small, say 4 bytes for a CRC of 8, nothing is copied, length becomes 8 and
// the client can repeat the call with enough room.
ECAT_API uint32_t EcatMasterGetCRC(uint32_t handle, char* buffer, uint32_t* length) {
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, ECAT_API_CONFIGURED, EcatApiLock::None, [&](EcatMaster* master) -> uint32_t {
    if (master->configCrc == nullptr) {
      // No CRC in the configuration: an empty answer, not an error.
      *length = 0;
      return ECAT_S_NOMOREITEMS;
    }
    // The length is counted in bytes and copied as it stands; no terminator is added, so a client
    // that wants a C string has to append its own.
    const uint32_t needed = master->configCrcLength;
    if (buffer != nullptr && *length < needed) {
      *length = needed;
      return ECAT_E_BUFFERSIZE;
    }
    if (buffer != nullptr) memcpy(buffer, master->configCrc, needed);
    *length = needed;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetMasterFolderName(uint32_t handle, char* buffer, uint16_t* length) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterGetFolderName(master, buffer, length); });
}

ECAT_API uint32_t EcatGetMasterFolderShareName(uint32_t handle, char* buffer, uint16_t* length) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterGetFolderShareName(master, buffer, length); });
}

ECAT_API uint32_t EcatGetMasterLoggedFileName(uint32_t handle, char* buffer, uint16_t* length) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterGetLoggedFileName(master, buffer, length); });
}

ECAT_API uint32_t EcatGetMasterTime(uint32_t handle, void* buffer, uint16_t* length) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterGetTime(master, buffer, length); });
}

// The user functions take ECAT_MASTER_LOCK_EX themselves, and only around
// short steps: the password's hash is checked outside every lock.
ECAT_API uint32_t EcatLockMaster(uint32_t handle, const char* name, uint32_t nameLength) {
  if (name == nullptr) return ECAT_E_INVALIDPOINTER;
  // A lock without a password is the same runtime call with a null password of length 0. It gets
  // no special treatment here: whether a user may lock that way is decided by EcatUserLock alone.
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatUserLock(master, name, nameLength, nullptr, 0); });
}

ECAT_API uint32_t EcatLockMasterEx(uint32_t handle, const char* name, uint32_t nameLength, const char* password,
                                   uint32_t passwordLength) {
  if (name == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatUserLock(master, name, nameLength, password, passwordLength);
  });
}

ECAT_API uint32_t EcatUnLockMaster(uint32_t handle, const char* name, uint32_t nameLength, const char* password,
                                   uint32_t passwordLength) {
  if (name == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatUserUnLock(master, name, nameLength, password, passwordLength);
  });
}

ECAT_API uint32_t EcatGetCurrentUser(uint32_t handle, char* buffer, uint16_t* length) {
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The exported length is 16 bits wide while the user function counts in 32 bits. The helper
    // lends the function a 32-bit length for the call, so the client's uint16_t is never written
    // through a pointer to a wider type, which would overwrite its neighbour.
    return EcatApiThrough32(length, [&](uint32_t* wide) { return EcatUserGetCurrentUser(master, buffer, wide); });
  });
}

// ---- Connection and cyclic operation ----

ECAT_API uint32_t EcatConnectMaster(uint32_t handle, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                                    const EcatDrvChar* redundantAdapter, tagEcatDriver** table) {
  // One adapter name is enough, and it may be either of the two. The table pointer itself is
  // required even when the client brings no table, because the table that was used is returned
  // through it.
  if ((mainAdapter == nullptr && redundantAdapter == nullptr) || table == nullptr) return ECAT_E_INVALIDPOINTER;
  // An incomplete table is refused before the master is touched, since the runtime calls the
  // driver through its function pointers. A null table is not an error: it asks for the registered
  // lookup to supply one.
  if (*table != nullptr && !EcatDrvTableIsComplete(*table)) return ECAT_E_INVALIDARG;
  return EcatApiChange(handle, [&](EcatMaster* master) -> uint32_t {
    // Works on a local copy, so the client's pointer changes only after a successful connect.
    // After a failure it still holds what the client passed, and a null there makes the next
    // attempt ask the lookup again.
    tagEcatDriver* used = *table;
    if (used == nullptr) {
      const EcatDriverLookupFn lookup = EcatMqelGetDriverLookup();
      // Three outcomes count as no driver: no lookup registered, a lookup that fails, and one that
      // reports success but leaves the table null. The last test keeps a null table from reaching
      // EcatMasterConnect.
      if (lookup == nullptr || lookup(master->handle, &used) != ECAT_S_NOERROR || used == nullptr)
        return ECAT_E_NOTFOUND_DRVOP;
    }
    const uint32_t code = EcatMasterConnect(master, redundancy, mainAdapter, redundantAdapter, used);
    if (code == ECAT_S_NOERROR) *table = used;
    return code;
  });
}

ECAT_API uint32_t EcatDisconnectMaster(uint32_t handle) {
  return EcatApiChange(handle, [](EcatMaster* master) { return EcatMasterDisconnect(master); });
}

ECAT_API uint32_t EcatStartCyclicOperation(uint32_t handle, uint32_t cycleUs, uint32_t mailboxUs) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The start sets up the client request table under ECAT_MB_REQUESTS,
    // which ranks before ECAT_MASTER_LOCK_EX: taken first, so the start runs
    // under ECAT_MASTER_LOCK_EX without breaking the lock order.
    EcatMasterLockScope requests(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
    // Taken second and released first, as the scopes end in reverse order. Both locks stay held
    // until EcatMasterStart has returned, so the request table and the configuration cannot change
    // between the steps of a start.
    EcatMasterLockScope configuration(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    return EcatMasterStart(master, cycleUs, mailboxUs);
  });
}

ECAT_API uint32_t EcatStopCyclicOperation(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterStop(master); });
}

ECAT_API uint32_t EcatUpdateProcessImage(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterUpdate(master); });
}

// Inputs and outputs share one runtime call whose last argument picks the side: 1 here for the
// inputs, 0 in the entry for the outputs. Swapping the two values would compile and still move the
// wrong half of the image.
ECAT_API uint32_t EcatUpdateProcessImageInputs(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterUpdateSeparate(master, 1); });
}

ECAT_API uint32_t EcatUpdateProcessImageOutputs(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterUpdateSeparate(master, 0); });
}

ECAT_API uint32_t EcatSetExternalCycleTime(uint32_t handle, uint64_t cycleNs) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterSetExternalCycleTime(master, 0, cycleNs); });
}

// The runtime swaps the task under the send scheduler's cyclic-queue lock.
ECAT_API uint32_t EcatSetExtCtrlTaskHandler(uint32_t handle, EcatExtCtrlTaskHandler task, void* user) {
  // A null task is refused because the runtime reads a null pair as "no task": let through, it
  // would remove the handler without the client asking. Removing it is left to
  // EcatResetExtCtrlTaskHandler, which passes that pair on purpose.
  if (task == nullptr || user == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterSetExtCtrlTask(master, task, user); });
}

ECAT_API uint32_t EcatResetExtCtrlTaskHandler(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterSetExtCtrlTask(master, nullptr, nullptr); });
}

ECAT_API uint32_t EcatEnableWatchdog(uint32_t handle, uint8_t enable, uint32_t timeoutMs) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterEnableWatchdog(master, enable, timeoutMs); });
}

ECAT_API uint32_t EcatWatchdogIsEnabled(uint32_t handle, uint8_t* enabled) {
  if (enabled == nullptr) return ECAT_E_INVALIDPOINTER;
  // Reads the flag without a master lock; the atomic load is what makes this sound beside a thread
  // that switches the watchdog. Any nonzero value is reported as 1, so clients can compare with 1.
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    *enabled = __atomic_load_n(&master->watchdogEnabled, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatSetAutoRecoveryTimeout(uint32_t handle, uint32_t timeoutMs) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterSetAutoRecoveryTimeout(master, timeoutMs); });
}

ECAT_API uint32_t EcatSetHotPlugTimeout(uint32_t handle, uint32_t timeoutMs) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterSetRescanTimeout(master, timeoutMs); });
}

ECAT_API uint32_t EcatGetStatistics(uint32_t handle, tagEcatStatistics* statistics) {
  if (statistics == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterGetStatistics(master, statistics); });
}

ECAT_API uint32_t EcatResetStatistics(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterResetStatistics(master); });
}

// ---- Master and slave states ----

ECAT_API uint32_t EcatRequestMasterState(uint32_t handle, uint8_t state) {
  return EcatApiFrame(handle, kStateChecks, EcatApiLock::Master,
                      [&](EcatMaster* master) { return EcatMasterSetRequestState(master, state); });
}

ECAT_API uint32_t EcatGetMasterState(uint32_t handle, uint8_t* state) {
  if (state == nullptr) return ECAT_E_INVALIDPOINTER;
  // The state carries further bits beside the state number, and the mask removes them before the
  // value goes out. The requested state in EcatGetMasterReqState is handed out as stored, without
  // a mask.
  return EcatApiFrame(handle, kStateChecks, EcatApiLock::Master, [&](EcatMaster* master) {
    *state = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE) & ECAT_SLAVE_STATUS_STATE_MASK;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetMasterReqState(uint32_t handle, uint8_t* state) {
  if (state == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, kStateChecks, EcatApiLock::Master, [&](EcatMaster* master) {
    *state = __atomic_load_n(&master->requestedState, __ATOMIC_ACQUIRE);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetMasterNetworkState(uint32_t handle, uint16_t* state, uint16_t* mainCount,
                                            uint16_t* redundantCount) {
  if (state == nullptr || mainCount == nullptr || redundantCount == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetNetworkState(master, state, mainCount, redundantCount);
  });
}

// The worker stores the bits atomically: read without a master lock, so the
// query never waits for a bus scan.
ECAT_API uint32_t EcatGetBusStatus(uint32_t handle, uint32_t* status) {
  if (status == nullptr) return ECAT_E_INVALIDPOINTER;
  // Both state checks run without ECAT_API_CHECKS_LOCKED, unlike the reads that use kStateChecks.
  // Adding that flag would make the query wait for ECAT_MASTER_LOCK and lose the point of the
  // atomic read.
  return EcatApiFrame(handle, ECAT_API_CONFIGURED | ECAT_API_STARTED, EcatApiLock::None, [&](EcatMaster* master) {
    *status = __atomic_load_n(&master->busStatus, __ATOMIC_ACQUIRE);
    return ECAT_S_NOERROR;
  });
}

// The identification stores the active list under the cyclic queue's lock.
ECAT_API uint32_t EcatGetActiveSlaveCount(uint32_t handle, uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, ECAT_API_STARTED, EcatApiLock::None, [&](EcatMaster* master) {
    // The started check comes first, then the scheduler is followed to its queue lock. Reading
    // under the lock that guards the store gives the count of one whole identification, not a
    // value from the middle of an update.
    EcatMasterLockScope queue(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    *count = master->activeSlaveCount;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetSlaveCount(uint32_t handle, uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDARG;
  // Counts the slaves of the loaded configuration, not those found on the bus: it needs a
  // configuration but neither a connection nor a start. EcatSSGetSlaveCount asks the bus, and
  // EcatGetActiveSlaveCount gives the last identification's result.
  return EcatApiFrame(handle, ECAT_API_CONFIGURED, EcatApiLock::None, [&](EcatMaster* master) {
    *count = master->slaveCount;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatRequestSlaveState(uint32_t handle, uint16_t slave, uint8_t state) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterSetRequestSlaveState(master, state, slave); });
}

ECAT_API uint32_t EcatGetSlaveState(uint32_t handle, uint16_t slave, uint8_t* state) {
  if (state == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, kStateChecks, EcatApiLock::Master, [&](EcatMaster* master) -> uint32_t {
    const EcatSlave* found = SlaveAt(master, slave);
    if (found == nullptr) return ECAT_E_INVALIDARG;
    // Loaded once into a local, so the state and the error bit in the answer belong to the same
    // moment. Two separate loads could pair an old state with a new error. A stored 0xF2 goes out
    // as 0x12: state 2 and the error bit, with the higher bits dropped.
    const uint8_t al = __atomic_load_n(&found->alState, __ATOMIC_ACQUIRE);
    *state = static_cast<uint8_t>((al & ECAT_SLAVE_STATUS_STATE_MASK) | (al & ECAT_SLAVE_AL_ERROR));
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetSlaveReqState(uint32_t handle, uint16_t slave, uint8_t* state) {
  return EcatApiFrame(handle, kStateChecks, EcatApiLock::Master, [&](EcatMaster* master) -> uint32_t {
    const EcatSlave* found = SlaveAt(master, slave);
    // The null pointer is tested inside the frame, after the state checks, and gives
    // ECAT_E_INVALIDARG. On a master that is not started the client therefore gets the state error
    // first, even with a null pointer; EcatGetSlaveState tests in the other order.
    if (state == nullptr || found == nullptr) return ECAT_E_INVALIDARG;
    *state = EcatSlaveGetReqStateEx(found);
    return ECAT_S_NOERROR;
  });
}

// The state machine consumes the flag on its next pass.
ECAT_API uint32_t EcatClearSlaveStateError(uint32_t handle, uint16_t slave) {
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    EcatSlave* found = SlaveAt(master, slave);
    if (found == nullptr) return ECAT_E_INVALIDARG;
    // Only leaves a request; nothing is sent to the slave here, and success does not mean that the
    // error is gone. Several calls before the next pass merge into one, because the flag is set to
    // 1 and not counted.
    __atomic_store_n(&found->errorAckRequest, 1, __ATOMIC_RELEASE);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetSlaveStateByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions,
                                              uint8_t* states) {
  if (positions == nullptr || states == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The entries of positions are places on the bus, not configuration indexes, so SlaveAt has no
    // part here. The last argument of the runtime call, an optional output, is not offered to the
    // client and stays null.
    return EcatSSGetSlaveStateByPosAddr(master, count, positions, states, nullptr);
  });
}

ECAT_API uint32_t EcatSSGetSlaveCount(uint32_t handle, uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, ECAT_API_CONNECTED, EcatApiLock::MasterEx, [&](EcatMaster* master) {
    uint16_t mainCount = 0;
    uint16_t redundantCount = 0;
    // The scan also reports how many slaves answer on each side. It needs somewhere to put those
    // counts, but this entry returns only the total; a client that wants the sides uses
    // EcatGetMasterNetworkState.
    return EcatSSScanSlaveCount(master, count, &mainCount, &redundantCount);
  });
}

ECAT_API uint32_t EcatGetSlaveActivePosIndex(uint32_t handle, uint16_t count, const uint16_t* slaves,
                                             uint16_t* positions) {
  // A count of zero is refused before the pointers are looked at, so an empty request with null
  // arrays reports ECAT_E_INVALIDARG and not ECAT_E_INVALIDPOINTER.
  if (count == 0) return ECAT_E_INVALIDARG;
  if (slaves == nullptr || positions == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::MasterEx, [&](EcatMaster* master) {
    return EcatMasterGetSlaveActiveIndexPos(master, count, slaves, positions);
  });
}

ECAT_API uint32_t EcatGetSlaveFixAddress(uint32_t handle, uint16_t slave, uint16_t* fixedAddress) {
  if (fixedAddress == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    const EcatSlave* found = SlaveAt(master, slave);
    if (found == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
    *fixedAddress = found->fixedAddress;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatMasterGetSlaveName(uint32_t handle, uint16_t fixedAddress, char* buffer, uint32_t* length) {
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    const EcatSlave* found = SlaveWithAddress(master, fixedAddress);
    return found == nullptr ? ECAT_E_INVALIDSLAVEINDEX : EcatSlaveGetName(found, buffer, length);
  });
}

ECAT_API uint32_t EcatMasterGetSlaveSIIContent(uint32_t handle, uint16_t fixedAddress, EcatSlaveIdentity* identity) {
  // The exported record and the runtime's record are separate types copied byte by byte below. If
  // one of them grew, the copy would cut it short or write past the client's record; this stops
  // the build instead. The order of the fields is not covered and has to be kept equal by hand.
  static_assert(sizeof(EcatSlaveIdentity) == sizeof(EcatSlaveSIIContent), "one 16-byte identity record");
  if (identity == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    const EcatSlave* found = SlaveWithAddress(master, fixedAddress);
    if (found == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
    EcatSlaveSIIContent content{};
    const uint32_t code = EcatSlaveGetSIIContent(found, &content);
    // Copied only on success, so the client's record keeps its former content when the read fails.
    if (code == ECAT_S_NOERROR) memcpy(identity, &content, sizeof(content));
    return code;
  });
}

ECAT_API uint32_t EcatGetFailedSlaveInitCmd(uint32_t handle, uint16_t slave, uint8_t mode, uint16_t* found,
                                            uint16_t* command, uint16_t* transition, uint16_t* result) {
  if (found == nullptr || command == nullptr || transition == nullptr || result == nullptr)
    return ECAT_E_INVALIDPOINTER;
  // Answers the question "did a command fail" through found, not through the return code: with no
  // failed command the call still succeeds and found is 0. Clients must look at found before they
  // use the other three values.
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    EcatSlave* owner = SlaveAt(master, slave);
    if (owner == nullptr) return ECAT_E_INVALIDARG;
    return EcatSlaveGetFailInitCmdState(owner, mode, found, command, transition, result);
  });
}

uint32_t EcatSlaveStateChangeCallbackAdd(uint32_t handle, uint16_t slave, uint32_t (*callback)(void*), void* user,
                                         uint32_t mode) {
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    EcatSlave* owner = SlaveAt(master, slave);
    // The notifier stores a 16-bit mode. Without this check the cast below would quietly drop the
    // upper half, and a mode of 0x10001 would be registered as mode 1.
    if (owner == nullptr || mode > UINT16_MAX) return ECAT_E_INVALIDARG;
    return EcatSlaveStateChangeNotifierAdd(owner, callback, user, static_cast<uint16_t>(mode));
  });
}

uint32_t EcatSlaveStateChangeCallbackRemove(uint32_t handle, uint16_t slave, uint32_t (*callback)(void*),
                                            void* user) {
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    EcatSlave* owner = SlaveAt(master, slave);
    if (owner == nullptr) return ECAT_E_INVALIDARG;
    // The callback and its user pointer are passed together, as they were on adding. A client
    // should keep both values, since the callback alone does not say which registration is meant.
    return EcatSlaveStateChangeNotifierRemove(owner, callback, user);
  });
}

}  // extern "C"
