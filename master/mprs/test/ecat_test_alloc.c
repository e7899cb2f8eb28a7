/* Allocation entry points of the OS layer over malloc, for tests and the fuzz
 * target: each block carries its size in front so that live and peak bytes
 * can be counted. */
#include "ecat_test_alloc.h"

#include <stdalign.h>
#include <stdlib.h>
#include <string.h>

#include "../ecatmprs_mem.h"

/* Caller data starts HEADER bytes into the malloc block, so this must hold the size and keep the
   strictest alignment: 16 when that alignment is 16 and size_t is 8. */
#define HEADER (alignof(max_align_t) > sizeof(size_t) ? alignof(max_align_t) : sizeof(size_t))

static unsigned long g_failAt;
static unsigned long g_calls;
static size_t g_live;
static size_t g_peak;

static int ShouldFail(void) {
  ++g_calls;
  /* g_failAt is an absolute call number and clears itself, so each arming fails one call. */
  if (g_failAt && g_calls == g_failAt) {
    g_failAt = 0;
    return 1;
  }
  return 0;
}

static void Account(size_t added, size_t removed) {
  g_live = g_live + added - removed;
  if (g_live > g_peak) g_peak = g_live;
}

void* EcatMalloc(size_t size) {
  if (ShouldFail() || size > (size_t)-1 - HEADER) return NULL;
  unsigned char* b = (unsigned char*)malloc(size + HEADER);
  if (!b) return NULL;
  memcpy(b, &size, sizeof size);
  Account(size, 0);
  return b + HEADER;
}

void* EcatRealloc(void* block, size_t size) {
  /* Delegating before ShouldFail keeps a null block from being counted as two calls. */
  if (!block) return EcatMalloc(size);
  if (ShouldFail() || size > (size_t)-1 - HEADER) return NULL;
  unsigned char* b = (unsigned char*)block - HEADER;
  size_t old;
  memcpy(&old, b, sizeof old);
  unsigned char* n = (unsigned char*)realloc(b, size + HEADER);
  /* On failure the old block stays valid, still counted and still owned by the caller. */
  if (!n) return NULL;
  memcpy(n, &size, sizeof size);
  Account(size, old);
  return n + HEADER;
}

static unsigned char g_watch[64];
static size_t g_watchLength;
static unsigned long g_watchHits;

void EcatTestAllocWatch(const void* bytes, size_t length) {
  if (length > sizeof g_watch) length = sizeof g_watch;
  if (length) memcpy(g_watch, bytes, length);
  g_watchLength = length;
  g_watchHits = 0;
}

unsigned long EcatTestAllocWatchHits(void) { return g_watchHits; }

void EcatFree(void* block) {
  if (!block) return;
  unsigned char* b = (unsigned char*)block - HEADER;
  size_t old;
  memcpy(&old, b, sizeof old);
  /* Scans before free, while the contents are readable; a block of 5 with a 3-byte pattern is
     compared at offsets 0 to 2, and the break counts a block once. */
  if (g_watchLength && old >= g_watchLength) {
    for (size_t i = 0; i + g_watchLength <= old; ++i)
      if (memcmp((unsigned char*)block + i, g_watch, g_watchLength) == 0) {
        ++g_watchHits;
        break;
      }
  }
  Account(0, old);
  free(b);
}

/* With 7 calls made, n = 2 stores 9, so the second call from now fails. */
void EcatTestAllocFailAt(unsigned long n) { g_failAt = n ? g_calls + n : 0; }
unsigned long EcatTestAllocCalls(void) { return g_calls; }
size_t EcatTestAllocLive(void) { return g_live; }
size_t EcatTestAllocPeak(void) { return g_peak; }
void EcatTestAllocReset(void) {
  g_calls = 0;
  g_failAt = 0;
  /* Blocks still held stay in g_live, so the new peak starts there, not at zero. */
  g_peak = g_live;
}
