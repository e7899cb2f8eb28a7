/* Trace ring of a master: its warnings and errors as text lines, newest kept
 * up to the capacity, read back oldest first (in pieces when the reader's
 * buffer is small). Reports are also counted by class for the statistics.
 *
 * Mode, masks and class counters are read and written with relaxed atomic
 * operations and need no lock; everything else is under "ECAT_ERROR_LOCK". */
#ifndef ECAT_MODULES_ECATERROR_H
#define ECAT_MODULES_ECATERROR_H

#include <stdarg.h>
#include <stdint.h>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecat_result.h"
#include "osal/ecat_osal.h"

#define ECAT_TRACE_LINE_SIZE 256u
#define ECAT_TRACE_DEFAULT_CAPACITY 128u
#define ECAT_TRACE_CLASSES 4u
#define ECAT_TRACE_NO_CLASS 0xFFFFu /* a report that counts in no class */

/* Mode bit, severities and locations: ecatmqel/ecat_bus.h. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatErrorEntry {
  uint16_t severity;
  uint16_t location;
  uint16_t readOffset; /* characters of text already handed out */
  char* text;          /* ECAT_TRACE_LINE_SIZE bytes, kept for reuse */
} EcatErrorEntry;

typedef struct EcatErrorTrace {
  uint16_t traceMode;
  uint32_t counters[ECAT_TRACE_CLASSES];
  uint16_t severityMask;
  uint16_t locationMask;
  uint16_t writeIndex;
  uint16_t readIndex; /* oldest entry */
  uint16_t inUse;
  uint16_t capacity;
  EcatErrorEntry* entries; /* allocated with the first recorded line */
  EcatCriticalSection* lock;
} EcatErrorTrace;

/* Zeroes the ring (capacity 128, recording off) and creates its lock. */
uint32_t EcatErrorCreate(EcatErrorTrace* ring);
/* Frees the lines and the entry array; capacity, indexes, masks and mode stay. */
uint32_t EcatErrorClear(EcatErrorTrace* ring);
uint32_t EcatErrorDestroy(EcatErrorTrace* ring);
/* 0x8015 for a null ring or a zero confirmation. */
uint32_t EcatErrorSetTraceMode(EcatErrorTrace* ring, uint16_t mode, uintptr_t confirmation);
/* Keeps the newest lines that fit. 0x8002 null ring, capacity 0 or above
 * 0xFFFF; 0x8001 without memory. */
uint32_t EcatErrorSetMaxTraceCount(EcatErrorTrace* ring, uint32_t capacity);
/* The capacity, read under the lock (a resize changes it there). */
uint16_t EcatErrorGetMaxTraceCount(EcatErrorTrace* ring);
const char* EcatErrorGetSeverityStrById(uint32_t severity);
const char* EcatErrorGetLocationStrById(uint32_t location);

/* Counts a report of class 0..3 and, when recording is on and both masks
 * match, stores the line "[thread][severity][time]location: message". Returns
 * 1 when stored, else whether the class counted; 0 for a null ring. */
uint32_t EcatErrorSetError(EcatErrorTrace* ring, uint32_t severity, uint32_t location, uint32_t errorClass,
                           const char* format, ...);
uint32_t EcatErrorSetErrorV(EcatErrorTrace* ring, uint32_t severity, uint32_t location, uint32_t errorClass,
                            const char* format, va_list args);

/* Hands out the oldest line from where the last read stopped, without a
 * terminator; *length gets the characters that were left. A buffer that
 * holds them all removes the line; a smaller one gets size characters and the
 * next read continues. 0x8015 null ring or buffer; 2 when the ring is empty. */
uint32_t EcatErrorGetErrorDesc(EcatErrorTrace* ring, uint16_t* severity, uint16_t* location, char* buffer,
                               uint32_t size, uint32_t* length);

/* Lock-free accessors of the interface's trace functions. */
static inline uint16_t EcatErrorGetTraceMode(const EcatErrorTrace* ring) {
  return __atomic_load_n(&ring->traceMode, __ATOMIC_RELAXED);
}
static inline void EcatErrorSetTraceCategories(EcatErrorTrace* ring, uint16_t severityMask, uint16_t locationMask) {
  __atomic_store_n(&ring->severityMask, severityMask, __ATOMIC_RELAXED);
  __atomic_store_n(&ring->locationMask, locationMask, __ATOMIC_RELAXED);
}
static inline void EcatErrorGetTraceCategories(const EcatErrorTrace* ring, uint16_t* severityMask,
                                               uint16_t* locationMask) {
  *severityMask = __atomic_load_n(&ring->severityMask, __ATOMIC_RELAXED);
  *locationMask = __atomic_load_n(&ring->locationMask, __ATOMIC_RELAXED);
}
static inline uint32_t EcatErrorGetClassCount(const EcatErrorTrace* ring, uint32_t errorClass) {
  return errorClass < ECAT_TRACE_CLASSES ? __atomic_load_n(&ring->counters[errorClass], __ATOMIC_RELAXED) : 0;
}

#ifdef __cplusplus
}
#endif

#endif
