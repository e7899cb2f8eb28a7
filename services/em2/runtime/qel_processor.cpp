// The processor framework: notification items, the item constructors every
// processor uses, and child processors started and stopped through one
// table by identifier.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <cstring>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

// Not constant, because ChildKindSet exchanges the start and stop entries in place. All child sets
// share this one table.
ChildKind g_kinds[] = {
    {0x600, 0x603, 0x605, true, EventProcessorStart, EventProcessorStop},
    {0x800, 0x809, 0x80A, false, PIProcessorChildStart, PIProcessorStop},
    {0xB00, 0xB07, 0xB09, false, ThreadProcessorStart, ThreadProcessorStop},
};

ChildKind* FindKind(uint32_t id) {
  for (ChildKind& kind : g_kinds) {
    if (kind.id == id) return &kind;
  }
  return nullptr;
}

template <typename Item>
Item* NewItem(uint32_t id) {
  // Only the tag is filled in; the constructors below set the remaining members.
  auto* item = static_cast<Item*>(QelOsalMemAlloc(sizeof(Item)));
  if (item != nullptr) item->tag = id | QEL_CFG_HEAP_FLAG;
  return item;
}

// The parent's notifications reach it through these, so that a child's
// record lives exactly as long as someone may still call with it.
void ChildInitComplete(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* record = static_cast<ChildRecord*>(context);
  record->set->onInitComplete(loop, result, record);
}

void ChildDestroyed(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* record = static_cast<ChildRecord*>(context);
  // Marked before the parent is called, so that ChildProcessor_FinalizeChildren can tell that no
  // further call will come to free the record.
  record->destroyed = true;
  record->set->onDestroy(loop, result, record);
  // While a stop is still inside ChildProcessor_FinalizeChildren, removed is false and that
  // function frees the record. Exactly one of the two does it.
  if (record->removed) QelOsalMemFree(record);
}

// Puts the set's notifications into the child's pool. 0 or 0x8001 (the
// pool keeps what was inserted; it is destroyed with the child).
uint32_t InsertNotifications(ChildSet* set, ChildRecord* record, const ChildKind& kind) {
  if (set->onInitComplete != nullptr) {
    QelCfgWord* item = NewCallbackItem(kind.initItem, reinterpret_cast<void*>(&ChildInitComplete), record);
    // NotifyAll follows pool order, so an item put in front lets the parent hear of the event
    // before the child's own callbacks.
    if (item == nullptr || CfgPrepend(&record->pool, item) != ECAT_S_NOERROR) {
      QelOsalMemFree(item);
      return ECAT_E_NOMEMORY;
    }
  }
  if (set->onDestroy != nullptr) {
    QelCfgWord* item = NewCallbackItem(kind.destroyItem, reinterpret_cast<void*>(&ChildDestroyed), record);
    // For an event processor the parent is told after the child's own OnDestroy items, for the PI
    // and thread processors before them.
    const uint32_t put = item == nullptr ? ECAT_E_NOMEMORY
                         : kind.destroyLast ? CfgAppend(&record->pool, item)
                                            : CfgPrepend(&record->pool, item);
    if (put != ECAT_S_NOERROR) {
      QelOsalMemFree(item);
      return ECAT_E_NOMEMORY;
    }
  }
  return ECAT_S_NOERROR;
}

// Gives the code back so that a caller can print, record and return a failure in one statement.
uint32_t Refuse(ChildSet* set, uint32_t id, uint32_t code, const char* format) {
  PrintCode(format, id, code);
  set->lastResult = code;
  return code;
}

}  // namespace

void PrintCode(const char* format, uint32_t code) { std::printf(format, code, QELAUXGetErrorDescription(code)); }

void PrintCode(const char* format, uint32_t id, uint32_t code) {
  // The formats used with an identifier print it with %04lX, so it has to be passed as unsigned
  // long.
  std::printf(format, static_cast<unsigned long>(id), code, QELAUXGetErrorDescription(code));
}

void NotifyAll(const QelCfgWord* pool, uint32_t id, QelEm2SyncLoop* loop, uint32_t result) {
  // Each round searches the pool afresh, so the pool has to survive the callbacks. An item with a
  // null function is skipped and does not end the search.
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(pool, id, k));
    if (item == nullptr) return;
    if (item->function != nullptr) reinterpret_cast<Notify>(item->function)(loop, result, item->context);
  }
}

QelCfgWord* NewCallbackItem(uint32_t id, void* function, void* context) {
  auto* item = NewItem<QelCfgCallbackItem>(id);
  if (item == nullptr) return nullptr;
  item->function = function;
  item->context = context;
  return &item->tag;
}

QelCfgWord* NewValueItem(uint32_t id, QelCfgWord value) {
  auto* item = NewItem<QelCfgValueItem>(id);
  if (item == nullptr) return nullptr;
  item->value = value;
  return &item->tag;
}

QelCfgWord* NewPairItem(uint32_t id, QelCfgWord first, QelCfgWord second) {
  auto* item = NewItem<QelCfgPairItem>(id);
  if (item == nullptr) return nullptr;
  item->first = first;
  item->second = second;
  return &item->tag;
}

QelCfgWord CfgValue(const QelCfgWord* pool, uint32_t id, QelCfgWord fallback) {
  auto* item = reinterpret_cast<const QelCfgValueItem*>(CfgFind(pool, id));
  // The fallback stands for a missing item only; a stored 0 is returned as 0.
  return item != nullptr ? item->value : fallback;
}

// The table is read again when a child is stopped, so a new stop function also applies to children
// started before the change.
uint32_t ChildKindSet(uint32_t id, ChildStart start, ChildStop stop, ChildKind* previous) {
  ChildKind* kind = FindKind(id);
  if (kind == nullptr) return ECAT_E_FAIL;
  if (previous != nullptr) *previous = *kind;
  kind->start = start;
  kind->stop = stop;
  return ECAT_S_NOERROR;
}

uint32_t ChildProcessor_Init(QelEm2SyncLoop* loop, ChildSet* set, QelCfgWord* pool) {
  // With a null argument the pool stays with the caller. Past this check it is taken over on every
  // path, failures included.
  if (set == nullptr || pool == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t id = static_cast<uint32_t>(*pool & QEL_CFG_ID_MASK);
  set->lastResult = ECAT_S_NOERROR;
  std::printf("\r\n Creating Child processor (ID = 0x%04lX) ...\r\n", static_cast<unsigned long>(id));
  const char* cannotCreate = "Can't create Child processor (ID = 0x%04lX): 0x%04X (%s)\r\n";
  auto* record = static_cast<ChildRecord*>(QelOsalMemAlloc(sizeof(ChildRecord)));
  auto* grown = static_cast<ChildRecord**>(QelOsalMemRealloc(set->children, (set->count + 1) * sizeof(ChildRecord*)));
  // A successful reallocation may have moved the array, so the new address is kept even when the
  // record could not be allocated. The count is unchanged and the spare slot does no harm.
  if (grown != nullptr) set->children = grown;
  if (record == nullptr || grown == nullptr) {
    QelOsalMemFree(record);
    QELConfigurationItemDestroy(pool);
    return Refuse(set, id, ECAT_E_NOMEMORY, cannotCreate);
  }
  *record = ChildRecord{set->parent, pool, id, nullptr, 0, set->hasUserData ? set->userData : 0, set, false, false};
  const ChildKind* kind = FindKind(id);
  if (kind != nullptr && InsertNotifications(set, record, *kind) != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(record->pool);
    QelOsalMemFree(record);
    return Refuse(set, id, ECAT_E_NOMEMORY, cannotCreate);
  }
  // Entered before the start, because the child may send its notifications from inside the start
  // call, and the parent should then find it in the set.
  set->children[set->count++] = record;
  if (kind == nullptr || kind->start == nullptr) return ECAT_S_NOERROR;
  // The child owns its pool from here, also when its start fails.
  record->result = kind->start(loop, set->owner, record->pool, &record->handle);
  if (record->result == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  // Relies on this record still being the last entry when the start returns.
  --set->count;
  const uint32_t failed = record->result;
  // Only the record is freed, since the failed start has already disposed of the pool.
  QelOsalMemFree(record);
  return Refuse(set, id, failed, "Can't start Child processor (ID = 0x%04lX): 0x%04X (%s)\r\n");
}

uint32_t ChildProcessor_Destroy(QelEm2SyncLoop* loop, ChildSet*, void* handle, uint32_t id) {
  const ChildKind* kind = FindKind(id);
  if (kind == nullptr || kind->stop == nullptr) return ECAT_S_NOERROR;
  const uint32_t stopped = kind->stop(loop, handle);
  // Reported as stopped all the same, so that one stubborn child does not hold up the teardown of
  // the others.
  if (Failed(stopped)) {
    PrintCode("Can't stop Child processor (ID = 0x%04lX): 0x%04X (%s)\r\n", id, stopped);
    return ECAT_S_NOERROR;
  }
  return stopped == kUnderWay ? kUnderWay : ECAT_S_NOERROR;
}

// Handles at most one started child for each call, the newest first, so the parent calls it again
// until pending is false. With A started, B only recorded and C started, the first call stops C,
// the second frees B and stops A, and the third frees the array.
uint32_t ChildProcessor_FinalizeChildren(QelEm2SyncLoop* loop, uint32_t, ChildSet* set, bool* pending) {
  if (set == nullptr || pending == nullptr) return ECAT_E_INVALIDPOINTER;
  while (set->count != 0) {
    ChildRecord* record = set->children[--set->count];
    if (record->handle == nullptr) {
      // Never started: its pool is still the set's.
      QELConfigurationItemDestroy(record->pool);
      QelOsalMemFree(record);
      continue;
    }
    *pending = true;
    // The child's OnDestroy may run inside this call. The record survives that because removed is
    // not set yet, so it can still be read below.
    const uint32_t stopped = ChildProcessor_Destroy(loop, set, record->handle, record->id);
    // A child stopping in steps still calls its OnDestroy with the record:
    // that call frees it.
    if (stopped == kUnderWay && !record->destroyed && set->onDestroy != nullptr) {
      // Ownership passes to ChildDestroyed here. Without an OnDestroy notification in the child's
      // pool nobody would make that call, hence the test for one.
      record->removed = true;
    } else {
      QelOsalMemFree(record);
    }
    return stopped;
  }
  *pending = false;
  QelOsalMemFree(set->children);
  // Leaves the set ready for new children, as the next ChildProcessor_Init grows the array from
  // null again.
  set->children = nullptr;
  return ECAT_S_NOERROR;
}

}  // namespace qel2
