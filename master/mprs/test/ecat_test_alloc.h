/* Test allocator behind EcatMalloc/EcatRealloc/EcatFree: counts calls and
 * bytes, and can fail a chosen call. */
#ifndef ECATMPRS_TEST_ALLOC_H
#define ECATMPRS_TEST_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fail the n-th allocating call (EcatMalloc or EcatRealloc) from now on,
 * counting from 1; 0 disarms. */
void EcatTestAllocFailAt(unsigned long n);
/* Allocating calls since the last EcatTestAllocReset. */
unsigned long EcatTestAllocCalls(void);
/* Bytes currently held and the most held at once since the last reset. */
size_t EcatTestAllocLive(void);
size_t EcatTestAllocPeak(void);
/* Clears the counters and the peak (not the live bytes) and disarms. */
void EcatTestAllocReset(void);

/* Counts freed blocks that still hold the given bytes (for secrets that must
 * be wiped before release); length 0 stops watching. */
void EcatTestAllocWatch(const void* bytes, size_t length);
unsigned long EcatTestAllocWatchHits(void);

#ifdef __cplusplus
}
#endif

#endif
