// Test helper: heap allocations of the whole process, to show that a path
// allocates nothing once warmed up. Counts operator new (the counting
// allocator of test_support, linked beside) and, where no sanitizer runtime
// owns them, malloc, calloc and realloc as well.
#ifndef SERVICES_EM2_TESTS_EM2_HEAP_COUNT_H
#define SERVICES_EM2_TESTS_EM2_HEAP_COUNT_H

#include <cstddef>

namespace em2_test {

std::size_t HeapAllocations();

}  // namespace em2_test

#endif
