// The worker writes a slave's DL caches, counters and AL state while an
// interface thread reads the caches and adds and removes state-change
// callbacks (run under ThreadSanitizer by the tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src_impl/ecatslave_impl/ecatslave_fixture.h"

namespace {

constexpr int kRounds = 2000;

std::atomic<int> g_notified{0};

uint32_t Count(void*) {
  g_notified.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

TEST(SlaveConcurrency, WorkerWritesWhileTheInterfaceReadsAndSubscribes) {
  ecat_slave_test::SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001);
  std::atomic<bool> running{true};
  std::thread worker([&] {
    const uint8_t states[] = {1, 2, 4, 8, 2};
    for (int i = 0; i < kRounds; ++i) {
      EcatSlaveSetDLStatus(slave, static_cast<uint16_t>(i & 0x0FFF));
      const EcatDLInfo info{static_cast<uint8_t>(i), 1, static_cast<uint16_t>(i), 8, 8, 8, 0xF, 0};
      EcatSlaveSetDLInfo(slave, &info);
      EcatSlaveSetPortDiagnostics(slave, static_cast<uint8_t>(i & 3), static_cast<uint8_t>(i), 0, 0, 0);
      EcatSlaveSetState(slave, states[i % 5]);
    }
    running.store(false, std::memory_order_release);
  });
  while (running.load(std::memory_order_acquire)) {
    uint16_t status = 0;
    EcatDLInfo info{};
    if (EcatSlaveGetDLStatus(slave, &status) != 0) {
      EXPECT_EQ(status & 0xF000, 0);
    }
    // The two halves of the record come from one write.
    if (EcatSlaveGetDLInfo(slave, &info) != 0) {
      EXPECT_EQ(info.type, static_cast<uint8_t>(info.build));
    }
    ASSERT_EQ(EcatSlaveStateChangeNotifierAdd(slave, &Count, nullptr, 1), 0u);
    ASSERT_EQ(EcatSlaveStateChangeNotifierRemove(slave, &Count, nullptr), 0u);
    (void)__atomic_load_n(&slave->ports[1].rxError, __ATOMIC_ACQUIRE);
    (void)__atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE);
  }
  worker.join();
  EXPECT_EQ(EcatSlaveStateChangeNotifierRemove(slave, &Count, nullptr), 0x8047u);
}

}  // namespace
