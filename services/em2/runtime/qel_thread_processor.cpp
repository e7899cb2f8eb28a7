// The thread processor (0xB): processors run in a worker thread with a sync
// loop of their own. Master form: the thread runs the master processor and
// its creator blocks on a start and a stop event. Default form: started in
// a parent's loop, the thread runs child processors and the parent learns
// of start-up and end through master events in its own loop.
//
// Both forms signal the thread through an event provider: the master form
// makes one of its own on the master, so that a stop always reaches the
// thread's loop and the creator joins the thread only after its loop has
// emptied.
#include <host_os/qel_osal.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

constexpr uint32_t kPriority = 0xB01;
constexpr uint32_t kCpu = 0xB02;
constexpr uint32_t kStackSize = 0xB03;
constexpr uint32_t kOwnQueue = 0xB04;
constexpr uint32_t kMasterConfiguration = 0xB05;
constexpr uint32_t kOnStart = 0xB06;
constexpr uint32_t kOnInitComplete = 0xB07;
constexpr uint32_t kOnStop = 0xB08;
constexpr uint32_t kOnDestroy = 0xB09;
constexpr uint32_t kTransactionPool = 0xB10;
constexpr uint32_t kMasterOnCreate = 0x306;
constexpr uint32_t kMasterOnInit = 0x308;
constexpr uint32_t kMasterProvider = 0x310;

constexpr uint32_t kDefaultPriority = 94;
constexpr uint32_t kDefaultStack = 4096;
constexpr uint32_t kEventCapacity = 100;
constexpr uint32_t kTransportCapacity = 32;

constexpr uint32_t kStartChildren = 1;
constexpr uint32_t kInitComplete = 2;
constexpr uint32_t kStopRequest = 3;
constexpr uint32_t kExitThread = 4;
constexpr uint32_t kFinalized = 5;

constexpr uint32_t kNoMemory = 0x8001;
constexpr uint32_t kInvalid = 0x8002;
constexpr uint32_t kNoChild = 0x8003;
constexpr uint32_t kNoFree = 0x8805;
constexpr uint32_t kMasterFailed = 0x803A;
constexpr uint32_t kRefused = 0x8806;

struct ThreadProcessor {
  QelEm2Thread* thread;
  uint32_t owner;
  QelCfgWord* pool;
  QelEm2SyncLoop* loop;  // the thread's
  QelEm2SyncLoop* parent;
  uint32_t queue;
  uint32_t context;
  ChildSet children;
  void* masterProcessor;
  uint8_t hasChildren;
  uint8_t masterThread;
  uint8_t transactions;
  uint8_t childPending;  // a child's OnInitComplete is awaited
  uint8_t childStarting;
  uint8_t inMasterStart;  // MasterProcessorStart has not returned yet
  uint8_t released;       // the start event has been set (master thread only)
  uint32_t startFailure;  // default form: the external handler's attach or the thread's creation
  QelEm2SyncEvent* startEvent;
  QelEm2SyncEvent* stopEvent;
  QelEm2TransactionPool* threadPool;  // transport transactions, in the thread's loop
  QelEm2TransactionPool* callerPool;  // the functions to run, made by callers
  std::mutex* callerLock;             // callers and the thread meet on callerPool
  uint32_t provider;
  uint32_t providerId;
  uint8_t ownProvider;  // master form: made on the master by the thread
  void* externalHandler;
  void* internalHandler;
  std::atomic<uint32_t> result;
  // Master form: who ends the processor when the creator's wait is over.
  // The thread hands over (the start or stop event follows) unless the
  // creator gave up first; then the thread tears the processor down itself.
  std::atomic<uint32_t> handover;
};

constexpr uint32_t kCreatorWaits = 0;
constexpr uint32_t kHandedOver = 1;
constexpr uint32_t kAbandoned = 2;

// The thread's side: true when the creator still waits (or the start is
// long handed over), false when it gave up.
bool HandOver(ThreadProcessor* p) {
  uint32_t expected = kCreatorWaits;
  return p->handover.compare_exchange_strong(expected, kHandedOver) || expected != kAbandoned;
}

// The creator's side, at the end of its bounded wait: true when it gives
// the processor up to the thread, false when the thread handed over just
// now (its event follows at once).
bool GiveUp(ThreadProcessor* p) {
  uint32_t expected = kCreatorWaits;
  return p->handover.compare_exchange_strong(expected, kAbandoned);
}

using OnStartFn = void (*)(QelEm2SyncLoop*, uint32_t owner, uint32_t result, void* context);

// The loops that thread processors run, so that a caller holding only a
// loop can have a function run in its thread. A record is listed from its
// loop's creation until just before the loop goes; the lock keeps it alive
// while a caller hands a function over.
struct LoopEntry {
  QelEm2SyncLoop* loop;
  ThreadProcessor* processor;
  LoopEntry* next;
};
std::mutex gLoopsLock;
LoopEntry* gLoops = nullptr;

void ListLoop(ThreadProcessor* p) {
  auto* entry = static_cast<LoopEntry*>(QelOsalMemAlloc(sizeof(LoopEntry)));
  // Unlisted, the loop's functions are run by nobody else: callers find
  // no thread processor for it.
  if (entry == nullptr) return;
  std::lock_guard lock(gLoopsLock);
  *entry = {p->loop, p, gLoops};
  gLoops = entry;
}

void UnlistLoop(ThreadProcessor* p) {
  std::lock_guard lock(gLoopsLock);
  for (LoopEntry** link = &gLoops; *link != nullptr; link = &(*link)->next) {
    if ((*link)->processor == p) {
      LoopEntry* entry = *link;
      *link = entry->next;
      QelOsalMemFree(entry);
      return;
    }
  }
}
using OnStopFn = void (*)(QelEm2SyncLoop*, void* context);

uint32_t Generate(ThreadProcessor* p, uint32_t number) {
  return QELMasterEventProviderGenerateEvent(p->provider, ProviderEvent(p->providerId, number), 0, 0, 0);
}

void GenerateOrPrint(ThreadProcessor* p, uint32_t number, const char* line) {
  const uint32_t sent = Generate(p, number);
  if (sent != ECAT_S_NOERROR) PrintCode(line, sent);
}

// One-shot callbacks: every item id leaves the pool, in order, is called
// and destroyed.
template <typename Call>
void TakeAndCall(ThreadProcessor* p, uint32_t id, Call call) {
  QelCfgWord* taken = NewPool(0x30000B00u | QEL_CFG_POOL_FLAG);
  if (taken == nullptr) return;
  for (QelCfgWord* item = nullptr; CfgTake(&p->pool, id, &item) == ECAT_S_NOERROR && item != nullptr;) {
    if (CfgAppend(&taken, item) != ECAT_S_NOERROR) QELConfigurationItemDestroy(item);
  }
  for (QelCfgWord** item = Items(taken); *item != nullptr; ++item) {
    auto* callback = reinterpret_cast<QelCfgCallbackItem*>(*item);
    call(callback->function, callback->context);
  }
  QELConfigurationItemDestroy(taken);
}

// Appends items to *pool in order; on the first failure the rest are
// freed: 0 or 0x8001 (a null item counts as out of memory).
uint32_t AppendAll(QelCfgWord** pool, std::initializer_list<QelCfgWord*> items) {
  uint32_t result = *pool != nullptr ? ECAT_S_NOERROR : kNoMemory;
  for (QelCfgWord* item : items) {
    if (result == ECAT_S_NOERROR && (item == nullptr || CfgAppend(pool, item) != ECAT_S_NOERROR)) result = kNoMemory;
    if (result != ECAT_S_NOERROR) QelOsalMemFree(item);
  }
  return result;
}

// An event processor's pool: capacity, one filter, OnInitComplete (when
// given) and OnProcessing, all with the record as context.
QelCfgWord* HandlerPool(uint32_t filterCode, Notify onInit, OnProcessing onProcessing, void* record) {
  QelCfgWord* pool = Param_EventHandler_Config_Create();
  uint32_t made = AppendAll(&pool, {NewValueItem(0x601, kEventCapacity), NewPairItem(0x602, filterCode, kProviderMask),
                                    NewCallbackItem(0x604, reinterpret_cast<void*>(onProcessing), record)});
  if (made == ECAT_S_NOERROR && onInit != nullptr) {
    made = AppendAll(&pool, {NewCallbackItem(0x603, reinterpret_cast<void*>(onInit), record)});
  }
  if (made == ECAT_S_NOERROR) return pool;
  QELConfigurationItemDestroy(pool);
  return nullptr;
}

void InitCompleteCallbacks(QelEm2SyncLoop* loop, ThreadProcessor* p) {
  const uint32_t result = p->result.load();
  TakeAndCall(p, kOnInitComplete, [&](void* function, void* context) {
    reinterpret_cast<Notify>(function)(loop, result, context);
  });
}

QelEm2TransactionPool* PoolOf(QelEm2SyncLoop* loop) {
  void** slot = QELSyncLoopGetTransactionPool(loop);
  return slot != nullptr ? static_cast<QelEm2TransactionPool*>(*slot) : nullptr;
}

// ---- Running functions in the thread ----

QelEm2Transaction* FirstFree(QelEm2TransactionPool* pool) {
  for (uint32_t i = 0; pool != nullptr && i < pool->count; ++i) {
    QelEm2Transaction* transaction = pool->transactions[i];
    if (transaction->processing == 0 && transaction->set == 0) return transaction;
  }
  return nullptr;
}

void* ThreadExecuteTransactionFunction(QelEm2SyncLoop* loop, uint32_t key, void* context);

uint32_t AttachTransport(ThreadProcessor* p, uint32_t handle) {
  return QELSyncQueueLoopAttach(p->loop, handle, ThreadExecuteTransactionFunction, p);
}

void* ThreadExecuteTransactionFunction(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<ThreadProcessor*>(context);
  QelEm2Transaction* work = nullptr;
  {
    std::lock_guard lock(*p->callerLock);
    work = FirstFree(p->callerPool);
    if (work != nullptr) work->processing = 1;
  }
  while (work != nullptr) {
    auto function = reinterpret_cast<ThreadFunction>(reinterpret_cast<void*>(work->step));
    if (function == nullptr) {
      TransactionSet(work, ECAT_S_NOERROR);
      break;
    }
    const uint32_t result = function(loop, work, work->argument);
    if (Failed(result)) {
      PrintCode("\nThread Processor: One of transactions failed in Thread Processor Execute: 0x%04X (%s)\r\n", result);
      TransactionSet(work, result);
      break;
    }
    if (result == kUnderWay) break;
  }
  // The transport transaction serves the next caller under a new handle;
  // callers see it free only once that handle listens.
  std::lock_guard lock(*p->callerLock);
  for (uint32_t i = 0; i < p->threadPool->count; ++i) {
    QelEm2Transaction* transport = p->threadPool->transactions[i];
    if (transport->handle != key) continue;
    uint32_t handle = key;
    if (TransactionReopen(loop, p->threadPool, &handle, nullptr, nullptr) == ECAT_S_NOERROR &&
        AttachTransport(p, handle) == ECAT_S_NOERROR) {
      transport->set = 0;
    }
    break;
  }
  return nullptr;
}

// ---- In the thread ----

uint32_t CreateLoopInThread(ThreadProcessor* p) {
  const QelCfgWord* own = CfgFind(p->pool, kOwnQueue);
  if (own != nullptr) {
    uint32_t made = QELSyncQueueCreate(static_cast<uint32_t>(own[1]), &p->queue);
    if (made != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: An error occurred while creating Synchronization Queue: 0x%04X (%s)\n", made);
      return made;
    }
    made = QELMasterContextCreate(0, &p->context);
    if (made != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: An error occurred while creating Master Context: 0x%04X (%s)\n", made);
      return made;
    }
    made = QELMasterContextInitialize(p->context);
    if (made != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't initialize Context instance: 0x%04X (%s)\n", made);
      return made;
    }
  }
  std::printf("\n Thread Processor: Initialize Synchronization Loop ...");
  const uint32_t created = QELSyncLoopCreate(p->context, p->queue, &p->loop);
  if (created != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: An error occurred while initializing Synchronization Loop: 0x%04X (%s)\n", created);
    return created;
  }
  p->context = p->queue = 0;  // the loop owns them now
  ListLoop(p);
  QelCfgWord* configuration = nullptr;
  uint32_t made = CfgTake(&p->pool, kTransactionPool, &configuration);
  if (made == ECAT_S_NOERROR && configuration == nullptr) return ECAT_S_NOERROR;
  // Its own provider (made with the owner, or by the master form once the
  // master exists), so that its events never meet the thread's.
  if (made == ECAT_S_NOERROR) made = QELSyncLoopCreateTransactionPool(p->loop, p->owner, configuration);
  if (made != ECAT_S_NOERROR) {
    // No transport transactions: running a function in the thread fails.
    PrintCode("Thread Processor: Can't create Transaction Pool in Thread: 0x%04X (%s)\r\n", made);
    return ECAT_S_NOERROR;
  }
  QelEm2TransactionPool* pool = PoolOf(p->loop);
  const uint32_t capacity = pool->capacity != 0 ? pool->capacity : kTransportCapacity;
  for (uint32_t i = 0; i < capacity; ++i) {
    QelEm2Transaction* transport = nullptr;
    uint32_t handle = 0;
    uint32_t step = TransactionCreate(QELSyncLoopGetTransactionPool(p->loop), nullptr, nullptr, &transport);
    if (step != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't create Transaction inside Thread: 0x%04X (%s)\n", step);
      break;
    }
    step = TransactionOpen(transport, nullptr, nullptr, &handle);
    if (step != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't open Transaction inside Thread: 0x%04X (%s)\n", step);
      break;
    }
    step = AttachTransport(p, handle);
    if (step != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't attach function to Sync Queue in Thread: 0x%04X (%s)\n", step);
      break;
    }
  }
  std::lock_guard lock(*p->callerLock);
  p->threadPool = pool;
  return ECAT_S_NOERROR;
}

void OnStart(ThreadProcessor* p) {
  const uint32_t result = p->result.load();
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<QelCfgCallbackItem*>(CfgFind(p->pool, kOnStart, k));
    if (item == nullptr) break;
    reinterpret_cast<OnStartFn>(item->function)(p->loop, p->owner, result, item->context);
  }
  if (p->hasChildren != 0) {
    GenerateOrPrint(p, kStartChildren,
                    "Thread Processor: Failed to generate sync event THREAD_PROCESSOR_START_CHILDREN_INIT_EVENT: "
                    "0x%04X (%s)\r\n");
  } else if (p->masterThread == 0) {
    // Nothing to start: the start-up is complete.
    GenerateOrPrint(p, kInitComplete,
                    "Thread Processor: Failed to wait sync event THREAD_PROCESSOR_INIT_COMPLETE_EVENT: 0x%04X (%s)\r\n");
  }
}

QelCfgWord* TakeChildConfiguration(ThreadProcessor* p) {
  for (QelCfgWord** item = Items(p->pool); *item != nullptr; ++item) {
    const uint32_t id = static_cast<uint32_t>(**item & QEL_CFG_ID_MASK);
    if (id != 0x600 && id != 0x800) continue;
    QelCfgWord* taken = nullptr;
    return CfgTake(&p->pool, id, &taken) == ECAT_S_NOERROR ? taken : nullptr;
  }
  return nullptr;
}

// Children start one after the other: the next one when the last one's
// OnInitComplete has come, so a child that completes in later steps of
// this loop is never waited for by blocking the loop.
void StartChildren(QelEm2SyncLoop* loop, ThreadProcessor* p) {
  while (!Failed(p->result.load())) {
    QelCfgWord* configuration = TakeChildConfiguration(p);
    if (configuration == nullptr) break;
    p->childPending = 1;
    p->childStarting = 1;
    const uint32_t started = ChildProcessor_Init(loop, &p->children, configuration);
    p->childStarting = 0;
    if (Failed(started)) {
      PrintCode("Thread Processor: Child Processor initialization failed: 0x%04X (%s)\n", started);
      p->result = started;
      p->childPending = 0;
    }
    if (p->childPending != 0) return;
  }
  GenerateOrPrint(p, kInitComplete,
                  "Thread Processor: Failed to wait sync event THREAD_PROCESSOR_INIT_COMPLETE_EVENT: 0x%04X (%s)\r\n");
}

void ChildInitComplete(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<ThreadProcessor*>(static_cast<ChildRecord*>(context)->parent);
  if (Failed(result)) {
    PrintCode("Thread Processor: Child Processor initialization failed: 0x%04X (%s)\n", result);
    p->result = result;
  }
  p->childPending = 0;
  if (p->childStarting == 0) StartChildren(loop, p);
}

uint32_t InternalHandlerProcessing(QelEm2SyncLoop* loop, uint32_t handler, void* context);

void ExitThread(QelEm2SyncLoop* loop, ThreadProcessor* p) {
  std::unique_lock callers(*p->callerLock);  // a caller racing the stop finds no pool
  if (p->threadPool != nullptr) {
    const uint32_t destroyed = TransactionPoolDestroy(loop, p->threadPool);
    if (destroyed != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Failed to destroy transport Transaction Pool: 0x%04X (%s)\n", destroyed);
    }
    p->threadPool = nullptr;
  }
  callers.unlock();
  for (bool pending = true; pending;) {
    if (ChildProcessor_FinalizeChildren(loop, p->owner, &p->children, &pending) != ECAT_S_NOERROR) break;
  }
  if (p->internalHandler != nullptr) {
    const uint32_t stopped = EventProcessorStop(loop, p->internalHandler);
    if (Failed(stopped)) PrintCode("Thread Processor: Can't stop internal Event Handler: 0x%04X (%s)\n", stopped);
    p->internalHandler = nullptr;
  }
  if (p->ownProvider != 0) {
    // Gone before its master; the creator's stop has been delivered.
    QELMasterEventProviderDestroy(p->provider);
    p->ownProvider = 0;
  }
  if (p->masterProcessor != nullptr) {
    const uint32_t stopped = MasterProcessorStop(loop, p->masterProcessor);
    if (Failed(stopped)) PrintCode("Thread Processor: Can't stop Master processor: 0x%04X (%s)\n", stopped);
    p->masterProcessor = nullptr;
    p->provider = p->providerId = 0;
  }
}

void OnStopStep(QelEm2SyncLoop* loop, ThreadProcessor* p) {
  TakeAndCall(p, kOnStop, [&](void* function, void* context) { reinterpret_cast<OnStopFn>(function)(loop, context); });
  GenerateOrPrint(p, kExitThread,
                  "Thread Processor: Failed to wait sync event THREAD_PROCESSOR_EXIT_THREAD_EVENT: 0x%04X (%s)\r\n");
}

uint32_t InternalHandlerProcessing(QelEm2SyncLoop* loop, uint32_t handler, void* context) {
  auto* p = static_cast<ThreadProcessor*>(context);
  EcatV2Event event{};
  if (QELMasterEventHandlerGetLastEvent(handler, &event) != ECAT_S_NOERROR) return ECAT_S_NOERROR;
  switch (event.code & 0xFFFFu) {
    case kStopRequest: OnStopStep(loop, p); break;
    case kStartChildren: StartChildren(loop, p); break;
    case kExitThread: ExitThread(loop, p); break;
    default: break;
  }
  return ECAT_S_NOERROR;
}

uint32_t StartInternalHandler(ThreadProcessor* p, uint32_t filterCode) {
  QelCfgWord* pool = HandlerPool(filterCode, nullptr, InternalHandlerProcessing, p);
  if (pool == nullptr) return kNoMemory;
  return EventProcessorStart(p->loop, p->owner, pool, &p->internalHandler);
}

void DestroyThreadLoop(ThreadProcessor* p, const char* line) {
  UnlistLoop(p);
  if (p->loop != nullptr) {
    const uint32_t destroyed = QELSyncLoopDestroy(p->loop);
    if (destroyed != ECAT_S_NOERROR) PrintCode(line, destroyed);
    p->loop = nullptr;
  }
}

uint32_t DefaultThread(void* argument) {
  auto* p = static_cast<ThreadProcessor*>(argument);
  uint32_t started = CreateLoopInThread(p);
  // The handler listens before OnStart generates the first event for it.
  if (started == ECAT_S_NOERROR) {
    started = StartInternalHandler(p, ProviderFilter(p->providerId));
    if (started != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't start internal Event Handler in Thread: 0x%04X (%s)\n", started);
    }
  }
  if (started == ECAT_S_NOERROR) {
    OnStart(p);
    QELSyncLoopMT(p->loop);
  } else {
    // The parent learns of the failure through OnInitComplete, then event 5.
    p->result = started;
    GenerateOrPrint(p, kInitComplete,
                    "Thread Processor: Failed to wait sync event THREAD_PROCESSOR_INIT_COMPLETE_EVENT: 0x%04X (%s)\r\n");
  }
  DestroyThreadLoop(p, "Thread Processor: An error occurred while finalizing Synchronization Loop: 0x%04X (%s)\n");
  GenerateOrPrint(p, kFinalized,
                  "Thread Processor: Failed to generate sync event THREAD_PROCESSOR_PROCESSORS_ARE_FINILIZED_EVENT: "
                  "0x%04X (%s)\r\n");
  return kFinished;
}

// Every early end of the master thread records its error and releases the
// creator, which then tears down.
void ReleaseCreator(ThreadProcessor* p) {
  p->released = 1;
  if (!HandOver(p)) return;  // nobody waits any more
  const uint32_t set = QELSyncEventSet(p->startEvent);
  if (set != ECAT_S_NOERROR) PrintCode("Thread Processor: Can't set sync event 'Master creation done': 0x%04X (%s)\r\n", set);
}

void MasterOnCreate(QelEm2SyncLoop* loop, uint32_t master, uint32_t result, void* context) {
  auto* p = static_cast<ThreadProcessor*>(context);
  p->result = result;
  if (Failed(result)) {
    PrintCode("Thread Processor: Master creation in Thread failed : 0x%04X (%s)\n", result);
    return;
  }
  p->owner = master;
  const uint32_t provided = QELMasterEventProviderCreate(master, &p->provider, &p->providerId);
  if (provided != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Can't get Event Provider in Thread: 0x%04X (%s)\r\n", provided);
    p->result = provided;
    return;
  }
  p->ownProvider = 1;
  const uint32_t handled = StartInternalHandler(p, ProviderEvent(p->providerId, 0));
  if (handled != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Can't create Event Handler in Thread: 0x%04X (%s)\r\n", handled);
    p->result = handled;
    return;
  }
  if (p->threadPool != nullptr) {
    uint32_t made = QELMasterEventProviderCreate(master, &p->threadPool->provider, &p->threadPool->providerId);
    if (made == ECAT_S_NOERROR) made = TransactionPoolCreateEH(loop, master, p->threadPool);
    if (made != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't create Event Handler in Transaction Pool: 0x%04X (%s)\r\n", made);
    }
  }
}

// The exit of a master whose start-up failed where no event reaches the
// thread: on the loop's next key.
void* ExitStep(QelEm2SyncLoop* loop, uint32_t, void* context) {
  ExitThread(loop, static_cast<ThreadProcessor*>(context));
  return nullptr;
}

void MasterOnInit(QelEm2SyncLoop* loop, uint32_t, uint32_t result, void* context) {
  auto* p = static_cast<ThreadProcessor*>(context);
  if (!Failed(p->result.load())) p->result = result;
  // A creator that gave up takes no master: it goes down again.
  if (p->handover.load() == kAbandoned && !Failed(p->result.load())) p->result = kMasterFailed;
  if (Failed(p->result.load())) {
    PrintCode("Thread Processor: Master initialization in thread failed : 0x%04X (%s)\n", p->result.load());
    // Not from inside the master processor's own callback: the master
    // thread exits once the start has returned, or on event 4.
    if (p->inMasterStart == 0 && (p->provider == 0 || Generate(p, kExitThread) != ECAT_S_NOERROR)) {
      QELSyncQueueLoopAttach(loop, 0, ExitStep, p);
    }
  }
  ReleaseCreator(p);
}

void FinalTeardown(QelEm2SyncLoop* loop, ThreadProcessor* p);

uint32_t MasterThread(void* argument) {
  auto* p = static_cast<ThreadProcessor*>(argument);
  QelCfgWord* configuration = nullptr;
  CfgTake(&p->pool, kMasterConfiguration, &configuration);
  uint32_t started = CreateLoopInThread(p);
  if (started == ECAT_S_NOERROR) {
    OnStart(p);
    QelCfgWord* provider = nullptr;
    while (CfgTake(&configuration, kMasterProvider, &provider) == ECAT_S_NOERROR && provider != nullptr) {
      QELConfigurationItemDestroy(provider);
    }
    started = AppendAll(&configuration,
                        {NewCallbackItem(kMasterOnInit, reinterpret_cast<void*>(&MasterOnInit), p),
                         NewCallbackItem(kMasterOnCreate, reinterpret_cast<void*>(&MasterOnCreate), p)});
  }
  if (started == ECAT_S_NOERROR) {
    std::printf("\n Thread Processor: Initialize Master in Thread...");
    const uint64_t period = uint64_t{MasterProcessor_GetCycleTimeUs(configuration)} * 1000u;
    p->inMasterStart = 1;
    started = MasterProcessorStart(p->loop, configuration, &p->masterProcessor);
    p->inMasterStart = 0;
    configuration = nullptr;  // the master processor's, also when it failed
    if (started != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't initialize master in Thread: 0x%04X (%s)\n", started);
      p->masterProcessor = nullptr;
    } else {
      // A run that failed inside the start: the creator has been released.
      if (Failed(p->result.load())) ExitThread(p->loop, p);
      // A single-threaded master is driven by this loop at its cycle time.
      const uint32_t ran = QELSyncLoopProcess(p->loop, period);
      // A loop that ended before the master came up must not leave the
      // creator waiting.
      if (p->released == 0) started = Failed(ran) ? ran : kMasterFailed;
      if (p->released == 0) PrintCode("Thread Processor: Can't initialize master in Thread: 0x%04X (%s)\n", started);
    }
  }
  QELConfigurationItemDestroy(configuration);
  if (started != ECAT_S_NOERROR) {
    p->result = started;
    ReleaseCreator(p);
  }
  DestroyThreadLoop(p,
                    "Thread Processor: An error occurred while finalizing Synchronization Loop in Thread: 0x%04X (%s)\n");
  if (!HandOver(p)) {
    // The creator gave up waiting: nobody joins this thread.
    FinalTeardown(nullptr, p);
    return kFinished;
  }
  const uint32_t set = QELSyncEventSet(p->stopEvent);
  // The creator tears down; the thread only ends.
  if (set != ECAT_S_NOERROR) PrintCode("Thread Processor: Can't set sync event 'Master is stopped': 0x%04X (%s)\r\n", set);
  return kFinished;
}

uint32_t CreateThread(ThreadProcessor* p, QELThreadFunction function) {
  auto priority = static_cast<uint32_t>(CfgValue(p->pool, kPriority, kDefaultPriority));
  const auto cpu = static_cast<uint32_t>(CfgValue(p->pool, kCpu, 0));
  const auto stack = static_cast<uint32_t>(CfgValue(p->pool, kStackSize, kDefaultStack));
  if (p->thread != nullptr) {
    const uint32_t destroyed = QELThreadDestroy(p->thread);
    if (destroyed != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: An error occurred while destroying thread: 0x%04X (%s)\n", destroyed);
    } else {
      std::printf("Thread Processor: Previous Thread is destroyed");
    }
    p->thread = nullptr;
  }
  uint32_t created = QELThreadCreateEx(function, p, priority, cpu, stack, &p->thread);
  // Where real-time priority is not permitted the thread runs at the
  // creator's; the message tells the priority it got (0 outside real time).
  if (created == kRefused) {
    created = QELThreadCreateEx(function, p, 0, cpu, stack, &p->thread);
    int policy = 0;
    sched_param creator{};
    priority = pthread_getschedparam(pthread_self(), &policy, &creator) == 0
                   ? static_cast<uint32_t>(creator.sched_priority)
                   : 0u;
  }
  if (created != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Can't create new Thread: 0x%04X (%s)\n", created);
    return created;
  }
  std::printf("\n Thread Processor: Thread is created (prio=%d aff=%d stacksize=%d).\n", static_cast<int>(priority),
              static_cast<int>(cpu), static_cast<int>(stack));
  return ECAT_S_NOERROR;
}

// ---- In the parent's loop, or the creator ----

// Only the creator (master form) or the parent's loop (default form) runs
// it, after the thread's loop has ended or when the thread never came up:
// nobody waits on the start event any more, and the join returns.
void FinalTeardown(QelEm2SyncLoop* loop, ThreadProcessor* p) {
  if (p->thread != nullptr) {
    const uint32_t destroyed = QELThreadDestroy(p->thread);
    if (destroyed != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: An error occurred while destroying Thread: 0x%04X (%s)\n", destroyed);
    } else {
      std::printf("Thread Processor: Thread is destroyed");
    }
    p->thread = nullptr;
  }
  if (p->masterThread == 0 && p->provider != 0) {
    const uint32_t destroyed = QELMasterEventProviderDestroy(p->provider);
    if (destroyed != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: An error occurred while destroying Event provider in Thread processor: 0x%04X (%s)\n",
                destroyed);
    }
  }
  p->provider = 0;
  if (p->externalHandler != nullptr) {
    const uint32_t stopped = EventProcessorStop(loop, p->externalHandler);
    if (Failed(stopped)) {
      PrintCode("Thread Processor: An error occurred while destroying external Event processor: 0x%04X (%s)\n", stopped);
    }
  }
  for (QelEm2SyncEvent* event : {p->startEvent, p->stopEvent}) {
    if (event != nullptr) QELSyncEventDestroy(event);
  }
  if (p->masterThread == 0) {
    const uint32_t result = p->result.load();
    TakeAndCall(p, kOnDestroy, [&](void* function, void* context) {
      reinterpret_cast<Notify>(function)(loop, result, context);
    });
  }
  if (p->callerPool != nullptr) TransactionPoolDestroy(nullptr, p->callerPool);
  delete p->callerLock;
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p->children.children);
  std::printf("Thread Processor: Thread Processor is stopped");
  p->~ThreadProcessor();
  QelOsalMemFree(p);
}

uint32_t ExternalHandlerProcessing(QelEm2SyncLoop* loop, uint32_t handler, void* context) {
  auto* p = static_cast<ThreadProcessor*>(context);
  EcatV2Event event{};
  if (QELMasterEventHandlerGetLastEvent(handler, &event) != ECAT_S_NOERROR) return ECAT_S_NOERROR;
  if ((event.code & 0xFFFFu) == kInitComplete) InitCompleteCallbacks(loop, p);
  // The thread has ended: the record goes, and with it this handler.
  if ((event.code & 0xFFFFu) == kFinalized) FinalTeardown(loop, p);
  return ECAT_S_NOERROR;
}

void ExternalHandlerInitComplete(QelEm2SyncLoop*, uint32_t result, void* context) {
  auto* p = static_cast<ThreadProcessor*>(context);
  if (Failed(result)) {
    p->startFailure = result;
    return;
  }
  for (QelCfgWord** item = Items(p->pool); *item != nullptr; ++item) {
    const uint32_t id = static_cast<uint32_t>(**item & QEL_CFG_ID_MASK);
    if (id == 0x600 || id == 0x800) p->hasChildren = 1;
  }
  // Apart from the result, which the thread may already be writing.
  p->startFailure = CreateThread(p, DefaultThread);
}

}  // namespace

ThreadProcessorBounds g_threadProcessorBounds;

uint32_t ThreadProcessorStart(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, void** handle) {
  if (handle == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  auto* p = static_cast<ThreadProcessor*>(QelOsalMemAlloc(sizeof(ThreadProcessor)));
  auto* lock = p != nullptr ? new (std::nothrow) std::mutex : nullptr;
  if (lock == nullptr) {
    QelOsalMemFree(p);
    QELConfigurationItemDestroy(pool);
    *handle = nullptr;
    return kNoMemory;
  }
  std::memset(static_cast<void*>(p), 0, sizeof(ThreadProcessor));
  new (&p->result) std::atomic<uint32_t>(0);
  new (&p->handover) std::atomic<uint32_t>(kCreatorWaits);
  *handle = p;
  p->owner = owner;
  p->pool = pool;
  p->parent = loop;
  p->callerLock = lock;
  p->children.parent = p;
  p->children.owner = owner;
  p->children.onInitComplete = ChildInitComplete;
  uint32_t result = ECAT_S_NOERROR;
  const QelCfgWord* transactions = CfgFind(pool, kTransactionPool);
  if (transactions != nullptr) {
    // The item itself goes to the thread's pool; this side grows as needed.
    p->transactions = 1;
    result = TransactionPoolCreate(nullptr, 0, nullptr, &p->callerPool);
  }
  if (result == ECAT_S_NOERROR && loop == nullptr && owner == 0) {
    if (CfgFind(pool, kMasterConfiguration) == nullptr) {
      std::printf("Thread Processor: Master configuration wasn't found in Thread Processor configuration pool");
      result = kInvalid;
    }
    p->masterThread = 1;
    if (result == ECAT_S_NOERROR && (p->startEvent = QELSyncEventCreate()) == nullptr) {
      std::printf("Thread Processor: Failed to create start sync event\r");
      result = kNoMemory;
    }
    if (result == ECAT_S_NOERROR && (p->stopEvent = QELSyncEventCreate()) == nullptr) {
      std::printf("\nThread Processor: Failed to create stop sync event\r");
      result = kNoMemory;
    }
    if (result == ECAT_S_NOERROR) result = CreateThread(p, MasterThread);
    if (result == ECAT_S_NOERROR) {
      uint32_t waited = QELSyncEventWait(p->startEvent, g_threadProcessorBounds.startUs);
      if (waited == ECAT_E_CALLTIMEOUT && GiveUp(p)) {
        PrintCode("Thread Processor: Can't wait sync event 'Master Processor creation is completed': 0x%04X (%s)\r\n",
                  waited);
        *handle = nullptr;
        return waited;
      }
      // Handed over as the wait ended: the event is set.
      if (waited == ECAT_E_CALLTIMEOUT) waited = QELSyncEventWait(p->startEvent, QEL_SYNC_EVENT_INFINITE);
      if (waited != ECAT_S_NOERROR) {
        PrintCode("Thread Processor: Can't wait sync event 'Master Processor creation is completed': 0x%04X (%s)\r\n",
                  waited);
        return waited;
      }
      if (Failed(p->result.load())) {
        // The thread has ended or ends on its own: join it and tear down.
        FinalTeardown(nullptr, p);
        *handle = nullptr;
        return kMasterFailed;
      }
      InitCompleteCallbacks(nullptr, p);
      return ECAT_S_NOERROR;
    }
  } else if (result == ECAT_S_NOERROR) {
    std::printf("Thread processor: Start ...");
    result = QELMasterEventProviderCreate(owner, &p->provider, &p->providerId);
    if (result != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Can't create Event Provider to synchronize between threads: 0x%04X (%s)\n", result);
    } else {
      QelCfgWord* external =
          HandlerPool(ProviderFilter(p->providerId), ExternalHandlerInitComplete, ExternalHandlerProcessing, p);
      result = external != nullptr ? EventProcessorStart(loop, owner, external, &p->externalHandler) : kNoMemory;
      if (result == ECAT_S_NOERROR) result = p->startFailure;
      if (result != ECAT_S_NOERROR) {
        PrintCode("Thread Processor: Can't start external event handler: 0x%04X (%s)\n", result);
      }
    }
    if (result == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  }
  PrintCode("Thread Processor: An error occurred during creation of the Thread Processor: 0x%04X (%s)\r\n", result);
  FinalTeardown(loop, p);
  *handle = nullptr;
  return result;
}

uint32_t ThreadProcessorStop(QelEm2SyncLoop* loop, void* handle) {
  auto* p = static_cast<ThreadProcessor*>(handle);
  if (p == nullptr) return ECAT_E_INVALIDPOINTER;
  std::printf("\nThread Processor Stop...");
  // From here the creator waits again, for the thread's end.
  p->handover = kCreatorWaits;
  if (p->provider == 0) {
    FinalTeardown(loop, p);
    return kUnderWay;
  }
  const uint32_t sent = Generate(p, kStopRequest);
  if (sent != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Failed to generate sync event for Master Stop request: 0x%04X (%s)\r\n", sent);
    return sent;
  }
  if (p->masterThread == 0) return kUnderWay;
  uint32_t waited = QELSyncEventWait(p->stopEvent, g_threadProcessorBounds.stopUs);
  if (waited == ECAT_E_CALLTIMEOUT && GiveUp(p)) {
    PrintCode("Thread Processor: Can't wait sync event 'Master is stopped': 0x%04X (%s)\r\n", waited);
    return waited;
  }
  if (waited == ECAT_E_CALLTIMEOUT) waited = QELSyncEventWait(p->stopEvent, QEL_SYNC_EVENT_INFINITE);
  if (waited != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Can't wait sync event 'Master is stopped': 0x%04X (%s)\r\n", waited);
    return waited;
  }
  FinalTeardown(nullptr, p);
  return kUnderWay;
}

uint32_t ThreadProcessorGetChildProcessor(void* handle, uint32_t id, void** child) {
  auto* p = static_cast<ThreadProcessor*>(handle);
  if (p == nullptr || child == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint32_t i = p->children.count; i-- > 0;) {
    ChildRecord* record = p->children.children[i];
    if (record->id == id && record->handle != nullptr) {
      *child = record->handle;
      return ECAT_S_NOERROR;
    }
  }
  return kNoChild;
}

uint32_t ThreadProcessorGetFreeTransaction(QelEm2TransactionPool* pool, QelEm2Transaction** transaction) {
  if (transaction == nullptr) return ECAT_E_INVALIDPOINTER;
  QelEm2Transaction* found = FirstFree(pool);
  if (found == nullptr) return kNoFree;
  *transaction = found;
  return ECAT_S_NOERROR;
}

uint32_t ThreadProcessorExecuteFunction(uint32_t, void* handle, ThreadFunction function, void* argument,
                                        uint32_t* transactionHandle) {
  auto* p = static_cast<ThreadProcessor*>(handle);
  if (p == nullptr || transactionHandle == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard lock(*p->callerLock);
  if (p->transactions == 0 || p->threadPool == nullptr) {
    std::printf("Thread Processor: Transaction Pool wasn't allocated on Thread Processor");
    return kInvalid;
  }
  QelEm2Transaction* transport = nullptr;
  if (ThreadProcessorGetFreeTransaction(p->threadPool, &transport) != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Can't find free Transaction to synchronize on: 0x%04X (%s)\r\n", kNoFree);
    return kNoFree;
  }
  transport->processing = 1;
  QelEm2Transaction* work = nullptr;
  uint32_t result = TransactionCreate(reinterpret_cast<void**>(&p->callerPool),
                                      reinterpret_cast<QELSyncLoopStep>(reinterpret_cast<void*>(function)), argument, &work);
  if (result != ECAT_S_NOERROR) {
    PrintCode("Thread Processor: Transaction creation fail: 0x%04X (%s)\r\n", result);
  } else {
    uint32_t opened = 0;
    result = TransactionOpen(work, nullptr, nullptr, &opened);
    if (result != ECAT_S_NOERROR) {
      PrintCode("Thread Processor: Failed Transaction open: 0x%04X (%s)\r\n", result);
      TransactionDestroy(nullptr, p->callerPool, work);
    } else {
      transport->processing = 0;
      result = TransactionSet(transport, ECAT_S_NOERROR);
      if (result != ECAT_S_NOERROR) {
        PrintCode("Thread Processor: Can't set Transport transaction: 0x%04X (%s)\r\n", result);
        // Never run: the caller has its failure.
        TransactionDestroy(nullptr, p->callerPool, work);
      } else {
        *transactionHandle = opened;
        return ECAT_S_NOERROR;
      }
    }
  }
  transport->processing = 0;
  return result;
}

uint32_t ThreadProcessorExecuteInLoop(QelEm2SyncLoop* loop, ThreadFunction function, void* argument,
                                      uint32_t* transactionHandle) {
  if (loop == nullptr || transactionHandle == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard lock(gLoopsLock);
  for (LoopEntry* entry = gLoops; entry != nullptr; entry = entry->next) {
    if (entry->loop == loop) {
      return ThreadProcessorExecuteFunction(0, entry->processor, function, argument, transactionHandle);
    }
  }
  return kNoChild;
}

void ThreadProcessorForgetInLoop(QelEm2SyncLoop* loop, uint32_t transactionHandle) {
  std::lock_guard lock(gLoopsLock);
  for (LoopEntry* entry = gLoops; entry != nullptr; entry = entry->next) {
    if (entry->loop != loop) continue;
    ThreadProcessor* p = entry->processor;
    std::lock_guard callers(*p->callerLock);
    for (uint32_t i = 0; p->callerPool != nullptr && i < p->callerPool->count; ++i) {
      QelEm2Transaction* work = p->callerPool->transactions[i];
      if (work->handle == transactionHandle && work->set != 0) {
        TransactionDestroy(nullptr, p->callerPool, work);
        return;
      }
    }
    return;
  }
}

}  // namespace qel2
