// Memory services straight on the C heap.
#include <stdlib.h>

#include "ecat_osal.h"

extern "C" {

void* EcatMalloc(size_t size) { return malloc(size); }

// realloc(block, 0) frees the block and returns null, which callers would
// take for a failure that kept the block: ask for one byte instead, so null
// always means "failed, old block kept".
void* EcatRealloc(void* block, size_t size) { return realloc(block, size != 0 ? size : 1); }

void EcatFree(void* block) { free(block); }

void* EcatMallocEx(size_t size) { return malloc(size); }

void* EcatReallocEx(void* block, size_t size) { return realloc(block, size != 0 ? size : 1); }

void EcatFreeEx(void* block) { free(block); }

uint32_t EcatInitMemoryPool(uint32_t size) { return size; }

void EcatFreeMemoryPool(void) {}

void EcatDestroyMemoryPool(void) {}

}  // extern "C"
