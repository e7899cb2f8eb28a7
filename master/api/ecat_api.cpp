// Library, master lifecycle, sync-queue, event and bit-field functions of the
// exported interface.
#include <string.h>

#include "api/ecat_api_frame.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.h"
#include "osal/ecat_osal_platform.h"
#include "src_impl/ecatmaster_impl/ecatbitfield.h"

// Makes initialisation idempotent: EcatMqelInit runs at each call, and its
// ECAT_E_ALREADYINITIALIZED is turned into success, so a caller need not know whether it is the
// first. Any other failure is passed on, and the functions below return it before they use the
// creator.
uint32_t EcatApiStartLibrary() {
  const uint32_t code = EcatMqelInit(nullptr);
  return code == ECAT_E_ALREADYINITIALIZED ? ECAT_S_NOERROR : code;
}

static_assert(sizeof(EcatMasterEventRecord) == 16, "code and three arguments");

namespace {

// Result of ApiEcatGetMasterProcessTasksList for a buffer of size 0. The size is tested before the
// pointer, so a null text with size 0 gives this value and not ECAT_E_INVALIDPOINTER.
constexpr uint32_t kTasksListSizeZero = 4;

// Resolves a queue, handler or provider handle to its master object through
// the object storage, then the creator.
uint32_t MasterOfObject(uint32_t object, uint32_t table, EcatObject** master) {
  // Tested before the handle, so without a creator even a zero handle gives ECAT_E_NOTINITIALIZED.
  // The library is not started here: a queue, handler or provider handle has to come from a master
  // that already exists.
  if (EcatMasterCreatorGet() == nullptr) return ECAT_E_NOTINITIALIZED;
  if (object == 0) return ECAT_E_INVALIDARG;
  EcatMaster* record = nullptr;
  // The table names the storage in which the handle is looked up, so each caller must pass the one
  // that matches its kind of handle. On success the record is dereferenced without a null test; on
  // failure *master stays unwritten.
  const uint32_t code = EcatMasterCreatorFindRelatedMaster(nullptr, object, table, nullptr, &record);
  if (code != ECAT_S_NOERROR) return code;
  *master = record->object;
  return ECAT_S_NOERROR;
}

// Finds the master from the handler handle alone, then passes that handle as the service's first
// argument, ahead of args. Fn gives the signature and id selects the service at run time; the
// compiler cannot tell whether the two belong together, so change them as a pair.
template <class Fn, class... Args>
uint32_t HandlerService(uint32_t handler, uint32_t id, Args... args) {
  EcatObject* master = nullptr;
  const uint32_t code = MasterOfObject(handler, ECAT_STORAGE_EVENTHANDLERS, &master);
  if (code != ECAT_S_NOERROR) return code;
  return EcatObjectServiceCall<Fn>(master, id, handler, args...);
}

// Counterpart of HandlerService for calls that start from a master handle: EcatApiFrame resolves
// it, with no state checks and no lock requested, and the handle itself is not passed to the
// service. The lambda captures by reference, so it is valid only during this call.
template <class Fn, class... Args>
uint32_t MasterService(uint32_t handle, uint32_t id, Args... args) {
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::None,
                      [&](EcatMaster* master) { return EcatObjectServiceCall<Fn>(master->object, id, args...); });
}

}  // namespace

extern "C" {

// Built in for the library's own code, not exported.
void* EcatDebugLogger(void* argument) { return argument; }

ECAT_API uint32_t EcatGetMasterVersion(uint32_t* version, uint32_t* build) {
  if (version == nullptr) return ECAT_E_INVALIDPOINTER;
  *version = ECAT_MASTER_VERSION;
  // The build number is optional, the version is not. Neither needs the library to be started.
  if (build != nullptr) *build = ECAT_MASTER_BUILD;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterGetInitString(const void* reserved, char* text, uint32_t* length) {
  if (reserved != nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // A null text is not refused here but handed to the creator together with length. Unlike the
  // configuration queries below, this one does not start the library.
  return EcatMasterCreatorGetInitString(nullptr, text, length);
}

ECAT_API uint32_t EcatMasterGetInitParameter(const void* reserved, const char* section, const char* key, uint32_t kind,
                                             void* value, uint32_t size) {
  // The arguments are tested before the library is started, so a refused call has no side effect.
  // A null section is let through to the creator.
  if (reserved != nullptr || key == nullptr || value == nullptr || size == 0) return ECAT_E_INVALIDARG;
  const uint32_t code = EcatApiStartLibrary();
  if (code != ECAT_S_NOERROR) return code;
  return EcatMasterCreatorGetInitParameter(nullptr, nullptr, section, key, kind, value, size);
}

ECAT_API uint32_t EcatMasterGetConfigurationsCount(uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = EcatApiStartLibrary();
  if (code != ECAT_S_NOERROR) return code;
  return EcatMasterCreatorGetConfigurationsCount(nullptr, count);
}

ECAT_API uint32_t EcatMasterGetConfigurationName(uint32_t index, char* name, uint32_t* length) {
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = EcatApiStartLibrary();
  if (code != ECAT_S_NOERROR) return code;
  // The range of index and a null name are left to the creator; only length is tested here.
  return EcatMasterCreatorGetConfigurationName(nullptr, index, name, length);
}

ECAT_API uint32_t ApiEcatGetMasterProcessTasksList(const void*, char* text, uint32_t size) {
  if (size == 0) return kTasksListSizeZero;
  if (text == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = EcatApiStartLibrary();
  if (code != ECAT_S_NOERROR) return code;
  const char* list = EcatGetINIParams()->processTaskList;
  // Reserves one byte for the NUL. With size 8 and a list of 20 characters, 7 are copied and
  // text[7] is set to NUL; the result is still ECAT_S_NOERROR, so a cut list is not reported. Size
  // 1 gives an empty text.
  const size_t length = strnlen(list, size - 1);
  memcpy(text, list, length);
  text[length] = '\0';
  return ECAT_S_NOERROR;
}

ECAT_API void* EcatCreateEvent(void) { return EcatSyncCreateEvent(); }

ECAT_API uint32_t EcatDestroyEvent(void* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSyncDestroyEvent(static_cast<EcatSyncEvent*>(event));
}

ECAT_API uint32_t EcatWaitEvent(void* event, uint32_t timeout) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  // Converts milliseconds to nanoseconds. The cast must come before the product: 5000 gives
  // 5000000000, which no longer fits in 32 bits. All ones has no special meaning here; it is
  // multiplied like any other value.
  return EcatSyncWaitEvent(static_cast<EcatSyncEvent*>(event), static_cast<uint64_t>(timeout) * 1000000ull);
}

// The getters take the source first and the setters the destination first. Each Ex name forwards
// to the same function as its plain name, so a change to one of a pair has to be made in both.
ECAT_API uint32_t EcatGetVariable(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterGetVariable(source, destination, bitSize, bitOffset);
}
ECAT_API uint32_t EcatGetVariableEx(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterGetVariable(source, destination, bitSize, bitOffset);
}
ECAT_API uint32_t EcatSetVariable(void* destination, const void* value, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterSetVariable(destination, value, bitSize, bitOffset);
}
ECAT_API uint32_t EcatSetVariableEx(void* destination, const void* value, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterSetVariable(destination, value, bitSize, bitOffset);
}
ECAT_API uint32_t EcatGetData(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterGetData(source, destination, bitSize, bitOffset);
}
ECAT_API uint32_t EcatGetDataEx(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterGetData(source, destination, bitSize, bitOffset);
}
ECAT_API uint32_t EcatSetData(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterSetData(destination, source, bitSize, bitOffset);
}
ECAT_API uint32_t EcatSetDataEx(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset) {
  return EcatMasterSetData(destination, source, bitSize, bitOffset);
}

ECAT_API uint32_t EcatCreateMasterEx(const char* configurationName, uint32_t* handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  *handle = 0;
  // The handle is already cleared at this point, so a caller that ignores a failed start finds 0
  // and not an old value.
  const uint32_t code = EcatApiStartLibrary();
  if (code != ECAT_S_NOERROR) return code;
  EcatMaster* master = nullptr;
  // The creator also hands out the master record; it is dropped here, since callers of the
  // interface work with the handle alone.
  return EcatMasterCreatorCreateMaster(nullptr, configurationName, handle, &master);
}

ECAT_API uint32_t EcatCreateMaster(uint32_t* handle) { return EcatCreateMasterEx(nullptr, handle); }

ECAT_API uint32_t EcatFreeMaster(uint32_t handle) {
  if (handle == 0) return ECAT_E_INVALIDARG;
  return EcatMasterCreatorDeleteMaster(nullptr, handle);
}

ECAT_API uint32_t EcatMasterAbout(uint32_t handle, char* text, uint32_t* length) {
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::None,
                      [&](EcatMaster* master) { return EcatOSALMasterAbout(master->configName, text, length); });
}

ECAT_API uint32_t EcatSyncQueueCreate(uint32_t master, uint32_t capacity, uint32_t* queue) {
  if (queue == nullptr) return ECAT_E_INVALIDPOINTER;
  return MasterService<EcatQueueCreateFn>(master, ECAT_SYNCQUEUE_ONQUEUECREATE, capacity, queue);
}

ECAT_API uint32_t EcatSyncQueueDestroy(uint32_t queue) {
  EcatObject* master = nullptr;
  const uint32_t code = MasterOfObject(queue, ECAT_STORAGE_SYNCQUEUES, &master);
  return code != ECAT_S_NOERROR ? code : EcatSyncQueueCallDestroy(master, queue);
}

ECAT_API uint32_t EcatSyncQueueWait(uint32_t queue, uint32_t timeout, uint32_t* result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObject* master = nullptr;
  const uint32_t code = MasterOfObject(queue, ECAT_STORAGE_SYNCQUEUES, &master);
  // The timeout is passed on in the caller's unit, without the conversion that EcatWaitEvent does.
  // The queue is resolved anew at each wait.
  return code != ECAT_S_NOERROR ? code : EcatSyncQueueCallWait(master, queue, timeout, result);
}

ECAT_API uint32_t EcatMasterEventHandlerCreate(uint32_t master, uint32_t queue, uint32_t* handler) {
  // Queue 0 is refused before the output pointer is tested, so a call with both wrong gives
  // ECAT_E_INVALIDARG.
  if (queue == 0) return ECAT_E_INVALIDARG;
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  return MasterService<EcatEhCreateFn>(master, ECAT_EVENTHANDLER_CREATE, queue, handler);
}
ECAT_API uint32_t EcatMasterEventHandlerAddFilter(uint32_t handler, uint32_t code, uint32_t mask) {
  return HandlerService<EcatEhAddFilterFn>(handler, ECAT_EVENTHANDLER_ADDFILTER, code, mask);
}
ECAT_API uint32_t EcatMasterEventHandlerSetCapacity(uint32_t handler, uint32_t capacity) {
  return HandlerService<EcatEhHandlerValueFn>(handler, ECAT_EVENTHANDLER_SETCAPACITY, capacity);
}
ECAT_API uint32_t EcatMasterEventHandlerAttach(uint32_t handler) {
  return HandlerService<EcatEhHandlerFn>(handler, ECAT_EVENTHANDLER_ATTACH);
}
ECAT_API uint32_t EcatMasterEventHandlerGetStatus(uint32_t handler, uint32_t* flags, uint32_t* status) {
  if (flags == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  return HandlerService<EcatEhGetStatusFn>(handler, ECAT_EVENTHANDLER_GETSTATUS, flags, status);
}
ECAT_API uint32_t EcatMasterEventHandlerGetLastEvent(uint32_t handler, EcatMasterEventRecord* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  // The cast below lets the service write straight into the caller's record. This guards the size
  // only; the order of the fields must be kept equal in both types by hand.
  static_assert(sizeof(EcatMasterEventRecord) == sizeof(EcatMasterEvent), "one event record");
  return HandlerService<EcatEhGetLastEventFn>(handler, ECAT_EVENTHANDLER_GETLASTEVENT,
                                              reinterpret_cast<EcatMasterEvent*>(event));
}
ECAT_API uint32_t EcatMasterEventHandlerDetach(uint32_t handler) {
  return HandlerService<EcatEhHandlerFn>(handler, ECAT_EVENTHANDLER_DETACH);
}
ECAT_API uint32_t EcatMasterEventHandlerDestroy(uint32_t handler) {
  return HandlerService<EcatEhHandlerFn>(handler, ECAT_EVENTHANDLER_DESTROY);
}

ECAT_API uint32_t EcatMasterEventProviderCreate(uint32_t master, uint32_t* provider, uint32_t* source) {
  if (provider == nullptr || source == nullptr) return ECAT_E_INVALIDPOINTER;
  return MasterService<EcatEhProviderCreateFn>(master, ECAT_EVENTHANDLER_PROVIDERCREATE, provider, source);
}
ECAT_API uint32_t EcatMasterEventProviderDestroy(uint32_t provider) {
  EcatObject* master = nullptr;
  // HandlerService cannot serve here, because it searches the event-handler table and a provider
  // is stored in its own. The function type is shared, as both services take a single handle.
  const uint32_t code = MasterOfObject(provider, ECAT_STORAGE_EVENTPROVIDERS, &master);
  return code != ECAT_S_NOERROR ? code
                                : EcatObjectServiceCall<EcatEhHandlerFn>(master, ECAT_EVENTHANDLER_PROVIDERDESTROY,
                                                                         provider);
}
ECAT_API uint32_t EcatMasterEventProviderGenerateEvent(uint32_t provider, uint32_t code, uint32_t a1, uint32_t a2,
                                                       uint32_t a3) {
  EcatObject* master = nullptr;
  // Named found because code is the event's code in this function. That code and a1 to a3 are four
  // 32-bit words, matching the 16 bytes of EcatMasterEventRecord.
  const uint32_t found = MasterOfObject(provider, ECAT_STORAGE_EVENTPROVIDERS, &master);
  return found != ECAT_S_NOERROR ? found
                                 : EcatObjectServiceCall<EcatEhGenerateFn>(
                                       master, ECAT_EVENTHANDLER_PROVIDERGENERATEEVENT, provider, code, a1, a2, a3);
}

}  // extern "C"
