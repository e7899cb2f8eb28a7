/*
 * Implements the objects that the modules hang their callbacks and private data on. An event id
 * splits into a class and a slot, which lead through two growing tables to a chain of callbacks
 * sorted by priority. A slot must be registered before anything can be attached to it; callers
 * then fetch the chain's first entry and walk it themselves, as no callback is called here. Module
 * data sits in a separate map, one value per module id. The last functions run the modules' attach
 * functions on a creator in a fixed order.
 */
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb_module.h"

#include <string.h>

namespace {

constexpr uint32_t kModuleDataStep = 10;

void FreeChain(EcatObjectChain* chain) {
  if (chain == nullptr) return;
  // The next pointer is read before the entry that holds it is freed.
  for (EcatObjectCallbackEntry* e = chain->first; e != nullptr;) {
    EcatObjectCallbackEntry* next = e->next;
    EcatFreeEx(e);
    e = next;
  }
  EcatFreeEx(chain);
}

// Grows a pointer array to count entries, new ones null.
template <class T>
bool Grow(T*** array, uint32_t* current, uint32_t count) {
  // Never shrinks, so a lower index leaves the array alone. On failure the pointer and count keep
  // their old values.
  if (count <= *current) return true;
  void* grown = EcatReallocEx(*array, count * sizeof(T*));
  if (grown == nullptr) return false;
  *array = static_cast<T**>(grown);
  // Null marks an entry as not registered, so only the new tail is cleared. Going from 2 to 6
  // entries clears indexes 2 to 5.
  memset(*array + *current, 0, (count - *current) * sizeof(T*));
  *current = count;
  return true;
}

// The chain of a registered slot; slot tables and classes that were never
// registered, and slots above the table, are not registered.
EcatObjectChain** SlotOf(EcatObject* object, uint32_t id) {
  const uint32_t cls = ECAT_EVENT_CLASS(id);
  const uint32_t slot = ECAT_EVENT_SLOT(id);
  if (cls >= object->classCount || object->classes[cls] == nullptr) return nullptr;
  EcatObjectSlotTable* table = object->classes[cls];
  if (slot >= table->count || table->slots[slot] == nullptr) return nullptr;
  // Gives the address of the slot, not the chain, so that unregistering can null it. Growing the
  // table may move it, so it must not be kept.
  return &table->slots[slot];
}

}  // namespace

extern "C" {

// *object is written only on success. parent and data are stored as given and are not freed by
// EcatObjectDestroy.
uint32_t EcatObjectCreate(EcatObject* parent, void* data, EcatObject** object) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* o = static_cast<EcatObject*>(EcatMallocEx(sizeof(EcatObject)));
  if (o == nullptr) return ECAT_E_NOMEMORY;
  // Zeroing gives an empty class table: with classCount 0, SlotOf finds every id unregistered.
  memset(o, 0, sizeof *o);
  o->parent = parent;
  o->data = data;
  uint32_t result = EcatMapCreate(&o->moduleData);
  if (result == ECAT_S_NOERROR) {
    result = EcatMapSetAllocationStep(o->moduleData, kModuleDataStep);
    if (result != ECAT_S_NOERROR) EcatMapDestroy(o->moduleData);
  }
  if (result != ECAT_S_NOERROR) {
    EcatFreeEx(o);
    return result;
  }
  *object = o;
  return ECAT_S_NOERROR;
}

// Frees chains, slot arrays and tables from the inside out, without calling any callback. Classes
// that were never registered are null and skipped.
uint32_t EcatObjectDestroy(EcatObject* object) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint32_t c = 0; c < object->classCount; ++c) {
    EcatObjectSlotTable* table = object->classes[c];
    if (table == nullptr) continue;
    for (uint32_t s = 0; s < table->count; ++s) FreeChain(table->slots[s]);
    EcatFreeEx(table->slots);
    EcatFreeEx(table);
  }
  EcatFreeEx(object->classes);
  // The values belong to the modules: only the entries go.
  EcatMapDestroy(object->moduleData);
  EcatFreeEx(object);
  return ECAT_S_NOERROR;
}

// Only tells whether the pointer is non-null; nothing is handed out.
uint32_t EcatObjectGetContext(EcatObject* object) {
  return object != nullptr ? ECAT_S_NOERROR : ECAT_E_INVALIDPOINTER;
}

uint32_t EcatObjectGetParentObject(EcatObject* object, EcatObject** parent) {
  if (object == nullptr || parent == nullptr) return ECAT_E_INVALIDPOINTER;
  *parent = object->parent;
  return ECAT_S_NOERROR;
}

uint32_t EcatObjectGetData(EcatObject* object, void** data) {
  if (object == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  *data = object->data;
  return ECAT_S_NOERROR;
}

// Opens an empty chain for an id, growing the tables as needed. Slot 5 in a new class gives a
// table of 6 entries, of which 0 to 4 stay null and unregistered. If a later step fails, the grown
// tables remain, but the slot still counts as unregistered.
uint32_t EcatObjectRegCallback(EcatObject* object, uint32_t id) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t cls = ECAT_EVENT_CLASS(id);
  const uint32_t slot = ECAT_EVENT_SLOT(id);
  // Checked before growing, so an id beyond the limits cannot cause a huge allocation; it is
  // reported as ECAT_E_NOMEMORY.
  if (slot >= ECAT_OBJECT_MAX_SLOTS || cls >= ECAT_OBJECT_MAX_CLASSES) return ECAT_E_NOMEMORY;
  if (!Grow(&object->classes, &object->classCount, cls + 1)) return ECAT_E_NOMEMORY;
  // Taken after the growth, which may have moved the array. Being a reference, it also stores the
  // new table in its place.
  EcatObjectSlotTable*& table = object->classes[cls];
  if (table == nullptr) {
    table = static_cast<EcatObjectSlotTable*>(EcatMallocEx(sizeof(EcatObjectSlotTable)));
    if (table == nullptr) return ECAT_E_NOMEMORY;
    table->count = 0;
    table->slots = nullptr;
  }
  if (!Grow(&table->slots, &table->count, slot + 1)) return ECAT_E_NOMEMORY;
  if (table->slots[slot] != nullptr) return ECAT_E_ALREADYINITIALIZED;
  auto* chain = static_cast<EcatObjectChain*>(EcatMallocEx(sizeof(EcatObjectChain)));
  if (chain == nullptr) return ECAT_E_NOMEMORY;
  chain->first = nullptr;
  table->slots[slot] = chain;
  return ECAT_S_NOERROR;
}

// Frees the chain with any callbacks still attached. The table keeps its size, and the id can be
// registered again.
uint32_t EcatObjectUnregCallback(EcatObject* object, uint32_t id) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObjectChain** slot = SlotOf(object, id);
  if (slot == nullptr) return ECAT_E_INVALIDARG;
  FreeChain(*slot);
  *slot = nullptr;
  return ECAT_S_NOERROR;
}

uint32_t EcatObjectAttach(EcatObject* object, uint32_t id, EcatObjectCallback callback, void* user, uint8_t priority) {
  if (object == nullptr || callback == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObjectChain** slot = SlotOf(object, id);
  if (slot == nullptr) return ECAT_E_INVALIDARG;
  // After every entry of at least this priority (ties keep attach order).
  EcatObjectCallbackEntry** link = &(*slot)->first;
  // Highest priority comes first: with 200, 100 and 50 in the chain, a new 100 goes just before
  // the 50. Entries of equal priority are all passed on the way, so a duplicate is caught here.
  // The same callback and user at another priority is accepted as a separate entry.
  for (; *link != nullptr && (*link)->priority >= priority; link = &(*link)->next) {
    const EcatObjectCallbackEntry* e = *link;
    if (e->priority == priority && e->callback == callback && e->user == user) return ECAT_E_ALREADYINITIALIZED;
  }
  auto* entry = static_cast<EcatObjectCallbackEntry*>(EcatMallocEx(sizeof(EcatObjectCallbackEntry)));
  if (entry == nullptr) return ECAT_E_NOMEMORY;
  entry->priority = priority;
  entry->callback = callback;
  entry->user = user;
  // link points at the pointer to change, be it the chain's head or an entry's next, so the head
  // needs no special case.
  entry->next = *link;
  *link = entry;
  return ECAT_S_NOERROR;
}

// Priority is not compared: if the same pair is attached at several priorities, one call removes
// only the first, which has the highest.
uint32_t EcatObjectDetach(EcatObject* object, uint32_t id, EcatObjectCallback callback, void* user) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObjectChain** slot = SlotOf(object, id);
  if (slot == nullptr) return ECAT_E_INVALIDARG;
  for (EcatObjectCallbackEntry** link = &(*slot)->first; *link != nullptr; link = &(*link)->next) {
    EcatObjectCallbackEntry* e = *link;
    if (e->callback == callback && e->user == user) {
      *link = e->next;
      EcatFreeEx(e);
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_INVALIDARG;
}

uint32_t EcatObjectIsCallbackRegistered(EcatObject* object, uint32_t id, uint8_t* flag) {
  if (object == nullptr || flag == nullptr) return ECAT_E_INVALIDPOINTER;
  *flag = SlotOf(object, id) != nullptr ? 1 : 0;
  return ECAT_S_NOERROR;
}

// An unregistered id counts as empty; EcatObjectIsCallbackRegistered tells the two cases apart.
uint32_t EcatObjectIsCallbackEmpty(EcatObject* object, uint32_t id, uint8_t* flag) {
  if (object == nullptr || flag == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObjectChain** slot = SlotOf(object, id);
  *flag = slot == nullptr || (*slot)->first == nullptr ? 1 : 0;
  return ECAT_S_NOERROR;
}

// Gives the live first entry, not a copy, and null for an empty chain. A callback may detach
// itself, which frees its entry, so a walk must read next before calling it. An unregistered id
// gives ECAT_E_NOTIMPL here, not ECAT_E_INVALIDARG as in attach and detach.
uint32_t EcatObjectCreateCallbackEnumerator(EcatObject* object, uint32_t id, EcatObjectCallbackEntry** first) {
  if (object == nullptr || first == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatObjectChain** slot = SlotOf(object, id);
  if (slot == nullptr) return ECAT_E_NOTIMPL;
  *first = (*slot)->first;
  return ECAT_S_NOERROR;
}

uint32_t EcatObjectSetModuleData(EcatObject* object, uint32_t module, void* data) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  if (module == 0) return ECAT_E_INVALIDARG;
  EcatMapItem* item = nullptr;
  // An existing value is not replaced; it has to be taken out first.
  if (EcatMapFind(object->moduleData, module, &item) == ECAT_S_NOERROR) return ECAT_E_MODULEDATAEXISTS;
  return EcatMapInsert(object->moduleData, module, data);
}

// On a miss the map's own code is returned and *data is not written.
uint32_t EcatObjectGetModuleData(EcatObject* object, uint32_t module, void** data) {
  if (object == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* item = nullptr;
  const uint32_t result = EcatMapFind(object->moduleData, module, &item);
  if (result != ECAT_S_NOERROR) return result;
  *data = item->data;
  return ECAT_S_NOERROR;
}

// Removes the entry but not the value, which is then the caller's to free.
uint32_t EcatObjectTakeModuleData(EcatObject* object, uint32_t module, void** data) {
  if (object == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* item = nullptr;
  const uint32_t result = EcatMapFind(object->moduleData, module, &item);
  if (result != ECAT_S_NOERROR) return result;
  *data = item->data;
  return EcatMapEraseItem(object->moduleData, item);
}

uint32_t EcatObjectAttachModule(EcatObject* object, EcatObjectModuleFn attach, void* user) {
  if (object == nullptr || attach == nullptr) return ECAT_E_INVALIDPOINTER;
  // Module functions take user first and the object second.
  return attach(user, object);
}

uint32_t EcatObjectDetachModule(EcatObject* object, EcatObjectModuleFn detach, void* user) {
  if (object == nullptr || detach == nullptr) return ECAT_E_INVALIDPOINTER;
  return detach(user, object);
}

// Null entries are skipped. The first failure stops the loop, and modules attached before it stay
// attached.
uint32_t EcatInitModuleList(EcatObject* creator, void* user, const EcatObjectModuleFn* modules, uint32_t count) {
  if (creator == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint32_t i = 0; i < count; ++i) {
    if (modules[i] == nullptr) continue;
    const uint32_t result = EcatObjectAttachModule(creator, modules[i], user);
    if (ECAT_FAILED(result)) return result;
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatInitModules(EcatObject* creator, void* user) {
  // The attach order is fixed; each module fills its row when it joins.
  static const EcatObjectModuleFn kModules[] = {
      &EcatIniProviderAttach,    // INI provider
      &EcatMasterThreadsAttach,  // master threads
      &EcatMasterSRBModuleAttach,  // resource-broker client
      &EcatEventHandlerAttach,   // event handler
      &EcatObjectStorageAttach,  // object storage
      &EcatSyncQueueAttach,      // sync queue
      &EcatExtDriverAttach,      // external driver
      &EcatMasterModuleAttach,   // master module
  };
  // Callbacks of equal priority keep their attach order, so modules that hook the same event at
  // the same priority follow the order of this table.
  return EcatInitModuleList(creator, user, kModules, sizeof kModules / sizeof kModules[0]);
}

}  // extern "C"
