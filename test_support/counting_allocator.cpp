// Test helper: replaces the program's allocation functions to count every
// allocation, so that the real-time calls can be shown to allocate nothing.
#include "qel_test_support/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
thread_local std::size_t t_allocations = 0;
// Allocations left before the armed failure; 0 when none is armed.
std::atomic<std::size_t> g_fail_countdown{0};

// Counts the allocation; false when it is the one to fail.
bool CountAndPass() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  std::size_t left = g_fail_countdown.load(std::memory_order_relaxed);
  while (left != 0 && !g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left != 1;
}
}  // namespace

namespace qel_test {
std::size_t AllocationCount() { return g_allocations.load(); }
std::size_t ThreadAllocationCount() { return t_allocations; }
void FailAllocationAfter(std::size_t skip) { g_fail_countdown.store(skip + 1); }
void StopFailingAllocations() { g_fail_countdown.store(0); }
}  // namespace qel_test

// The program's own operators come first in symbol lookup, also ahead of a
// sanitizer runtime's, so every allocation by the code under test is seen.
// They pair malloc and free themselves; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (CountAndPass()) {
    if (void* p = std::malloc(size ? size : 1)) return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The non-throwing forms too, or a sanitizer runtime's would serve them unseen.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountAndPass() ? std::malloc(size ? size : 1) : nullptr;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
