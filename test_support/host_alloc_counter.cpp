#include "alloc_counter.h"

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

namespace qel::math::test {
std::size_t AllocCount() { return g_allocs.load(); }
std::size_t FreeCount() { return g_frees.load(); }
}  // namespace qel::math::test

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
