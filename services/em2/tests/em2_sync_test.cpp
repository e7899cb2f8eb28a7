// The plug-in's auto-reset sync event between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "em2_heap_count.h"
#include "service_ecatmqel2/qel_aux.h"

namespace {

// Only a hang reaches it: the waits below end by a set, never by a time-out
// that a stalled thread could outlast.
constexpr uint32_t kHangUs = 120000000;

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
  EXPECT_LT(waited, std::chrono::microseconds(kHangUs)) << "it ends";
}

// Several waiters: each set releases exactly one of them (the set wakes them
// all, one consumes it, the others wait on). The waits end by
// the sets alone (a time-out would be outlasted by a stalled thread), and a
// waiter still on its way to its wait when a set comes finds it set.
TEST_F(Em2SyncEvent, OneSetReleasesOneOfSeveralWaiters) {
  struct Case {
    const char* text;
    uint32_t timeoutUs;
  };
  const Case cases[] = {
      {"waits without limit", QEL_SYNC_EVENT_INFINITE},
      {"timed waits", kHangUs},
  };
  for (const Case& c : cases) {
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::atomic<int> failed{0};
    std::thread waiters[kWaiters];
    for (auto& thread : waiters) {
      thread = std::thread([&] {
        (QELSyncEventWait(event, c.timeoutUs) == ECAT_S_NOERROR ? woken : failed).fetch_add(1);
      });
    }
    auto ended = [&] { return woken.load() + failed.load(); };
    for (int set = 1; set <= kWaiters; ++set) {
      EXPECT_EQ(QELSyncEventSet(event), ECAT_S_NOERROR) << c.text << ": set " << set << " (the last one was consumed)";
      const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kHangUs);
      while (ended() < set && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      // A second waiter that took the same set would show here, sooner or
      // later: however slow the machine, it can never make one too many.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(woken.load(), set) << c.text << ": set " << set;
    }
    // After a failure above, sets until every waiter is out, so none hangs.
    while (ended() < kWaiters) {
      QELSyncEventSet(event);
      std::this_thread::yield();
    }
    for (auto& thread : waiters) thread.join();
    EXPECT_EQ(failed.load(), 0) << c.text;
    EXPECT_EQ(QELSyncEventWait(event, 0), ECAT_E_CALLTIMEOUT) << c.text << ": every set was consumed";
  }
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
    ASSERT_EQ(QELSyncEventWait(answer, kHangUs), ECAT_S_NOERROR) << "round " << i;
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
