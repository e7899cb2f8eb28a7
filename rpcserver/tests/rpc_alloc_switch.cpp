// The test objects' allocation functions (rpc_alloc_switch.h).
#include "rpc_alloc_switch.h"

#include <stdlib.h>

#include <atomic>

#include "serialize/ecat_serialize.h"

namespace {

// Puts a counter in front of the C heap: both allocating calls draw their number from it and give
// null when that number is the armed one, while frees pass through uncounted.
std::atomic<size_t> g_calls{0};
std::atomic<size_t> g_failAt{0};  // call number + 1 that fails; 0: none

bool Fails() {
  const size_t call = ++g_calls;
  size_t failAt = g_failAt.load();
  return failAt == call && g_failAt.compare_exchange_strong(failAt, 0);
}

}  // namespace

namespace rpc_test {

size_t AllocationCount() { return g_calls.load(); }
// With 5 calls made, a skip of 2 arms 8: calls 6 and 7 succeed, call 8 fails and disarms the
// switch.
void FailAllocationAfter(size_t skip) { g_failAt.store(g_calls.load() + skip + 1); }
void StopFailingAllocations() { g_failAt.store(0); }

}  // namespace rpc_test

void* EcatRPCMalloc(size_t size) { return Fails() ? nullptr : malloc(size); }
void* EcatRPCRealloc(void* block, size_t size) { return Fails() ? nullptr : realloc(block, size); }
void EcatRPCFree(void* block) { free(block); }
