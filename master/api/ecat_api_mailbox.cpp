// The mailbox families of the exported interface (ecatmqel/ecat_mailbox.h):
// emergencies, CoE requests and object-dictionary caches with complete
// access, the driver slots' dictionaries, mailbox request handles, FoE, VoE,
// AoE, SoE, the mailbox bridge and distributed clocks. Each entry checks its pointers, resolves
// the handle through the frame, makes its row's state checks and hands on to
// one master operation, which checks the slave and its protocol.
//
// Locks: the request handles take "ECAT_MB_REQUESTS" inside their operation
// (a wait leaves it while sleeping, which a lock held here would defeat);
// the calls that wait for the bus take none here, their operation takes
// "ECAT_MASTER_LOCK_EX" only while it issues a step. So no entry takes
// "ECAT_MB_REQUESTS" under "ECAT_MASTER_LOCK_EX".
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_mailbox.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Runs one master operation with no state checks asked of the frame and ECAT_MASTER_LOCK_EX
// requested for the whole call. Entries built on it may therefore use Listed directly, and the
// cache they checked cannot be released before the operation ends. An operation that waits for the
// bus or takes "ECAT_MB_REQUESTS" does not belong in here; it goes through EcatApiPlain.
template <class Call>
uint32_t Configuration(uint32_t handle, Call call) {
  // ECAT_API_NO_CHECKS leaves the state of the master untested, so a callable that needs a
  // configuration has to ask EcatMasterIsConfigured itself, as the cache calls below do.
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::MasterEx, call);
}

// A cache pointer comes from the client: it is used only when one of the
// master's slaves lists it (a cache of a cleared configuration is gone).
// Under ECAT_MASTER_LOCK_EX, which creating and releasing caches take.
bool Listed(const EcatMaster* master, const EcatSlaveOD* od) {
  // A null cache, or a master without a slave table, counts as not listed. The table has to be
  // tested ahead of the loop, which indexes it.
  if (od == nullptr || master->slaves == nullptr) return false;
  for (uint16_t s = 0; s < master->slaveCount; ++s) {
    const EcatSlave* slave = master->slaves[s];
    // A slot of the table can be empty; it is passed over so that the slaves behind it are still
    // searched.
    if (slave == nullptr) continue;
    // Addresses are compared and od itself is never dereferenced, so even a pointer to a released
    // cache can be put to this test. With two slaves holding 0 and 2 caches, a pointer equal to
    // the second slave's ods[1] passes over the first slave and matches at s = 1, i = 1.
    for (uint16_t i = 0; i < slave->odCount; ++i)
      if (slave->ods[i] == od) return true;
  }
  // The callers turn this into ECAT_E_INVALIDARG and never hand the pointer to an operation.
  return false;
}

// For the calls that wait: the cache is checked under the lock, the call
// runs without it.
uint32_t ListedNow(EcatMaster* master, const EcatSlaveOD* od) {
  // The scope object gives the lock back when this function returns. That is what lets the caller
  // start a bus transfer afterwards without blocking the entries that need the same lock.
  EcatMasterLockScope held(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  // The answer is given as a status code so that the caller can return it to the client unchanged.
  return Listed(master, od) ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

}  // namespace

extern "C" {

// ---- Emergencies ----

ECAT_API uint32_t EcatGetSlaveEmgMessagesCount(uint32_t handle, uint16_t slave, uint16_t* count) {
  // Pointers are tested ahead of the handle here and in the entries below, so a call with both a
  // null pointer and a bad handle reports the pointer.
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMasterGetSlaveEmgMessagesCount(master, slave, count); });
}

// No size comes with data, so the client must supply a buffer large enough for whatever the
// operation writes for one message. The value of pop goes on unchanged.
ECAT_API uint32_t EcatGetSlaveNextEmgMessage(uint32_t handle, uint16_t slave, uint8_t pop, uint16_t* code,
                                             uint8_t* data, uint32_t* timeStamp) {
  if (code == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  // A missing time stamp has its own code. If data and timeStamp are both null, the test above
  // answers first with ECAT_E_INVALIDPOINTER.
  if (timeStamp == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetSlaveNextEmgMessage(master, slave, pop, code, data, timeStamp);
  });
}

// ---- CoE requests, caches and complete access ----

ECAT_API uint32_t EcatAddCoEObject(uint32_t handle, EcatCoEObject* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  // The client's own request object goes on to the master; this entry makes no copy of it.
  return Configuration(handle, [&](EcatMaster* master) { return EcatMasterAddCoEObject(master, request); });
}

// On success the client gets a cache pointer through od. The later cache calls accept that pointer
// only as long as Listed finds it among the master's slaves, so creation runs under the lock that
// Listed relies on.
ECAT_API uint32_t EcatSlaveODCreateObject(uint32_t handle, uint16_t slave, uint16_t listType, EcatSlaveOD** od) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle,
                       [&](EcatMaster* master) { return EcatMasterSlaveODCreate(master, slave, listType, od); });
}

// The three below answer 0x8015 for a master without configuration, as
// their clients expect.
ECAT_API uint32_t EcatSlaveODDestroyObject(uint32_t handle, EcatSlaveOD* od) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  // After a change that cleared the configuration the cache is gone with it.
  return EcatApiRelease(handle, EcatApiLock::MasterEx, [&](EcatMaster* master) -> uint32_t {
    // This test must come before the search. Without a configuration the client expects 0x8015,
    // while Listed would find nothing and turn the same stale pointer into ECAT_E_INVALIDARG. That
    // second code is left for a configured master that does not list the cache.
    if (!EcatMasterIsConfigured(master)) return ECAT_E_INVALIDPOINTER;
    // Check and release happen under one hold of the lock, so no other thread can release the same
    // cache between the two.
    if (!Listed(master, od)) return ECAT_E_INVALIDARG;
    return EcatMasterSlaveODDestroy(master, od);
  });
}

// The cache arrives inside the request here and not as an argument of its own.
ECAT_API uint32_t EcatSlaveODGetObjectsIndexes(uint32_t handle, uint16_t slave, EcatCoEInfoObject* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle, [&](EcatMaster* master) -> uint32_t {
    if (!EcatMasterIsConfigured(master)) return ECAT_E_INVALIDPOINTER;
    // A null request->od is caught by Listed as well, so it answers ECAT_E_INVALIDARG, whereas the
    // calls that take the cache as an argument report a null one as ECAT_E_INVALIDPOINTER.
    if (!Listed(master, request->od)) return ECAT_E_INVALIDARG;
    return EcatMasterSlaveODGetIndexes(master, slave, request);
  });
}

// Both the cache and the request are required, and request->od is not looked at here: the cache
// that is searched for and used is the od argument.
ECAT_API uint32_t EcatSlaveODGetDescription(uint32_t handle, uint16_t slave, EcatSlaveOD* od,
                                            EcatCoEInfoObject* request) {
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle, [&](EcatMaster* master) -> uint32_t {
    if (!EcatMasterIsConfigured(master)) return ECAT_E_INVALIDPOINTER;
    // The search covers the caches of all slaves, so a hit shows that the cache exists, not that
    // it belongs to the slave number given. Both values go on to the operation.
    if (!Listed(master, od)) return ECAT_E_INVALIDARG;
    return EcatMasterSlaveODGetObjectDescription(master, slave, od, request);
  });
}

ECAT_API uint32_t EcatSlaveODGetEntryDescription(uint32_t handle, uint16_t slave, EcatSlaveOD* od,
                                                 EcatCoEInfoObject* request) {
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle, [&](EcatMaster* master) -> uint32_t {
    // There is no configuration test in this call. A master without a slave table therefore
    // answers ECAT_E_INVALIDARG through Listed, and not 0x8015 as the three calls above do.
    if (!Listed(master, od)) return ECAT_E_INVALIDARG;
    return EcatMasterSlaveODGetObjectEntryDescription(master, slave, od, request);
  });
}

ECAT_API uint32_t EcatMasterODPrepareObjectForCA(uint32_t handle, EcatSlaveOD* od, uint16_t index, uint8_t* count) {
  if (od == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  // EcatApiPlain is used in place of Configuration because the operation waits for the bus.
  // Holding the master lock over that wait would stall the entries that need it.
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    const uint32_t code = ListedNow(master, od);
    // A cache that is not listed ends the call here with the code of ListedNow, and count stays
    // untouched.
    return code != ECAT_S_NOERROR ? code : EcatMasterSlaveODPrepareObjectForCA(master, od, index, count);
  });
}

// No buffer goes through this call or the download below. The client reads and sets single values
// with EcatMasterODObjectCAGetValue and EcatMasterODObjectCASetValue, which name the same cache
// and index.
ECAT_API uint32_t EcatMasterODObjectCAUploadRequest(uint32_t handle, EcatSlaveOD* od, uint16_t index) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    const uint32_t code = ListedNow(master, od);
    return code != ECAT_S_NOERROR ? code : EcatMasterSlaveODObjectCAUploadRequest(master, od, index);
  });
}

ECAT_API uint32_t EcatMasterODObjectCADownloadRequest(uint32_t handle, EcatSlaveOD* od, uint16_t index) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The check has to finish, and its lock be given back, before the download starts; calling
    // Listed here directly would search the caches without the lock it needs.
    const uint32_t code = ListedNow(master, od);
    return code != ECAT_S_NOERROR ? code : EcatMasterSlaveODObjectCADownloadRequest(master, od, index);
  });
}

ECAT_API uint32_t EcatMasterODObjectCAGetValue(uint32_t handle, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                               uint8_t* buffer, uint16_t* length) {
  if (od == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // In contrast to the two requests above, this call runs completely under the master lock, so the
  // cache stays listed while the value is copied out.
  return Configuration(handle, [&](EcatMaster* master) -> uint32_t {
    if (!Listed(master, od)) return ECAT_E_INVALIDARG;
    // The interface counts in 16 bits and the operation in 32, so the client's length cannot be
    // passed as a pointer directly: a 32-bit write through it would run over the two bytes behind
    // it. EcatApiThrough32 supplies the wide variable.
    return EcatApiThrough32(length, [&](uint32_t* wide) {
      return EcatMasterSlaveODObjectCAGetValue(master, od, index, subIndex, buffer, wide);
    });
  });
}

// The data comes without a length. The client has to provide as many bytes as the operation takes
// for this index and subIndex.
ECAT_API uint32_t EcatMasterODObjectCASetValue(uint32_t handle, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                               const uint8_t* data) {
  if (od == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle, [&](EcatMaster* master) -> uint32_t {
    if (!Listed(master, od)) return ECAT_E_INVALIDARG;
    return EcatMasterSlaveODObjectCASetValue(master, od, index, subIndex, data);
  });
}

// ---- Dictionaries of the driver slots ----

ECAT_API uint32_t EcatODOpen(uint32_t handle, uint32_t slot, uint32_t a, uint32_t b, uint32_t c,
                             EcatUnifiedODHandle** od) {
  // The handle produced here is an EcatUnifiedODHandle, a different type from the EcatSlaveOD
  // caches above. Listed does not know it, so the calls below pass it to their operation without a
  // search.
  return Configuration(handle, [&](EcatMaster* master) { return EcatUnifiedODOpen(master, slot, a, b, c, od); });
}

ECAT_API uint32_t EcatODGetListSize(uint32_t handle, EcatUnifiedODHandle* od, uint16_t listType, uint32_t* size,
                                    EcatSyncEvent* event, uint32_t* result) {
  return Configuration(handle, [&](EcatMaster* master) {
    // Two answers can come back: the return code of the call itself and the value behind result.
    // The event and the result pointer are handed on as they came.
    return EcatUnifiedODGetListSize(master, od, listType, size, event, result);
  });
}

ECAT_API uint32_t EcatODGetList(uint32_t handle, EcatUnifiedODHandle* od, uint16_t listType, uint16_t* list,
                                uint32_t* count, EcatSyncEvent* event, uint32_t* result) {
  return Configuration(handle, [&](EcatMaster* master) {
    return EcatUnifiedODGetList(master, od, listType, list, count, event, result);
  });
}

ECAT_API uint32_t EcatODGetObjectDescription(uint32_t handle, EcatUnifiedODHandle* od, uint16_t index,
                                             uint16_t* dataType, uint8_t* maxSubIndex, uint8_t* objectCode,
                                             char* name, uint32_t* nameLength, EcatSyncEvent* event,
                                             uint32_t* result) {
  return Configuration(handle, [&](EcatMaster* master) {
    return EcatUnifiedODGetObjectDescription(master, od, index, dataType, maxSubIndex, objectCode, name, nameLength,
                                             event, result);
  });
}

ECAT_API uint32_t EcatODGetEntryDescription(uint32_t handle, EcatUnifiedODHandle* od, uint16_t index,
                                            uint8_t subIndex, uint8_t valueInfo, uint16_t* dataType,
                                            uint16_t* bitLength, uint16_t* access, uint8_t* data,
                                            uint32_t* dataLength, EcatSyncEvent* event, uint32_t* result) {
  return Configuration(handle, [&](EcatMaster* master) {
    return EcatUnifiedODGetEntryDescription(master, od, index, subIndex, valueInfo, dataType, bitLength, access,
                                            data, dataLength, event, result);
  });
}

ECAT_API uint32_t EcatODDownload(uint32_t handle, EcatUnifiedODHandle* od, uint16_t index, uint32_t subIndex,
                                 uint32_t flags, const uint8_t* data, uint32_t* length, EcatSyncEvent* event,
                                 uint32_t* result) {
  if (data == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle, [&](EcatMaster* master) {
    // The interface carries subIndex and flags in 32 bits, the operation takes 8. Only the low
    // byte arrives: a subIndex of 0x0103 is used as 3.
    return EcatUnifiedODDownload(master, od, index, static_cast<uint8_t>(subIndex), static_cast<uint8_t>(flags), data,
                                 length, event, result);
  });
}

ECAT_API uint32_t EcatODUpload(uint32_t handle, EcatUnifiedODHandle* od, uint16_t index, uint32_t subIndex,
                               uint32_t flags, uint8_t* data, uint32_t* length, EcatSyncEvent* event,
                               uint32_t* result) {
  // The upload needs all three pointers before the handle is looked up, length among them.
  if (data == nullptr || length == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle, [&](EcatMaster* master) {
    return EcatUnifiedODUpload(master, od, index, static_cast<uint8_t>(subIndex), static_cast<uint8_t>(flags), data,
                               length, event, result);
  });
}

ECAT_API uint32_t EcatODClose(uint32_t handle, EcatUnifiedODHandle* od) {
  // Closing takes the same lock as the other dictionary calls, so it cannot run in the middle of
  // one of them on another thread.
  return Configuration(handle, [&](EcatMaster* master) { return EcatUnifiedODClose(master, od); });
}

uint32_t EcatRegisterMasterODInterface(uint32_t handle, const EcatMasterODInterface* interface, void* user) {
  // A null interface is refused, so registering null is no way to remove one; that is what
  // EcatUnRegisterMasterODInterface is for. The value of user is not tested and may be null.
  if (interface == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configuration(handle,
                       [&](EcatMaster* master) { return EcatMasterODInterfaceRegister(master, interface, user); });
}

uint32_t EcatUnRegisterMasterODInterface(uint32_t handle) {
  return Configuration(handle, [](EcatMaster* master) { return EcatMasterODInterfaceUnRegister(master); });
}

// ---- Mailbox request handles ----

ECAT_API uint32_t EcatMailboxCoERequestCreate(uint32_t handle, uint16_t fixedAddress, uint16_t index,
                                              uint8_t subIndex, uint32_t type, uint32_t, EcatMailboxRequest** request) {
  // This is the one call on request handles that reports a null request as ECAT_E_INVALIDPOINTER;
  // the others answer ECAT_E_INVALIDARG. The unnamed argument in front of it is accepted and
  // ignored.
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMailboxRequestCoERequestCreate(master, fixedAddress, index, subIndex, type, request);
  });
}

// The result has the same type as that of the CoE call, so writing, reading, waiting and
// destroying go through the same entries for both kinds. The unnamed argument has no effect here
// either.
ECAT_API uint32_t EcatMailboxSoERequestCreate(uint32_t handle, uint16_t fixedAddress, uint8_t driveNumber,
                                              uint8_t operation, uint8_t elementFlags, uint16_t idn, uint16_t value,
                                              uint32_t dataSize, uint32_t, EcatMailboxRequest** request) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMailboxRequestSoERequestCreate(master, fixedAddress, driveNumber, operation, elementFlags, idn, value,
                                              dataSize, request);
  });
}

ECAT_API uint32_t EcatMailboxSoEGetElementFlags(uint32_t handle, EcatMailboxRequest* request, uint8_t* flags) {
  // Null is the one thing tested about a request at this level. There is no search like Listed for
  // requests; the pointer goes to the operation together with the master.
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMailboxRequestSoEGetElementFlags(master, request, flags); });
}

ECAT_API uint32_t EcatMailboxSoEGetIDN(uint32_t handle, EcatMailboxRequest* request, uint16_t* idn) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMailboxRequestSoEGetIDN(master, request, idn); });
}

ECAT_API uint32_t EcatMailboxSoEGetErrorCode(uint32_t handle, EcatMailboxRequest* request, uint16_t* code) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMailboxRequestSoEGetErrorCode(master, request, code); });
}

ECAT_API uint32_t EcatMailboxSoEGetDriveNumber(uint32_t handle, EcatMailboxRequest* request, uint8_t* drive) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMailboxRequestSoEGetDriveNumber(master, request, drive); });
}

// The timeout set here belongs to the request and is separate from the timeoutMs that
// EcatMailboxWait takes for a single wait.
ECAT_API uint32_t EcatMailboxSetTimeout(uint32_t handle, EcatMailboxRequest* request, uint32_t timeoutMs) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMailboxRequestSetTimeout(master, request, timeoutMs); });
}

ECAT_API uint32_t EcatMailboxWrite(uint32_t handle, EcatMailboxRequest* request, const uint8_t* data,
                                   uint32_t length, uint16_t* written) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  // An empty write may come with a null pointer; only bytes that are announced but not supplied
  // are refused.
  if (data == nullptr && length != 0) return ECAT_E_INVALIDPOINTER;
  // The written count comes back in 16 bits.
  if (length > UINT16_MAX) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // Starts at zero so that a defined count is stored even if the operation succeeds without
    // setting it.
    uint32_t wide = 0;
    const uint32_t code = EcatMailboxRequestWrite(master, request, data, length, &wide);
    // The count is optional for the client and is left alone after a failure. The cast relies on
    // the length limit above: a count of 70000 would otherwise come out as 4464.
    if (written != nullptr && !ECAT_FAILED(code)) *written = static_cast<uint16_t>(wide);
    return code;
  });
}

ECAT_API uint32_t EcatMailboxRead(uint32_t handle, EcatMailboxRequest* request, uint8_t* buffer, uint32_t size,
                                  uint16_t* length) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // At most what the 16-bit count can tell; the rest comes with the next
    // call (9 until the end).
    uint32_t wide = 0;
    // A large buffer is cut down and not refused, unlike a long write. With a size of 100000 the
    // operation is offered 65535 bytes, so the count always fits and the client can call again for
    // the rest.
    const uint32_t code =
        EcatMailboxRequestRead(master, request, buffer, size < UINT16_MAX ? size : UINT16_MAX, &wide);
    // The test is for failure and not for ECAT_S_NOERROR, so a code that only says more data is
    // waiting still delivers its count. After a failure length keeps its old value.
    if (!ECAT_FAILED(code)) *length = static_cast<uint16_t>(wide);
    return code;
  });
}

ECAT_API uint32_t EcatMailboxWait(uint32_t handle, EcatMailboxRequest** request, uint32_t timeoutMs,
                                  uint32_t* result) {
  // Only the outer pointer is tested. What it points to goes on as it is, and the operation
  // receives the address of the client's own variable.
  if (request == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMailboxRequestWait(master, request, timeoutMs, result); });
}

ECAT_API uint32_t EcatMailboxDestroy(uint32_t handle, EcatMailboxRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDARG;
  // Releasing a cache asks for the master lock, this release asks for none: the operation takes
  // "ECAT_MB_REQUESTS" itself, and a master lock held around it would nest the two in the order
  // that is ruled out.
  return EcatApiRelease(handle, EcatApiLock::None,
                        [&](EcatMaster* master) { return EcatMailboxRequestDestroy(master, request); });
}

// ---- FoE, VoE, AoE, SoE ----

ECAT_API uint32_t EcatFoEOpen(uint32_t handle, uint16_t slave, const char* name, uint32_t password, uint32_t mode) {
  if (name == nullptr) return ECAT_E_INVALIDPOINTER;
  // The two flags are joined, so the frame is asked to check for a configuration and for a
  // connection. This is the only entry here that passes state flags; closing, writing and reading
  // pass none.
  return EcatApiFrame(handle, ECAT_API_CONFIGURED | ECAT_API_CONNECTED, EcatApiLock::None, [&](EcatMaster* master) {
    return EcatMasterFoEOpen(master, slave, name, password, mode);
  });
}

// Opening returns no handle, so the slave number is what ties open, write, read and close
// together.
ECAT_API uint32_t EcatFoEClose(uint32_t handle, uint16_t slave) {
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterFoEClose(master, slave); });
}

ECAT_API uint32_t EcatFoEWrite(uint32_t handle, uint16_t slave, const uint8_t* data, uint16_t* length) {
  if (data == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The return code of the inner call becomes that of the entry; the length travels through the
    // wide variable and back into the client's 16 bits.
    return EcatApiThrough32(length, [&](uint32_t* wide) { return EcatMasterFoEWrite(master, slave, data, wide); });
  });
}

ECAT_API uint32_t EcatFoERead(uint32_t handle, uint16_t slave, uint8_t* buffer, uint16_t* length) {
  // The length is the only size that comes with the buffer, which is why it is required and not
  // optional.
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatApiThrough32(length, [&](uint32_t* wide) { return EcatMasterFoERead(master, slave, buffer, wide); });
  });
}

// The callback record carries no user value of the handler's; the value is
// checked so that a client that forgot it learns so.
ECAT_API uint32_t EcatMasterVoESetCallBackHandler(uint32_t handle, uint16_t fixedAddress, EcatVoECallback callback,
                                                  void* user) {
  // The test is the only use made of user. A null callback is not refused here and goes on to the
  // operation.
  if (user == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterSlaveVoESetCallBackHandler(master, fixedAddress, callback);
  });
}

ECAT_API uint32_t EcatMasterVoEAddWriteData(uint32_t handle, uint16_t fixedAddress, uint32_t vendorId,
                                            uint16_t vendorType, uint32_t user, uint16_t length,
                                            const uint8_t* data, uint32_t timeoutMs) {
  if (data == nullptr) return ECAT_E_INVALIDPOINTER;
  // An empty telegram is reported as a size error before the handle is resolved.
  if (length == 0) return ECAT_E_BUFFERSIZE;
  return Configuration(handle, [&](EcatMaster* master) {
    // The operation takes data before length, the interface takes them the other way round. The
    // timeout is only handed on: the master lock is held here, so this call must not wait it out.
    return EcatMasterSlaveVoEAddWriteData(master, fixedAddress, vendorId, vendorType, user, data, length, timeoutMs);
  });
}

ECAT_API uint32_t EcatAoECommandAdd(uint32_t handle, uint16_t slave, EcatAoECommand* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  // The frame is asked for no lock, unlike in EcatAddCoEObject, because a command that waits for
  // its answer must not keep the master lock.
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterAoECommandAdd(master, slave, command); });
}

ECAT_API uint32_t EcatSoECommandAdd(uint32_t handle, uint16_t slave, EcatSoECommand* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterSoECommandAdd(master, slave, command); });
}

// ---- Mailbox bridge ----

ECAT_API uint32_t ApiEcatCheckSlaveFeatureByFixAddr(uint32_t handle, uint16_t fixedAddress, uint32_t feature,
                                                    uint8_t* result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterCheckSlaveFeatureByFixAddr(master, fixedAddress, feature, result);
  });
}

ECAT_API uint32_t ApiEcatSetSlaveMailboxBridgeStateByFixAddr(uint32_t handle, uint16_t fixedAddress, uint16_t state) {
  // The state is passed as it came, with no range test at this level.
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterSetSlaveMailboxBridgeStateByFixAddr(master, fixedAddress, state);
  });
}

ECAT_API uint32_t ApiEcatGetSlaveMailboxBridgeStateByFixAddr(uint32_t handle, uint16_t fixedAddress,
                                                             uint16_t* state) {
  if (state == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetSlaveMailboxBridgeStateByFixAddr(master, fixedAddress, state);
  });
}

ECAT_API uint32_t ApiEcatInitSlaveMailBoxBridgeByFixAddr(uint32_t handle, uint16_t fixedAddress,
                                                         const uint8_t* telegram, uint16_t length, uint8_t priority) {
  // Only the pointer is tested; a length of zero goes on to the operation.
  if (telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterInitSlaveMailBoxBridgeByFixAddr(master, fixedAddress, telegram, length, priority);
  });
}

// The third argument is the room of the buffer: the copy never goes beyond.
ECAT_API uint32_t ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(uint32_t handle, uint16_t fixedAddress, uint16_t room,
                                                            uint8_t* buffer, uint16_t* length) {
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The operation counts in 16 bits itself, so length is passed directly and needs no wide
    // variable. It is separate from room, which stays a plain input.
    return EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(master, fixedAddress, room, buffer, length);
  });
}

// ---- Distributed clocks ----

ECAT_API uint32_t EcatSetDCUserShiftTime(uint32_t handle, uint32_t shift) {
  // This call changes a setting and therefore holds the master lock. It is not the counterpart of
  // the getter below: the value here is 32 bits without a sign, the one read there 64 bits with a
  // sign.
  return Configuration(handle, [&](EcatMaster* master) { return EcatMasterSetDCUserShiftTime(master, shift); });
}

ECAT_API uint32_t EcatGetDCMasterShiftTime(uint32_t handle, int64_t* shift) {
  if (shift == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterGetDCMasterShiftTime(master, shift); });
}

ECAT_API uint32_t EcatInitPortsDCReceiveTime(uint32_t handle) {
  // Nothing but the return code comes back to the client, and no master lock is requested around
  // the operation.
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterInitDCReceiveTime(master); });
}

}  // extern "C"
