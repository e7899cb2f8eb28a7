/* OS layer of the EtherCAT master: the only way the master core reaches the
 * operating system. Every name here is exported with exactly this spelling so
 * that the core-only builds can be linked with another OS layer that offers the
 * same names and behaviour. */
#ifndef ECAT_OSAL_H
#define ECAT_OSAL_H

#include <stddef.h>
#include <stdint.h>

#define ECAT_OSAL_API __attribute__((visibility("default")))

/* Master time is nanoseconds since 2000-01-01; this is 1970 to 2000. */
#define ECAT_TIME_OFFSET_2000_NS 946684800000000000ull

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory: null means "no memory" (0x8001 to callers). ---- */
ECAT_OSAL_API void* EcatMalloc(size_t size);
ECAT_OSAL_API void* EcatRealloc(void* block, size_t size);
ECAT_OSAL_API void EcatFree(void* block);
/* The allocator of containers, queues and modules; another OS layer may serve
 * it from a pool of its own. */
ECAT_OSAL_API void* EcatMallocEx(size_t size);
ECAT_OSAL_API void* EcatReallocEx(void* block, size_t size);
ECAT_OSAL_API void EcatFreeEx(void* block);
ECAT_OSAL_API uint32_t EcatInitMemoryPool(uint32_t size);
ECAT_OSAL_API void EcatFreeMemoryPool(void);
ECAT_OSAL_API void EcatDestroyMemoryPool(void);

/* ---- Critical sections: recursive, process-shared, priority inheritance.
 * A null handle stands for no lock. ---- */
typedef struct EcatCriticalSection EcatCriticalSection;
ECAT_OSAL_API int32_t EcatInitializeCriticalSection(EcatCriticalSection** handle, const char* name);
ECAT_OSAL_API void EcatDeleteCriticalSection(EcatCriticalSection* handle);
ECAT_OSAL_API int32_t EcatEnterCriticalSection(EcatCriticalSection* handle);
/* 1 when taken, 0 otherwise. */
ECAT_OSAL_API int32_t EcatTryEnterCriticalSection(EcatCriticalSection* handle);
ECAT_OSAL_API int32_t EcatLeaveCriticalSection(EcatCriticalSection* handle);

/* ---- Auto-reset synchronisation event. ---- */
typedef struct EcatSyncEvent EcatSyncEvent;
#define ECAT_WAIT_INFINITE 0ull /* EcatSyncWaitEvent: no limit */
#define ECAT_WAIT_TEST 1ull     /* EcatSyncWaitEvent: test only */
ECAT_OSAL_API EcatSyncEvent* EcatSyncCreateEvent(void);
ECAT_OSAL_API uint32_t EcatSyncDestroyEvent(EcatSyncEvent* event);
ECAT_OSAL_API uint32_t EcatSyncSetEvent(EcatSyncEvent* event);
ECAT_OSAL_API uint32_t EcatSyncResetEvent(EcatSyncEvent* event);
/* timeout in ns; 0 waits without limit, 1 only tests. 0, 0x8018 or 0x8806. */
ECAT_OSAL_API uint32_t EcatSyncWaitEvent(EcatSyncEvent* event, uint64_t timeout);

/* ---- Time. ---- */
ECAT_OSAL_API uint64_t EcatGetSystemTimeNs(void);
/* Monotonic; good for differences and time-outs only. 1, or 0 on failure. */
ECAT_OSAL_API int32_t EcatTimerNsGetCurTimeStamp(uint64_t* stamp);
/* 0, or the error number of the sleep. */
ECAT_OSAL_API int32_t EcatTimerNsSleep(uint64_t ns);
/* Resolution of the real-time clock in microseconds. 1, or 0 on failure. */
ECAT_OSAL_API int32_t EcatTimerGetMinClockResolution(uint64_t* resolution);
ECAT_OSAL_API uint32_t EcatTimeForSynchAdd(void);
ECAT_OSAL_API uint64_t EcatGetTimeForSynchronization(void);
ECAT_OSAL_API void EcatAdjustSystemTimeClock(uint64_t reference);
ECAT_OSAL_API uint32_t EcatSetDefaultSystemTimeClockData(uint32_t value);

/* ---- Helpers. ---- */
/* Divides *value by divisor in place and returns the remainder. */
ECAT_OSAL_API uint64_t ECAT_DO_DIV(uint64_t* value, uint64_t divisor);
ECAT_OSAL_API int32_t EcatAtoi(const char* text);
ECAT_OSAL_API char* EcatGetEnv(const char* name);
/* Prints nothing: the master's diagnostics go through its trace ring. */
ECAT_OSAL_API void EcatPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* ---- Files over the C standard I/O; the handle is a FILE pointer. A file
 * opened only for reading is unbuffered (no copy of its bytes is left in a
 * library buffer). ---- */
ECAT_OSAL_API void* EcatGenericFileOpen(const char* path, const char* mode);
ECAT_OSAL_API int32_t EcatGenericFileClose(void* file);
ECAT_OSAL_API uint32_t EcatGenericFileRead(void* file, void* buffer, uint32_t size);
ECAT_OSAL_API uint32_t EcatGenericFileWrite(void* file, const void* data, uint32_t size);
/* Leaves the position at the end. */
ECAT_OSAL_API long EcatGenericFileGetSize(void* file);
ECAT_OSAL_API int32_t EcatGenericFileSetPos(void* file, long position);
ECAT_OSAL_API long EcatGenericFileGetPos(void* file);

/* ---- Master threads. ---- */
#define ECAT_THREAD_KIND_RT 0     /* process data */
#define ECAT_THREAD_KIND_NORMAL 1 /* mailbox */
#define ECAT_THREAD_KIND_LOW 2    /* worker */
#define ECAT_THREAD_MIN_STACK 16384u

typedef void (*EcatThreadCycleFn)(void* user);
/* Non-zero ends the thread. */
typedef int32_t (*EcatThreadStopFn)(void* user);

typedef struct EcatOsThread EcatOsThread;
typedef struct EcatMasterThread EcatMasterThread;

typedef struct EcatMasterThreadStart {
  void* user;
  EcatThreadCycleFn cycle;
  EcatThreadStopFn stop;
  EcatMasterThread* thread;
  int32_t priority;
} EcatMasterThreadStart;

/* Embedded in the master record. The started flag, the jitter fields and
 * the re-anchoring counts are written by the thread itself; read them with
 * __atomic_load_n.
 *
 * Re-anchoring. Deadlines advance by one period whatever a cycle took, so
 * after an overrun the missed cycles run back to back until the schedule is
 * on time again. When the schedule lags the clock by more than 16 periods
 * (a stall of the whole machine), or the clock was set back by more than a
 * period, the thread does not run the backlog (a burst of catch-up cycles
 * after a long stall would do the bus more harm than the cycles lost) but
 * starts its schedule again from the current time: the cycles given up are
 * added to reanchorSkipped, reanchorCount counts the event, and the
 * reanchored callback, when set, is told (the master records a warning in
 * its trace ring). Nothing is printed. */
typedef void (*EcatThreadReanchoredFn)(void* user, uint64_t skipped);
struct EcatMasterThread {
  EcatOsThread* os;
  uint8_t started;
  uint16_t priority; /* nominal, recorded only */
  uint32_t period;   /* microseconds */
  uint16_t kind;
  uint64_t jitterAverage;  /* ns */
  uint64_t jitterShortest; /* ns, 0 = none yet */
  uint64_t jitterLongest;  /* ns */
  EcatMasterThreadStart start;
  /* The master's auto-recovery time-out in ms: the worker's period when its
   * own period is 0. Set by the master before create. */
  uint32_t recoveryTimeout;
  /* The running thread's id, published by the thread itself (0: none), so
   * that other threads can ask whether they are this one while the creator
   * is still writing os. */
  uintptr_t self;
  /* Re-anchorings of the schedule and the cycles they gave up (above). */
  uint32_t reanchorCount;
  uint64_t reanchorSkipped;
  /* Called on the thread after each re-anchoring with the start record's
   * user data (null: none). Set before create. */
  EcatThreadReanchoredFn reanchored;
};

ECAT_OSAL_API uint32_t EcatMasterThreadSetParams(EcatMasterThread* thread, uint32_t priorityClass, uint16_t kind,
                                                 uint32_t period);
/* 1 on success, 0 on failure. */
ECAT_OSAL_API int32_t EcatMasterThreadCreate(EcatThreadCycleFn cycle, EcatThreadStopFn stop, void* user,
                                             EcatMasterThread* thread, int32_t priority, uint32_t stackSize,
                                             uint32_t affinity);
ECAT_OSAL_API void EcatMasterThreadDestroy(EcatMasterThread* thread);
ECAT_OSAL_API int32_t EcatMasterThreadIsStarted(const EcatMasterThread* thread);
ECAT_OSAL_API int32_t EcatMasterThreadIsCurrentThread(const EcatMasterThread* thread);
ECAT_OSAL_API uintptr_t EcatMasterThreadGetCurrentThreadId(void);

/* ---- Message queues of fixed-size messages. ---- */
#define ECAT_MQ_SINGLE_READER 0x1u /* receive without lock */
#define ECAT_MQ_SINGLE_WRITER 0x2u /* send without lock */
#define ECAT_MQ_WAIT_INFINITE 0xFFFFFFFFu

typedef struct EcatMessageQueue EcatMessageQueue;
ECAT_OSAL_API uint32_t EcatMessageQueueCreate(uint32_t messageSize, uint32_t slotCount, uint32_t flags,
                                              EcatMessageQueue** queue);
ECAT_OSAL_API uint32_t EcatMessageQueueDestroy(EcatMessageQueue* queue);
/* Never blocks beyond the send lock; 0x8806 when the queue is full. */
ECAT_OSAL_API uint32_t EcatMessageQueueSend(EcatMessageQueue* queue, const void* data, uint32_t length);
/* timeout in ms: 0 polls, 0xFFFFFFFF waits without limit. */
ECAT_OSAL_API uint32_t EcatMessageQueueReceive(EcatMessageQueue* queue, void* buffer, uint32_t bufferSize,
                                               uint32_t* received, uint32_t timeout);
ECAT_OSAL_API uint32_t EcatMessageQueueGetFlags(EcatMessageQueue* queue, uint32_t* flags);
ECAT_OSAL_API uint32_t EcatMessageQueueGetMessageSize(EcatMessageQueue* queue, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif
