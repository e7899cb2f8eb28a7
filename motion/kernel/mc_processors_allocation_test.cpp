// Allocation of the processor sets: every failed allocation of a set gives
// null and holds nothing; dispatch, set-ups and steps allocate nothing; the
// kinds not built yet send their transitions to the fall-back.
#include <gtest/gtest.h>

#include <numbers>

#include "host_os/qel_osal.h"
#include "kernel/mc_processors.h"
#include "kernel/mc_transition_fallback.h"
#include "qel_test_support/counting_allocator.h"
#include "transition_test_support.h"

namespace {

using namespace transition_test;

TEST(ProcessorSetAllocation, EveryFailedAllocationGivesNullAndHoldsNothing) {
  const std::int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(AxoCmdProcessorAuxilaryCreate(kCycle), nullptr) << "the set's block";
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);

  // Fail each allocation of a creation in turn until one needs no failure.
  std::size_t skip = 0;
  for (; skip < 1000; ++skip) {
    qel_test::FailAllocationAfter(skip);
    AxoProcessorImpl* set = AxoCmdProcessorAuxilaryCreate(kCycle);
    const bool failed = set == nullptr;
    qel_test::StopFailingAllocations();
    EXPECT_EQ(QelOsalTestLiveAllocations(), failed ? live : live + 1) << "allocation " << skip;
    AxoCmdProcessorCommonRelease(set);
    if (!failed) break;
  }
  EXPECT_GT(skip, 2u) << "the processor and its generator records are allocated";
  EXPECT_LT(skip, 1000u);
}

TEST(ProcessorSetAllocation, FallBackCreationOutOfMemory) {
  for (std::size_t skip : {0u, 1u, 5u}) {
    auto* sentinel = reinterpret_cast<AxoTransitionFallBack*>(0x10);
    AxoTransitionFallBack* out = sentinel;
    qel_test::FailAllocationAfter(skip);
    EXPECT_EQ(AxoTransitionFallBackCreate(&out, kCycle), AXO_E_NO_MEMORY) << "allocation " << skip;
    qel_test::StopFailingAllocations();
    EXPECT_EQ(out, nullptr) << "allocation " << skip;
  }
}

TEST(ProcessorSetAllocation, KindsNotBuiltYetGoToTheFallBack) {
  AxoTrajectoryProcessor pair{AxoCmdProcessorAuxilaryCreate(kCycle), AxoCmdProcessorAuxilaryCreate(kCycle)};
  ASSERT_NE(pair.current, nullptr);
  ASSERT_NE(pair.standby, nullptr);
  const AXO_StateOfMotion3d here = At({1.0, 0.0, 0.0});
  AxoCommandTransitionData t = LineTo({0.0, 1.0, 0.0});
  for (std::uint32_t type : {1u, 2u, 4u}) {
    t.identity += 1;
    t.ext.movementType = type;
    t.auxPoint = {std::numbers::sqrt2 / 2.0, std::numbers::sqrt2 / 2.0, 0.0};
    EXPECT_EQ(AxoApplyTransition(&here, &t, &pair), AXO_OK) << type;
    EXPECT_EQ(AxoCmdProcessorGetActive(pair.current), &pair.current->fallBack->entries) << type;
  }
  t.identity += 1;
  t.ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
  EXPECT_EQ(AxoApplyTransition(&here, &t, &pair), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCmdProcessorGetActive(pair.current), nullptr) << "the synchronised processor, not the fall-back";
  AxoCmdProcessorCommonRelease(pair.current);
  AxoCmdProcessorCommonRelease(pair.standby);
}

TEST(ProcessorSetAllocation, DispatchSetUpsAndStepsAllocateNothing) {
  AxoTrajectoryProcessor pair{AxoCmdProcessorAuxilaryCreate(kCycle), AxoCmdProcessorAuxilaryCreate(kCycle)};
  ASSERT_NE(pair.current, nullptr);
  ASSERT_NE(pair.standby, nullptr);
  const double s = std::numbers::sqrt2 / 2.0;
  AxoCommandTransitionData moves[5] = {
      LineTo({0.0, 0.5, 0.0}),
      LineTo({0.5, 0.5, 0.0}, {1.0, 4.0, 40.0}, {1.2, 0.0, 0.0}),  // with an approach
      LineTo({0.0, 0.0, 0.0}),
      ArcTo({0.5 * s, 0.5 * s, 0.0}, {0.0, 0.5, 0.0}),
      LineTo({0.0, 0.0, 0.0}),
  };
  moves[2].mirrored = 1;
  moves[3].mirrored = 1;
  moves[4].ext.movementType = AXOM_MOVEMENT_VELOCITY;
  moves[4].endVelocity = {0.0, 0.0, 0.0};

  AXO_StateOfMotion3d state = At({0.5, 0.0, 0.0});
  const std::size_t before = qel_test::AllocationCount();
  std::size_t cycles = 0;
  for (std::uint64_t round = 0; cycles < 10000 && round < 100; ++round) {
    for (AxoCommandTransitionData& t : moves) {
      t.identity = (round << 32) | (&t - moves) | 0x100;
      ASSERT_EQ(AxoApplyTransition(&state, &t, &pair), AXO_OK) << round << " " << (&t - moves);
      AxoTransitionInterface* p = AxoCmdProcessorGetActive(pair.current);
      while (p->size_(p) != 0 && cycles < 1000000) {
        state = *p->front_(p);
        p->pop_front_(p);
        ++cycles;
      }
      ASSERT_EQ(AxoCmdProcessorLastError(pair.current), AXO_OK);
    }
  }
  EXPECT_GE(cycles, 10000u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  AxoCmdProcessorCommonRelease(pair.current);
  AxoCmdProcessorCommonRelease(pair.standby);
}

}  // namespace
