// Test support: counts the calls that reach the host OS allocator. The
// executable that links the object library qel_test_host_alloc_counter
// defines QelOsalMemAlloc and QelOsalMemFree itself; symbol lookup finds the
// executable first, so every call from libcurve_math lands here and is passed
// on to libhost_os.
//
// Kept apart from counting_allocator.h on purpose: libcurve_math's global
// operators new/delete forward to the host allocator, so the curve tests
// count the host allocator's calls, not operator new.
#pragma once

#include <cstddef>

namespace qel_test {

std::size_t HostAllocCount();
std::size_t HostFreeCount();

}  // namespace qel_test
