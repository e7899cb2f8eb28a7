/* The master record: lifecycle, configuration lists, adapters, queries, the
 * ranked locks, and the master module that gives every master object its
 * record. */
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#include <string.h>

#include <atomic>

#include "common/ecat_handles.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb_module.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "osal/ecat_osal_driver.h"
#include "src_impl/ecatloader_impl/ecatloader.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatrawcommand.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"

namespace {

// Callback ids that EcatMasterObjectCreate registers on every new master object before its record
// exists, and that EcatMasterObjectDestroy unregisters after the destroy hooks have run. Both
// loops walk this one table, so an id added here is covered at both ends.
constexpr uint32_t kMasterSlots[] = {0x30001u, 0x30002u, 0x30003u, 0x30004u, 0x30005u};

// Ties a lock field of the record to the name it is created under. The field is a pointer to
// member, so one loop in EcatMasterCreate can fill the locks of whichever record it is given.
struct LockSpec {
  EcatCriticalSection* EcatMaster::*field;
  const char* name;
};
// Creation order.
constexpr LockSpec kLocks[] = {
    {&EcatMaster::lock, "ECAT_MASTER_LOCK"},           {&EcatMaster::lockEx, "ECAT_MASTER_LOCK_EX"},
    {&EcatMaster::slavesLock, "ECAT_SLAVES_LOCK"},     {&EcatMaster::eoeLock, "ECAT_EOE_LOCK"},
    {&EcatMaster::foeLock, "ECAT_FOE_LOCK"},           {&EcatMaster::mailboxLock, "ECAT_MAILBOX_PROCESSING"},
    {&EcatMaster::scannerLock, "ECAT_SEGMENT_SCANNER"}, {&EcatMaster::diagnosticsLock, "ECAT_DIAGNOSTICS"},
    {&EcatMaster::requestsLock, "ECAT_MB_REQUESTS"}};
// Deletion order.
EcatCriticalSection* EcatMaster::* const kDeleteOrder[] = {
    &EcatMaster::foeLock,     &EcatMaster::eoeLock,         &EcatMaster::slavesLock,
    &EcatMaster::mailboxLock, &EcatMaster::scannerLock,     &EcatMaster::diagnosticsLock,
    &EcatMaster::requestsLock, &EcatMaster::lockEx,         &EcatMaster::lock};

// Also the form in which EcatMasterSetParams stores a configured type: it swaps the two bytes, so
// a configured 0xA488 ends up as this same 0x88A4.
constexpr uint16_t kInitialEtherType = 0x88A4u;
// "NIC:" + name + terminator within the resource name.
constexpr size_t kMaxAdapterName = ECAT_MASTER_NAME_SIZE - sizeof(ECAT_MASTER_RESOURCE_PREFIX);
// Largest character unit an adapter name may hold. Up to this value the narrowing to char in
// ResourceName keeps the character unchanged.
constexpr uint8_t kAdapterNameMaxUnit = 0x7F;
// The DC system-time registers that a broadcast write would clear.
constexpr uint8_t kClearDcAddress[4] = {0x00, 0x00, 0x10, 0x09};
// EcatMasterAddCmd compares the data length as well as the address, so a broadcast write to the
// same address with another length is still accepted.
constexpr uint32_t kClearDcLength = 32;

// ---- EcatMasterLockScope locks ----

std::atomic<EcatLockOrderHandler> g_orderHandler{nullptr};

#ifndef NDEBUG
// Default reaction to a wrong lock order in debug builds: stop at the entering call, while the
// stack still shows who asked for the lock. A handler set through EcatMasterSetLockOrderHandler
// replaces it.
void TrapOnOrder(EcatLockRank, EcatLockRank) { __builtin_trap(); }

// One lock the current thread holds. The depth counts nested entries of the same lock, so the
// entry disappears only when the outermost one is left.
struct HeldLock {
  const EcatCriticalSection* lock;
  EcatLockRank rank;
  uint32_t depth;
};
// Bounds the per-thread record, which therefore needs no allocation on the lock path. A lock
// entered when all 16 entries are taken is not noted, and NoteLeft then passes over it.
constexpr uint32_t kMaxHeld = 16;
struct HeldLocks {
  HeldLock entries[kMaxHeld];
  uint32_t count;
};
// Initial-exec: no call into the dynamic loader on the lock path.
[[gnu::tls_model("initial-exec")]] thread_local HeldLocks t_held{};

// Searches from the newest entry back, since the lock entered last is usually the one asked about.
// The returned pointer is good only until NoteLeft next moves the entries.
HeldLock* FindHeld(const EcatCriticalSection* lock) {
  for (uint32_t i = t_held.count; i > 0; --i)
    if (t_held.entries[i - 1].lock == lock) return &t_held.entries[i - 1];
  return nullptr;
}

// Reports a lock whose rank lies below one the thread already holds. With ranks 2 and 5 held,
// entering rank 3 finds 5 as the highest and calls the handler with (3, 5); entering rank 5 or 6
// passes, as equal ranks are allowed. If the handler returns, the lock is entered all the same.
void CheckOrder(const EcatCriticalSection* lock, EcatLockRank rank) {
  // Entering a held lock again cannot wait for another thread, so its rank does not matter, even
  // if higher ranks were taken in the meantime.
  if (FindHeld(lock) != nullptr) return;
  EcatLockRank highest = rank;
  for (uint32_t i = 0; i < t_held.count; ++i)
    if (t_held.entries[i].rank > highest) highest = t_held.entries[i].rank;
  if (highest == rank) return;
  const EcatLockOrderHandler handler = g_orderHandler.load(std::memory_order_acquire);
  (handler != nullptr ? handler : TrapOnOrder)(rank, highest);
}

// Called once the lock is really held, so the record never shows a lock the thread is still
// waiting for. A nested entry raises only the depth and keeps the rank of the first one.
void NoteEntered(const EcatCriticalSection* lock, EcatLockRank rank) {
  if (HeldLock* held = FindHeld(lock)) {
    ++held->depth;
  } else if (t_held.count < kMaxHeld) {
    t_held.entries[t_held.count++] = HeldLock{lock, rank, 1};
  }
}

// Counts one entry back and drops the record at depth zero. Leaving the middle one of three locks
// moves the third down a place, so the entries below count stay contiguous and in order of entry.
void NoteLeft(const EcatCriticalSection* lock) {
  HeldLock* held = FindHeld(lock);
  if (held == nullptr || --held->depth > 0) return;
  // Locks may be left out of order: close the gap.
  const uint32_t at = static_cast<uint32_t>(held - t_held.entries);
  for (uint32_t i = at + 1; i < t_held.count; ++i) t_held.entries[i - 1] = t_held.entries[i];
  --t_held.count;
}
#endif

// ---- Tables of pointers ----

template <class T>
bool Append(T*** array, uint16_t* count, T* item) {
  // The count is 16 bits wide, so one more item would wrap it to zero and lose sight of the whole
  // table.
  if (*count == UINT16_MAX) return false;
  // Grown in doubling steps (the room a count implies: 4, 8, 16, ...), so
  // that a configuration of many items loads in time proportional to them.
  auto room = [](uint32_t n) {
    // Yields the capacity for n items without storing it anywhere: 0 for none, 4 for 1 to 4, 8 for
    // 5 to 8. This holds only if each table handled by Append grows through Append alone and has
    // its count set to zero when the array is freed.
    uint32_t c = n == 0 ? 0u : 4u;
    while (c < n) c *= 2u;
    return c;
  };
  // The count equals its own room only when the array is full. At count 4 the room is 4 and the
  // array grows to room(5) = 8; at count 5 the room is already 8 and nothing is allocated. After a
  // removal from 5 to 4 the next append merely asks for 8 again.
  if (*count == room(*count)) {
    auto** grown = static_cast<T**>(EcatReallocEx(*array, sizeof(T*) * room(*count + 1u)));
    // The old array is still valid and still in the table, so a failed append leaves the list as
    // it was and the item with the caller.
    if (grown == nullptr) return false;
    *array = grown;
  }
  (*array)[*count] = item;
  ++*count;
  return true;
}

// Releases the commands of a per-slave array of count entries, then the array.
void ReleaseCommands(EcatCommand*** array, uint32_t count) {
  // The count may be nonzero although this array was never made, as the per-slave arrays share the
  // slave count. The null test keeps the loop away from it.
  if (*array == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) EcatCommandDestroy((*array)[i]);
  EcatFreeEx(*array);
  *array = nullptr;
}

// Frees only the array, not what its entries point to. The pointer becomes null so that a second
// call does no harm and Append starts from an empty table; the caller must set the matching count
// to zero.
template <class T>
void FreeArray(T** array) {
  EcatFreeEx(*array);
  *array = nullptr;
}

// Gives a slave its table position and renews the command ids derived from it. It must run for
// every slave whose position changed, or the ids would still point to the old place.
void Renumber(EcatMaster* master, uint16_t index) {
  EcatSlave* slave = master->slaves[index];
  slave->slaveIndex = index;
  EcatSlaveSetCmdIds(slave, index, master);
}

// ---- Strings ----

void CopyName(char* to, const char* from) {
  // Cuts the text to the size shared by the record's name fields, leaving one byte for the
  // terminator. The target must therefore have ECAT_MASTER_NAME_SIZE bytes.
  const size_t length = strnlen(from, ECAT_MASTER_NAME_SIZE - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

// The text cut to *length bytes with a terminator; see EcatMasterGetFolderName.
uint32_t CopyCut(const char* text, char* buffer, uint16_t* length) {
  // The length is input and output: the buffer size on entry, the bytes written with the
  // terminator on return. For "abc" and a length of 3, needed is 4, so "ab" and the terminator are
  // written, the length stays 3 and the result is 1. With no buffer only the needed size, here 4,
  // is reported.
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  const size_t needed = strlen(text) + 1;
  if (buffer == nullptr) {
    *length = static_cast<uint16_t>(needed);
    return ECAT_S_NOERROR;
  }
  // Even an empty text needs one byte for the terminator, and copied - 1 would wrap below zero
  // further down.
  if (*length == 0) return ECAT_E_INVALIDPOINTER;
  const bool cut = needed > *length;
  const size_t copied = cut ? *length : needed;
  memcpy(buffer, text, copied - 1);
  buffer[copied - 1] = '\0';
  *length = static_cast<uint16_t>(copied);
  // A cut text is reported as 1 and not as an error code, since the buffer does hold a usable,
  // terminated string.
  return cut ? 1u : 0u;
}

// "NIC:" and the adapter name into resource. False when the name has a unit
// above 0x7F (narrowing would name another adapter) or does not fit.
// The adapter a connect failed at, in the trace (the code alone names no
// adapter); resource is "NIC:" and the name. Returns code.
uint32_t RefusedAdapter(EcatMaster* master, const char* resource, const char* step, uint32_t code) {
  // Skips the four characters of "NIC:" so that the message shows the adapter name as the caller
  // gave it. The size of the prefix counts its terminator, hence the minus one.
  EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Adapter '%s' cannot be %s: 0x%X.",
                     resource + sizeof(ECAT_MASTER_RESOURCE_PREFIX) - 1, step, static_cast<unsigned>(code));
  return code;
}

// Builds the name in the caller's buffer of ECAT_MASTER_NAME_SIZE bytes. After a false result the
// buffer has no terminator and must not be used; EcatMasterConnect checks this before it binds
// anything.
bool ResourceName(const EcatDrvChar* name, char* resource) {
  memcpy(resource, ECAT_MASTER_RESOURCE_PREFIX, sizeof(ECAT_MASTER_RESOURCE_PREFIX) - 1);
  size_t i = 0;
  for (; name[i] != 0; ++i) {
    // The length is tested before the write. The longest accepted name fills the buffer exactly:
    // four bytes of prefix, kMaxAdapterName characters and the terminator.
    if (i >= kMaxAdapterName || name[i] > kAdapterNameMaxUnit) return false;
    resource[sizeof(ECAT_MASTER_RESOURCE_PREFIX) - 1 + i] = static_cast<char>(name[i]);
  }
  resource[sizeof(ECAT_MASTER_RESOURCE_PREFIX) - 1 + i] = '\0';
  return true;
}

// ---- Adapters ----

uint32_t ResourceCall(EcatMaster* master, uint32_t id, const char* resource) {
  // The resource service is reached through the master object. A record made by EcatMasterCreate
  // alone has none until its object is set, so a connect on it ends with this code.
  if (master->object == nullptr) return ECAT_E_NOTIMPL;
  return EcatObjectServiceCall<EcatMasterSRBResourceFn>(master->object, id, resource);
}

// An empty name means that nothing is bound. Emptying it after the call makes a second unbind a
// no-op, so Undo and EcatMasterDisconnect can call this for both adapters whatever the redundancy.
void Unbind(EcatMaster* master, char* resource) {
  if (resource[0] == '\0') return;
  ResourceCall(master, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE, resource);
  resource[0] = '\0';
}

// The acquire load pairs with the release stores in EcatMasterConnect, Undo and
// EcatMasterDisconnect: whoever sees the table also sees what was written before it was published.
tagEcatDriver* Driver(const EcatMaster* master) { return __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE); }

// Undoes a connect from any of its steps: callback, adapters, resources,
// table. Returns code.
uint32_t Undo(EcatMaster* master, bool opened, uint32_t code) {
  // The scheduler is detached first, so its callback is gone before the adapter closes beneath it.
  // The parameter opened tells whether the first adapter was opened; without that there is nothing
  // to close.
  EcatSendSchedulerDetach(master->scheduler);
  tagEcatDriver* driver = Driver(master);
  if (opened) driver->Close(driver->UserData);
  __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  Unbind(master, master->firstResource);
  Unbind(master, master->secondResource);
  master->redundancyMode = 0;
  return code;
}

// The object storage's entries of this master's process-image variables. The
// master object loses its storage services before the record is destroyed;
// the creator keeps them.
void DropVariableHandles(EcatMaster* master) {
  // The storage is asked through the object and, if that has no such service, through its parent.
  // The object must therefore outlive the record, which is why EcatMasterObjectDestroy destroys it
  // last.
  if (master->object == nullptr) return;
  if (EcatStorageCallClear(master->object, master->handle, ECAT_STORAGE_PIVARIABLES) == ECAT_E_NOTIMPL &&
      master->object->parent != nullptr)
    EcatStorageCallClear(master->object->parent, master->handle, ECAT_STORAGE_PIVARIABLES);
}

// Nanoseconds to milliseconds, cut to 32 bits. The value wraps after about 49.7 days, so it is fit
// for differences and not as an absolute time.
uint32_t NowMs() {
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return static_cast<uint32_t>(now / 1000000u);
}

// ---- Master module ----

uint32_t OnIniParseStart(void* user);
uint32_t OnIniParseDone(void* user);
uint32_t OnInit(void* user);
uint32_t OnDestroy(void* user);

// Runs once per master: it detaches itself, then hands the two folder buffers of the record to the
// ini provider as targets. The parser writes straight into them, so the record must stay alive
// during the parse.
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

// Runs once after the parse, when the folder text is final, and ends it with a slash so that file
// names can simply be appended. An empty folder stays empty, since a lone slash would name the
// root.
uint32_t OnIniParseDone(void* user) {
  auto* object = static_cast<EcatObject*>(user);
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), object);
  EcatMaster* master = EcatMasterOf(object);
  if (master == nullptr) return ECAT_S_NOERROR;
  const size_t length = strlen(master->defaultFolder);
  // A full folder has no room for the slash and stays as it is.
  if (length > 0 && length < ECAT_MASTER_NAME_SIZE - 1 && master->defaultFolder[length - 1] != '/' &&
      master->defaultFolder[length - 1] != '\\') {
    // The length test before this leaves room for both bytes: at ECAT_MASTER_NAME_SIZE - 2
    // characters the slash takes the last but one byte and the terminator the last.
    master->defaultFolder[length] = '/';
    master->defaultFolder[length + 1] = '\0';
  }
  return ECAT_S_NOERROR;
}

// Second step of the chain that starts in OnMasterCreate: the parse hooks are attached only when
// the object is initialised. Either both stay attached or neither, so on failure both are detached
// without tracking which one had succeeded.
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

// Takes back what OnMasterCreate and OnInit attached. The parse hooks detach themselves when they
// run, so they are still here only for a master whose configuration was never parsed.
uint32_t OnDestroy(void* user) {
  auto* object = static_cast<EcatObject*>(user);
  EcatObjectDetach(object, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), object);
  EcatObjectDetach(object, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), object);
  // Parse hooks that never ran.
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), object);
  EcatObjectDetach(object, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), object);
  return ECAT_S_NOERROR;
}

// Called for each new master object by way of the creator's hook. The object is its own user
// argument, so the later hooks find their record through it and need no state of their own.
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

// ---- Locks ----

void EcatMasterLockEnter(EcatCriticalSection* lock, EcatLockRank rank) {
  // A missing lock is passed over. EcatMasterClear relies on this for the queue locks when the
  // scheduler was never created.
  if (lock == nullptr) return;
#ifndef NDEBUG
  // Checked before the lock is entered: a wrong order is reported even when no other thread
  // happens to hold the lock, and before a real deadlock could hide the message.
  CheckOrder(lock, rank);
#endif
  EcatEnterCriticalSection(lock);
#ifndef NDEBUG
  NoteEntered(lock, rank);
#else
  (void)rank;
#endif
}

void EcatMasterLockLeave(EcatCriticalSection* lock, EcatLockRank) {
  if (lock == nullptr) return;
#ifndef NDEBUG
  NoteLeft(lock);
#endif
  EcatLeaveCriticalSection(lock);
}

// The handler counts for the whole process, and the previous one is returned so that a caller can
// put it back. Null brings back the trap. Builds with NDEBUG store the handler but never call it.
EcatLockOrderHandler EcatMasterSetLockOrderHandler(EcatLockOrderHandler handler) {
  return g_orderHandler.exchange(handler, std::memory_order_acq_rel);
}

// Answers for the calling thread only. With NDEBUG nothing is recorded and the answer is always 0,
// so program logic must not depend on it.
int EcatMasterLockHeld(const EcatCriticalSection* lock) {
#ifndef NDEBUG
  return lock != nullptr && FindHeld(lock) != nullptr ? 1 : 0;
#else
  (void)lock;
  return 0;
#endif
}

// ---- Lifecycle ----

EcatMaster* EcatMasterCreate(EcatMaster* record) {
  // A caller may supply the memory of the record; allocatedHere remembers this, so
  // EcatMasterDestroy frees only what was allocated here.
  EcatMaster* master = record != nullptr ? record : static_cast<EcatMaster*>(EcatMallocEx(sizeof(EcatMaster)));
  if (master == nullptr) return nullptr;
  // The failure path depends on this: EcatMasterDestroy tells by the null fields which parts of a
  // half-built record exist.
  memset(master, 0, sizeof *master);
  master->allocatedHere = record == nullptr ? 1 : 0;
  const EcatMasterHooks* hooks = EcatMasterHooksOfBuild();
  master->hooks = hooks;
  master->frameHooks = &kEcatCyclicFrameHooks;
  // The first failure turns this false and every later creation step is skipped, while the plain
  // fields are still set. One exit at the end then handles failures from all steps.
  bool ok = true;
  for (const LockSpec& spec : kLocks)
    if (ok && EcatInitializeCriticalSection(&(master->*spec.field), spec.name) != 0) ok = false;
  ok = ok && EcatErrorCreate(&master->trace) == ECAT_S_NOERROR;
  ok = ok && hooks->eoe->init(master, &master->eoeTunnel) == ECAT_S_NOERROR;
  master->externalCycleTimeNs = ECAT_MASTER_CYCLE_NOT_SET;
  master->state = ECAT_STATE_INIT;
  master->requestedState = ECAT_STATE_INIT;
  // All ones is the Ethernet broadcast address, used until EcatMasterSetParams brings a configured
  // destination.
  memset(master->destination, 0xFF, sizeof master->destination);
  master->etherType = kInitialEtherType;
  CopyName(master->configName, ECAT_MASTER_DEFAULT_NAME);
  ok = ok && EcatProcessImageCreate(master, &master->processImage) == ECAT_S_NOERROR;
  ok = ok && EcatSendSchedulerCreate(master, &master->scheduler) == ECAT_S_NOERROR;
  ok = ok && hooks->aoeOd->install(master) == ECAT_S_NOERROR;
  ok = ok && hooks->dc->create(master, &master->dc) == ECAT_S_NOERROR;
  ok = ok && hooks->el6688->create(master, &master->el6688) == ECAT_S_NOERROR;
  ok = ok && hooks->topology->create(master, &master->topology) == ECAT_S_NOERROR;
  ok = ok && (master->pi = EcatPiCreate()) != nullptr;
  ok = ok && EcatStateMachineCreate(master, &master->stateMachine) == ECAT_S_NOERROR;
  ok = ok && (master->cycleStartNotifier = EcatNotifierCreate()) != nullptr;
  if (!ok) {
    EcatMasterDestroy(master);
    // EcatMasterDestroy does not free a supplied record. It is zeroed so that its owner finds no
    // pointers to parts that are already gone.
    if (record != nullptr) memset(record, 0, sizeof *record);
    return nullptr;
  }
  return master;
}

// Takes the record apart from the outside in: threads, tunnel, adapters, configuration, then the
// parts these used. The scheduler, the trace and the locks must outlast EcatMasterClear, which
// works with all three. It also serves EcatMasterCreate for half-built records.
void EcatMasterDestroy(EcatMaster* master) {
  if (master == nullptr) return;
  const EcatMasterHooks* hooks = master->hooks;
  // Nothing may run on the record from here on.
  EcatMasterStop(master);
  hooks->eoe->uninit(master->eoeTunnel);
  master->eoeTunnel = nullptr;
  // Needs the master stopped, as it refuses a started one, and the scheduler alive, as it detaches
  // from it and takes its queue lock. With no driver table it returns before it touches the
  // scheduler, which may be null here.
  EcatMasterDisconnect(master);
  EcatMasterClear(master);
  EcatSendSchedulerDestroy(master->scheduler);
  master->scheduler = nullptr;
  if (master->trace.lock != nullptr) EcatErrorDestroy(&master->trace);
  EcatProcessImageDestroy(master->processImage);
  master->processImage = nullptr;
  hooks->dc->destroy(master->dc);
  hooks->el6688->destroy(master->el6688);
  hooks->topology->destroy(master->topology);
  hooks->aoeOd->remove(master);
  EcatMasterScanFree(master);
  // Register and EEPROM access: the ownership buffers and the slave-count command.
  EcatSegmentScannerRelease(master);
  EcatMasterCommandReleaseAll(master);
  DropVariableHandles(master);
  if (master->pi != nullptr) EcatPiDestroy(master->pi);
  master->pi = nullptr;
  EcatStateMachineDestroy(master->stateMachine);
  master->stateMachine = nullptr;
  if (master->cycleStartNotifier != nullptr) {
    EcatNotifierRemoveAll(master->cycleStartNotifier);
    EcatNotifierFree(master->cycleStartNotifier);
    master->cycleStartNotifier = nullptr;
  }
  EcatMasterStartRelease(master);
  // The locks go last among the shared parts, because the steps above still enter them. Each field
  // is set to null so that EcatMasterLockEnter would pass over it.
  for (EcatCriticalSection* EcatMaster::*field : kDeleteOrder) {
    EcatDeleteCriticalSection(master->*field);
    master->*field = nullptr;
  }
  // A built-in driver item stays open for its master until here.
  if (master->driverItem != nullptr) EcatDrvDelete(master->driverItem);
  if (master->allocatedHere != 0) EcatFreeEx(master);
}

// Brings the record back to its state without a configuration and keeps the parts made by
// EcatMasterCreate, so another configuration can be loaded. The adapters stay connected.
void EcatMasterClear(EcatMaster* master) {
  if (master == nullptr) return;
  // Before any lock: the threads take ECAT_MASTER_LOCK and _EX.
  EcatMasterStop(master);
  // The tunnel's reader walks the slaves under their lock: it ends first
  // (taking the device down waits for it, so never under that lock).
  master->hooks->eoe->down(master->eoeTunnel);
  __atomic_store_n(&master->state, static_cast<uint8_t>(ECAT_STATE_INIT), __ATOMIC_RELEASE);
  EcatSendScheduler* scheduler = master->scheduler;
  EcatCriticalSection* cyclic = scheduler != nullptr ? scheduler->cyclicQueue.lock : nullptr;
  EcatCriticalSection* acyclic = scheduler != nullptr ? scheduler->acyclicQueue.lock : nullptr;
  {
    // The user list under its lock: a password check reads it there.
    EcatMasterLockScope users(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    EcatMasterDelUsers(master);
  }
  {
    // Four locks are held together while the tables go, entered in this order because CheckOrder
    // reports a lower rank taken after a higher one. The users' lock was left before, so it adds
    // nothing to the nesting.
    EcatMasterLockScope mailbox(master->mailboxLock, ECAT_LOCK_RANK_MAILBOX_PROCESSING);
    EcatMasterLockScope scanner(master->scannerLock, ECAT_LOCK_RANK_SEGMENT_SCANNER);
    EcatMasterLockScope cyclicQueue(cyclic, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    EcatMasterLockScope acyclicQueue(acyclic, ECAT_LOCK_RANK_ACYCLIC_QUEUE);
    EcatExternalGatewayFree(master);
    master->slaveGateways = 0;
    EcatMasterDelCmds(master);
    EcatMasterDelSlaves(master);
    EcatMasterDelFrames(master);
    EcatFrameDestroy(master->acyclicFrame);
    master->acyclicFrame = nullptr;
    EcatProcessImageCreateProcessImage(master->processImage, 0, 0);
    EcatFree(master->masterName);
    master->masterName = nullptr;
    if (master->trace.lock != nullptr) EcatErrorClear(&master->trace);
    FreeArray(&master->mailboxStateSlaves);
    // The count is read here to release each command and may be set to zero only afterwards.
    ReleaseCommands(&master->mailboxStateCommands, master->mailboxStateCommandCount);
    master->mailboxStateCommandCount = 0;
    FreeArray(&master->mailboxStateBits);
    master->mailboxStateCount = 0;
    master->mailboxStateStart = 0;
    FreeArray(&master->inputVariables);
    master->inputVariableCount = 0;
    FreeArray(&master->outputVariables);
    master->outputVariableCount = 0;
    EcatS2SClear(master);
    EcatMasterScanFree(master);
    master->mailboxStateCommand = nullptr;
    master->mailboxPolledSlaves = 0;
    EcatLoaderDiscard(master);
    EcatMasterDropChunkLoad(master);
    master->postInitFlag = 0;
  }
  EcatSendSchedulerCleanData(scheduler);
  master->watchdogEnabled = 0;
  __atomic_store_n(&master->watchdogExpired, uint8_t{0}, __ATOMIC_RELEASE);
  master->dcReferenceClock = 0;
  master->hooks->dc->clean(master->dc);
  master->hooks->el6688->clean(master->el6688);
  __atomic_store_n(&master->configFlags, 0u, __ATOMIC_RELEASE);
  DropVariableHandles(master);
  if (master->pi != nullptr) EcatPiHookClean(master->pi);
  FreeArray(&master->loaderBuffer);
  master->loaderBufferLength = 0;
  EcatFree(master->configCrc);
  master->configCrc = nullptr;
  master->configCrcLength = 0;
}

uint32_t EcatMasterSetParams(EcatMaster* master, const DescMaster* desc) {
  if (master == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t code = ECAT_S_NOERROR;
  // Only flagged fields are taken over; the others keep their value. The name is left out of this
  // mask because copying it can fail, and its bit is set only once the copy is stored.
  uint32_t applied = desc->flags & (ECAT_MASTER_CFG_DESTINATION | ECAT_MASTER_CFG_SOURCE | ECAT_MASTER_CFG_ETHERTYPE |
                                    ECAT_MASTER_CFG_MBXSTATES_START | ECAT_MASTER_CFG_MBXSTATES_COUNT |
                                    ECAT_MASTER_CFG_DC_TIMEOUT | ECAT_MASTER_CFG_DC_TYPE |
                                    ECAT_MASTER_CFG_MAX_FRAME_SIZE | ECAT_MASTER_CFG_SEPARATE_IO |
                                    ECAT_MASTER_CFG_DC_REFCLOCK | ECAT_MASTER_CFG_DC_MASTER_TIME_AS_REF |
                                    ECAT_MASTER_CFG_DC_USER_SHIFT | ECAT_MASTER_CFG_CYCLE_TIME);
  if ((desc->flags & DESC_MASTER_NAME) != 0 && desc->name != nullptr) {
    const size_t size = strlen(desc->name) + 1;
    // The new name is copied before the old one is freed, so a failed allocation keeps the old
    // name. The function then returns ECAT_E_NOMEMORY but still applies all other parameters.
    // EcatMalloc pairs with the EcatFree in EcatMasterClear, unlike the tables, which use the Ex
    // calls.
    auto* name = static_cast<char*>(EcatMalloc(size));
    if (name != nullptr) {
      memcpy(name, desc->name, size);
      EcatFree(master->masterName);
      master->masterName = name;
      applied |= ECAT_MASTER_CFG_NAME;
    } else {
      code = ECAT_E_NOMEMORY;
    }
  }
  if ((applied & ECAT_MASTER_CFG_DESTINATION) != 0) memcpy(master->destination, desc->destination, 6);
  if ((applied & ECAT_MASTER_CFG_SOURCE) != 0) memcpy(master->source, desc->source, 6);
  // Stored high byte first on the wire: the configured value's low byte.
  if ((applied & ECAT_MASTER_CFG_ETHERTYPE) != 0) master->etherType = __builtin_bswap16(desc->etherType);
  if ((applied & ECAT_MASTER_CFG_MBXSTATES_START) != 0) master->mailboxStateStart = desc->mailboxStatesStartAddr;
  if ((applied & ECAT_MASTER_CFG_MBXSTATES_COUNT) != 0) master->mailboxStateCount = desc->mailboxStatesCount;
  // Scaled by 1000 to nanoseconds in 64 bits: a configured 5,000,000 gives 5,000,000,000, which 32
  // bits could not hold.
  if ((applied & ECAT_MASTER_CFG_DC_TIMEOUT) != 0) master->dcTimeoutNs = static_cast<uint64_t>(desc->dcTimeout) * 1000u;
  if ((applied & ECAT_MASTER_CFG_DC_TYPE) != 0) master->dcType = desc->dcType;
  if ((applied & ECAT_MASTER_CFG_DC_REFCLOCK) != 0) master->dcReferenceClock = desc->dcReferenceClock;
  if ((applied & ECAT_MASTER_CFG_DC_MASTER_TIME_AS_REF) != 0) master->dcMasterTimeAsRef = desc->dcMasterTimeAsRef;
  if ((applied & ECAT_MASTER_CFG_DC_USER_SHIFT) != 0)
    __atomic_store_n(&master->dcUserShiftTime, uint64_t{desc->dcUserShiftTime}, __ATOMIC_RELEASE);
  if ((applied & ECAT_MASTER_CFG_CYCLE_TIME) != 0) master->configMasterCycleTime = desc->cycleTime;
  if ((applied & ECAT_MASTER_CFG_MAX_FRAME_SIZE) != 0) master->maxFrameSize = desc->maxFrameSize;
  if ((applied & ECAT_MASTER_CFG_SEPARATE_IO) != 0) master->separateIoUpdate = desc->separateIoUpdate;
  // Set after the fields, so a reader that sees a bit with an acquire load also sees the value
  // behind it. The bits add up over several calls until EcatMasterClear resets them.
  __atomic_fetch_or(&master->configFlags, applied, __ATOMIC_ACQ_REL);
  return code;
}

// ---- Configuration lists ----

uint32_t EcatMasterAddSlave(EcatMaster* master, EcatSlave* slave) {
  // Returns 1 when the slave is in the table and now belongs to the master, 0 when it still
  // belongs to the caller. A fixed address of zero is refused.
  if (master == nullptr || slave == nullptr || slave->fixedAddress == 0) return 0;
  EcatSlaveCritSecInit(slave, master->slavesLock);
  // The EoE tunnel's reader walks the table under the slaves' lock and may
  // already run (an EoE slave added before brought it up): the slave's
  // mailbox is made before the table shows it, and outside that lock (an
  // EoE mailbox brings the tunnel up, whose failure waits for the reader).
  EcatSlaveSetCmdIds(slave, master->slaveCount, master);
  uint16_t at = 0;
  {
    EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    if (!Append(&master->slaves, &master->slaveCount, slave)) return 0;
    at = static_cast<uint16_t>(master->slaveCount - 1);
    // Keeps the table sorted by fixed address. With 1001 and 1003 present, 1002 is appended at 2,
    // swaps with 1003 and ends at 1. The comparison is strict, so a slave with an equal address
    // comes after the earlier one.
    for (; at > 0 && master->slaves[at - 1]->fixedAddress > slave->fixedAddress; --at) {
      master->slaves[at] = master->slaves[at - 1];
      master->slaves[at - 1] = slave;
    }
  }
  // The ids set before the append assumed the last place. From the insertion point on every slave
  // has a new position, so all of them are numbered again before the object dictionary sees the
  // new slave.
  for (uint16_t i = at; i < master->slaveCount; ++i) Renumber(master, i);
  const uint32_t code = master->hooks->masterOd->slaveAdd(master, slave);
  if (!ECAT_FAILED(code)) return 1;
  EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Can't add slave %d to master OD. 0x%x.",
                     static_cast<int>(at), code);
  // Refused: the caller destroys the slave, so the table must not keep it.
  {
    EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    // Closes the gap in the same order, so the table stays sorted. The position found above is
    // used again after the lock was left, so nothing else may add or remove slaves during this
    // call.
    for (uint16_t i = at; i + 1u < master->slaveCount; ++i) master->slaves[i] = master->slaves[i + 1];
    --master->slaveCount;
  }
  for (uint16_t i = at; i < master->slaveCount; ++i) Renumber(master, i);
  return 0;
}

// Returns 1 when the list has taken the command over, to be destroyed by EcatMasterDelCmds. After
// 0, also for the rejected DC write, it is not in the list and stays with the caller.
uint32_t EcatMasterAddCmd(EcatMaster* master, EcatCommand* command) {
  if (master == nullptr || command == nullptr) return 0;
  if (command->kind == ECAT_CMD_KIND_INIT && command->init.cmd == ECAT_CMD_BWR &&
      EcatCommandGetDataLength(command) == kClearDcLength &&
      memcmp(command->init.address, kClearDcAddress, sizeof kClearDcAddress) == 0) {
    const char* comment = EcatCommandGetComment(command);
    EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, "Clear DC command was rejected(%s).",
                       comment != nullptr ? comment : "No comment");
    return 0;
  }
  return Append(&master->initCmds, &master->initCmdCount, command) ? 1u : 0u;
}

uint32_t EcatMasterAddFrame(EcatMaster* master, EcatFrame* frame) {
  if (master == nullptr || frame == nullptr) return 0;
  return Append(&master->frames, &master->frameCount, frame) ? 1u : 0u;
}

uint32_t EcatMasterAddUser(EcatMaster* master, EcatUser* user) {
  if (master == nullptr || user == nullptr) return 0;
  // Moves on even if the append then fails, and EcatMasterDelUsers moves it too, so a number read
  // earlier no longer matches once the list may have changed.
  ++master->userGeneration;
  return Append(&master->users, &master->userCount, user) ? 1u : 0u;
}

void EcatMasterDelCmds(EcatMaster* master) {
  if (master == nullptr) return;
  for (uint16_t i = master->initCmdCount; i > 0; --i) EcatCommandDestroy(master->initCmds[i - 1]);
  // Array and count are reset together: Append derives the capacity from the count and would
  // otherwise take the null array for one with room.
  FreeArray(&master->initCmds);
  master->initCmdCount = 0;
}

void EcatMasterDelFrames(EcatMaster* master) {
  if (master == nullptr) return;
  for (uint16_t i = master->frameCount; i > 0; --i) EcatFrameDestroy(master->frames[i - 1]);
  FreeArray(&master->frames);
  master->frameCount = 0;
}

// Clears the lock holder before the users are destroyed, so no reader can load a pointer to a user
// that is gone. EcatMasterClear calls it under ECAT_MASTER_LOCK_EX.
void EcatMasterDelUsers(EcatMaster* master) {
  if (master == nullptr) return;
  // The holder is one of them.
  __atomic_store_n(&master->lockHolder, static_cast<EcatUser*>(nullptr), __ATOMIC_RELEASE);
  for (uint16_t i = master->userCount; i > 0; --i) EcatUserDestroy(master->users[i - 1]);
  FreeArray(&master->users);
  master->userCount = 0;
  ++master->userGeneration;
}

void EcatMasterDelSlaves(EcatMaster* master) {
  if (master == nullptr) return;
  // The count is also the length of each per-slave command array below, so it is kept until those
  // are released and is reset only at the end.
  const uint16_t count = master->slaveCount;
  ReleaseCommands(&master->errorRegisterReads, count);
  ReleaseCommands(&master->alStatusReads, count);
  ReleaseCommands(&master->alControlWrites, count);
  ReleaseCommands(&master->stationAddressReads, count);
  ReleaseCommands(&master->sendList, count);
  FreeArray(&master->activeSlaves);
  master->activeSlaveCount = 0;
  master->activeSlaveCapacity = 0;
  // The external drivers' records borrow the slaves' strings.
  FreeArray(&master->extSlaves);
  master->extSlaveCount = 0;
  if (master->slaves != nullptr)
    for (uint16_t i = count; i > 0; --i) EcatSlaveDestroy(master->slaves[i - 1]);
  FreeArray(&master->slaves);
  master->slaveCount = 0;
}

// Formats the message like printf into the master's trace and returns what the trace returns. A
// null master is accepted and gives 0.
uint32_t EcatMasterSetError(EcatMaster* master, uint32_t severity, uint32_t location, const char* format, ...) {
  if (master == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t result = EcatErrorSetErrorV(&master->trace, severity, location, ECAT_TRACE_NO_CLASS, format, args);
  va_end(args);
  return result;
}

// ---- Adapters ----

int EcatMasterIsConnected(const EcatMaster* master) {
  if (master == nullptr) return 0;
  tagEcatDriver* driver = Driver(master);
  uint8_t opened = 0;
  return driver != nullptr && driver->IsOpened(driver->UserData, &opened) == ECAT_S_NOERROR && opened != 0;
}

uint32_t EcatMasterConnect(EcatMaster* master, uint16_t redundancy, const EcatDrvChar* firstName,
                           const EcatDrvChar* secondName, tagEcatDriver* table) {
  if (master == nullptr || table == nullptr) return ECAT_E_INVALIDPOINTER;
  // Held to the end, so two connects or a connect and a disconnect cannot mix their steps.
  EcatMasterLockScope held(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  // A table left behind by an adapter that closed itself still holds its
  // resources: it must be disconnected before another connect.
  if (Driver(master) != nullptr) return ECAT_E_ALREADYCONNECTED;
  if (firstName == nullptr || (redundancy == 1 && secondName == nullptr)) return ECAT_E_INVALIDPOINTER;
  if (redundancy > 1) return ECAT_E_INVALIDARG;
  char first[ECAT_MASTER_NAME_SIZE];
  char second[ECAT_MASTER_NAME_SIZE] = "";
  // Both names are checked before the first step with an effect, so up to here a plain return is
  // enough.
  if (!ResourceName(firstName, first) || (redundancy == 1 && !ResourceName(secondName, second)))
    return ECAT_E_INVALIDARG;

  // From here on every failure must go through Undo, which takes the table back out along with
  // whatever was bound or opened.
  __atomic_store_n(&master->driver, table, __ATOMIC_RELEASE);
  uint32_t code = ResourceCall(master, ECAT_RESOURCEBROKER_ONBINDRESOURCE, first);
  if (code != ECAT_S_NOERROR) return Undo(master, false, RefusedAdapter(master, first, "bound", code));
  // Stored only after the bind succeeded, as Undo unbinds whatever name it finds here. If the open
  // below fails, the resource is still given back.
  memcpy(master->firstResource, first, sizeof first);
  code = table->Open(table->UserData, firstName, 0);
  if (code != ECAT_S_NOERROR) return Undo(master, false, RefusedAdapter(master, first, "opened", code));
  if (redundancy == 1) {
    code = ResourceCall(master, ECAT_RESOURCEBROKER_ONBINDRESOURCE, second);
    // The first adapter is open by now, so Undo is told to close the table, also when it is the
    // second one that failed.
    if (code != ECAT_S_NOERROR) return Undo(master, true, RefusedAdapter(master, second, "bound", code));
    memcpy(master->secondResource, second, sizeof second);
    code = table->Open(table->UserData, secondName, 1);
    if (code != ECAT_S_NOERROR) return Undo(master, true, RefusedAdapter(master, second, "opened", code));
  }
  master->redundancyMode = redundancy;
  // Attached last, when all adapters are open. Unlike the steps above, only a failing code undoes
  // the connect; any other result is passed on to the caller.
  code = EcatSendSchedulerAttach(master->scheduler, master);
  // A failed attach leaves nothing half connected: a retry starts afresh.
  if (ECAT_FAILED(code)) return Undo(master, true, code);
  master->statisticsTimeMs = NowMs();
  // Remembered beyond a disconnect: EcatMasterDestroy hands it to EcatDrvDelete at the very end.
  master->driverItem = table->UserData;
  return code;
}

uint32_t EcatMasterDisconnect(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Tested before the lock is taken. The cyclic threads must have ended first, since they use the
  // table that is removed below.
  if (EcatMasterIsStarted(master)) return ECAT_E_ALREADYSTARTED;
  EcatMasterLockScope held(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  tagEcatDriver* driver = Driver(master);
  if (driver == nullptr) return ECAT_E_NOTCONNECTED;
  EcatSendSchedulerDetach(master->scheduler);
  // The code of the close is returned, but it stops nothing: table, task and resources are
  // released anyway, so a new connect is possible after a failed close.
  const uint32_t code = driver->Close(driver->UserData);
  __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  {
    // The external task is cleared under the lock of the cyclic queue, so whoever reads the pair
    // under that lock never sees a task with the wrong user pointer.
    EcatMasterLockScope cyclic(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    master->extCtrlTask = nullptr;
    master->extCtrlTaskUser = nullptr;
  }
  Unbind(master, master->firstResource);
  Unbind(master, master->secondResource);
  return code;
}

// ---- Queries ----

uint32_t EcatMasterGetFolderName(EcatMaster* master, char* buffer, uint16_t* length) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return CopyCut(master->defaultFolder, buffer, length);
}

uint32_t EcatMasterGetFolderShareName(EcatMaster* master, char* buffer, uint16_t* length) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return CopyCut(master->shareName, buffer, length);
}

uint32_t EcatMasterGetLoggedFileName(EcatMaster* master, char* buffer, uint16_t* length) {
  if (master == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  constexpr uint16_t kSize = sizeof(ECAT_MASTER_LOG_FILE_NAME);
  if (buffer == nullptr) {
    *length = kSize;
    return ECAT_S_NOERROR;
  }
  const uint16_t copied = *length < kSize ? *length : kSize;
  memcpy(buffer, ECAT_MASTER_LOG_FILE_NAME, copied);
  *length = copied;
  return ECAT_S_NOERROR;
}

// Gives the distributed clock's time, or the system time if that clock cannot supply one. The
// caller needs at least 8 bytes; they are copied bytewise, so the buffer needs no alignment.
uint32_t EcatMasterGetTime(EcatMaster* master, void* buffer, uint16_t* length) {
  if (master == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  uint64_t time = 0;
  if (*length < sizeof time) return ECAT_E_NOMEMORY;
  if (master->hooks->dc->getDcTime(master->dc, &time) != ECAT_S_NOERROR) time = EcatGetSystemTimeNs();
  memcpy(buffer, &time, sizeof time);
  *length = sizeof time;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetMacAddress(EcatMaster* master, uint8_t* buffer) {
  if (master == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  // The source address comes with the configuration, so before that there is no meaningful address
  // to return.
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  memcpy(buffer, master->source, sizeof master->source);
  return ECAT_S_NOERROR;
}

// ---- Master module ----

uint32_t EcatMasterModuleAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

// Finds the record of a master object, or null if the object is null or carries none. The hooks
// depend on the null result, as they can run for an object without a record.
EcatMaster* EcatMasterOf(EcatObject* object) {
  void* data = nullptr;
  if (object == nullptr || EcatObjectGetModuleData(object, ECAT_MODULE_MASTER, &data) != ECAT_S_NOERROR) return nullptr;
  return static_cast<EcatMaster*>(data);
}

// Each step runs only if the code is still good, and one exit at the end cleans up through
// EcatMasterObjectDestroy, which copes with an object that has no record yet. The result is
// written only on success.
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
  if (code == ECAT_S_NOERROR) {
    master = EcatMasterCreate(nullptr);
    if (master == nullptr) code = ECAT_E_NOMEMORY;
  }
  if (code == ECAT_S_NOERROR) {
    code = EcatObjectSetModuleData(object, ECAT_MODULE_MASTER, master);
    // The object did not take the record, so the shared cleanup would not find it there; it has to
    // be destroyed here.
    if (code != ECAT_S_NOERROR) EcatMasterDestroy(master);
  }
  if (code == ECAT_S_NOERROR) {
    master->object = object;
    // Only the pointer is kept, so the parameters must live as long as the master uses them. The
    // three texts below are copied into the record.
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

// Takes the record out of the object, stops its threads, lets the modules run their hooks and only
// then destroys it. It also serves a half-built object, where no record is found; the result is
// that of taking the record.
uint32_t EcatMasterObjectDestroy(EcatObject* object) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  void* data = nullptr;
  const uint32_t taken = EcatObjectTakeModuleData(object, ECAT_MODULE_MASTER, &data);
  // A master destroyed while it cycles: its threads end before the modules
  // drop the services and records that the cycle calls into.
  if (data != nullptr) EcatMasterStop(static_cast<EcatMaster*>(data));
  EcatObjectHookCall<EcatMasterHookFn>(object, ECAT_MASTER_PREDESTROY);
  EcatObjectHookCall<EcatMasterHookFn>(object, ECAT_MASTER_ONDESTROY);
  // After the hook calls, since both hooks above are reached through the object's callbacks.
  for (uint32_t id : kMasterSlots) EcatObjectUnregCallback(object, id);
  auto* master = static_cast<EcatMaster*>(data);
  if (master != nullptr) {
    // The handle goes before the record, so it cannot lead to a record that is being destroyed.
    EcatHandleFree(master->handle);
    EcatMasterDestroy(master);
  }
  EcatObjectDestroy(object);
  return taken;
}

// The name is cut to fit: a size of 4 leaves three characters and the terminator. The handle is a
// number carried in a pointer and must not be dereferenced.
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
  // Refuses a buffer that is too small and does not cut the name: six characters need a size of at
  // least 7.
  if (size < length + 1) return ECAT_E_BUFFERSIZE;
  memcpy(buffer, master->configName, length + 1);
  return ECAT_S_NOERROR;
}

}  // extern "C"
