/* Sync queue: calls posted by the master's threads that run in whichever
 * client thread waits on the queue. Class 8 services on every master. */
#ifndef ECAT_MODULES_ECATSYNCQUEUE_H
#define ECAT_MODULES_ECATSYNCQUEUE_H

#include <stdint.h>

#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "osal/ecat_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest capacity of a queue; more is refused with 0x8002. Far above any
 * real configuration (event handlers hold tens of slots), and it keeps the
 * slot and message-queue sizes near 1 MiB, far from wrapping a 32-bit size. */
#define ECAT_SYNCQUEUE_MAX_CAPACITY 65536u

/* A posted call. */
typedef void (*EcatSyncQueueFn)(uintptr_t argument);

typedef struct EcatSyncQueueSlot {
  EcatSyncQueueFn function;
  uintptr_t argument;
} EcatSyncQueueSlot;

struct EcatSyncQueueModule;

typedef struct EcatSyncQueue {
  EcatObject* master;
  EcatSyncQueueSlot* slots;
  EcatMessageQueue* sendQueue; /* slot numbers posted */
  EcatMessageQueue* freeQueue; /* slot numbers free */
  uint32_t result;
  uint32_t capacity;
  uint32_t inUse; /* atomic: producers and the waiting thread change it */
  uint32_t handle;
  struct EcatSyncQueueModule* module;
} EcatSyncQueue;

typedef struct EcatSyncQueueModule {
  EcatObject* master;
  uint32_t* queues; /* handles */
  uint32_t count;
} EcatSyncQueueModule;

/* Service signatures (user data: the module record). Messages are slot
 * numbers of their queue. */
typedef uint32_t (*EcatQueueCreateFn)(void* user, uint32_t capacity, uint32_t* queue);
typedef uint32_t (*EcatQueueDestroyFn)(void* user, uint32_t queue);
typedef uint32_t (*EcatQueueWaitFn)(void* user, uint32_t queue, uint32_t timeout, uint32_t* result);
typedef uint32_t (*EcatQueueDesignateFn)(void* user, uint32_t queue, uint32_t value);
typedef uint32_t (*EcatQueueAllocFn)(void* user, uint32_t queue, EcatSyncQueueFn function, uintptr_t argument,
                                     uint32_t* message);
typedef uint32_t (*EcatQueueMessageFn)(void* user, uint32_t queue, uint32_t message);
typedef uint32_t (*EcatQueueGetArgFn)(void* user, uint32_t queue, uint32_t message, uintptr_t* argument);

/* Service calls on a master object; 0x8004 without the module. */
uint32_t EcatSyncQueueCallCreate(EcatObject* master, uint32_t capacity, uint32_t* queue);
uint32_t EcatSyncQueueCallDestroy(EcatObject* master, uint32_t queue);
uint32_t EcatSyncQueueCallWait(EcatObject* master, uint32_t queue, uint32_t timeout, uint32_t* result);
uint32_t EcatSyncQueueCallDesignate(EcatObject* master, uint32_t queue, uint32_t value);
uint32_t EcatSyncQueueCallAlloc(EcatObject* master, uint32_t queue, EcatSyncQueueFn function, uintptr_t argument,
                                uint32_t* message);
uint32_t EcatSyncQueueCallRelease(EcatObject* master, uint32_t queue, uint32_t message);
uint32_t EcatSyncQueueCallSend(EcatObject* master, uint32_t queue, uint32_t message);

#ifdef __cplusplus
}
#endif

#endif
