// SRB module: the broker client's hooks on the creator and master objects.
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb_module.h"

#include <stdio.h>
#include <string.h>

#include "common/ecat_format.h"
#include "ecatmqel/ecat_ini.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"

namespace {

constexpr uint8_t kPriority = ECAT_OBJECT_DEFAULT_PRIORITY;
constexpr uint32_t kHandleTextSize = 128;

// Null until an accessor is set; masters created before that get no MASTER_CONFIG property.
EcatMasterSRBMasterInfoFn g_masterInfo = nullptr;

template <class Fn>
uint32_t Attach(EcatObject* object, uint32_t id, Fn fn, void* user) {
  return EcatObjectAttach(object, id, EcatObjectCallbackOf(fn), user, kPriority);
}

// Must get the same id, function and user pointer as the matching Attach, since these are what
// name the callback to remove.
template <class Fn>
void Detach(EcatObject* object, uint32_t id, Fn fn, void* user) {
  EcatObjectDetach(object, id, EcatObjectCallbackOf(fn), user);
}

void ReportUnreachableBroker(uint32_t code) {
  // Copied and terminated the same way as in EcatMasterSRBCreate, so the text printed is the
  // location that was tried.
  char location[sizeof EcatGetINIParams()->resourceManagerLocation];
  memcpy(location, EcatGetINIParams()->resourceManagerLocation, sizeof location);
  location[sizeof location - 1] = '\0';
  fprintf(stderr,
          "Resource broker at %s (ResourceManager.Location) cannot be reached, 0x%X: the master library does not "
          "start (0x%X).\n",
          location, static_cast<unsigned>(code), static_cast<unsigned>(ECAT_E_NOMEMORY));
}

// Slots of the master that this record registered itself.
struct Registered {
  // Both start false, so that after a partly failed WireMaster, Release leaves alone a slot this
  // record did not register.
  bool bind = false;
  bool unbind = false;
};

// Takes back every callback and slot of a master record, then frees it.
void Release(EcatMasterSRBMaster* record, const Registered& registered) {
  // Detaches every hook whether or not it was attached, as WireMaster may have stopped at any step
  // and the parse hooks detach themselves once they have run. The record is the hooks' user
  // pointer, so it is freed last.
  EcatObject* master = record->master;
  Detach(master, ECAT_MASTER_ONDESTROY, EcatMasterSRBHookEcatMasterOnDestroy, record);
  Detach(master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatMasterSRBHookEcatIniProviderOnIniParseStart, record);
  Detach(master, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatMasterSRBHookEcatIniProviderOnIniParseDone, record);
  if (registered.bind) EcatObjectUnregCallback(master, ECAT_RESOURCEBROKER_ONBINDRESOURCE);
  if (registered.unbind) EcatObjectUnregCallback(master, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE);
  EcatFreeEx(record);
}

// Each step runs only if the ones before it succeeded, and the first failing code is returned.
// Nothing is undone here: the caller passes *registered to Release. The parse-done hook is missing
// on purpose, as the parse-start hook attaches it.
uint32_t WireMaster(EcatMasterSRBMaster* record, Registered* registered) {
  EcatObject* master = record->master;
  uint32_t rc = Attach(master, ECAT_MASTER_ONDESTROY, EcatMasterSRBHookEcatMasterOnDestroy, record);
  if (rc == 0) rc = Attach(master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatMasterSRBHookEcatIniProviderOnIniParseStart, record);
  if (rc == 0) {
    rc = EcatObjectRegCallback(master, ECAT_RESOURCEBROKER_ONBINDRESOURCE);
    registered->bind = rc == 0;
  }
  if (rc == 0) {
    rc = EcatObjectRegCallback(master, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE);
    registered->unbind = rc == 0;
  }
  // The two resource hooks attach only after their slots have been registered above.
  if (rc == 0) rc = Attach(master, ECAT_RESOURCEBROKER_ONBINDRESOURCE, EcatMasterSRBHookEcatMasterSRBOnBindResource, record);
  if (rc == 0) {
    rc = Attach(master, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE, EcatMasterSRBHookEcatMasterSRBOnUnbindResource, record);
  }
  return rc;
}

}  // namespace

extern "C" {

void EcatMasterSRBSetMasterInfoAccessor(EcatMasterSRBMasterInfoFn accessor) {
  // The release store pairs with the acquire load in the master-create hook, so what the setting
  // thread wrote before this call is visible to the hook that uses the accessor.
  __atomic_store_n(&g_masterInfo, accessor, __ATOMIC_RELEASE);
}

uint32_t EcatMasterSRBModuleAttach(void* /*user*/, EcatObject* creator) {
  if (creator == nullptr) return ECAT_E_INVALIDARG;
  // Only the init hook is attached here. Its user pointer is the creator itself, because the
  // module record does not exist until that hook runs.
  return Attach(creator, ECAT_CREATOR_ONINIT, EcatMasterSRBHookEcatMasterCreatorOnInit, creator);
}

// Builds the module record with its broker client, then attaches the master-create and finalize
// hooks with the record as user data. The client comes first because the master-create hook uses
// it at once.
uint32_t EcatMasterSRBHookEcatMasterCreatorOnInit(void* user) {
  auto* creator = static_cast<EcatObject*>(user);
  auto* module = static_cast<EcatMasterSRBModule*>(EcatMallocEx(sizeof(EcatMasterSRBModule)));
  if (module == nullptr) return ECAT_E_NOMEMORY;
  module->creator = creator;
  module->client = nullptr;
  // Without a broker no master may run: the library start fails.
  const uint32_t created = EcatMasterSRBCreate(&module->client);
  if (created != 0) {
    EcatFreeEx(module);
    // The start's code says only "memory", and no master (nor its trace)
    // exists yet: the place tried goes to stderr.
    if (created != ECAT_E_NOMEMORY) ReportUnreachableBroker(created);
    return ECAT_E_NOMEMORY;
  }
  if (Attach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatMasterSRBHookEcatMasterCreatorOnMasterCreate, module) != 0 ||
      Attach(creator, ECAT_CREATOR_ONFINALIZE, EcatMasterSRBHookEcatMasterCreatorOnFinalize, module) != 0) {
    // Both hooks are detached whichever attach failed, before the record they point to is freed.
    Detach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatMasterSRBHookEcatMasterCreatorOnMasterCreate, module);
    Detach(creator, ECAT_CREATOR_ONFINALIZE, EcatMasterSRBHookEcatMasterCreatorOnFinalize, module);
    EcatMasterSRBDestroy(module->client);
    EcatFreeEx(module);
    return ECAT_E_MODULEINIT;
  }
  return 0;
}

// Master records reach the client through their module pointer, even in their destroy hook, so the
// masters must be gone before this runs.
uint32_t EcatMasterSRBHookEcatMasterCreatorOnFinalize(void* user) {
  auto* module = static_cast<EcatMasterSRBModule*>(user);
  Detach(module->creator, ECAT_CREATOR_ONMASTERCREATE, EcatMasterSRBHookEcatMasterCreatorOnMasterCreate, module);
  Detach(module->creator, ECAT_CREATOR_ONFINALIZE, EcatMasterSRBHookEcatMasterCreatorOnFinalize, module);
  EcatMasterSRBDestroy(module->client);
  EcatFreeEx(module);
  return 0;
}

// Registers the new master at the broker, describes it with properties and wires its hooks. The
// record made here is the user data of all those hooks and lives until Release.
uint32_t EcatMasterSRBHookEcatMasterCreatorOnMasterCreate(void* user, EcatObject* master) {
  auto* module = static_cast<EcatMasterSRBModule*>(user);
  if (master == nullptr) return ECAT_E_INVALIDARG;
  auto* record = static_cast<EcatMasterSRBMaster*>(EcatMallocEx(sizeof(EcatMasterSRBMaster)));
  if (record == nullptr) return ECAT_E_NOMEMORY;
  memset(record, 0, sizeof *record);
  record->master = master;
  record->requestedInstance = 1;
  record->module = module;
  void* masterRecord = nullptr;
  // Done before the register, so a failure here leaves nothing at the broker to take back.
  uint32_t rc = EcatObjectGetModuleData(master, ECAT_MODULE_MASTER, &masterRecord);
  if (rc != 0) {
    EcatFreeEx(record);
    return rc;
  }
  rc = EcatMasterSRBRegister(module->client, master, record->requestedInstance, &record->instanceId);
  if (rc != 0) {
    EcatFreeEx(record);
    // Every register failure is reported as busy, whatever code the client gave.
    return ECAT_E_BUSY;
  }

  // Without an accessor, MASTER_HANDLE shows the address of the master object.
  void* handle = master;
  const EcatMasterSRBMasterInfoFn accessor = __atomic_load_n(&g_masterInfo, __ATOMIC_ACQUIRE);
  char name[ECAT_SRB_TEXT_SIZE] = {};
  if (accessor != nullptr && accessor(master, masterRecord, name, sizeof name, &handle) == 0) {
    // Forces an end within the 256 bytes, so the name has at most 255 characters and passes the
    // length check in EcatMasterSRBSetProperty.
    name[sizeof name - 1] = '\0';
    EcatMasterSRBSetProperty(module->client, record->instanceId, "MASTER_CONFIG", name);
  }
  char text[kHandleTextSize];
  EcatFormat(text, sizeof text, "%p", handle);
  EcatMasterSRBSetProperty(module->client, record->instanceId, "MASTER_HANDLE", text);

  Registered registered;
  if (WireMaster(record, &registered) != 0) {
    // The master will not exist: it must not stay registered (and perhaps
    // hold "PerformanceMeasure") at the broker.
    EcatMasterSRBUnregister(module->client, record->instanceId);
    // Comes after the unregister, which still needs the instance id from the record freed here.
    Release(record, registered);
    return ECAT_E_BUSY;
  }
  return 0;
}

// Runs once: it has the parser store MasterLibraryName straight into the record, attaches the done
// hook that sends it on, then detaches itself even on failure. If the lookup cannot be attached,
// the done hook is not attached either and the failing code is returned.
uint32_t EcatMasterSRBHookEcatIniProviderOnIniParseStart(void* user) {
  auto* record = static_cast<EcatMasterSRBMaster*>(user);
  uint32_t rc = EcatObjectServiceCall<EcatMasterSRBAttachLookupFn>(
      record->master, ECAT_INIPROVIDER_ONATTACHLOOKUPVARIABLE, static_cast<const char*>(nullptr), "MasterLibraryName",
      ECAT_INI_KIND_STRING, static_cast<void*>(record->libraryName), static_cast<uint32_t>(sizeof record->libraryName));
  if (rc == 0) {
    rc = Attach(record->master, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatMasterSRBHookEcatIniProviderOnIniParseDone, record);
  }
  Detach(record->master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatMasterSRBHookEcatIniProviderOnIniParseStart, record);
  return rc;
}

uint32_t EcatMasterSRBHookEcatIniProviderOnIniParseDone(void* user) {
  auto* record = static_cast<EcatMasterSRBMaster*>(user);
  record->libraryName[sizeof record->libraryName - 1] = '\0';
  // The record was zeroed when created, so a name that was never stored reads as empty and the
  // default library name is sent.
  const char* library = record->libraryName[0] != '\0' ? record->libraryName : ECAT_SRB_DEFAULT_LIBRARY;
  EcatMasterSRBSetProperty(record->module->client, record->instanceId, "MASTER_LIBRARY", library);
  Detach(record->master, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatMasterSRBHookEcatIniProviderOnIniParseDone, record);
  return 0;
}

// Every failure becomes ECAT_E_BUSY, including the client's ECAT_E_INVALIDARG for a null resource
// or one of 256 characters or more. The unbind hook below passes the client's code on unchanged.
uint32_t EcatMasterSRBHookEcatMasterSRBOnBindResource(void* user, const char* resource) {
  auto* record = static_cast<EcatMasterSRBMaster*>(user);
  return EcatMasterSRBBind(record->module->client, record->instanceId, resource) == 0 ? 0u : ECAT_E_BUSY;
}

uint32_t EcatMasterSRBHookEcatMasterSRBOnUnbindResource(void* user, const char* resource) {
  auto* record = static_cast<EcatMasterSRBMaster*>(user);
  return EcatMasterSRBUnBind(record->module->client, record->instanceId, resource);
}

uint32_t EcatMasterSRBHookEcatMasterOnDestroy(void* user) {
  auto* record = static_cast<EcatMasterSRBMaster*>(user);
  // Also gives back the performance resource if this master holds it. Release must follow, since
  // it frees the record.
  EcatMasterSRBUnregister(record->module->client, record->instanceId);
  Registered registered;
  // This hook stays attached only when WireMaster succeeded in full, so both slots belong to this
  // record.
  registered.bind = registered.unbind = true;
  Release(record, registered);
  // The other modules' teardown runs whatever the broker answered.
  return 0;
}

}  // extern "C"
