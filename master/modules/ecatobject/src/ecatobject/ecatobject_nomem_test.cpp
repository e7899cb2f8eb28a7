// The framework when the module allocator runs dry: 0x8001 and nothing lost.
#include <gtest/gtest.h>

#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

uint32_t Nothing(void*) { return 0; }

TEST(ObjectNoMemory, EveryAllocationFailureIsReported) {
  EcatObject* object = nullptr;
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatObjectCreate(nullptr, nullptr, &object), 0x8001u);
  EcatTestFailAllocations(1, 1);  // the object, then its map
  EXPECT_EQ(EcatObjectCreate(nullptr, nullptr, &object), 0x8001u);
  EcatTestFailAllocations(0, 0);
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), 0u);

  // Registration allocates the class table, the slot table, its slots and the
  // chain: each failure is 0x8001 and the slot stays unregistered.
  for (uint32_t skip = 0; skip < 4; ++skip) {
    EcatTestFailAllocations(skip, 1);
    const uint32_t id = ECAT_EVENT_ID(5 + skip, 2);
    EXPECT_EQ(EcatObjectRegCallback(object, id), 0x8001u) << skip;
    uint8_t registered = 1;
    EXPECT_EQ(EcatObjectIsCallbackRegistered(object, id, &registered), 0u);
    EXPECT_EQ(registered, 0);
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(EcatObjectRegCallback(object, id), 0u);
  }
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatObjectAttach(object, ECAT_EVENT_ID(5, 2), EcatObjectCallbackOf(&Nothing), nullptr, 1), 0x8001u);
  uint8_t empty = 0;
  EXPECT_EQ(EcatObjectIsCallbackEmpty(object, ECAT_EVENT_ID(5, 2), &empty), 0u);
  EXPECT_EQ(empty, 1);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(EcatObjectDestroy(object), 0u);
}

}  // namespace
