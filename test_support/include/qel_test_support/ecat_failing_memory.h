// Test allocator: replaces the OS layer's memory services (EcatMalloc and
// the rest). Tests get it by linking the object library
// qel_test_failing_memory instead of ecatosal_mem (${ECAT_TEST_LIBS_NOMEM}).
#ifndef QEL_TEST_SUPPORT_ECAT_FAILING_MEMORY_H
#define QEL_TEST_SUPPORT_ECAT_FAILING_MEMORY_H

#include <cstdint>

#include "osal/ecat_osal.h"

// After skip successful allocations, the next count ones fail.
void EcatTestFailAllocations(uint32_t skip, uint32_t count);
// Allocations asked for so far (failed ones too).
uint64_t EcatTestAllocationCount();
// The same, by the calling thread only.
uint64_t EcatTestThreadAllocationCount();

#endif
