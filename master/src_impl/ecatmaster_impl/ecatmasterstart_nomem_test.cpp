// The per-cycle path of cyclic operation allocates nothing: application-
// driven cycles of prepared frames and of frames assembled per cycle, with
// their events, post-read step, notifier, task and watchdog check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

using ecat_start_test::RunBench;

uint32_t Notified(void*) { return 0; }
uint32_t Task(void*, uint8_t*, uint8_t*) { return 0; }

TEST(MasterCycleNoMemory, TenThousandCyclesAllocateNothing) {
  struct Case {
    const char* text;
    bool assembled;  // a shift factor keeps the frames from being prepared
    bool logged;     // both loggers on and a slave-to-slave connection
  };
  const Case cases[] = {{"prepared", false, false}, {"assembled", true, false}, {"logged and copied", false, true}};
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
    std::vector<uint8_t> records(64 * ECAT_DATA_LOGGER_RECORD_SIZE);  // more than a cycle writes
    ECAT_FRAME_INFO fetched[16];
    uint32_t cookie = 0;
    if (c.logged) {
      ASSERT_EQ(EcatS2SSetConnection(master, 12 * 8, 16 * 8, 16), 0u);
      ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(master->scheduler, 1, 0, 64, &cookie), 0u);
      ASSERT_EQ(EcatMasterStartDatalogging(master, records.data(), static_cast<uint32_t>(records.size()), 0), 0u);
    }
    // The first cycles prepare and measure.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(EcatMasterUpdate(master), 0u) << c.text;
    ASSERT_EQ(master->scheduler->preparedReady, c.assembled ? 0u : 1u) << c.text;
    // The cycles run on this thread; other threads of the process (the
    // watchdog) are not the cyclic update.
    const uint64_t before = EcatTestThreadAllocationCount();
    uint32_t fetchedCount = 0;
    for (int i = 0; i < 5000; ++i) {
      EcatMasterUpdate(master);
      uint32_t count = 0;
      if (!c.logged) continue;
      if (EcatSendSchedulerGetLastLoggedFrames(master->scheduler, 16, &count, fetched) == 0) fetchedCount += count;
      // A consumer that keeps up with the data logger.
      for (size_t at = 0; at < records.size(); at += ECAT_DATA_LOGGER_RECORD_SIZE) memset(&records[at], 0, 8);
    }
    EXPECT_EQ(EcatTestThreadAllocationCount(), before) << c.text;
    if (c.logged) {
      EXPECT_GT(fetchedCount, 5000u) << "frames were logged";
      EXPECT_EQ(EcatMasterStopDatalogging(master), 0u);
    }
    EcatMasterCycleStartNotifierRemove(master, &Notified, nullptr);
  }
}

}  // namespace
