#include "src_impl/ecatmaster_impl/ecatmaster.h"

#include <string.h>

#include "common/ecat_handles.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"

namespace {

constexpr uint32_t kMasterSlots[] = {0x30001u, 0x30002u, 0x30003u, 0x30004u, 0x30005u};

void CopyName(char* to, const char* from) {
  const size_t length = strnlen(from, ECAT_MASTER_NAME_SIZE - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

uint32_t OnIniParseStart(void* user);
uint32_t OnIniParseDone(void* user);
uint32_t OnInit(void* user);
uint32_t OnDestroy(void* user);

uint32_t OnIniParseStart(void* user) {
  auto* object = static_cast<EcatObject*>(user);
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), object);
  EcatMaster* master = EcatMasterOf(object);
  if (master == nullptr) return ECAT_S_NOERROR;
  EcatIniProviderCallAttach(object, nullptr, "DefaultFolder", ECAT_INI_KIND_STRING, master->defaultFolder,
                            sizeof master->defaultFolder);
  EcatIniProviderCallAttach(object, nullptr, "ShareName", ECAT_INI_KIND_STRING, master->shareName,
                            sizeof master->shareName);
  return ECAT_S_NOERROR;
}

uint32_t OnIniParseDone(void* user) {
  auto* object = static_cast<EcatObject*>(user);
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), object);
  EcatMaster* master = EcatMasterOf(object);
  if (master == nullptr) return ECAT_S_NOERROR;
  const size_t length = strlen(master->defaultFolder);
  // A full folder has no room for the slash and stays as it is.
  if (length > 0 && length < ECAT_MASTER_NAME_SIZE - 1 && master->defaultFolder[length - 1] != '/' &&
      master->defaultFolder[length - 1] != '\\') {
    master->defaultFolder[length] = '/';
    master->defaultFolder[length + 1] = '\0';
  }
  return ECAT_S_NOERROR;
}

uint32_t OnInit(void* user) {
  auto* object = static_cast<EcatObject*>(user);
  if (EcatObjectAttach(object, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), object,
                       ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR ||
      EcatObjectAttach(object, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), object,
                       ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR) {
    EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), object);
    EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), object);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

uint32_t OnDestroy(void* user) {
  auto* object = static_cast<EcatObject*>(user);
  EcatObjectDetach(object, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), object);
  EcatObjectDetach(object, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), object);
  // Parse hooks that never ran.
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), object);
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), object);
  return ECAT_S_NOERROR;
}

uint32_t OnMasterCreate(void*, EcatObject* object) {
  if (EcatObjectAttach(object, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), object,
                       ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR ||
      EcatObjectAttach(object, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), object,
                       ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR) {
    EcatObjectDetach(object, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), object);
    EcatObjectDetach(object, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), object);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatMasterCreate(EcatMaster** result) {
  auto* master = static_cast<EcatMaster*>(EcatMallocEx(sizeof(EcatMaster)));
  if (master == nullptr) return ECAT_E_NOMEMORY;
  memset(master, 0, sizeof *master);
  memset(master->destination, 0xFF, sizeof master->destination);
  master->etherType = 0x88A4u;
  if (EcatErrorCreate(&master->trace) != ECAT_S_NOERROR ||
      EcatInitializeCriticalSection(&master->lock, "ECAT_MASTER_LOCK") != 0 ||
      EcatInitializeCriticalSection(&master->lockEx, "ECAT_MASTER_LOCK_EX") != 0) {
    EcatMasterDestroy(master);
    return ECAT_E_NOMEMORY;
  }
  *result = master;
  return ECAT_S_NOERROR;
}

void EcatMasterDestroy(EcatMaster* master) {
  if (master == nullptr) return;
  if (master->trace.lock != nullptr) EcatErrorDestroy(&master->trace);
  if (master->lock != nullptr) EcatDeleteCriticalSection(master->lock);
  if (master->lockEx != nullptr) EcatDeleteCriticalSection(master->lockEx);
  EcatFreeEx(master);
}

uint32_t EcatMasterModuleAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

EcatMaster* EcatMasterOf(EcatObject* object) {
  void* data = nullptr;
  if (object == nullptr || EcatObjectGetModuleData(object, ECAT_MODULE_MASTER, &data) != ECAT_S_NOERROR) return nullptr;
  return static_cast<EcatMaster*>(data);
}

uint32_t EcatMasterObjectCreate(EcatObject* creator, const char* name, EcatIniParams* params, const char* folder,
                                const char* shareName, EcatObject** result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObject* object = nullptr;
  uint32_t code = EcatObjectCreate(creator, nullptr, &object);
  if (code != ECAT_S_NOERROR) return code;
  for (uint32_t id : kMasterSlots) {
    code = EcatObjectRegCallback(object, id);
    if (code != ECAT_S_NOERROR) break;
  }
  EcatMaster* master = nullptr;
  if (code == ECAT_S_NOERROR) code = EcatMasterCreate(&master);
  if (code == ECAT_S_NOERROR) {
    code = EcatObjectSetModuleData(object, ECAT_MODULE_MASTER, master);
    if (code != ECAT_S_NOERROR) EcatMasterDestroy(master);
  }
  if (code == ECAT_S_NOERROR) {
    master->object = object;
    master->params = params;
    CopyName(master->defaultFolder, folder != nullptr ? folder : "");
    CopyName(master->shareName, shareName != nullptr ? shareName : "");
    CopyName(master->configName, name != nullptr ? name : ECAT_MASTER_DEFAULT_NAME);
    code = EcatHandleAlloc(ECAT_HANDLE_MASTER, object, &master->handle);
  }
  if (code != ECAT_S_NOERROR) {
    EcatMasterObjectDestroy(object);
    return code;
  }
  *result = object;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterObjectDestroy(EcatObject* object) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  void* data = nullptr;
  const uint32_t taken = EcatObjectTakeModuleData(object, ECAT_MODULE_MASTER, &data);
  EcatObjectHookCall<EcatMasterHookFn>(object, ECAT_MASTER_PREDESTROY);
  EcatObjectHookCall<EcatMasterHookFn>(object, ECAT_MASTER_ONDESTROY);
  for (uint32_t id : kMasterSlots) EcatObjectUnregCallback(object, id);
  auto* master = static_cast<EcatMaster*>(data);
  if (master != nullptr) {
    EcatHandleFree(master->handle);
    EcatMasterDestroy(master);
  }
  EcatObjectDestroy(object);
  return taken;
}

uint32_t EcatMasterInfoForBroker(EcatObject*, void* record, char* name, uint32_t size, void** handle) {
  const auto* master = static_cast<const EcatMaster*>(record);
  if (master == nullptr || name == nullptr || size == 0 || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  const size_t length = strnlen(master->configName, size - 1);
  memcpy(name, master->configName, length);
  name[length] = '\0';
  *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(master->handle));
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterObjectGetConfigName(EcatObject* object, char* buffer, uint32_t size) {
  EcatMaster* master = EcatMasterOf(object);
  if (master == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  const size_t length = strlen(master->configName);
  if (size < length + 1) return ECAT_E_BUFFERSIZE;
  memcpy(buffer, master->configName, length + 1);
  return ECAT_S_NOERROR;
}

}  // extern "C"
