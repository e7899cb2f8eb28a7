/* Process-wide table of the 32-bit handles that clients hold: masters, sync
 * queues, event handlers and event providers. A handle is never the address of
 * what it names, so a stale or foreign value is refused instead of read.
 *
 * A handle holds a slot number in its low 16 bits and the slot's generation in
 * its high 16 bits. Freed slots join the back of a queue and are taken from
 * the front, and each free advances the slot's generation, so a freed value
 * does not come back for a long time. Lookups are a short spin-locked read. */
#ifndef ECAT_COMMON_ECAT_HANDLES_H
#define ECAT_COMMON_ECAT_HANDLES_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"

#define ECAT_HANDLE_CAPACITY 4096u

#ifdef __cplusplus
extern "C" {
#endif

typedef enum EcatHandleKind {
  ECAT_HANDLE_MASTER = 1,
  ECAT_HANDLE_SYNCQUEUE = 2,
  ECAT_HANDLE_EVENTHANDLER = 3,
  ECAT_HANDLE_EVENTPROVIDER = 4,
  ECAT_HANDLE_TEST = 15, /* reserved for tests */
} EcatHandleKind;

/* A new handle for object; 0x8015 null arguments, 0x8001 table full. */
uint32_t EcatHandleAlloc(EcatHandleKind kind, void* object, uint32_t* handle);
/* Releases the handle; a handle that is not live is ignored. */
void EcatHandleFree(uint32_t handle);
/* The object of a live handle of that kind, else null. */
void* EcatHandleResolve(uint32_t handle, EcatHandleKind kind);

#ifdef __cplusplus
}
#endif

#endif
