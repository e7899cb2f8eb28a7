/*
 * Gives a master its INI engine and publishes that engine as services on the master object. The
 * creator's master-create event runs OnMasterCreate, which builds the provider and ties its end to
 * the master's destroy event. Other modules reach the engine through the EcatIniProviderCall
 * functions: these go through the master's service table to the On functions, which get the
 * provider as user data. The provider is also stored as module data on the master, so teardown has
 * to undo the services, slots and module data before it frees the provider.
 */
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

namespace {

uint32_t OnInitDefaultParameters(void* user, EcatIniParams* params) {
  auto* provider = static_cast<EcatIniProvider*>(user);
  return EcatIniParserInitDefaultParameters(provider->engine, params);
}

// A null section falls back to the provider's own, so a module can attach a key without knowing
// the master's configuration name.
uint32_t OnAttachLookupVariable(void* user, const char* section, const char* key, uint32_t kind, void* storage,
                                uint32_t size) {
  auto* provider = static_cast<EcatIniProvider*>(user);
  return EcatIniParserExAttachLookUpVariable(provider->engine, section != nullptr ? section : provider->section, key,
                                             kind, storage, size);
}

// Runs the start hooks before the engine reads the source, so that keys attached by those hooks
// are known when their lines are parsed. The code returned is the one from the done hooks.
uint32_t OnParse(void* user, const char* source) {
  auto* provider = static_cast<EcatIniProvider*>(user);
  if (source == nullptr) return ECAT_E_INVALIDPOINTER;
  // A failing module ends the chain, not the parse.
  EcatObjectHookCall<EcatMasterHookFn>(provider->master, ECAT_INIPROVIDER_ONINIPARSESTART);
  EcatIniParserParse(source, provider->engine);
  return EcatObjectHookCall<EcatMasterHookFn>(provider->master, ECAT_INIPROVIDER_ONINIPARSEDONE);
}

// EcatIniProviderCreate and EcatIniProviderDestroy both use this table, so an entry added here is
// published and withdrawn without further changes.
const EcatModuleService kServices[] = {
    {ECAT_INIPROVIDER_ONINITDEFAULTPARAMETERS, EcatObjectCallbackOf(&OnInitDefaultParameters)},
    {ECAT_INIPROVIDER_ONATTACHLOOKUPVARIABLE, EcatObjectCallbackOf(&OnAttachLookupVariable)},
    {ECAT_INIPROVIDER_ONPARSE, EcatObjectCallbackOf(&OnParse)},
};
constexpr uint32_t kServiceCount = sizeof kServices / sizeof kServices[0];

uint32_t OnDestroy(void* user) {
  auto* provider = static_cast<EcatIniProvider*>(user);
  // The detach needs provider->master, so it comes before the destroy, which frees the provider.
  EcatObjectDetach(provider->master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), provider);
  return EcatIniProviderDestroy(provider);
}

uint32_t OnMasterCreate(void*, EcatObject* master) {
  char name[ECAT_MASTER_NAME_SIZE];
  if (EcatMasterObjectGetConfigName(master, name, sizeof name) != ECAT_S_NOERROR) return ECAT_E_INVALIDARG;
  EcatIniProvider* provider = nullptr;
  // The provider copies the name into its section field, so the local buffer may go out of scope.
  const uint32_t code = EcatIniProviderCreate(master, name, &provider);
  if (code != ECAT_S_NOERROR) return code;
  if (EcatObjectAttach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), provider,
                       ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR) {
    EcatIniProviderDestroy(provider);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatIniProviderAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

uint32_t EcatIniProviderCreate(EcatObject* master, const char* section, EcatIniProvider** result) {
  if (master == nullptr || section == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  // Leaves room for the terminator that strcpy writes: a text of exactly ECAT_INI_SECTION_SIZE
  // characters is already refused.
  if (strlen(section) >= ECAT_INI_SECTION_SIZE) return ECAT_E_INVALIDARG;
  auto* provider = static_cast<EcatIniProvider*>(EcatMallocEx(sizeof(EcatIniProvider)));
  if (provider == nullptr) return ECAT_E_NOMEMORY;
  memset(provider, 0, sizeof *provider);
  provider->master = master;
  strcpy(provider->section, section);
  provider->engine = EcatIniParserExCreate();
  if (provider->engine == nullptr || EcatObjectSetModuleData(master, ECAT_MODULE_INIPROVIDER, provider) != 0) {
    // No slot or service is registered yet, so this path frees directly instead of calling
    // EcatIniProviderDestroy.
    EcatIniParserExDestroy(provider->engine);
    EcatFreeEx(provider);
    return ECAT_E_NOMEMORY;
  }
  bool ok = EcatObjectRegCallback(master, ECAT_INIPROVIDER_ONINIPARSESTART) == ECAT_S_NOERROR &&
            EcatObjectRegCallback(master, ECAT_INIPROVIDER_ONINIPARSEDONE) == ECAT_S_NOERROR;
  // Here a nonzero result means success, unlike the ECAT_S_NOERROR checks above. The services are
  // added last, once engine and slots are in place.
  ok = ok && EcatModuleAddServices(master, kServices, kServiceCount, provider) != 0;
  if (!ok) {
    EcatIniProviderDestroy(provider);
    return ECAT_E_NOMEMORY;
  }
  *result = provider;
  return ECAT_S_NOERROR;
}

uint32_t EcatIniProviderDestroy(EcatIniProvider* provider) {
  if (provider == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObject* master = provider->master;
  void* data = nullptr;
  EcatObjectTakeModuleData(master, ECAT_MODULE_INIPROVIDER, &data);
  // Services go before the engine and the provider are freed, because their user data is this
  // provider.
  EcatModuleDropServices(master, kServices, kServiceCount, provider);
  EcatObjectUnregCallback(master, ECAT_INIPROVIDER_ONINIPARSESTART);
  EcatObjectUnregCallback(master, ECAT_INIPROVIDER_ONINIPARSEDONE);
  EcatIniParserExDestroy(provider->engine);
  EcatFreeEx(provider);
  return ECAT_S_NOERROR;
}

uint32_t EcatIniProviderCallAttach(EcatObject* master, const char* section, const char* key, uint32_t kind,
                                   void* storage, uint32_t size) {
  return EcatObjectServiceCall<EcatIniAttachLookupFn>(master, ECAT_INIPROVIDER_ONATTACHLOOKUPVARIABLE, section, key,
                                                       kind, storage, size);
}

// A null source comes back from OnParse as ECAT_E_INVALIDPOINTER before a parse hook has run.
uint32_t EcatIniProviderCallParse(EcatObject* master, const char* source) {
  return EcatObjectServiceCall<EcatIniParseFn>(master, ECAT_INIPROVIDER_ONPARSE, source);
}

}  // extern "C"
