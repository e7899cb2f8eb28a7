// Transactions and the transaction pool. Handles are 32-bit words of a
// process-wide table (slot and generation), so that they serve as loop keys
// and event arguments on every build.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"

// Keeps one-shot completion slots in a growable pool and gives each open one a 32-bit handle from
// a process-wide, locked table. A transaction is created in the pool, opened to get a handle
// record with its own sync event, set once with a result, then closed or reopened. A set stores
// the result in the record, then either raises a master event, which the pool's event processor
// turns into the pool's pending transaction, or signals the sync event. Threads that hold just a
// handle work on a copy of the record taken under the table's lock, while the transaction and pool
// fields have no lock of their own.
struct QelEm2TransactionHandle {
  uint32_t handle;
  uint32_t result;
  uint32_t identifier;
  qel2::TransactionCloseCallback callback;
  void* argument;
  QelEm2SyncEvent* event;
};

namespace qel2 {
namespace {

constexpr uint32_t kCapacityItem = 0xC01;
constexpr uint32_t kOnInitComplete = 0xC02;
constexpr uint32_t kOnDestroy = 0xC03;
constexpr uint32_t kDefaultCapacity = 32;
constexpr uint32_t kEventCapacity = 100;
// The event number that TransactionSet combines with the pool's provider id when it raises the
// master event.
constexpr uint32_t kTransactionEvent = 1;

// Handle words: 0xC, generation (16 bits), slot (12 bits; slot 0 unused).
constexpr uint32_t kHandleFamily = 0xC0000000u;
// Must stay a power of two that matches kGenerationShift: 4096 slots need 12 bits, so the mask is
// 0xFFF and the generation starts at bit 12.
constexpr uint32_t kSlots = 4096;
constexpr uint32_t kSlotMask = kSlots - 1;
constexpr uint32_t kGenerationShift = 12;
constexpr uint32_t kGenerationMask = 0xFFFFu;

// Holds pointers to records that belong to the transactions that opened them. The lock guards the
// three fields below and also the result inside an entered record.
struct HandleTable {
  std::mutex lock;
  QelEm2TransactionHandle* slots[kSlots] = {};
  // Survives the close of a handle, so the next record in the same slot gets a different word. It
  // wraps after 65536 uses of one slot.
  uint16_t generations[kSlots] = {};
  uint32_t next = 1;  // where the search for a free slot begins
};

// Built on first use, which the language makes safe against several threads arriving at once.
HandleTable& Table() {
  static HandleTable table;
  return table;
}

uint32_t SlotOf(uint32_t handle) { return handle & kSlotMask; }

// The record of an open handle, or null for an unknown, closed or stale
// one. Called with the lock held.
QelEm2TransactionHandle* Lookup(HandleTable& table, uint32_t handle) {
  if ((handle & 0xF0000000u) != kHandleFamily) return nullptr;
  QelEm2TransactionHandle* record = table.slots[SlotOf(handle)];
  // The whole word is compared, not just the slot. If slot 1 now holds 0xC0002001, the older
  // 0xC0001001 reaches the same record but is refused.
  return record != nullptr && record->handle == handle ? record : nullptr;
}

// Enters record under a fresh handle: false when the table is full.
bool Enter(QelEm2TransactionHandle* record) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  // The search goes round from where the last one stopped, so a slot just closed is reused late.
  // next runs from 1 to 4095 and back to 1, so 4096 tries visit each usable slot.
  for (uint32_t tried = 0; tried < kSlots; ++tried) {
    const uint32_t slot = table.next;
    table.next = table.next == kSlotMask ? 1 : table.next + 1;
    if (slot == 0 || table.slots[slot] != nullptr) continue;
    // The increment comes first, so the first handle of a fresh table is slot 1 with generation 1:
    // 0xC0000000 | 0x1000 | 1 = 0xC0001001.
    const uint32_t generation = ++table.generations[slot] & kGenerationMask;
    record->handle = kHandleFamily | generation << kGenerationShift | slot;
    table.slots[slot] = record;
    return true;
  }
  return false;
}

void Leave(uint32_t handle) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  // The lookup keeps a stale handle from clearing a slot that a newer record has taken.
  if (Lookup(table, handle) != nullptr) table.slots[SlotOf(handle)] = nullptr;
}

// The handle's record copied out under the lock (false: unknown).
bool Read(uint32_t handle, QelEm2TransactionHandle* copy) {
  // A copy is handed out instead of the pointer because the record can be freed by a close as soon
  // as the lock is released.
  HandleTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  const QelEm2TransactionHandle* record = Lookup(table, handle);
  if (record == nullptr) return false;
  *copy = *record;
  return true;
}

// The set's result, written under the lock that readers of other threads
// take.
void WriteResult(QelEm2TransactionHandle* record, uint32_t result) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  record->result = result;
}

// The record leaves the table first, so no new lookup can reach it while its event and memory go.
void FreeHandle(QelEm2TransactionHandle* record) {
  Leave(record->handle);
  QELSyncEventDestroy(record->event);
  QelOsalMemFree(record);
}

QelEm2Transaction* FindByIdentifier(const QelEm2TransactionPool* pool, uint32_t identifier) {
  // A null pool is treated as an empty one. The identifier is compared, not the index, since
  // destroying a transaction moves the later ones down.
  for (uint32_t i = 0; pool != nullptr && i < pool->count; ++i) {
    if (pool->transactions[i]->identifier == identifier) return pool->transactions[i];
  }
  return nullptr;
}

void NotifyPool(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, uint32_t id) {
  // The same id may appear several times in the configuration: k counts through the matches, and
  // the callbacks run in that order until none is left.
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(pool->configuration, id, k));
    if (item == nullptr) return;
    reinterpret_cast<TransactionPoolNotify>(item->function)(loop, item->context, pool);
  }
}

// Closes what the transaction has open; the loop's entries under the
// handle go with it.
void Shut(QelEm2SyncLoop* loop, QelEm2Transaction* transaction) {
  // The caller must have checked that the transaction is open; the record is used below without a
  // null test.
  QelEm2TransactionHandle* open = transaction->open;
  // Must come before the handle is zeroed, as the loop's entries are found by it.
  if (loop != nullptr) QELSyncQueueLoopDetach(loop, transaction->handle);
  transaction->set = 0;
  transaction->result = 0;
  transaction->open = nullptr;
  transaction->handle = 0;
  // Handle, callback and argument are copied out because FreeHandle releases the record that holds
  // them.
  const uint32_t handle = open->handle;
  TransactionCloseCallback callback = open->callback;
  void* argument = open->argument;
  FreeHandle(open);
  // Runs last, when the transaction is already closed and the handle is refused by the table. The
  // callback gets the old word as a plain key.
  if (callback != nullptr) callback(handle, argument);
}

// Frees the pointer array but not the transactions in it, so the pool must be empty by now, and
// its provider and event processor already dealt with.
void FreePool(QelEm2TransactionPool* pool) {
  QelOsalMemFree(pool->transactions);
  QELConfigurationItemDestroy(pool->configuration);
  QelOsalMemFree(pool);
}

}  // namespace

uint32_t TransactionPoolCreate(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* configuration,
                               QelEm2TransactionPool** pool) {
  if (pool == nullptr) {
    // The configuration is taken over on failure too, so the caller must not destroy it after an
    // error.
    QELConfigurationItemDestroy(configuration);
    return ECAT_E_INVALIDPOINTER;
  }
  if (configuration == nullptr) configuration = Param_Transaction_Config_Create();
  const auto capacity = static_cast<uint32_t>(CfgValue(configuration, kCapacityItem, kDefaultCapacity));
  auto* made = static_cast<QelEm2TransactionPool*>(QelOsalMemAlloc(sizeof(QelEm2TransactionPool)));
  // A capacity of 0 becomes 1, because TransactionCreate grows by doubling and would stay at 0 for
  // good.
  auto* array = static_cast<QelEm2Transaction**>(QelOsalMemAlloc((capacity != 0 ? capacity : 1) * sizeof(void*)));
  if (configuration == nullptr || made == nullptr || array == nullptr) {
    QelOsalMemFree(made);
    QelOsalMemFree(array);
    QELConfigurationItemDestroy(configuration);
    return ECAT_E_NOMEMORY;
  }
  std::memset(array, 0, (capacity != 0 ? capacity : 1) * sizeof(void*));
  *made = QelEm2TransactionPool{configuration, array, capacity != 0 ? capacity : 1, 0, nullptr, 0, 0, nullptr,
                                ~0u};
  if (owner != 0) {
    const uint32_t provided = QELMasterEventProviderCreate(owner, &made->provider, &made->providerId);
    // A missing provider is not fatal: the pool goes on with provider 0, and TransactionSet then
    // signals the sync event directly. A failing event handler below does undo the whole pool.
    if (provided != ECAT_S_NOERROR) {
      PrintCode("Can't create event provider in Transaction Pool: 0x%04X (%s)\n", provided);
      made->provider = 0;
    }
    const uint32_t handled = TransactionPoolCreateEH(loop, owner, made);
    if (handled != ECAT_S_NOERROR) {
      PrintCode("Can't start event handler in Transaction Pool: 0x%04X (%s)\n", handled);
      if (made->provider != 0) QELMasterEventProviderDestroy(made->provider);
      FreePool(made);
      return handled;
    }
  }
  *pool = made;
  // The caller's pointer is filled in before the notifications run, but the loop's own slot is
  // not: QELSyncLoopCreateTransactionPool attaches the pool after this returns.
  TransactionPool_InitComplete(loop, made);
  return ECAT_S_NOERROR;
}

uint32_t TransactionPoolCreateEH(QelEm2SyncLoop* loop, uint32_t owner, QelEm2TransactionPool* pool) {
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  QelCfgWord* configuration = Param_EventHandler_Config_Create();
  // The filter is made from providerId, so the provider must have been created before this call.
  // The pool is the context that the processing callback gets back.
  QelCfgWord* items[] = {
      NewValueItem(0x601, kEventCapacity),
      NewPairItem(0x602, ProviderFilter(pool->providerId), kProviderMask),
      NewCallbackItem(0x604, reinterpret_cast<void*>(&TransactionPoolEH_OnProcessing), pool),
  };
  uint32_t result = configuration != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  // After the first failure, that item and the remaining ones are freed here, while those already
  // appended go with the configuration. If the second append fails, items two and three are freed
  // in the loop and item one below.
  for (QelCfgWord* item : items) {
    if (result == ECAT_S_NOERROR && (item == nullptr || CfgAppend(&configuration, item) != ECAT_S_NOERROR)) {
      result = ECAT_E_NOMEMORY;
    }
    if (result != ECAT_S_NOERROR) QelOsalMemFree(item);
  }
  if (result != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(configuration);
  } else {
    result = EventProcessorStart(loop, owner, configuration, &pool->eventProcessor);
  }
  if (result != ECAT_S_NOERROR) PrintCode("Can't start event handler in Transaction Pool: 0x%04X (%s)\n", result);
  return result;
}

uint32_t TransactionPoolDestroy(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool) {
  void** slot = loop != nullptr ? QELSyncLoopGetTransactionPool(loop) : nullptr;
  if (pool == nullptr && slot != nullptr) pool = static_cast<QelEm2TransactionPool*>(*slot);
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t result = ECAT_S_NOERROR;
  // An error here does not stop the teardown; it is kept for the return value. If the event
  // processor fails as well, its code replaces this one.
  if (pool->provider != 0) {
    const uint32_t destroyed = QELMasterEventProviderDestroy(pool->provider);
    if (destroyed != ECAT_S_NOERROR) {
      PrintCode("An error occurred while destroying event provider in Transaction Pool: 0x%04X (%s)\n", destroyed);
      result = destroyed;
    }
  }
  if (pool->eventProcessor != nullptr) {
    const uint32_t stopped = EventProcessorStop(loop, pool->eventProcessor);
    if (Failed(stopped)) {
      PrintCode("An error occurred while destroying external event processor in Transaction Pool: 0x%04X (%s)\n",
                stopped);
      result = stopped;
    }
  }
  // Emptied from the end, so nothing has to be moved. The handles are freed directly and not
  // through Shut, so the close callbacks do not run here.
  while (pool->count != 0) {
    QelEm2Transaction* transaction = pool->transactions[--pool->count];
    if (transaction->open != nullptr) {
      if (loop != nullptr) QELSyncQueueLoopDetach(loop, transaction->handle);
      FreeHandle(transaction->open);
    }
    QelOsalMemFree(transaction);
  }
  // The notifications see a pool with count 0, and they must run before FreePool because their
  // items live in its configuration.
  TransactionPool_OnDestroy(loop, pool);
  // Decided while the pool still exists. A loop that holds a different pool keeps it.
  const bool loopsOwn = slot != nullptr && *slot == pool;
  FreePool(pool);
  if (loopsOwn) QELSyncLoopAttachTransactionPool(loop, nullptr);
  return result;
}

uint32_t TransactionPool_InitComplete(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool) {
  NotifyPool(loop, pool, kOnInitComplete);
  return ECAT_S_NOERROR;
}

uint32_t TransactionPool_OnDestroy(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool) {
  NotifyPool(loop, pool, kOnDestroy);
  return ECAT_S_NOERROR;
}

uint32_t TransactionPoolEH_OnProcessing(QelEm2SyncLoop*, uint32_t handler, void* context) {
  auto* pool = static_cast<QelEm2TransactionPool*>(context);
  EcatV2Event event{};
  // No event to fetch is not an error for the processor: it simply leaves nothing pending.
  if (QELMasterEventHandlerGetLastEvent(handler, &event) != ECAT_S_NOERROR) return ECAT_S_NOERROR;
  // A set whose transaction is gone (destroyed meanwhile) finds none.
  QelEm2Transaction* transaction = FindByIdentifier(pool, event.parameters[0]);
  if (transaction == nullptr) return ECAT_S_NOERROR;
  // The parameters come in the order TransactionSet sends them: identifier first, then result.
  transaction->result = event.parameters[1];
  pool->pending = transaction;
  return ECAT_S_NOERROR;
}

// The transaction keeps the address of the slot and not the pool itself, so the slot must outlive
// it: TransactionSet reads the pool through it.
uint32_t TransactionCreate(void** poolSlot, QELSyncLoopStep step, void* argument,
                           QelEm2Transaction** transaction) {
  if (poolSlot == nullptr || *poolSlot == nullptr) {
    std::printf("Failed to find Transaction Pool.\r");
    return ECAT_E_BADOBJECT;
  }
  if (transaction == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* pool = static_cast<QelEm2TransactionPool*>(*poolSlot);
  if (pool->count == pool->capacity) {
    // A full pool of 32 grows to 64, and entries 32 to 63 are cleared. On failure the old array
    // and capacity stay in use.
    auto* grown = static_cast<QelEm2Transaction**>(
        QelOsalMemRealloc(pool->transactions, 2 * pool->capacity * sizeof(QelEm2Transaction*)));
    if (grown == nullptr) {
      std::printf("Can't allocate memory for a new transaction\r");
      return ECAT_E_NOMEMORY;
    }
    std::memset(grown + pool->capacity, 0, pool->capacity * sizeof(QelEm2Transaction*));
    pool->transactions = grown;
    pool->capacity *= 2;
  }
  // Allocated before the identifier is taken, so a failure uses none up. lastIdentifier starts at
  // all ones, and its increment wraps to 0 for the first transaction.
  auto* made = static_cast<QelEm2Transaction*>(QelOsalMemAlloc(sizeof(QelEm2Transaction)));
  if (made == nullptr) {
    std::printf("Can't allocate memory for a new transaction\r");
    return ECAT_E_NOMEMORY;
  }
  *made = QelEm2Transaction{0, nullptr, ++pool->lastIdentifier, poolSlot, step, argument, 0, 0, 0};
  pool->transactions[pool->count++] = made;
  *transaction = made;
  return ECAT_S_NOERROR;
}

uint32_t TransactionOpen(QelEm2Transaction* transaction, TransactionCloseCallback callback, void* argument,
                         uint32_t* handle) {
  if (transaction == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  if (transaction->open != nullptr) {
    std::printf("Transaction with ID %d is already opened\n", static_cast<int>(transaction->identifier));
    return ECAT_E_INVALIDARG;
  }
  auto* record = static_cast<QelEm2TransactionHandle*>(QelOsalMemAlloc(sizeof(QelEm2TransactionHandle)));
  QelEm2SyncEvent* event = record != nullptr ? QELSyncEventCreate() : nullptr;
  // Covers both failures, since the event is only created when the record was allocated.
  if (event == nullptr) {
    QelOsalMemFree(record);
    return ECAT_E_NOMEMORY;
  }
  *record = QelEm2TransactionHandle{0, 0, transaction->identifier, callback, argument, event};
  // The record is complete before it is entered, because other threads can read it from then on.
  // Enter also fills in record->handle, which is used below.
  if (!Enter(record)) {
    QELSyncEventDestroy(event);
    QelOsalMemFree(record);
    return ECAT_E_NOMEMORY;
  }
  // The transaction changes only after the last step that can fail, so a failed open leaves it
  // closed.
  transaction->open = record;
  transaction->handle = record->handle;
  *handle = record->handle;
  return ECAT_S_NOERROR;
}

uint32_t TransactionSet(QelEm2Transaction* transaction, uint32_t result) {
  if (transaction == nullptr) return ECAT_E_INVALIDPOINTER;
  // The flag is cleared by Shut alone, so one open allows one set. It stays up even when the event
  // below fails, and a second try on the same handle is refused.
  if (transaction->set != 0) {
    std::printf("Transaction with ID %d is already set. Transaction can't be set twice\n",
                static_cast<int>(transaction->identifier));
    return ECAT_E_BADOBJECT;
  }
  QelEm2TransactionHandle* open = transaction->open;
  if (open == nullptr) return ECAT_E_INVALIDARG;
  // Written before anything is signalled, so that a woken waiter finds the result in place.
  WriteResult(open, result);
  transaction->step = nullptr;
  // TransactionClose refuses a transaction that is processing; with the flag cleared the handle
  // can be closed after the set.
  transaction->processing = 0;
  transaction->set = 1;
  auto* pool = static_cast<QelEm2TransactionPool*>(*transaction->poolSlot);
  if (pool != nullptr && pool->provider != 0) {
    // With a provider the call ends here and the sync event is left alone. transaction->result is
    // filled in later by TransactionPoolEH_OnProcessing.
    const uint32_t sent = QELMasterEventProviderGenerateEvent(
        pool->provider, ProviderEvent(pool->providerId, kTransactionEvent), transaction->identifier, result, 0);
    if (sent != ECAT_S_NOERROR) PrintCode("Failed to generate sync event for Transaction: 0x%04X (%s)\r\n", sent);
    return sent;
  }
  transaction->result = 0;
  const uint32_t signalled = QELSyncEventSet(open->event);
  if (signalled != ECAT_S_NOERROR) PrintCode("Can't set sync event 'Transaction is set': 0x%04X (%s)\r\n", signalled);
  return signalled;
}

uint32_t TransactionGetResult(uint32_t handle) {
  QelEm2TransactionHandle copy;
  // An open handle that has not been set gives 0, the same as a set with result 0, so the caller
  // has to know that the set has happened.
  return Read(handle, &copy) ? copy.result : ECAT_E_INVALIDARG;
}

uint32_t TransactionGetByID(QelEm2TransactionPool* pool, uint32_t identifier, QelEm2Transaction** transaction) {
  if (transaction == nullptr) return ECAT_E_INVALIDPOINTER;
  if (pool == nullptr) return ECAT_E_INVALIDARG;
  QelEm2Transaction* found = FindByIdentifier(pool, identifier);
  if (found == nullptr) return ECAT_E_ENTRYEMPTY;
  *transaction = found;
  return ECAT_S_NOERROR;
}

uint32_t TransactionWait(uint32_t handle, uint32_t timeout) {
  QelEm2TransactionHandle copy;
  if (!Read(handle, &copy)) {
    std::printf("Invalid Transaction handle");
    return ECAT_E_INVALIDARG;
  }
  // Waits on the copied event with the lock released. Holding it would block WriteResult, which
  // TransactionSet must pass before it can signal.
  return QELSyncEventWait(copy.event, timeout);
}

uint32_t TransactionClose(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, uint32_t handle) {
  QelEm2TransactionHandle copy;
  // All ones stands for an unknown handle and is printed as -1 in the message below.
  if (!Read(handle, &copy)) copy.identifier = ~0u;
  QelEm2Transaction* transaction = FindByIdentifier(pool, copy.identifier);
  // Identifiers are only unique within a pool. A handle of another pool's transaction 0 finds this
  // pool's transaction 0, and the comparison of handles refuses it.
  if (transaction == nullptr || transaction->handle != handle) {
    std::printf("Failed to close Transaction handle with ID %d: 0x%04X (%s)\r\n", static_cast<int>(copy.identifier),
                ECAT_E_INVALIDARG, QELAUXGetErrorDescription(ECAT_E_INVALIDARG));
    return ECAT_E_INVALIDARG;
  }
  if (transaction->processing != 0) {
    std::printf("Transaction with ID %d is processing and can't be closed\r\n",
                static_cast<int>(transaction->identifier));
    return ECAT_E_BUSY;
  }
  Shut(loop, transaction);
  return ECAT_S_NOERROR;
}

uint32_t TransactionReopen(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, uint32_t* handle,
                           TransactionCloseCallback callback, void* argument) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  QelEm2TransactionHandle copy;
  // The identifier is saved first, because the close frees the record and the handle no longer
  // leads to the transaction.
  if (!Read(*handle, &copy)) copy.identifier = ~0u;
  const uint32_t closed = TransactionClose(loop, pool, *handle);
  if (closed != ECAT_S_NOERROR) {
    std::printf("Failed to close Transaction with ID %d:  0x%04X (%s)\r\n", static_cast<int>(copy.identifier),
                closed, QELAUXGetErrorDescription(closed));
    return closed;
  }
  // Looked up again because the close callback has run in between and may have destroyed the
  // transaction.
  QelEm2Transaction* transaction = FindByIdentifier(pool, copy.identifier);
  if (transaction == nullptr) return ECAT_E_ENTRYEMPTY;
  // The caller's handle is replaced by a new word on success; on failure it still holds the closed
  // one.
  return TransactionOpen(transaction, callback, argument, handle);
}

uint32_t TransactionDestroy(QelEm2SyncLoop* loop, QelEm2TransactionPool* pool, QelEm2Transaction* transaction) {
  // With a loop, the pool argument is ignored, even when it is not null.
  if (loop != nullptr) pool = static_cast<QelEm2TransactionPool*>(*QELSyncLoopGetTransactionPool(loop));
  uint32_t index = 0;
  while (pool != nullptr && index < pool->count && pool->transactions[index] != transaction) ++index;
  // The search compares pointers only, so a null transaction ends here without being read.
  if (pool == nullptr || index == pool->count) {
    PrintCode("Failed to destroy Transaction: 0x%04X (%s)\r\n", ECAT_E_ENTRYEMPTY);
    return ECAT_E_ENTRYEMPTY;
  }
  if (transaction->open != nullptr) {
    // A transaction being processed is destroyed all the same: its owner
    // asked for it to go.
    transaction->processing = 0;
    Shut(loop, transaction);
  }
  // Closes the gap and keeps the order: with 5 entries and index 1, the three pointers from index
  // 2 move down by one.
  std::memmove(pool->transactions + index, pool->transactions + index + 1,
               (pool->count - index - 1) * sizeof(QelEm2Transaction*));
  pool->transactions[--pool->count] = nullptr;
  // Otherwise the loop would later dispatch a transaction that has been freed.
  if (pool->pending == transaction) pool->pending = nullptr;
  if (loop != nullptr) {
    void* again = pool;
    QELSyncLoopAttachTransactionPool(loop, &again);
  }
  // Freed last, as the close callback, the pool's array and pending all had to be settled while it
  // still existed.
  QelOsalMemFree(transaction);
  return ECAT_S_NOERROR;
}

}  // namespace qel2

extern "C" uint32_t QELSyncLoopCreateTransactionPool(QelEm2SyncLoop* loop, uint32_t owner,
                                                     QelCfgWord* configuration) {
  if (loop == nullptr) {
    // As in TransactionPoolCreate, the configuration is consumed on this error path too.
    QELConfigurationItemDestroy(configuration);
    return ECAT_E_INVALIDPOINTER;
  }
  QelEm2TransactionPool* pool = nullptr;
  const uint32_t created = qel2::TransactionPoolCreate(loop, owner, configuration, &pool);
  if (created != ECAT_S_NOERROR) return created;
  void* slot = pool;
  return QELSyncLoopAttachTransactionPool(loop, &slot);
}
