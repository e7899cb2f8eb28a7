// Events and critical sections across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ecat_osal.h"

namespace {

// Exercises the operating-system events and critical sections with real threads. The event tests
// show that one set satisfies one wait and is then used up, and they cover polling, timed and
// unlimited waits. The section test first proves exclusion with a try-enter from a second thread,
// then counts under contention. Results are compared as plain codes: 0 for success, kTimeout for a
// wait that ran out, 0x8015 for a null event.
constexpr uint32_t kTimeout = 0x8018;

TEST(SyncEvent, TestModeConsumesTheFlag) {
  EcatSyncEvent* event = EcatSyncCreateEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), kTimeout);
  EXPECT_EQ(EcatSyncSetEvent(event), 0u);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), kTimeout);
  // A reset takes back a set that no wait has used, so the poll after it times out again.
  EXPECT_EQ(EcatSyncSetEvent(event), 0u);
  EXPECT_EQ(EcatSyncResetEvent(event), 0u);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), kTimeout);
  EXPECT_EQ(EcatSyncSetEvent(event), 0u);
  EXPECT_EQ(EcatSyncWaitEvent(event, 5000000), 0u);  // already set: at once
  EXPECT_EQ(EcatSyncDestroyEvent(event), 0u);
  EXPECT_EQ(EcatSyncWaitEvent(nullptr, 1), 0x8015u);
  EXPECT_EQ(EcatSyncSetEvent(nullptr), 0x8015u);
}

TEST(SyncEvent, OneSetWakesExactlyOneWaiter) {
  EcatSyncEvent* event = EcatSyncCreateEvent();
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0}, timedOut{0}, waiting{0};
  auto waiter = [&] {
    ++waiting;
    const uint32_t r = EcatSyncWaitEvent(event, 400000000);  // 400 ms
    if (r == 0) ++woken;
    if (r == kTimeout) ++timedOut;
  };
  std::thread a(waiter), b(waiter);
  while (waiting.load() < 2) std::this_thread::yield();
  // Both waiters count themselves just before they call the wait, so the count alone does not
  // prove that they block; the pause gives them time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(EcatSyncSetEvent(event), 0u);
  a.join();
  b.join();
  // One set releases one thread and clears the flag, so the other must run out its 400 ms.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
  EXPECT_EQ(EcatSyncDestroyEvent(event), 0u);
}

TEST(SyncEvent, UnlimitedWaitIsWokenBySet) {
  EcatSyncEvent* event = EcatSyncCreateEvent();
  ASSERT_NE(event, nullptr);
  // Starts at a value that is not success, so a 0 can only come from the wait.
  std::atomic<uint32_t> result{0xFFFF};
  std::thread waiter([&] { result = EcatSyncWaitEvent(event, ECAT_WAIT_INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag stays set until a wait consumes it, so the test also holds if the waiter starts later
  // than this.
  EcatSyncSetEvent(event);
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(EcatSyncDestroyEvent(event), 0u);
}

TEST(SyncEvent, ThreeSecondWaitLastsThreeSeconds) {
  EcatSyncEvent* event = EcatSyncCreateEvent();
  ASSERT_NE(event, nullptr);
  // Measured on the deadline's own clock, the wall clock, which may be
  // adjusted against the steady one while the wait lasts.
  const auto start = std::chrono::system_clock::now();
  EXPECT_EQ(EcatSyncWaitEvent(event, 3000000000ull), kTimeout);  // more than 2^31 ns: the whole value counts
  EXPECT_GE(std::chrono::system_clock::now() - start, std::chrono::milliseconds(2999));
  EXPECT_EQ(EcatSyncDestroyEvent(event), 0u);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  EcatCriticalSection* cs = nullptr;
  ASSERT_EQ(EcatInitializeCriticalSection(&cs, "ECAT_TEST"), 0);
  ASSERT_EQ(EcatEnterCriticalSection(cs), 0);
  std::atomic<int> tried{-1};
  testing::internal::CaptureStdout();
  // The attempt needs another thread: the lock is recursive, so its owner would get in.
  std::thread([&] { tried = EcatTryEnterCriticalSection(cs); }).join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tried.load(), 0);
  EXPECT_EQ(out.rfind("EcatTryEnterCriticalSection() error: pthread_mutex_trylock() failed. Error str: ", 0), 0u)
      << out;
  EXPECT_EQ(EcatLeaveCriticalSection(cs), 0);

  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      EcatEnterCriticalSection(cs);
      // Entering twice and leaving twice checks that the inner leave does not yet let another
      // thread in.
      EcatEnterCriticalSection(cs);
      ++counter;
      EcatLeaveCriticalSection(cs);
      EcatLeaveCriticalSection(cs);
    }
  };
  std::thread t1(work), t2(work), t3(work);
  t1.join();
  t2.join();
  t3.join();
  // Three threads of 2000 rounds make 6000. The counter is a plain int, so a lost update would
  // show as a smaller sum.
  EXPECT_EQ(counter, 6000);
  EcatDeleteCriticalSection(cs);
}

}  // namespace
