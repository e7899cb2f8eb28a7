// Test helper: replaces the program's allocation functions to count every
// allocation, so that the real-time calls can be shown to allocate nothing.
#include "qel_test_support/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

namespace qel_test {
std::size_t AllocationCount() { return g_allocations.load(); }
}  // namespace qel_test

// The program's own operators come first in symbol lookup, also ahead of a
// sanitizer runtime's, so every allocation by the code under test is seen.
// They pair malloc and free themselves; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
