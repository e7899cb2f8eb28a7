/* Small containers of the master, all on the module allocator (EcatMallocEx):
 * a chunked unit pool, a list of values and an insertion-ordered map on it, a
 * circular linked list and a prioritised notifier. Pool, list and map have no
 * lock; their owners serialise access. Values and keys are pointer-sized so
 * that they can carry addresses on 64-bit builds. */
#ifndef ECAT_COMMON_ECAT_CONTAINERS_H
#define ECAT_COMMON_ECAT_CONTAINERS_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "osal/ecat_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Unit pool ---- */
typedef struct EcatPoolEntry {
  uint8_t free;
  void* unit;
} EcatPoolEntry;

typedef struct EcatMemoryPool {
  EcatPoolEntry* units;
  uint32_t unitCount;
  uint32_t firstFree; /* no entry below is free; unitCount when none is */
  uint32_t highest;   /* highest index ever handed out */
  uint32_t unitSize;
  uint32_t step; /* units per chunk */
  void** chunks;
  uint32_t chunkCount;
} EcatMemoryPool;

uint32_t EcatMemoryPoolCreate(EcatMemoryPool** holder);
uint32_t EcatMemoryPoolSetUnitSize(EcatMemoryPool* pool, uint32_t size);
uint32_t EcatMemoryPoolSetAllocationStep(EcatMemoryPool* pool, uint32_t step);
uint32_t EcatMemoryPoolGetUnit(EcatMemoryPool* pool, void** unit);
uint32_t EcatMemoryPoolFreeUnit(EcatMemoryPool* pool, void* unit);
void EcatMemoryPoolDestroy(EcatMemoryPool* pool);

/* 0 when stored matches searched, non-zero otherwise. */
typedef uint32_t (*EcatComparisonRoutine)(uintptr_t stored, uintptr_t searched);
/* The standard routine: equality, 0 or 255. */
uint32_t EcatContainerCompareValues(uintptr_t stored, uintptr_t searched);

/* ---- List of values ---- */
typedef struct EcatListItem {
  struct EcatListItem* next;
  struct EcatListItem* prev;
  uintptr_t value;
} EcatListItem;

typedef struct EcatList {
  EcatMemoryPool* pool;
  EcatListItem* first;
  EcatListItem* last;
  EcatComparisonRoutine compare;
} EcatList;

uint32_t EcatListCreate(EcatList** list);
uint32_t EcatListDestroy(EcatList* list);
uint32_t EcatListSetAllocationStep(EcatList* list, uint32_t step);
uint32_t EcatListSetComparisonRoutine(EcatList* list, EcatComparisonRoutine routine);
uint32_t EcatListPushFront(EcatList* list, uintptr_t value);
uint32_t EcatListPushBack(EcatList* list, uintptr_t value);
uint32_t EcatListInsert(EcatList* list, EcatListItem* before, uintptr_t value);
uint32_t EcatListFind(EcatList* list, uintptr_t key, EcatListItem** item);
uint32_t EcatListPopFront(EcatList* list);
uint32_t EcatListPopBack(EcatList* list);
uint32_t EcatListErase(EcatList* list, EcatListItem* item);
uint32_t EcatListGetFirst(EcatList* list, EcatListItem** item);
uint32_t EcatListGetLast(EcatList* list, EcatListItem** item);
uint32_t EcatListItemGetNext(EcatListItem* item, EcatListItem** next);
uint32_t EcatListItemGetPrev(EcatListItem* item, EcatListItem** prev);
uint32_t EcatListItemGetData(EcatListItem* item, uintptr_t* value);
uint32_t EcatListItemCreate(EcatListItem** item, EcatMemoryPool* pool, uintptr_t value);

/* ---- Map of keys to pointers, in insertion order ---- */
typedef struct EcatMapItem {
  struct EcatMapItem* next;
  struct EcatMapItem* prev;
  uintptr_t key;
  void* data;
} EcatMapItem;

typedef struct EcatMap {
  EcatMemoryPool* pool;
  EcatMapItem* first;
  EcatMapItem* last;
  EcatComparisonRoutine compare;
  uint32_t count;
} EcatMap;

uint32_t EcatMapCreate(EcatMap** map);
uint32_t EcatMapDestroy(EcatMap* map);
uint32_t EcatMapSetAllocationStep(EcatMap* map, uint32_t step);
uint32_t EcatMapSetComparisonRoutine(EcatMap* map, EcatComparisonRoutine routine);
/* Replaces a present key: its item goes and the new one is appended. */
uint32_t EcatMapInsert(EcatMap* map, uintptr_t key, void* data);
uint32_t EcatMapFind(EcatMap* map, uintptr_t key, EcatMapItem** item);
uint32_t EcatMapErase(EcatMap* map, uintptr_t key);
uint32_t EcatMapEraseItem(EcatMap* map, EcatMapItem* item);
uint32_t EcatMapGetSize(EcatMap* map, uint32_t* count);
uint32_t EcatMapGetFirst(EcatMap* map, EcatMapItem** item);
uint32_t EcatMapGetLast(EcatMap* map, EcatMapItem** item);
uint32_t EcatMapItemGetNext(EcatMapItem* item, EcatMapItem** next);
uint32_t EcatMapItemGetPrev(EcatMapItem* item, EcatMapItem** prev);
uint32_t EcatMapItemGetKey(EcatMapItem* item, uintptr_t* key);
uint32_t EcatMapItemGetData(EcatMapItem* item, void** data);

/* ---- Circular linked list with an anchor node ---- */
typedef struct EcatLinkedList {
  struct EcatLinkedList* next;
  struct EcatLinkedList* prev;
  void* data;
} EcatLinkedList;

#define ECAT_LL_BEFORE 1
#define ECAT_LL_AFTER 0

EcatLinkedList* EcatLinkedListCreate(void);
/* New node for data before (where 1) or after the given node; null without
 * memory. Adding before the anchor appends at the end. */
EcatLinkedList* EcatLinkedListAdd(EcatLinkedList* node, void* data, int32_t where);
void EcatLinkedListDel(EcatLinkedList* node);
int32_t EcatLinkedListIsEmpty(const EcatLinkedList* list);
/* The node after node, null when that is the anchor again. */
EcatLinkedList* EcatLinkedListGetNext(EcatLinkedList* list, EcatLinkedList* node);
void* EcatLinkedListGetData(const EcatLinkedList* node);
void EcatLinkedListFree(EcatLinkedList* list);

/* ---- Notifier: callbacks by descending priority under "ECAT_NOTIFIER" ---- */
typedef uint32_t (*EcatNotifierCallback)(void* user);

typedef struct EcatNotifierEntry {
  EcatNotifierCallback callback;
  void* user;
  uint16_t priority;
} EcatNotifierEntry;

typedef struct EcatNotifier {
  EcatLinkedList* list;
  EcatCriticalSection* lock;
} EcatNotifier;

EcatNotifier* EcatNotifierCreate(void);
uint32_t EcatNotifierAdd(EcatNotifier* notifier, EcatNotifierCallback callback, void* user, uint16_t priority);
uint32_t EcatNotifierRemove(EcatNotifier* notifier, EcatNotifierCallback callback, void* user);
uint32_t EcatNotifierRemoveAll(EcatNotifier* notifier);
/* Runs the callbacks in order; stops at and returns the first error. */
uint32_t EcatNotifierNotify(EcatNotifier* notifier);
void EcatNotifierFree(EcatNotifier* notifier);

#ifdef __cplusplus
}
#endif

#endif
