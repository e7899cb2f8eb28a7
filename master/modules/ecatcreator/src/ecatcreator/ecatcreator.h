/* Library start and the master creator: the one framework object that owns
 * the list of masters, attaches the library's modules and runs their hooks,
 * and resolves every handle the interface is given. */
#ifndef ECAT_MODULES_ECATCREATOR_H
#define ECAT_MODULES_ECATCREATOR_H

#include <stdint.h>

#include "common/ecat_containers.h"
#include "ecatmqel/ecat_driver.h"
#include "ecatmqel/ecat_ini.h"
#include "ecatmqel/ecat_result.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#define ECAT_DEFAULT_INI_PATH "/etc/LinuxEcatQELMaster.ini"
#define ECAT_INI_ENV "ECAT_MASTER_INI_FILE"
#define ECAT_MASTERS_VALUE_SIZE 512u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatCreator {
  uint16_t masterCount;
  EcatList* masters; /* master handles, in creation order */
  uint32_t defaultMaster;
  uint32_t defaultUseCount;
  char defaultFolder[256];
  char shareName[256];
  char* iniString;
  EcatIniParams* params;
  EcatCriticalSection* lock;        /* "ECAT_CREATOR_CRIT_SECTION" */
  EcatCriticalSection* defaultLock; /* held while the default master is built */
} EcatCreator;

/* Driver lookup of the library: key 0 the built-in driver, else a master's. */
typedef uint32_t (*EcatDriverLookupFn)(uint32_t key, tagEcatDriver** table);
EcatDriverLookupFn EcatMqelGetDriverLookup(void);

ECAT_API uint32_t EcatMqelInit(const char* path);
ECAT_API uint32_t EcatMqelDestroy(void);

/* The global creator object, or null. */
EcatObject* EcatMasterCreatorGet(void);
uint32_t EcatMasterCreatorCreate(EcatObject** creator, const char* iniString, EcatIniParams* params);
uint32_t EcatMasterCreatorDestroy(EcatObject* creator);
int EcatMasterCreatorIsCreated(EcatObject* creator);
uint32_t EcatMasterCreatorGetContext(EcatObject* creator);
uint32_t EcatMasterCreatorCreateMaster(EcatObject* creator, const char* name, uint32_t* handle, EcatMaster** master);
uint32_t EcatMasterCreatorDeleteMaster(EcatObject* creator, uint32_t handle);
uint32_t EcatMasterCreatorDeleteAll(EcatObject* creator);
uint32_t EcatMasterCreatorFindMaster(EcatObject* creator, uint32_t handle, EcatMaster** master);
uint32_t EcatMasterCreatorFindRelatedMaster(EcatObject* creator, uint32_t object, uint32_t table, uint32_t* handle,
                                            EcatMaster** master);
uint32_t EcatMasterCreatorGetMasterByIndex(EcatObject* creator, uint32_t index, uint32_t* handle);
const char* EcatMasterCreatorGetIniString(EcatObject* creator);
uint32_t EcatMasterCreatorGetInitString(EcatObject* creator, char* buffer, uint32_t* length);
uint32_t EcatMasterCreatorSetInitString(EcatObject* creator, const char* text);
uint32_t EcatMasterCreatorGetInitParameter(EcatObject* creator, const void* reserved, const char* section,
                                           const char* key, uint32_t kind, void* buffer, uint32_t size);
uint32_t EcatMasterCreatorGetConfigurationsCount(EcatObject* creator, uint32_t* count);
uint32_t EcatMasterCreatorGetConfigurationName(EcatObject* creator, uint32_t index, char* buffer, uint32_t* length);

/* Splits a Masters value in place: names one after another, each terminated.
 * Reads at most size - 1 characters, up to a zero byte; a name cut by that
 * limit keeps what is left of it. Returns the number of names. */
uint32_t EcatSplitMasterNames(char* value, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
