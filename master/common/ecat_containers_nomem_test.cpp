// The containers on an allocator that fails on demand: a failed growth or
// insert leaves every container usable and unchanged.
#include <gtest/gtest.h>

#include "common/ecat_containers.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

TEST(ContainersWithoutMemory, FailedPoolGrowthLeavesPoolUsable) {
  EcatMemoryPool* pool = nullptr;
  ASSERT_EQ(EcatMemoryPoolCreate(&pool), 0u);
  // Two units a chunk, so the next two gets fill the first chunk and a third has to grow the pool.
  ASSERT_EQ(EcatMemoryPoolSetAllocationStep(pool, 2), 0u);
  void* units[3] = {};
  ASSERT_EQ(EcatMemoryPoolGetUnit(pool, &units[0]), 0u);
  ASSERT_EQ(EcatMemoryPoolGetUnit(pool, &units[1]), 0u);
  // A growth takes three blocks (chunk, chunk table, unit table): fail each.
  for (uint32_t skip = 0; skip < 3; ++skip) {
    // Lets skip allocations through and fails the one after. With skip 2 the growth already holds
    // two blocks when the third is refused, and the pool must still end with 2 units in 1 chunk.
    EcatTestFailAllocations(skip, 1);
    void* unit = nullptr;
    EXPECT_EQ(EcatMemoryPoolGetUnit(pool, &unit), 0x8001u) << skip;
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(pool->unitCount, 2u);
    EXPECT_EQ(pool->chunkCount, 1u);
  }
  // A failure count of zero disarms the allocator, so the same get can now succeed.
  EcatTestFailAllocations(0, 0);
  ASSERT_EQ(EcatMemoryPoolGetUnit(pool, &units[2]), 0u);
  EXPECT_EQ(pool->chunkCount, 2u);
  // units[0] lies in the first chunk and units[2] in the second, so the pool must recognise
  // addresses from both after the failed growths.
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, units[0]), 0u);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, units[2]), 0u);
  EcatMemoryPoolDestroy(pool);
}

TEST(ContainersWithoutMemory, CreatesReportNoMemory) {
  // Failing the second allocation checks that a half-built object is not handed out. The failure
  // is armed again before each create because the one before used it up.
  for (uint32_t skip = 0; skip < 2; ++skip) {
    EcatTestFailAllocations(skip, 1);
    EcatList* list = nullptr;
    EXPECT_EQ(EcatListCreate(&list), 0x8001u);
    EXPECT_EQ(list, nullptr);
    EcatTestFailAllocations(skip, 1);
    EcatMap* map = nullptr;
    EXPECT_EQ(EcatMapCreate(&map), 0x8001u);
    EcatTestFailAllocations(skip, 1);
    EXPECT_EQ(EcatNotifierCreate(), nullptr);
  }
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatLinkedListCreate(), nullptr);
}

TEST(ContainersWithoutMemory, FailedInsertKeepsContents) {
  EcatMap* map = nullptr;
  ASSERT_EQ(EcatMapCreate(&map), 0u);
  int old = 0, fresh = 0;
  for (uintptr_t k = 0; k < 10; ++k) ASSERT_EQ(EcatMapInsert(map, k, &old), 0u);  // one full chunk
  EcatTestFailAllocations(0, 1);
  // The new unit is taken before the old item is given up, so a refusal leaves key 4 mapped to
  // old.
  EXPECT_EQ(EcatMapInsert(map, 4, &fresh), 0x8001u);  // replacing needs a unit of the next chunk
  EcatMapItem* item = nullptr;
  ASSERT_EQ(EcatMapFind(map, 4, &item), 0u);
  EXPECT_EQ(item->data, &old);
  uint32_t count = 0;
  EcatMapGetSize(map, &count);
  EXPECT_EQ(count, 10u);
  EcatMapDestroy(map);

  EcatNotifier* notifier = EcatNotifierCreate();
  ASSERT_NE(notifier, nullptr);
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatNotifierAdd(notifier, [](void*) -> uint32_t { return 0; }, nullptr, 1), 0x8001u);
  EcatTestFailAllocations(1, 1);  // the entry, then its node
  EXPECT_EQ(EcatNotifierAdd(notifier, [](void*) -> uint32_t { return 0; }, nullptr, 1), 0x8001u);
  EXPECT_EQ(EcatLinkedListIsEmpty(notifier->list), 1);
  EcatNotifierFree(notifier);
}

}  // namespace
