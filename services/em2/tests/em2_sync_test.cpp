// The plug-in's auto-reset sync event between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "em2_heap_count.h"
#include "service_ecatmqel2/qel_aux.h"

namespace {


struct Em2SyncEvent : ::testing::Test {
  void SetUp() override { ASSERT_NE(event, nullptr); }
  void TearDown() override { EXPECT_EQ(QELSyncEventDestroy(event), ECAT_S_NOERROR); }
  QelEm2SyncEvent* event = QELSyncEventCreate();
};

TEST_F(Em2SyncEvent, ASetIsConsumedByOneWaitAndASecondSetIsRefused) {
  EXPECT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncEventSet(event), ECAT_E_SYSCALL) << "already set";
  EXPECT_EQ(QELSyncEventWait(event, 3000000), ECAT_S_NOERROR) << "the refused set left it set";
  EXPECT_EQ(QELSyncEventWait(event, 0), ECAT_E_CALLTIMEOUT) << "the wait consumed it";

  EXPECT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncEventReset(event), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncEventWait(event, 0), ECAT_E_CALLTIMEOUT) << "reset clears";
  EXPECT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncEventWait(event, QEL_SYNC_EVENT_INFINITE), ECAT_S_NOERROR);
}

// Once both threads run, a set that wakes a waiting thread, and the wait,
// allocate nothing.
TEST_F(Em2SyncEvent, SettingAndWakingAllocateNothing) {
  QelEm2SyncEvent* back = QELSyncEventCreate();
  ASSERT_NE(back, nullptr);
  constexpr int kRounds = 200;
  std::thread peer([&] {
    for (int i = 0; i <= kRounds; ++i) {
      if (QELSyncEventWait(event, QEL_SYNC_EVENT_INFINITE) != ECAT_S_NOERROR) return;
      QELSyncEventSet(back);
    }
  });
  ASSERT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
  ASSERT_EQ(QELSyncEventWait(back, QEL_SYNC_EVENT_INFINITE), ECAT_S_NOERROR) << "the peer runs";
  const std::size_t before = em2_test::HeapAllocations();
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
    ASSERT_EQ(QELSyncEventWait(back, QEL_SYNC_EVENT_INFINITE), ECAT_S_NOERROR);
  }
  const std::size_t after = em2_test::HeapAllocations();
  peer.join();
  EXPECT_EQ(after, before);
  EXPECT_EQ(QELSyncEventDestroy(back), ECAT_S_NOERROR);
}

TEST_F(Em2SyncEvent, ATimedWaitEndsAfterItsTimeOut) {
  // Measured on the deadline's own clock, the wall clock, which may be
  // adjusted against the steady one while the wait lasts.
  const auto start = std::chrono::system_clock::now();
  EXPECT_EQ(QELSyncEventWait(event, 200000), ECAT_E_CALLTIMEOUT);
  const auto waited = std::chrono::system_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(199));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Waiters woken by one set: exactly one consumes it, the others time out.
TEST_F(Em2SyncEvent, OneSetReleasesOneOfSeveralWaiters) {
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> ready{0};
  std::thread waiters[kWaiters];
  for (auto& thread : waiters) {
    thread = std::thread([&] {
      ready.fetch_add(1);
      const uint32_t code = QELSyncEventWait(event, 300000);
      (code == ECAT_S_NOERROR ? woken : timedOut).fetch_add(1);
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  EXPECT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
  for (auto& thread : waiters) thread.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timedOut.load(), kWaiters - 1);
}

// A thread that sets while the other waits without limit wakes it, every
// time, with no set lost or doubled.
TEST_F(Em2SyncEvent, PingPongBetweenTwoEventsLosesNoSet) {
  QelEm2SyncEvent* answer = QELSyncEventCreate();
  ASSERT_NE(answer, nullptr);
  constexpr int kRounds = 2000;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(QELSyncEventWait(event, QEL_SYNC_EVENT_INFINITE), ECAT_S_NOERROR);
      ASSERT_EQ(QELSyncEventSet(answer), ECAT_S_NOERROR);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR);
    ASSERT_EQ(QELSyncEventWait(answer, 5000000), ECAT_S_NOERROR) << "round " << i;
  }
  peer.join();
  EXPECT_EQ(QELSyncEventDestroy(answer), ECAT_S_NOERROR);
}

TEST(Em2SyncEventNull, NullEventsAreRefused) {
  EXPECT_EQ(QELSyncEventSet(nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELSyncEventWait(nullptr, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELSyncEventReset(nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELSyncEventDestroy(nullptr), ECAT_E_INVALIDARG);
}

}  // namespace
