// Two callers share the same slaves while a stand-in RT thread cycles (500 µs) and
// the threaded segment answers on its own thread: one reads SII identities,
// the other writes and reads back RAM and reads another SII range. The
// segment scanner's lock keeps their EEPROM phases apart, so every read
// that succeeds returns its image's bytes; ThreadSanitizer watches for races.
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
  // Waits and time-outs generous for a loaded machine under the sanitizers:
  // EEPROM polls every 2 ms, an answer lost after 1,000 cycles (500 ms) or a
  // waiter's 130 ms. A starved segment thread can still lose an answer;
  // that is a correct result, which the checks below tell from wrong data.
  master->mailboxPeriodUs = 2000;
  tagEcatDriver& table = driver.Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  ASSERT_EQ(table.Open(table.UserData, name, 0), 0u);
  __atomic_store_n(&master->driver, &table, __ATOMIC_RELEASE);
  ASSERT_EQ(EcatSendSchedulerAttach(master->scheduler, master), 0u);
  ASSERT_EQ(EcatSendSchedulerInitialize(master->scheduler, ECAT_SCHEDULER_MAX_FRAME_SIZE, 0), 0u);
  EcatSendSchedulerSendQueueSetRecvTimeout(&master->scheduler->acyclicQueue, 1000);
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
  // Per slave: a read that succeeded must hold the image's bytes; a failure
  // must be an answer lost on the starved segment (the frame's time-out, or
  // the EEPROM not taken or read for want of an answer).
  std::atomic<int> wrong{0}, unexpected{0}, identitiesRead{0}, rangesRead{0}, ramChecked{0};
  auto check = [&](const uint32_t* results, const Bytes& got, size_t first, size_t length, std::atomic<int>& read) {
    for (size_t k = 0; k < kSlaves; ++k) {
      const uint32_t r = results[k];
      if (r == ECAT_S_NOERROR) {
        ++read;
        if (Bytes(got.begin() + length * k, got.begin() + length * (k + 1)) != ImageBytes(images[k], first, length))
          ++wrong;
      } else if (r != ECAT_E_FRAMERECVTIMEOUT && r != ECAT_E_EEPROMDENIED && r != ECAT_E_EEPROMREAD) {
        ++unexpected;
      }
    }
  };
  std::thread identities([&] {
    for (int round = 0; round < kRounds; ++round) {
      Bytes buffer(kSlaves * 16);
      uint32_t results[kSlaves] = {};
      EcatReadEEPROMMemoryBlockFromSlaves(master, kSlaves, nullptr, 16, 16, buffer.data(), results);
      check(results, buffer, 16, 16, identitiesRead);
    }
  });
  std::thread registers([&] {
    for (int round = 0; round < kRounds; ++round) {
      Bytes ram(kSlaves * 4);
      for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(round * 16 + i);
      Bytes back(kSlaves * 4);
      const uint32_t wrote = EcatWriteRegisterMemoryToSlaves(master, kSlaves, nullptr, 0x1000, 4, ram.data(), nullptr);
      const uint32_t read = EcatReadRegisterMemoryFromSlaves(master, kSlaves, nullptr, 0x1000, 4, back.data());
      if (wrote == ECAT_S_NOERROR && read == ECAT_S_NOERROR) {
        ++ramChecked;
        if (back != ram) ++wrong;
      } else if ((wrote != ECAT_S_NOERROR && wrote != ECAT_E_FRAMERECVTIMEOUT) ||
                 (read != ECAT_S_NOERROR && read != ECAT_E_FRAMERECVTIMEOUT)) {
        ++unexpected;
      }
      Bytes config(kSlaves * 8);
      uint32_t results[kSlaves] = {};
      EcatReadEEPROMMemoryBlockFromSlaves(master, kSlaves, nullptr, 0, 8, config.data(), results);
      check(results, config, 0, 8, rangesRead);
    }
  });
  identities.join();
  registers.join();
  stop.store(true);
  rt.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(identitiesRead.load(), 0);
  EXPECT_GT(rangesRead.load(), 0);
  EXPECT_GT(ramChecked.load(), 0);
  __atomic_store_n(&master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
  EcatMasterDestroy(master);
}

}  // namespace
