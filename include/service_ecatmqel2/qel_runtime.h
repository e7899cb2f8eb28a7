/* The runtime of the fieldbus service plug-in for master interface 2
 * (libservice_ecatmqel2_core): configuration pools, thread and timer
 * helpers, and the sync loop on which every processor runs.
 *
 * Configuration pools. An item is a tag word followed by its value words; a
 * pool is a tag word (pool flag set) followed by item pointers and a null
 * pointer. Words are pointer-sized (uintptr_t) so that a value may hold a
 * pointer; on the 32-bit target they are exactly 32 bits. Items without the
 * heap flag are never freed by the plug-in; heap items belong to the pool
 * that holds them. A copy shares every item except pool items, which are
 * copied: destroy only one of a heap pool and its copy when the pool holds
 * heap items of other kinds.
 *
 * Threads: pools are not locked (one processor uses a pool at a time). A
 * sync loop runs on one thread; its attach and detach calls come from its
 * own steps or before it runs (checked in debug builds). Thread and timer
 * helpers may be created and destroyed from any thread other than the one
 * they stop. */
#ifndef SERVICE_ECATMQEL2_QEL_RUNTIME_H
#define SERVICE_ECATMQEL2_QEL_RUNTIME_H

#include <stdint.h>

#include "service_ecatmqel2/qel_aux.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration pools ---- */

typedef uintptr_t QelCfgWord;

#define QEL_CFG_POOL_FLAG 0x10000000u
#define QEL_CFG_HEAP_FLAG 0x20000000u
/* The identifier of an item: processor << 8 | item number. */
#define QEL_CFG_ID_MASK 0x0FFFFFFFu
#define QEL_CFG_STATIC_SLOTS 64

typedef struct QelCfgValueItem {
  QelCfgWord tag;
  QelCfgWord value;
} QelCfgValueItem;

typedef struct QelCfgCallbackItem {
  QelCfgWord tag;
  void* function;
  void* context;
} QelCfgCallbackItem;

typedef struct QelCfgPairItem {
  QelCfgWord tag;
  QelCfgWord first;
  QelCfgWord second;
} QelCfgPairItem;

/* The target pool is not owned through the reference. */
typedef struct QelCfgReferenceItem {
  QelCfgWord tag;
  QelCfgWord* pool;
} QelCfgReferenceItem;

/* A static pool: tag, 64 item slots and the terminator, zero-filled. */
typedef struct QelCfgStaticPool {
  QelCfgWord tag;
  QelCfgWord* items[QEL_CFG_STATIC_SLOTS + 1];
} QelCfgStaticPool;

/* The event processor's default pool (0x10000600): capacity 100 (0x601),
 * filter {0xF0000000, 0} (0x602). EventTracerOutputDefault holds its
 * address. */
QEL2_API extern QelCfgStaticPool CfgDefaultEventTracer;
QEL2_API extern QelCfgWord* EventTracerOutputDefault;

/* A heap copy of pool (its pool items copied, the others shared); the
 * source is neither changed nor freed. Null for a null pool or when memory
 * runs out (nothing is left allocated). */
QEL2_API QelCfgWord* QELConfigurationPoolCreate(const QelCfgWord* pool);
/* Frees a heap item; for a heap pool, its heap items first. Null and
 * non-heap items are ignored. */
QEL2_API void QELConfigurationItemDestroy(QelCfgWord* item);

/* New empty heap pools {processor << 8 | 0x30000000, null}; null when
 * memory runs out. */
QEL2_API QelCfgWord* Param_EventHandler_Config_Create(void);
QEL2_API QelCfgWord* Param_Transaction_Config_Create(void);
QEL2_API QelCfgWord* Param_ENILoader_Config_Create(void);
QEL2_API QelCfgWord* Param_MasterState_Config_Create(void);
QEL2_API QelCfgWord* Param_PI_Config_Create(void);
QEL2_API QelCfgWord* Param_AcExport_Config_Create(void);
QEL2_API QelCfgWord* Param_Autoconfigurator_Config_Create(void);

/* ---- Threads and timer. Results: 0, 0x8001 out of memory, 0x8002 null
 * function or slot, 0x8806 the system refused the thread. ---- */

typedef struct QelEm2Thread QelEm2Thread;
typedef struct QelEm2CyclicThread QelEm2CyclicThread;
typedef struct QelEm2SignalThread QelEm2SignalThread;
typedef struct QelEm2EventThread QelEm2EventThread;
typedef struct QelEm2Timer QelEm2Timer;

/* A worker function returns 6 to end its thread. */
typedef uint32_t (*QELThreadFunction)(void* argument);
/* An event thread's function, called with each key that is not its
 * handler's; an error result (bit 15) ends the thread. */
typedef uint32_t (*QELThreadSyncFunction)(uint32_t key, void* argument, uint32_t handler);

/* A worker looping on function until it returns 6 or destroy stops it
 * between two calls. priority: SCHED_FIFO priority (0: inherited); cpu: the
 * one CPU to run on (0: any; 1024 or more: any); stackSize: bytes (0: the
 * default; a size the system refuses leaves the default). A refused
 * priority gives 0x8806 and leaves *thread unwritten. */
QEL2_API uint32_t QELThreadCreateEx(QELThreadFunction function, void* argument, uint32_t priority, uint32_t cpu,
                                    uint32_t stackSize, QelEm2Thread** thread);
/* Priority 70, any CPU, stack size 1024 (that is, the default stack). */
QEL2_API uint32_t QELThreadCreate(QELThreadFunction function, void* argument, QelEm2Thread** thread);
/* Stops the worker after its current call and joins it; called by the
 * worker itself (from its function, which then returns 6) it lets the
 * thread end on its own instead. Null: 0. */
QEL2_API uint32_t QELThreadDestroy(QelEm2Thread* thread);

/* Calls function once per period (ns) on absolute deadlines until an error
 * result or destroy. */
QEL2_API uint32_t QELThreadCyclicCreate(QELThreadFunction function, void* argument, uint64_t period,
                                        QelEm2CyclicThread** thread);
QEL2_API uint32_t QELThreadCyclicDestroy(QelEm2CyclicThread* thread);

/* Calls function once per signal (signals count) until an error result or
 * destroy. Returns once the thread runs. */
QEL2_API uint32_t QELThreadSignalCreate(QELThreadFunction function, void* argument, QelEm2SignalThread** thread);
QEL2_API uint32_t QELThreadSignalSendSignal(QelEm2SignalThread* thread);
/* Null: 0. */
QEL2_API uint32_t QELThreadSignalDestroy(QelEm2SignalThread* thread);

/* A thread serving a master event handler on queue: the handler is created
 * (filter 0x46FFFFFF/0x7FFFFFF, capacity 2, the master's least) and
 * attached; function runs for every other key; the thread ends when the
 * handler is detached or the function fails. 0x8015 null master or
 * queue, 0x8002 null function or slot, or the master's code. */
QEL2_API uint32_t QELThreadSyncCreate(uint32_t master, uint32_t queue, QELThreadSyncFunction function,
                                      void* argument, QelEm2EventThread** thread);
/* Detaches the handler, waits for the thread, destroys the handler. */
QEL2_API uint32_t QELThreadSyncDestroy(QelEm2EventThread* thread);

/* Nanoseconds of the realtime clock. */
QEL2_API int64_t QELTimerTimestamp(void);
QEL2_API int64_t QELTimerTimestampToNs(int64_t timestamp);
/* A periodic timer (period in ns) on absolute deadlines of the monotonic
 * clock; raises the calling thread to SCHED_FIFO 95 where permitted (kept
 * after the timer is gone). Null when out of memory. */
QEL2_API QelEm2Timer* QELTimerCreate(uint32_t reserved, uint64_t period);
/* Sleeps until the next deadline; deadlines advance one period per call,
 * so after an overrun the calls return at once until caught up. 0. */
QEL2_API uint32_t QELTimerWait(QelEm2Timer* timer);
QEL2_API uint32_t QELTimerDestroy(QelEm2Timer* timer);

/* ---- Sync loop ---- */

typedef struct QelEm2SyncLoop QelEm2SyncLoop;

/* A step: returns the step to call next (itself to keep waiting), or null
 * to leave the loop. */
typedef void* (*QELSyncLoopStep)(QelEm2SyncLoop* loop, uint32_t key, void* context);
/* A custom process handler of the single-threaded models; 6 removes it. */
typedef uint32_t (*QELSyncLoopCustomHandler)(QelEm2SyncLoop* loop, void* argument);

/* context and queue may be 0: the loop creates what it lacks. Either way
 * the loop owns them and destroys them with itself; when creation fails,
 * what was given stays with the caller. 0x8015 null slot, 0x8001, or the
 * master's code. */
QEL2_API uint32_t QELSyncLoopCreate(uint32_t context, uint32_t queue, QelEm2SyncLoop** loop);
/* 0x8002 null loop; else the queue's destruction error, or the context's
 * destruction result. */
QEL2_API uint32_t QELSyncLoopDestroy(QelEm2SyncLoop* loop);
/* The master context, created and initialised on first use; 0 on failure. */
QEL2_API uint32_t QELSyncQueueLoopGetContext(QelEm2SyncLoop* loop);
/* 0 (the master has threads), 3 (single-threaded), 1 without a context. */
QEL2_API uint32_t QELSyncQueueLoopGetThreadingModel(QelEm2SyncLoop* loop);
QEL2_API uint32_t QELSyncQueueLoopGetQueue(QelEm2SyncLoop* loop);
QEL2_API uint8_t QELSyncLoopIsTimedSend(QelEm2SyncLoop* loop);
QEL2_API uint32_t QELSyncLoopSetMasterHandle(QelEm2SyncLoop* loop, uint32_t master);

/* Appends an entry called for messages of key owner (0: every message).
 * 0, 0x8001 (the table unchanged), 0x8002 null loop or step. */
QEL2_API uint32_t QELSyncQueueLoopAttach(QelEm2SyncLoop* loop, uint32_t owner, QELSyncLoopStep step, void* context);
QEL2_API void __QELSyncQueueLoopDetach(QelEm2SyncLoop* loop, uint32_t index);
/* Removes every entry of owner; ...Related keeps the step now running. */
QEL2_API void QELSyncQueueLoopDetach(QelEm2SyncLoop* loop, uint32_t owner);
QEL2_API void QELSyncQueueLoopDetachRelated(QelEm2SyncLoop* loop, uint32_t owner);

/* Handlers form a stack: the last one set is called first. */
QEL2_API uint32_t QELSyncLoopSetCustomProcessHandler(QelEm2SyncLoop* loop, QELSyncLoopCustomHandler function,
                                                     void* argument);
/* Removes the first handler of argument. 0. */
QEL2_API uint32_t QELSyncLoopRemoveCustomProcessHandler(QelEm2SyncLoop* loop, void* argument);

/* The loop's transaction-pool slot (null and a line for a null loop), and
 * setting it from a reference to a pool pointer (null clears it). */
QEL2_API void** QELSyncLoopGetTransactionPool(QelEm2SyncLoop* loop);
QEL2_API uint32_t QELSyncLoopAttachTransactionPool(QelEm2SyncLoop* loop, void** pool);
/* Creates the loop's transaction pool into its slot (configuration owned,
 * null: the defaults; with an owner, the pool's events go through the
 * loop): 0, 0x8015 null loop, or the pool's creation failure. The loop
 * destroys it with itself. */
QEL2_API uint32_t QELSyncLoopCreateTransactionPool(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* configuration);
/* Starts a pass under the handle of the pool's pending transaction when it
 * is set and open: nonzero when it did. */
QEL2_API uint32_t QELSyncLoopDesignateReceiver(QelEm2SyncLoop* loop);

/* Model 0: dispatches each key of the queue until no entry remains. 2 when
 * it never waited, 10 after waits, or the wait's failure. */
QEL2_API uint32_t QELSyncLoopMT(QelEm2SyncLoop* loop);
/* Single-threaded: takes keys through the master's task processing. 6 when
 * no entry remains, 0 when the master has no key or the deadline (timeout
 * ns from now; all ones: none) passed, or the master's failure. */
QEL2_API uint32_t QELSyncLoopST(QelEm2SyncLoop* loop, uint32_t taskMask, uint32_t budget, uint64_t timeout);
/* Runs the loop in its model; period (ns) serves the timer model only. */
QEL2_API uint32_t QELSyncLoopProcess(QelEm2SyncLoop* loop, uint64_t period);
/* One pass over the custom handlers: nonzero while handlers remain. */
QEL2_API uint32_t DoSingleThreadNoTimedsendJob(QelEm2SyncLoop* loop);

#ifdef __cplusplus
}
#endif

#endif
