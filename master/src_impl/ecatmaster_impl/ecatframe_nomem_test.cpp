// Frames when memory runs out, and the per-cycle frame work, which must not
// allocate at all.
#include <gtest/gtest.h>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "tests/ecat_cyclic_workload.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

TEST(FrameNoMemory, CreateReportsNoMemoryAtEachAllocation) {
  // Skip 0 makes the first allocation of the create call fail and skip 1 the second, so both
  // failure paths must return 0x8001 and leave the out pointer null.
  for (uint32_t skip = 0; skip < 2; ++skip) {
    EcatFrame* frame = nullptr;
    EcatTestFailAllocations(skip, 1);
    EXPECT_EQ(EcatFrameCreate(ECAT_CONTAINER_OWNS, &frame), 0x8001u) << skip;
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(frame, nullptr) << skip;
  }
}

TEST(FrameNoMemory, RebuildingAndWalkingTheCyclicFrameAllocateNothing) {
  ecat_test::CyclicWorkload work;
  ASSERT_TRUE(work.Ready());
  // Read after the workload is set up, so that only the cycles below count.
  const uint64_t before = EcatTestAllocationCount();
  for (uint32_t cycle = 0; cycle < 100; ++cycle) {
    // Cycles 0 to 62 use indexes 65 to 127, and cycle 63 starts again at 65.
    ASSERT_EQ(work.Build(static_cast<uint8_t>(65 + cycle % 63)), 0u);
    ASSERT_EQ(work.Walk(), 0u);
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
}

}  // namespace
