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

}  // namespace qel2

#endif
