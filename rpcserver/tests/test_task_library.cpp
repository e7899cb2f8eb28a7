// Test support: a task library as a client names it in a task start. Its
// GetProcessTaskPtr hands out a task that counts its calls and writes a
// pattern into the outputs; the variants built from this file export no
// GetProcessTaskPtr (QEL_TEST_TASK_NO_ENTRY) or one that returns none
// (QEL_TEST_TASK_NONE). The test reads the count and sets the pattern
// through the two functions below, found with dlsym.
#include <stdint.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_offset{0};
std::atomic<uint32_t> g_pattern{0};

[[maybe_unused]] uint32_t Task(void*, uint8_t*, uint8_t* outputs) {
  const uint32_t pattern = g_pattern.load(std::memory_order_relaxed);
  if (outputs != nullptr && pattern != 0) memcpy(outputs + g_offset.load(std::memory_order_relaxed), &pattern, 4);
  g_calls.fetch_add(1, std::memory_order_release);
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t QelTestTaskCalls() { return g_calls.load(std::memory_order_acquire); }

__attribute__((visibility("default"))) void QelTestTaskSetPattern(uint32_t offset, uint32_t pattern) {
  g_offset.store(offset, std::memory_order_relaxed);
  g_pattern.store(pattern, std::memory_order_relaxed);
}

#ifndef QEL_TEST_TASK_NO_ENTRY
__attribute__((visibility("default"))) void* GetProcessTaskPtr() {
#ifdef QEL_TEST_TASK_NONE
  return nullptr;
#else
  return reinterpret_cast<void*>(&Task);
#endif
}
#endif

}  // extern "C"
