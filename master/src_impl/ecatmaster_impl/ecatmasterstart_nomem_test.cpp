// The per-cycle path of cyclic operation allocates nothing: application-
// driven cycles of prepared frames and of frames assembled per cycle, with
// their events, post-read step, notifier, task and watchdog check.
#include <gtest/gtest.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

using ecat_start_test::RunBench;

uint32_t Notified(void*) { return 0; }
uint32_t Task(void*, uint8_t*, uint8_t*) { return 0; }

TEST(MasterCycleNoMemory, TenThousandCyclesAllocateNothing) {
  struct Case {
    const char* text;
    bool assembled;  // a shift factor keeps the frames from being prepared
  };
  const Case cases[] = {{"prepared", false}, {"assembled", true}};
  for (const Case& c : cases) {
    RunBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    if (c.assembled) master->frames[1]->flags |= DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR;
    bench.Record(false);
    ASSERT_EQ(EcatMasterSetExternalCycleTime(master, 0, 1000000u), 0u) << c.text;
    ASSERT_EQ(EcatMasterStart(master, 0, 1000), 0u) << c.text;
    ASSERT_EQ(EcatMasterCycleStartNotifierAdd(master, &Notified, nullptr, 1), 0u) << c.text;
    ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &Task, nullptr), 0u) << c.text;
    ASSERT_EQ(EcatMasterEnableWatchdog(master, 1, 1000000), 0u) << c.text;
    // The first cycles prepare and measure.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text;
    ASSERT_EQ(master->scheduler->preparedReady, c.assembled ? 0u : 1u) << c.text;
    const uint64_t before = EcatTestAllocationCount();
    for (int i = 0; i < 5000; ++i) EcatMasterUpdate(master);
    EXPECT_EQ(EcatTestAllocationCount(), before) << c.text;
    EcatMasterCycleStartNotifierRemove(master, &Notified, nullptr);
  }
}

}  // namespace
