/* Object and event module framework of the master.
 *
 * Modules never call each other: they meet on objects (the creator and one
 * object per master) through numbered event slots. A slot is called either as
 * a hook (every callback in priority order until one fails) or as a service
 * (only the first callback; 0x8004 when there is none). Objects also keep
 * per-module data under a module number.
 *
 * The framework takes no lock: slots are registered and callbacks attached or
 * detached only while an object is created, parsed or destroyed, in the
 * thread that does it. */
#ifndef ECAT_MODULES_ECATOBJECT_H
#define ECAT_MODULES_ECATOBJECT_H

#include <stdint.h>

#include "common/ecat_containers.h"
#include "ecatmqel/ecat_result.h"

/* Event identifiers 0xCCCCSSSS: class in the upper, slot in the lower 16 bits. */
#define ECAT_EVENT_ID(cls, slot) ((((uint32_t)(cls)) << 16) | (uint32_t)(slot))
#define ECAT_EVENT_CLASS(id) ((uint32_t)(id) >> 16)
#define ECAT_EVENT_SLOT(id) ((uint32_t)(id)&0xFFFFu)
#define ECAT_OBJECT_MAX_CLASSES 32u
#define ECAT_OBJECT_MAX_SLOTS 32u

/* Classes. Class 7 is not used. */
#define ECAT_CLASS_CREATOR 1u
#define ECAT_CLASS_INIPROVIDER 2u
#define ECAT_CLASS_MASTER 3u
#define ECAT_CLASS_MASTERTHREADS 4u
#define ECAT_CLASS_RESOURCEBROKER 5u
#define ECAT_CLASS_EVENTHANDLER 6u
#define ECAT_CLASS_SYNCQUEUE 8u
#define ECAT_CLASS_EXTDRIVER 9u
#define ECAT_CLASS_OBJECTSTORAGE 10u

/* Creator (hooks). Slots 1 and 2 run at creator start. */
#define ECAT_CREATOR_START1 0x00010001u
#define ECAT_CREATOR_START2 0x00010002u
#define ECAT_CREATOR_ONINIT 0x00010003u
#define ECAT_CREATOR_ONMASTERCREATE 0x00010004u
#define ECAT_CREATOR_ONFINALIZE 0x00010005u
/* INI provider, on a master object. */
#define ECAT_INIPROVIDER_ONINIPARSESTART 0x00020000u      /* hook */
#define ECAT_INIPROVIDER_ONINIPARSEDONE 0x00020001u       /* hook */
#define ECAT_INIPROVIDER_ONINITDEFAULTPARAMETERS 0x00020002u /* service */
#define ECAT_INIPROVIDER_ONATTACHLOOKUPVARIABLE 0x00020003u  /* service */
#define ECAT_INIPROVIDER_ONPARSE 0x00020004u              /* service */
/* Master (hooks). Slots 1 and 2 run at master creation, 4 at destruction
 * before OnDestroy. */
#define ECAT_MASTER_CREATE1 0x00030001u
#define ECAT_MASTER_CREATE2 0x00030002u
#define ECAT_MASTER_ONINIT 0x00030003u
#define ECAT_MASTER_PREDESTROY 0x00030004u
#define ECAT_MASTER_ONDESTROY 0x00030005u
/* Master threads (services). */
#define ECAT_MASTERTHREADS_ONGETTHREADPRIORITY 0x00040000u
#define ECAT_MASTERTHREADS_ONGETTHREADSTACKSIZE 0x00040001u
#define ECAT_MASTERTHREADS_ONGETTHREADAFFINITY 0x00040002u
/* Resource-broker client (services). */
#define ECAT_RESOURCEBROKER_ONBINDRESOURCE 0x00050000u
#define ECAT_RESOURCEBROKER_ONUNBINDRESOURCE 0x00050001u
/* Event handler (services). */
#define ECAT_EVENTHANDLER_CREATE 0x00060000u
#define ECAT_EVENTHANDLER_ADDFILTER 0x00060001u
#define ECAT_EVENTHANDLER_SETCAPACITY 0x00060002u
#define ECAT_EVENTHANDLER_ATTACH 0x00060003u
#define ECAT_EVENTHANDLER_GETSTATUS 0x00060004u
#define ECAT_EVENTHANDLER_EVENTSEND 0x00060005u
#define ECAT_EVENTHANDLER_GETLASTEVENT 0x00060006u
#define ECAT_EVENTHANDLER_DETACH 0x00060007u
#define ECAT_EVENTHANDLER_DESTROY 0x00060008u
#define ECAT_EVENTHANDLER_PROVIDERCREATE 0x00060009u
#define ECAT_EVENTHANDLER_PROVIDERDESTROY 0x0006000Au
#define ECAT_EVENTHANDLER_PROVIDERGENERATEEVENT 0x0006000Bu
/* Sync queue (services). */
#define ECAT_SYNCQUEUE_ONQUEUECREATE 0x00080000u
#define ECAT_SYNCQUEUE_ONQUEUEDESTROY 0x00080001u
#define ECAT_SYNCQUEUE_ONQUEUEWAIT 0x00080002u
#define ECAT_SYNCQUEUE_ONQUEUEDESIGNATERECEIVER 0x00080003u
#define ECAT_SYNCQUEUE_ONQUEUEALLOCMESSAGE 0x00080004u
#define ECAT_SYNCQUEUE_ONQUEUERELEASEMESSAGE 0x00080005u
#define ECAT_SYNCQUEUE_ONQUEUESEND 0x00080006u
#define ECAT_SYNCQUEUE_ONQUEUEMESSAGEGETCALLARG 0x00080007u
/* External driver (services). */
#define ECAT_EXTDRIVER_ONINIT 0x00090000u
#define ECAT_EXTDRIVER_ONFREE 0x00090001u
#define ECAT_EXTDRIVER_ONSTART 0x00090002u
#define ECAT_EXTDRIVER_ONSTOP 0x00090003u
/* Object storage (services), on the creator and on every master. */
#define ECAT_OBJECTSTORAGE_ADD 0x000A0000u
#define ECAT_OBJECTSTORAGE_REMOVE 0x000A0001u
#define ECAT_OBJECTSTORAGE_FINDRELATED 0x000A0002u
#define ECAT_OBJECTSTORAGE_CLEAR 0x000A0003u

/* Module numbers of the module data. */
#define ECAT_MODULE_CREATOR 1u
#define ECAT_MODULE_INIPROVIDER 2u
#define ECAT_MODULE_MASTER 3u
#define ECAT_MODULE_MASTERTHREADS 4u
#define ECAT_MODULE_EXTDRIVER 9u

/* The priority every module of the library attaches with. */
#define ECAT_OBJECT_DEFAULT_PRIORITY 127

#ifdef __cplusplus
extern "C" {
#endif

/* Stored type of every callback (the generic function pointer type); each
 * slot has its own real signature returning uint32_t with the user data
 * first, and callers convert back to it before calling. */
typedef void (*EcatObjectCallback)(void);

typedef struct EcatObjectCallbackEntry {
  uint8_t priority; /* highest first; 200 runs before 127 */
  EcatObjectCallback callback;
  void* user;
  struct EcatObjectCallbackEntry* next;
} EcatObjectCallbackEntry;

typedef struct EcatObjectChain {
  EcatObjectCallbackEntry* first;
} EcatObjectChain;

typedef struct EcatObjectSlotTable {
  uint32_t count;
  EcatObjectChain** slots; /* null: slot not registered */
} EcatObjectSlotTable;

typedef struct EcatObject {
  struct EcatObject* parent;
  void* data;
  uint32_t classCount;
  EcatObjectSlotTable** classes; /* null: class without slots */
  EcatMap* moduleData;
} EcatObject;

/* Attach and detach functions of a module. */
typedef uint32_t (*EcatObjectModuleFn)(void* user, EcatObject* object);

uint32_t EcatObjectCreate(EcatObject* parent, void* data, EcatObject** object);
uint32_t EcatObjectDestroy(EcatObject* object);
uint32_t EcatObjectGetContext(EcatObject* object);
uint32_t EcatObjectGetParentObject(EcatObject* object, EcatObject** parent);
uint32_t EcatObjectGetData(EcatObject* object, void** data);

uint32_t EcatObjectRegCallback(EcatObject* object, uint32_t id);
uint32_t EcatObjectUnregCallback(EcatObject* object, uint32_t id);
uint32_t EcatObjectAttach(EcatObject* object, uint32_t id, EcatObjectCallback callback, void* user, uint8_t priority);
uint32_t EcatObjectDetach(EcatObject* object, uint32_t id, EcatObjectCallback callback, void* user);
uint32_t EcatObjectIsCallbackRegistered(EcatObject* object, uint32_t id, uint8_t* flag);
uint32_t EcatObjectIsCallbackEmpty(EcatObject* object, uint32_t id, uint8_t* flag);
uint32_t EcatObjectCreateCallbackEnumerator(EcatObject* object, uint32_t id, EcatObjectCallbackEntry** first);

uint32_t EcatObjectSetModuleData(EcatObject* object, uint32_t module, void* data);
uint32_t EcatObjectGetModuleData(EcatObject* object, uint32_t module, void** data);
uint32_t EcatObjectTakeModuleData(EcatObject* object, uint32_t module, void** data);

uint32_t EcatObjectAttachModule(EcatObject* object, EcatObjectModuleFn attach, void* user);
uint32_t EcatObjectDetachModule(EcatObject* object, EcatObjectModuleFn detach, void* user);

/* Attaches the library's modules to the creator in their fixed order,
 * stopping at the first error. */
uint32_t EcatInitModules(EcatObject* creator, void* user);
/* The same over a given list (null entries are skipped). */
uint32_t EcatInitModuleList(EcatObject* creator, void* user, const EcatObjectModuleFn* modules, uint32_t count);

/* The chain of a registered slot, or null. */
static inline EcatObjectChain* EcatObjectFindChain(const EcatObject* object, uint32_t id) {
  const uint32_t cls = ECAT_EVENT_CLASS(id);
  const uint32_t slot = ECAT_EVENT_SLOT(id);
  if (cls >= object->classCount) return 0;
  const EcatObjectSlotTable* table = object->classes[cls];
  if (table == 0 || slot >= table->count) return 0;
  return table->slots[slot];
}

#ifdef __cplusplus
}

/* Service call: the first callback only, its result is the call's result;
 * 0x8004 when the slot is unregistered or empty. Fn is the slot's real
 * callback type, user data first. */
template <class Fn, class... Args>
inline uint32_t EcatObjectServiceCall(const EcatObject* object, uint32_t id, Args... args) {
  const EcatObjectChain* chain = EcatObjectFindChain(object, id);
  if (chain == nullptr || chain->first == nullptr) return ECAT_E_NOTIMPL;
  const EcatObjectCallbackEntry* entry = chain->first;
  return reinterpret_cast<Fn>(entry->callback)(entry->user, args...);
}

/* Hook call: every callback in order until one fails; its code is the result.
 * A callback may detach (and free) its own entry while it runs. */
template <class Fn, class... Args>
inline uint32_t EcatObjectHookCall(const EcatObject* object, uint32_t id, Args... args) {
  const EcatObjectChain* chain = EcatObjectFindChain(object, id);
  if (chain == nullptr) return ECAT_S_NOERROR;
  for (const EcatObjectCallbackEntry* entry = chain->first; entry != nullptr;) {
    const EcatObjectCallbackEntry* next = entry->next;
    const uint32_t result = reinterpret_cast<Fn>(entry->callback)(entry->user, args...);
    if (ECAT_FAILED(result)) return result;
    entry = next;
  }
  return ECAT_S_NOERROR;
}

/* Stores a callback of any slot signature. */
template <class Fn>
inline EcatObjectCallback EcatObjectCallbackOf(Fn fn) {
  return reinterpret_cast<EcatObjectCallback>(fn);
}
#endif

#endif
