// The cycle callbacks and the timing functions run in the motion cycle: none
// may touch the heap, neither through operator new nor through the host's
// allocator.
#include <gtest/gtest.h>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_env.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_timing.h"
#include "qel_test_support/counting_allocator.h"

namespace {

// Checks that motion cycles and timing calls leave two allocation counters unchanged, once with an
// empty environment and once with both lists filled to capacity. Setup, filling the lists and one
// first cycle come before the counters are read, so what those allocate is not counted. Then 10000
// cycles run, and every hundredth one also calls the timing functions, 100 rounds in total. Only
// one environment can exist at a time, so each pass releases its own before the next begins.
TEST(EnvAllocation, TenThousandCyclesAllocateNothing) {
  struct Case {
    const char* text;
    unsigned axes, groups;
  };
  const Case cases[] = {{"empty environment", 0, 0}, {"full lists", AXO_ENV_AXES_CAPACITY, AXO_ENV_GROUPS_CAPACITY}};
  static AxoAxesGroup groups[AXO_ENV_GROUPS_CAPACITY]{};
  static AxoAxis axes[AXO_ENV_AXES_CAPACITY]{};
  for (const Case& c : cases) {
    AxoEnvEntity* env = nullptr;
    ASSERT_EQ(AXO_EnvCreate(&env, 0, 4, 2, 0, 0, 0.001), AXO_ENV_OK) << c.text;
    for (unsigned i = 0; i < c.axes; ++i) ASSERT_EQ(AxoEnvAcceptAxis(env, &axes[i]), 0u);
    for (unsigned i = 0; i < c.groups; ++i) {
      ASSERT_EQ(AxoEnvAcceptGroup(env, &groups[i]), 0u);
    }
    QelCycleProcEntity* const entity = AXO_EnvToCycleProc(env);
    ASSERT_EQ(QelCycleProcStep(entity, 1), QEL_CYCLE_PROC_OK);

    const std::size_t before = qel_test::AllocationCount();
    QelOsalTestMarkAllocations();
    AXO_TimingStat s;
    AXO_TimingCycleInfo p, q;
    tagAxoTimingServiceInfo info;
    for (int i = 0; i < 10000; ++i) {
      ASSERT_EQ(QelCycleProcStep(entity, 1), QEL_CYCLE_PROC_OK);
      if (i % 100 == 0) {
        AXO_TimingSyncObjectMarkProcessingTrajectory();
        AXO_TimingEnoughTimeToProcess(1000.0);
        AXO_TimingGetStatistics(&s);
        AXO_TimingGetCycleInfo(&p, &q);
        AXO_TimingGetServiceInfo(&info);
        AXO_TimingResetStatistics();
      }
    }
    // Both counters are compared before the release, so nothing that the release does can affect
    // the result.
    EXPECT_EQ(qel_test::AllocationCount(), before) << c.text;
    EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u) << c.text;
    AXO_EnvRelease(env);
  }
}

}  // namespace
