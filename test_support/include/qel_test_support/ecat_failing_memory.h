// Test allocator: replaces the OS layer's memory services (EcatMalloc and
// the rest). Tests get it by linking the object library
// qel_test_failing_memory instead of ecatosal_mem (${ECAT_TEST_LIBS_NOMEM}).
#ifndef QEL_TEST_SUPPORT_ECAT_FAILING_MEMORY_H
#define QEL_TEST_SUPPORT_ECAT_FAILING_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "osal/ecat_osal.h"

// After skip successful allocations, the next count ones fail.
void EcatTestFailAllocations(uint32_t skip, uint32_t count);
// Called with every block (and its usable size) the EcatFree family frees
// or a resize moves away from, while set; null stops it.
using EcatTestFreeObserver = void (*)(const void* block, size_t size);
void EcatTestObserveFrees(EcatTestFreeObserver observer);
// Allocations asked for so far (failed ones too).
uint64_t EcatTestAllocationCount();
// The same, by the calling thread only.
uint64_t EcatTestThreadAllocationCount();

#endif
