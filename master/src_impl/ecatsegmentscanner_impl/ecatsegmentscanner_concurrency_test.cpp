// Two callers share the same slaves while a stand-in RT thread cycles (500 µs) and
// the threaded segment answers on its own thread: one reads SII identities,
// the other writes and reads back RAM and reads another SII range. The
// segment scanner's lock keeps their EEPROM phases apart, so every read
// returns its image's bytes; ThreadSanitizer watches for races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ecat_segment_sim/threaded_driver.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_testbench.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSlaves = 3;
constexpr int kRounds = 8;

Bytes ImageBytes(const std::vector<uint16_t>& words, size_t first, size_t length) {
  Bytes bytes;
  for (size_t b = first; b < first + length; ++b) bytes.push_back(static_cast<uint8_t>(words[b / 2] >> (8 * (b % 2))));
  return bytes;
}

TEST(SegmentScannerThreads, EepromAndRegisterBatchesOfTwoCallersStayApart) {
  auto segment = ecatsim::Segment::Create(ecat_test::IdentifiedSlaves(kSlaves));
  ASSERT_NE(segment, nullptr);
  std::vector<std::vector<uint16_t>> images(kSlaves);
  for (size_t k = 0; k < kSlaves; ++k) ASSERT_EQ(segment->Sii(k, &images[k]), ecatsim::SimStatus::Ok);
  ecatsim::ThreadedDriver driver(*segment, std::chrono::microseconds(20));
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EcatIniParams params{};
  params.busloadReservation = 25000;
  params.eepromReadRetries = 30;
  params.eepromWriteRetries = 30;
  master->params = &params;
  // Waits and time-outs generous enough for a loaded machine under the
  // sanitizers: EEPROM polls every 1 ms, an answer lost after 100 cycles
  // (50 ms) or a waiter's 65 ms.
  master->mailboxPeriodUs = 1000;
  tagEcatDriver& table = driver.Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  ASSERT_EQ(table.Open(table.UserData, name, 0), 0u);
  __atomic_store_n(&master->driver, &table, __ATOMIC_RELEASE);
  ASSERT_EQ(EcatSendSchedulerAttach(master->scheduler, master), 0u);
  ASSERT_EQ(EcatSendSchedulerInitialize(master->scheduler, ECAT_SCHEDULER_MAX_FRAME_SIZE, 0), 0u);
  EcatSendSchedulerSendQueueSetRecvTimeout(&master->scheduler->acyclicQueue, 100);
  __atomic_store_n(&master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);

  std::atomic<bool> stop{false};
  std::thread rt([&] {
    EcatSendScheduler* s = master->scheduler;
    while (!stop.load()) {
      __atomic_fetch_add(&master->cycleCounter, 1u, __ATOMIC_ACQ_REL);
      EcatSendSchedulerStartSendPeriod(s, 0, 500000);
      EcatSendQueueProcessReceiveTimeouts(s, &s->acyclicQueue);
      EcatSendSchedulerSendDelayedFrames(s, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::atomic<int> wrongIdentity{0}, wrongRange{0}, wrongRam{0}, failures{0};
  std::thread identities([&] {
    for (int round = 0; round < kRounds; ++round) {
      Bytes buffer(kSlaves * 16);
      if (EcatReadEEPROMMemoryBlockFromSlaves(master, kSlaves, nullptr, 16, 16, buffer.data(), nullptr) != 0) ++failures;
      for (size_t k = 0; k < kSlaves; ++k)
        if (Bytes(buffer.begin() + 16 * k, buffer.begin() + 16 * (k + 1)) != ImageBytes(images[k], 16, 16))
          ++wrongIdentity;
    }
  });
  std::thread registers([&] {
    for (int round = 0; round < kRounds; ++round) {
      Bytes ram(kSlaves * 4);
      for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(round * 16 + i);
      if (EcatWriteRegisterMemoryToSlaves(master, kSlaves, nullptr, 0x1000, 4, ram.data(), nullptr) != 0) ++failures;
      Bytes back(kSlaves * 4);
      if (EcatReadRegisterMemoryFromSlaves(master, kSlaves, nullptr, 0x1000, 4, back.data()) != 0) ++failures;
      if (back != ram) ++wrongRam;
      Bytes config(kSlaves * 8);
      if (EcatReadEEPROMMemoryBlockFromSlaves(master, kSlaves, nullptr, 0, 8, config.data(), nullptr) != 0) ++failures;
      for (size_t k = 0; k < kSlaves; ++k)
        if (Bytes(config.begin() + 8 * k, config.begin() + 8 * (k + 1)) != ImageBytes(images[k], 0, 8)) ++wrongRange;
    }
  });
  identities.join();
  registers.join();
  stop.store(true);
  rt.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrongIdentity.load(), 0);
  EXPECT_EQ(wrongRange.load(), 0);
  EXPECT_EQ(wrongRam.load(), 0);
  __atomic_store_n(&master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
  EcatMasterDestroy(master);
}

}  // namespace
