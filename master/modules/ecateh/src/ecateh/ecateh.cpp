/*
 * Delivers events of a master to client threads through sync queues. Each master gets a Module
 * with its handlers and event providers, attached as services when the master is created.
 * Attaching a handler allocates a fixed pool of sync-queue messages, each bound to a Record.
 * EventSend takes a free message for each matching handler, fills its record and sends it; Process
 * then runs in the client thread, publishes the event as the last one and puts a new message back.
 * One lock per module guards all of this, and a detach completes only when no message is outside
 * any more.
 */
#include "modules/ecateh/src/ecateh/ecateh.h"

#include <string.h>

#include <initializer_list>

#include "common/ecat_handles.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

namespace {

struct Module;

// The upper four bits of code are a set of classes and the lower 28 are compared under mask; see
// Matches.
struct Filter {
  uint32_t code; /* reduced: code AND (mask OR 0xF0000000) */
  uint32_t mask;
};

struct Handler;

// The payload of one pooled message. Its address is the call argument of that message, so the pool
// must not move or be freed while messages refer to it.
struct Record {
  EcatMasterEvent event;
  Handler* handler;
};

// ATTACHED stays set while DETACHING is set, so a test for ATTACHED alone also covers a handler
// that is still detaching.
struct Handler {
  Module* module;
  Filter* filters;
  uint32_t filterCount;
  uint32_t queue;
  // Counts all messages including the reserve one, so capacity - 1 events can be pending before
  // the marker is used.
  uint32_t capacity;
  EcatMessageQueue* freeQueue;    /* sync-queue messages ready for events */
  EcatMessageQueue* reserveQueue; /* the one message for the "lost" marker */
  uint32_t flags;
  // Zero, ECAT_S_QUEUED during a pending detach, or the error of a failed attach.
  uint32_t status;
  Record* pool;
  uint32_t outside; /* messages sent and not yet processed */
  EcatMasterEvent lastEvent;
  uint32_t handle;
};

// The state for one master, passed as user to each service. Both arrays hold handles rather than
// pointers.
struct Module {
  EcatCriticalSection* lock;
  EcatObject* master;
  uint32_t* handlers;
  uint32_t handlerCount;
  uint32_t* providers;
  uint32_t providerCount;
};

class Locked {
 public:
  explicit Locked(Module* module) : module_(module) { EcatEnterCriticalSection(module_->lock); }
  ~Locked() { EcatLeaveCriticalSection(module_->lock); }

 private:
  Module* module_;
};

// Used as the owner of storage entries; zero when the object has no master record.
uint32_t MasterHandle(EcatObject* master) {
  const EcatMaster* record = EcatMasterOf(master);
  return record != nullptr ? record->handle : 0;
}

// If growing fails, the array and the count stay as they were, so callers only need to undo their
// own steps.
bool Append(uint32_t** array, uint32_t* count, uint32_t value) {
  void* grown = EcatReallocEx(*array, sizeof(uint32_t) * (*count + 1u));
  if (grown == nullptr) return false;
  *array = static_cast<uint32_t*>(grown);
  (*array)[(*count)++] = value;
  return true;
}

// Closes the gap and keeps the order of the rest. The memory is not shrunk, and a value that is
// absent changes nothing.
void Remove(uint32_t* array, uint32_t* count, uint32_t value) {
  for (uint32_t i = 0; i < *count; ++i) {
    if (array[i] != value) continue;
    memmove(&array[i], &array[i + 1], (*count - i - 1) * sizeof(uint32_t));
    --*count;
    return;
  }
}

bool Listed(const uint32_t* array, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i) {
    if (array[i] == value) return true;
  }
  return false;
}

// The list is searched first, so a valid handle that belongs to another master's module is
// refused.
Handler* Find(Module* module, uint32_t handle) {
  if (!Listed(module->handlers, module->handlerCount, handle)) return nullptr;
  return static_cast<Handler*>(EcatHandleResolve(handle, ECAT_HANDLE_EVENTHANDLER));
}

// The masked lower bits must agree and at least one class bit must be shared. A filter 0x30010000
// with mask 0x0FFF0000 accepts 0x10010007, as the masked bits are equal and 1 AND 3 is 1. It
// rejects 0x10020007 for the differing bits and 0x40010007 because 4 AND 3 is 0.
bool Matches(const Filter& filter, uint32_t code) {
  return ((code ^ filter.code) & filter.mask & 0x0FFFFFFFu) == 0 && ((code & filter.code) >> 28) != 0;
}

// Hands every message still queued at the handler back to the sync queue.
void ReleaseHeld(Handler* handler) {
  EcatObject* master = handler->module->master;
  for (EcatMessageQueue* queue : {handler->freeQueue, handler->reserveQueue}) {
    // The queues are null for a handler that is not attached.
    if (queue == nullptr) continue;
    uint32_t message = 0;
    uint32_t received = 0;
    while (EcatMessageQueueReceive(queue, &message, sizeof message, &received, 0) == ECAT_S_NOERROR) {
      EcatSyncQueueCallRelease(master, handler->queue, message);
    }
  }
}

// Destroys the queues with whatever is in them, so ReleaseHeld has to run first or the messages
// would be lost to the sync queue. The pointers are reset so that a second call does no harm.
void DropPool(Handler* handler) {
  if (handler->freeQueue != nullptr) EcatMessageQueueDestroy(handler->freeQueue);
  if (handler->reserveQueue != nullptr) EcatMessageQueueDestroy(handler->reserveQueue);
  EcatFreeEx(handler->pool);
  handler->freeQueue = nullptr;
  handler->reserveQueue = nullptr;
  handler->pool = nullptr;
}

// Requires that no message is outside, since the records behind them are freed here. The last
// event is wiped as well.
void FinishDetach(Handler* handler) {
  DropPool(handler);
  memset(&handler->lastEvent, 0, sizeof handler->lastEvent);
  handler->status = 0;
  handler->flags = ECAT_EH_FLAG_DETACHED;
}

// Runs in the client thread that waits on the sync queue.
void Process(uintptr_t argument) {
  auto* record = reinterpret_cast<Record*>(argument);
  Handler* handler = record->handler;
  Module* module = handler->module;
  Locked locked(module);
  handler->lastEvent = record->event;
  handler->status = 0;
  handler->flags |= ECAT_EH_FLAG_EVENT;
  // Tells the sync queue which handler this message was for.
  EcatSyncQueueCallDesignate(module->master, handler->queue, handler->handle);
  --handler->outside;
  if ((handler->flags & ECAT_EH_FLAG_DETACHING) == 0) {
    uint32_t message = 0;
    // A replacement is allocated for the same record, so the record can carry another event.
    if (EcatSyncQueueCallAlloc(module->master, handler->queue, &Process, argument, &message) != ECAT_S_NOERROR) return;
    // The marker came from the reserve queue and has to return there; otherwise a later overflow
    // could not be reported.
    EcatMessageQueue* target = record->event.code == ECAT_EVENT_LOST ? handler->reserveQueue : handler->freeQueue;
    if (EcatMessageQueueSend(target, &message, sizeof message) != ECAT_S_NOERROR) {
      EcatSyncQueueCallRelease(module->master, handler->queue, message);
    }
    return;
  }
  // The handler is detaching, so no replacement is made. The last message to come in finishes the
  // detach that DoDetach had to leave open.
  ReleaseHeld(handler);
  if (handler->outside == 0) {
    FinishDetach(handler);
  } else {
    // The status was cleared above, so the pending detach is noted again.
    handler->status = ECAT_S_QUEUED;
  }
}

// Builds the queues, the pool and its messages, or leaves the handler detached with the error kept
// as its status for GetStatus.
uint32_t DoAttach(Handler* handler) {
  EcatObject* master = handler->module->master;
  uint32_t code = EcatMessageQueueCreate(sizeof(uint32_t), handler->capacity - 1u, 0, &handler->freeQueue);
  if (code == ECAT_S_NOERROR) code = EcatMessageQueueCreate(sizeof(uint32_t), 1u, 0, &handler->reserveQueue);
  size_t poolBytes = 0;
  // Where size_t is narrow, a large capacity could overflow the product and yield a pool that is
  // too small.
  if (code == ECAT_S_NOERROR && __builtin_mul_overflow(sizeof(Record), handler->capacity, &poolBytes)) {
    code = ECAT_E_NOMEMORY;
  }
  if (code == ECAT_S_NOERROR) {
    handler->pool = static_cast<Record*>(EcatMallocEx(poolBytes));
    if (handler->pool == nullptr) code = ECAT_E_NOMEMORY;
  }
  for (uint32_t i = 0; code == ECAT_S_NOERROR && i < handler->capacity; ++i) {
    Record* record = &handler->pool[i];
    memset(record, 0, sizeof *record);
    record->handler = handler;
    uint32_t message = 0;
    code = EcatSyncQueueCallAlloc(master, handler->queue, &Process, reinterpret_cast<uintptr_t>(record), &message);
    if (code != ECAT_S_NOERROR) break;
    // With a capacity of 4, records 0 to 2 go to the free queue and record 3 to the reserve queue,
    // which matches the sizes the queues were created with.
    EcatMessageQueue* target = i + 1u == handler->capacity ? handler->reserveQueue : handler->freeQueue;
    code = EcatMessageQueueSend(target, &message, sizeof message);
    // This message reached neither queue, so ReleaseHeld below would not find it.
    if (code != ECAT_S_NOERROR) EcatSyncQueueCallRelease(master, handler->queue, message);
  }
  if (code != ECAT_S_NOERROR) {
    ReleaseHeld(handler);
    DropPool(handler);
    handler->flags = ECAT_EH_FLAG_DETACHED;
    handler->status = code;
    return code;
  }
  handler->flags = ECAT_EH_FLAG_ATTACHED;
  handler->status = 0;
  handler->outside = 0;
  return ECAT_S_NOERROR;
}

// Returns ECAT_S_QUEUED when messages are still with the client; Process completes the detach
// later. Detaching a handler that is not attached is a success.
uint32_t DoDetach(Handler* handler) {
  if ((handler->flags & ECAT_EH_FLAG_ATTACHED) == 0) return ECAT_S_NOERROR;
  if ((handler->flags & ECAT_EH_FLAG_DETACHING) != 0) return ECAT_S_QUEUED;
  // Takes back the unused messages at once; those counted in outside can only come back through
  // Process.
  ReleaseHeld(handler);
  if (handler->outside == 0) {
    FinishDetach(handler);
    return ECAT_S_NOERROR;
  }
  handler->flags |= ECAT_EH_FLAG_DETACHING;
  handler->status = ECAT_S_QUEUED;
  return ECAT_S_QUEUED;
}

// Does not touch the queues or the pool, so the handler must be detached or its pool dropped
// before.
void FreeHandler(Handler* handler) {
  EcatHandleFree(handler->handle);
  EcatFreeEx(handler->filters);
  EcatFreeEx(handler);
}

// ---- services ----

uint32_t Create(void* user, uint32_t queue, uint32_t* result) {
  auto* module = static_cast<Module*>(user);
  if (queue == 0) return ECAT_E_INVALIDARG;
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* handler = static_cast<Handler*>(EcatMallocEx(sizeof(Handler)));
  if (handler == nullptr) return ECAT_E_NOMEMORY;
  memset(handler, 0, sizeof *handler);
  handler->module = module;
  handler->queue = queue;
  handler->capacity = ECAT_EH_DEFAULT_CAPACITY;
  handler->flags = ECAT_EH_FLAG_DETACHED;
  uint32_t code = EcatHandleAlloc(ECAT_HANDLE_EVENTHANDLER, handler, &handler->handle);
  if (code != ECAT_S_NOERROR) {
    EcatFreeEx(handler);
    return code;
  }
  code = EcatStorageCallAdd(module->master, handler->handle, ECAT_STORAGE_EVENTHANDLERS, MasterHandle(module->master));
  if (code != ECAT_S_NOERROR) {
    FreeHandler(handler);
    return code;
  }
  Locked locked(module);
  if (!Append(&module->handlers, &module->handlerCount, handler->handle)) {
    EcatStorageCallRemove(module->master, handler->handle, ECAT_STORAGE_EVENTHANDLERS);
    FreeHandler(handler);
    return ECAT_E_NOMEMORY;
  }
  *result = handler->handle;
  return ECAT_S_NOERROR;
}

// Filters can change only while the handler is detached. A handler without filters receives no
// events.
uint32_t AddFilter(void* user, uint32_t handle, uint32_t code, uint32_t mask) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((handler->flags & ECAT_EH_FLAG_ATTACHED) != 0) return ECAT_E_BUSY;
  // Bits outside the mask are dropped, so filters that differ only there become equal and the
  // search below finds them as duplicates.
  const Filter filter{code & (mask | 0xF0000000u), mask};
  for (uint32_t i = 0; i < handler->filterCount; ++i) {
    // Adding the same filter again succeeds without storing it twice.
    if (handler->filters[i].code == filter.code && handler->filters[i].mask == filter.mask) return ECAT_S_NOERROR;
  }
  void* grown = EcatReallocEx(handler->filters, sizeof(Filter) * (handler->filterCount + 1u));
  if (grown == nullptr) return ECAT_E_NOMEMORY;
  handler->filters = static_cast<Filter*>(grown);
  handler->filters[handler->filterCount++] = filter;
  return ECAT_S_NOERROR;
}

uint32_t SetCapacity(void* user, uint32_t handle, uint32_t capacity) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  // At least 2, because one message is set aside for the marker and one must remain for events.
  if (capacity < 2 || capacity > ECAT_EH_MAX_CAPACITY) return ECAT_E_INVALIDARG;
  // The queues and the pool are sized from the capacity at attach time, so it must not change
  // while they exist.
  if ((handler->flags & ECAT_EH_FLAG_ATTACHED) != 0) return ECAT_E_BUSY;
  handler->capacity = capacity;
  return ECAT_S_NOERROR;
}

uint32_t Attach(void* user, uint32_t handle) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((handler->flags & (ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACHING)) != 0) return ECAT_E_BUSY;
  return DoAttach(handler);
}

// Reading also resets: the status and the event flag are cleared, so each is reported once.
uint32_t GetStatus(void* user, uint32_t handle, uint32_t* flags, uint32_t* status) {
  auto* module = static_cast<Module*>(user);
  if (flags == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  *flags = handler->flags;
  *status = handler->status;
  handler->status = 0;
  handler->flags &= ~ECAT_EH_FLAG_EVENT;
  return ECAT_S_NOERROR;
}

// Offers the event to all handlers of the master. The result is success even if no handler matched
// or a handler had no message left.
uint32_t EventSend(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  for (uint32_t h = 0; h < module->handlerCount; ++h) {
    auto* handler = static_cast<Handler*>(EcatHandleResolve(module->handlers[h], ECAT_HANDLE_EVENTHANDLER));
    // A detaching handler is passed over, so its outside count can only fall.
    if (handler == nullptr || (handler->flags & (ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACHING)) != ECAT_EH_FLAG_ATTACHED) {
      continue;
    }
    bool match = false;
    // One matching filter is enough, and a handler gets the event once however many of them match.
    for (uint32_t f = 0; f < handler->filterCount && !match; ++f) match = Matches(handler->filters[f], code);
    if (!match) continue;
    uint32_t message = 0;
    uint32_t received = 0;
    EcatMessageQueue* from = handler->freeQueue;
    EcatMasterEvent event{code, {a1, a2, a3}};
    // With a capacity of 4 and nothing processed yet, events 1 to 3 use the free messages, event 4
    // is replaced by the marker, and event 5 is dropped for this handler. Process refills the
    // queues.
    if (EcatMessageQueueReceive(from, &message, sizeof message, &received, 0) != ECAT_S_NOERROR) {
      from = handler->reserveQueue;
      if (EcatMessageQueueReceive(from, &message, sizeof message, &received, 0) != ECAT_S_NOERROR) continue;
      event = EcatMasterEvent{ECAT_EVENT_LOST, {0, 0, 0}};
    }
    uintptr_t argument = 0;
    // The message itself is just a number; its call argument, set in DoAttach or Process, leads to
    // the record.
    EcatObjectServiceCall<EcatQueueGetArgFn>(module->master, ECAT_SYNCQUEUE_ONQUEUEMESSAGEGETCALLARG, handler->queue,
                                             message, &argument);
    reinterpret_cast<Record*>(argument)->event = event;
    if (EcatSyncQueueCallSend(module->master, handler->queue, message) == ECAT_S_NOERROR) {
      ++handler->outside;
    } else {
      // A message that could not be sent returns to the queue it came from, so the pool keeps its
      // size.
      EcatMessageQueueSend(from, &message, sizeof message);
    }
  }
  return ECAT_S_NOERROR;
}

// Reading does not clear the event: it stays until the next one is processed or the detach
// completes.
uint32_t GetLastEvent(void* user, uint32_t handle, EcatMasterEvent* event) {
  auto* module = static_cast<Module*>(user);
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  *event = handler->lastEvent;
  return ECAT_S_NOERROR;
}

uint32_t Detach(void* user, uint32_t handle) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  return DoDetach(handler);
}

uint32_t Destroy(void* user, uint32_t handle) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  Handler* handler = Find(module, handle);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  // Messages still outside refer to this handler through their records, so it must be fully
  // detached first.
  if ((handler->flags & (ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACHING)) != 0) return ECAT_E_BUSY;
  EcatStorageCallRemove(module->master, handle, ECAT_STORAGE_EVENTHANDLERS);
  Remove(module->handlers, &module->handlerCount, handle);
  FreeHandler(handler);
  return ECAT_S_NOERROR;
}

// Zero means an unknown provider; ProviderCreate never gives out zero as a number.
uint32_t NumberOf(uint32_t provider) {
  const auto* word = static_cast<const uint32_t*>(EcatHandleResolve(provider, ECAT_HANDLE_EVENTPROVIDER));
  return word != nullptr ? *word : 0;
}

uint32_t ProviderCreate(void* user, uint32_t* provider, uint32_t* number) {
  auto* module = static_cast<Module*>(user);
  if (provider == nullptr || number == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(module);
  uint32_t candidate = ECAT_EH_FIRST_PROVIDER;
  // Searches downwards for the highest free number. After each hit the scan restarts, as a
  // provider already passed may hold the lower number: with F - 1 and F listed, F is hit second,
  // then F - 1 is hit first, and F - 2 is chosen.
  for (uint32_t i = 0; i < module->providerCount && candidate > 0;) {
    if (NumberOf(module->providers[i]) == candidate) {
      --candidate;
      i = 0;
    } else {
      ++i;
    }
  }
  if (candidate == 0) return ECAT_E_NOMEMORY;  // every source number taken
  auto* word = static_cast<uint32_t*>(EcatMallocEx(sizeof(uint32_t)));
  if (word == nullptr) return ECAT_E_NOMEMORY;
  *word = candidate;
  uint32_t handle = 0;
  uint32_t code = EcatHandleAlloc(ECAT_HANDLE_EVENTPROVIDER, word, &handle);
  if (code == ECAT_S_NOERROR) {
    code = EcatStorageCallAdd(module->master, handle, ECAT_STORAGE_EVENTPROVIDERS, MasterHandle(module->master));
    if (code != ECAT_S_NOERROR) EcatHandleFree(handle);
  }
  // The storage entry and the handle are undone here, while the number's memory is freed below for
  // every failure.
  if (code == ECAT_S_NOERROR && !Append(&module->providers, &module->providerCount, handle)) {
    EcatStorageCallRemove(module->master, handle, ECAT_STORAGE_EVENTPROVIDERS);
    EcatHandleFree(handle);
    code = ECAT_E_NOMEMORY;
  }
  if (code != ECAT_S_NOERROR) {
    EcatFreeEx(word);
    return code;
  }
  *provider = handle;
  *number = candidate;
  return ECAT_S_NOERROR;
}

uint32_t ProviderDestroy(void* user, uint32_t provider) {
  auto* module = static_cast<Module*>(user);
  Locked locked(module);
  if (!Listed(module->providers, module->providerCount, provider)) return ECAT_E_INVALIDARG;
  // Resolved before the handle is freed, as the memory could not be found through it afterwards.
  void* word = EcatHandleResolve(provider, ECAT_HANDLE_EVENTPROVIDER);
  EcatStorageCallRemove(module->master, provider, ECAT_STORAGE_EVENTPROVIDERS);
  Remove(module->providers, &module->providerCount, provider);
  EcatHandleFree(provider);
  EcatFreeEx(word);
  return ECAT_S_NOERROR;
}

// A provider may only send events that carry its own number.
uint32_t ProviderGenerateEvent(void* user, uint32_t provider, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  auto* module = static_cast<Module*>(user);
  {
    // Scoped, because EventSend takes the lock itself.
    Locked locked(module);
    if (!Listed(module->providers, module->providerCount, provider)) return ECAT_E_INVALIDARG;
    // The number sits in bits 16 to 27: for code 0x10120034 the shift gives 0x1012 and the mask
    // leaves 0x012.
    if (((code >> 16) & 0x0FFFu) != NumberOf(provider)) return ECAT_E_INVALIDARG;
  }
  return EventSend(user, code, a1, a2, a3);
}

// Used both to add and to drop the services, so the two cannot get out of step.
const EcatModuleService kServices[] = {
    {ECAT_EVENTHANDLER_CREATE, EcatObjectCallbackOf(&Create)},
    {ECAT_EVENTHANDLER_ADDFILTER, EcatObjectCallbackOf(&AddFilter)},
    {ECAT_EVENTHANDLER_SETCAPACITY, EcatObjectCallbackOf(&SetCapacity)},
    {ECAT_EVENTHANDLER_ATTACH, EcatObjectCallbackOf(&Attach)},
    {ECAT_EVENTHANDLER_GETSTATUS, EcatObjectCallbackOf(&GetStatus)},
    {ECAT_EVENTHANDLER_EVENTSEND, EcatObjectCallbackOf(&EventSend)},
    {ECAT_EVENTHANDLER_GETLASTEVENT, EcatObjectCallbackOf(&GetLastEvent)},
    {ECAT_EVENTHANDLER_DETACH, EcatObjectCallbackOf(&Detach)},
    {ECAT_EVENTHANDLER_DESTROY, EcatObjectCallbackOf(&Destroy)},
    {ECAT_EVENTHANDLER_PROVIDERCREATE, EcatObjectCallbackOf(&ProviderCreate)},
    {ECAT_EVENTHANDLER_PROVIDERDESTROY, EcatObjectCallbackOf(&ProviderDestroy)},
    {ECAT_EVENTHANDLER_PROVIDERGENERATEEVENT, EcatObjectCallbackOf(&ProviderGenerateEvent)},
};
constexpr uint32_t kServiceCount = sizeof kServices / sizeof kServices[0];

// The services go first, so that no call can reach the module once it is freed. Also cleans up a
// module that was only partly set up.
void DropModule(Module* module) {
  EcatModuleDropServices(module->master, kServices, kServiceCount, module);
  EcatFreeEx(module->handlers);
  EcatFreeEx(module->providers);
  if (module->lock != nullptr) EcatDeleteCriticalSection(module->lock);
  EcatFreeEx(module);
}

uint32_t OnDestroy(void* user) {
  auto* module = static_cast<Module*>(user);
  EcatObjectDetach(module->master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module);
  {
    // Scoped so that the lock is left before DropModule deletes it.
    Locked locked(module);
    while (module->handlerCount > 0) {
      // Taken from the end, so the list shrinks without moving entries and the loop ends even if a
      // handle does not resolve.
      const uint32_t handle = module->handlers[--module->handlerCount];
      auto* handler = static_cast<Handler*>(EcatHandleResolve(handle, ECAT_HANDLE_EVENTHANDLER));
      if (handler == nullptr) continue;
      ReleaseHeld(handler);
      DropPool(handler);
      EcatStorageCallRemove(module->master, handle, ECAT_STORAGE_EVENTHANDLERS);
      FreeHandler(handler);
    }
    while (module->providerCount > 0) {
      const uint32_t handle = module->providers[--module->providerCount];
      void* word = EcatHandleResolve(handle, ECAT_HANDLE_EVENTPROVIDER);
      EcatStorageCallRemove(module->master, handle, ECAT_STORAGE_EVENTPROVIDERS);
      EcatHandleFree(handle);
      EcatFreeEx(word);
    }
  }
  DropModule(module);
  return ECAT_S_NOERROR;
}

// Runs as a hook of EcatMasterCreatorCreateMaster, so an error returned here makes that creation
// fail and the master is removed.
uint32_t OnMasterCreate(void*, EcatObject* master) {
  auto* module = static_cast<Module*>(EcatMallocEx(sizeof(Module)));
  if (module == nullptr) return ECAT_E_EHINIT;
  // DropModule relies on the zeros when one of the steps below fails.
  memset(module, 0, sizeof *module);
  module->master = master;
  bool ok = EcatInitializeCriticalSection(&module->lock, nullptr) == 0;
  ok = ok && EcatModuleAddServices(master, kServices, kServiceCount, module) != 0;
  ok = ok && EcatObjectAttach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module,
                              ECAT_OBJECT_DEFAULT_PRIORITY) == ECAT_S_NOERROR;
  if (!ok) {
    DropModule(module);
    return ECAT_E_EHINIT;
  }
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

// Only hooks into the creator; the module's state is made later, once for each master.
uint32_t EcatEventHandlerAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

// Goes through the service slot of the master, so callers need no access to the module.
uint32_t EcatEventHandlerCallSend(EcatObject* master, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  return EcatObjectServiceCall<EcatEhSendFn>(master, ECAT_EVENTHANDLER_EVENTSEND, code, a1, a2, a3);
}

}  // extern "C"
