// Periodic master threads on absolute CLOCK_REALTIME deadlines.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ecat_osal_internal.h"
#include "ecatmqel/ecat_result.h"

// Runs the master's periodic threads. EcatMasterThreadSetParams stores kind and period, and
// EcatMasterThreadCreate builds an EcatOsThread from them and starts ThreadBody. That loop gets
// its wake-up time from NextDeadline, sleeps until then, asks the stop callback and runs the
// cycle, after which UpdateJitter records the spacing. Fields that other threads query are
// accessed atomically. EcatMasterThreadDestroy only joins, so the stop callback must first be made
// to return nonzero.
struct EcatOsThread {
  pthread_t handle;
  uint64_t period;  // ns
  // Bit n allows CPU n; 0 leaves the thread's affinity as it is.
  uint32_t affinity;
  uint64_t previous;     // monotonic stamp of the previous cycle, 0 = none
  uint64_t accumulator;  // 1024 x the average period
  uint64_t deadline;     // CLOCK_REALTIME ns
};

namespace ecat_osal {

namespace {

// 100 ms, used for a low-kind thread that has neither a period nor a recovery timeout.
constexpr uint64_t kDefaultWorkerPeriodNs = 100000000ull;

void SetStarted(EcatMasterThread* thread, uint8_t value) { __atomic_store_n(&thread->started, value, __ATOMIC_RELEASE); }

// Leaves the output untouched on failure, which the loop in ThreadBody relies on.
bool ReadRealtime(uint64_t* ns) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  *ns = ToNs(ts);
  return true;
}

void* ThreadBody(void* arg) {
  auto* start = static_cast<EcatMasterThreadStart*>(arg);
  EcatMasterThread* thread = start->thread;
  EcatOsThread* os = thread->os;
  // Published before the first callback, so EcatMasterThreadIsCurrentThread already answers
  // correctly inside it.
  __atomic_store_n(&thread->self, EcatMasterThreadGetCurrentThreadId(), __ATOMIC_RELEASE);

  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = start->priority;
  // A refusal, for instance for lack of privilege, only brings a warning; the thread goes on with
  // the scheduling it has.
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) printf("Warning: set scheduling policy and priority failed, error %d (%s)\n", rc, strerror(rc));
  if (os->affinity != 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 32; ++cpu)
      if ((os->affinity >> cpu) & 1u) CPU_SET(cpu, &set);
    rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (rc != 0) printf("Warning: set affinity for the thread failed: error %d (%s)\n", rc, strerror(rc));
  }
  os->previous = 0;
  os->accumulator = 0;
  // The start time is the first deadline, so the first cycle normally comes one period later.
  if (!ReadRealtime(&os->deadline)) {
    printf("%s: error in clock_gettime(), %s\n", "EcatMasterThreadClockInit", strerror(errno));
    SetStarted(thread, 0);
    return nullptr;
  }

  const uint16_t kind = thread->kind;
  for (;;) {
    // Preset so that a failed clock read looks like being on time; the next deadline is then
    // simply one period on.
    uint64_t now = os->deadline;
    ReadRealtime(&now);
    uint64_t skipped = 0;
    bool reanchored = false;
    os->deadline = NextDeadline(os->deadline, os->period, now, &skipped, &reanchored);
    if (reanchored) {
      __atomic_fetch_add(&thread->reanchorCount, 1u, __ATOMIC_RELAXED);
      __atomic_fetch_add(&thread->reanchorSkipped, skipped, __ATOMIC_RELAXED);
      // Runs on this thread before the sleep, so a slow handler delays the cycle.
      if (thread->reanchored != nullptr) thread->reanchored(start->user, skipped);
    }
    const struct timespec deadline = FromNs(os->deadline);
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    // Asked after the sleep: a stop request takes effect at the next wake-up, and no further cycle
    // runs.
    if (start->stop(start->user) != 0) break;
    if (kind == ECAT_THREAD_KIND_RT) EcatTimeForSynchAdd();
    uint64_t t = 0;
    // Stamped before the cycle, so the jitter measures start to start and not the time the cycle
    // takes.
    if (kind != ECAT_THREAD_KIND_LOW) EcatTimerNsGetCurTimeStamp(&t);
    start->cycle(start->user);
    if (kind != ECAT_THREAD_KIND_LOW) UpdateJitter(thread, &os->previous, &os->accumulator, t);
  }
  SetStarted(thread, 0);
  return nullptr;
}

}  // namespace

// Normally one period after the old deadline, not after now, so lateness does not add up. With
// deadline 5000 and period 1000, a now of 5300 gives 6000. A result already in the past makes the
// sleep return at once, and so catches up on missed cycles.
uint64_t NextDeadline(uint64_t deadline, uint64_t period, uint64_t now, uint64_t* skipped, bool* reanchored) {
  const uint64_t next = deadline + period;
  *skipped = 0;
  *reanchored = false;
  // The first comparison keeps the unsigned subtraction from wrapping when now is still before the
  // next deadline.
  if (now > next && now - next > kCatchUpLimit * period) {
    // Far behind: running every missed cycle back to back would hog the CPU.
    *skipped = (now - next) / period;
    *reanchored = true;
    return now;
  }
  if (deadline > now && deadline - now > period) {
    // The clock went back by more than a period: do not stall for the step.
    // Smaller steps (clock adjustment) are absorbed by the sleep.
    *reanchored = true;
    // With deadline 5000, period 1000 and now 3500, the gap of 1500 exceeds a period and the
    // result is 4500. No cycle was missed, so skipped stays 0.
    return now + period;
  }
  return next;
}

// Keeps a moving average in which a new distance weighs 1/1024. With an average of 1000 the
// accumulator is 1024000; a distance of 2024 makes it 1024000 + 2024 - 1000 = 1025024, an average
// of 1001. The first call only stores the stamp, as there is no distance yet.
void UpdateJitter(EcatMasterThread* thread, uint64_t* previous, uint64_t* accumulator, uint64_t t) {
  if (*previous != 0) {
    const uint64_t d = t - *previous;
    // Seeds the average with the present distance, both at the start and whenever the published
    // average is 0.
    if (*accumulator == 0 || __atomic_load_n(&thread->jitterAverage, __ATOMIC_RELAXED) == 0)
      *accumulator = d * 1024;
    const uint64_t shortest = __atomic_load_n(&thread->jitterShortest, __ATOMIC_RELAXED);
    // 0 stands for no value yet, so the first distance replaces it.
    if (shortest == 0 || d < shortest) __atomic_store_n(&thread->jitterShortest, d, __ATOMIC_RELAXED);
    if (d > __atomic_load_n(&thread->jitterLongest, __ATOMIC_RELAXED))
      __atomic_store_n(&thread->jitterLongest, d, __ATOMIC_RELAXED);
    *accumulator = *accumulator + d - *accumulator / 1024;
    __atomic_store_n(&thread->jitterAverage, *accumulator / 1024, __ATOMIC_RELAXED);
  }
  *previous = t;
}

// The period in use, which can be the default while the record's own period field is 0.
uint64_t ThreadPeriodNs(const EcatMasterThread* thread) { return thread->os != nullptr ? thread->os->period : 0; }

}  // namespace ecat_osal

extern "C" {

// A running thread took its kind and period at its start, so new values count from the next
// create.
uint32_t EcatMasterThreadSetParams(EcatMasterThread* thread, uint32_t priorityClass, uint16_t kind, uint32_t period) {
  if (thread == nullptr) return ECAT_E_INVALIDPOINTER;
  // A start sets them while statistics queries on other threads read them.
  const uint16_t priority = priorityClass == 0 ? 95 : priorityClass == 1 ? 85 : priorityClass == 2 ? 75 : 20;
  __atomic_store_n(&thread->kind, kind, __ATOMIC_RELEASE);
  __atomic_store_n(&thread->period, period, __ATOMIC_RELEASE);
  __atomic_store_n(&thread->priority, priority, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

// Returns 1 on success and 0 otherwise. The new thread works on the caller's record, which must
// therefore stay valid until EcatMasterThreadDestroy has joined it.
int32_t EcatMasterThreadCreate(EcatThreadCycleFn cycle, EcatThreadStopFn stop, void* user, EcatMasterThread* thread,
                               int32_t priority, uint32_t stackSize, uint32_t affinity) {
  // A second create on a running record would lose the first thread.
  if (thread == nullptr || cycle == nullptr || stop == nullptr || thread->os != nullptr) return 0;
  thread->start.user = user;
  thread->start.cycle = cycle;
  thread->start.stop = stop;
  thread->start.thread = thread;
  thread->start.priority = priority;
  if (stackSize < ECAT_THREAD_MIN_STACK) {
    printf("Invalid stack size: requested %u, minimum allowed %u\n", stackSize, ECAT_THREAD_MIN_STACK);
    return 0;
  }

  // From us to ns, widened first: 5000000 us becomes 5000000000 ns, which no longer fits 32 bits.
  uint64_t period = static_cast<uint64_t>(__atomic_load_n(&thread->period, __ATOMIC_ACQUIRE)) * 1000;
  // A low-kind thread without a period takes its recovery timeout: 200 ms is stored as 200000 us
  // and runs as 200000000 ns. Very long timeouts are capped at the largest 32-bit count of us.
  if (thread->kind == ECAT_THREAD_KIND_LOW && period == 0) {
    const uint64_t recovery = static_cast<uint64_t>(thread->recoveryTimeout) * 1000;  // ms to us
    const uint32_t periodUs = recovery > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(recovery);
    __atomic_store_n(&thread->period, periodUs, __ATOMIC_RELEASE);
    period = static_cast<uint64_t>(periodUs) * 1000;
    if (period == 0) period = ecat_osal::kDefaultWorkerPeriodNs;
  }
  if (period == 0) {  // a period-0 SCHED_FIFO loop would never yield the CPU
    printf("Invalid thread period: 0\n");
    return 0;
  }

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    printf("Failed to init thread attribute: error %d\n", rc);
    return 0;
  }
  rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc != 0) {
    printf("Failed to set stack size attribute for thread: error %d\n", rc);
    pthread_attr_destroy(&attr);
    return 0;
  }
  auto* os = static_cast<EcatOsThread*>(malloc(sizeof(EcatOsThread)));
  if (os == nullptr) {
    pthread_attr_destroy(&attr);
    return 0;
  }
  memset(os, 0, sizeof *os);
  os->affinity = affinity;
  os->period = period;
  // Must be in place before pthread_create, because the new thread reads it right away.
  thread->os = os;
  __atomic_store_n(&thread->self, uintptr_t{0}, __ATOMIC_RELEASE);
  // Set before the thread runs, so that a body that ends at once clears it
  // for good.
  ecat_osal::SetStarted(thread, 1);
  rc = pthread_create(&os->handle, &attr, ecat_osal::ThreadBody, &thread->start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ecat_osal::SetStarted(thread, 0);
    // Clears the pointer again, as a later create would otherwise take the record for a running
    // one.
    thread->os = nullptr;
    free(os);
    return 0;
  }
  return 1;
}

// Blocks until the thread body has returned, so it must not be called from that thread. The handle
// is freed after the join, since the body uses it up to its end.
void EcatMasterThreadDestroy(EcatMasterThread* thread) {
  if (thread == nullptr) return;
  if (thread->os != nullptr) {
    pthread_join(thread->os->handle, nullptr);
    __atomic_store_n(&thread->self, uintptr_t{0}, __ATOMIC_RELEASE);
    free(thread->os);
    thread->os = nullptr;
  }
  ecat_osal::SetStarted(thread, 0);
}

// Turns 0 as soon as the body ends, but the record still needs EcatMasterThreadDestroy before it
// can be started again.
int32_t EcatMasterThreadIsStarted(const EcatMasterThread* thread) {
  return thread != nullptr && __atomic_load_n(&thread->started, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

int32_t EcatMasterThreadIsCurrentThread(const EcatMasterThread* thread) {
  // Not yet published: the caller is not that thread, which publishes first.
  const uintptr_t self = thread != nullptr ? __atomic_load_n(&thread->self, __ATOMIC_ACQUIRE) : 0;
  return self != 0 && self == EcatMasterThreadGetCurrentThreadId() ? 1 : 0;
}

uintptr_t EcatMasterThreadGetCurrentThreadId(void) { return static_cast<uintptr_t>(pthread_self()); }

}  // extern "C"
