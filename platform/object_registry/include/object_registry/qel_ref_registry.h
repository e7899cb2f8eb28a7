/* Stand-in for the host framework's reference registry (libobject_registry):
 * named objects reached by 32-bit handles.
 *
 * One registry per process: every entity (the motion environment, any entity
 * of the cycle processor) sees the same names and handles, so the entity
 * argument is only checked for null. QelRefRegistryCreate makes a registry
 * of its own besides it, with its own names and handles: calls given that
 * entity reach only its table. The registry keeps a name and a pointer
 * per object; it never owns, copies or frees an object. One internal lock
 * guards the table, so lookups from the motion cycle may race with attaches
 * and detaches from other threads. Nothing but QelRefRegistryCreate
 * allocates. */
#ifndef QEL_OBJECT_REGISTRY_QEL_REF_REGISTRY_H
#define QEL_OBJECT_REGISTRY_QEL_REF_REGISTRY_H

#include <stdint.h>

#define QEL_REF_REGISTRY_API __attribute__((visibility("default")))

typedef struct QelRefRegistryEntity QelRefRegistryEntity;
struct QelCycleProcEntity;

/* Results. */
#define QEL_REF_REGISTRY_OK 0u
/* A null entity, object, name or handle pointer; an empty name or one longer
 * than QEL_REF_REGISTRY_NAME_MAX characters. */
#define QEL_REF_REGISTRY_E_ARGUMENT 1u
/* Every place is taken, or the places have used up their handles. */
#define QEL_REF_REGISTRY_E_FULL 2u
/* Nothing is attached under that handle or name. */
#define QEL_REF_REGISTRY_E_NOT_ATTACHED 3u
/* QelRefRegistryCreate: no memory, or refused by the test hook. */
#define QEL_REF_REGISTRY_E_NO_MEMORY 4u
/* The name is attached already (to this or another object). */
#define QEL_REF_REGISTRY_E_NAME_TAKEN 9u
/* The handle is attached already, or its place holds another handle. */
#define QEL_REF_REGISTRY_E_ID_TAKEN 10u

/* Longest name, without its terminator. Names compare byte for byte. */
#define QEL_REF_REGISTRY_NAME_MAX 63u
/* Most objects attached at once. */
#define QEL_REF_REGISTRY_CAPACITY 1024u
/* Bytes QelRefRegistryObjAt writes. */
#define QEL_REF_REGISTRY_OBJ_RECORD 128u

#ifdef __cplusplus
extern "C" {
#endif

/* Attaches object under name and writes its handle: non-zero, and never
 * handed out again in this process, also after a detach. A name that is
 * attached is refused with E_NAME_TAKEN until it is detached; one object may
 * be attached under several names. On failure *handle is not written. */
QEL_REF_REGISTRY_API uint32_t QelRefRegistryAttachObject(QelRefRegistryEntity* registry, void* object,
                                                         const char* name, uint32_t* handle);
/* Attaches object under name at a handle the caller chose (one that
 * QelRefRegistryAttachObject handed out before, e.g. to re-publish an object
 * under the handle its clients hold). The handle's place must be free:
 * E_ID_TAKEN while that handle, or another handle of the same place, is
 * attached. E_ARGUMENT for null arguments, a name as above, or a handle that
 * this registry cannot hand out (0, or generation 0: handles are
 * (generation << 10) | place). The place's later handles all lie above this
 * one, so QelRefRegistryAttachObject never hands it out again. */
QEL_REF_REGISTRY_API uint32_t QelRefRegistryAttachObjectAtId(QelRefRegistryEntity* registry, void* object,
                                                             const char* name, uint32_t handle);
/* The object attached under handle; null for a null registry, handle 0, an
 * unknown or a detached handle. */
QEL_REF_REGISTRY_API void* QelRefRegistryAt(QelRefRegistryEntity* registry, uint32_t handle);
/* Removes the name; the object is not touched. E_ARGUMENT for a null
 * registry, E_NOT_ATTACHED for 0, an unknown or an already detached handle. */
QEL_REF_REGISTRY_API uint32_t QelRefRegistryDetachObject(QelRefRegistryEntity* registry, uint32_t handle);
/* Writes the handle attached under name. E_ARGUMENT for null arguments or a
 * name that could not be attached, E_NOT_ATTACHED when none is. */
QEL_REF_REGISTRY_API uint32_t QelRefRegistryFind(QelRefRegistryEntity* registry, const char* name,
                                                 uint32_t* handle);
/* The cycle processor of the registry: the entity itself, since every entity
 * is both (null for null). */
QEL_REF_REGISTRY_API struct QelCycleProcEntity* QelRefRegistryToCycleProc(QelRefRegistryEntity* registry);

/* Makes a registry of its own with capacity places (2 to
 * QEL_REF_REGISTRY_CAPACITY); its ids (places) run from 1 to capacity - 1,
 * so it holds capacity - 1 objects. E_ARGUMENT for a null out or a capacity
 * out of range, E_NO_MEMORY when it cannot be allocated or the test hook
 * refuses; *registry is written only on success. */
QEL_REF_REGISTRY_API uint32_t QelRefRegistryCreate(uint32_t capacity, QelRefRegistryEntity** registry);
/* Frees a registry of QelRefRegistryCreate (its objects are not touched).
 * Null, or any other entity, does nothing. */
QEL_REF_REGISTRY_API void QelRefRegistryRelease(QelRefRegistryEntity* registry);
/* Objects attached to the registry (0 for null). */
QEL_REF_REGISTRY_API uint32_t QelRefRegistrySize(QelRefRegistryEntity* registry);
/* Describes the object at id (its place: a handle's low 10 bits) in
 * QEL_REF_REGISTRY_OBJ_RECORD bytes: its name (64 bytes, zero-padded), its
 * handle (32-bit) at 64, the object's first 32-bit word (its size, which
 * this system's objects use as their kind) at 68, zeros after. E_ARGUMENT
 * for null arguments, E_NOT_ATTACHED for a free place or an id beyond the
 * capacity (record not written). */
QEL_REF_REGISTRY_API uint32_t QelRefRegistryObjAt(QelRefRegistryEntity* registry, uint32_t id, void* record);
/* Test hook: the next count calls of QelRefRegistryCreate refuse with
 * E_NO_MEMORY (0 disarms). */
QEL_REF_REGISTRY_API void QelRefRegistryTestFailNextCreates(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
