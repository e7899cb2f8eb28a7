/*
 * Lets one thread hand a function call to another through a fixed set of numbered slots.
 * Allocating takes a number from freeQueue and fills its slot, sending posts the number on
 * sendQueue, and the waiting thread receives it, gives it back to freeQueue and makes the call
 * itself. A master gets its own module record when it is created; the record lists the master's
 * queues and is the user data of the services. Destroying the master frees the queues still
 * listed, then the record.
 */
#include "modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.h"

#include <string.h>

#include "common/ecat_handles.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

namespace {

// user is the module record, so a handle that belongs to another master's module yields null here
// even though it resolves.
EcatSyncQueue* Resolve(void* user, uint32_t handle) {
  auto* queue = static_cast<EcatSyncQueue*>(EcatHandleResolve(handle, ECAT_HANDLE_SYNCQUEUE));
  return queue != nullptr && queue->module == user ? queue : nullptr;
}

// Also cleans up a half-built queue: OnQueueCreate zeroes the record first, so a part not made yet
// is 0 or null. The handle goes first, before the memory behind it.
void FreeQueue(EcatSyncQueue* queue) {
  if (queue->handle != 0) EcatHandleFree(queue->handle);
  if (queue->sendQueue != nullptr) EcatMessageQueueDestroy(queue->sendQueue);
  if (queue->freeQueue != nullptr) EcatMessageQueueDestroy(queue->freeQueue);
  EcatFreeEx(queue->slots);
  EcatFreeEx(queue);
}

uint32_t MasterHandle(EcatObject* master) {
  const EcatMaster* record = EcatMasterOf(master);
  return record != nullptr ? record->handle : 0;
}

uint32_t OnQueueRelease(void* user, uint32_t handle, uint32_t message);

// code carries the first failure past the later steps to one cleanup point, and *handle is written
// only on full success.
uint32_t OnQueueCreate(void* user, uint32_t capacity, uint32_t* handle) {
  auto* module = static_cast<EcatSyncQueueModule*>(user);
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  if (capacity == 0 || capacity > ECAT_SYNCQUEUE_MAX_CAPACITY) return ECAT_E_INVALIDARG;
  size_t slotBytes = 0;
  if (__builtin_mul_overflow(sizeof(EcatSyncQueueSlot), capacity, &slotBytes)) return ECAT_E_NOMEMORY;
  auto* queue = static_cast<EcatSyncQueue*>(EcatMallocEx(sizeof(EcatSyncQueue)));
  if (queue == nullptr) return ECAT_E_NOMEMORY;
  memset(queue, 0, sizeof *queue);
  queue->master = module->master;
  queue->module = module;
  queue->capacity = capacity;
  queue->slots = static_cast<EcatSyncQueueSlot*>(EcatMallocEx(slotBytes));
  uint32_t code = queue->slots == nullptr ? ECAT_E_NOMEMORY : ECAT_S_NOERROR;
  if (code == ECAT_S_NOERROR) code = EcatMessageQueueCreate(sizeof(uint32_t), capacity, 0, &queue->sendQueue);
  if (code == ECAT_S_NOERROR) code = EcatMessageQueueCreate(sizeof(uint32_t), capacity, 0, &queue->freeQueue);
  // Every slot starts free: with capacity 3, the numbers 0, 1 and 2 go into freeQueue for
  // OnQueueAllocMessage to hand out.
  for (uint32_t i = 0; code == ECAT_S_NOERROR && i < capacity; ++i) {
    code = EcatMessageQueueSend(queue->freeQueue, &i, sizeof i);
  }
  if (code == ECAT_S_NOERROR) code = EcatHandleAlloc(ECAT_HANDLE_SYNCQUEUE, queue, &queue->handle);
  if (code == ECAT_S_NOERROR) {
    code = EcatStorageCallAdd(module->master, queue->handle, ECAT_STORAGE_SYNCQUEUES, MasterHandle(module->master));
  }
  if (code != ECAT_S_NOERROR) {
    FreeQueue(queue);
    return code;
  }
  // Kept in a local so that module->queues still points to the old list if growing fails. The
  // storage entry must then be taken back separately, as FreeQueue does not do that.
  void* grown = EcatReallocEx(module->queues, sizeof(uint32_t) * (module->count + 1u));
  if (grown == nullptr) {
    EcatStorageCallRemove(module->master, queue->handle, ECAT_STORAGE_SYNCQUEUES);
    FreeQueue(queue);
    return ECAT_E_NOMEMORY;
  }
  module->queues = static_cast<uint32_t*>(grown);
  module->queues[module->count++] = queue->handle;
  *handle = queue->handle;
  return ECAT_S_NOERROR;
}

// Keeps the order of the rest: removing index 1 of 4 moves 4 - 1 - 1 = 2 handles down. A handle
// that is not listed changes nothing.
void Unlist(EcatSyncQueueModule* module, uint32_t handle) {
  for (uint32_t i = 0; i < module->count; ++i) {
    if (module->queues[i] != handle) continue;
    memmove(&module->queues[i], &module->queues[i + 1], (module->count - i - 1) * sizeof(uint32_t));
    --module->count;
    return;
  }
}

uint32_t OnQueueDestroy(void* user, uint32_t handle) {
  auto* module = static_cast<EcatSyncQueueModule*>(user);
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr) return ECAT_E_INVALIDARG;
  // inUse counts slots allocated and not yet released, so messages that are still pending make the
  // queue busy.
  if (__atomic_load_n(&queue->inUse, __ATOMIC_ACQUIRE) != 0) return ECAT_E_BUSY;
  EcatStorageCallRemove(module->master, handle, ECAT_STORAGE_SYNCQUEUES);
  Unlist(module, handle);
  FreeQueue(queue);
  return ECAT_S_NOERROR;
}

uint32_t OnQueueWait(void* user, uint32_t handle, uint32_t timeout, uint32_t* result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr) return ECAT_E_INVALIDARG;
  // Cleared so that a value from an earlier call is not reported again; the result is 0 unless
  // OnQueueDesignateReceiver sets another one.
  queue->result = 0;
  uint32_t message = 0;
  uint32_t received = 0;
  uint32_t code = EcatMessageQueueReceive(queue->sendQueue, &message, sizeof message, &received, timeout);
  if (code != ECAT_S_NOERROR) return code;
  // Copied before the release, because once the number is back in freeQueue a producer can take it
  // and overwrite the slot before the call below is made.
  const EcatSyncQueueSlot slot = queue->slots[message];
  code = OnQueueRelease(user, handle, message);
  if (code != ECAT_S_NOERROR) return code;
  slot.function(slot.argument);
  *result = queue->result;
  return ECAT_S_NOERROR;
}

uint32_t OnQueueDesignateReceiver(void* user, uint32_t handle, uint32_t value) {
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr) return ECAT_E_INVALIDARG;
  queue->result = value;
  return ECAT_S_NOERROR;
}

// A null function is refused here because OnQueueWait calls it without a check. Nothing runs until
// OnQueueSend posts the number.
uint32_t OnQueueAllocMessage(void* user, uint32_t handle, EcatSyncQueueFn function, uintptr_t argument,
                             uint32_t* message) {
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr || function == nullptr || message == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t slot = 0;
  uint32_t received = 0;
  // With timeout 0 a producer does not wait for a free slot; the timeout code is turned into
  // ECAT_E_BUFFERSIZE to say the queue is full.
  const uint32_t code = EcatMessageQueueReceive(queue->freeQueue, &slot, sizeof slot, &received, 0);
  if (code == ECAT_E_CALLTIMEOUT) return ECAT_E_BUFFERSIZE;
  if (code != ECAT_S_NOERROR) return code;
  __atomic_add_fetch(&queue->inUse, 1u, __ATOMIC_ACQ_REL);
  queue->slots[slot] = EcatSyncQueueSlot{function, argument};
  *message = slot;
  return ECAT_S_NOERROR;
}

// Serves OnQueueWait as well as a producer that gives up a message before sending it. inUse drops
// only if freeQueue took the number.
uint32_t OnQueueRelease(void* user, uint32_t handle, uint32_t message) {
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr || message >= queue->capacity) return ECAT_E_INVALIDARG;
  const uint32_t code = EcatMessageQueueSend(queue->freeQueue, &message, sizeof message);
  if (code == ECAT_S_NOERROR) __atomic_sub_fetch(&queue->inUse, 1u, __ATOMIC_ACQ_REL);
  return code;
}

// The number must come from OnQueueAllocMessage and be posted once; only its range is checked
// here, which OnQueueWait relies on when it indexes slots.
uint32_t OnQueueSend(void* user, uint32_t handle, uint32_t message) {
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr || message >= queue->capacity) return ECAT_E_INVALIDARG;
  return EcatMessageQueueSend(queue->sendQueue, &message, sizeof message);
}

uint32_t OnQueueMessageGetCallArg(void* user, uint32_t handle, uint32_t message, uintptr_t* argument) {
  EcatSyncQueue* queue = Resolve(user, handle);
  if (queue == nullptr || message >= queue->capacity || argument == nullptr) return ECAT_E_INVALIDARG;
  *argument = queue->slots[message].argument;
  return ECAT_S_NOERROR;
}

// Each handler must match the function type that callers name for its id, such as EcatQueueWaitFn
// for the wait service, since the table stores them all as one callback type.
const EcatModuleService kServices[] = {
    {ECAT_SYNCQUEUE_ONQUEUECREATE, EcatObjectCallbackOf(&OnQueueCreate)},
    {ECAT_SYNCQUEUE_ONQUEUEDESTROY, EcatObjectCallbackOf(&OnQueueDestroy)},
    {ECAT_SYNCQUEUE_ONQUEUEWAIT, EcatObjectCallbackOf(&OnQueueWait)},
    {ECAT_SYNCQUEUE_ONQUEUEDESIGNATERECEIVER, EcatObjectCallbackOf(&OnQueueDesignateReceiver)},
    {ECAT_SYNCQUEUE_ONQUEUEALLOCMESSAGE, EcatObjectCallbackOf(&OnQueueAllocMessage)},
    {ECAT_SYNCQUEUE_ONQUEUERELEASEMESSAGE, EcatObjectCallbackOf(&OnQueueRelease)},
    {ECAT_SYNCQUEUE_ONQUEUESEND, EcatObjectCallbackOf(&OnQueueSend)},
    {ECAT_SYNCQUEUE_ONQUEUEMESSAGEGETCALLARG, EcatObjectCallbackOf(&OnQueueMessageGetCallArg)},
};
constexpr uint32_t kServiceCount = sizeof kServices / sizeof kServices[0];

void DropModule(EcatSyncQueueModule* module);

// Lowers count as it takes handles from the end, so Unlist is not needed. Slots still in use do
// not hold this up, unlike in OnQueueDestroy. The record goes last because Resolve and the storage
// calls need it.
uint32_t OnDestroy(void* user) {
  auto* module = static_cast<EcatSyncQueueModule*>(user);
  EcatObjectDetach(module->master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module);
  while (module->count > 0) {
    const uint32_t handle = module->queues[--module->count];
    EcatStorageCallRemove(module->master, handle, ECAT_STORAGE_SYNCQUEUES);
    EcatSyncQueue* queue = Resolve(module, handle);
    if (queue != nullptr) FreeQueue(queue);
  }
  DropModule(module);
  return ECAT_S_NOERROR;
}

// The services are withdrawn before the record is freed, as it is their user data.
void DropModule(EcatSyncQueueModule* module) {
  EcatModuleDropServices(module->master, kServices, kServiceCount, module);
  EcatFreeEx(module->queues);
  EcatFreeEx(module);
}

// Only the registrations keep a pointer to the record, so if one of them fails it must be freed
// here.
uint32_t OnMasterCreate(void*, EcatObject* master) {
  auto* module = static_cast<EcatSyncQueueModule*>(EcatMallocEx(sizeof(EcatSyncQueueModule)));
  if (module == nullptr) return ECAT_E_NOMEMORY;
  memset(module, 0, sizeof *module);
  module->master = master;
  bool ok = true;
  // EcatModuleAddServices reports success as nonzero, the attach as ECAT_S_NOERROR; once the first
  // fails, the second is skipped.
  ok = ok && EcatModuleAddServices(master, kServices, kServiceCount, module) != 0;
  ok = ok && EcatObjectAttach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), module,
                              ECAT_OBJECT_DEFAULT_PRIORITY) == ECAT_S_NOERROR;
  if (!ok) {
    DropModule(module);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

// Modules are made in the master-create event, so this must run before the masters that need sync
// queues are created.
uint32_t EcatSyncQueueAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

uint32_t EcatSyncQueueCallCreate(EcatObject* master, uint32_t capacity, uint32_t* queue) {
  return EcatObjectServiceCall<EcatQueueCreateFn>(master, ECAT_SYNCQUEUE_ONQUEUECREATE, capacity, queue);
}
uint32_t EcatSyncQueueCallDestroy(EcatObject* master, uint32_t queue) {
  return EcatObjectServiceCall<EcatQueueDestroyFn>(master, ECAT_SYNCQUEUE_ONQUEUEDESTROY, queue);
}
uint32_t EcatSyncQueueCallWait(EcatObject* master, uint32_t queue, uint32_t timeout, uint32_t* result) {
  return EcatObjectServiceCall<EcatQueueWaitFn>(master, ECAT_SYNCQUEUE_ONQUEUEWAIT, queue, timeout, result);
}
uint32_t EcatSyncQueueCallDesignate(EcatObject* master, uint32_t queue, uint32_t value) {
  return EcatObjectServiceCall<EcatQueueDesignateFn>(master, ECAT_SYNCQUEUE_ONQUEUEDESIGNATERECEIVER, queue, value);
}
uint32_t EcatSyncQueueCallAlloc(EcatObject* master, uint32_t queue, EcatSyncQueueFn function, uintptr_t argument,
                                uint32_t* message) {
  return EcatObjectServiceCall<EcatQueueAllocFn>(master, ECAT_SYNCQUEUE_ONQUEUEALLOCMESSAGE, queue, function,
                                                  argument, message);
}
uint32_t EcatSyncQueueCallRelease(EcatObject* master, uint32_t queue, uint32_t message) {
  return EcatObjectServiceCall<EcatQueueMessageFn>(master, ECAT_SYNCQUEUE_ONQUEUERELEASEMESSAGE, queue, message);
}
uint32_t EcatSyncQueueCallSend(EcatObject* master, uint32_t queue, uint32_t message) {
  return EcatObjectServiceCall<EcatQueueMessageFn>(master, ECAT_SYNCQUEUE_ONQUEUESEND, queue, message);
}

}  // extern "C"
