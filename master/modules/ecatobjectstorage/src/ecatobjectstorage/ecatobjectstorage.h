/* Object storage: for every handle clients may pass in, the master it belongs
 * to. Five tables of {key, value} pairs, served as class 10 on the creator and
 * on every master, all under one lock. */
#ifndef ECAT_MODULES_ECATOBJECTSTORAGE_H
#define ECAT_MODULES_ECATOBJECTSTORAGE_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "osal/ecat_osal.h"

#define ECAT_STORAGE_TABLES 5u
#define ECAT_STORAGE_STEP 10u
#define ECAT_STORAGE_MASTERS 0u
#define ECAT_STORAGE_PIVARIABLES 1u
#define ECAT_STORAGE_SYNCQUEUES 2u
#define ECAT_STORAGE_EVENTHANDLERS 3u
#define ECAT_STORAGE_EVENTPROVIDERS 4u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatStorageEntry {
  uint32_t key;
  uint32_t value;
} EcatStorageEntry;

typedef struct EcatStorageTable {
  uint32_t number;
  uint32_t count;
  uint32_t capacity;
  EcatStorageEntry* entries;
} EcatStorageTable;

typedef struct EcatObjectStorage {
  EcatCriticalSection* lock;
  EcatObject* creator;
  uint32_t tableCount;
  EcatStorageTable tables[ECAT_STORAGE_TABLES];
} EcatObjectStorage;

/* Service signatures (user data: the storage record). */
typedef uint32_t (*EcatStorageAddFn)(void* user, uint32_t key, uint32_t table, uint32_t value);
typedef uint32_t (*EcatStorageRemoveFn)(void* user, uint32_t key, uint32_t table);
typedef uint32_t (*EcatStorageFindRelatedFn)(void* user, uint32_t key, uint32_t table, uint32_t* value);
typedef uint32_t (*EcatStorageClearFn)(void* user, uint32_t value, uint32_t table);

uint32_t EcatObjectStorageAdd(void* storage, uint32_t key, uint32_t table, uint32_t value);
uint32_t EcatObjectStorageRemove(void* storage, uint32_t key, uint32_t table);
uint32_t EcatObjectStorageFindRelated(void* storage, uint32_t key, uint32_t table, uint32_t* value);
uint32_t EcatObjectStorageClear(void* storage, uint32_t value, uint32_t table);

/* Service calls on an object (creator or master); 0x8004 without storage. */
uint32_t EcatStorageCallAdd(EcatObject* object, uint32_t key, uint32_t table, uint32_t value);
uint32_t EcatStorageCallRemove(EcatObject* object, uint32_t key, uint32_t table);
uint32_t EcatStorageCallFindRelated(EcatObject* object, uint32_t key, uint32_t table, uint32_t* value);
uint32_t EcatStorageCallClear(EcatObject* object, uint32_t value, uint32_t table);

#ifdef __cplusplus
}
#endif

#endif
