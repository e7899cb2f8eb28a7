// The shared pool operations: Find, Append, Prepend and the copy. On a
// failed allocation each leaves the caller's pool as it was.
#include <host_os/qel_osal.h>

#include <cstring>

#include "runtime/qel_cfg_pool_ops.h"

namespace qel2 {
namespace {

uint32_t Count(const QelCfgWord* pool) {
  uint32_t n = 0;
  while (Items(pool)[n] != nullptr) ++n;
  return n;
}

bool IsPool(const QelCfgWord* item) { return (*item & QEL_CFG_POOL_FLAG) != 0; }
bool IsHeap(const QelCfgWord* item) { return (*item & QEL_CFG_HEAP_FLAG) != 0; }

// Frees what a copy made itself (its block and its copied inner pools),
// never the leaf items it shares with its source.
void FreeCopy(QelCfgWord* copy) {
  for (QelCfgWord* const* item = Items(copy); *item != nullptr; ++item) {
    if (IsPool(*item)) FreeCopy(*item);
  }
  QelOsalMemFree(copy);
}

// Room for one more item in a heap pool of n items: tag, n + 1, null.
QelCfgWord* Grow(QelCfgWord* pool, uint32_t n) {
  // With n = 2 that is 5 words: the tag, 2 items, the new one and the null. The block may move, so
  // callers go on with the returned pointer.
  return static_cast<QelCfgWord*>(QelOsalMemRealloc(pool, (n + 3) * sizeof(QelCfgWord)));
}

// The pool to grow: itself on the heap, else a fresh copy (*copied).
uint32_t HeapPool(QelCfgWord* pool, QelCfgWord** heap, bool* copied) {
  *copied = !IsHeap(pool);
  if (!*copied) {
    *heap = pool;
    return ECAT_S_NOERROR;
  }
  return CfgCopy(pool, heap);
}

// *pool is written last, once the grown block is filled, so an early return leaves the caller's
// pointer as it was.
uint32_t Insert(QelCfgWord** pool, QelCfgWord* item, bool first) {
  if (pool == nullptr || *pool == nullptr || item == nullptr) return ECAT_E_INVALIDARG;
  const uint32_t n = Count(*pool);
  QelCfgWord* heap = nullptr;
  bool copied = false;
  if (HeapPool(*pool, &heap, &copied) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  QelCfgWord* grown = Grow(heap, n);
  if (grown == nullptr) {
    // A pool that was on the heap already is the caller's and stays; just a copy made here is
    // freed.
    if (copied) FreeCopy(heap);
    return ECAT_E_NOMEMORY;
  }
  QelCfgWord** items = Items(grown);
  if (first) {
    // Moves n + 1 pointers to carry the null along: with 2 items, slots 0 to 2 go to 1 to 3. The
    // ranges overlap, hence memmove.
    std::memmove(items + 1, items, (n + 1) * sizeof(QelCfgWord*));
    items[0] = item;
  } else {
    items[n] = item;
    items[n + 1] = nullptr;
  }
  *pool = grown;
  return ECAT_S_NOERROR;
}

}  // namespace

QelCfgWord** Items(QelCfgWord* pool) { return reinterpret_cast<QelCfgWord**>(pool + 1); }
QelCfgWord* const* Items(const QelCfgWord* pool) { return reinterpret_cast<QelCfgWord* const*>(pool + 1); }

QelCfgWord* NewPool(QelCfgWord tag) {
  auto* pool = static_cast<QelCfgWord*>(QelOsalMemAlloc(2 * sizeof(QelCfgWord)));
  if (pool == nullptr) return nullptr;
  pool[0] = tag;
  Items(pool)[0] = nullptr;
  return pool;
}

QelCfgWord* CfgFind(const QelCfgWord* pool, uint32_t id, uint32_t k) {
  if (pool == nullptr) return nullptr;
  for (QelCfgWord* const* item = Items(pool); *item != nullptr; ++item) {
    // k drops only on a match: among 0x402, 0x404, 0x402, k = 1 passes the first, ignores 0x404
    // and returns the third. Inner pools are not searched.
    if ((**item & QEL_CFG_ID_MASK) == id && k-- == 0) return *item;
  }
  return nullptr;
}

uint32_t CfgAppend(QelCfgWord** pool, QelCfgWord* item) { return Insert(pool, item, false); }

uint32_t CfgPrepend(QelCfgWord** pool, QelCfgWord* item) { return Insert(pool, item, true); }

uint32_t CfgCopy(const QelCfgWord* pool, QelCfgWord** copy) {
  if (pool == nullptr || copy == nullptr) return ECAT_E_INVALIDARG;
  QelCfgWord* made = NewPool(pool[0] | QEL_CFG_HEAP_FLAG);
  if (made == nullptr) return ECAT_E_NOMEMORY;
  uint32_t n = 0;
  for (QelCfgWord* const* item = Items(pool); *item != nullptr; ++item, ++n) {
    QelCfgWord* entry = *item;
    // Inner pools are copied in depth; a leaf keeps its pointer, so entry differs from *item
    // exactly when a copy was made.
    if (IsPool(entry) && CfgCopy(*item, &entry) != ECAT_S_NOERROR) {
      FreeCopy(made);
      return ECAT_E_NOMEMORY;
    }
    QelCfgWord* grown = Grow(made, n);
    if (grown == nullptr) {
      if (entry != *item) FreeCopy(entry);
      FreeCopy(made);
      return ECAT_E_NOMEMORY;
    }
    made = grown;
    Items(made)[n] = entry;
    // Ended anew on each turn, so that FreeCopy can walk made if a later step fails.
    Items(made)[n + 1] = nullptr;
  }
  *copy = made;
  return ECAT_S_NOERROR;
}

uint32_t CfgTake(QelCfgWord** pool, uint32_t id, QelCfgWord** item) {
  if (pool == nullptr || *pool == nullptr || item == nullptr) return ECAT_E_INVALIDARG;
  *item = nullptr;
  // Tested before any copy: an absent item costs no memory, and the search below has no end test
  // because the item is known to exist.
  if (CfgFind(*pool, id) == nullptr) return ECAT_S_NOERROR;
  QelCfgWord* heap = nullptr;
  bool copied = false;
  if (HeapPool(*pool, &heap, &copied) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  *pool = heap;
  QelCfgWord** items = Items(heap);
  while ((**items & QEL_CFG_ID_MASK) != id) ++items;
  *item = *items;
  do {
    // Closes the gap, null included: A, B, null without A becomes B, null, null. The block keeps
    // its size.
    items[0] = items[1];
  } while (*items++ != nullptr);
  return ECAT_S_NOERROR;
}

}  // namespace qel2
