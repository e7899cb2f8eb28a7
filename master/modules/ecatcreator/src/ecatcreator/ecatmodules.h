/* Callback signatures of the creator's and the masters' hook slots, and the
 * attach functions of the library's modules in their fixed order. */
#ifndef ECAT_MODULES_ECATMODULES_H
#define ECAT_MODULES_ECATMODULES_H

#include <stdint.h>

#include "modules/ecatobject/src/ecatobject/ecatobject.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creator slots 0x10001, 0x10002, 0x10003 (OnInit) and 0x10005 (OnFinalize). */
typedef uint32_t (*EcatCreatorHookFn)(void* user);
/* Creator slot 0x10004 (OnMasterCreate): the new master object. */
typedef uint32_t (*EcatCreatorMasterHookFn)(void* user, EcatObject* master);
/* Master slots 0x30001 to 0x30005 and the INI parse hooks 0x20000, 0x20001. */
typedef uint32_t (*EcatMasterHookFn)(void* user);

/* A service of a module: its slot and its callback. */
typedef struct EcatModuleService {
  uint32_t id;
  EcatObjectCallback fn;
} EcatModuleService;

/* Registers each slot on object and attaches its service with user; non-zero
 * when all did. */
int EcatModuleAddServices(EcatObject* object, const EcatModuleService* services, uint32_t count, void* user);
/* Detaches and unregisters them again. */
void EcatModuleDropServices(EcatObject* object, const EcatModuleService* services, uint32_t count, void* user);

uint32_t EcatIniProviderAttach(void* user, EcatObject* creator);
uint32_t EcatMasterThreadsAttach(void* user, EcatObject* creator);
uint32_t EcatEventHandlerAttach(void* user, EcatObject* creator);
uint32_t EcatObjectStorageAttach(void* user, EcatObject* creator);
uint32_t EcatSyncQueueAttach(void* user, EcatObject* creator);
uint32_t EcatExtDriverAttach(void* user, EcatObject* creator);
uint32_t EcatMasterModuleAttach(void* user, EcatObject* creator);

#ifdef __cplusplus
}
#endif

#endif
