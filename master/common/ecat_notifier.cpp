/*
 * Provides a circular linked list and, on top of it, a notifier that calls registered callbacks in
 * order of falling priority. The list is a ring closed by an anchor node that carries no data, so
 * a walk starts at the anchor and ends on coming back to it. A notifier owns its anchor, its lock
 * and one heap entry per registration; adding, removing and notifying all run under that lock.
 * Entries are removed before the lock and the anchor are destroyed.
 */
#include <string.h>

#include "ecat_containers.h"

extern "C" {

// ---- Linked list ----

EcatLinkedList* EcatLinkedListCreate(void) {
  auto* anchor = static_cast<EcatLinkedList*>(EcatMallocEx(sizeof(EcatLinkedList)));
  if (anchor == nullptr) return nullptr;
  // An empty ring is an anchor linked to itself, so adding and deleting need no null checks on the
  // neighbours.
  anchor->next = anchor->prev = anchor;
  anchor->data = nullptr;
  return anchor;
}

// Any where other than ECAT_LL_BEFORE inserts behind node. Applied to the anchor, before means the
// end of the list and behind means its start.
EcatLinkedList* EcatLinkedListAdd(EcatLinkedList* node, void* data, int32_t where) {
  if (node == nullptr) return nullptr;
  auto* n = static_cast<EcatLinkedList*>(EcatMallocEx(sizeof(EcatLinkedList)));
  if (n == nullptr) return nullptr;
  n->data = data;
  if (where == ECAT_LL_BEFORE) {
    n->next = node;
    n->prev = node->prev;
  } else {
    n->prev = node;
    n->next = node->next;
  }
  n->prev->next = n;
  n->next->prev = n;
  return n;
}

// Releases the node but not its data; a caller that owns the data must pick it up beforehand.
void EcatLinkedListDel(EcatLinkedList* node) {
  if (node == nullptr) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  EcatFreeEx(node);
}

int32_t EcatLinkedListIsEmpty(const EcatLinkedList* list) { return list == nullptr || list->next == list ? 1 : 0; }

// Passing the anchor as node yields the first element, which is how the loops below start.
EcatLinkedList* EcatLinkedListGetNext(EcatLinkedList* list, EcatLinkedList* node) {
  if (list == nullptr || node == nullptr) return nullptr;
  return node->next == list ? nullptr : node->next;
}

void* EcatLinkedListGetData(const EcatLinkedList* node) { return node == nullptr ? nullptr : node->data; }

void EcatLinkedListFree(EcatLinkedList* list) { EcatFreeEx(list); }

// ---- Notifier ----

EcatNotifier* EcatNotifierCreate(void) {
  auto* notifier = static_cast<EcatNotifier*>(EcatMallocEx(sizeof(EcatNotifier)));
  if (notifier == nullptr) return nullptr;
  notifier->lock = nullptr;
  notifier->list = EcatLinkedListCreate();
  if (notifier->list == nullptr || EcatInitializeCriticalSection(&notifier->lock, "ECAT_NOTIFIER") != 0) {
    EcatLinkedListFree(notifier->list);
    EcatFreeEx(notifier);
    return nullptr;
  }
  return notifier;
}

uint32_t EcatNotifierAdd(EcatNotifier* notifier, EcatNotifierCallback callback, void* user, uint16_t priority) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  if (callback == nullptr) return ECAT_E_INVALIDARG;
  auto* entry = static_cast<EcatNotifierEntry*>(EcatMallocEx(sizeof(EcatNotifierEntry)));
  if (entry == nullptr) return ECAT_E_NOMEMORY;
  entry->callback = callback;
  entry->user = user;
  entry->priority = priority;

  EcatEnterCriticalSection(notifier->lock);
  // Before the first entry of lower priority; equal priorities keep their
  // attach order. Adding before the anchor appends.
  EcatLinkedList* at = notifier->list;
  for (EcatLinkedList* n = EcatLinkedListGetNext(notifier->list, notifier->list); n != nullptr;
       n = EcatLinkedListGetNext(notifier->list, n)) {
    // With priorities 30, 20, 10 a new 20 stops at the 10 and lands between the two, while a new 5
    // finds no stop and goes to the end.
    if (static_cast<EcatNotifierEntry*>(n->data)->priority < priority) {
      at = n;
      break;
    }
  }
  const bool added = EcatLinkedListAdd(at, entry, ECAT_LL_BEFORE) != nullptr;
  EcatLeaveCriticalSection(notifier->lock);
  if (!added) {
    EcatFreeEx(entry);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatNotifierRemove(EcatNotifier* notifier, EcatNotifierCallback callback, void* user) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t result = ECAT_E_BADOBJECT;
  EcatEnterCriticalSection(notifier->lock);
  for (EcatLinkedList* n = EcatLinkedListGetNext(notifier->list, notifier->list); n != nullptr;
       n = EcatLinkedListGetNext(notifier->list, n)) {
    auto* entry = static_cast<EcatNotifierEntry*>(n->data);
    if (entry->callback == callback && entry->user == user) {
      EcatLinkedListDel(n);
      EcatFreeEx(entry);
      result = ECAT_S_NOERROR;
      // One call removes one registration; the loop must end here because n has been freed.
      break;
    }
  }
  EcatLeaveCriticalSection(notifier->lock);
  return result;
}

uint32_t EcatNotifierRemoveAll(EcatNotifier* notifier) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatEnterCriticalSection(notifier->lock);
  while (!EcatLinkedListIsEmpty(notifier->list)) {
    EcatLinkedList* n = notifier->list->next;
    EcatFreeEx(n->data);
    EcatLinkedListDel(n);
  }
  EcatLeaveCriticalSection(notifier->lock);
  return ECAT_S_NOERROR;
}

// Callbacks run with the lock held, and the first failure ends the round, so entries behind it are
// not called. A callback must not remove its own entry, as the loop still reads the node
// afterwards.
uint32_t EcatNotifierNotify(EcatNotifier* notifier) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t result = ECAT_S_NOERROR;
  EcatEnterCriticalSection(notifier->lock);
  for (EcatLinkedList* n = EcatLinkedListGetNext(notifier->list, notifier->list); n != nullptr;
       n = EcatLinkedListGetNext(notifier->list, n)) {
    const auto* entry = static_cast<const EcatNotifierEntry*>(n->data);
    if (entry->callback == nullptr) continue;
    const uint32_t r = entry->callback(entry->user);
    if (ECAT_FAILED(r)) {
      result = r;
      break;
    }
  }
  EcatLeaveCriticalSection(notifier->lock);
  return result;
}

void EcatNotifierFree(EcatNotifier* notifier) {
  if (notifier == nullptr) return;
  // Entries left behind would leak; free them with the notifier.
  EcatNotifierRemoveAll(notifier);
  EcatDeleteCriticalSection(notifier->lock);
  EcatLinkedListFree(notifier->list);
  EcatFreeEx(notifier);
}

}  // extern "C"
