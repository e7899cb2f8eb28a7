// The autoconfigurator (its bus scan run again while it asks, up to a
// limit) and its export, streamed into an ENI loader through the loader's
// data source. Both are keyed by the autoconfigurator's handle and report
// once, through their finish items, also on every failure.
//
// An instance the autoconfigurator made itself is handed to an export that
// a finish callback started on it, and that export destroys it after its
// own end: the instance is never destroyed while the export reads it.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

constexpr uint32_t kSlaveLibrary = 0xE01;
constexpr uint32_t kOnFinish = 0xE02;
constexpr uint32_t kRunLimit = 0xE03;
constexpr uint32_t kAdopt = 0xE04;
constexpr uint32_t kOnRun = 0xE05;
// Repeats allowed after the first run, not runs in total: with 100 the scan can run 101 times.
constexpr uint32_t kDefaultRunLimit = 100;

constexpr uint32_t kExportOnFinish = 0xF01;
constexpr uint32_t kExportHandle = 0xF02;
// These must stay equal to the loader's own identifiers: 0x400 is the pool nested in the export's
// pool, 0x402 and 0x404 are the items the loader looks up in it.
constexpr uint32_t kEniLoader = 0x400;
constexpr uint32_t kLoaderOnComplete = 0x402;
constexpr uint32_t kLoaderSource = 0x404;

constexpr uint32_t kRunAgain = ECAT_V2_AUTOCONFIG_RUN_AGAIN;

using RunCallback = void (*)(QelEm2SyncLoop* loop, uint32_t runs, uint32_t autoconfigurator, void* context);

struct Autoconfigurator {
  uint32_t handle;  // first: the master writes the handle here
  QelCfgWord* pool;
  uint32_t master;
  uint32_t runLimit;
  uint32_t runs;
  RunCallback onRun;
  void* onRunContext;
  // 1 when the handle came in through a kAdopt item: that instance belongs to the caller and is
  // not destroyed here on any path.
  uint8_t adopted;
};

struct AcExport {
  uint32_t handle;
  QelCfgWord* pool;
  uint32_t result;
  uint32_t master;
  bool ownsInstance;  // handed over by the autoconfigurator that made it
  AcExport* next;     // the running exports, for the hand-over
};

// The running exports of every loop (loops may run in several threads).
std::mutex g_exportsLock;
// Guarded by g_exportsLock and linked through the records themselves, so a record must leave the
// list before it is freed.
AcExport* g_exports = nullptr;

// A function type can't return itself, so a step hands its successor back as void* and the
// receiver casts it back. Null means there is no next step.
void* Step(QELSyncLoopStep step) { return reinterpret_cast<void*>(step); }

// Calls every finish item id of pool as (loop, result, handle, context).
void FinishAll(const QelCfgWord* pool, uint32_t id, QelEm2SyncLoop* loop, uint32_t result, uint32_t handle) {
  using Finish = void (*)(QelEm2SyncLoop*, uint32_t, uint32_t, void*);
  // CfgFind counts matches from 0, so a rising k visits the finish items in pool order. An item
  // without a function is skipped and does not end the walk; a null pool ends it at once.
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(pool, id, k));
    if (item == nullptr) return;
    if (item->function != nullptr) reinterpret_cast<Finish>(item->function)(loop, result, handle, item->context);
  }
}

// A running export of handle takes the instance over: true when one did.
bool HandOver(uint32_t handle) {
  // The lock covers just the walk. The mutex is not recursive, so no finish callback may run while
  // it is held: one that starts an export locks it again in Register.
  std::lock_guard<std::mutex> lock(g_exportsLock);
  for (AcExport* e = g_exports; e != nullptr; e = e->next) {
    if (e->handle == handle && !e->ownsInstance) {
      e->ownsInstance = true;
      return true;
    }
  }
  return false;
}

void Register(AcExport* e) {
  std::lock_guard<std::mutex> lock(g_exportsLock);
  e->next = g_exports;
  g_exports = e;
}

void Unregister(AcExport* e) {
  std::lock_guard<std::mutex> lock(g_exportsLock);
  for (AcExport** link = &g_exports; *link != nullptr; link = &(*link)->next) {
    if (*link == e) {
      *link = e->next;
      return;
    }
  }
}

void* Autoconfigurator_Run(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* Autoconfigurator_Done(QelEm2SyncLoop* loop, uint32_t key, void* context);

// The end of the processor: the finish items hear result (with the handle
// only when the instance goes on), an own instance nobody took over is
// destroyed, and the record goes.
void* Autoconfigurator_End(QelEm2SyncLoop* loop, Autoconfigurator* p, uint32_t result, bool failed) {
  const uint32_t handle = p->handle;
  if (failed) {
    // Destroyed before the finish items run, so they get handle 0 and can't start an export on a
    // dead instance. An adopted one survives, yet its handle is reported as 0 too.
    if (p->adopted == 0) QELAutoconfiguratorDestroy(handle);
    p->handle = 0;
  }
  FinishAll(p->pool, kOnFinish, loop, result, p->handle);
  // Asked after the finish items, since one of them may just have started an export. If that
  // export is still running it takes the instance; if it already ended within the callback it is
  // off the list, and the instance is destroyed here.
  if (!failed && p->adopted == 0 && !HandOver(handle)) QELAutoconfiguratorDestroy(handle);
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p);
  return nullptr;
}

void* Autoconfigurator_Fail(QelEm2SyncLoop* loop, Autoconfigurator* p, const char* format, uint32_t code) {
  PrintCode(format, code);
  return Autoconfigurator_End(loop, p, code, true);
}

// Returns null on each path: a success attaches the next step itself, a failure has already freed
// p.
void* Autoconfigurator_Init(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<Autoconfigurator*>(context);
  p->runLimit = kDefaultRunLimit;
  if (auto* path = reinterpret_cast<const QelCfgValueItem*>(CfgFind(p->pool, kSlaveLibrary)); path != nullptr) {
    QELAutoconfiguratorSetString(p->handle, 0, "cfg/slavelib", 0, reinterpret_cast<const char*>(path->value), 0);
  }
  p->runLimit = static_cast<uint32_t>(CfgValue(p->pool, kRunLimit, kDefaultRunLimit));
  if (auto* run = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kOnRun)); run != nullptr) {
    p->onRun = reinterpret_cast<RunCallback>(run->function);
    p->onRunContext = run->context;
  }
  const uint32_t ran = QELAutoconfiguratorRun(p->handle, 1);
  if (Failed(ran)) return Autoconfigurator_Fail(loop, p, "Autoconfigurator: run failed: 0x%04X (%s)\r\n", ran);
  p->runs = 1;
  const uint32_t attached = QELSyncQueueLoopAttach(loop, p->handle, Autoconfigurator_Run, p);
  if (attached != ECAT_S_NOERROR) {
    return Autoconfigurator_Fail(loop, p, "Autoconfigurator: failed to attach to sync loop: 0x%04X (%s)\r\n",
                                 attached);
  }
  return nullptr;
}

void* Autoconfigurator_Run(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<Autoconfigurator*>(context);
  uint32_t status = 0;
  uint32_t result = 0;
  const uint32_t read = QELAutoconfiguratorGetStatus(p->handle, &status, &result);
  if (read != ECAT_S_NOERROR) {
    return Autoconfigurator_Fail(loop, p, "Autoconfigurator: can't get status: 0x%04X (%s)\r\n", read);
  }
  if ((status & kRunAgain) != 0) {
    // Called before the limit is tested, so it also hears the last run. With a limit of 2 and a
    // status that keeps asking it gets 1, 2 and 3, and the third call is followed by
    // Autoconfigurator_Done instead of a new run.
    if (p->onRun != nullptr) p->onRun(loop, p->runs, p->handle, p->onRunContext);
    if (p->runs <= p->runLimit) {
      ++p->runs;
      const uint32_t ran = QELAutoconfiguratorRun(p->handle, 1);
      if (Failed(ran)) return Autoconfigurator_Fail(loop, p, "Autoconfigurator: run failed: 0x%04X (%s)\r\n", ran);
      return Step(Autoconfigurator_Run);
    }
  }
  return Autoconfigurator_Done(loop, key, context);
}

void* Autoconfigurator_Done(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<Autoconfigurator*>(context);
  uint32_t status = 0;
  uint32_t result = 0;
  const uint32_t read = QELAutoconfiguratorGetStatus(p->handle, &status, &result);
  if (read != ECAT_S_NOERROR) {
    PrintCode("\t Can't get autoconfigurator status: 0x%04X (%s)\r\n", read);
    // The outcome is unknown: the owner must not take it for a success.
    result = read;
  } else {
    PrintCode("\t Autoconfigurator finished with result code: 0x%04X (%s)\r\n", result);
  }
  // failed is false even for a bad result: the instance still exists, so the finish items get its
  // handle and an export may take it over.
  return Autoconfigurator_End(loop, p, result, false);
}

void* AcExport_InitComplete(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* AcExport_Finalize(QelEm2SyncLoop* loop, uint32_t key, void* context);

void* AcExport_Init(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<AcExport*>(context);
  const uint32_t started = QELAutoconfiguratorExportStart(p->handle, 0);
  if (Failed(started)) {
    p->result = started;
    return AcExport_Finalize(loop, key, context);
  }
  // An answer of kUnderWay leaves the check to a later step; otherwise it runs now, and may end
  // the export and free p before returning.
  return started == kUnderWay ? Step(AcExport_InitComplete) : AcExport_InitComplete(loop, key, context);
}

uint32_t AcExportENILoaderEniDataCallback(QelEm2SyncLoop* loop, void* buffer, uint32_t* size, void* context);
void AcExportENILoaderOnLoadCompleteNotify(QelEm2SyncLoop* loop, uint32_t result, void* context);

void* AcExport_InitComplete(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<AcExport*>(context);
  uint32_t status = 0;
  uint32_t word = 0;
  const uint32_t read = QELAutoconfiguratorGetStatus(p->handle, &status, &word);
  if (read != ECAT_S_NOERROR || Failed(word)) {
    p->result = read != ECAT_S_NOERROR ? read : word;
    return AcExport_Finalize(loop, key, context);
  }
  QelCfgWord* loader = nullptr;
  // Taking the loader pool out of the export's pool moves ownership: the loader destroys it, and
  // AcExport_Finalize destroys the rest without freeing it twice.
  uint32_t taken = CfgTake(&p->pool, kEniLoader, &loader);
  if (taken == ECAT_S_NOERROR && loader == nullptr) taken = ECAT_E_LOADCONFIGVERIFY;
  if (taken == ECAT_S_NOERROR) {
    QelCfgWord* notify = NewCallbackItem(kLoaderOnComplete, reinterpret_cast<void*>(AcExportENILoaderOnLoadCompleteNotify), p);
    if (notify == nullptr || CfgAppend(&loader, notify) != ECAT_S_NOERROR) {
      // A failed append leaves notify outside the pool, so it is freed on its own.
      QELConfigurationItemDestroy(notify);
      taken = ECAT_E_NOMEMORY;
    }
  }
  if (taken == ECAT_S_NOERROR) {
    QelCfgWord* source = NewCallbackItem(kLoaderSource, reinterpret_cast<void*>(AcExportENILoaderEniDataCallback), p);
    if (source == nullptr || CfgAppend(&loader, source) != ECAT_S_NOERROR) {
      QELConfigurationItemDestroy(source);
      taken = ECAT_E_NOMEMORY;
    }
  }
  if (taken != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(loader);
    p->result = taken;
    return AcExport_Finalize(loop, key, context);
  }
  // From here on the loader's OnLoadComplete ends the export.
  const uint32_t started = ENILoaderProcessorStart(loop, p->master, loader);
  // A failed start has destroyed the loader pool and calls no completion item, so the export must
  // end here or it would never report.
  if (started != ECAT_S_NOERROR) {
    p->result = started;
    return AcExport_Finalize(loop, key, context);
  }
  // The loader may have finished inside the start call and freed p through the completion item, so
  // p must not be touched after a success.
  return nullptr;
}

// Absorbs the autoconfigurator's message after an export answered 7.
void* AcExport_Data(QelEm2SyncLoop*, uint32_t, void*) { return nullptr; }

uint32_t AcExportENILoaderEniDataCallback(QelEm2SyncLoop* loop, void* buffer, uint32_t* size, void* context) {
  auto* p = static_cast<AcExport*>(context);
  // size goes in as the buffer's capacity, and its address lets the export set the length. A
  // failing code goes to the loader unchanged, which takes ECAT_E_ENTRYEMPTY as the end of the
  // document and other errors as a failed load.
  const uint32_t exported = QELAutoconfiguratorExport(p->handle, buffer, *size, size);
  if (Failed(exported)) return exported;
  if (exported == kUnderWay) {
    QELSyncQueueLoopAttach(loop, p->handle, AcExport_Data, p);
    return kUnderWay;
  }
  return ECAT_S_NOERROR;
}

void AcExportENILoaderOnLoadCompleteNotify(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<AcExport*>(context);
  if (Failed(result)) p->result = result;
  // Runs while the loader still walks its own pool. That pool was taken out of p->pool, so freeing
  // p->pool here does not disturb the walk.
  AcExport_Finalize(loop, p->handle, p);
}

void* AcExport_Finalize(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<AcExport*>(context);
  // Goes first, so that no hand-over can change ownsInstance while the export ends.
  Unregister(p);
  QELSyncQueueLoopDetachRelated(loop, p->handle);
  // The instance still exists here and the items live in p->pool, so both are destroyed only
  // afterwards.
  FinishAll(p->pool, kExportOnFinish, loop, p->result, p->handle);
  if (p->ownsInstance) QELAutoconfiguratorDestroy(p->handle);
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p);
  return nullptr;
}

}  // namespace

// Takes pool over on every path. A failure before Autoconfigurator_Init is returned and calls no
// finish item; a later one goes to the finish items alone, and the start still returns
// ECAT_S_NOERROR.
uint32_t AutoconfiguratorProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool) {
  if (loop == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  auto* p = static_cast<Autoconfigurator*>(QelOsalMemAlloc(sizeof(Autoconfigurator)));
  if (p == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_NOMEMORY;
  }
  std::memset(p, 0, sizeof(Autoconfigurator));
  p->pool = pool;
  p->master = master;
  if (auto* adopt = reinterpret_cast<const QelCfgValueItem*>(CfgFind(pool, kAdopt)); adopt != nullptr) {
    std::printf("\r\n Use external Autoconfigurator instance ...\r");
    p->handle = static_cast<uint32_t>(adopt->value);
    p->adopted = 1;
  } else {
    std::printf("\r\n Create Autoconfigurator instance ...\r");
    const uint32_t created = QELAutoconfiguratorCreate(master, QELSyncQueueLoopGetQueue(loop), &p->handle);
    uint32_t failed = created;
    if (created != ECAT_S_NOERROR) {
      PrintCode("Can't create Configurator: 0x%04X (%s)\r\n", created);
    } else {
      failed = QELAutoconfiguratorSetDword(p->handle, 0, "cfg/ScanBusToggle", 0, 1, 0);
      if (failed != ECAT_S_NOERROR) {
        PrintCode("Autoconfigurator trigger failed: 0x%04X (%s)\r\n", failed);
        QELAutoconfiguratorDestroy(p->handle);
      }
    }
    if (failed != ECAT_S_NOERROR) {
      QELConfigurationItemDestroy(pool);
      QelOsalMemFree(p);
      return failed;
    }
  }
  Autoconfigurator_Init(loop, 0, p);
  return ECAT_S_NOERROR;
}

uint32_t AcExportProcessorStart(QelEm2SyncLoop* loop, uint32_t master, uint32_t autoconfigurator, QelCfgWord* pool) {
  // An explicit handle wins; 0 falls back to the kExportHandle item, and 0 from both is refused.
  if (autoconfigurator == 0 && pool != nullptr) {
    autoconfigurator = static_cast<uint32_t>(CfgValue(pool, kExportHandle, 0));
  }
  if (loop == nullptr || autoconfigurator == 0) {
    QELConfigurationItemDestroy(pool);
    return loop == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_LOADCONFIGVERIFY;
  }
  auto* p = static_cast<AcExport*>(QelOsalMemAlloc(sizeof(AcExport)));
  if (p == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_NOMEMORY;
  }
  *p = AcExport{autoconfigurator, pool, ECAT_S_NOERROR, master, false, nullptr};
  // Must precede AcExport_Init, which can run through to AcExport_Finalize and free p; registering
  // later would put a freed record on the list.
  Register(p);
  void* next = AcExport_Init(loop, autoconfigurator, p);
  // Null means the export has ended or the loader carries it on, and p may be gone. A step that
  // can't be attached would never run, so the export ends at once and the finish items hear
  // ECAT_E_NOMEMORY.
  if (next != nullptr &&
      QELSyncQueueLoopAttach(loop, autoconfigurator, reinterpret_cast<QELSyncLoopStep>(next), p) != ECAT_S_NOERROR) {
    p->result = ECAT_E_NOMEMORY;
    AcExport_Finalize(loop, autoconfigurator, p);
  }
  return ECAT_S_NOERROR;
}

}  // namespace qel2
