// Host-allocator counter: counts, then passes each call on to the next
// definition (libhost_os's), found with dlsym(RTLD_NEXT).
#include "qel_test_support/host_alloc_counter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "host_os/qel_osal.h"

namespace {

std::atomic<std::size_t> g_allocs{0};
std::atomic<std::size_t> g_frees{0};

template <class Fn>
Fn next_definition(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) std::abort();  // no libhost_os behind us: nothing to count
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

namespace qel_test {
std::size_t HostAllocCount() { return g_allocs.load(); }
std::size_t HostFreeCount() { return g_frees.load(); }
}  // namespace qel_test

extern "C" {

void* QelOsalMemAlloc(size_t size) {
  static const auto real = next_definition<void* (*)(size_t)>("QelOsalMemAlloc");
  g_allocs.fetch_add(1);
  return real(size);
}

void QelOsalMemFree(void* block) {
  static const auto real = next_definition<void (*)(void*)>("QelOsalMemFree");
  g_frees.fetch_add(1);
  real(block);
}

}  // extern "C"
