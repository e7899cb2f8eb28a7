/*
 * Binds external slave drivers to the life of each master. A creator callback gives every new
 * master a zeroed module record, four services and two event handlers; the init handler then waits
 * for ini parsing to start and attaches three path keys to that record. When the slave init
 * service runs, the slave's name selects one of these paths, and the gateway that results is
 * stored in the slave's record, shared by use count among slaves of equal name. Start and stop
 * find the gateway through that record, and freeing walks all the records. Callbacks are detached
 * and services dropped before the module's memory is released.
 */
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"

namespace {

// Longest driver path or name accepted for a new load: 255 characters pass, 256 are refused.
constexpr size_t kNameLimit = 255;

// The format must take a %d and then a %s, in that order, because the address and the text are
// passed on as its only two arguments.
void SlaveError(EcatMaster* master, const char* format, uint16_t address, const char* text) {
  EcatErrorSetError(&master->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_SLAVE, ECAT_TRACE_NO_CLASS, format,
                    static_cast<int>(address), text);
}

// Picks the configured path by exact, case-sensitive name. An unknown name leaves the path null
// and an unset key leaves it empty; in both cases EcatExternalGatewayInit falls back to the
// slave's name.
uint32_t OnSlaveInit(void* user, uint32_t slave) {
  auto* module = static_cast<EcatExtDriver*>(user);
  EcatMaster* master = EcatMasterOf(module->master);
  if (master == nullptr) return ECAT_E_INVALIDARG;
  const char* path = nullptr;
  // The range test here only guards the read of the name; an index out of range is still passed on
  // and refused by EcatExternalGatewayInit.
  if (slave < master->extSlaveCount && master->extSlaves[slave].name != nullptr) {
    const char* name = master->extSlaves[slave].name;
    if (strcmp(name, "CANInterfaceDrv") == 0) path = module->canInterfaceDrv;
    if (strcmp(name, "QELEtherCAT4CANGatewayDriver") == 0) path = module->gatewayDriver;
    if (strcmp(name, "vcom") == 0) path = module->vcom;
  }
  return EcatExternalGatewayInit(master, slave, path);
}

uint32_t OnFree(void* user) { return EcatExternalGatewayFree(EcatMasterOf(static_cast<EcatExtDriver*>(user)->master)); }

// Common body of start and stop. It leaves the record's running flag as it is, although
// EcatExternalGatewayFree uses that flag to decide whether a stop is due.
uint32_t RunGateway(void* user, uint32_t slave, bool start) {
  EcatMaster* master = EcatMasterOf(static_cast<EcatExtDriver*>(user)->master);
  if (master == nullptr || slave >= master->extSlaveCount) return ECAT_E_INVALIDARG;
  auto* gateway = static_cast<EcatExternalGateway*>(master->extSlaves[slave].gateway);
  // The gateway is tested first, so a slave without one and a gateway without the wanted operation
  // end in the same result, 0x850C.
  EcatGatewayRunFn run = gateway == nullptr ? nullptr : start ? gateway->start : gateway->stop;
  if (run == nullptr) return 0x850Cu;
  return run(master->object, slave, master->extSlaves);
}

uint32_t OnStart(void* user, uint32_t slave) { return RunGateway(user, slave, true); }
uint32_t OnStop(void* user, uint32_t slave) { return RunGateway(user, slave, false); }

// Adding and dropping services both use this table, so a new entry is registered and removed
// without further changes.
const EcatModuleService kServices[] = {
    {ECAT_EXTDRIVER_ONINIT, EcatObjectCallbackOf(&OnSlaveInit)},
    {ECAT_EXTDRIVER_ONFREE, EcatObjectCallbackOf(&OnFree)},
    {ECAT_EXTDRIVER_ONSTART, EcatObjectCallbackOf(&OnStart)},
    {ECAT_EXTDRIVER_ONSTOP, EcatObjectCallbackOf(&OnStop)},
};
constexpr uint32_t kServiceCount = sizeof kServices / sizeof kServices[0];

// Services go first because they carry the module as their user pointer. The data pointer taken
// from the master is ignored: it is the module already at hand, freed last.
void Destroy(EcatExtDriver* module) {
  EcatModuleDropServices(module->master, kServices, kServiceCount, module);
  void* data = nullptr;
  EcatObjectTakeModuleData(module->master, ECAT_MODULE_EXTDRIVER, &data);
  EcatFreeEx(module);
}

// Detaches itself first, so the keys are attached once for each run of OnInit, which arms this
// handler again.
uint32_t OnIniParseStart(void* user) {
  auto* module = static_cast<EcatExtDriver*>(user);
  EcatObjectDetach(module->master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), module);
  // The values point straight into the module record, so the parsed paths are there when
  // OnSlaveInit looks for them.
  const struct {
    const char* key;
    char* value;
  } keys[] = {{"CANInterfaceDrv", module->canInterfaceDrv},
              {"QELEtherCAT4CANGatewayDriver", module->gatewayDriver},
              {"vcom", module->vcom}};
  for (const auto& key : keys) {
    const uint32_t code = EcatIniProviderCallAttach(module->master, nullptr, key.key, ECAT_INI_KIND_STRING, key.value,
                                                    ECAT_EXTDRIVER_VALUE_SIZE);
    // The first failure ends the loop; keys attached before it stay attached.
    if (code != ECAT_S_NOERROR) return code;
  }
  return ECAT_S_NOERROR;
}

// Declared ahead because OnInit calls OnDestroy on failure while OnDestroy needs the address of
// OnInit.
uint32_t OnDestroy(void* user);

uint32_t OnInit(void* user) {
  auto* module = static_cast<EcatExtDriver*>(user);
  const uint32_t code = EcatObjectAttach(module->master, ECAT_INIPROVIDER_ONINIPARSESTART,
                                         EcatObjectCallbackOf(&OnIniParseStart), module, ECAT_OBJECT_DEFAULT_PRIORITY);
  // This frees the module, so nothing may use it afterwards; the result was kept in a local for
  // that reason.
  if (code != ECAT_S_NOERROR) OnDestroy(module);
  return code;
}

uint32_t OnDestroy(void* user) {
  auto* module = static_cast<EcatExtDriver*>(user);
  EcatObject* master = module->master;
  EcatObjectDetach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module);
  EcatObjectDetach(master, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), module);
  // The parse handler may have detached itself already, so the results of these detach calls are
  // not checked.
  EcatObjectDetach(master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), module);
  Destroy(module);
  return ECAT_S_NOERROR;
}

// Builds the module step by step, each step running only if the ones before it succeeded, and
// undoes the finished steps on failure.
uint32_t OnMasterCreate(void*, EcatObject* master) {
  auto* module = static_cast<EcatExtDriver*>(EcatMallocEx(sizeof(EcatExtDriver)));
  if (module == nullptr) return ECAT_E_NOMEMORY;
  memset(module, 0, sizeof *module);
  module->master = master;
  uint32_t code = EcatObjectSetModuleData(master, ECAT_MODULE_EXTDRIVER, module);
  if (code != ECAT_S_NOERROR) {
    // Nothing refers to the module yet, so a plain free is enough here, while later failures go
    // through Destroy.
    EcatFreeEx(module);
    return code;
  }
  // A return of 0 means the services could not be added and is turned into an error code.
  if (code == ECAT_S_NOERROR && EcatModuleAddServices(master, kServices, kServiceCount, module) == 0) code = ECAT_E_NOMEMORY;
  if (code == ECAT_S_NOERROR) {
    code = EcatObjectAttach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module,
                            ECAT_OBJECT_DEFAULT_PRIORITY);
  }
  if (code == ECAT_S_NOERROR) {
    code = EcatObjectAttach(master, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), module,
                            ECAT_OBJECT_DEFAULT_PRIORITY);
    // The destroy handler was attached just before; left in place, it would later run with a freed
    // module.
    if (code != ECAT_S_NOERROR) EcatObjectDetach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module);
  }
  if (code != ECAT_S_NOERROR) Destroy(module);
  return code;
}

uint32_t OnFinalize(void* user);

// Each detach repeats the user pointer given at attach time: null for the master callback, the
// creator for this one.
uint32_t OnFinalize(void* user) {
  auto* creator = static_cast<EcatObject*>(user);
  EcatObjectDetach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr);
  EcatObjectDetach(creator, ECAT_CREATOR_ONFINALIZE, EcatObjectCallbackOf(&OnFinalize), creator);
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatExtDriverAttach(void*, EcatObject* creator) {
  uint32_t code = EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                                   ECAT_OBJECT_DEFAULT_PRIORITY);
  if (code == ECAT_S_NOERROR) {
    code = EcatObjectAttach(creator, ECAT_CREATOR_ONFINALIZE, EcatObjectCallbackOf(&OnFinalize), creator,
                            ECAT_OBJECT_DEFAULT_PRIORITY);
  }
  return code;
}

uint32_t EcatExternalGatewayLoadModule(EcatExternalGateway*, const char*) { return ECAT_E_NOTIMPL; }
uint32_t EcatExternalGatewayLoadModuleEx(EcatExternalGateway*, const char*) { return ECAT_E_NOTIMPL; }
uint32_t EcatExternalGatewayLoadFunctions(void) { return ECAT_E_NOTIMPL; }
uint32_t EcatExternalGatewayFreeModule(EcatExternalGateway*) { return ECAT_E_NOTIMPL; }

// Finds or loads a gateway, initialises it for this slave, and only then stores it and counts the
// use. A non-empty path takes precedence over the slave's name; with neither, the call is refused.
uint32_t EcatExternalGatewayInit(EcatMaster* master, uint32_t slave, const char* path) {
  if (master == nullptr || slave >= master->extSlaveCount) return ECAT_E_INVALIDARG;
  EcatExtSlave& record = master->extSlaves[slave];
  const bool hasPath = path != nullptr && path[0] != '\0';
  if (!hasPath && record.name == nullptr) return ECAT_E_INVALIDARG;
  EcatExternalGateway* gateway = nullptr;
  bool fresh = false;
  // A driver already loaded for a slave of the same name is shared.
  for (uint32_t i = 0; record.name != nullptr && i < master->extSlaveCount && gateway == nullptr; ++i) {
    const EcatExtSlave& other = master->extSlaves[i];
    if (i != slave && other.gateway != nullptr && other.name != nullptr && strcmp(other.name, record.name) == 0) {
      gateway = static_cast<EcatExternalGateway*>(other.gateway);
    }
  }
  if (gateway == nullptr) {
    if (strnlen(hasPath ? path : record.name, kNameLimit + 1) > kNameLimit) return ECAT_E_INVALIDARG;
    gateway = static_cast<EcatExternalGateway*>(EcatMallocEx(sizeof(EcatExternalGateway)));
    if (gateway == nullptr) return ECAT_E_NOMEMORY;
    memset(gateway, 0, sizeof *gateway);
    // Marks a gateway created by this call, the only kind that may be freed if initialisation
    // fails; a shared one still serves other slaves.
    fresh = true;
    uint32_t code = hasPath ? EcatExternalGatewayLoadModule(gateway, path)
                            : EcatExternalGatewayLoadModuleEx(gateway, record.name);
    if (code != ECAT_S_NOERROR) {
      SlaveError(master, "%d(Fix addr.) Can't load %s driver\n\r", record.fixedAddress, hasPath ? path : record.name);
      EcatFreeEx(gateway);
      return code;
    }
    code = EcatExternalGatewayLoadFunctions();
    if (code != ECAT_S_NOERROR) {
      SlaveError(master, "%d(Fix addr.) Can't obtain necessary functions addresses for: %s driver\n\r",
                 record.fixedAddress, hasPath ? path : record.name);
      EcatExternalGatewayFreeModule(gateway);
      EcatFreeEx(gateway);
      return code;
    }
  }
  // This default is what the branch with neither usable data nor a usable file returns.
  uint32_t code = ECAT_E_INVALIDARG;
  bool called = false;
  // Driver data wins over a driver file. A shared gateway is initialised again here with the data
  // of the present slave.
  if (record.driverData != nullptr && record.driverDataLength > 0 && gateway->initWithData != nullptr) {
    called = true;
    code = gateway->initWithData(record.driverDataLength, record.driverData, master->object, record.driverAddress);
  } else if (record.driverFile != nullptr && record.driverFile[0] != '\0' && gateway->initFromFile != nullptr) {
    if (master->defaultFolder[0] == '\0') {
      EcatErrorSetError(&master->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_SLAVE, ECAT_TRACE_NO_CLASS,
                        "%d(Fix addr.) Default folder is not specified for Master. Driver's configuration file can "
                        "not be found.\n\r",
                        static_cast<int>(record.fixedAddress));
      code = ECAT_E_FILEOPEN;
    } else {
      char file[2 * ECAT_MASTER_NAME_SIZE];
      const size_t folder = strlen(master->defaultFolder);
      // The name is cut to what remains after the folder and the terminator. No separator is
      // inserted, so the folder has to end in one: "/cfg/" and "a.ini" give "/cfg/a.ini".
      const size_t name = strnlen(record.driverFile, sizeof file - folder - 1);
      memcpy(file, master->defaultFolder, folder);
      memcpy(file + folder, record.driverFile, name);
      file[folder + name] = '\0';
      called = true;
      code = gateway->initFromFile(file, master->object);
    }
  } else {
    SlaveError(master, "%d(Fix addr.) Wrong init data for external driver: %s\n\r", record.fixedAddress,
               hasPath ? path : record.name);
  }
  if (code != ECAT_S_NOERROR) {
    // Only a failure inside the driver gets this trace; the other branches have already written
    // their own.
    if (called) {
      SlaveError(master, "%d(Fix addr.) Can't initialize external driver: %s\n\r", record.fixedAddress,
                 record.driverFile != nullptr ? record.driverFile : "");
    }
    if (fresh) {
      EcatExternalGatewayFreeModule(gateway);
      EcatFreeEx(gateway);
    }
    return code;
  }
  record.gateway = gateway;
  // Counted after success only, so the count equals the number of slave records that the free loop
  // will release.
  ++gateway->useCount;
  master->externalGateways = 1;
  return ECAT_S_NOERROR;
}

// Releases each slave's hold on its gateway. With two slaves sharing one, the count goes from 2 to
// 1 at the first and to 0 at the second, where the driver is freed.
uint32_t EcatExternalGatewayFree(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  for (uint32_t i = 0; i < master->extSlaveCount; ++i) {
    EcatExtSlave& record = master->extSlaves[i];
    auto* gateway = static_cast<EcatExternalGateway*>(record.gateway);
    if (gateway == nullptr) continue;
    if (record.running != 0) {
      // Must come before the gateway pointer is cleared, since the stop service reads it from the
      // same record. Its result is ignored so that the release goes on.
      EcatObjectServiceCall<EcatExtSlaveFn>(master->object, ECAT_EXTDRIVER_ONSTOP, i);
      record.running = 0;
    }
    record.gateway = nullptr;
    if (--gateway->useCount == 0) {
      if (gateway->free != nullptr) gateway->free(master->object);
      EcatExternalGatewayFreeModule(gateway);
      EcatFreeEx(gateway);
    }
  }
  master->externalGateways = 0;
  return ECAT_S_NOERROR;
}

}  // extern "C"
