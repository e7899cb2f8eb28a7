/* SRB module: creates the broker client when the creator starts, registers
 * every new master with the broker, publishes its properties, serves its
 * bind and unbind resource services and unregisters it on destruction.
 *
 * Callback signatures of the slots it uses (user data first):
 *   creator 0x10003 OnInit, 0x10005 OnFinalize       uint32_t (void* user)
 *   creator 0x10004 OnMasterCreate                  uint32_t (void* user, EcatObject* master)
 *   master 0x20000, 0x20001 INI parse start, done   uint32_t (void* user)
 *   master 0x30005 OnDestroy                        uint32_t (void* user)
 *   master 0x50000, 0x50001 bind, unbind resource   uint32_t (void* user, const char* resource)
 *   master 0x20003 OnAttachLookupVariable (service) EcatMasterSRBAttachLookupFn */
#ifndef ECAT_MODULES_ECATMASTERSRB_ECAT_MASTER_SRB_MODULE_H
#define ECAT_MODULES_ECATMASTERSRB_ECAT_MASTER_SRB_MODULE_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*EcatMasterSRBCreatorHookFn)(void* user);
typedef uint32_t (*EcatMasterSRBMasterCreateFn)(void* user, EcatObject* master);
typedef uint32_t (*EcatMasterSRBMasterHookFn)(void* user);
typedef uint32_t (*EcatMasterSRBResourceFn)(void* user, const char* resource);
/* section null = the master's own section. */
typedef uint32_t (*EcatMasterSRBAttachLookupFn)(void* user, const char* section, const char* key, uint32_t kind,
                                                 void* storage, uint32_t size);

/* The narrow view of a master that the module needs, given by the master
 * module: from the master object and its master record (module data 3), the
 * configuration name (terminated, at most size - 1 characters) and the
 * master's object handle. */
typedef uint32_t (*EcatMasterSRBMasterInfoFn)(EcatObject* master, void* masterRecord, char* name, uint32_t size,
                                              void** handle);
/* Installs the accessor (null: none; "MASTER_CONFIG" is then not published
 * and "MASTER_HANDLE" shows the master object). */
void EcatMasterSRBSetMasterInfoAccessor(EcatMasterSRBMasterInfoFn accessor);

typedef struct EcatMasterSRBModule {
  EcatObject* creator;
  EcatMasterSRB* client;
} EcatMasterSRBModule;

typedef struct EcatMasterSRBMaster {
  EcatObject* master;
  uint32_t requestedInstance;
  uint32_t instanceId;
  char libraryName[ECAT_SRB_TEXT_SIZE]; /* MasterLibraryName */
  EcatMasterSRBModule* module;
} EcatMasterSRBMaster;

/* Module-list entry: attaches the creator's OnInit (user data: the creator). */
uint32_t EcatMasterSRBModuleAttach(void* user, EcatObject* creator);

uint32_t EcatMasterSRBHookEcatMasterCreatorOnInit(void* creator);
uint32_t EcatMasterSRBHookEcatMasterCreatorOnFinalize(void* module);
uint32_t EcatMasterSRBHookEcatMasterCreatorOnMasterCreate(void* module, EcatObject* master);
uint32_t EcatMasterSRBHookEcatIniProviderOnIniParseStart(void* record);
uint32_t EcatMasterSRBHookEcatIniProviderOnIniParseDone(void* record);
uint32_t EcatMasterSRBHookEcatMasterSRBOnBindResource(void* record, const char* resource);
uint32_t EcatMasterSRBHookEcatMasterSRBOnUnbindResource(void* record, const char* resource);
uint32_t EcatMasterSRBHookEcatMasterOnDestroy(void* record);

#ifdef __cplusplus
}
#endif

#endif
