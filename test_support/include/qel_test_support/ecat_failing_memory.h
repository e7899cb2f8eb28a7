// Test allocator: replaces the OS layer's memory services.
#ifndef ECAT_TESTS_ECAT_FAILING_MEMORY_H
#define ECAT_TESTS_ECAT_FAILING_MEMORY_H

#include <cstdint>

#include "osal/ecat_osal.h"

// After skip successful allocations, the next count ones fail.
void EcatTestFailAllocations(uint32_t skip, uint32_t count);
// Allocations asked for so far (failed ones too).
uint64_t EcatTestAllocationCount();

#endif
