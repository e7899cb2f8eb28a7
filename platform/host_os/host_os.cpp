#include "host_os/qel_osal.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<uint32_t> g_fail_next{0};

bool take_injected_failure() {
  uint32_t n = g_fail_next.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_fail_next.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}
}  // namespace

extern "C" {

void* QelOsalMemAlloc(size_t size) {
  if (take_injected_failure()) return nullptr;
  // A zero-size request still gets a distinct block, as operator new needs.
  return std::malloc(size != 0 ? size : 1);
}

void QelOsalMemFree(void* block) { std::free(block); }

void* QelOsalFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(path, mode);
}

int32_t QelOsalFileRead(void* file, void* buffer, uint32_t size) {
  if (file == nullptr || (buffer == nullptr && size != 0)) return -EINVAL;
  auto* f = static_cast<FILE*>(file);
  size_t n = std::fread(buffer, 1, size, f);
  if (n == 0 && std::ferror(f)) return -EIO;
  return static_cast<int32_t>(n);
}

int32_t QelOsalFileClose(void* file) {
  if (file == nullptr) return -EINVAL;
  return std::fclose(static_cast<FILE*>(file)) == 0 ? 0 : -EIO;
}

void QelOsalThreadYield(void) { sched_yield(); }

void QelOsalTestFailNextAllocations(uint32_t count) {
  g_fail_next.store(count, std::memory_order_relaxed);
}

}  // extern "C"
