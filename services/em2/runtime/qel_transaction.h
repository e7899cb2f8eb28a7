/* Transactions: one-shot completion slots of a transaction pool (processor
 * 0xC). One side opens a transaction and waits, blocking on its handle or
 * with a step attached to the loop under the handle; another side sets it
 * with a result. With an event provider (a pool made with an owner) a set
 * crosses to the loop's thread as a master event, and the loop dispatches
 * the transaction's handle as a key; without one it sets the handle's sync
 * event.
 *
 * A handle is a 32-bit word on every build: 0xC in bits 28-31 (apart from
 * every family of the master's handles, so it never meets a master key), a
 * generation in bits 12-27 and a slot of the process-wide handle table in
 * bits 0-11. A closed handle is refused by its generation even after its
 * slot is reused. The table holds 4095 open handles at once.
 *
 * Threads: TransactionSet, TransactionWait and TransactionGetResult may run
 * on any thread (the handle table takes a lock; the wait does not hold it);
 * every other call runs in the loop's thread, or in the one thread that
 * owns a pool without a loop. A handle may not be closed while another
 * thread waits on it. */
#ifndef SERVICES_EM2_RUNTIME_QEL_TRANSACTION_H
#define SERVICES_EM2_RUNTIME_QEL_TRANSACTION_H

#include "service_ecatmqel2/qel_runtime.h"

struct QelEm2TransactionHandle;

struct QelEm2Transaction {
  uint32_t handle;  // the open handle, 0 when closed
  QelEm2TransactionHandle* open;
  uint32_t identifier;
  void** poolSlot;  // the slot that holds the pool pointer
  QELSyncLoopStep step;
  void* argument;
  uint32_t result;
  uint8_t processing;
  uint8_t set;
};

struct QelEm2TransactionPool {
  QelCfgWord* configuration;
  QelEm2Transaction** transactions;
  uint32_t capacity;
  uint32_t count;
  QelEm2Transaction* pending;  // dispatched by the loop after the current step
  uint32_t provider;
  uint32_t providerId;
  void* eventProcessor;
  uint32_t lastIdentifier;
};

namespace qel2 {

/* Called at a handle's close as (handle, argument). */
using TransactionCloseCallback = void (*)(uint32_t handle, void* argument);
/* Pool notifications 0xC02 (OnInitComplete) and 0xC03 (OnDestroy). */
using TransactionPoolNotify = void (*)(QelEm2SyncLoop* loop, void* context, QelEm2TransactionPool* pool);

/* configuration: item 0xC01 capacity (32), 0xC02/0xC03 notifications; owned
 * (null: an empty one). With an owner (a master) the pool creates an event
 * provider and an event processor on loop. 0, 0x8015 null slot, 0x8001, or
 * the event processor's failure (nothing is left). */
uint32_t TransactionPoolCreate(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* configuration,
                               QelEm2TransactionPool** pool);
uint32_t TransactionPoolCreateEH(QelEm2SyncLoop* loop, uint32_t owner, QelEm2TransactionPool* pool);
/* pool null: the loop's. Frees every transaction and handle, detaching
 * their loop entries; clears the loop's slot when it held this pool. 0,
 * 0x8015 no pool, or the provider's or event processor's failure (the pool
 * is freed all the same). */
uint32_t TransactionPoolDestroy(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool);
uint32_t TransactionPool_InitComplete(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool);
uint32_t TransactionPool_OnDestroy(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool);
uint32_t TransactionPoolEH_OnProcessing(QelEm2SyncLoop* loop, uint32_t handler, void* pool);

/* A free transaction with the pool's next identifier (0, 1, ...). 0x8047 no
 * pool, 0x8015 null slot, 0x8001. */
uint32_t TransactionCreate(void** poolSlot, QELSyncLoopStep step, void* argument,
                           QelEm2Transaction** transaction);
/* 0, 0x8002 already open, 0x8015 null, 0x8001 (table full or no memory). */
uint32_t TransactionOpen(QelEm2Transaction* transaction, TransactionCloseCallback callback, void* argument,
                         uint32_t* handle);
/* 0, 0x8047 already set, 0x8002 not open, or the event's failure. */
uint32_t TransactionSet(QelEm2Transaction* transaction, uint32_t result);
/* The result of the set (0x8002 for an unknown handle). */
uint32_t TransactionGetResult(uint32_t handle);
/* 0, 0x8015 null, 0x8002 null pool, 0x8805 no such identifier. */
uint32_t TransactionGetByID(QelEm2TransactionPool* pool, uint32_t identifier, QelEm2Transaction** transaction);
/* The sync event's wait (timeout in us, all ones: none); 0x8002 unknown
 * handle. */
uint32_t TransactionWait(uint32_t handle, uint32_t timeout);
/* 0, 0x8002 not found, 0x803F processing (kept open). With a loop, its
 * entries keyed by the handle are detached. */
uint32_t TransactionClose(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, uint32_t handle);
uint32_t TransactionReopen(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, uint32_t* handle,
                           TransactionCloseCallback callback, void* argument);
/* With a loop, its pool is used. 0, 0x8805 not in the pool. */
uint32_t TransactionDestroy(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, QelEm2Transaction* transaction);

}  // namespace qel2

#endif
