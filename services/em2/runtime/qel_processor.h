/* The processors of the plug-in's runtime: the common framework (notification
 * items, child processors, signalling between threads by master events), the
 * event processor, the transaction pool and the mailbox processor. Every
 * processor runs as steps of one sync loop (qel_runtime.h): its steps and
 * callbacks run in the loop's thread, one at a time, without locks. Only
 * TransactionSet, TransactionWait and TransactionGetResult may be called
 * from other threads.
 *
 * None of these names is exported by the plug-in: they sit in the runtime's
 * static library, linked into the plug-in and into its tests.
 *
 * Results: 0 done, 6 finished, 7 under way (a notification reports the end),
 * 0x8001 out of memory, 0x8002 missing or invalid configuration or handle,
 * 0x8003 no such child, 0x8015 null argument, 0x802B a required
 * notification is missing, or the master's own code. */
#ifndef SERVICES_EM2_RUNTIME_QEL_PROCESSOR_H
#define SERVICES_EM2_RUNTIME_QEL_PROCESSOR_H

#include <stdint.h>

#include "service_ecatmqel2/qel_runtime.h"

struct QelEm2Transaction;
struct QelEm2TransactionPool;

namespace qel2 {

constexpr uint32_t kFinished = 6;
constexpr uint32_t kUnderWay = 7;

inline bool Failed(uint32_t result) { return (result & 0x8000u) != 0; }
/* Prints format with the code and its text ("0x%04X (%s)"). */
void PrintCode(const char* format, uint32_t code);
void PrintCode(const char* format, uint32_t id, uint32_t code);

/* OnInitComplete and OnDestroy items: once each, with 0, a positive status
 * or an error code. */
using Notify = void (*)(QelEm2SyncLoop* loop, uint32_t result, void* context);

/* Calls every callback item id of pool, in pool order, as Notify. */
void NotifyAll(const QelCfgWord* pool, uint32_t id, QelEm2SyncLoop* loop, uint32_t result);
/* A new heap callback item {id | heap flag, function, context}; null when
 * out of memory. */
QelCfgWord* NewCallbackItem(uint32_t id, void* function, void* context);
QelCfgWord* NewValueItem(uint32_t id, QelCfgWord value);
QelCfgWord* NewPairItem(uint32_t id, QelCfgWord first, QelCfgWord second);
/* The value of item id (first occurrence), or fallback when absent. */
QelCfgWord CfgValue(const QelCfgWord* pool, uint32_t id, QelCfgWord fallback);

/* The code of a master event that provider providerId generates for event
 * number n, and the filter code and mask that receive all of them. */
constexpr uint32_t ProviderEvent(uint32_t providerId, uint32_t n) {
  return 0x40000000u + ((providerId & 0x7FFu) << 16) + n;
}
constexpr uint32_t ProviderFilter(uint32_t providerId) { return 0xF0000000u + ((providerId & 0x7FFu) << 16); }
constexpr uint32_t kProviderMask = 0x7FF0000u;

/* ---- Loop ticks: what must run in a loop's thread while no key comes
 * (a time-out on the steady clock). A tick is called between passes about
 * every kLoopTickMs while attached; a loop with ticks waits for keys at
 * most that long. At most kLoopTickSlots per loop; both calls only in the
 * loop's thread (or before it runs). ---- */
constexpr uint32_t kLoopTickMs = 50;
constexpr uint32_t kLoopTickSlots = 8;
using LoopTick = void (*)(QelEm2SyncLoop* loop, void* context);
/* 0; 0x8001 every slot taken; 0x8002 null loop or tick. */
uint32_t SyncLoopAddTick(QelEm2SyncLoop* loop, LoopTick tick, void* context);
/* Removes the tick (nothing when it is not attached). */
void SyncLoopRemoveTick(QelEm2SyncLoop* loop, LoopTick tick, void* context);

/* ---- Child processors ---- */

/* Start and stop of one processor type: start(loop, owner, pool, &handle)
 * with the rules of every processor start (it owns the pool, also when it
 * fails); stop gives 0 (gone), 7 (OnDestroy follows) or an error. */
using ChildStart = uint32_t (*)(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, void** handle);
using ChildStop = uint32_t (*)(QelEm2SyncLoop* loop, void* handle);

/* The processor types a parent may start, by identifier (0x600 event,
 * 0x800 PI, 0xB00 thread): where the parent's notifications go in the
 * child's pool, and its start and stop (null until that processor is
 * built). An identifier without start is recorded and not started. */
struct ChildKind {
  uint32_t id;
  uint32_t initItem;
  uint32_t destroyItem;
  bool destroyLast;  // OnDestroy appended behind the child's own, not first
  ChildStart start;
  ChildStop stop;
};
/* Sets the start and stop of a known identifier (0x8003 otherwise); the
 * previous pair goes to *previous when given. */
uint32_t ChildKindSet(uint32_t id, ChildStart start, ChildStop stop, ChildKind* previous = nullptr);

struct ChildSet;

/* One child. The parent's notifications get it as their context. */
struct ChildRecord {
  void* parent;  // the set's parent context
  QelCfgWord* pool;
  uint32_t id;
  void* handle;  // null until started, and for types that are not started
  uint32_t result;
  uint32_t userData;
  ChildSet* set;
  bool removed;    // finalised while stopping: freed by its OnDestroy
  bool destroyed;  // its OnDestroy has been called
};

/* The parent's view of its children. */
struct ChildSet {
  void* parent;
  uint32_t owner;  // given to each child's start
  uint32_t lastResult;
  uint8_t hasUserData;
  uint32_t userData;
  Notify onInitComplete;  // null: none
  Notify onDestroy;       // null: none
  uint32_t count;
  ChildRecord** children;
};

/* Creates and starts one child from pool (the set takes it): 0, 0x8001, or
 * the child's start failure (the child is then not counted). */
uint32_t ChildProcessor_Init(QelEm2SyncLoop* loop, ChildSet* set, QelCfgWord* pool);
/* Stops one child: 7 while it stops in steps, else 0 (a failed stop is
 * printed and counts as stopped). */
uint32_t ChildProcessor_Destroy(QelEm2SyncLoop* loop, ChildSet* set, void* handle, uint32_t id);
/* Stops the last child left and removes it: *pending true and the stop's
 * 0 or 7; with no started child left, *pending false and 0 (the array is
 * freed). 0x8015 for a null set or pending. */
uint32_t ChildProcessor_FinalizeChildren(QelEm2SyncLoop* loop, uint32_t owner, ChildSet* set, bool* pending);

/* ---- Event processor (0x6): items 0x601 capacity (100), 0x602 filters
 * (code, mask), 0x603 OnInitComplete, 0x604 OnProcessing, 0x605 OnDestroy,
 * all but 0x601 repeatable. Its key is its master event handler. ---- */

using OnProcessing = uint32_t (*)(QelEm2SyncLoop* loop, uint32_t handler, void* context);

/* Owns pool. 0 (OnInitComplete has run, with the attach result), or the
 * handler's creation or configuration failure (then *handle is null and
 * nothing is left). */
uint32_t EventProcessorStart(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, void** handle);
/* 0 destroyed (OnDestroy has run), 7 detach under way, 0x8015 null. */
uint32_t EventProcessorStop(QelEm2SyncLoop* loop, void* handle);
/* The master event handler of a started processor (0 for null). */
uint32_t EventProcessorHandler(void* handle);

/* ---- Mailbox processor (0x5): items 0x501 time-out, 0x502 channel, 0x503
 * priority, 0x504 OnWriteStart, 0x505 OnWriteDone, 0x506 OnReadStart, 0x507
 * OnReadDone, 0x508 OnComplete (repeatable, as Notify). ---- */

using MailboxStart = uint32_t (*)(QelEm2SyncLoop* loop, void** buffer, uint32_t* length, void* context);
using MailboxDone = void (*)(QelEm2SyncLoop* loop, uint32_t bytes, uint32_t result, void* context);

/* Drives request to its end under its handle and destroys it with the
 * pool: 0, or the loop's attach failure (then everything is released after
 * OnComplete). */
uint32_t MailboxProcessorStart(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, uint32_t request);

/* ---- PI client processor (0x7): items 0x701 direction (1 write, 2
 * read; required), 0x702 region by name {name, local bit offset, bit size},
 * 0x703 explicit region {area, image bit offset, image bit size, local bit
 * offset, local bit size}, 0x704 bit listening {area, bit offset}, 0x705
 * variable listening {name}, 0x706 event {code, mask}, 0x707 the caller's
 * delivery buffer and 0x70B its size in bytes (a delivery larger than it
 * fails the start-up with 0x802B), 0x708 OnInitComplete, 0x709 OnDestroy,
 * 0x70A data callback (loop, buffer, context) -> result, 0x710 a region
 * by composed name (a pool of 0x711 texts, 0x712 slave addresses and 0x713
 * configuration positions, appended in order to at most 255 characters,
 * and 0x714 the local bit offset), 0x715 write-done mode. Its key is its
 * master PI client. ---- */

/* Owns pool. 7 (OnInitComplete follows), 0 or 0x802B when the start-up
 * ended inside the call (OnInitComplete has run; *handle stays and the
 * owner stops it), or a failure with *handle null. */
uint32_t PIClientProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle);
/* 7 while it stops in steps (OnDestroy reports the end), 0 when done at
 * once, 0x8015 null. */
uint32_t PIClientProcessorStop(QelEm2SyncLoop* loop, void* handle);
/* Hands the delivery buffer to the master and makes it effective. */
uint32_t PIClientProcessorUpdate(QelEm2SyncLoop* loop, void* handle);
/* A PI request (0x7 pool): 0x701 direction, one region as for a client
 * (a local size may exceed the image size; a composed region's local
 * offset is its image offset's low three bits), 0x718 transfer {buffer,
 * size, third word} ahead of the region, 0x719 completion(loop, request, context), required.
 * 7 under way (the completion reports once), or a failure with *handle
 * null (0x802B for a pool it cannot carry out). */
uint32_t PIRequestProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle);
/* The master's result of a finished request, for its completion. */
uint32_t PIRequestResult(const void* request);

/* The delivery buffer (null before the attach) and its size. */
void* PIClientProcessorBuffer(void* handle, uint32_t* size);
/* Copies the master's current data of the client into its buffer. */
uint32_t PIClientProcessorFetch(void* handle);

/* ---- PI processor (0x8): items 0x801/0x802 input/output region {name,
 * local bit offset, bit size}, 0x803 input listening {name}, 0x805/0x806
 * the caller's input/output buffer and 0x810/0x811 their sizes in bytes,
 * 0x807 event filter {code, mask}, 0x809 OnInitComplete, 0x80A OnDestroy,
 * 0x80B OnUpdate, 0x80C/0x80D explicit input/output region {area, image
 * bit offset, local bit offset, bit size}, 0x80E/0x80F input/output
 * variable appended behind the image {name, uint32_t* offset, uint32_t*
 * size}. A write client for the outputs starts first, then a read client
 * for the inputs. ---- */

using OnUpdate = uint32_t (*)(QelEm2SyncLoop* loop, void* inputs, void* outputs, void* context);

/* The first client's start: 7 (OnInitComplete follows), 0 when it ended
 * inside the call (OnInitComplete has run) or when the pool has no region
 * at all (then *handle is null and nothing is called), or a failure with
 * *handle null and the pool left to the caller. */
uint32_t PIProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle);
/* 7 while the clients stop in steps (OnDestroy reports the end), 0 when
 * they went at once or none was running, 0x8015 null. */
uint32_t PIProcessorStop(QelEm2SyncLoop* loop, void* handle);
/* The start of the child-processor table: as PIProcessorStart, but a
 * failed start destroys the pool, as every child start does, and one
 * under way answers 0. */
uint32_t PIProcessorChildStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle);

/* ---- Master state control (0x9): items 0x901 master state (byte 0),
 * 0x904 OnComplete (repeatable, as Notify), 0x910 slave state (bytes 0-1
 * fixed address, byte 2 state), 0x911 every slave's state, 0x912 bus
 * status mask to wait for clear, 0x913 master state to wait for, 0x914
 * slave state to wait for (as 0x910), 0x915 every slave's state to wait
 * for, 0x916 time-out in ms of the master's local time. ---- */

/* Owns pool; always 0: the outcome (0, 0x8014 timed out, 0x802B a request
 * failed, or the watch client's failure) goes to every OnComplete.
 * The wait's time-out (item 0x916, in ms) runs on the master's local time
 * as read by the watch; so that a master that stops delivering inputs (its
 * clock stands still for the watch) times out all the same, the steady
 * clock ends the watch kStateWatchSilentMs after that time-out, counted
 * from the watch's start, with 0x8014 as well. A state write that does not
 * complete within kStateWriteBoundMs fails as a refused write (0x802B). */
constexpr uint32_t kStateWatchSilentMs = 1000;
constexpr uint32_t kStateWriteBoundMs = 3000;
uint32_t StateControlProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool);


/* ---- ENI loader (0x4): items 0x401 file path ("master.xml"), 0x402
 * OnLoadComplete (repeatable, as Notify), 0x403 document in memory {text,
 * length; 0: strlen}, 0x404 data source (loop, buffer, &size, context) ->
 * 0, 0x8805 no more data, or an error. Sources in that order. Its key is
 * its configurator. ---- */

using EniDataSource = uint32_t (*)(QelEm2SyncLoop* loop, void* buffer, uint32_t* size, void* context);

/* Owns pool. 0 when it runs or has ended (OnLoadComplete reports once),
 * or a failure without OnLoadComplete: the configurator's creation
 * failure, or 0x8001 (no memory, or its step cannot join the loop). *record, when asked
 * for, is the record for ENILoaderStop while it runs, else null. */
uint32_t ENILoaderProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** record = nullptr);
/* Tears the loader down from outside; record is its steps' context. 7
 * while the detach is under way, 0 when it has ended. */
uint32_t ENILoaderStop(QelEm2SyncLoop* loop, void* record);

/* ---- Autoconfigurator (0xE): items 0xE01 slave library path, 0xE02
 * finish (loop, result, handle, context), repeatable, 0xE03 run limit
 * (100), 0xE04 instance to adopt, 0xE05 run callback (loop, runs, handle,
 * context). Export (0xF): 0xF01 finish (as 0xE02), 0xF02 the
 * autoconfigurator, 0x400 the ENI loader's pool. ---- */

using AutoconfiguratorFinish = void (*)(QelEm2SyncLoop* loop, uint32_t result, uint32_t autoconfigurator,
                                        void* context);

/* Owns pool. 0 when it runs or has ended (the finish items report once,
 * failures too, with handle 0 after a failure), or the creation or
 * trigger failure, without finish. */
uint32_t AutoconfiguratorProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool);
/* Owns pool; autoconfigurator 0 takes item 0xF02. 0 (the finish items
 * report once), 0x802B without a handle or 0x8015 without a loop (nothing
 * called). An instance its autoconfigurator processor made is handed to
 * an export started from its finish items on it, and destroyed when that
 * export has ended. */
uint32_t AcExportProcessorStart(QelEm2SyncLoop* loop, uint32_t master, uint32_t autoconfigurator, QelCfgWord* pool);

/* ---- Master processor (0x3): its pool's checks and values. ---- */

/* Child configurations (0x600, 0x800, 0xB00) must follow a first marker
 * (0x30C) and markers rise strictly; without any marker one of value 0 is
 * appended (a static pool is copied to the heap first). The pool, possibly
 * moved, or null (printed; the pool given stays the caller's). */
QelCfgWord* Master_ValidateMarkers(QelCfgWord* pool);
/* Item 0x311's inline text, null when absent or for a null pool. */
const char* MasterProcessorGetConfigName(const QelCfgWord* pool);
/* Item 0x302 (1000 when absent) and item 0x304 (0). */
uint32_t MasterProcessor_GetCycleTimeUs(const QelCfgWord* pool);
uint32_t MasterProcessor_GetFlags(const QelCfgWord* pool);

/* Owns pool. Brings a master from level 0 to the target (0x30B, 4): 0 or
 * the loop's attach result, 0x8044 for a loop of another threading model,
 * 0x802B for a pool failing the marker checks. The 0x308 items report the
 * end of each run. */
uint32_t MasterProcessorStart(QelEm2SyncLoop* loop, QelCfgWord* pool, void** handle);
/* Down to level 0 and the record freed ("\t Master destroyed.\r"). */
uint32_t MasterProcessorStop(QelEm2SyncLoop* loop, void* handle);
/* Down to level 0 keeping the master, then up again with pool. */
uint32_t MasterProcessorRestart(QelEm2SyncLoop* loop, void* handle, QelCfgWord* pool);
/* Merges pool's items (replacing those of the same identifier) and runs
 * towards the merged target. */
uint32_t MasterProcessorRelaunch(QelEm2SyncLoop* loop, void* handle, QelCfgWord* pool);
uint32_t MasterProcessorGetCurrentState(void* handle);
bool MasterProcessorIsMasterStarted(void* handle);
uint32_t MasterProcessorGetChildProcessor(void* handle, uint32_t id, void** child);
uint32_t MasterProcessorGetEventProvider(void* handle, uint32_t* provider, uint32_t* providerId);
uint8_t MasterProcessorManualUpdateRequired(void* handle);
/* The timer model's custom process handler: 6 when the loop has no entry
 * left, else 0. */
uint32_t MasterProcessor_UpdateRoutine(QelEm2SyncLoop* loop, void* handle);
/* Stops cyclic operation and ends the run at level 3 (attached by a caller
 * under the master handle). */
void* Master_Halt(QelEm2SyncLoop* loop, uint32_t key, void* handle);

/* ---- Thread processor (0xB): items 0xB01 priority (94; the creator's
 * where real-time priority is not permitted), 0xB02 CPU, 0xB03 stack
 * size (4096), 0xB04 own sync queue capacity, 0xB05 master configuration,
 * 0xB06 OnStart (loop, owner, result, context), 0xB07 OnInitComplete and
 * 0xB09 OnDestroy (as Notify), 0xB08 OnStop (loop, context), 0xB10
 * transaction pool configuration, 0x600 and 0x800 children. Without loop
 * and owner it is the master form: the thread runs the master processor of
 * item 0xB05 and the calls block until it is up, or down. ---- */

/* Owns pool. Master form: 0 once the master's init callbacks and the
 * OnInitComplete items have run, 0x803A when the master did not come up
 * (nothing left, *handle null), 0x8018 when it was not up within the start
 * bound (*handle null; the thread takes the master down and ends the
 * processor itself). Default form: 0, OnInitComplete follows in loop. A
 * failure leaves *handle null. */
uint32_t ThreadProcessorStart(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, void** handle);
/* The creator's waits of the master form: for the master to come up
 * (start) and for the thread to end (stop), in microseconds. Only a hang
 * exceeds them: each of the master processor's own waits is bounded
 * (state control, qel_processor.h). Tests shorten them. */
struct ThreadProcessorBounds {
  uint32_t startUs = 120000000;
  uint32_t stopUs = 60000000;
};
extern ThreadProcessorBounds g_threadProcessorBounds;
/* 7: master form, the thread has ended and the record is gone; default
 * form, OnDestroy follows in loop. Or the stop request's failure; or, master
 * form, 0x8018 when the thread has not ended within the stop bound (the
 * handle is then no longer the caller's: the thread ends the processor). */
uint32_t ThreadProcessorStop(QelEm2SyncLoop* loop, void* handle);
/* The last-created child of identifier id: 0, 0x8003 none. */
uint32_t ThreadProcessorGetChildProcessor(void* handle, uint32_t id, void** child);
/* The first transaction of pool neither processing nor set: 0, 0x8805. */
uint32_t ThreadProcessorGetFreeTransaction(QelEm2TransactionPool* pool, QelEm2Transaction** transaction);

/* Runs in the thread's loop as the transaction's step: an error result
 * sets the transaction with it, 7 leaves it to be set later, anything else
 * calls the step again, and a null step sets it with 0 (a function
 * advances by storing its next step in the transaction). */
using ThreadFunction = uint32_t (*)(QelEm2SyncLoop* loop, QelEm2Transaction* transaction, void* argument);
/* Has function(loop, transaction, argument) run in the thread; the caller
 * waits on *transactionHandle (TransactionWait) and reads its result.
 * 0x8002 without a transaction pool (item 0xB10), 0x8805 every transport
 * transaction busy. */
uint32_t ThreadProcessorExecuteFunction(uint32_t reserved, void* handle, ThreadFunction function, void* argument,
                                        uint32_t* transactionHandle);
/* As ThreadProcessorExecuteFunction, on the thread processor whose thread
 * runs loop (0x8003 when none does). The caller keeps that thread
 * processor from stopping meanwhile. */
uint32_t ThreadProcessorExecuteInLoop(QelEm2SyncLoop* loop, ThreadFunction function, void* argument,
                                      uint32_t* transactionHandle);
/* Frees the caller transaction of a function that has ended (its result
 * read): repeated hand-overs then hold nothing. Anything else is left. */
void ThreadProcessorForgetInLoop(QelEm2SyncLoop* loop, uint32_t transactionHandle);

}  // namespace qel2

#endif
