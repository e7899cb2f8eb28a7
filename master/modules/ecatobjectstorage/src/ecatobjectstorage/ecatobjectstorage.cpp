/*
 * Keeps numbered tables of key and value pairs in one record and offers them as services on the
 * creator and on the masters. The attach function only hooks the creator's init; that hook builds
 * the record, adds the services to the creator and hooks master creation and finalization. Each
 * master created after that gets the same services with the same record, so an entry added through
 * one object is found through the others. One lock guards all tables. Masters have to be destroyed
 * before finalization, because their slots point to the record that it frees.
 */
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"

#include <string.h>

namespace {

// Used for both adding and dropping, so the two cover the same slots. The callbacks get the
// storage record as their user data.
const EcatModuleService kServices[] = {
    {ECAT_OBJECTSTORAGE_ADD, EcatObjectCallbackOf(&EcatObjectStorageAdd)},
    {ECAT_OBJECTSTORAGE_REMOVE, EcatObjectCallbackOf(&EcatObjectStorageRemove)},
    {ECAT_OBJECTSTORAGE_FINDRELATED, EcatObjectCallbackOf(&EcatObjectStorageFindRelated)},
    {ECAT_OBJECTSTORAGE_CLEAR, EcatObjectCallbackOf(&EcatObjectStorageClear)},
};
constexpr uint32_t kServiceCount = sizeof kServices / sizeof kServices[0];

void DropServices(EcatObject* object, EcatObjectStorage* storage) {
  EcatModuleDropServices(object, kServices, kServiceCount, storage);
}

// The helper returns nonzero on success, the reverse of the result codes used elsewhere here. On
// failure the services are dropped again, so callers need not undo a partial set.
uint32_t AddServices(EcatObject* object, EcatObjectStorage* storage) {
  if (EcatModuleAddServices(object, kServices, kServiceCount, storage) != 0) return ECAT_S_NOERROR;
  DropServices(object, storage);
  return ECAT_E_FAIL;
}

void FreeTables(EcatObjectStorage* storage) {
  for (EcatStorageTable& table : storage->tables) {
    EcatFreeEx(table.entries);
    table.entries = nullptr;
  }
}

// Declared early because OnMasterCreate attaches it and it in turn detaches itself by its own
// address.
uint32_t OnMasterDestroy(void* user);

uint32_t OnMasterCreate(void* user, EcatObject* master) {
  auto* storage = static_cast<EcatObjectStorage*>(user);
  if (ECAT_FAILED(AddServices(master, storage))) return ECAT_E_STORAGEMASTER;
  // The master's destroy hook needs the master as well as the record.
  if (ECAT_FAILED(EcatObjectAttach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnMasterDestroy), master,
                                   ECAT_OBJECT_DEFAULT_PRIORITY))) {
    // Without the destroy hook nothing would remove the services from this master later, so they
    // are taken back now.
    DropServices(master, storage);
    return ECAT_E_STORAGEMASTER;
  }
  return ECAT_S_NOERROR;
}

uint32_t OnMasterDestroy(void* user) {
  auto* master = static_cast<EcatObject*>(user);
  // Frees the entry that is being run. The hook walk allows this, as it has read the next entry
  // before the call.
  EcatObjectDetach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnMasterDestroy), master);
  EcatObjectChain* chain = EcatObjectFindChain(master, ECAT_OBJECTSTORAGE_ADD);
  // The user data is the master, so the record is recovered from the first ADD entry. This relies
  // on that entry being the one of this module.
  if (chain != nullptr && chain->first != nullptr) DropServices(master, static_cast<EcatObjectStorage*>(chain->first->user));
  return ECAT_S_NOERROR;
}

// Also the cleanup of a failed OnInit, where some hooks may not be attached yet; the detach
// results are therefore ignored. Hooks and services go first, so that no slot of the creator still
// leads to the record, and the record goes last because it holds the tables and the lock.
uint32_t OnFinalize(void* user) {
  auto* storage = static_cast<EcatObjectStorage*>(user);
  EcatObject* creator = storage->creator;
  EcatObjectDetach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), storage);
  EcatObjectDetach(creator, ECAT_CREATOR_ONFINALIZE, EcatObjectCallbackOf(&OnFinalize), storage);
  DropServices(creator, storage);
  FreeTables(storage);
  EcatDeleteCriticalSection(storage->lock);
  EcatFreeEx(storage);
  return ECAT_S_NOERROR;
}

uint32_t OnInit(void* user) {
  auto* creator = static_cast<EcatObject*>(user);
  auto* storage = static_cast<EcatObjectStorage*>(EcatMallocEx(sizeof(EcatObjectStorage)));
  if (storage == nullptr) return ECAT_E_NOMEMORY;
  // The failure path below depends on this: a null lock or null entries mark what was not yet
  // created.
  memset(storage, 0, sizeof *storage);
  storage->creator = creator;
  storage->tableCount = ECAT_STORAGE_TABLES;
  bool ok = EcatInitializeCriticalSection(&storage->lock, "ECAT_OBJECT_STORAGE") == 0;
  // Stops at the first failed allocation; the tables after it keep null entries.
  for (uint32_t i = 0; ok && i < ECAT_STORAGE_TABLES; ++i) {
    EcatStorageTable& table = storage->tables[i];
    table.number = i;
    table.capacity = ECAT_STORAGE_STEP;
    table.entries = static_cast<EcatStorageEntry*>(EcatMallocEx(ECAT_STORAGE_STEP * sizeof(EcatStorageEntry)));
    ok = table.entries != nullptr;
  }
  // Nothing is attached at this point and the lock may be missing, so the parts are released here
  // and not through OnFinalize.
  if (!ok) {
    FreeTables(storage);
    if (storage->lock != nullptr) EcatDeleteCriticalSection(storage->lock);
    EcatFreeEx(storage);
    return ECAT_E_NOMEMORY;
  }
  ok = AddServices(creator, storage) == ECAT_S_NOERROR;
  if (ok) {
    ok = EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), storage,
                          ECAT_OBJECT_DEFAULT_PRIORITY) == ECAT_S_NOERROR &&
         EcatObjectAttach(creator, ECAT_CREATOR_ONFINALIZE, EcatObjectCallbackOf(&OnFinalize), storage,
                          ECAT_OBJECT_DEFAULT_PRIORITY) == ECAT_S_NOERROR;
  }
  if (!ok) {
    // Frees the record as well, so storage must not be used after this call.
    OnFinalize(storage);
    return ECAT_E_STORAGEINIT;
  }
  // The creator's OnInit runs once; the hook is not needed again.
  EcatObjectDetach(creator, ECAT_CREATOR_ONINIT, EcatObjectCallbackOf(&OnInit), creator);
  return ECAT_S_NOERROR;
}

// Holds the record's lock for the rest of the enclosing block, so each early return in the
// services releases it.
class Locked {
 public:
  explicit Locked(EcatObjectStorage* storage) : storage_(storage) { EcatEnterCriticalSection(storage_->lock); }
  ~Locked() { EcatLeaveCriticalSection(storage_->lock); }

 private:
  EcatObjectStorage* storage_;
};

}  // namespace

extern "C" {

// Allocates nothing itself; the storage is built when the creator runs its init hooks. The creator
// is the user data because the record doesn't exist yet. The creator's slots must be registered
// before this call.
uint32_t EcatObjectStorageAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONINIT, EcatObjectCallbackOf(&OnInit), creator,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

// Appends without looking for the key. A key added twice has two entries: a lookup gives the older
// one, and removing that uncovers the newer.
uint32_t EcatObjectStorageAdd(void* user, uint32_t key, uint32_t tableNumber, uint32_t value) {
  auto* storage = static_cast<EcatObjectStorage*>(user);
  if (key == 0) return ECAT_E_INVALIDPOINTER;
  if (tableNumber >= ECAT_STORAGE_TABLES) return ECAT_E_INVALIDARG;
  Locked locked(storage);
  EcatStorageTable& table = storage->tables[tableNumber];
  // With a step of 10 the capacity runs 10, 20, 40, 80.
  if (table.count == table.capacity) {
    // By 10 while small, then by the capacity itself: a configuration of
    // many variables registers them all, and growing by 10 would copy the
    // table over and over (quadratic in the count).
    const uint32_t capacity =
        table.capacity + (table.capacity > ECAT_STORAGE_STEP ? table.capacity : ECAT_STORAGE_STEP);
    void* grown = EcatReallocEx(table.entries, capacity * sizeof(EcatStorageEntry));
    // The table's pointer and capacity change only after a successful growth, so a failure leaves
    // its fields as they were.
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    table.entries = static_cast<EcatStorageEntry*>(grown);
    table.capacity = capacity;
  }
  table.entries[table.count++] = EcatStorageEntry{key, value};
  return ECAT_S_NOERROR;
}

// Removes the oldest entry of the key and keeps the order of the rest, on which lookups of
// duplicate keys depend.
uint32_t EcatObjectStorageRemove(void* user, uint32_t key, uint32_t tableNumber) {
  auto* storage = static_cast<EcatObjectStorage*>(user);
  if (key == 0) return ECAT_E_INVALIDPOINTER;
  if (tableNumber >= ECAT_STORAGE_TABLES) return ECAT_E_INVALIDARG;
  Locked locked(storage);
  EcatStorageTable& table = storage->tables[tableNumber];
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.entries[i].key != key) continue;
    // With 5 entries and a match at index 1, the 3 behind it move down by one; for the last entry
    // the length is 0.
    memmove(&table.entries[i], &table.entries[i + 1], (table.count - i - 1) * sizeof(EcatStorageEntry));
    --table.count;
    return ECAT_S_NOERROR;
  }
  return ECAT_E_INVALIDARG;
}

// A linear search from the oldest entry. When the key is missing the result is an error and *value
// is left untouched.
uint32_t EcatObjectStorageFindRelated(void* user, uint32_t key, uint32_t tableNumber, uint32_t* value) {
  auto* storage = static_cast<EcatObjectStorage*>(user);
  if (key == 0 || value == nullptr) return ECAT_E_INVALIDPOINTER;
  if (tableNumber >= ECAT_STORAGE_TABLES) return ECAT_E_INVALIDARG;
  Locked locked(storage);
  const EcatStorageTable& table = storage->tables[tableNumber];
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.entries[i].key == key) {
      *value = table.entries[i].value;
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_INVALIDARG;
}

// Works by value, not by key: it drops every entry of the table that holds this value, and
// succeeds even if there is none.
uint32_t EcatObjectStorageClear(void* user, uint32_t value, uint32_t tableNumber) {
  auto* storage = static_cast<EcatObjectStorage*>(user);
  if (value == 0) return ECAT_E_INVALIDPOINTER;
  if (tableNumber >= ECAT_STORAGE_TABLES) return ECAT_E_INVALIDARG;
  Locked locked(storage);
  EcatStorageTable& table = storage->tables[tableNumber];
  uint32_t kept = 0;
  for (uint32_t i = 0; i < table.count; ++i) {
    // Compacts in place, which works because kept never passes i. Clearing 7 from the values 7, 9,
    // 7, 3 moves 9 to index 0 and 3 to index 1, and the count becomes 2. The capacity stays.
    if (table.entries[i].value != value) table.entries[kept++] = table.entries[i];
  }
  table.count = kept;
  return ECAT_S_NOERROR;
}

// The four wrappers take the creator or a master and fill in the record from the slot's user data.
// On an object without the storage services they return 0x8004.
uint32_t EcatStorageCallAdd(EcatObject* object, uint32_t key, uint32_t table, uint32_t value) {
  return EcatObjectServiceCall<EcatStorageAddFn>(object, ECAT_OBJECTSTORAGE_ADD, key, table, value);
}
uint32_t EcatStorageCallRemove(EcatObject* object, uint32_t key, uint32_t table) {
  return EcatObjectServiceCall<EcatStorageRemoveFn>(object, ECAT_OBJECTSTORAGE_REMOVE, key, table);
}
uint32_t EcatStorageCallFindRelated(EcatObject* object, uint32_t key, uint32_t table, uint32_t* value) {
  return EcatObjectServiceCall<EcatStorageFindRelatedFn>(object, ECAT_OBJECTSTORAGE_FINDRELATED, key, table, value);
}
uint32_t EcatStorageCallClear(EcatObject* object, uint32_t value, uint32_t table) {
  return EcatObjectServiceCall<EcatStorageClearFn>(object, ECAT_OBJECTSTORAGE_CLEAR, value, table);
}

}  // extern "C"
