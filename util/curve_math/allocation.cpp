// Process-wide allocation operators: every plain and array new/delete of a
// program that links libcurve_math ahead of the C++ runtime goes to the host
// OS layer's allocator. The over-aligned forms are left to the runtime, which
// pairs them among themselves.
//
// A library opened with dlopen into a host that already has the C++ runtime
// loaded binds new/delete to the runtime's operators instead: symbol lookup
// finds the runtime first. Allocation and release still pair, since both
// sides resolve to the same operators.
#include <cstddef>
#include <new>

#include "host_os/qel_osal.h"

#define QEL_ALLOC_API __attribute__((visibility("default")))

namespace {

void* allocate_or_throw(std::size_t size) {
  // new(0) must still return a distinct block.
  void* p = QelOsalMemAlloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_or_null(std::size_t size) noexcept { return QelOsalMemAlloc(size != 0 ? size : 1); }

void release(void* p) noexcept {
  if (p != nullptr) QelOsalMemFree(p);
}

}  // namespace

QEL_ALLOC_API void* operator new(std::size_t size) { return allocate_or_throw(size); }
QEL_ALLOC_API void* operator new[](std::size_t size) { return allocate_or_throw(size); }
QEL_ALLOC_API void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
QEL_ALLOC_API void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}

QEL_ALLOC_API void operator delete(void* p) noexcept { release(p); }
QEL_ALLOC_API void operator delete[](void* p) noexcept { release(p); }
QEL_ALLOC_API void operator delete(void* p, std::size_t) noexcept { release(p); }
QEL_ALLOC_API void operator delete[](void* p, std::size_t) noexcept { release(p); }
QEL_ALLOC_API void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
QEL_ALLOC_API void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
