// The data logger stopped while other threads log: once the stop returned,
// the client frees its buffer and no record is written into it any more.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

TEST(DataLoggerConcurrency, StopWaitsForRecordsInFlightSoTheBufferCanBeFreed) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EcatSendScheduler* s = master->scheduler;
  constexpr uint32_t kRecords = 1024;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> written{0};
  // Records a round may still start: fewer than the buffer holds, so that
  // the writers (no consumer here) never lap each other.
  std::atomic<int32_t> budget{0};
  auto writer = [&] {
    std::vector<uint8_t> frame(ECAT_DATA_LOGGER_MAX_FRAME, 0x5A);
    while (!done.load(std::memory_order_acquire)) {
      if (budget.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
        std::this_thread::yield();
        continue;
      }
      if (EcatSendSchedulerDataLogging(s, frame.data(), static_cast<uint16_t>(frame.size()), 0, 1) == 0)
        written.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread a(writer), b(writer);
  for (int round = 0; round < kRounds; ++round) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRecords * ECAT_DATA_LOGGER_RECORD_SIZE]);
    ASSERT_EQ(EcatSendSchedulerStartDataLogging(s, buffer.get(), kRecords * ECAT_DATA_LOGGER_RECORD_SIZE, 0), 0u);
    const uint32_t before = written.load(std::memory_order_relaxed);
    budget.store(kRecords / 2, std::memory_order_release);  // far more than a round writes
    while (written.load(std::memory_order_relaxed) < before + 8) std::this_thread::yield();
    ASSERT_EQ(EcatSendSchedulerStopDataLogging(s), 0u);
    budget.store(0, std::memory_order_release);
    buffer.reset();  // a record still being filled would write here now
  }
  done.store(true, std::memory_order_release);
  a.join();
  b.join();
  EcatMasterDestroy(master);
}

}  // namespace
