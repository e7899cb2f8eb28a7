// The timing object as the library is loaded, through its first two cycles.
// A program of its own: nothing may have stamped before.
#include <gtest/gtest.h>

#include <cstring>

#include "host_os/qel_osal.h"
#include "motion_engine/axo_timing.h"

namespace {

// The order of the checks matters: the readers are asked before anything is stamped, then one full
// cycle is stamped, and only the second Begin start closes it and makes its figures visible.
TEST(TimingAtLoad, ReportsNothingThenCountsTheFirstCycleAtTheSecondBegin) {
  AXO_TimingStat s;
  // The fill pattern proves that the zeros below are written by the getter and were not in memory
  // by chance.
  std::memset(&s, 0xA5, sizeof s);
  AXO_TimingGetStatistics(&s);
  for (const AXO_TimingStatEntry& e : s.blocks) {
    EXPECT_EQ(e.maximum, 0.0);
    EXPECT_EQ(e.minimum, 0.0) << "the stored start minimum is not shown";
    EXPECT_EQ(e.mean, 0.0);
    EXPECT_EQ(e.standardDeviation, 0.0);
  }
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), 0u);
  AXO_TimingCycleInfo previous, current;
  AXO_TimingGetCycleInfo(&previous, &current);
  const AXO_TimingCycleInfo zero{};
  EXPECT_EQ(std::memcmp(&previous, &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&current, &zero, sizeof zero), 0);
  EXPECT_TRUE(AXO_TimingEnoughTimeToProcess(0.0));

  // Six stamps for the first cycle and a seventh for the Begin start that closes it. The gaps are
  // 3, 5, 7, 11, 13 and 17, so a mixed-up interval shows.
  const double stamps[] = {500, 503, 508, 515, 526, 539, 556};
  QelOsalTestSetClock(stamps, 7);
  AXO_TimingSyncObjectBeginStart();
  AXO_TimingSyncObjectBeginEnd();
  AXO_TimingSyncObjectCommitStart();
  AXO_TimingSyncObjectCommitEnd();
  AXO_TimingSyncObjectComputeStart();
  AXO_TimingSyncObjectComputeEnd();
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), 0u) << "the first cycle is closed by the second Begin";
  AXO_TimingGetStatistics(&s);
  EXPECT_EQ(s.blocks[AXO_TIMING_PERIOD].maximum, 0.0) << "no period without a second Begin";

  AXO_TimingSyncObjectBeginStart();
  // Takes the local array away from the fake clock before it goes out of scope.
  QelOsalTestSetClock(nullptr, 0);
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), 1u);
  AXO_TimingGetCycleInfo(&previous, &current);
  EXPECT_EQ(previous.cycle, 0u);
  EXPECT_DOUBLE_EQ(previous.beginStart, 500);
  EXPECT_DOUBLE_EQ(previous.beginDuration, 3);
  EXPECT_DOUBLE_EQ(previous.beginToCommit, 5);
  EXPECT_DOUBLE_EQ(previous.commitStart, 508);
  EXPECT_DOUBLE_EQ(previous.commitDuration, 7);
  EXPECT_DOUBLE_EQ(previous.commitToCompute, 11);
  // In a closed cycle this is the Compute end, 526 + 13 = 539.
  EXPECT_DOUBLE_EQ(previous.computeStamp, 539);
  EXPECT_DOUBLE_EQ(previous.computeDuration, 13);
  EXPECT_DOUBLE_EQ(previous.computeToNextBegin, 17);
  // Begin start to Begin start: 556 - 500.
  EXPECT_DOUBLE_EQ(previous.period, 56);
  EXPECT_EQ(current.cycle, 1u);
  AXO_TimingGetStatistics(&s);
  EXPECT_EQ(s.blocks[AXO_TIMING_PERIOD].mean, 56.0);
}

}  // namespace
