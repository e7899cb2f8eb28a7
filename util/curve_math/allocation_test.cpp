// The allocation operators of libcurve_math, in an executable that links it
// ahead of the C++ runtime.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "curve_math/multi_function.h"
#include "curve_math/polynom.h"
#include "host_os/qel_osal.h"
#include "qel_test_support/host_alloc_counter.h"

namespace qel::math {
namespace {

using qel_test::HostAllocCount;
using qel_test::HostFreeCount;

// Lets the pointer escape, so the compiler cannot drop a new/delete pair.
template <class T>
T* Keep(T* p) {
  // The empty asm claims to read the pointer and to touch memory, so the compiler must assume the
  // block is used.
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

// The library's own operators, looked up in libcurve_math itself. This works
// whichever operator new the process binds to (the sanitizer runtime's own
// operators come first in symbol lookup under AddressSanitizer).
struct LibraryOperators {
  // With glibc a null handle makes dlsym search the whole process instead of one library, so the
  // pointers looked up here mean nothing until the test has checked that handle is not null.
  LibraryOperators() {
    // RTLD_NOLOAD hands back the copy already in the process and gives null rather than loading a
    // second one.
    handle = dlopen("libcurve_math.so", RTLD_NOW | RTLD_NOLOAD);
    // std::size_t is mangled as m (unsigned long) on 64-bit targets and as j (unsigned int) on
    // 32-bit ARM, hence the two spellings of each name that carries a size.
    const bool wide = sizeof(std::size_t) == 8;
    op_new = reinterpret_cast<void* (*)(std::size_t)>(dlsym(handle, wide ? "_Znwm" : "_Znwj"));
    op_new_array = reinterpret_cast<void* (*)(std::size_t)>(dlsym(handle, wide ? "_Znam" : "_Znaj"));
    op_new_nothrow = reinterpret_cast<void* (*)(std::size_t, const std::nothrow_t&)>(
        dlsym(handle, wide ? "_ZnwmRKSt9nothrow_t" : "_ZnwjRKSt9nothrow_t"));
    op_delete = reinterpret_cast<void (*)(void*)>(dlsym(handle, "_ZdlPv"));
    op_delete_array = reinterpret_cast<void (*)(void*)>(dlsym(handle, "_ZdaPv"));
    op_delete_sized = reinterpret_cast<void (*)(void*, std::size_t)>(dlsym(handle, wide ? "_ZdlPvm" : "_ZdlPvj"));
  }
  ~LibraryOperators() {
    // Even with RTLD_NOLOAD a successful dlopen adds a reference, which is given back here.
    if (handle != nullptr) dlclose(handle);
  }
  void* handle;
  void* (*op_new)(std::size_t);
  void* (*op_new_array)(std::size_t);
  void* (*op_new_nothrow)(std::size_t, const std::nothrow_t&);
  void (*op_delete)(void*);
  void (*op_delete_array)(void*);
  void (*op_delete_sized)(void*, std::size_t);
};

TEST(LibraryOperators, ForwardToTheHostAllocatorAndReportFailure) {
  LibraryOperators ops;
  ASSERT_NE(ops.handle, nullptr);
  ASSERT_NE(ops.op_new, nullptr);
  ASSERT_NE(ops.op_new_array, nullptr);
  ASSERT_NE(ops.op_new_nothrow, nullptr);
  ASSERT_NE(ops.op_delete, nullptr);
  ASSERT_NE(ops.op_delete_array, nullptr);
  ASSERT_NE(ops.op_delete_sized, nullptr);

  // The counters run for the whole process, so the checks compare with a starting value rather
  // than with zero.
  const std::size_t a0 = HostAllocCount();
  const std::size_t f0 = HostFreeCount();
  void* p = ops.op_new(24);
  void* q = ops.op_new_array(0);  // zero bytes still give a block
  void* r = ops.op_new_nothrow(8, std::nothrow);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(p, q);
  EXPECT_EQ(HostAllocCount(), a0 + 3);
  ops.op_delete(p);
  ops.op_delete_array(q);
  ops.op_delete_sized(r, 8);
  ops.op_delete(nullptr);
  // Four deletes but three releases: the null pointer must not reach the host allocator.
  EXPECT_EQ(HostFreeCount(), f0 + 3);

  // One failure is armed directly before each call, so that no other allocation can use it up.
  QelOsalTestFailNextAllocations(1);
  EXPECT_THROW(ops.op_new(16), std::bad_alloc);
  QelOsalTestFailNextAllocations(1);
  EXPECT_THROW(ops.op_new_array(16), std::bad_alloc);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(ops.op_new_nothrow(16, std::nothrow), nullptr);
  // A failed allocation leaves no block behind, so the number of releases stays where it was.
  EXPECT_EQ(HostFreeCount(), f0 + 3);
}

// The operators the program itself binds to. AddressSanitizer's runtime
// brings its own operator new/delete, found ahead of every library, so there
// the program's allocations cannot reach libcurve_math (the test above still
// checks the library's operators).
class ProcessOperators : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running. Otherwise any failure
  // still armed by an earlier test is cleared first.
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer runtime replaces operator new/delete in this build";
#endif
    QelOsalTestFailNextAllocations(0);
  }
  void TearDown() override { QelOsalTestFailNextAllocations(0); }
};

TEST_F(ProcessOperators, NewDeleteAndContainersReachTheHostAllocator) {
  std::size_t a0 = HostAllocCount();
  std::size_t f0 = HostFreeCount();
  int* one = Keep(new int(5));
  int* many = Keep(new int[16]);
  int* none = Keep(new (std::nothrow) int[0]);
  // The zero-length array counts as well, since it must get a block of its own.
  EXPECT_EQ(HostAllocCount(), a0 + 3);
  delete one;
  delete[] many;
  delete[] none;
  EXPECT_EQ(HostFreeCount(), f0 + 3);

  a0 = HostAllocCount();
  f0 = HostFreeCount();
  {
    std::vector<double> v(1000);
    auto s = std::make_unique<Polynom>(std::vector<double>{1, 2}, 0.0);
    // Only a lower bound, because the number of blocks Polynom takes for itself is not fixed here.
    EXPECT_GE(HostAllocCount(), a0 + 3);  // vector buffer, the polynomial, the temporary list
  }
  // The inner scope has ended, so every block taken in it must be back, however many there were.
  EXPECT_EQ(HostAllocCount() - a0, HostFreeCount() - f0);

  // Sized delete and a null pointer.
  f0 = HostFreeCount();
  ::operator delete(Keep(::operator new(32)), 32);
  ::operator delete(nullptr);
  EXPECT_EQ(HostFreeCount(), f0 + 1);
}

// An alignment of 256 is beyond what plain new promises, so the compiler picks the align_val_t
// operators, which the library does not define. Both counters must therefore stand still.
TEST_F(ProcessOperators, OverAlignedAllocationsStayWithTheRuntime) {
  struct alignas(256) Wide {
    char bytes[256];
  };
  const std::size_t a0 = HostAllocCount();
  const std::size_t f0 = HostFreeCount();
  auto* w = Keep(new Wide);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 256, 0u);
  delete w;
  EXPECT_EQ(HostAllocCount(), a0);
  EXPECT_EQ(HostFreeCount(), f0);
}

TEST_F(ProcessOperators, InjectedFailuresThrowOrGiveNull) {
  QelOsalTestFailNextAllocations(1);
  // Should the armed failure not strike, the delete releases the block and the test fails without
  // a leak.
  EXPECT_THROW(delete Keep(new int), std::bad_alloc);
  QelOsalTestFailNextAllocations(1);
  EXPECT_THROW(delete[] Keep(new int[4]), std::bad_alloc);
  QelOsalTestFailNextAllocations(1);
  int* one = Keep(new (std::nothrow) int);
  QelOsalTestFailNextAllocations(1);
  int* many = Keep(new (std::nothrow) int[4]);
  EXPECT_EQ(one, nullptr);
  EXPECT_EQ(many, nullptr);
}

TEST_F(ProcessOperators, LibraryReportsAllocationFailures) {
  const double c[3] = {1, 2, 3};
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(Polynom::create(c, 3, 0).error(), MathUtilResult::AllocationFailed);
  // This construction also shows that create used up the armed failure: a leftover one would make
  // it throw.
  const Polynom p(c, 3, 0);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(p.clone().error(), MathUtilResult::AllocationFailed);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(p.derivative().error(), MathUtilResult::AllocationFailed);
  // The polynomial has real roots within [-10, 10], so the search has something to return.
  const Polynom with_roots(std::vector<double>{-4, 0, 1}, 0);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(with_roots.roots(-10, 10).error(), MathUtilResult::AllocationFailed);

  const std::vector<double> xs{0, 1, 2};
  const std::vector<double> ys{0, 1, 0};
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(MultiFunction::create(xs, ys).error(), MathUtilResult::AllocationFailed);

  MultiFunction f(xs, ys);
  QelOsalTestFailNextAllocations(1);
  // A failed append must leave the function as it was: three points still give two pieces and
  // three breakpoints.
  EXPECT_EQ(f.append(2, 0, 3, 5), MathUtilResult::AllocationFailed);  // the clone
  EXPECT_EQ(f.pieces().size(), 2u);
  EXPECT_EQ(f.breakpoints().size(), 3u);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(f.clone().error(), MathUtilResult::AllocationFailed);
  // Halfway between (1, 1) and (2, 0) the linear piece gives 0.5, so the values survived the
  // failures too.
  EXPECT_DOUBLE_EQ(*f.val(1.5), 0.5);
}

}  // namespace
}  // namespace qel::math
