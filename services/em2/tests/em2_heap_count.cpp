// The C allocation functions of the test program, counted and passed on to
// the C library's (dlsym(RTLD_NEXT)). While that lookup runs, its own
// allocations come from a small static area that is never freed. Sanitizer
// runtimes own these functions: there only operator new is counted.
#include "em2_heap_count.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

#include "qel_test_support/counting_allocator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace em2_test {
std::size_t HeapAllocations() { return qel_test::AllocationCount(); }
}  // namespace em2_test

#else

namespace {

std::atomic<std::size_t> g_calls{0};

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using Free = void (*)(void*);

struct Real {
  Malloc malloc = nullptr;
  Calloc calloc = nullptr;
  Realloc realloc = nullptr;
  Free free = nullptr;
};
Real g_real;
std::atomic<bool> g_looking{false};

alignas(16) unsigned char g_boot[8192];
std::atomic<std::size_t> g_bootUsed{0};

bool FromBoot(const void* block) {
  return block >= static_cast<const void*>(g_boot) && block < static_cast<const void*>(g_boot + sizeof g_boot);
}

void* Boot(std::size_t size) {
  const std::size_t rounded = (size + 15) & ~std::size_t{15};
  const std::size_t at = g_bootUsed.fetch_add(rounded);
  return at + rounded <= sizeof g_boot ? g_boot + at : nullptr;
}

// The C library's functions; false while the lookup itself allocates.
bool Resolve() {
  if (g_real.free != nullptr) return true;
  if (g_looking.exchange(true)) return false;
  Real real;
  real.malloc = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
  real.calloc = reinterpret_cast<Calloc>(dlsym(RTLD_NEXT, "calloc"));
  real.realloc = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
  real.free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "free"));
  g_real = real;
  return true;
}

}  // namespace

namespace em2_test {
std::size_t HeapAllocations() { return qel_test::AllocationCount() + g_calls.load(); }
}  // namespace em2_test

extern "C" {

void* malloc(std::size_t size) noexcept {
  if (!Resolve()) return Boot(size);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return g_real.malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (!Resolve()) return Boot(count * size);  // the static area is zeroed
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return g_real.calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  if (FromBoot(block) || !Resolve()) return nullptr;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return g_real.realloc(block, size);
}

void free(void* block) noexcept {
  if (block == nullptr || FromBoot(block)) return;
  if (Resolve()) g_real.free(block);
}

}  // extern "C"

#endif
