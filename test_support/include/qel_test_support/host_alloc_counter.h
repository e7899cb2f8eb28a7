// Test support: counts the calls that reach the host OS allocator. The
// executable that links alloc_counter.cpp defines QelOsalMemAlloc and
// QelOsalMemFree itself; symbol lookup finds the executable first, so every
// call from libcurve_math lands here and is passed on to libhost_os.
#pragma once

#include <cstddef>

namespace qel::math::test {

std::size_t AllocCount();
std::size_t FreeCount();

}  // namespace qel::math::test
