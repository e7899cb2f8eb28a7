// Module allocator for tests: the C heap, with failures injected on demand.
#include "qel_test_support/ecat_failing_memory.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {
// Serves the module's allocation calls from the C heap and can make chosen requests return null.
// Allocating and resizing go through Fails, which counts the request for the process and the
// thread and uses up the skip count before the failure count. Releasing goes through Release,
// which can show the block to an observer first; the Ex forms take the same paths.
std::atomic<uint32_t> g_skip{0};
std::atomic<uint32_t> g_fail{0};
std::atomic<uint64_t> g_count{0};
thread_local uint64_t t_count = 0;

bool Fails() {
  g_count.fetch_add(1, std::memory_order_relaxed);
  ++t_count;
  if (g_skip.load() > 0) {
    g_skip.fetch_sub(1);
    return false;
  }
  if (g_fail.load() > 0) {
    g_fail.fetch_sub(1);
    return true;
  }
  return false;
}
}  // namespace

uint64_t EcatTestAllocationCount() { return g_count.load(); }
uint64_t EcatTestThreadAllocationCount() { return t_count; }

// With skip 2 and count 1, the next two requests succeed, the third gets null and later ones
// succeed again.
void EcatTestFailAllocations(uint32_t skip, uint32_t count) {
  g_skip = skip;
  g_fail = count;
}

namespace {
std::atomic<EcatTestFreeObserver> g_freed{nullptr};

void Release(void* block) {
  const EcatTestFreeObserver observer = g_freed.load();
  // Called before free, while the block's bytes can still be read.
  if (observer != nullptr && block != nullptr) observer(block, malloc_usable_size(block));
  free(block);
}

void* Resize(void* block, size_t size) {
  if (Fails()) return nullptr;
  if (g_freed.load() == nullptr || block == nullptr) return realloc(block, size != 0 ? size : 1);
  // Moved by hand, so that the observer sees the old block as freed.
  void* moved = malloc(size != 0 ? size : 1);
  if (moved == nullptr) return nullptr;
  const size_t old = malloc_usable_size(block);
  // The usable size can exceed what was requested; taking the smaller size keeps the copy within
  // both blocks.
  memcpy(moved, block, old < size ? old : size);
  Release(block);
  return moved;
}
}  // namespace

void EcatTestObserveFrees(EcatTestFreeObserver observer) { g_freed = observer; }

extern "C" {

void* EcatMalloc(size_t size) { return Fails() ? nullptr : malloc(size); }
void* EcatRealloc(void* block, size_t size) { return Resize(block, size); }
void EcatFree(void* block) { Release(block); }
void* EcatMallocEx(size_t size) { return EcatMalloc(size); }
void* EcatReallocEx(void* block, size_t size) { return EcatRealloc(block, size); }
void EcatFreeEx(void* block) { Release(block); }
uint32_t EcatInitMemoryPool(uint32_t size) { return size; }
void EcatFreeMemoryPool(void) {}
void EcatDestroyMemoryPool(void) {}

}  // extern "C"
