/* Test support: the test objects' EcatRPCMalloc and EcatRPCRealloc count
 * their calls and fail one on request (null, as the C heap does). */
#ifndef ECATMRPC_TESTS_RPC_ALLOC_SWITCH_H
#define ECATMRPC_TESTS_RPC_ALLOC_SWITCH_H

#include <stddef.h>

namespace rpc_test {

/* Calls of EcatRPCMalloc and EcatRPCRealloc since the program started. */
size_t AllocationCount();
/* The next skip calls succeed and the one after them gives null; once. */
void FailAllocationAfter(size_t skip);
void StopFailingAllocations();

}  // namespace rpc_test

#endif
