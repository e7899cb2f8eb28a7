// Object-dictionary drivers, the master-OD driver and the external master
// dictionary (see the header).
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"

#include <string.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "osal/ecat_osal.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Handed to the slave-add function in place of a type name: the library
// keeps no slave type names.
const char kNoTypeName[] = "EtherCAT slave";

// A null master and a master with nothing registered both give null, so callers need one test for
// the two cases. A non-null answer also proves that master is valid, which is why the functions
// below read master->odUser without a test of their own.
const EcatMasterODInterface* Interface(const EcatMaster* master) {
  return master != nullptr ? master->odInterface : nullptr;
}

// The answer of an interface function, also stored where the caller asked,
// with the caller's event set.
uint32_t Answer(uint32_t code, EcatSyncEvent* event, uint32_t* result) {
  // The code is stored before the event is set, so a thread woken by the event finds the result
  // already in place. Both pointers are optional. The same code is returned, so a caller that
  // passes neither still learns the outcome.
  if (result != nullptr) *result = code;
  if (event != nullptr) EcatSyncSetEvent(event);
  return code;
}

// The interface of a driver handle, or the code why there is none.
template <typename Fn>
uint32_t Forwarded(const EcatMaster* master, void* handle, Fn EcatMasterODInterface::*function,
                   const EcatMasterODInterface** out) {
  // The checks run in a fixed order, so a null master is reported ahead of a null handle, and a
  // missing function comes last. On any refusal out is left as it was, and the drivers below
  // return at once, without storing a result or setting an event.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle == nullptr) return ECAT_E_INVALIDARG;
  // The handle is the interface pointer itself, as EcatMasterODDriverOpen hands it out, so the
  // cast is valid only for handles from there. Any other pointer would be read as a function
  // table.
  const auto* interface = static_cast<const EcatMasterODInterface*>(handle);
  // Functions of the interface are optional one by one. An interface that fills in upload but
  // leaves download null answers uploads normally and gives ECAT_E_NOTIMPL for a download through
  // the same handle.
  if (interface->*function == nullptr) return ECAT_E_NOTIMPL;
  *out = interface;
  return ECAT_S_NOERROR;
}

// Bridges a difference in signature: the hook passes a mutable slave, while the interface function
// takes a const one, and function pointers of the two types do not convert into each other.
uint32_t SlaveAdded(EcatMaster* master, EcatSlave* slave) { return EcatMasterODInterfaceSlaveAdd(master, slave); }
const EcatMasterOdHooks kMasterOdHooks = {.slaveAdd = SlaveAdded};

// A single constant table serves all masters, because it holds no state. What belongs to one
// master, the interface and its user pointer, is read from the master at call time.
const EcatUnifiedODDriver kMasterODDriver = {
    .open = EcatMasterODDriverOpen,
    .getListSize = EcatMasterODDriverGetListSize,
    .getList = EcatMasterODDriverGetList,
    .getObjectDescription = EcatMasterODDriverGetObjectDescription,
    .getEntryDescription = EcatMasterODDriverGetEntryDescription,
    .download = EcatMasterODDriverDownload,
    .upload = EcatMasterODDriverUpload,
    .close = EcatMasterODDriverClose,
};

}  // namespace

extern "C" {

// Every slave the master adds reaches the registered interface.
const EcatMasterOdHooks* EcatMasterMasterOdHooksOfBuild(void) { return &kMasterOdHooks; }

// ---- Unified layer ----

uint32_t EcatUnifiedODAddDriver(EcatMaster* master, uint32_t slot, const EcatUnifiedODDriver* driver) {
  // A null driver is accepted and empties the slot, after which an open on it gives
  // ECAT_E_NOTIMPL. A driver already in the slot is replaced without notice. Only the pointer is
  // kept, so the table must outlive its use by the master and by handles opened through it.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slot >= ECAT_OD_DRIVER_SLOTS) return ECAT_E_INVALIDARG;
  master->odDrivers[slot] = driver;
  return ECAT_S_NOERROR;
}

// The meaning of a, b and c is left to the driver, which receives them unchanged. On success the
// caller owns the handle and must give it back through EcatUnifiedODClose; on failure *handle is
// not written.
uint32_t EcatUnifiedODOpen(EcatMaster* master, uint32_t slot, uint32_t a, uint32_t b, uint32_t c,
                           EcatUnifiedODHandle** handle) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slot >= ECAT_OD_DRIVER_SLOTS || handle == nullptr) return ECAT_E_INVALIDARG;
  const EcatUnifiedODDriver* driver = master->odDrivers[slot];
  if (driver == nullptr || driver->open == nullptr) return ECAT_E_NOTIMPL;
  auto* opened = static_cast<EcatUnifiedODHandle*>(EcatMallocEx(sizeof(EcatUnifiedODHandle)));
  if (opened == nullptr) return ECAT_E_NOMEMORY;
  // Clearing the record leaves driverHandle null until the driver fills it in. A driver that
  // succeeds without setting it therefore gets null back in later calls, not a stray value.
  memset(opened, 0, sizeof(*opened));
  opened->slot = slot;
  // The driver is remembered in the handle, so later calls do not look at the slot again. Putting
  // another driver into the slot affects new opens only, and a handle is closed by the driver that
  // opened it.
  opened->driver = driver;
  const uint32_t code = driver->open(master, a, b, c, &opened->driverHandle);
  // When the driver refuses, the record is freed here, since the caller gets no handle to close.
  // The driver's own code is passed on.
  if (ECAT_FAILED(code)) {
    EcatFreeEx(opened);
    return code;
  }
  *handle = opened;
  // Returns the driver's code and not a fixed ECAT_S_NOERROR, so a success code that carries more
  // information reaches the caller.
  return code;
}

uint32_t EcatUnifiedODGetListSize(EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t listType, uint32_t* size,
                                  EcatSyncEvent* event, uint32_t* result) {
  // Refusals made in this layer, here and in the functions below, touch neither event nor result.
  // A caller must look at the returned code before waiting on the event, or it could wait for
  // something that was never started.
  if (handle == nullptr || size == nullptr) return ECAT_E_INVALIDARG;
  if (handle->driver->getListSize == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->getListSize(master, handle->driverHandle, listType, size, event, result);
}

uint32_t EcatUnifiedODGetList(EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t listType, uint16_t* list,
                              uint32_t* count, EcatSyncEvent* event, uint32_t* result) {
  // The master is not checked in this layer but handed on, so a null one is left to the driver.
  // The master-OD driver answers it with ECAT_E_INVALIDPOINTER.
  if (handle == nullptr || list == nullptr || count == nullptr) return ECAT_E_INVALIDARG;
  if (handle->driver->getList == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->getList(master, handle->driverHandle, listType, list, count, event, result);
}

uint32_t EcatUnifiedODGetObjectDescription(EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index,
                                           uint16_t* dataType, uint8_t* maxSubIndex, uint8_t* objectCode, char* name,
                                           uint32_t* nameLength, EcatSyncEvent* event, uint32_t* result) {
  // Only the name and its length are required here. The pointers for data type, highest subindex
  // and object code go to the driver as given, null included.
  if (handle == nullptr || name == nullptr || nameLength == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle->driver->getObjectDescription == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->getObjectDescription(master, handle->driverHandle, index, dataType, maxSubIndex, objectCode,
                                              name, nameLength, event, result);
}

uint32_t EcatUnifiedODGetEntryDescription(EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index,
                                          uint8_t subIndex, uint8_t valueInfo, uint16_t* dataType,
                                          uint16_t* bitLength, uint16_t* access, uint8_t* data, uint32_t* dataLength,
                                          EcatSyncEvent* event, uint32_t* result) {
  // As with the object description, only the data buffer and its length are required; dataType,
  // bitLength and access are passed through untested.
  if (handle == nullptr || data == nullptr || dataLength == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle->driver->getEntryDescription == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->getEntryDescription(master, handle->driverHandle, index, subIndex, valueInfo, dataType,
                                             bitLength, access, data, dataLength, event, result);
}

uint32_t EcatUnifiedODDownload(EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index, uint32_t subIndex,
                               uint32_t flags, const uint8_t* data, uint32_t* length, EcatSyncEvent* event,
                               uint32_t* result) {
  // Unlike the queries above, a transfer insists on result, while event stays optional.
  if (handle == nullptr || data == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle->driver->download == nullptr) return ECAT_E_NOTIMPL;
  // Subindex and flags are 32 bits wide in this layer and 8 bits in the driver, so the upper bits
  // are dropped without an error: subindex 0x101 reaches the driver as 0x01, and flags 0x100 as 0.
  // Callers must keep both within 0 to 255.
  return handle->driver->download(master, handle->driverHandle, index, static_cast<uint8_t>(subIndex),
                                  static_cast<uint8_t>(flags), data, length, event, result);
}

uint32_t EcatUnifiedODUpload(EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index, uint32_t subIndex,
                             uint32_t flags, uint8_t* data, uint32_t* length, EcatSyncEvent* event,
                             uint32_t* result) {
  // Here length is required as well, in addition to what a download asks for. The narrowing of
  // subindex and flags to 8 bits is the same.
  if (handle == nullptr || data == nullptr || length == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle->driver->upload == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->upload(master, handle->driverHandle, index, static_cast<uint8_t>(subIndex),
                                static_cast<uint8_t>(flags), data, length, event, result);
}

uint32_t EcatUnifiedODClose(EcatMaster* master, EcatUnifiedODHandle* handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  // The driver closes first, while its driverHandle can still be read from the record.
  const uint32_t code = handle->driver->close != nullptr ? handle->driver->close(master, handle->driverHandle)
                                                         : ECAT_E_NOTIMPL;
  // The record is freed whatever the driver answered, even when it has no close function and the
  // code is ECAT_E_NOTIMPL. The handle is gone after this call, so a failed close must not be
  // repeated with it.
  EcatFreeEx(handle);
  return code;
}

// ---- Master-OD driver ----

const EcatUnifiedODDriver* EcatMasterODDriver(void) { return &kMasterODDriver; }

// No object is allocated per open. Every handle of a master is the same interface pointer, and the
// interface can tell opens apart only by what it does with a, b and c itself.
uint32_t EcatMasterODDriverOpen(EcatMaster* master, uint32_t a, uint32_t b, uint32_t c, void** handle) {
  if (handle == nullptr) return ECAT_E_INVALIDARG;
  const EcatMasterODInterface* interface = Interface(master);
  if (interface == nullptr || interface->open == nullptr) return ECAT_E_NOTIMPL;
  const uint32_t code = interface->open(master->odUser, a, b, c);
  // The const is cast away only to fit the untyped handle; Forwarded restores it and nothing is
  // written through it. On failure *handle stays untouched.
  if (!ECAT_FAILED(code)) *handle = const_cast<EcatMasterODInterface*>(interface);
  return code;
}

uint32_t EcatMasterODDriverGetListSize(EcatMaster* master, void* handle, uint16_t listType, uint32_t* size,
                                       EcatSyncEvent* event, uint32_t* result) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::getListSize, &i);
  // Comparing with ECAT_S_NOERROR is enough here, because this code comes from Forwarded and not
  // from the interface. It is the pattern of all the driver functions below.
  if (code != ECAT_S_NOERROR) return code;
  // The interface function runs to its end before Answer does, so the event is set for a failed
  // query too and a waiter is released either way. The interface also receives event and result;
  // Answer then stores the returned code over whatever it put into result.
  return Answer(i->getListSize(master->odUser, listType, size, event, result), event, result);
}

uint32_t EcatMasterODDriverGetList(EcatMaster* master, void* handle, uint16_t listType, uint16_t* list,
                                   uint32_t* count, EcatSyncEvent* event, uint32_t* result) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::getList, &i);
  if (code != ECAT_S_NOERROR) return code;
  return Answer(i->getList(master->odUser, listType, list, count, event, result), event, result);
}

uint32_t EcatMasterODDriverGetObjectDescription(EcatMaster* master, void* handle, uint16_t index,
                                                uint16_t* dataType, uint8_t* maxSubIndex, uint8_t* objectCode,
                                                char* name, uint32_t* nameLength, EcatSyncEvent* event,
                                                uint32_t* result) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::getObjectDescription, &i);
  if (code != ECAT_S_NOERROR) return code;
  return Answer(i->getObjectDescription(master->odUser, index, dataType, maxSubIndex, objectCode, name, nameLength,
                                        event, result),
                event, result);
}

uint32_t EcatMasterODDriverGetEntryDescription(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex,
                                               uint8_t valueInfo, uint16_t* dataType, uint16_t* bitLength,
                                               uint16_t* access, uint8_t* data, uint32_t* dataLength,
                                               EcatSyncEvent* event, uint32_t* result) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::getEntryDescription, &i);
  if (code != ECAT_S_NOERROR) return code;
  return Answer(i->getEntryDescription(master->odUser, index, subIndex, valueInfo, dataType, bitLength, access, data,
                                       dataLength, event, result),
                event, result);
}

uint32_t EcatMasterODDriverDownload(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags,
                                    const uint8_t* data, uint32_t* length, EcatSyncEvent* event, uint32_t* result) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::download, &i);
  if (code != ECAT_S_NOERROR) return code;
  return Answer(i->download(master->odUser, index, subIndex, flags, data, length, event, result), event, result);
}

uint32_t EcatMasterODDriverUpload(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags,
                                  uint8_t* data, uint32_t* length, EcatSyncEvent* event, uint32_t* result) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::upload, &i);
  if (code != ECAT_S_NOERROR) return code;
  return Answer(i->upload(master->odUser, index, subIndex, flags, data, length, event, result), event, result);
}

// Closing has no event or result, so the interface's code is returned directly without Answer. An
// interface without a close function gives ECAT_E_NOTIMPL.
uint32_t EcatMasterODDriverClose(EcatMaster* master, void* handle) {
  const EcatMasterODInterface* i = nullptr;
  const uint32_t code = Forwarded(master, handle, &EcatMasterODInterface::close, &i);
  if (code != ECAT_S_NOERROR) return code;
  return i->close(master->odUser);
}

// ---- External interface ----

uint32_t EcatMasterODInterfaceRegister(EcatMaster* master, const EcatMasterODInterface* interface, void* user) {
  if (master == nullptr || interface == nullptr) return ECAT_E_INVALIDPOINTER;
  // One interface per master: a second registration is refused even for the same table, until
  // EcatMasterODInterfaceUnRegister has run. The refusal comes before any write, so the first
  // registration stays whole.
  if (master->odInterface != nullptr) return ECAT_E_BUSY;
  master->odInterface = interface;
  master->odUser = user;
  // Registering also installs the master-OD driver, replacing whatever that slot held, so
  // EcatUnifiedODOpen on ECAT_OD_SLOT_MASTER works without a separate EcatUnifiedODAddDriver.
  master->odDrivers[ECAT_OD_SLOT_MASTER] = &kMasterODDriver;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterODInterfaceUnRegister(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The driver stays in its slot, but a new open then finds no interface and gives ECAT_E_NOTIMPL.
  // Handles opened earlier still hold the interface pointer while the user pointer is read from
  // the master, so close them before unregistering. Unregistering twice is harmless.
  master->odInterface = nullptr;
  master->odUser = nullptr;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterODInterfaceSlaveAdd(EcatMaster* master, const EcatSlave* slave) {
  const EcatMasterODInterface* interface = Interface(master);
  // Having nobody to tell is a success, because this runs for each added slave through the hook
  // and a master without an interface must still be able to add slaves. This test precedes the one
  // for a null slave.
  if (interface == nullptr || interface->slaveAdd == nullptr) return ECAT_S_NOERROR;
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  const char* source = slave->name != nullptr ? slave->name : "";
  const size_t length = strlen(source);
  // The interface gets a temporary copy of the name, one byte longer than strlen reports to hold
  // the terminator: a name of 5 characters takes 6 bytes. When the allocation fails, the interface
  // is not called.
  auto* name = static_cast<char*>(EcatMallocEx(length + 1u));
  if (name == nullptr) return ECAT_E_NOMEMORY;
  memcpy(name, source, length + 1u);
  const EcatMailBox* mailbox = slave->mailbox;
  // A slave without a mailbox is announced with both sizes 0. Otherwise the configured sizes are
  // reported, not the active ones in use at the moment.
  const uint16_t outSize = mailbox != nullptr ? mailbox->cfgOutSize : 0u;
  const uint16_t inSize = mailbox != nullptr ? mailbox->cfgInSize : 0u;
  const uint32_t code =
      interface->slaveAdd(master->odUser, slave->autoIncAddress, slave->fixedAddress, kNoTypeName, name, 0,
                          slave->vendorId, slave->productCode, slave->revisionNo, slave->serialNo, outSize, inSize, 1);
  // The copy lives only for the duration of the call and is freed on success and failure alike. An
  // interface that needs the name later must make its own copy.
  EcatFreeEx(name);
  return code;
}

// This and the bridge functions below need no open handle. They look up the interface on each
// call, so they give ECAT_E_NOTIMPL as soon as it is unregistered, and for a null master too.
uint32_t EcatMasterODInterfaceCheckFeature(EcatMaster* master, uint32_t a, uint32_t b, uint32_t* data) {
  const EcatMasterODInterface* i = Interface(master);
  if (i == nullptr || i->checkFeature == nullptr) return ECAT_E_NOTIMPL;
  return i->checkFeature(master->odUser, a, b, data);
}

uint32_t EcatMasterODInterfaceSetBridgeState(EcatMaster* master, uint8_t state, uint32_t a) {
  const EcatMasterODInterface* i = Interface(master);
  if (i == nullptr || i->setBridgeState == nullptr) return ECAT_E_NOTIMPL;
  // The argument order differs from the getter below: here the state comes before a, there a comes
  // first.
  return i->setBridgeState(master->odUser, state, a);
}

uint32_t EcatMasterODInterfaceGetBridgeState(EcatMaster* master, uint32_t a, uint8_t* state) {
  const EcatMasterODInterface* i = Interface(master);
  if (i == nullptr || i->getBridgeState == nullptr) return ECAT_E_NOTIMPL;
  return i->getBridgeState(master->odUser, a, state);
}

uint32_t EcatMasterODInterfaceInitBridge(EcatMaster* master, uint32_t a, const uint8_t* telegram, uint16_t length,
                                         uint8_t flag) {
  const EcatMasterODInterface* i = Interface(master);
  if (i == nullptr || i->initBridge == nullptr) return ECAT_E_NOTIMPL;
  // Telegram and length are forwarded without a check, so judging them is up to the interface,
  // whose code is returned as it is.
  return i->initBridge(master->odUser, a, telegram, length, flag);
}

uint32_t EcatMasterODInterfaceGetBridgeData(EcatMaster* master, uint32_t a, uint32_t b, uint8_t* buffer) {
  const EcatMasterODInterface* i = Interface(master);
  if (i == nullptr || i->getBridgeData == nullptr) return ECAT_E_NOTIMPL;
  return i->getBridgeData(master->odUser, a, b, buffer);
}

}  // extern "C"
