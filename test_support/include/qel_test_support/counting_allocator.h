// Test helper: counts the calls of the global operator new (and new[], and
// their non-throwing forms) and fails one of them on request. A test program
// gets the counting operators by linking the object library
// qel_test_counting_allocator; this header reads the count and arms the
// failure.
//
// The curve library's tests count elsewhere (host_alloc_counter.h): its own
// operators forward to the host allocator, so they count what reaches that.
#ifndef QEL_TEST_SUPPORT_COUNTING_ALLOCATOR_H
#define QEL_TEST_SUPPORT_COUNTING_ALLOCATOR_H

#include <cstddef>

namespace qel_test {

// Allocations through operator new since the program started; compare two
// readings around the code under test.
std::size_t AllocationCount();
// The same, by the calling thread only.
std::size_t ThreadAllocationCount();

// The next `skip` allocations succeed and the one after them fails (throws
// std::bad_alloc, or gives null in the non-throwing form); once.
void FailAllocationAfter(std::size_t skip);
// Disarms a failure that has not happened yet.
void StopFailingAllocations();

}  // namespace qel_test

#endif
