// Thread and timer helpers: a worker with real-time priority, affinity and
// stack size; cyclic, signalled and event-handler threads; a periodic timer
// on absolute deadlines. Deadlines run on the monotonic clock, so a step of
// the wall clock neither stalls a period nor bursts through several.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <host_os/qel_osal.h>

#include <atomic>
#include <cstdlib>

#include "service_ecatmqel2/qel_binding.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace {

// Each create call fills a heap record, hands it to a new pthread and returns it as the handle;
// the matching main loop then calls the caller's function until a stop request or an ending
// result. The record is shared by both sides, so the destroy calls stop the loop first, join it,
// and only then free the memory. Worker and signal threads are stopped through a semaphore or
// flag, the event thread by detaching its handler. The timer has no thread of its own: it paces
// whichever thread calls its wait.
constexpr uint32_t kEndWorker = 6;
constexpr int64_t kNsPerSecond = 1000000000;
// The event thread's wait slices: a detach the master does not announce
// with a key is still seen within one slice.
constexpr uint32_t kEventWaitMs = 100;
constexpr uint32_t kTimerPriority = 95;
// Matches the 1024 bits of cpu_set_t, so the check in WorkerMain keeps CPU_SET inside the set;
// 1023 is the highest usable index.
constexpr uint32_t kCpuSetSize = 1024;
// The event thread's handler holds the fewest events the master allows
// (it refuses a capacity below 2).
constexpr uint32_t kEventCapacity = 2;

// Bit 15 marks an error: 0x8001 fails, while 0, 6 and 10 pass.
bool Failed(uint32_t result) { return (result & 0x8000u) != 0; }

// A signal handler can interrupt the wait, so EINTR retries; otherwise a caller would go on
// without the post it relies on.
void SemWait(sem_t* semaphore) {
  while (sem_wait(semaphore) != 0 && errno == EINTR) {
  }
}

// Splits nanoseconds into whole seconds and remainder: 1500000000 becomes 1 s and 500000000 ns.
// The input must not be negative, or the nanosecond part would be negative too.
timespec ToTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Because the deadline is absolute, one that has already passed returns at once, and time spent
// before the call does not lengthen the period.
void SleepUntil(int64_t deadline) {
  const timespec at = ToTimespec(deadline);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

}  // namespace

struct QelEm2Thread {
  QELThreadFunction function;
  void* argument;
  pthread_t id;
  sem_t stop;
  uint32_t cpu;
};

struct QelEm2CyclicThread {
  QELThreadFunction function;
  void* argument;
  pthread_t id;
  // In nanoseconds, as CyclicMain adds it straight to a nanosecond deadline.
  uint64_t period;
  std::atomic<uint8_t> stop;
};

struct QelEm2SignalThread {
  QELThreadFunction function;
  void* argument;
  pthread_t id;
  sem_t started;
  sem_t signal;
  std::atomic<uint8_t> stop;
};

struct QelEm2EventThread {
  QELThreadSyncFunction function;
  void* argument;
  pthread_t id;
  // Set once the thread exists; it tells QELThreadSyncDestroy whether there is a completion to
  // wait for and a thread to join.
  bool running;
  uint32_t master;
  uint32_t queue;
  uint32_t handler;
  sem_t completion;
};

struct QelEm2Timer {
  int64_t period;
  int64_t next;
};

namespace {

// Calls the function back to back without sleeping, so the function must do its own blocking. Only
// the result 6 ends the loop from inside; error codes do not, unlike in the cyclic and signal
// threads. A stop posted early enough ends the worker before its first call.
void* WorkerMain(void* raw) {
  auto* thread = static_cast<QelEm2Thread*>(raw);
  // Zero means unpinned, so a worker cannot be pinned to CPU 0 through this parameter.
  if (thread->cpu != 0 && thread->cpu < kCpuSetSize) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(thread->cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // a refusal leaves it unpinned
  }
  while (sem_trywait(&thread->stop) != 0) {
    if (thread->function(thread->argument) == kEndWorker) break;
  }
  return nullptr;
}

// The first call comes at once, later ones at start plus whole periods. After an overrun the
// missed deadlines are caught up without sleeping: with a 1 ms period and a first call of 2.5 ms,
// the second call starts at 2.5 ms, and if it is short the third follows directly, then the loop
// sleeps until 3 ms.
void* CyclicMain(void* raw) {
  auto* thread = static_cast<QelEm2CyclicThread*>(raw);
  int64_t deadline = MonotonicNs();
  while (thread->stop.load(std::memory_order_acquire) == 0) {
    if (Failed(thread->function(thread->argument))) break;
    deadline += static_cast<int64_t>(thread->period);
    SleepUntil(deadline);
  }
  return nullptr;
}

void* SignalMain(void* raw) {
  auto* thread = static_cast<QelEm2SignalThread*>(raw);
  sem_post(&thread->started);
  while (thread->stop.load(std::memory_order_acquire) == 0) {
    SemWait(&thread->signal);
    // Checked again after waking, because the destroy call posts the same semaphore merely to end
    // the wait; without this the function would run once more.
    if (thread->stop.load(std::memory_order_acquire) != 0) break;
    if (Failed(thread->function(thread->argument))) break;
  }
  return nullptr;
}

bool HandlerDetached(uint32_t handler) {
  uint32_t flags = 0, status = 0;
  return QELMasterEventHandlerGetStatus(handler, &flags, &status) == ECAT_S_NOERROR &&
         (flags & ECAT_V2_HANDLER_DETACHED) != 0;
}

void* EventMain(void* raw) {
  auto* thread = static_cast<QelEm2EventThread*>(raw);
  for (;;) {
    uint32_t key = 0;
    const uint32_t waited = QELSyncQueueWait(thread->queue, kEventWaitMs, &key);
    if (Failed(waited)) break;
    // Only a result of 10 with a foreign key reaches the function. Other non-error results, and
    // the handler's own key, just prompt a look at whether the handler has been detached.
    if (waited != 10 || key == thread->handler) {
      if (HandlerDetached(thread->handler)) break;
      continue;
    }
    if (Failed(thread->function(key, thread->argument, thread->handler))) break;
  }
  // The last touch of the record; each way out of the loop passes here, so a destroy call waiting
  // for completion is released even if the function ended the thread earlier.
  sem_post(&thread->completion);
  return nullptr;
}

}  // namespace

extern "C" {

uint32_t QELThreadCreateEx(QELThreadFunction function, void* argument, uint32_t priority, uint32_t cpu,
                           uint32_t stackSize, QelEm2Thread** thread) {
  if (function == nullptr || thread == nullptr) return ECAT_E_INVALIDARG;
  auto* made = static_cast<QelEm2Thread*>(std::calloc(1, sizeof(QelEm2Thread)));
  if (made == nullptr) return ECAT_E_NOMEMORY;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int refused = 0;
  if (priority != 0) {
    sched_param parameter{};
    parameter.sched_priority = static_cast<int>(priority);
    // Without explicit scheduling the new thread would inherit its creator's policy and ignore the
    // two settings after it. The results are combined with a bitwise or, so all three calls run
    // and any refusal gives a nonzero value.
    refused = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) |
              pthread_attr_setschedpolicy(&attributes, SCHED_FIFO) |
              pthread_attr_setschedparam(&attributes, &parameter);
  }
  if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);  // refused: the default stays
  made->function = function;
  made->argument = argument;
  made->cpu = cpu;
  sem_init(&made->stop, 0, 0);
  // The record must be complete here, as the worker may read it before pthread_create returns. A
  // refused priority skips creation and takes the same cleanup path.
  const int created = refused != 0 ? refused : pthread_create(&made->id, &attributes, WorkerMain, made);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    sem_destroy(&made->stop);
    std::free(made);
    return ECAT_E_SYSCALL;
  }
  *thread = made;
  return ECAT_S_NOERROR;
}

uint32_t QELThreadCreate(QELThreadFunction function, void* argument, QelEm2Thread** thread) {
  // On Linux 1024 bytes is below the smallest permitted stack, so the request is refused and the
  // default size is used.
  return QELThreadCreateEx(function, argument, 70, 0, 1024, thread);
}

// Called from another thread, it blocks until the function call in progress returns.
uint32_t QELThreadDestroy(QelEm2Thread* thread) {
  if (thread == nullptr) return ECAT_S_NOERROR;
  if (pthread_equal(thread->id, pthread_self())) {
    // The worker ends itself: its function returns 6 and the worker touches
    // the record no more.
    pthread_detach(thread->id);
  } else {
    sem_post(&thread->stop);
    pthread_join(thread->id, nullptr);
  }
  sem_destroy(&thread->stop);
  std::free(thread);
  return ECAT_S_NOERROR;
}

uint32_t QELThreadCyclicCreate(QELThreadFunction function, void* argument, uint64_t period,
                               QelEm2CyclicThread** thread) {
  if (function == nullptr || thread == nullptr) return ECAT_E_INVALIDARG;
  // Zeroed memory gives the stop flag the 0 that CyclicMain needs to keep looping.
  auto* made = static_cast<QelEm2CyclicThread*>(std::calloc(1, sizeof(QelEm2CyclicThread)));
  if (made == nullptr) return ECAT_E_NOMEMORY;
  made->function = function;
  made->argument = argument;
  made->period = period;
  if (pthread_create(&made->id, nullptr, CyclicMain, made) != 0) {
    std::free(made);
    return ECAT_E_SYSCALL;
  }
  *thread = made;
  return ECAT_S_NOERROR;
}

// The flag is read only between calls, so this can block for a running call plus the sleep after
// it. Call it from another thread, since it joins.
uint32_t QELThreadCyclicDestroy(QelEm2CyclicThread* thread) {
  if (thread == nullptr) return ECAT_S_NOERROR;
  thread->stop.store(1, std::memory_order_release);
  pthread_join(thread->id, nullptr);
  std::free(thread);
  return ECAT_S_NOERROR;
}

uint32_t QELThreadSignalCreate(QELThreadFunction function, void* argument, QelEm2SignalThread** thread) {
  if (function == nullptr || thread == nullptr) return ECAT_E_INVALIDARG;
  auto* made = static_cast<QelEm2SignalThread*>(std::calloc(1, sizeof(QelEm2SignalThread)));
  if (made == nullptr) return ECAT_E_NOMEMORY;
  made->function = function;
  made->argument = argument;
  sem_init(&made->started, 0, 0);
  sem_init(&made->signal, 0, 0);
  if (pthread_create(&made->id, nullptr, SignalMain, made) != 0) {
    sem_destroy(&made->started);
    sem_destroy(&made->signal);
    std::free(made);
    return ECAT_E_SYSCALL;
  }
  SemWait(&made->started);
  *thread = made;
  return ECAT_S_NOERROR;
}

// Signals are counted, not merged: three sent during one long call lead to three further calls.
uint32_t QELThreadSignalSendSignal(QelEm2SignalThread* thread) {
  if (thread == nullptr) return ECAT_E_INVALIDARG;
  sem_post(&thread->signal);
  return ECAT_S_NOERROR;
}

uint32_t QELThreadSignalDestroy(QelEm2SignalThread* thread) {
  if (thread == nullptr) return ECAT_S_NOERROR;
  // The flag goes up before the post, so the woken thread is sure to see it. Signals still pending
  // are dropped.
  thread->stop.store(1, std::memory_order_release);
  sem_post(&thread->signal);
  pthread_join(thread->id, nullptr);
  sem_destroy(&thread->started);
  sem_destroy(&thread->signal);
  std::free(thread);
  return ECAT_S_NOERROR;
}

uint32_t QELThreadSyncCreate(uint32_t master, uint32_t queue, QELThreadSyncFunction function, void* argument,
                             QelEm2EventThread** thread) {
  if (master == 0 || queue == 0) return ECAT_E_INVALIDPOINTER;
  if (function == nullptr || thread == nullptr) return ECAT_E_INVALIDARG;
  auto* made = static_cast<QelEm2EventThread*>(std::calloc(1, sizeof(QelEm2EventThread)));
  if (made == nullptr) return ECAT_E_NOMEMORY;
  made->function = function;
  made->argument = argument;
  made->master = master;
  made->queue = queue;
  sem_init(&made->completion, 0, 0);
  // The handler gets its filter and capacity before it is attached, and the thread starts last
  // because EventMain compares keys with the handler. The first error skips the remaining steps
  // and is what the caller receives.
  uint32_t result = QELMasterEventHandlerCreate(master, queue, &made->handler);
  if (result == ECAT_S_NOERROR) result = QELMasterEventHandlerAddFilter(made->handler, 0x46FFFFFF, 0x7FFFFFF);
  if (result == ECAT_S_NOERROR) result = QELMasterEventHandlerSetCapacity(made->handler, kEventCapacity);
  if (result == ECAT_S_NOERROR) result = QELMasterEventHandlerAttach(made->handler);
  if (result == ECAT_S_NOERROR && pthread_create(&made->id, nullptr, EventMain, made) != 0) {
    result = ECAT_E_SYSCALL;
  }
  if (result != ECAT_S_NOERROR) {
    QELThreadSyncDestroy(made);
    return result;
  }
  made->running = true;
  *thread = made;
  return ECAT_S_NOERROR;
}

// The detach makes EventMain leave its loop, and the handler is destroyed only after completion,
// because the loop queries its status until then.
uint32_t QELThreadSyncDestroy(QelEm2EventThread* thread) {
  if (thread == nullptr) return ECAT_S_NOERROR;
  if (thread->handler != 0) {
    // Without a thread the handler is only released (a half-built record).
    QELMasterEventHandlerDetach(thread->handler);
    if (thread->running) SemWait(&thread->completion);
    QELMasterEventHandlerDestroy(thread->handler);
  }
  if (thread->running) pthread_join(thread->id, nullptr);
  sem_destroy(&thread->completion);
  std::free(thread);
  return ECAT_S_NOERROR;
}

// Wall-clock time, not comparable with the timer's monotonic deadlines.
int64_t QELTimerTimestamp(void) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

int64_t QELTimerTimestampToNs(int64_t timestamp) { return timestamp; }

// Raises the calling thread to real-time priority and leaves it there, so create the timer in the
// thread that will wait on it. The first deadline is one period from now.
QelEm2Timer* QELTimerCreate(uint32_t /*reserved*/, uint64_t period) {
  auto* timer = static_cast<QelEm2Timer*>(QelOsalMemAlloc(sizeof(QelEm2Timer)));
  if (timer == nullptr) return nullptr;
  sched_param parameter{};
  parameter.sched_priority = kTimerPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter);  // a refusal is ignored
  timer->period = static_cast<int64_t>(period);
  timer->next = MonotonicNs() + timer->period;
  return timer;
}

uint32_t QELTimerWait(QelEm2Timer* timer) {
  if (timer == nullptr) return ECAT_E_INVALIDARG;
  const int64_t deadline = timer->next;
  // Advances from the planned deadline, not from the present, so lateness does not accumulate.
  // With a 1 ms period and a first wait at 3.4 ms, three waits return at once and the fourth
  // sleeps until 4 ms.
  timer->next += timer->period;
  SleepUntil(deadline);
  return ECAT_S_NOERROR;
}

uint32_t QELTimerDestroy(QelEm2Timer* timer) {
  QelOsalMemFree(timer);
  return ECAT_S_NOERROR;
}

}  // extern "C"
