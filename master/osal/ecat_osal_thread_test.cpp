/*
 * Checks the master thread layer on two levels. The schedule and jitter functions are fed
 * synthetic nanosecond times, so their results can be compared exactly. The other tests start real
 * threads: ThreadRun creates one with Cycle and Stop as callbacks and a Probe as their common user
 * pointer, waits until enough cycles were counted, destroys the thread and keeps what was printed.
 * Real timing varies, so cycle counts and measured times are mostly checked against bounds there.
 * The Probe members the callbacks write are atomic because the test polls while the thread runs.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ecat_osal_internal.h"

namespace {

using ecat_osal::NextDeadline;

// ---- Deadline steps on synthetic times (ns) ----

struct Simulated {
  uint64_t start;        // when the cycle began
  bool immediate;        // its deadline had already passed
};

// Runs the loop's schedule on a synthetic clock: cycle i takes cost(i) ns.
template <class Cost>
std::vector<Simulated> Simulate(uint64_t period, int cycles, Cost cost) {
  std::vector<Simulated> out;
  uint64_t now = 1000000000, deadline = now;
  for (int i = 0; i < cycles; ++i) {
    uint64_t skipped = 0;
    bool reanchored = false;
    deadline = NextDeadline(deadline, period, now, &skipped, &reanchored);
    EXPECT_FALSE(reanchored) << i;
    // A deadline at or before now means no sleep: the cycle starts late, at now, and that actual
    // start is what gets recorded.
    const bool immediate = deadline <= now;
    if (!immediate) now = deadline;  // sleeps until the deadline
    out.push_back({now, immediate});
    now += cost(i);
  }
  return out;
}

TEST(ThreadSchedule, OverrunIsCaughtUpWithoutSkipping) {
  const uint64_t p = 1000000;
  // The second cycle takes 2.5 periods.
  const auto cycles = Simulate(p, 7, [&](int i) { return i == 1 ? 5 * p / 2 : p / 10; });
  ASSERT_EQ(cycles.size(), 7u);
  // With cycle 0 starting at T, cycle 1 starts at T + p and ends at T + 3.5p. Cycles 2 and 3 were
  // due at T + 2p and T + 3p, so they run at once, at T + 3.5p and T + 3.6p. Cycle 4 is due at T +
  // 4p, after T + 3.7p, and sleeps again.
  EXPECT_FALSE(cycles[1].immediate);
  EXPECT_TRUE(cycles[2].immediate);
  EXPECT_TRUE(cycles[3].immediate);
  EXPECT_FALSE(cycles[4].immediate);
  // Back on the original grid: no cycle was dropped.
  for (size_t i = 4; i < cycles.size(); ++i) EXPECT_EQ(cycles[i].start, cycles[0].start + i * p) << i;
}

TEST(ThreadSchedule, ClockStepsReanchor) {
  const uint64_t p = 1000000, d = 50000000000ull;
  // In each case d is the previous deadline and now the clock at the call. Being 16 periods behind
  // the new deadline d + p is still caught up; an hour behind starts again from the clock and
  // reports 3600 s / 1 ms = 3600000 skipped periods. After a backward step the next deadline is
  // one period from the new time, with nothing skipped.
  const struct {
    const char* what;
    uint64_t now;
    uint64_t next;
    uint64_t skipped;
    bool reanchored;
  } cases[] = {
      {"on time", d + p / 2, d + p, 0, false},
      {"ordinary overrun", d + 5 * p / 2, d + p, 0, false},
      {"at the catch-up bound", d + p + 16 * p, d + p, 0, false},
      {"forward step of an hour", d + p + 3600000000000ull, d + p + 3600000000000ull, 3600000, true},
      {"backward step of a second", d - 1000000000ull, d - 1000000000ull + p, 0, true},
      {"slightly early wake-up", d - p / 4, d + p, 0, false},
  };
  for (const auto& c : cases) {
    // The preset 99 shows that zero is really written in the cases that skip nothing.
    uint64_t skipped = 99;
    bool reanchored = false;
    EXPECT_EQ(NextDeadline(d, p, c.now, &skipped, &reanchored), c.next) << c.what;
    EXPECT_EQ(skipped, c.skipped) << c.what;
    EXPECT_EQ(reanchored, c.reanchored) << c.what;
  }
}

TEST(ThreadJitter, FirstPeriodSetsAllThreeThenMovingAverage) {
  EcatMasterThread t{};
  uint64_t previous = 0, accumulator = 0;
  ecat_osal::UpdateJitter(&t, &previous, &accumulator, 5000);  // no previous stamp: nothing measured
  EXPECT_EQ(t.jitterAverage, 0u);
  ecat_osal::UpdateJitter(&t, &previous, &accumulator, 5000 + 1000000);
  EXPECT_EQ(t.jitterAverage, 1000000u);
  EXPECT_EQ(t.jitterShortest, 1000000u);
  EXPECT_EQ(t.jitterLongest, 1000000u);
  // The third stamp gives a period of 2024000, which moves the average by (2024000 - 1000000) /
  // 1024 = 1000.
  ecat_osal::UpdateJitter(&t, &previous, &accumulator, 5000 + 1000000 + 2024000);
  EXPECT_EQ(t.jitterShortest, 1000000u);
  EXPECT_EQ(t.jitterLongest, 2024000u);
  EXPECT_EQ(t.jitterAverage, 1001000u);  // weight 1/1024
}

// ---- Real threads ----

struct Probe {
  std::atomic<int> cycles{0};
  // The default is in practice no limit, so a test that does not set it ends the thread through
  // stop.
  std::atomic<int> stopAfter{1 << 30};
  std::atomic<bool> stop{false};
  std::atomic<int> cpus{0};
  std::atomic<bool> onCpu0Only{false};
  // Stays -1 until a cycle has run, which tells "never ran" from the answers 0 and 1.
  std::atomic<int> isCurrent{-1};
  EcatMasterThread* record = nullptr;
};

void Cycle(void* user) {
  auto* p = static_cast<Probe*>(user);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
    p->cpus = CPU_COUNT(&set);
    p->onCpu0Only = CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set);
  }
  p->isCurrent = EcatMasterThreadIsCurrentThread(p->record);
  // Counted last, so whoever sees the new count also sees the values stored above.
  ++p->cycles;
}

int32_t Stop(void* user) {
  auto* p = static_cast<Probe*>(user);
  return p->stop.load() || p->cycles.load() >= p->stopAfter.load() ? 1 : 0;
}

int ProcessCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// Runs a thread's whole life inside the constructor, so the tests look at record, probe and output
// only after the thread was destroyed.
struct ThreadRun {
  EcatMasterThread record{};
  Probe probe;
  std::string output;
  int32_t created = 0;

  ThreadRun(uint16_t kind, uint32_t periodUs, int32_t priority, uint32_t stack, uint32_t affinity, int cycles) {
    probe.record = &record;
    probe.stopAfter = cycles;
    // The kind also serves as the class argument, which selects the nominal priority.
    EcatMasterThreadSetParams(&record, kind, kind, periodUs);
    testing::internal::CaptureStdout();
    created = EcatMasterThreadCreate(Cycle, Stop, &probe, &record, priority, stack, affinity);
    // The started check ends the wait if the thread leaves before reaching the count.
    if (created == 1)
      while (probe.cycles.load() < cycles && EcatMasterThreadIsStarted(&record)) std::this_thread::yield();
    EcatMasterThreadDestroy(&record);
    output = testing::internal::GetCapturedStdout();
  }
};

TEST(MasterThread, StackSizeLimit) {
  ThreadRun small(ECAT_THREAD_KIND_NORMAL, 1000, 1, 16383, 0, 2);
  EXPECT_EQ(small.created, 0);
  EXPECT_EQ(small.output, "Invalid stack size: requested 16383, minimum allowed 16384\n");
  EXPECT_EQ(EcatMasterThreadIsStarted(&small.record), 0);
  ThreadRun enough(ECAT_THREAD_KIND_NORMAL, 1000, 1, 16384, 0, 2);
  EXPECT_EQ(enough.created, 1);
  EXPECT_GE(enough.probe.cycles.load(), 2);
  EXPECT_EQ(EcatMasterThreadIsStarted(&enough.record), 0);
  // Asked from inside the cycle the answer is 1; asked from the test's own thread, below, it is 0.
  EXPECT_EQ(enough.probe.isCurrent.load(), 1);
  EXPECT_EQ(EcatMasterThreadIsCurrentThread(&enough.record), 0);
}

TEST(MasterThread, AffinityAndRefusedPriority) {
  ThreadRun all(ECAT_THREAD_KIND_NORMAL, 500, 2, 65536, 0, 2);
  ASSERT_EQ(all.created, 1);
  // Affinity 0 leaves the thread on all CPUs of the process, while 1 in the next run leaves just
  // CPU 0.
  EXPECT_EQ(all.probe.cpus.load(), ProcessCpus());
  ThreadRun pinned(ECAT_THREAD_KIND_NORMAL, 500, 2, 65536, 1, 2);
  ASSERT_EQ(pinned.created, 1);
  EXPECT_TRUE(pinned.probe.onCpu0Only.load());
  // No system grants priority 1000: the thread warns and runs all the same.
  ThreadRun refused(ECAT_THREAD_KIND_NORMAL, 500, 1000, 65536, 0, 2);
  ASSERT_EQ(refused.created, 1);
  EXPECT_GE(refused.probe.cycles.load(), 2);
  // A match at position 0 is a prefix test; the error number that follows depends on the system.
  EXPECT_EQ(refused.output.rfind("Warning: set scheduling policy and priority failed, error ", 0), 0u)
      << refused.output;
}

TEST(MasterThread, RealTimeKindStampsAndMeasures) {
  // The stamp is shared by the whole process, so it is cleared first; otherwise one left by an
  // earlier thread could be mistaken for this run's.
  ecat_osal::SetSyncStamp(0);
  const uint64_t before = EcatGetSystemTimeNs();
  ThreadRun rt(ECAT_THREAD_KIND_RT, 1000, 3, 65536, 0, 5);
  ASSERT_EQ(rt.created, 1);
  EXPECT_GE(EcatGetTimeForSynchronization(), before);
  const uint64_t shortest = __atomic_load_n(&rt.record.jitterShortest, __ATOMIC_RELAXED);
  const uint64_t average = __atomic_load_n(&rt.record.jitterAverage, __ATOMIC_RELAXED);
  const uint64_t longest = __atomic_load_n(&rt.record.jitterLongest, __ATOMIC_RELAXED);
  EXPECT_GT(shortest, 0u);
  EXPECT_LE(shortest, average);
  EXPECT_LE(average, longest);

  // The low kind writes no stamp and measures nothing.
  ecat_osal::SetSyncStamp(0);
  ThreadRun low(ECAT_THREAD_KIND_LOW, 1000, 3, 65536, 0, 3);
  ASSERT_EQ(low.created, 1);
  EXPECT_EQ(EcatGetTimeForSynchronization(), 0u);
  EXPECT_EQ(low.record.jitterAverage, 0u);
}

// A cycle that stalls the thread for far more than 16 periods: the schedule
// starts again from the clock, counted in the record and told to the
// callback, with nothing on the standard output.
TEST(MasterThread, StallReanchorsCountedAndTold) {
  struct Stall {
    std::atomic<int> cycles{0};
    std::atomic<uint32_t> told{0};
    std::atomic<uint64_t> skipped{0};
  } stall;
  EcatMasterThread record{};
  EcatMasterThreadSetParams(&record, ECAT_THREAD_KIND_NORMAL, ECAT_THREAD_KIND_NORMAL, 500);
  // A lambda without captures converts to a plain function pointer, so its state has to come
  // through user, the pointer given to EcatMasterThreadCreate.
  record.reanchored = [](void* user, uint64_t skipped) {
    auto* s = static_cast<Stall*>(user);
    s->skipped += skipped;
    ++s->told;
  };
  auto cycle = [](void* user) {
    auto* s = static_cast<Stall*>(user);
    // The second cycle stalls for 40 periods.
    if (++s->cycles == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto stop = [](void* user) -> int32_t { return static_cast<Stall*>(user)->cycles.load() >= 4 ? 1 : 0; };
  testing::internal::CaptureStdout();
  ASSERT_EQ(EcatMasterThreadCreate(cycle, stop, &stall, &record, 1, 65536, 0), 1);
  while (stall.cycles.load() < 4 && EcatMasterThreadIsStarted(&record)) std::this_thread::yield();
  EcatMasterThreadDestroy(&record);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("re-anchored"), std::string::npos) << output;
  // A loaded machine may cause further re-anchors, hence a lower bound here and equality only
  // between the record and the callback's totals.
  EXPECT_GE(__atomic_load_n(&record.reanchorCount, __ATOMIC_RELAXED), 1u);
  EXPECT_EQ(stall.told.load(), __atomic_load_n(&record.reanchorCount, __ATOMIC_RELAXED));
  EXPECT_GE(__atomic_load_n(&record.reanchorSkipped, __ATOMIC_RELAXED), 16u);
  EXPECT_EQ(stall.skipped.load(), __atomic_load_n(&record.reanchorSkipped, __ATOMIC_RELAXED));
}

TEST(MasterThread, WorkerPeriodFallsBack) {
  // A period of its own wins; without one the recovery timeout is used and written back in
  // microseconds (250 ms becomes 250000), and without either the period is 100 ms while the record
  // stays 0.
  const struct {
    uint32_t period;    // us
    uint32_t recovery;  // ms
    uint32_t recordPeriod;
    uint64_t ns;
  } cases[] = {
      {0, 0, 0, 100000000ull}, {0, 250, 250000, 250000000ull}, {20000, 250, 20000, 20000000ull}};
  for (const auto& c : cases) {
    EcatMasterThread record{};
    Probe probe;
    probe.stop = true;  // leaves at its first wake-up
    EcatMasterThreadSetParams(&record, 2, ECAT_THREAD_KIND_LOW, c.period);
    record.recoveryTimeout = c.recovery;
    ASSERT_EQ(EcatMasterThreadCreate(Cycle, Stop, &probe, &record, 1, 65536, 0), 1);
    EXPECT_EQ(record.period, c.recordPeriod);
    EXPECT_EQ(ecat_osal::ThreadPeriodNs(&record), c.ns);
    EcatMasterThreadDestroy(&record);
    // Stop is asked before the first cycle, so no cycle has run.
    EXPECT_EQ(probe.cycles.load(), 0);
  }
  // The other kinds need a period of their own.
  EcatMasterThread record{};
  Probe probe;
  EcatMasterThreadSetParams(&record, 0, ECAT_THREAD_KIND_RT, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(EcatMasterThreadCreate(Cycle, Stop, &probe, &record, 1, 65536, 0), 0);
  // Ends the capture; the text itself is not checked.
  testing::internal::GetCapturedStdout();
}

TEST(MasterThread, ParamsAndNullRecords) {
  EcatMasterThread record{};
  const uint16_t nominal[] = {95, 85, 75, 20, 20};
  for (uint32_t cls = 0; cls < 5; ++cls) {
    EXPECT_EQ(EcatMasterThreadSetParams(&record, cls, 1, 500), 0u);
    EXPECT_EQ(record.priority, nominal[cls]);
  }
  EXPECT_EQ(record.kind, 1);
  EXPECT_EQ(record.period, 500u);
  EXPECT_EQ(EcatMasterThreadSetParams(nullptr, 0, 0, 1), 0x8015u);
  EXPECT_EQ(EcatMasterThreadIsStarted(nullptr), 0);
  EXPECT_EQ(EcatMasterThreadIsCurrentThread(nullptr), 0);
  EcatMasterThreadDestroy(&record);  // no thread: only the flag
  EcatMasterThreadDestroy(nullptr);
  EXPECT_EQ(EcatMasterThreadGetCurrentThreadId(), static_cast<uintptr_t>(pthread_self()));
}

}  // namespace
