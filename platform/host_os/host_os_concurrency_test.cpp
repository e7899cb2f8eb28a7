// The OS layer's sections, events and threads across threads; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host_os/qel_osal.h"
#include "qel_test_support/counting_allocator.h"

namespace {

class Section : public ::testing::Test {
 protected:
  // Each test gets a fresh section. It has to be free again at the end, because the destroy in
  // TearDown is refused while someone holds it.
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
  // Gives the other thread 20 ms to reach the section. If it starts more slowly, the check after
  // this still holds.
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
  // The refused leave changed nothing: the holder's depth is still 1 and its own leave succeeds.
  EXPECT_EQ(QelOsalCSLeave(cs_), 0u);
}

TEST_F(Section, EnterAndLeaveAllocateNothing) {
  // Two independent counts are compared: the layer's own allocation calls and those seen by the
  // test support. Handle 0 is included to cover the path without a section.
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
  // Four threads with 300 rounds make 1200 sections and events, so slots are reused again and
  // again under contention.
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
        // The wait with timeout 0 only polls; it succeeds because the set just before it left the
        // signal in place. A handle mixed up between threads would show up as a failed step.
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
  // Time for the waiter to block, so that the set really has to wake it.
  QelOsalSleep(20000);
  EXPECT_FALSE(released.load());
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  waiter.join();
  EXPECT_TRUE(released.load());
  // The event is auto-reset, so the signal that released the waiter is gone and a poll finds
  // nothing.
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT) << "the waiter consumed the signal";
  EXPECT_EQ(QelOsalEventDestroy(e), 0u);
}

// A loopback listener of the layer and a plain POSIX client connected to it.
struct Loopback {
  QelOsalHandle listener = 0;
  QelOsalHandle server = 0;
  int client = -1;
  // One thread can do both ends: the connection completes in the listener's queue, so connect
  // returns before accept is called. Port 0 avoids clashes with other tests.
  void Open() {
    ASSERT_EQ(QelOsalSocketCreate(&listener), 0u);
    ASSERT_EQ(QelOsalSocketBind(listener, 0), 0u);
    uint32_t port = 0;
    ASSERT_EQ(QelOsalSocketLocalPort(listener, &port), 0u);
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(QelOsalSocketAccept(listener, &server), 0u);
  }
  // Works after a test that has released a socket itself or failed half way, since releasing
  // handle 0 or an old handle is merely refused.
  ~Loopback() {
    if (client >= 0) close(client);
    QelOsalSocketRelease(server);
    QelOsalSocketRelease(listener);
  }
};

TEST(HostOsSocket, ExactReceiveSendAndOrderlyClose) {
  Loopback l;
  l.Open();
  ASSERT_EQ(write(l.client, "abc", 3), 3);
  ASSERT_EQ(write(l.client, "defg", 4), 4);
  char got[7] = {};
  int32_t error = -1;
  // The receive loops until all 7 bytes are there, however the 3 and 4 bytes arrive.
  EXPECT_EQ(QelOsalSocketReceive(l.server, got, 7, &error), 0u) << "the two writes are read as one count";
  EXPECT_EQ(std::memcmp(got, "abcdefg", 7), 0);
  uint32_t sent = 0;
  EXPECT_EQ(QelOsalSocketSend(l.server, "xyz", 3, &sent), 0u);
  EXPECT_EQ(sent, 3u);
  char back[3] = {};
  ASSERT_EQ(read(l.client, back, 3), 3);
  EXPECT_EQ(std::memcmp(back, "xyz", 3), 0);
  ASSERT_EQ(write(l.client, "hi", 2), 2);
  close(l.client);
  // Keeps the destructor from closing the same number again.
  l.client = -1;
  // Two bytes arrive and then the stream ends, so the exact count of 3 cannot be met.
  EXPECT_EQ(QelOsalSocketReceive(l.server, got, 3, &error), QEL_OSAL_E_SOCKET) << "two of three bytes";
  EXPECT_EQ(error, 0) << "an orderly close has no system error";
  EXPECT_EQ(QelOsalSocketRelease(l.server), 0u);
  EXPECT_EQ(QelOsalSocketRelease(l.server), QEL_OSAL_E_HANDLE) << "released once only";
  EXPECT_EQ(QelOsalSocketSend(l.server, "x", 1, &sent), QEL_OSAL_E_HANDLE);
  // The port range is checked before the handle, so this says nothing about the listener.
  EXPECT_EQ(QelOsalSocketBind(l.listener, 70000), QEL_OSAL_E_ARGUMENT);
}

// Release from another thread wakes a receive and an accept blocked on the
// socket; each then fails instead of waiting for a peer that never comes.
TEST(HostOsSocket, ReleaseWakesABlockedReceiveAndABlockedAccept) {
  Loopback l;
  l.Open();
  std::atomic<int> woken{0};
  std::thread receiver([&] {
    char b[4];
    EXPECT_EQ(QelOsalSocketReceive(l.server, b, 4, nullptr), QEL_OSAL_E_SOCKET);
    ++woken;
  });
  std::thread acceptor([&] {
    QelOsalHandle h = 0;
    EXPECT_EQ(QelOsalSocketAccept(l.listener, &h), QEL_OSAL_E_SOCKET);
    ++woken;
  });
  // Both threads should be blocked by now; the count of 0 shows that neither call returned by
  // itself.
  QelOsalSleep(20000);
  EXPECT_EQ(woken.load(), 0);
  // Returns without waiting for the receiver. The descriptor is closed when the last call using it
  // has finished.
  EXPECT_EQ(QelOsalSocketRelease(l.server), 0u);
  EXPECT_EQ(QelOsalSocketRelease(l.listener), 0u);
  receiver.join();
  acceptor.join();
  EXPECT_EQ(woken.load(), 2);
}

// What a started thread sees of itself once it is told to look.
struct Probe {
  // Holds the thread back until the test has applied its scheduling.
  QelOsalHandle go = 0;
  char name[32] = {};
  // Written by the thread and read by the test only after the join, so these fields need no
  // atomics.
  int policy = -1;
  int priority = -1;
  std::atomic<int> runs{0};
};

void probe_entry(void* raw) {
  auto* p = static_cast<Probe*>(raw);
  p->runs.fetch_add(1);
  // Without this wait the thread could read its policy before QelOsalThreadSetSchedParam has run.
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
    // The hook is global and would otherwise still be in force in later tests.
    QelOsalTestDenyRealtime(0);
    EXPECT_EQ(QelOsalEventDestroy(probe_.go), 0u);
  }
  // Starts the probe, applies the scheduling, lets it look and joins it.
  void Run(const char* name, uint32_t policy, int32_t priority, int32_t* fell_back) {
    QelOsalHandle t = 0;
    ASSERT_EQ(QelOsalThreadCreate(probe_entry, &probe_, name, &t), 0u);
    EXPECT_NE(t, 0u);
    // The order is fixed: scheduling first, then the fallback flag while the handle is still
    // known, then the set. After the join the hook would return -1.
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
  // "BlendReqQueue" has 13 characters; the space and one letter of the next word make 15.
  EXPECT_STREQ(probe_.name, "BlendReqQueue t");
  EXPECT_EQ(fell_back, 0);
}

TEST_F(Thread, RoundRobinWhenPermittedElseOtherAndTheFallbackIsReported) {
  int32_t fell_back = -1;
  // Priority 3 is at least 1, so a real-time setting is attempted and the result depends on the
  // rights of the process.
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
  // Makes the refusal certain, even where the process may use real-time scheduling.
  QelOsalTestDenyRealtime(1);
  int32_t fell_back = -1;
  Run("denied", QEL_OSAL_SCHED_RR, 3, &fell_back);
  EXPECT_EQ(fell_back, 1);
  EXPECT_EQ(probe_.policy, SCHED_OTHER);
}

TEST_F(Thread, PriorityZeroRunsAsOtherAndIsReported) {
  int32_t fell_back = -1;
  // Priority 0 is accepted for this policy but never tried as real-time, so the fallback is
  // reported whatever rights the process has.
  Run("prio zero", QEL_OSAL_SCHED_FIFO, 0, &fell_back);
  EXPECT_EQ(fell_back, 1);
  EXPECT_EQ(probe_.policy, SCHED_OTHER);
}

}  // namespace
