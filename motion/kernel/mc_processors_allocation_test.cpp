// Allocation of the processor sets and processors: every failed allocation
// of a set or of a processor (its generators' included) gives null and holds
// nothing; dispatch, set-ups and steps of every kind allocate nothing.
#include <gtest/gtest.h>

#include <numbers>

#include "host_os/qel_osal.h"
#include "kernel/mc_processors.h"
#include "kernel/mc_transition_circ.h"
#include "kernel/mc_transition_lin.h"
#include "kernel/mc_transition_sync.h"
#include "kernel/mc_transition_vel.h"
#include "kernel/mc_transition_fallback.h"
#include "qel_test_support/counting_allocator.h"
#include "transition_test_support.h"

namespace {

using namespace transition_test;

TEST(ProcessorSetAllocation, EveryFailedAllocationGivesNullAndHoldsNothing) {
  const std::int64_t live = QelOsalTestLiveAllocations();
  // The set's own block comes from the host allocator, so its failure is provoked there, apart
  // from the loop below.
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(AxoCmdProcessorAuxilaryCreate(kCycle), nullptr) << "the set's block";
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);

  // Fail each allocation of a creation in turn until one needs no failure.
  std::size_t skip = 0;
  // The loop ends at the first creation that succeeds; the bound of 1000 keeps it finite if none
  // does, and the last check tells the two cases apart.
  for (; skip < 1000; ++skip) {
    qel_test::FailAllocationAfter(skip);
    AxoProcessorImpl* set = AxoCmdProcessorAuxilaryCreate(kCycle);
    const bool failed = set == nullptr;
    // Failing is switched off before the checks, which may allocate themselves.
    qel_test::StopFailingAllocations();
    // A complete set counts as one live host allocation, its block. A failed creation must bring
    // the count back to where it began.
    EXPECT_EQ(QelOsalTestLiveAllocations(), failed ? live : live + 1) << "allocation " << skip;
    AxoCmdProcessorCommonRelease(set);
    if (!failed) break;
  }
  EXPECT_GT(skip, 2u) << "the processor and its generator records are allocated";
  EXPECT_LT(skip, 1000u);
}

// The generators allocate with throwing operator new: a failure there must
// come back as 258 through the C creation, never as an exception.
template <typename P>
void ExpectEveryCreationFailureReported(const char* text, AXO_Result (*create)(P**, double), void (*release)(P*)) {
  std::size_t skip = 0;
  for (; skip < 1000; ++skip) {
    // The sentinel is never dereferenced. It shows that a failed creation writes null instead of
    // leaving the result field untouched.
    auto* sentinel = reinterpret_cast<P*>(0x10);
    P* out = sentinel;
    qel_test::FailAllocationAfter(skip);
    // If create throws, code keeps this value and the comparison below fails as well.
    AXO_Result code = AXO_E_UNEXPECTED;
    EXPECT_NO_THROW(code = create(&out, kCycle)) << text << ", allocation " << skip;
    qel_test::StopFailingAllocations();
    if (code == AXO_OK) {
      EXPECT_NE(out, nullptr) << text;
      release(out);
      break;
    }
    EXPECT_EQ(code, AXO_E_NO_MEMORY) << text << ", allocation " << skip;
    EXPECT_EQ(out, nullptr) << text << ", allocation " << skip;
  }
  EXPECT_GT(skip, 2u) << text << ": the processor and its generator records are allocated";
  EXPECT_LT(skip, 1000u) << text;
}

TEST(ProcessorSetAllocation, EveryProcessorCreationOutOfMemory) {
  ExpectEveryCreationFailureReported("fall-back", AxoTransitionFallBackCreate, AxoTransitionFallBackRelease);
  ExpectEveryCreationFailureReported("linear", AxoTransitionLinCreate, AxoTransitionLinRelease);
  ExpectEveryCreationFailureReported("velocity", AxoTransitionVelCreate, AxoTransitionVelRelease);
  ExpectEveryCreationFailureReported("synchronised", AxoTransitionSyncCreate, AxoTransitionSyncRelease);
  ExpectEveryCreationFailureReported("circular", AxoTransitionCircCreate, AxoTransitionCircRelease);
  ExpectEveryCreationFailureReported("mirrored circular", AxoTransitionCircMirrorCreate,
                                     AxoTransitionCircMirrorRelease);
}

TEST(ProcessorSetAllocation, DispatchSetUpsAndStepsAllocateNothing) {
  AxoTrajectoryProcessor pair{AxoCmdProcessorAuxilaryCreate(kCycle), AxoCmdProcessorAuxilaryCreate(kCycle)};
  ASSERT_NE(pair.current, nullptr);
  ASSERT_NE(pair.standby, nullptr);
  // The point (0.5 * s, 0.5 * s, 0), about (0.354, 0.354, 0), is 0.5 from the origin, so it lies
  // on the quarter circle from (0.5, 0, 0) to (0, 0.5, 0).
  const double s = std::numbers::sqrt2 / 2.0;
  // A round trip through every processor kind, from (0, 0.5, 0) back there.
  AxoCommandTransitionData moves[7] = {
      LineTo({0.5, 0.0, 0.0}),
      LineTo({0.5, 0.5, 0.0}, {1.0, 4.0, 40.0}, {0.0, 1.2, 0.0}),  // with a tail
      LineTo({0.0, 0.0, 0.0}),
      ArcTo({0.5 * s, 0.5 * s, 0.0}, {0.0, 0.5, 0.0}),
      LineTo({0.0, 0.0, 0.0}),
      LineTo({0.5, 0.0, 0.0}),
      ArcTo({0.5 * s, 0.5 * s, 0.0}, {0.0, 0.5, 0.0}),
  };
  moves[2].mirrored = 1;  // the fall-back
  moves[3].mirrored = 1;
  // For this kind the line's target position is ignored. The move ends at 0.3 along x wherever
  // that speed is reached, and the synchronised move after it leads back to a known point for the
  // last arc.
  moves[4].ext.movementType = AXOM_MOVEMENT_VELOCITY;
  moves[4].endVelocity = {0.3, 0.0, 0.0};
  moves[5].ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
  // For a synchronised move the mode word is the number of arrival cycles.
  moves[5].ext.mode = 1500;

  AXO_StateOfMotion3d state = At({0.0, 0.5, 0.0});
  bool used[6] = {};  // velocity, linear, circular, mirrored, fall-back, synchronised
  // Counting starts after the sets and moves are built, so creation is left out.
  const std::size_t before = qel_test::AllocationCount();
  std::size_t cycles = 0;
  // The cycle count is tested between rounds only, so a round that has begun runs all seven moves.
  for (std::uint64_t round = 0; cycles < 10000 && round < 100; ++round) {
    for (AxoCommandTransitionData& t : moves) {
      // Round and index make each identity distinct, and 0x100 keeps it from being 0, so no
      // dispatch is a resume. Round 2, move 3 gives 0x200000103.
      t.identity = (round << 32) | static_cast<std::uint64_t>(&t - moves) | 0x100;
      ASSERT_EQ(AxoApplyTransition(&state, &t, &pair), AXO_OK) << round << " " << (&t - moves);
      AxoTransitionInterface* p = AxoCmdProcessorGetActive(pair.current);
      const AxoProcessorImpl& set = *pair.current;
      const void* kinds[6] = {set.velocity, set.linear, set.circular, set.circularMirror, set.fallBack,
                              set.synchronised};
      // Comparing addresses works because a processor begins with its interface. The flags gather
      // over both sets, as the pair swaps at each dispatch.
      for (int k = 0; k < 6; ++k) used[k] = used[k] || kinds[k] == p;
      while (p->size_(p) != 0 && cycles < 1000000) {
        // The state is copied before the pop, which may overwrite it. The last one copied is where
        // the next move starts.
        state = *p->front_(p);
        p->pop_front_(p);
        ++cycles;
      }
      // A size of 0 also follows a failed fall-back step, so the end of the loop alone does not
      // prove success.
      ASSERT_EQ(AxoCmdProcessorLastError(pair.current), AXO_OK);
    }
  }
  EXPECT_GE(cycles, 10000u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(used[k]) << "processor kind " << k << " ran";
  AxoCmdProcessorCommonRelease(pair.current);
  AxoCmdProcessorCommonRelease(pair.standby);
}

}  // namespace
