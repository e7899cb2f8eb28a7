// The OS layer's sections, events and threads across threads; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host_os/qel_osal.h"
#include "qel_test_support/counting_allocator.h"

namespace {

class Section : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QelOsalCSInitialize(&cs_, "test section"), 0u); }
  void TearDown() override { EXPECT_EQ(QelOsalCSDestroy(cs_), 0u); }
  QelOsalHandle cs_ = 0;
};

// The holder enters twice; a second thread gets in only after both leaves.
TEST_F(Section, IsReentrantAndExcludesOtherThreadsUntilTheLastLeave) {
  ASSERT_EQ(QelOsalCSEnter(cs_), 0u);
  ASSERT_EQ(QelOsalCSEnter(cs_), 0u) << "the holder enters again";
  std::atomic<bool> inside{false};
  std::thread other([&] {
    EXPECT_EQ(QelOsalCSEnter(cs_), 0u);
    inside = true;
    EXPECT_EQ(QelOsalCSLeave(cs_), 0u);
  });
  QelOsalSleep(20000);
  EXPECT_FALSE(inside.load());
  ASSERT_EQ(QelOsalCSLeave(cs_), 0u);
  QelOsalSleep(20000);
  EXPECT_FALSE(inside.load()) << "one leave of two still holds the section";
  ASSERT_EQ(QelOsalCSLeave(cs_), 0u);
  other.join();
  EXPECT_TRUE(inside.load());
}

TEST_F(Section, LeaveByAThreadThatDoesNotHoldItIsRefused) {
  ASSERT_EQ(QelOsalCSEnter(cs_), 0u);
  std::thread other([&] { EXPECT_EQ(QelOsalCSLeave(cs_), QEL_OSAL_E_SYSTEM); });
  other.join();
  EXPECT_EQ(QelOsalCSLeave(cs_), 0u);
}

TEST_F(Section, EnterAndLeaveAllocateNothing) {
  QelOsalTestMarkAllocations();
  const std::size_t before = qel_test::AllocationCount();
  for (int i = 0; i < 1000; ++i) {
    QelOsalCSEnter(cs_);
    QelOsalCSLeave(cs_);
    QelOsalCSEnter(0);
    QelOsalCSLeave(0);
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
}

// Threads create, use and destroy sections and events at once; every handle
// stays their own.
TEST(HostOsTables, CreateAndDestroyFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        QelOsalHandle cs = 0, ev = 0;
        if (QelOsalCSInitialize(&cs, "churn") != 0 || QelOsalEventInitialize(&ev, "churn") != 0) {
          ++failures;
          continue;
        }
        if (QelOsalCSEnter(cs) != 0 || QelOsalEventSet(ev) != 0 || QelOsalEventWait(ev, 0) != 0 ||
            QelOsalCSLeave(cs) != 0 || QelOsalCSDestroy(cs) != 0 || QelOsalEventDestroy(ev) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(HostOsEvent, WaitWithoutLimitReturnsAfterASetFromAnotherThread) {
  QelOsalHandle e = 0;
  ASSERT_EQ(QelOsalEventInitialize(&e, "cross thread"), 0u);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    EXPECT_EQ(QelOsalEventWait(e, static_cast<uint32_t>(-1)), 0u);
    released = true;
  });
  QelOsalSleep(20000);
  EXPECT_FALSE(released.load());
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT) << "the waiter consumed the signal";
  EXPECT_EQ(QelOsalEventDestroy(e), 0u);
}

// What a started thread sees of itself once it is told to look.
struct Probe {
  QelOsalHandle go = 0;
  char name[32] = {};
  int policy = -1;
  int priority = -1;
  std::atomic<int> runs{0};
};

void probe_entry(void* raw) {
  auto* p = static_cast<Probe*>(raw);
  p->runs.fetch_add(1);
  QelOsalEventWait(p->go, QEL_OSAL_WAIT_FOREVER);
  pthread_getname_np(pthread_self(), p->name, sizeof p->name);
  sched_param param{};
  pthread_getschedparam(pthread_self(), &p->policy, &param);
  p->priority = param.sched_priority;
}

class Thread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QelOsalEventInitialize(&probe_.go, "go"), 0u); }
  void TearDown() override {
    QelOsalTestDenyRealtime(0);
    EXPECT_EQ(QelOsalEventDestroy(probe_.go), 0u);
  }
  // Starts the probe, applies the scheduling, lets it look and joins it.
  void Run(const char* name, uint32_t policy, int32_t priority, int32_t* fell_back) {
    QelOsalHandle t = 0;
    ASSERT_EQ(QelOsalThreadCreate(probe_entry, &probe_, name, &t), 0u);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(QelOsalThreadSetSchedParam(t, policy, priority), 0u);
    *fell_back = QelOsalTestThreadFellBack(t);
    EXPECT_EQ(QelOsalEventSet(probe_.go), 0u);
    EXPECT_EQ(QelOsalThreadJoin(t), 0u);
    EXPECT_EQ(probe_.runs.load(), 1) << "the entry ran once with its argument";
  }
  Probe probe_;
};

TEST_F(Thread, LongNamesAreCutToFifteenCharacters) {
  int32_t fell_back = -1;
  Run("BlendReqQueue thread", QEL_OSAL_SCHED_OTHER, 0, &fell_back);
  EXPECT_STREQ(probe_.name, "BlendReqQueue t");
  EXPECT_EQ(fell_back, 0);
}

TEST_F(Thread, RoundRobinWhenPermittedElseOtherAndTheFallbackIsReported) {
  int32_t fell_back = -1;
  Run("rr", QEL_OSAL_SCHED_RR, 3, &fell_back);
  // The machine decides whether real-time scheduling is permitted; either
  // way the call succeeded and the hook tells which way it went.
  if (fell_back == 0) {
    EXPECT_EQ(probe_.policy, SCHED_RR);
    EXPECT_EQ(probe_.priority, 3);
  } else {
    EXPECT_EQ(fell_back, 1);
    EXPECT_EQ(probe_.policy, SCHED_OTHER);
  }
}

TEST_F(Thread, WithoutRealtimeRightsRoundRobinFallsBackToOther) {
  QelOsalTestDenyRealtime(1);
  int32_t fell_back = -1;
  Run("denied", QEL_OSAL_SCHED_RR, 3, &fell_back);
  EXPECT_EQ(fell_back, 1);
  EXPECT_EQ(probe_.policy, SCHED_OTHER);
}

TEST_F(Thread, PriorityZeroRunsAsOtherAndIsReported) {
  int32_t fell_back = -1;
  Run("prio zero", QEL_OSAL_SCHED_FIFO, 0, &fell_back);
  EXPECT_EQ(fell_back, 1);
  EXPECT_EQ(probe_.policy, SCHED_OTHER);
}

}  // namespace
