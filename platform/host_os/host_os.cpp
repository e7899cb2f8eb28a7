#include "host_os/qel_osal.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<uint32_t> g_fail_next{0};
// skip + 1 of QelOsalTestFailAllocationAfter; 0 when not armed.
std::atomic<uint32_t> g_fail_after{0};
std::atomic<int64_t> g_live{0};
std::atomic<uint32_t> g_fail_reads{0};
std::atomic<uint64_t> g_yields{0};

// Takes one from a non-zero counter; true when it did.
bool take_one(std::atomic<uint32_t>& counter) {
  uint32_t n = counter.load(std::memory_order_relaxed);
  while (n != 0) {
    if (counter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool take_injected_failure() {
  if (take_one(g_fail_next)) return true;
  // The armed allocation is the one that takes the counter from 1 to 0.
  uint32_t n = g_fail_after.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_fail_after.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}
}  // namespace

extern "C" {

void* QelOsalMemAlloc(size_t size) {
  if (take_injected_failure()) return nullptr;
  // A zero-size request still gets a distinct block, as operator new needs.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void QelOsalMemFree(void* block) {
  if (block != nullptr) g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void* QelOsalFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(path, mode);
}

int32_t QelOsalFileRead(void* file, void* buffer, uint32_t size) {
  if (file == nullptr || (buffer == nullptr && size != 0)) return -EINVAL;
  if (take_one(g_fail_reads)) return -1;
  auto* f = static_cast<FILE*>(file);
  size_t n = std::fread(buffer, 1, size, f);
  if (n == 0 && std::ferror(f)) return -EIO;
  return static_cast<int32_t>(n);
}

int32_t QelOsalFileClose(void* file) {
  if (file == nullptr) return -EINVAL;
  return std::fclose(static_cast<FILE*>(file)) == 0 ? 0 : -EIO;
}

void QelOsalThreadYield(void) {
  g_yields.fetch_add(1, std::memory_order_relaxed);
  sched_yield();
}

uint64_t QelOsalTestYieldCount(void) { return g_yields.load(std::memory_order_relaxed); }

void QelOsalTestFailNextAllocations(uint32_t count) {
  g_fail_after.store(0, std::memory_order_relaxed);
  g_fail_next.store(count, std::memory_order_relaxed);
}

void QelOsalTestFailAllocationAfter(uint32_t skip) {
  g_fail_after.store(skip + 1, std::memory_order_relaxed);
}

int64_t QelOsalTestLiveAllocations(void) { return g_live.load(std::memory_order_relaxed); }

void QelOsalTestFailNextReads(uint32_t count) { g_fail_reads.store(count, std::memory_order_relaxed); }

}  // extern "C"
