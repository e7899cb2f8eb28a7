/*
 * Implements a doubly linked list and a key map on one set of templates, with each container
 * owning a memory pool that supplies its items. Inserting takes a unit from the pool and links it;
 * removing unlinks it and gives the unit back, after which the item pointer is dead. Searches are
 * linear and go through the container's comparison routine. Stored values and data pointers are
 * merely carried, so destroying a container releases the items but not what they point to. There
 * is no locking here; callers that share a container must serialise access.
 */
#include <string.h>

#include "ecat_containers.h"

namespace {

constexpr uint32_t kDefaultStep = 10;

// List and map share their linking: both are a pool of items with next and
// prev links, a first and a last item.
template <class C>
uint32_t CreateOn(C** out, uint32_t itemSize) {
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* c = static_cast<C*>(EcatMallocEx(sizeof(C)));
  if (c == nullptr) return ECAT_E_NOMEMORY;
  // Zeroed memory already is an empty container: no first or last item and, for a map, a count of
  // 0.
  memset(c, 0, sizeof *c);
  uint32_t result = EcatMemoryPoolCreate(&c->pool);
  // The unit size has to be set before the first item is taken, because the pool refuses a new
  // size once it owns a chunk.
  if (result == ECAT_S_NOERROR) result = EcatMemoryPoolSetUnitSize(c->pool, itemSize);
  if (result == ECAT_S_NOERROR) result = EcatMemoryPoolSetAllocationStep(c->pool, kDefaultStep);
  if (result != ECAT_S_NOERROR) {
    // If creating the pool failed, c->pool may still be null from the memset, which
    // EcatMemoryPoolDestroy accepts.
    EcatMemoryPoolDestroy(c->pool);
    EcatFreeEx(c);
    return result;
  }
  c->compare = EcatContainerCompareValues;
  *out = c;
  return ECAT_S_NOERROR;
}

// Links an item that is on no chain yet in front of before, or at the back when before is null.
// Both ends are kept up to date here, so first and last are null together or set together.
template <class C, class I>
void LinkBefore(C* c, I* before, I* item) {
  if (before == nullptr) {  // at the back
    item->prev = c->last;
    item->next = nullptr;
    if (c->last != nullptr)
      c->last->next = item;
    else
      c->first = item;
    c->last = item;
    return;
  }
  item->next = before;
  item->prev = before->prev;
  if (before->prev != nullptr)
    before->prev->next = item;
  else
    c->first = item;
  before->prev = item;
}

// Closes the gap around the item, then hands its unit back to the pool, which zeroes it. A caller
// that iterates therefore has to fetch the next item before it calls this.
template <class C, class I>
void Unlink(C* c, I* item) {
  if (item->prev != nullptr)
    item->prev->next = item->next;
  else
    c->first = item->next;
  if (item->next != nullptr)
    item->next->prev = item->prev;
  else
    c->last = item->prev;
  EcatMemoryPoolFreeUnit(c->pool, item);
}

// Compares addresses without dereferencing item, so even a pointer to an erased item can be
// tested; it is found again only if the pool has reused that unit.
template <class C, class I>
bool Contains(const C* c, const I* item) {
  for (const I* i = c->first; i != nullptr; i = i->next)
    if (i == item) return true;
  return false;
}

// A null value is still a success: the end of a chain or an empty container is reported as
// ECAT_S_NOERROR with *out null.
template <class I>
uint32_t CopyOut(I* value, I** out) {
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  *out = value;
  return ECAT_S_NOERROR;
}

// The field pointer selects what is compared: the value of a list item or the key of a map item.
// The first match from the front wins, and *out is left untouched when nothing matches.
template <class C, class I>
uint32_t FindOn(C* c, uintptr_t key, I** out, uintptr_t I::*field) {
  if (c->first == nullptr) return ECAT_E_ENTRYEMPTY;
  if (c->compare == nullptr) return ECAT_E_INVALIDPOINTER;
  for (I* i = c->first; i != nullptr; i = i->next) {
    // The stored value is the first argument and the searched key the second; a custom routine may
    // rely on that order, and 0 means a match.
    if (c->compare(i->*field, key) == 0) {
      *out = i;
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_ENTRYEMPTY;
}

template <class C>
uint32_t DestroyOn(C* c) {
  if (c == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMemoryPoolDestroy(c->pool);
  EcatFreeEx(c);
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatContainerCompareValues(uintptr_t stored, uintptr_t searched) { return stored == searched ? 0 : 255; }

// ---- List ----

uint32_t EcatListCreate(EcatList** list) { return CreateOn(list, sizeof(EcatListItem)); }

uint32_t EcatListDestroy(EcatList* list) { return DestroyOn(list); }

uint32_t EcatListSetAllocationStep(EcatList* list, uint32_t step) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMemoryPoolSetAllocationStep(list->pool, step);
}

uint32_t EcatListSetComparisonRoutine(EcatList* list, EcatComparisonRoutine routine) {
  if (list == nullptr || routine == nullptr) return ECAT_E_INVALIDPOINTER;
  list->compare = routine;
  return ECAT_S_NOERROR;
}

uint32_t EcatListItemCreate(EcatListItem** item, EcatMemoryPool* pool, uintptr_t value) {
  if (item == nullptr || pool == nullptr) return ECAT_E_INVALIDPOINTER;
  void* unit = nullptr;
  const uint32_t result = EcatMemoryPoolGetUnit(pool, &unit);
  if (result != ECAT_S_NOERROR) return result;
  auto* i = static_cast<EcatListItem*>(unit);
  i->next = i->prev = nullptr;
  i->value = value;
  *item = i;
  return ECAT_S_NOERROR;
}

// A non-null before is looked up first, which costs a walk through the list; with null the item is
// appended without one.
uint32_t EcatListInsert(EcatList* list, EcatListItem* before, uintptr_t value) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (before != nullptr && !Contains(list, before)) return ECAT_E_INVALIDARG;
  EcatListItem* item = nullptr;
  const uint32_t result = EcatListItemCreate(&item, list->pool, value);
  if (result != ECAT_S_NOERROR) return result;
  LinkBefore(list, before, item);
  return ECAT_S_NOERROR;
}

uint32_t EcatListPushFront(EcatList* list, uintptr_t value) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatListItem* item = nullptr;
  const uint32_t result = EcatListItemCreate(&item, list->pool, value);
  if (result != ECAT_S_NOERROR) return result;
  LinkBefore(list, list->first, item);  // an empty list has no first: appends
  return ECAT_S_NOERROR;
}

uint32_t EcatListPushBack(EcatList* list, uintptr_t value) { return EcatListInsert(list, nullptr, value); }

uint32_t EcatListFind(EcatList* list, uintptr_t key, EcatListItem** item) {
  if (list == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  return FindOn(list, key, item, &EcatListItem::value);
}

uint32_t EcatListPopFront(EcatList* list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (list->first == nullptr) return ECAT_E_ENTRYEMPTY;
  Unlink(list, list->first);
  return ECAT_S_NOERROR;
}

uint32_t EcatListPopBack(EcatList* list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (list->last == nullptr) return ECAT_E_ENTRYEMPTY;
  Unlink(list, list->last);
  return ECAT_S_NOERROR;
}

uint32_t EcatListErase(EcatList* list, EcatListItem* item) {
  if (list == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!Contains(list, item)) return ECAT_E_ENTRYEMPTY;
  Unlink(list, item);
  return ECAT_S_NOERROR;
}

uint32_t EcatListGetFirst(EcatList* list, EcatListItem** item) {
  return list == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(list->first, item);
}

uint32_t EcatListGetLast(EcatList* list, EcatListItem** item) {
  return list == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(list->last, item);
}

uint32_t EcatListItemGetNext(EcatListItem* item, EcatListItem** next) {
  return item == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(item->next, next);
}

uint32_t EcatListItemGetPrev(EcatListItem* item, EcatListItem** prev) {
  return item == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(item->prev, prev);
}

uint32_t EcatListItemGetData(EcatListItem* item, uintptr_t* value) {
  if (item == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  *value = item->value;
  return ECAT_S_NOERROR;
}

// ---- Map ----

uint32_t EcatMapCreate(EcatMap** map) { return CreateOn(map, sizeof(EcatMapItem)); }

uint32_t EcatMapDestroy(EcatMap* map) { return DestroyOn(map); }

uint32_t EcatMapSetAllocationStep(EcatMap* map, uint32_t step) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMemoryPoolSetAllocationStep(map->pool, step);
}

uint32_t EcatMapSetComparisonRoutine(EcatMap* map, EcatComparisonRoutine routine) {
  if (map == nullptr || routine == nullptr) return ECAT_E_INVALIDPOINTER;
  map->compare = routine;
  return ECAT_S_NOERROR;
}

// A null map answers ECAT_E_ENTRYEMPTY, as an empty one does; EcatMapErase checks for null itself
// and answers ECAT_E_INVALIDPOINTER.
uint32_t EcatMapFind(EcatMap* map, uintptr_t key, EcatMapItem** item) {
  if (map == nullptr) return ECAT_E_ENTRYEMPTY;
  if (item == nullptr) return ECAT_E_INVALIDPOINTER;
  return FindOn(map, key, item, &EcatMapItem::key);
}

// Replaces the first entry with an equal key, and the new one goes to the back. Inserting key 2
// into 1, 2, 3 gives 1, 3, 2 with the count still 3.
uint32_t EcatMapInsert(EcatMap* map, uintptr_t key, void* data) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  // Take the new unit first, so that a failure leaves the old entry in place.
  void* unit = nullptr;
  const uint32_t result = EcatMemoryPoolGetUnit(map->pool, &unit);
  if (result != ECAT_S_NOERROR) return result;
  EcatMapItem* old = nullptr;
  if (map->compare != nullptr && FindOn(map, key, &old, &EcatMapItem::key) == ECAT_S_NOERROR) {
    Unlink(map, old);
    --map->count;
  }
  auto* item = static_cast<EcatMapItem*>(unit);
  item->key = key;
  item->data = data;
  // The template arguments are spelled out because the item type cannot be deduced from nullptr.
  LinkBefore<EcatMap, EcatMapItem>(map, nullptr, item);
  ++map->count;
  return ECAT_S_NOERROR;
}

// The item must be linked in this map at the time of the call, since the count is lowered without
// a search.
uint32_t EcatMapEraseItem(EcatMap* map, EcatMapItem* item) {
  if (map == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  Unlink(map, item);
  --map->count;
  return ECAT_S_NOERROR;
}

uint32_t EcatMapErase(EcatMap* map, uintptr_t key) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* item = nullptr;
  const uint32_t result = EcatMapFind(map, key, &item);
  if (result != ECAT_S_NOERROR) return result;
  return EcatMapEraseItem(map, item);
}

uint32_t EcatMapGetSize(EcatMap* map, uint32_t* count) {
  if (map == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = map->count;
  return ECAT_S_NOERROR;
}

uint32_t EcatMapGetFirst(EcatMap* map, EcatMapItem** item) {
  return map == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(map->first, item);
}

uint32_t EcatMapGetLast(EcatMap* map, EcatMapItem** item) {
  return map == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(map->last, item);
}

uint32_t EcatMapItemGetNext(EcatMapItem* item, EcatMapItem** next) {
  return item == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(item->next, next);
}

uint32_t EcatMapItemGetPrev(EcatMapItem* item, EcatMapItem** prev) {
  return item == nullptr ? ECAT_E_INVALIDPOINTER : CopyOut(item->prev, prev);
}

uint32_t EcatMapItemGetKey(EcatMapItem* item, uintptr_t* key) {
  if (item == nullptr || key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = item->key;
  return ECAT_S_NOERROR;
}

uint32_t EcatMapItemGetData(EcatMapItem* item, void** data) {
  if (item == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  *data = item->data;
  return ECAT_S_NOERROR;
}

}  // extern "C"
