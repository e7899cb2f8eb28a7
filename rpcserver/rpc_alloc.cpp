// The server's C-heap allocation functions (serialize/ecat_serialize.h). The
// test objects define them again (tests/rpc_alloc_switch.cpp) so that a test
// can fail one allocation.
#include <stdlib.h>

#include "serialize/ecat_serialize.h"

void* EcatRPCMalloc(size_t size) { return malloc(size); }
void* EcatRPCRealloc(void* block, size_t size) { return realloc(block, size); }
void EcatRPCFree(void* block) { free(block); }
