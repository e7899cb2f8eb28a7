// The data logger stopped while other threads log: once the stop returned,
// the client frees its buffer and no record is written into it any more.
// A consumer that lags: the master writes over records it is copying, and
// the consumer, following the hand-over of the stamp, never takes one torn.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

// A master of its own, for its send scheduler's data logger.
class DataLoggerConcurrency : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(master, nullptr); }
  void TearDown() override { EcatMasterDestroy(master); }
  EcatMaster* master = EcatMasterCreate(nullptr);
  EcatSendScheduler* s = master != nullptr ? master->scheduler : nullptr;
};

TEST_F(DataLoggerConcurrency, StopWaitsForRecordsInFlightSoTheBufferCanBeFreed) {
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
}

// Frame k: its length and every byte follow from k, so a record that mixes
// two frames shows.
uint16_t FrameLength(uint64_t k) { return static_cast<uint16_t>(60 + k * 7 % 1400); }

// The consumer's side of the hand-over: the stamp, the record's bytes as
// atomics, the stamp again; the slot handed back only if still that record.
bool TakeWhole(uint8_t* slot, std::vector<uint8_t>* copy, uint64_t* stamp) {
  auto* word = reinterpret_cast<uint64_t*>(slot);
  *stamp = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  if (*stamp == 0) return false;
  copy->resize(ECAT_DATA_LOGGER_RECORD_SIZE - 8);
  for (std::size_t i = 0; i < copy->size(); ++i) (*copy)[i] = __atomic_load_n(slot + 8 + i, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != *stamp) return false;
  uint64_t expected = *stamp;
  __atomic_compare_exchange_n(word, &expected, uint64_t{0}, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
  return true;
}

TEST_F(DataLoggerConcurrency, ALaggingConsumerNeverTakesATornRecord) {
  // Four records: the writer laps the consumer all the time.
  constexpr uint32_t kRecords = 4;
  constexpr uint64_t kFrames = 20000;
  std::unique_ptr<uint64_t[]> words(new uint64_t[kRecords * ECAT_DATA_LOGGER_RECORD_SIZE / 8]());
  auto* buffer = reinterpret_cast<uint8_t*>(words.get());
  ASSERT_EQ(EcatSendSchedulerStartDataLogging(s, buffer, kRecords * ECAT_DATA_LOGGER_RECORD_SIZE, 0), 0u);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> refused{0};
  std::thread writer([&] {
    std::vector<uint8_t> frame;
    for (uint64_t k = 1; k <= kFrames; ++k) {
      frame.assign(FrameLength(k), static_cast<uint8_t>(k));
      if (EcatSendSchedulerDataLogging(s, frame.data(), FrameLength(k), static_cast<uint16_t>(k), 1) != 0)
        refused.fetch_add(1, std::memory_order_relaxed);
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t taken = 0, torn = 0;
  std::string first;
  std::vector<uint8_t> copy;
  uint64_t stamp = 0;
  for (uint32_t at = 0; !done.load(std::memory_order_acquire); at = (at + 1) % kRecords) {
    if (!TakeWhole(buffer + at * ECAT_DATA_LOGGER_RECORD_SIZE, &copy, &stamp)) continue;
    ++taken;
    // The record's frame number is its adapter word; its length and bytes
    // must be that frame's.
    const uint32_t length = copy[0] | copy[1] << 8;
    bool whole = length >= 4 && length - 4 <= ECAT_DATA_LOGGER_MAX_FRAME;
    const uint32_t n = whole ? length - 4 : 0;
    const uint32_t k = copy[2 + n + 2] | copy[2 + n + 3] << 8;
    whole = whole && n == FrameLength(k) && copy[2 + n + 1] == ECAT_DATA_LOGGER_SENT;
    for (uint32_t i = 0; whole && i < n; ++i) whole = copy[2 + i] == static_cast<uint8_t>(k);
    if (!whole && torn++ == 0) first = "length " + std::to_string(length) + ", frame " + std::to_string(k);
  }
  writer.join();
  EXPECT_EQ(torn, 0u) << "of " << taken << " records taken; the first: " << first;
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(EcatSendSchedulerStopDataLogging(s), 0u);
}

}  // namespace
