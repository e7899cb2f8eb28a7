/*
 * Starts and stops the library and keeps the creator, the object that holds the list of masters.
 * EcatMqelInit parses the INI source into the global parameters, installs the driver lookup, the
 * memory pool and the accessor, and then makes the global creator; EcatMqelDestroy takes all this
 * down. The other calls take a creator, or null for the global one, and reach its record through
 * RecordOf. A new master is listed and stored under the creator lock, but its hooks run without
 * that lock, and a failing hook removes it again. Parameters and master names are looked up by
 * parsing the kept INI string anew.
 */
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "common/ecat_handles.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb_module.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "osal/ecat_osal_driver.h"

namespace {

// Registered on each new creator before the modules attach, and unregistered in
// EcatMasterCreatorDestroy. A hook that the creator calls needs its slot in this list.
constexpr uint32_t kCreatorSlots[] = {ECAT_CREATOR_START1, ECAT_CREATOR_START2, ECAT_CREATOR_ONINIT,
                                      ECAT_CREATOR_ONMASTERCREATE, ECAT_CREATOR_ONFINALIZE};
// Called in this order for each new master; the first slot that fails ends the run.
constexpr uint32_t kMasterStartSlots[] = {ECAT_MASTER_CREATE1, ECAT_MASTER_CREATE2, ECAT_MASTER_ONINIT};

// Set when a creator is made without an out pointer. Calls that are given a null creator fall back
// to it.
std::atomic<EcatObject*> g_creator{nullptr};
std::atomic<EcatDriverLookupFn> g_driverLookup{nullptr};
// The frame driver's lookup, installed at library start.
constexpr EcatDriverLookupFn kBuiltinDriverLookup = EcatDrvLookup;

// Start and stop of the library, one at a time. Made on first use from the OS
// layer's locks alone; a loser of the race deletes its own.
std::atomic<EcatCriticalSection*> g_startLock{nullptr};

// Returns null when the lock cannot be made. Nothing here deletes the lock once it is published,
// so a start after a stop uses the same one.
EcatCriticalSection* StartLock() {
  EcatCriticalSection* lock = g_startLock.load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  EcatCriticalSection* mine = nullptr;
  if (EcatInitializeCriticalSection(&mine, "ECAT_LIBRARY_START") != 0) return nullptr;
  // When the exchange fails it loads the winner's pointer into lock, so the value returned below
  // is the shared lock and not null.
  if (!g_startLock.compare_exchange_strong(lock, mine, std::memory_order_acq_rel)) {
    EcatDeleteCriticalSection(mine);
    return lock;
  }
  return mine;
}

// Holds a critical section for a scope. With a null lock it does nothing, which lets
// EcatMasterCreatorCreateMaster take defaultLock only for a creation without a name.
class Section {
 public:
  explicit Section(EcatCriticalSection* lock) : lock_(lock) {
    if (lock_ != nullptr) EcatEnterCriticalSection(lock_);
  }
  ~Section() { Leave(); }
  // Clearing lock_ makes an early leave final: the destructor then finds null and does not leave a
  // second time.
  void Leave() {
    if (lock_ != nullptr) EcatLeaveCriticalSection(lock_);
    lock_ = nullptr;
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  EcatCriticalSection* lock_;
};

EcatObject* Resolve(EcatObject* creator) { return creator != nullptr ? creator : g_creator.load(std::memory_order_acquire); }

// Yields null both for a null creator and for one without a record, so callers need one check to
// answer ECAT_E_NOTINITIALIZED.
EcatCreator* RecordOf(EcatObject* creator) {
  void* data = nullptr;
  if (creator == nullptr || EcatObjectGetModuleData(creator, ECAT_MODULE_CREATOR, &data) != ECAT_S_NOERROR) {
    return nullptr;
  }
  return static_cast<EcatCreator*>(data);
}

bool Listed(EcatCreator* record, uint32_t handle) {
  EcatListItem* item = nullptr;
  return EcatListFind(record->masters, handle, &item) == ECAT_S_NOERROR;
}

// Cuts text that is too long instead of failing: with a size of 256, at most 255 characters are
// copied and the zero lands at index 255 at the latest. The size must be at least 1, as size - 1
// would wrap at zero.
void CopyField(char* to, const char* from, size_t size) {
  const size_t length = strnlen(from, size - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

// The copy belongs to the caller and is released with EcatFreeEx; null means that there was no
// memory.
char* Duplicate(const char* text) {
  const size_t length = strlen(text);
  auto* copy = static_cast<char*>(EcatMallocEx(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// Removes the master without looking at the default use count; caller holds
// the creator lock.
void Remove(EcatObject* creator, EcatCreator* record, uint32_t handle, bool fromStorage) {
  // False when adding the storage entry has just failed, so that there is none to take out, and in
  // EcatMasterCreatorDeleteAll.
  if (fromStorage) EcatStorageCallRemove(creator, handle, ECAT_STORAGE_MASTERS);
  EcatListItem* item = nullptr;
  if (EcatListFind(record->masters, handle, &item) == ECAT_S_NOERROR) EcatListErase(record->masters, item);
  auto* object = static_cast<EcatObject*>(EcatHandleResolve(handle, ECAT_HANDLE_MASTER));
  // Even when the handle no longer resolves, the count and the default master below are still
  // corrected.
  if (object != nullptr) EcatMasterObjectDestroy(object);
  // The count is unsigned and 16 bits wide; going below zero would turn it into 65535.
  if (record->masterCount > 0) --record->masterCount;
  // With defaultMaster back at zero, the next creation without a name builds a new default master
  // instead of sharing this one.
  if (record->defaultMaster == handle) {
    record->defaultMaster = 0;
    record->defaultUseCount = 0;
  }
}

// The code says only "Can't open file", and every creating call answers it
// until the file can be read: the path tried, and where it came from, go to
// stderr.
void ReportUnreadableIni(const char* source, const char* from, int error) {
  // An error of zero means that no system error was recorded, so both the colon and the strerror
  // text are left out.
  fprintf(stderr, "Master INI file %s (from %s) cannot be opened%s%s: the master library does not start (0x%X).\n",
          source, from, error != 0 ? ": " : "", error != 0 ? strerror(error) : "",
          static_cast<unsigned>(ECAT_E_FILEOPEN));
}

// Reads Masters of "QELMaster" from the kept INI string into value.
uint32_t ReadMasters(EcatCreator* record, char* value) {
  // Zeroed first, so that a missing entry reads as an empty list of names and not as stack
  // contents.
  memset(value, 0, ECAT_MASTERS_VALUE_SIZE);
  if (record->iniString == nullptr) return ECAT_S_NOERROR;
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return ECAT_E_NOMEMORY;
  uint32_t code = EcatIniParserExAttachLookUpVariable(engine, ECAT_INI_SECTION_MASTER, "Masters", ECAT_INI_KIND_STRING,
                                                      value, ECAT_MASTERS_VALUE_SIZE);
  // The parse result is deliberately not returned: when the parse stores nothing, value stays
  // zeroed and the callers count no names.
  if (code == ECAT_S_NOERROR) EcatIniParserParse(record->iniString, engine);
  EcatIniParserExDestroy(engine);
  return code;
}

}  // namespace

extern "C" {

EcatDriverLookupFn EcatMqelGetDriverLookup(void) { return g_driverLookup.load(std::memory_order_acquire); }

EcatObject* EcatMasterCreatorGet(void) { return g_creator.load(std::memory_order_acquire); }

uint32_t EcatMqelInit(const char* path) {
  EcatCriticalSection* startLock = StartLock();
  if (startLock == nullptr) return ECAT_E_NOMEMORY;
  Section started(startLock);
  // Tested under the start lock, so two concurrent starts cannot both find the library stopped.
  if (g_creator.load(std::memory_order_acquire) != nullptr) return ECAT_E_ALREADYINITIALIZED;
  const char* source = path;
  const char* from = "the argument of EcatMqelInit";
  if (source == nullptr) {
    source = EcatGetEnv(ECAT_INI_ENV);
    from = ECAT_INI_ENV;
  }
  if (source == nullptr) {
    source = ECAT_DEFAULT_INI_PATH;
    from = "the default path";
  }

  EcatIniParams* params = EcatGetINIParams();
  EcatIniParserEx* engine = EcatIniParserExCreateStatic();
  // The parser writes into the global parameters, so their defaults must be in place before the
  // parse; entries absent from the INI source keep them.
  if (EcatIniParserInitDefaultParameters(engine, params) != ECAT_S_NOERROR ||
      EcatIniParserInitDefaultExParameters(engine) != ECAT_S_NOERROR) {
    return ECAT_E_NOMEMORY;
  }
  // Only an unreadable file ends the start; malformed text does not.
  errno = 0;
  if (EcatIniParserParse(source, engine) == ECAT_E_FILEOPEN) {
    // errno was cleared before the parse, so a value other than zero here stems from the parse and
    // not from some earlier call.
    ReportUnreadableIni(source, from, errno);
    return ECAT_E_FILEOPEN;
  }
  uint32_t code = EcatIniParamsPostCheck(params);
  if (ECAT_FAILED(code)) return code;

  g_driverLookup.store(kBuiltinDriverLookup, std::memory_order_release);
  // The same check once more, now with the driver lookup installed. If it fails the lookup is
  // withdrawn, so a failed start leaves none behind.
  code = EcatIniParamsPostCheck(params);
  if (ECAT_FAILED(code)) {
    g_driverLookup.store(nullptr, std::memory_order_release);
    return code;
  }
  EcatInitMemoryPool(params->memoryPoolSize);  // reports the size it set up
  EcatMasterSRBSetMasterInfoAccessor(&EcatMasterInfoForBroker);
  // The null out pointer makes this the global creator. It receives the source that was just
  // parsed, which later lookups parse again.
  code = EcatMasterCreatorCreate(nullptr, source, params);
  // Undoes the steps above in reverse order: accessor, memory pool, driver lookup.
  if (ECAT_FAILED(code)) {
    EcatMasterSRBSetMasterInfoAccessor(nullptr);
    EcatFreeMemoryPool();
    EcatDestroyMemoryPool();
    g_driverLookup.store(nullptr, std::memory_order_release);
    return code;
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatMqelDestroy(void) {
  EcatCriticalSection* startLock = StartLock();
  if (startLock == nullptr) return ECAT_E_NOMEMORY;
  Section started(startLock);
  EcatObject* creator = g_creator.load(std::memory_order_acquire);
  if (creator == nullptr) return ECAT_E_NOTSTARTEDLIBRARY;
  // The creator goes first, so that its masters are destroyed while the accessor, the driver
  // lookup and the memory pool still exist.
  EcatMasterCreatorDestroy(creator);
  EcatMasterSRBSetMasterInfoAccessor(nullptr);
  g_driverLookup.store(nullptr, std::memory_order_release);
  EcatDrvDeleteAll();  // driver items the masters left behind
  EcatFreeMemoryPool();
  EcatDestroyMemoryPool();
  return ECAT_S_NOERROR;
}

// Makes the global creator when out is null, of which there can be one, or else a separate creator
// for the caller. The params are kept by pointer and must outlive the creator, while the INI
// string is copied.
uint32_t EcatMasterCreatorCreate(EcatObject** out, const char* iniString, EcatIniParams* params) {
  if (params == nullptr) return ECAT_E_INVALIDPOINTER;
  if (out == nullptr && g_creator.load(std::memory_order_acquire) != nullptr) return ECAT_E_INVALIDARG;
  EcatObject* creator = nullptr;
  uint32_t code = EcatObjectCreate(nullptr, nullptr, &creator);
  if (code != ECAT_S_NOERROR) return code;
  for (uint32_t id : kCreatorSlots) {
    // Once a slot fails, the remaining ones are skipped and the first error code is kept.
    if (code == ECAT_S_NOERROR) code = EcatObjectRegCallback(creator, id);
  }
  if (code != ECAT_S_NOERROR) {
    EcatObjectDestroy(creator);
    return code;
  }
  auto* record = static_cast<EcatCreator*>(EcatMallocEx(sizeof(EcatCreator)));
  if (record == nullptr || EcatObjectSetModuleData(creator, ECAT_MODULE_CREATOR, record) != ECAT_S_NOERROR) {
    EcatFreeEx(record);
    EcatObjectDestroy(creator);
    return ECAT_E_NOMEMORY;
  }
  // Zeroed before the first step that can fail: EcatMasterCreatorDestroy tells by the null
  // pointers which parts were never made.
  memset(record, 0, sizeof *record);
  code = EcatListCreate(&record->masters);
  if (code == ECAT_S_NOERROR) code = EcatListSetAllocationStep(record->masters, 5);
  if (code == ECAT_S_NOERROR && (EcatInitializeCriticalSection(&record->lock, "ECAT_CREATOR_CRIT_SECTION") != 0 ||
                                 EcatInitializeCriticalSection(&record->defaultLock, "ECAT_CREATOR_DEFAULT") != 0)) {
    code = ECAT_E_NOMEMORY;
  }
  if (code == ECAT_S_NOERROR) {
    Section locked(record->lock);
    if (iniString != nullptr) {
      record->iniString = Duplicate(iniString);
      if (record->iniString == nullptr) code = ECAT_E_NOMEMORY;
    }
    record->params = params;
    CopyField(record->defaultFolder, params->defaultFolder, sizeof record->defaultFolder);
    CopyField(record->shareName, params->shareName, sizeof record->shareName);
  }
  if (code == ECAT_S_NOERROR) {
    // Published before the modules attach and the start hooks run, so these can already reach the
    // creator.
    if (out != nullptr) {
      *out = creator;
    } else {
      g_creator.store(creator, std::memory_order_release);
    }
    code = EcatInitModules(creator, nullptr);
  }
  // Each stage runs only if all before it succeeded; the modules must be attached by now, since
  // they are what fills these slots.
  if (code == ECAT_S_NOERROR) code = EcatObjectHookCall<EcatCreatorHookFn>(creator, ECAT_CREATOR_START1);
  if (code == ECAT_S_NOERROR) code = EcatObjectHookCall<EcatCreatorHookFn>(creator, ECAT_CREATOR_START2);
  if (code == ECAT_S_NOERROR) code = EcatObjectHookCall<EcatCreatorHookFn>(creator, ECAT_CREATOR_ONINIT);
  if (code != ECAT_S_NOERROR) {
    // Handles a creator at any stage of completion, and also clears g_creator if this one was
    // published there.
    EcatMasterCreatorDestroy(creator);
    if (out != nullptr) *out = nullptr;
    return code;
  }
  return ECAT_S_NOERROR;
}

// Tears down in the order masters, record, finalize hooks, object. It also serves as the cleanup
// of a failed EcatMasterCreatorCreate, which is why each part is tested for null.
uint32_t EcatMasterCreatorDestroy(EcatObject* creator) {
  creator = Resolve(creator);
  if (creator == nullptr) return ECAT_E_NOTINITIALIZED;
  EcatCreator* record = RecordOf(creator);
  if (record != nullptr) {
    if (record->lock != nullptr && record->masters != nullptr) EcatMasterCreatorDeleteAll(creator);
    void* data = nullptr;
    // Taken off the object before it is freed, so that RecordOf cannot hand out a dangling record.
    EcatObjectTakeModuleData(creator, ECAT_MODULE_CREATOR, &data);
    if (record->masters != nullptr) EcatListDestroy(record->masters);
    EcatFreeEx(record->iniString);
    if (record->lock != nullptr) EcatDeleteCriticalSection(record->lock);
    if (record->defaultLock != nullptr) EcatDeleteCriticalSection(record->defaultLock);
    EcatFreeEx(record);
  }
  // Runs after the record is freed, so a finalize hook can no longer use the masters or the INI
  // string of this creator.
  EcatObjectHookCall<EcatCreatorHookFn>(creator, ECAT_CREATOR_ONFINALIZE);
  for (uint32_t id : kCreatorSlots) EcatObjectUnregCallback(creator, id);
  EcatObject* expected = creator;
  // Clears the global pointer only if it is this creator; destroying one that was returned through
  // out leaves the global one in place.
  g_creator.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  EcatObjectDestroy(creator);
  return ECAT_S_NOERROR;
}

int EcatMasterCreatorIsCreated(EcatObject* creator) { return Resolve(creator) != nullptr; }

uint32_t EcatMasterCreatorGetContext(EcatObject* creator) {
  return Resolve(creator) != nullptr ? ECAT_S_NOERROR : ECAT_E_NOTINITIALIZED;
}

// Without a name it returns the shared default master, built on first use; with a name it always
// builds a new one. The outputs are written only on success.
uint32_t EcatMasterCreatorCreateMaster(EcatObject* creator, const char* name, uint32_t* handle, EcatMaster** master) {
  creator = Resolve(creator);
  EcatCreator* record = RecordOf(creator);
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (handle == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  // A longer name would be cut to the name of another section.
  if (name != nullptr && strnlen(name, ECAT_MASTER_NAME_SIZE) >= ECAT_MASTER_NAME_SIZE) return ECAT_E_INVALIDARG;
  // The default master is built by one caller at a time, so that no other
  // caller shares it before its hooks have run.
  Section building(name == nullptr ? record->defaultLock : nullptr);
  // Taken after defaultLock. Code that needs both must keep this order, or two threads could each
  // wait for the other.
  Section locked(record->lock);
  if (name == nullptr && record->defaultMaster != 0) {
    // Each such call must be matched by one EcatMasterCreatorDeleteMaster, as only the last of
    // them removes the master.
    ++record->defaultUseCount;
    *handle = record->defaultMaster;
    *master = EcatMasterOf(static_cast<EcatObject*>(EcatHandleResolve(record->defaultMaster, ECAT_HANDLE_MASTER)));
    return ECAT_S_NOERROR;
  }
  EcatObject* object = nullptr;
  uint32_t code =
      EcatMasterObjectCreate(creator, name, record->params, record->defaultFolder, record->shareName, &object);
  if (code != ECAT_S_NOERROR) return code;
  const uint32_t created = EcatMasterOf(object)->handle;
  code = EcatListPushBack(record->masters, created);
  if (code != ECAT_S_NOERROR) {
    // The master is neither counted nor stored yet, so destroying the object is enough here; from
    // the next step on Remove is needed.
    EcatMasterObjectDestroy(object);
    return code;
  }
  if (name == nullptr) {
    record->defaultMaster = created;
    record->defaultUseCount = 1;
  }
  ++record->masterCount;
  // The master is entered with its own handle as the owner, so a master belongs to itself.
  code = EcatStorageCallAdd(creator, created, ECAT_STORAGE_MASTERS, created);
  if (code != ECAT_S_NOERROR) {
    Remove(creator, record, created, false);
    return code;
  }
  // The hooks run without the creator lock, so other calls can proceed and may already find this
  // master. For a default master defaultLock stays held until the return.
  locked.Leave();

  // Comes before the master's own start slots, because modules use this hook to attach their
  // services to the new master.
  code = EcatObjectHookCall<EcatCreatorMasterHookFn>(creator, ECAT_CREATOR_ONMASTERCREATE, object);
  for (uint32_t id : kMasterStartSlots) {
    if (code == ECAT_S_NOERROR) code = EcatObjectHookCall<EcatMasterHookFn>(object, id);
  }
  if (code != ECAT_S_NOERROR) {
    // The lock was given up for the hooks and has to be taken again before the list and the counts
    // change.
    Section again(record->lock);
    Remove(creator, record, created, true);
    return code;
  }
  // A section that does not parse does not stop the creation.
  if (record->iniString != nullptr) EcatIniProviderCallParse(object, record->iniString);
  *handle = created;
  *master = EcatMasterOf(object);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCreatorDeleteMaster(EcatObject* creator, uint32_t handle) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (handle == 0) return ECAT_E_INVALIDARG;
  Section locked(record->lock);
  // An unknown or already deleted handle counts as success, so a repeated delete does no harm.
  if (!Listed(record, handle)) return ECAT_S_NOERROR;
  // After two creations without a name the use count is 2: the first delete lowers it to 1 and the
  // second one removes the master.
  if (handle == record->defaultMaster && record->defaultUseCount > 1) {
    --record->defaultUseCount;
    return ECAT_S_NOERROR;
  }
  Remove(Resolve(creator), record, handle, true);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCreatorDeleteAll(EcatObject* creator) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  Section locked(record->lock);
  EcatListItem* item = nullptr;
  // Asks for the first item anew in each round, because Remove erases the current one. Use counts
  // are ignored, so a shared default master goes too.
  while (EcatListGetFirst(record->masters, &item) == ECAT_S_NOERROR && item != nullptr) {
    const uint32_t handle = static_cast<uint32_t>(item->value);
    Remove(Resolve(creator), record, handle, false);
  }
  record->masterCount = 0;
  return ECAT_S_NOERROR;
}

// Checks that a handle belongs to this creator and still resolves. A null master pointer is
// allowed and makes this a pure test.
uint32_t EcatMasterCreatorFindMaster(EcatObject* creator, uint32_t handle, EcatMaster** master) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (handle == 0) return ECAT_E_INVALIDARG;
  Section locked(record->lock);
  if (record->masterCount == 0) return ECAT_E_INVALIDARG;
  if (handle != record->defaultMaster && !Listed(record, handle)) return ECAT_E_INVALIDARG;
  EcatMaster* found = EcatMasterOf(static_cast<EcatObject*>(EcatHandleResolve(handle, ECAT_HANDLE_MASTER)));
  if (found == nullptr) return ECAT_E_INVALIDARG;
  if (master != nullptr) *master = found;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCreatorFindRelatedMaster(EcatObject* creator, uint32_t object, uint32_t table, uint32_t* handle,
                                            EcatMaster** master) {
  creator = Resolve(creator);
  EcatCreator* record = RecordOf(creator);
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (object == 0) return ECAT_E_INVALIDARG;
  uint32_t owner = 0;
  {
    // Scoped so that the lock is free again before EcatMasterCreatorFindMaster takes it for
    // itself.
    Section locked(record->lock);
    const uint32_t code = EcatStorageCallFindRelated(creator, object, table, &owner);
    if (code != ECAT_S_NOERROR) return code;
  }
  // Written before the owner is checked, so the handle is set even when the call below fails.
  if (handle != nullptr) *handle = owner;
  return EcatMasterCreatorFindMaster(creator, owner, master);
}

// The index is the position in creation order and shifts on removal: when the first of three
// masters is deleted, index 0 names the former second one.
uint32_t EcatMasterCreatorGetMasterByIndex(EcatObject* creator, uint32_t index, uint32_t* handle) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  Section locked(record->lock);
  if (index >= record->masterCount) return ECAT_E_INVALIDARG;
  EcatListItem* item = record->masters->first;
  for (uint32_t i = 0; i < index && item != nullptr; ++i) item = item->next;
  if (item == nullptr) return ECAT_E_INVALIDARG;
  *handle = static_cast<uint32_t>(item->value);
  return ECAT_S_NOERROR;
}

// The string stays owned by the creator, and EcatMasterCreatorSetInitString frees it; a caller
// that needs it longer must copy it.
const char* EcatMasterCreatorGetIniString(EcatObject* creator) {
  EcatCreator* record = RecordOf(Resolve(creator));
  return record != nullptr ? record->iniString : nullptr;
}

// A length of zero asks for the size, which excludes the terminator; otherwise the length is the
// room in the buffer. On success it always ends as the full text length, so a caller can detect a
// cut.
uint32_t EcatMasterCreatorGetInitString(EcatObject* creator, char* buffer, uint32_t* length) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  Section locked(record->lock);
  const uint32_t full = record->iniString != nullptr ? static_cast<uint32_t>(strlen(record->iniString)) : 0u;
  if (*length == 0) {
    *length = full;
    return ECAT_S_NOERROR;
  }
  if (buffer == nullptr) return ECAT_E_INVALIDARG;
  // For a text of 5 characters, a room of 3 takes 3 and a room of 5 takes all 5, both without a
  // terminator; a room of 8 takes 5 and a zero at index 5.
  const uint32_t copied = *length < full ? *length : full;
  if (copied > 0) memcpy(buffer, record->iniString, copied);
  if (copied < *length) buffer[copied] = '\0';
  *length = full;
  return ECAT_S_NOERROR;
}

// A null or empty text removes the string. The parameters already parsed at the start are not
// touched; only later lookups see the new text.
uint32_t EcatMasterCreatorSetInitString(EcatObject* creator, const char* text) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  char* copy = nullptr;
  if (text != nullptr && text[0] != '\0') {
    // Copied before the old string is freed, so that lack of memory leaves the old one in use.
    copy = Duplicate(text);
    if (copy == nullptr) return ECAT_E_NOMEMORY;
  }
  Section locked(record->lock);
  EcatFreeEx(record->iniString);
  record->iniString = copy;
  return ECAT_S_NOERROR;
}

// Looks up one value by a parse of its own, during which the parser stores it straight into buffer
// in the form that kind asks for.
uint32_t EcatMasterCreatorGetInitParameter(EcatObject* creator, const void* reserved, const char* section,
                                           const char* key, uint32_t kind, void* buffer, uint32_t size) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (reserved != nullptr) return ECAT_E_INVALIDARG;
  char name[ECAT_INI_SECTION_SIZE];
  // A missing section means the master section; a longer name is cut to fit the local array.
  CopyField(name, section != nullptr && section[0] != '\0' ? section : ECAT_INI_SECTION_MASTER, sizeof name);
  Section locked(record->lock);
  if (record->iniString == nullptr) return ECAT_E_FILEOPEN;
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return ECAT_E_NOMEMORY;
  uint32_t code = EcatIniParserExAttachLookUpVariable(engine, name, key, kind, buffer, size);
  // Unlike in ReadMasters, the result of the parse is returned to the caller.
  if (code == ECAT_S_NOERROR) code = EcatIniParserParse(record->iniString, engine);
  EcatIniParserExDestroy(engine);
  return code;
}

uint32_t EcatMasterCreatorGetConfigurationsCount(EcatObject* creator, uint32_t* count) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  char value[ECAT_MASTERS_VALUE_SIZE];
  Section locked(record->lock);
  const uint32_t code = ReadMasters(record, value);
  if (code != ECAT_S_NOERROR) return code;
  *count = EcatSplitMasterNames(value, sizeof value);
  return ECAT_S_NOERROR;
}

// A null buffer asks for the size, here with the terminator included. A buffer that is too small
// gives ECAT_E_BUFFERSIZE and the needed size, and nothing is copied.
uint32_t EcatMasterCreatorGetConfigurationName(EcatObject* creator, uint32_t index, char* buffer, uint32_t* length) {
  EcatCreator* record = RecordOf(Resolve(creator));
  if (record == nullptr) return ECAT_E_NOTINITIALIZED;
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  char value[ECAT_MASTERS_VALUE_SIZE];
  Section locked(record->lock);
  const uint32_t code = ReadMasters(record, value);
  if (code != ECAT_S_NOERROR) return code;
  const uint32_t count = EcatSplitMasterNames(value, sizeof value);
  if (index >= count) return ECAT_E_INVALIDARG;
  const char* name = value;
  // The split leaves the names back to back: "A, B2" becomes A, zero, B2, zero, with a count of 2.
  // For index 1 the pointer moves on by 2 to B2, and needed is 3.
  for (uint32_t i = 0; i < index; ++i) name += strlen(name) + 1;
  const uint32_t needed = static_cast<uint32_t>(strlen(name)) + 1u;
  if (buffer == nullptr) {
    *length = needed;
    return ECAT_S_NOERROR;
  }
  if (*length < needed) {
    *length = needed;
    return ECAT_E_BUFFERSIZE;
  }
  memcpy(buffer, name, needed);
  *length = needed;
  return ECAT_S_NOERROR;
}

}  // extern "C"
