// The master processor's configuration: marker validation and the values
// read from its pool. The level machine and its steps build on these.
#include <cstdio>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

// Drives a master up and down through the levels 0 to 6 on a sync loop.
// MasterProcessor_ProcessOperation compares the level reached with the target, starts or stops
// child processors and picks the step for the level; a finished step sets the new level and calls
// it again. A step that must wait returns itself for the loop to call, while null means that the
// run has ended or that a completion callback will carry it on. The start, stop, restart and
// relaunch calls set the target and run the machine in the caller's thread. The pool feeds the
// steps, and some of its items are taken out as they are used.
constexpr uint32_t kCycleTime = 0x302;
constexpr uint32_t kFlags = 0x304;
constexpr uint32_t kMarker = 0x30C;
constexpr uint32_t kConfigName = 0x311;
constexpr uint32_t kDefaultCycleTimeUs = 1000;

uint32_t IdOf(const QelCfgWord* item) { return static_cast<uint32_t>(*item & QEL_CFG_ID_MASK); }

// These items start child processors and are bound to the marker in front of them.
bool IsChild(uint32_t id) { return id == 0x600 || id == 0x800 || id == 0xB00; }

}  // namespace

// Returns the pool to use from now on, or null, in which case the pool passed in still has to be
// destroyed by the caller. Two rules hold afterwards: no child item stands before the first
// marker, and marker values strictly rise.
QelCfgWord* Master_ValidateMarkers(QelCfgWord* pool) {
  if (pool == nullptr) return nullptr;
  bool marked = false;
  QelCfgWord previous = 0;
  for (QelCfgWord* const* item = Items(pool); *item != nullptr; ++item) {
    const uint32_t id = IdOf(*item);
    if (IsChild(id) && !marked) {
      std::printf("Can't validate Master Processor config. Marker-dependent item was found before the first Marker\r");
      return nullptr;
    }
    if (id != kMarker) continue;
    const QelCfgWord value = reinterpret_cast<const QelCfgValueItem*>(*item)->value;
    // Markers 0, 3, 4 pass, while 0, 3, 3 is refused at the third. The first marker is not
    // compared, so it may have any value.
    if (marked && value <= previous) {
      std::printf("Can't validate Master Processor config. Markers specify bad Master Processor initialization sequence\r");
      return nullptr;
    }
    marked = true;
    previous = value;
  }
  if (marked) return pool;
  // Without a marker there is no child item either, or the loop would have refused the pool. A
  // marker 0 is added, so that a marker is present in either case.
  QelCfgWord* marker = NewValueItem(kMarker, 0);
  if (marker == nullptr || CfgAppend(&pool, marker) != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(marker);
    return nullptr;
  }
  return pool;
}

// The text lies in the pool right behind the item's head word, so the pointer lives no longer than
// that item.
const char* MasterProcessorGetConfigName(const QelCfgWord* pool) {
  const QelCfgWord* item = CfgFind(pool, kConfigName);
  return item != nullptr ? reinterpret_cast<const char*>(item + 1) : nullptr;
}

uint32_t MasterProcessor_GetCycleTimeUs(const QelCfgWord* pool) {
  return static_cast<uint32_t>(CfgValue(pool, kCycleTime, kDefaultCycleTimeUs));
}

uint32_t MasterProcessor_GetFlags(const QelCfgWord* pool) { return static_cast<uint32_t>(CfgValue(pool, kFlags, 0)); }

}  // namespace qel2

// ---- The level machine and its steps ----
#include <host_os/qel_osal.h>

#include <cstring>
#include <utility>

namespace qel2 {
namespace {

constexpr uint32_t kAdapterIndex = 0x301;
constexpr uint32_t kAutorecoveryTimeout = 0x303;
constexpr uint32_t kInitialState = 0x305;
constexpr uint32_t kOnCreate = 0x306;
constexpr uint32_t kOnStarted = 0x307;
constexpr uint32_t kOnInitComplete = 0x308;
constexpr uint32_t kOnStop = 0x309;
constexpr uint32_t kOnDestroy = 0x30A;
constexpr uint32_t kTargetLevel = 0x30B;
constexpr uint32_t kAdapterName = 0x30D;
constexpr uint32_t kStateTimeout = 0x30E;
constexpr uint32_t kCustomHandler = 0x30F;
constexpr uint32_t kEventProvider = 0x310;
constexpr uint32_t kServerPort = 0x312;
// Names lie one after the other in a single block: name k starts at byte k * 64, so name 2 starts
// at 128.
constexpr uint32_t kNameSlot = 64;
constexpr uint32_t kEniLoader = 0x400;
constexpr uint32_t kExportHandle = 0xF02;

constexpr uint32_t kCreating = ECAT_V2_MASTER_CREATING;
constexpr uint32_t kCreated = ECAT_V2_MASTER_CREATED;
constexpr uint32_t kAttaching = ECAT_V2_MASTER_ATTACHING;
constexpr uint32_t kAttachedBit = ECAT_V2_MASTER_ATTACHED;
constexpr uint32_t kDetachingBit = ECAT_V2_MASTER_DETACHING;
constexpr uint32_t kDetachedBit = ECAT_V2_MASTER_DETACHED;
constexpr uint32_t kConfiguring = ECAT_V2_MASTER_CONFIGURING;
constexpr uint32_t kConfigured = ECAT_V2_MASTER_CONFIGURED;
constexpr uint32_t kStarting = ECAT_V2_MASTER_STARTING;
constexpr uint32_t kStarted = ECAT_V2_MASTER_STARTED;
constexpr uint32_t kStopping = ECAT_V2_MASTER_STOPPING;
constexpr uint32_t kStopped = ECAT_V2_MASTER_STOPPED;

// Starts out as all zero bytes, so zero has to be a valid idle value for every field. It lives
// until Master_Finish runs without a pending pool.
struct MasterProcessor {
  QelCfgWord* pool;
  // The pool of a restart. While it is set, the way down keeps the master alive, and Master_Finish
  // swaps this pool in.
  QelCfgWord* pending;
  uint32_t master;
  void* server;
  bool serverMade;  // the server library may hand back a null handle
  uint32_t target;
  // The level reached: 0 no master, 1 created, 2 adapters attached, 3 configuration loaded, 4
  // cyclic operation started, 5 initial state requested, 6 initial state reached.
  uint32_t level;
  // Forces a load even if the master already reports a configuration: set after an attach and by a
  // relaunch that brings a new loader or export item.
  uint8_t loadPending;
  uint32_t status;
  uint32_t result;
  // On the way up the number of the next adapter item to attach, on the way down the number of the
  // next name to detach.
  uint32_t adapterCursor;
  char* adapterNames;
  uint32_t adapterCount;
  uint32_t initialState;
  void* autorecovery;
  // The PI processor is given this address, so the bytes must live in the record and not on a
  // step's stack.
  uint8_t autorecoveryBuffer[4];
  uint32_t autorecoveryProvider;
  uint32_t autorecoveryProviderId;
  uint8_t timeoutWritten;
  // Keeps the PI processor from being stopped twice, since several callbacks may ask for the stop.
  uint8_t autorecoveryStopping;
  uint8_t autorecoveryFailed;  // its start-up failed: it waits for our stop
  ChildSet children;
  uint32_t provider;
  uint32_t providerId;
  uint8_t manualUpdate;
};

using MasterNotify = void (*)(QelEm2SyncLoop*, uint32_t master, uint32_t result, void* context);
using MasterStopNotify = void (*)(QelEm2SyncLoop*, uint32_t master, void* context);

void* Step(QELSyncLoopStep step) { return reinterpret_cast<void*>(step); }
uint32_t IdOfItem(const QelCfgWord* item) { return static_cast<uint32_t>(*item & QEL_CFG_ID_MASK); }

// Attaches a step the run goes on with under the master handle.
uint32_t AttachNext(QelEm2SyncLoop* loop, MasterProcessor* p, void* next) {
  // With a null step the record is not touched: the step may have ended in Master_Finish, which
  // frees it.
  if (next == nullptr) return ECAT_S_NOERROR;
  return QELSyncQueueLoopAttach(loop, p->master, reinterpret_cast<QELSyncLoopStep>(next), p);
}

// Calls every item id as MasterNotify, reading the pool again after each.
void NotifyMaster(QelEm2SyncLoop* loop, MasterProcessor* p, uint32_t id) {
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, id, k));
    if (item == nullptr) return;
    if (item->function != nullptr) {
      reinterpret_cast<MasterNotify>(item->function)(loop, p->master, p->result, item->context);
    }
  }
}

// Returns the read's own failure or, if the read worked, the result the master reports, so callers
// on the way up treat a master in error as a failed step.
uint32_t ReadStatus(MasterProcessor* p) {
  const uint32_t read = QELMasterGetStatus(p->master, &p->status, &p->result);
  if (read != ECAT_S_NOERROR) p->result = read;
  return p->result;
}

}  // namespace

void* MasterProcessor_ProcessOperation(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_InitComplete(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Finish(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Create(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Attach(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_LoadConfig(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Start_SetAutorecovery(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Start_CyclicOperation(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_RequestInitialState(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_RequestFinalState(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Stop(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Detach(QelEm2SyncLoop* loop, uint32_t key, void* handle);
void* Master_Destroy(QelEm2SyncLoop* loop, uint32_t key, void* handle);

namespace {

void Master_ChildProcessor_InitComplete(QelEm2SyncLoop* loop, uint32_t result, void* context);
void Master_ChildProcessor_Destroyed(QelEm2SyncLoop* loop, uint32_t result, void* context);

// Filled in again before a child is started or the children are finalised, because the master
// handle and the level copied here change during a run.
void InitChildSet(MasterProcessor* p) {
  p->children.parent = p;
  p->children.owner = p->master;
  p->children.hasUserData = 1;
  p->children.userData = p->level;
  p->children.onInitComplete = Master_ChildProcessor_InitComplete;
  p->children.onDestroy = Master_ChildProcessor_Destroyed;
}

// Takes the first item id out of the pool: the item, or null.
QelCfgWord* TakeItem(MasterProcessor* p, uint32_t id) {
  QelCfgWord* item = nullptr;
  if (CfgTake(&p->pool, id, &item) != ECAT_S_NOERROR) return nullptr;
  return item;
}

// Starts the children due at level, one per call: true when one started.
bool Master_ProcessMarkers(QelEm2SyncLoop* loop, MasterProcessor* p, uint32_t level, void** next) {
  for (;;) {
    auto* marker = reinterpret_cast<const QelCfgValueItem*>(CfgFind(p->pool, kMarker));
    if (marker == nullptr || marker->value > level) break;
    QELConfigurationItemDestroy(TakeItem(p, kMarker));
  }
  QelCfgWord** items = Items(p->pool);
  while (*items != nullptr && IdOfItem(*items) != kMarker && !IsChild(IdOfItem(*items))) ++items;
  if (*items == nullptr || IdOfItem(*items) == kMarker) return false;
  // The item found is the first child in the pool, hence also the first with its id, so taking by
  // id yields this very item.
  QelCfgWord* child = TakeItem(p, IdOfItem(*items));
  if (child == nullptr) return false;
  // A 0x600 child without a 0x604 callback gets the default tracer, with the master handle as its
  // context. If the item can't be added, the child starts without it.
  if (IdOfItem(child) == 0x600 && CfgFind(child, 0x604) == nullptr) {
    QelCfgWord* tracer = NewCallbackItem(0x604, reinterpret_cast<void*>(DefaultEventTracer_Processing),
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(p->master)));
    if (tracer == nullptr || CfgAppend(&child, tracer) != ECAT_S_NOERROR) QELConfigurationItemDestroy(tracer);
  }
  InitChildSet(p);
  const uint32_t started = ChildProcessor_Init(loop, &p->children, child);
  // A code stored in the child set takes precedence over the start's return value, because this is
  // what the run reports when it ends here.
  p->result = p->children.lastResult != ECAT_S_NOERROR ? p->children.lastResult : started;
  *next = Failed(started) ? Master_InitComplete(loop, p->master, p) : nullptr;
  return true;
}

// Success runs the level machine again, which starts the next child due at the same level or goes
// on with the level's own step. A failure ends the run and leaves the level where it is.
void Master_ChildProcessor_InitComplete(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* child = static_cast<ChildRecord*>(context);
  auto* p = static_cast<MasterProcessor*>(child->parent);
  child->result = result;
  if (Failed(result)) {
    p->result = result;
    Master_InitComplete(loop, p->master, p);
    return;
  }
  AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

void Master_ChildProcessor_Destroyed(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* child = static_cast<ChildRecord*>(context);
  auto* p = static_cast<MasterProcessor*>(child->parent);
  // Only a stop that went on in steps continues the run here; one that
  // ended inside the finalisation is continued by it (the framework frees
  // the record either way).
  if (child->removed) AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

uint32_t Master_EventProviderInit(const QelCfgWord* pool, uint32_t master, uint32_t* provider, uint32_t* id) {
  if (pool == nullptr || provider == nullptr || id == nullptr) return ECAT_E_INVALIDPOINTER;
  // Without the item this is a success that leaves both outputs alone; in the record they are
  // still 0, which means no provider.
  if (CfgFind(pool, kEventProvider) == nullptr) return ECAT_S_NOERROR;
  const uint32_t created = QELMasterEventProviderCreate(master, provider, id);
  if (Failed(created)) PrintCode("Can't create Event Provider for master processor: 0x%04X (%s)\r\n", created);
  return created;
}

uint32_t Master_RPCServerCreate(const QelCfgWord* pool, uint32_t master, void** server) {
  if (pool == nullptr || server == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* port = reinterpret_cast<const QelCfgValueItem*>(CfgFind(pool, kServerPort));
  // No port item means no server and still success, which is why Master_Create looks for the item
  // again before it sets serverMade.
  if (port == nullptr) return ECAT_S_NOERROR;
  const uint32_t created = QELMasterServerCreate(server, 0, 1, static_cast<uint32_t>(port->value), 0, master, nullptr);
  if (Failed(created)) {
    PrintCode("Can't create RPC server: 0x%04X (%s)\r\n", created);
  } else {
    std::printf("RPC server created successfully\r");
  }
  return created;
}

uint32_t Master_RPCServerDestroy(void* server) {
  // The server is deleted only after it stopped; a failed stop returns early.
  const uint32_t stopped = QELMasterServerStop(server);
  if (Failed(stopped)) {
    PrintCode("Can't stop RPC server: 0x%04X (%s)\r\n", stopped);
    return stopped;
  }
  const uint32_t deleted = QELMasterServerDelete(server);
  if (Failed(deleted)) {
    PrintCode("Can't delete RPC server: 0x%04X (%s)\r\n", deleted);
    return deleted;
  }
  std::printf("RPC server destroyed successfully\r");
  return ECAT_S_NOERROR;
}

// What the master owns on our side, gone: the server, the providers and
// the master itself; the first failure is kept.
uint32_t ReleaseMaster(QelEm2SyncLoop* loop, MasterProcessor* p) {
  uint32_t first = ECAT_S_NOERROR;
  auto keep = [&first](uint32_t code) {
    if (Failed(code) && !Failed(first)) first = code;
  };
  // The server and the providers go before the master, since they were created on its handle. A
  // failure does not stop the remaining releases.
  if (p->serverMade) keep(Master_RPCServerDestroy(p->server));
  p->server = nullptr;
  p->serverMade = false;
  if (p->provider != 0) keep(QELMasterEventProviderDestroy(p->provider));
  p->provider = p->providerId = 0;
  if (p->autorecoveryProvider != 0) keep(QELMasterEventProviderDestroy(p->autorecoveryProvider));
  p->autorecoveryProvider = p->autorecoveryProviderId = 0;
  if (p->master != 0) {
    // Steps waiting under the master's handle would otherwise be called with a record that Abandon
    // is about to free.
    QELSyncQueueLoopDetachRelated(loop, p->master);
    // Passes 0 where Master_Destroy passes the loop's queue: no step waits for the outcome here.
    keep(QELMasterDestroyMaster(p->master, 0));
  }
  return first;
}

// The way down met a failure it cannot pass: nothing is left behind.
void* Abandon(QelEm2SyncLoop* loop, MasterProcessor* p) {
  ReleaseMaster(loop, p);
  // With the master and the pending pool cleared, Master_Finish takes its freeing branch instead
  // of starting the next pool, so the record is gone after this call.
  p->master = 0;
  QELConfigurationItemDestroy(p->pending);
  p->pending = nullptr;
  return Master_Finish(loop, 0, p);
}

// Ends the run, not the processor: the callbacks get the last result, while the master and the
// record stay at their level for a later stop or relaunch.
void* EndRun(QelEm2SyncLoop* loop, MasterProcessor* p) { return Master_InitComplete(loop, p->master, p); }

void* FailRun(QelEm2SyncLoop* loop, MasterProcessor* p, const char* format) {
  PrintCode(format, p->result);
  return EndRun(loop, p);
}

// Common end of the loader and the export. Level 3 is set before the result is looked at, so a
// later stop comes down from level 3 after a failed load as well.
void Master_LoadConfig_Done(QelEm2SyncLoop* loop, uint32_t result, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  p->result = result;
  p->level = 3;
  if (Failed(result) || p->target <= 3) {
    EndRun(loop, p);
    return;
  }
  AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

void Master_AcExportDone(QelEm2SyncLoop* loop, uint32_t result, uint32_t, void* handle) {
  Master_LoadConfig_Done(loop, result, handle);
}

// Turns the finished autoconfigurator into an export item that holds its handle and an ENI loader,
// and puts it in front of the pool. Master_LoadConfig then finds it as 0xF00 and goes on as if the
// configuration had named it.
void Master_AutoconfiguratorDone(QelEm2SyncLoop* loop, uint32_t, uint32_t autoconfigurator, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  QelCfgWord* exporting = Param_AcExport_Config_Create();
  QelCfgWord* loader = Param_ENILoader_Config_Create();
  QelCfgWord* instance = NewValueItem(kExportHandle, autoconfigurator);
  // Once appended, an item belongs to its pool. A null instance below stands for a failure up to
  // this point, so that the cleanup doesn't destroy it twice.
  if (exporting == nullptr || loader == nullptr || instance == nullptr ||
      CfgAppend(&exporting, instance) != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(instance);
    instance = nullptr;
  }
  if (instance == nullptr || CfgAppend(&exporting, loader) != ECAT_S_NOERROR ||
      CfgPrepend(&p->pool, exporting) != ECAT_S_NOERROR) {
    // The loader is destroyed separately only if it did not get into the export pool; otherwise it
    // goes with that pool.
    if (instance == nullptr || CfgFind(exporting, kEniLoader) == nullptr) QELConfigurationItemDestroy(loader);
    QELConfigurationItemDestroy(exporting);
    p->result = ECAT_E_NOMEMORY;
    EndRun(loop, p);
    return;
  }
  // loadPending is still set, because starting the autoconfigurator does not clear it, so this
  // call does not skip the load.
  AttachNext(loop, p, Master_LoadConfig(loop, 0, p));
}

// Places the low 11 bits of the provider id in bits 16 to 26: id 5 gives 0x40050001, and id 0x801
// is cut to 1 and gives 0x40010001.
uint32_t AutorecoveryEvent(const MasterProcessor* p) {
  return 0x40000001u + ((p->autorecoveryProviderId & 0x7FFu) << 16);
}

// Stops the auto-recovery PI processor at the loop's next message: its
// own callbacks must not free it under their feet. The event gives the
// loop that message.
void* Master_Autorecovery_Stop(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  if (p->autorecovery != nullptr) PIProcessorStop(loop, p->autorecovery);
  return nullptr;
}

void StopAutorecovery(QelEm2SyncLoop* loop, MasterProcessor* p) {
  if (p->autorecoveryStopping != 0) return;
  p->autorecoveryStopping = 1;
  // The step is attached before the event is raised, so that the resulting message finds it.
  if (QELSyncQueueLoopAttach(loop, 0, Master_Autorecovery_Stop, p) != ECAT_S_NOERROR) return;
  QELMasterEventProviderGenerateEvent(p->autorecoveryProvider, AutorecoveryEvent(p), 0, 0, 0);
}

void Master_SetAutorecovery_PIInit(QelEm2SyncLoop* loop, uint32_t result, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  p->result = result;
  if (Failed(result)) {
    // The PI processor stays until the level machine stops it: not from
    // inside its own callback.
    p->autorecoveryFailed = 1;
    EndRun(loop, p);
    return;
  }
  // This event is the one the PI processor's pool names in its 0x807 item; it brings on the first
  // call of Master_SetAutorecovery_PIUpdated.
  p->result = QELMasterEventProviderGenerateEvent(p->autorecoveryProvider, AutorecoveryEvent(p), 0, 0, 0);
  if (Failed(p->result)) StopAutorecovery(loop, p);
}

// Runs twice in the normal case. The first call writes the timeout and raises another event; the
// second finds timeoutWritten set and asks for the stop, so the write gets an update of its own
// before the processor goes.
uint32_t Master_SetAutorecovery_PIUpdated(QelEm2SyncLoop* loop, void*, void* outputs, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  if (p->timeoutWritten != 0 || outputs == nullptr) {
    StopAutorecovery(loop, p);
    return ECAT_E_BUSY;
  }
  const auto timeout = static_cast<uint32_t>(CfgValue(p->pool, kAutorecoveryTimeout, 100));
  std::printf("\r\n Set autorecovery cycle ...\r");
  p->timeoutWritten = 1;
  // Lowest byte first, whatever the host's byte order: the default 100 becomes 64 00 00 00, and
  // 1000 becomes E8 03 00 00.
  const uint8_t bytes[4] = {static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8),
                            static_cast<uint8_t>(timeout >> 16), static_cast<uint8_t>(timeout >> 24)};
  std::memcpy(p->autorecoveryBuffer, bytes, sizeof bytes);
  std::memcpy(outputs, bytes, sizeof bytes);
  if (Failed(QELMasterEventProviderGenerateEvent(p->autorecoveryProvider, AutorecoveryEvent(p), 0, 0, 0))) {
    StopAutorecovery(loop, p);
    return ECAT_E_BUSY;
  }
  return ECAT_S_NOERROR;
}

// The link from the auto-recovery write to the cyclic start: after a good run the master is
// started from here, not from the level machine.
void Master_SetAutorecovery_PIDestroyed(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  // Cleared before the level machine runs, which would otherwise see a failed PI processor still
  // in place and return without doing anything.
  p->autorecovery = nullptr;
  p->autorecoveryStopping = 0;
  if (p->autorecoveryFailed != 0) {
    // The run ended with the failure; whatever moved the level since goes on.
    p->autorecoveryFailed = 0;
    AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
    return;
  }
  const uint32_t attached = AttachNext(loop, p, Master_Start_CyclicOperation(loop, 0, p));
  if (attached != ECAT_S_NOERROR) {
    p->result = attached;
    EndRun(loop, p);
  }
}

void Master_RequestInitialState_Done(QelEm2SyncLoop* loop, uint32_t result, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  p->result = result;
  // Success raises a target of 5 to 6 as well, so level and target are equal and the run ends.
  // After a failure the level stays 5, and the machine ends the run with the failed result once no
  // child is due.
  if (!Failed(result)) p->target = p->level = 6;
  AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

// The result is ignored: a refused state request must not block the way down, so Master_Stop
// follows from level 4 either way.
void Master_RequestFinalState_Done(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  p->level = 4;
  AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

// A state request's pool: its items, then the completion.
void StartStateRequest(QelEm2SyncLoop* loop, MasterProcessor* p, std::initializer_list<std::pair<uint32_t, uint32_t>> items,
                       Notify done) {
  QelCfgWord* pool = Param_MasterState_Config_Create();
  uint32_t built = pool != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  for (const auto& [id, value] : items) {
    QelCfgWord* item = NewValueItem(id, value);
    if (built == ECAT_S_NOERROR && (item == nullptr || CfgAppend(&pool, item) != ECAT_S_NOERROR)) {
      QELConfigurationItemDestroy(item);
      built = ECAT_E_NOMEMORY;
    }
  }
  QelCfgWord* notify = NewCallbackItem(0x904, reinterpret_cast<void*>(done), p);
  if (built == ECAT_S_NOERROR && (notify == nullptr || CfgAppend(&pool, notify) != ECAT_S_NOERROR)) {
    QELConfigurationItemDestroy(notify);
    built = ECAT_E_NOMEMORY;
  }
  if (built != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(pool);
    // A pool that couldn't be built is reported through the same completion as a failed request,
    // so callers have a single path to handle.
    done(loop, built, p);
    return;
  }
  // The start returns 0 and reports every outcome through the completion,
  // which may run inside it and even finish the processor (a failed final
  // request on the way down): the record is not touched after the call.
  p->result = ECAT_S_NOERROR;
  StateControlProcessorStart(loop, p->master, pool);
}

}  // namespace
}  // namespace qel2

namespace qel2 {

// Entered again at each message while the master is being created; the created flag then skips the
// create call and goes on with the provider, the server and the OnCreate callbacks.
void* Master_Create(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  const char* cannot = "Can't create Master instance: 0x%04X (%s)\r\n";
  if (Failed(ReadStatus(p))) return FailRun(loop, p, cannot);
  if ((p->status & kCreating) != 0) return Step(Master_Create);
  if ((p->status & kCreated) == 0) {
    std::printf("\r\n Create Master instance: ");
    p->result = QELMasterCreateMaster(QELSyncQueueLoopGetContext(loop), MasterProcessorGetConfigName(p->pool),
                                      QELSyncQueueLoopGetQueue(loop), &p->master);
    if (Failed(p->result)) return FailRun(loop, p, cannot);
    if (p->result == kUnderWay) return Step(Master_Create);
  }
  // Set before the provider and the server are made: if one of them fails, a later stop still sees
  // a master at level 1 and destroys it.
  p->level = 1;
  p->children.owner = p->master;
  p->result = Master_EventProviderInit(p->pool, p->master, &p->provider, &p->providerId);
  if (Failed(p->result)) return FailRun(loop, p, "Can't create Event Provider for master processor: 0x%04X (%s)\r\n");
  p->result = Master_RPCServerCreate(p->pool, p->master, &p->server);
  if (Failed(p->result)) return EndRun(loop, p);
  p->serverMade = CfgFind(p->pool, kServerPort) != nullptr;
  std::printf("OK\r");
  NotifyMaster(loop, p, kOnCreate);
  return MasterProcessor_ProcessOperation(loop, p->master, p);
}

// Attaches one adapter per pass. With two adapter items, the first pass takes item 0 and sets the
// cursor to 1, the second takes item 1 and sets it to 2, and the third finds none and moves to
// level 2. A pool without adapter items gets there without an attach.
void* Master_Attach(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  if (Failed(ReadStatus(p))) return EndRun(loop, p);
  if ((p->status & kAttaching) != 0) return Step(Master_Attach);
  uint32_t index = 0;
  if ((p->status & kAttachedBit) != 0) {
    index = p->adapterCursor++;
  } else {
    // A new attach sequence (the first, or after a way down): the way down
    // detaches its adapters only, so the names of an earlier one go.
    p->adapterCursor = 1;
    p->adapterCount = 0;
  }
  const QelCfgWord* adapter = nullptr;
  for (QelCfgWord* const* item = Items(p->pool); *item != nullptr; ++item) {
    const uint32_t id = IdOfItem(*item);
    // The count goes down only on adapter items, as the id test comes first; other items in
    // between don't shift the numbering.
    if ((id == kAdapterIndex || id == kAdapterName) && index-- == 0) {
      adapter = *item;
      break;
    }
  }
  if (adapter != nullptr) {
    // Growing may move the block, so the slot address is taken after it. The names are kept
    // because Master_Detach passes them again.
    auto* grown = static_cast<char*>(QelOsalMemRealloc(p->adapterNames, (p->adapterCount + 1) * kNameSlot));
    if (grown == nullptr) {
      p->result = ECAT_E_NOMEMORY;
      return EndRun(loop, p);
    }
    p->adapterNames = grown;
    char* slot = grown + p->adapterCount++ * kNameSlot;
    slot[0] = '\0';
    // An index item is first turned into a name, of which only the low 16 bits of the value
    // matter: 0x10002 asks for adapter 2.
    if (IdOfItem(adapter) == kAdapterIndex) {
      const auto number = static_cast<uint32_t>(reinterpret_cast<const QelCfgValueItem*>(adapter)->value & 0xFFFF);
      std::printf("\r\n Get %d network adapter name ...\r\n", static_cast<int>(number));
      p->result = QELAUXGetAdapterName(p->master, number, slot, kNameSlot);
      if (Failed(p->result)) return FailRun(loop, p, "Can't get network adapter name: 0x%04X (%s)\r\n");
    } else {
      // Cut to the slot: 63 characters and the NUL.
      std::snprintf(slot, kNameSlot, "%s", reinterpret_cast<const char*>(adapter + 1));
    }
    p->result = QELAttachMaster(p->master, slot, QELSyncQueueLoopGetQueue(loop));
    if (Failed(p->result)) return EndRun(loop, p);
    if (p->result == kUnderWay) return Step(Master_Attach);
    // Attached at once: on with the next adapter, if any.
    return Master_Attach(loop, p->master, p);
  } else if (p->result == kUnderWay) {
    // No adapter is left to attach, but the master's status still reports work under way, so level
    // 2 has to wait.
    return Step(Master_Attach);
  }
  p->level = 2;
  // After an attach the configuration is loaded anew, even if the master still reports an earlier
  // one as configured.
  p->loadPending = 1;
  QELSyncLoopSetMasterHandle(loop, p->master);
  return MasterProcessor_ProcessOperation(loop, p->master, p);
}

// Uses the first source the pool has: an ENI loader, then an export (0xF00), then the
// autoconfigurator (0xE00), which comes back here with an export. The source's completion callback
// carries the run on, so a successful start returns null.
void* Master_LoadConfig(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  if (Failed(ReadStatus(p))) {
    return FailRun(loop, p, "An error occurred while loading ENI configuration to Master: 0x%04X (%s)\r\n");
  }
  if ((p->status & kConfiguring) != 0) return Step(Master_LoadConfig);
  // Reached, for example, by a relaunch without a new loader or export: the present configuration
  // stays and the level just rises.
  if ((p->status & kConfigured) != 0 && p->loadPending == 0) {
    p->level = 3;
    return MasterProcessor_ProcessOperation(loop, p->master, p);
  }
  uint32_t id = kEniLoader;
  if (CfgFind(p->pool, kEniLoader) == nullptr) id = 0xF00;
  if (id == 0xF00 && CfgFind(p->pool, 0xF00) == nullptr) {
    std::printf("\r\n No ENI passed, starting autoconfigurator ...");
    id = 0xE00;
    if (CfgFind(p->pool, 0xE00) == nullptr) {
      p->result = ECAT_E_LOADCONFIGVERIFY;
      return FailRun(loop, p, "Nether ENI nor autoconfigurator exists in configuration, error: 0x%04X (%s)\r\n");
    }
  }
  // Taken out of the pool, so a later load needs a new item, which a relaunch can bring.
  QelCfgWord* configuration = TakeItem(p, id);
  // The three processors report through different item ids and callback signatures, so the id and
  // the function must be chosen together.
  const uint32_t doneId = id == kEniLoader ? 0x402 : id == 0xF00 ? 0xF01 : 0xE02;
  void* done = id == kEniLoader ? reinterpret_cast<void*>(Master_LoadConfig_Done)
               : id == 0xF00    ? reinterpret_cast<void*>(Master_AcExportDone)
                                : reinterpret_cast<void*>(Master_AutoconfiguratorDone);
  QelCfgWord* item = NewCallbackItem(doneId, done, p);
  if (configuration == nullptr || item == nullptr || CfgAppend(&configuration, item) != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(item);
    QELConfigurationItemDestroy(configuration);
    p->result = ECAT_E_NOMEMORY;
    return EndRun(loop, p);
  }
  // The loader and the export report through the item; clear the flag
  // first, since the report may come inside the start.
  if (id != 0xE00) p->loadPending = 0;
  // A processor that ended inside its start has reported through the
  // item already: only a failed start gives the last result here.
  uint32_t started = ECAT_S_NOERROR;
  const char* cannot = nullptr;
  if (id == kEniLoader) {
    started = ENILoaderProcessorStart(loop, p->master, configuration);
    cannot = "Can't start Configurator processor: 0x%04X (%s)\r\n";
  } else if (id == 0xF00) {
    started = AcExportProcessorStart(loop, p->master, 0, configuration);
    cannot = "Can't start AcExpo processor: 0x%04X (%s)\r\n";
  } else {
    started = AutoconfiguratorProcessorStart(loop, p->master, configuration);
    cannot = "Can't start autoconfigurator processor: 0x%04X (%s)\r\n";
  }
  if (!Failed(started)) return nullptr;
  p->result = started;
  return FailRun(loop, p, cannot);
}

// Writes the auto-recovery timeout through a short-lived PI processor before the cyclic operation
// starts. The chain is PIInit, an event, PIUpdated writing the value, a second event, PIUpdated
// asking for the stop, and PIDestroyed, which calls Master_Start_CyclicOperation.
void* Master_Start_SetAutorecovery(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  const char* cannot = "Can't start Master: 0x%04X (%s)\r\n";
  if (Failed(ReadStatus(p))) return FailRun(loop, p, cannot);
  p->timeoutWritten = 0;
  p->autorecoveryStopping = 0;
  p->result = QELMasterEventProviderCreate(p->master, &p->autorecoveryProvider, &p->autorecoveryProviderId);
  if (Failed(p->result)) return EndRun(loop, p);
  static const char kVariable[] = "Master.msAutorecoveryTimeout";
  QelCfgWord* pool = Param_PI_Config_Create();
  uint32_t built = pool != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  QelCfgWord* items[] = {
      NewValueItem(0x806, reinterpret_cast<QelCfgWord>(p->autorecoveryBuffer)),
      // The PI processor takes a caller's buffer only with its size.
      NewValueItem(0x811, sizeof p->autorecoveryBuffer),
      NewCallbackItem(0x809, reinterpret_cast<void*>(Master_SetAutorecovery_PIInit), p),
      NewCallbackItem(0x80B, reinterpret_cast<void*>(Master_SetAutorecovery_PIUpdated), p),
      NewCallbackItem(0x80A, reinterpret_cast<void*>(Master_SetAutorecovery_PIDestroyed), p),
      NewPairItem(0x807, AutorecoveryEvent(p), 0x7FFFFFF),
      nullptr,
  };
  // Describes the variable to write. It stores only the name's address, which is why the name is a
  // static array.
  auto* region = static_cast<QelCfgWord*>(QelOsalMemAlloc(4 * sizeof(QelCfgWord)));
  if (region != nullptr) {
    region[0] = 0x802 | QEL_CFG_HEAP_FLAG;
    region[1] = reinterpret_cast<QelCfgWord>(kVariable);
    region[2] = 0;
    region[3] = 32;
  }
  items[6] = region;
  for (QelCfgWord*& item : items) {
    // An item that was taken is set to null here, so the loop below destroys just the rest. After
    // the first failure nothing more is appended.
    if (built == ECAT_S_NOERROR && item != nullptr && CfgAppend(&pool, item) == ECAT_S_NOERROR) {
      item = nullptr;
    } else {
      built = ECAT_E_NOMEMORY;
    }
  }
  for (QelCfgWord* item : items) QELConfigurationItemDestroy(item);  // those not taken
  if (built != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(pool);
    p->result = built;
    return EndRun(loop, p);
  }
  // A start-up that failed inside the start has reported already: its code
  // stays the last result.
  const uint32_t started = PIProcessorStart(loop, p->master, pool, &p->autorecovery);
  if (Failed(started)) {
    p->result = started;
    QELConfigurationItemDestroy(pool);
    return EndRun(loop, p);
  }
  // No step is attached: the PI processor's callbacks go on from here.
  return nullptr;
}

// Asks for the start once and waits as its own step while the master is starting. A master that
// already runs goes straight to level 4.
void* Master_Start_CyclicOperation(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  if (Failed(ReadStatus(p))) return FailRun(loop, p, "Can't start Master: 0x%04X (%s)\r\n");
  if ((p->status & kStarting) != 0) return Step(Master_Start_CyclicOperation);
  if ((p->status & kStarted) == 0) {
    std::printf("\r\n Starting Master ...\r");
    p->result = QELStartCyclicOperationAsync(p->master, MasterProcessor_GetCycleTimeUs(p->pool),
                                             MasterProcessor_GetFlags(p->pool), QELSyncQueueLoopGetQueue(loop));
    if (Failed(p->result)) return FailRun(loop, p, "Can't start Master cyclic operations: 0x%04X (%s)\r\n");
    if (p->result == kUnderWay) return Step(Master_Start_CyclicOperation);
  }
  std::printf("\t Master started.\r");
  p->level = 4;
  NotifyMaster(loop, p, kOnStarted);
  return MasterProcessor_ProcessOperation(loop, p->master, p);
}

void* Master_RequestInitialState(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  p->initialState = static_cast<uint32_t>(CfgValue(p->pool, kInitialState, 8));
  // Only the low four bits name the state: 0x18 requests state 8, which is also the default.
  const uint32_t state = p->initialState & 0xF;
  // Level 5 first: the request may report inside its start.
  p->level = 5;
  // Target 6 sends three more items, among them a timeout of 5000 unless the pool sets another;
  // target 5 sends the state alone.
  if (p->target == 6) {
    StartStateRequest(loop, p,
                      {{0x901, state}, {0x912, 1}, {0x913, state},
                       {0x916, static_cast<uint32_t>(CfgValue(p->pool, kStateTimeout, 5000))}},
                      Master_RequestInitialState_Done);
  } else {
    StartStateRequest(loop, p, {{0x901, state}}, Master_RequestInitialState_Done);
  }
  return nullptr;
}

void* Master_RequestFinalState(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  // The way down asks for state 1 with fixed values and reads nothing from the pool.
  StartStateRequest(loop, p, {{0x901, 1}, {0x913, 1}, {0x916, 5000}}, Master_RequestFinalState_Done);
  return nullptr;
}

// The way down reads the status into a local word: false (printed, the
// code in the last result) when the read fails.
bool ReadDownStatus(MasterProcessor* p, uint32_t* status) {
  // Only a failed read counts here. The master's own error goes to the last result without
  // stopping the way down, so a master in error can still be taken down.
  const uint32_t read = QELMasterGetStatus(p->master, status, &p->result);
  if (!Failed(read)) return true;
  p->result = read;
  PrintCode("Can't get Master status : 0x%04X (%s)\r\n", read);
  return false;
}

// Brings level 4 down to 3. A failure leads to Abandon, since a master that can't be stopped can't
// go through the remaining steps.
void* Master_Stop(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  uint32_t status = 0;
  if (!ReadDownStatus(p, &status)) return Abandon(loop, p);
  if ((status & kStopped) == 0) {
    if ((status & kStopping) != 0) return Step(Master_Stop);
    const uint32_t stopped = QELStopCyclicOperationAsync(p->master, QELSyncQueueLoopGetQueue(loop));
    if (Failed(stopped)) {
      PrintCode("Can't stop Master: 0x%04X (%s)\r\n", stopped);
      return Abandon(loop, p);
    }
    if (stopped == kUnderWay) return Step(Master_Stop);
  }
  p->level = 3;
  return MasterProcessor_ProcessOperation(loop, p->master, p);
}

// Unlike Master_Stop it stays at level 3 and reports through OnInitComplete, and a failure ends
// the run but keeps the master.
void* Master_Halt(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  uint32_t status = 0;
  if (!ReadDownStatus(p, &status)) return EndRun(loop, p);
  if ((status & kStopped) == 0) {
    if ((status & kStopping) != 0) return Step(Master_Halt);
    p->result = QELStopCyclicOperationAsync(p->master, QELSyncQueueLoopGetQueue(loop));
    if (Failed(p->result)) return FailRun(loop, p, "Can't stop Master: 0x%04X (%s)\r\n");
    if (p->result == kUnderWay) return Step(Master_Halt);
  }
  // Moving the target along keeps the level machine from starting the master again.
  p->level = p->target = 3;
  return EndRun(loop, p);
}

void* Master_Detach(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  uint32_t status = 0;
  if (!ReadDownStatus(p, &status)) return Abandon(loop, p);
  // The cursor is 0 when the way down enters this step, so OnStop comes before the first adapter
  // is detached.
  if (p->adapterCursor == 0) {
    for (uint32_t k = 0;; ++k) {
      auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kOnStop, k));
      if (item == nullptr) break;
      if (item->function != nullptr) reinterpret_cast<MasterStopNotify>(item->function)(loop, p->master, item->context);
    }
  }
  if ((status & kDetachedBit) == 0 && (status & kDetachingBit) != 0) return Step(Master_Detach);
  if ((status & kDetachedBit) == 0 && p->adapterCursor < p->adapterCount) {
    // With two adapters, cursor 0 gives the name at byte 0 and cursor 1 the one at byte 64; cursor
    // 2 equals the count and ends the detaching.
    const char* name = p->adapterNames + p->adapterCursor * kNameSlot;
    std::printf("%s", name);
    const uint32_t detached = QELDetachMaster(p->master, name, QELSyncQueueLoopGetQueue(loop));
    if (Failed(detached)) {
      PrintCode("Can't detach Master: 0x%04X (%s)\r\n", detached);
      return Abandon(loop, p);
    }
    // Advanced before the wait, so the next message goes on with the next adapter and not with the
    // same one.
    ++p->adapterCursor;
    if (detached == kUnderWay) return Step(Master_Detach);
    if (p->adapterCursor < p->adapterCount) return Master_Detach(loop, p->master, p);
  }
  p->level = 1;
  return MasterProcessor_ProcessOperation(loop, p->master, p);
}

void* Master_Destroy(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  std::printf("\r\n Destroy Master ...\r");
  NotifyMaster(loop, p, kOnDestroy);
  // A restart keeps the master, its provider and its server: only the level drops to 0, which
  // leads to Master_Finish and the new pool.
  if (p->pending != nullptr) {
    p->level = 0;
    return MasterProcessor_ProcessOperation(loop, p->master, p);
  }
  if (p->provider != 0) QELMasterEventProviderDestroy(p->provider);
  p->provider = p->providerId = 0;
  if (p->serverMade) Master_RPCServerDestroy(p->server);
  p->server = nullptr;
  p->serverMade = false;
  const uint32_t destroyed = QELMasterDestroyMaster(p->master, QELSyncQueueLoopGetQueue(loop));
  if (Failed(destroyed)) PrintCode("Can't destroy Master instance: 0x%04X (%s)\r\n", destroyed);
  p->level = 0;
  // The level is already 0, so the next message finds level and target equal and finishes the
  // processor.
  if (destroyed == kUnderWay) return Step(MasterProcessor_ProcessOperation);
  return MasterProcessor_ProcessOperation(loop, p->master, p);
}

// The heart of the run: up while the level is below the target, down while it is above, and done
// when they meet. A stop from level 6 goes through the state request to 4, the cyclic stop to 3,
// then 2, the detach to 1, the destroy to 0 and Master_Finish.
void* MasterProcessor_ProcessOperation(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  if (p->autorecovery != nullptr && p->autorecoveryFailed != 0) {
    // A PI processor whose start-up failed goes first; its OnDestroy runs
    // the level machine again.
    if (p->autorecoveryStopping == 0) {
      p->autorecoveryStopping = 1;
      PIProcessorStop(loop, p->autorecovery);
    }
    return nullptr;
  }
  if (p->level < p->target) {
    void* next = nullptr;
    // Children come before the level's own step, and only while the level is below the target:
    // with target 4, a child behind marker 4 is not started.
    if (Master_ProcessMarkers(loop, p, p->level, &next)) return next;
    switch (p->level) {
      case 0: return Master_Create(loop, p->master, p);
      case 1: return Master_Attach(loop, p->master, p);
      case 2: return Master_LoadConfig(loop, p->master, p);
      case 3: return Master_Start_SetAutorecovery(loop, p->master, p);
      case 4: return Master_RequestInitialState(loop, p->master, p);
      default: return EndRun(loop, p);
    }
  }
  // Children are stopped only on the way to 0, and before the master steps down. If one goes on
  // stopping in steps, its destroyed callback resumes the run; one that ended at once leads to
  // another pass here.
  if (p->target == 0) {
    bool pending = false;
    InitChildSet(p);
    const uint32_t stopped = ChildProcessor_FinalizeChildren(loop, p->master, &p->children, &pending);
    if (pending) return stopped == kUnderWay ? nullptr : MasterProcessor_ProcessOperation(loop, p->master, p);
  }
  if (p->level == p->target) return p->target == 0 ? Master_Finish(loop, p->master, p) : EndRun(loop, p);
  switch (p->level) {
    case 6:
    case 5: return Master_RequestFinalState(loop, p->master, p);
    case 4: return Master_Stop(loop, p->master, p);
    // Nothing has to be undone for a loaded configuration, so this level is just passed through.
    case 3: p->level = 2; return MasterProcessor_ProcessOperation(loop, p->master, p);
    case 2: p->adapterCursor = 0; return Master_Detach(loop, p->master, p);
    default: return Master_Destroy(loop, p->master, p);
  }
}

// Reports the end of a run. Callback items are taken out as they are called, so a later run
// reports only to those added since, for example by a relaunch.
void* Master_InitComplete(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  // The auto-recovery provider serves a single run, so it goes here whether the run worked or not.
  if (p->autorecoveryProvider != 0) QELMasterEventProviderDestroy(p->autorecoveryProvider);
  p->autorecoveryProvider = p->autorecoveryProviderId = 0;
  for (QelCfgWord* item = TakeItem(p, kOnInitComplete); item != nullptr; item = TakeItem(p, kOnInitComplete)) {
    auto* callback = reinterpret_cast<const QelCfgCallbackItem*>(item);
    if (callback->function != nullptr) {
      reinterpret_cast<MasterNotify>(callback->function)(loop, p->master, p->result, callback->context);
    }
    QELConfigurationItemDestroy(item);
  }
  return nullptr;
}

// Ends a way down: either the record is freed, or the pending pool takes its place and the machine
// starts again.
void* Master_Finish(QelEm2SyncLoop* loop, uint32_t, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  QELConfigurationItemDestroy(p->pool);
  p->pool = nullptr;
  QelOsalMemFree(p->children.children);
  p->children.children = nullptr;
  p->children.count = 0;
  if (p->pending != nullptr) {
    // Clearing pending here lets the next way down destroy the master for real.
    p->pool = std::exchange(p->pending, nullptr);
    // The master was kept, so the new run starts at level 1 with the adapters; the create step and
    // its OnCreate callbacks are not run for the new pool.
    p->level = 1;
    p->target = static_cast<uint32_t>(CfgValue(p->pool, kTargetLevel, 4));
    AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
    return nullptr;
  }
  QELSyncLoopSetMasterHandle(loop, 0);
  // The loop holds the record as the context of its custom handler, so it has to let go of it
  // before the memory is freed.
  QELSyncLoopRemoveCustomProcessHandler(loop, p);
  QelOsalMemFree(p->adapterNames);
  QelOsalMemFree(p);
  std::printf("\t Master destroyed.\r");
  return nullptr;
}

// One round of the loop's work under this handler: update the process image, run the loop, process
// incoming frames, run it again, then a last run with another first argument. A finished loop ends
// the round at once.
uint32_t MasterProcessor_UpdateRoutine(QelEm2SyncLoop* loop, void* handle) {
  auto* p = static_cast<MasterProcessor*>(handle);
  // Looks at the status last stored by a step on the way up. The way down reads into a local word,
  // so its steps don't clear this bit and frames are still processed while they wait.
  if ((p->status & kAttachedBit) != 0) {
    const uint32_t updated = QELUpdateProcessImage(p->master);
    if (Failed(updated)) PrintCode("Can't generate event to update Process Image: 0x%04X (%s)\n", updated);
    if (QELSyncLoopST(loop, 0x80000000u, ~0u, ~0ull) == kFinished) return kFinished;
    const uint32_t processed = QELMasterProcessIncomingFrames(p->master);
    if (Failed(processed)) PrintCode("Can't process incoming frames: 0x%04X (%s)\r\n", processed);
    if (QELSyncLoopST(loop, 0x80000000u, ~0u, ~0ull) == kFinished) return kFinished;
  }
  return QELSyncLoopST(loop, 0x88880000u, ~0u, ~0ull) == kFinished ? kFinished : ECAT_S_NOERROR;
}

// Takes over the pool on every path. The first steps, and with them the callbacks, may run before
// this returns.
uint32_t MasterProcessorStart(QelEm2SyncLoop* loop, QelCfgWord* pool, void** handle) {
  if (loop == nullptr || handle == nullptr || pool == nullptr) {
    QELConfigurationItemDestroy(pool);
    return loop == nullptr || handle == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_LOADCONFIGVERIFY;
  }
  *handle = nullptr;
  const uint32_t model = QELSyncQueueLoopGetThreadingModel(loop);
  // Other threading models are refused before a record exists.
  if (model != 0 && model != 3) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_BADCONTEXT;
  }
  QelCfgWord* valid = Master_ValidateMarkers(pool);
  if (valid == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_LOADCONFIGVERIFY;
  }
  auto* p = static_cast<MasterProcessor*>(QelOsalMemAlloc(sizeof(MasterProcessor)));
  if (p == nullptr) {
    QELConfigurationItemDestroy(valid);
    return ECAT_E_NOMEMORY;
  }
  std::memset(p, 0, sizeof(MasterProcessor));
  p->pool = valid;
  const bool timed = QELSyncLoopIsTimedSend(loop) != 0;
  auto* custom = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kCustomHandler));
  if (model == 3 && !timed) {
    if (auto* flags = reinterpret_cast<QelCfgValueItem*>(CfgFind(p->pool, kFlags)); flags != nullptr) {
      // Model 3 without timed send needs bit 0 set, whatever the configuration says: flags 4
      // become 5, and a missing item is added as 1.
      flags->value |= 1;
    } else if (QelCfgWord* item = NewValueItem(kFlags, 1); item == nullptr || CfgAppend(&p->pool, item) != ECAT_S_NOERROR) {
      QELConfigurationItemDestroy(item);
    }
    // Looked up again, because adding the flags item may have moved the pool and left the earlier
    // pointer stale.
    custom = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kCustomHandler));
    if (custom != nullptr) {
      // A handler from the configuration replaces MasterProcessor_UpdateRoutine, which is
      // installed only when there is none.
      QELSyncLoopSetCustomProcessHandler(loop, reinterpret_cast<QELSyncLoopCustomHandler>(custom->function), custom->context);
    } else {
      QELSyncLoopSetCustomProcessHandler(loop, MasterProcessor_UpdateRoutine, p);
    }
  } else if (model == 3 && custom != nullptr) {
    QELSyncLoopSetCustomProcessHandler(loop, reinterpret_cast<QELSyncLoopCustomHandler>(custom->function), custom->context);
  }
  if (timed && (MasterProcessor_GetFlags(p->pool) & 1) != 0) p->manualUpdate = 1;
  InitChildSet(p);
  p->target = static_cast<uint32_t>(CfgValue(p->pool, kTargetLevel, 4));
  *handle = p;
  // The handle is already stored, so callbacks that run inside this first pass can use it.
  return AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, 0, p));
}

// If the steps finish at once, the record is freed before this returns; otherwise the loop takes
// the rest of the way down.
uint32_t MasterProcessorStop(QelEm2SyncLoop* loop, void* handle) {
  if (loop == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<MasterProcessor*>(handle);
  // A run still waiting leaves the loop: the stop takes over.
  if (p->master != 0) QELSyncQueueLoopDetachRelated(loop, p->master);
  p->target = 0;
  return AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

// Checks the new pool before anything else, so a refused one leaves the running master alone. A
// good one is parked in pending and the processor is stopped; the end of the way down starts it
// again.
uint32_t MasterProcessorRestart(QelEm2SyncLoop* loop, void* handle, QelCfgWord* pool) {
  QelCfgWord* valid = Master_ValidateMarkers(pool);
  if (valid == nullptr || handle == nullptr) {
    QELConfigurationItemDestroy(valid != nullptr ? valid : pool);
    return ECAT_E_LOADCONFIGVERIFY;
  }
  auto* p = static_cast<MasterProcessor*>(handle);
  // A second restart before the first took effect replaces the waiting pool.
  QELConfigurationItemDestroy(p->pending);
  p->pending = valid;
  return MasterProcessorStop(loop, handle);
}

// Merges new items into the present pool and runs the machine again from the level it is at,
// without going down first. A null pool changes no item.
uint32_t MasterProcessorRelaunch(QelEm2SyncLoop* loop, void* handle, QelCfgWord* pool) {
  if (loop == nullptr || handle == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  auto* p = static_cast<MasterProcessor*>(handle);
  if (pool != nullptr) {
    for (QelCfgWord* const* item = Items(pool); *item != nullptr; ++item) {
      const uint32_t id = IdOfItem(*item);
      // A new source of configuration has to be loaded even though the master may already be
      // configured.
      if (id == kEniLoader || id == 0xF00) {
        p->loadPending = 1;
        break;
      }
    }
    for (QelCfgWord* const* item = Items(pool); *item != nullptr; ++item) {
      // Removes all old items with an id the new pool uses: if it names one adapter and the old
      // pool had three, all three go.
      for (QelCfgWord* old = TakeItem(p, IdOfItem(*item)); old != nullptr; old = TakeItem(p, IdOfItem(*item))) {
        QELConfigurationItemDestroy(old);
      }
    }
    QelCfgWord* source = pool;
    // The items are about to move into the record's pool, so a pool without the heap flag is
    // copied first and stays as it was.
    if ((*pool & QEL_CFG_HEAP_FLAG) == 0 && CfgCopy(pool, &source) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
    for (QelCfgWord** item = Items(source); *item != nullptr; ++item) {
      if (CfgAppend(&p->pool, *item) != ECAT_S_NOERROR) {
        QELConfigurationItemDestroy(*item);
      }
    }
    // Frees only the emptied container; destroying it as a configuration item would take the moved
    // items with it.
    QelOsalMemFree(source);
  }
  if (p->master != 0) QELSyncQueueLoopDetachRelated(loop, p->master);
  // Without a target item the previous target stays in force.
  p->target = static_cast<uint32_t>(CfgValue(p->pool, kTargetLevel, p->target));
  return AttachNext(loop, p, MasterProcessor_ProcessOperation(loop, p->master, p));
}

// A null handle gives 0, the same as a processor without a master.
uint32_t MasterProcessorGetCurrentState(void* handle) {
  return handle != nullptr ? static_cast<MasterProcessor*>(handle)->level : 0;
}

bool MasterProcessorIsMasterStarted(void* handle) {
  if (handle == nullptr) return false;
  auto* p = static_cast<MasterProcessor*>(handle);
  uint32_t status = 0, result = 0;
  if (QELMasterGetStatus(p->master, &status, &result) != ECAT_S_NOERROR) return false;
  // Started counts only while neither stopping nor stopped is set, so a master on its way down
  // gives false.
  return (status & (kStarted | kStopping | kStopped)) == kStarted;
}

uint32_t MasterProcessorGetChildProcessor(void* handle, uint32_t id, void** child) {
  if (handle == nullptr || child == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<MasterProcessor*>(handle);
  // Searches from the end, so the last child in the set wins if several have the same id. If none
  // is found, the output is left alone.
  for (uint32_t k = p->children.count; k-- > 0;) {
    if (p->children.children[k]->id == id) {
      *child = p->children.children[k]->handle;
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_FAIL;
}

// Succeeds with 0 in both outputs if no event provider was configured.
uint32_t MasterProcessorGetEventProvider(void* handle, uint32_t* provider, uint32_t* providerId) {
  if (handle == nullptr || provider == nullptr || providerId == nullptr) return ECAT_E_INVALIDPOINTER;
  *provider = static_cast<MasterProcessor*>(handle)->provider;
  *providerId = static_cast<MasterProcessor*>(handle)->providerId;
  return ECAT_S_NOERROR;
}

// Set once in the start, when the loop uses timed send and bit 0 of the flags is on; later changes
// to the flags don't alter it.
uint8_t MasterProcessorManualUpdateRequired(void* handle) {
  return handle != nullptr ? static_cast<MasterProcessor*>(handle)->manualUpdate : 0;
}

}  // namespace qel2
