// The cycle processor in periodic mode, on its own thread; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "cycle_runner/qel_cycle_proc.h"
#include "host_os/qel_osal.h"

namespace {

// Microseconds, the unit of the period that QelCycleProcInit takes: 2000 gives a cycle every 2 ms,
// and the waits of 5 * kPeriodUs below span five periods, 10 ms.
constexpr uint32_t kPeriodUs = 2000;

// The header must stay the first member, since of() casts the header's address back to the whole
// Entity. Init zeroes the header only, so the fields after it keep what a test set before Init.
struct Entity {
  QelCycleProcEntity header;
  std::atomic<int> order_errors{0};
  std::atomic<int> step{0};  // 0 next is Begin, 1 Commit, 2 Compute
  std::atomic<int> cycles{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::atomic<uint32_t> sleep_us{0};
  char thread_name[16] = {};
  std::atomic<pthread_t> thread{};
  // The callbacks are installed while the cycle runs, so a cycle can see
  // some of them and not others: a cycle counts only when its Begin ran
  // after all three were in place (active is the cycle thread's own).
  std::atomic<bool> armed{false};
  bool active = false;
};

Entity* of(QelCycleProcEntity* e) { return reinterpret_cast<Entity*>(e); }

// Counts a mismatch instead of asserting, because it runs on the cycle thread. The next step
// follows from want, not from the step found: if Compute (2) arrives while 1 is due, one error is
// counted, step becomes (2 + 1) % 3 = 0, and the next Begin matches again.
void expect_step(QelCycleProcEntity* e, int want) {
  Entity* x = of(e);
  if (x->step.load() != want) ++x->order_errors;
  x->step = (want + 1) % 3;
}

void begin(QelCycleProcEntity* e) {
  Entity* x = of(e);
  x->active = x->armed.load();
  if (!x->active) return;
  expect_step(e, 0);
  if (x->cycles.load() == 0) {
    pthread_getname_np(pthread_self(), x->thread_name, sizeof x->thread_name);
    x->thread = pthread_self();
  } else if (!pthread_equal(x->thread.load(), pthread_self())) {
    ++x->order_errors;
  }
}
// inside and finished bracket the sleep, so a test can act in the middle of a callback and later
// tell whether the callback was waited for.
void commit(QelCycleProcEntity* e) {
  Entity* x = of(e);
  if (!x->active) return;
  expect_step(e, 1);
  const uint32_t sleep = x->sleep_us.load();
  if (sleep != 0) {
    x->inside = true;
    QelOsalSleep(sleep);
    x->finished = true;
  }
}
// Counts last, so cycles holds completed cycles and stays 0 throughout the first one, which begin
// relies on to record the thread once.
void compute(QelCycleProcEntity* e) {
  if (!of(e)->active) return;
  expect_step(e, 2);
  ++of(e)->cycles;
}

// Must follow Init, which zeroes the slots. The cycle thread is already running by then, so the
// release stores pair with the acquire loads in run_slot, and armed is set after all three.
void install(Entity& x) {
  __atomic_store_n(&x.header.begin, &begin, __ATOMIC_RELEASE);
  __atomic_store_n(&x.header.commit, &commit, __ATOMIC_RELEASE);
  __atomic_store_n(&x.header.compute, &compute, __ATOMIC_RELEASE);
  x.armed = true;
}

TEST(PeriodicCycle, RunsTheThreeCallbacksInOrderOnItsOwnThread) {
  Entity x;
  ASSERT_EQ(QelCycleProcInit(&x.header, kPeriodUs, 0, 5), 0u);
  install(x);
  while (x.cycles.load() < 20) QelOsalSleep(1000);
  EXPECT_EQ(QelCycleProcStep(&x.header, 1), QEL_CYCLE_PROC_E_ARGUMENT) << "no manual steps";
  ASSERT_EQ(QelCycleProcUninit(&x.header), 0u);
  const int cycles = x.cycles.load();
  QelOsalSleep(5 * kPeriodUs);
  EXPECT_EQ(x.cycles.load(), cycles) << "no cycle after Uninit";
  EXPECT_EQ(x.order_errors.load(), 0);
  EXPECT_STREQ(x.thread_name, "QelCycleProc");
  EXPECT_FALSE(pthread_equal(x.thread.load(), pthread_self()));
}

TEST(PeriodicCycle, UninitWaitsForTheRunningCallback) {
  Entity x;
  x.sleep_us = 50000;
  ASSERT_EQ(QelCycleProcInit(&x.header, kPeriodUs, 0, 1), 0u);
  install(x);
  while (!x.inside.load()) QelOsalSleep(500);
  // The stop event is looked at only between cycles, so the join inside Uninit lasts until Commit
  // and the Compute after it have returned.
  ASSERT_EQ(QelCycleProcUninit(&x.header), 0u);
  EXPECT_TRUE(x.finished.load()) << "Uninit returned while Commit still slept";
  EXPECT_EQ(x.step.load(), 0) << "the cycle it was in ran to its end";
}

struct Hooked {
  QelCycleSubscriberInterface hooks;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
};

TEST(PeriodicCycle, UnsubscribeWaitsForTheRunningHook) {
  Entity x;
  ASSERT_EQ(QelCycleProcInit(&x.header, kPeriodUs, 0, 1), 0u);
  Hooked s;
  // Filled in before Subscribe, because the cycle thread reads these plain fields without further
  // synchronisation once the subscriber is in the table.
  s.hooks = {nullptr, nullptr, nullptr, nullptr};
  s.hooks.commitDone = [](QelCycleSubscriberInterface* h) {
    auto* self = reinterpret_cast<Hooked*>(h);
    ++self->calls;
    self->inside = true;
    QelOsalSleep(30000);
    self->finished = true;
  };
  ASSERT_EQ(QelCycleProcSubscribe(&x.header, &s.hooks), 0u);
  while (!s.inside.load()) QelOsalSleep(500);
  // Unsubscribe needs the cycle lock, which run_cycle holds from the sync wait to Compute, so it
  // cannot return while the hook sleeps.
  ASSERT_EQ(QelCycleProcUnsubscribe(&x.header, &s.hooks), 0u);
  EXPECT_TRUE(s.finished.load());
  const int calls = s.calls.load();
  QelOsalSleep(5 * kPeriodUs);
  EXPECT_EQ(s.calls.load(), calls) << "no hook after Unsubscribe";
  EXPECT_EQ(QelCycleProcUninit(&x.header), 0u);
}

TEST(PeriodicCycle, SyncWaitPacesTheCycle) {
  Entity x;
  QelOsalHandle go = 0;
  ASSERT_EQ(QelOsalEventInitialize(&go, "cycle go"), 0u);
  ASSERT_EQ(QelCycleProcInit(&x.header, 500, 0, 1), 0u);
  // Each cycle waits up to 5 ms for the event; a time-out skips the cycle.
  static QelOsalHandle event;
  // The wait is a plain function pointer, so its lambda cannot capture and reaches the handle
  // through a static.
  event = go;
  // Set before install, so that no counted cycle can slip through without waiting for the event.
  ASSERT_EQ(QelCycleSetSyncEvent(&x.header, [](void*) -> uint32_t { return QelOsalEventWait(event, 5000); }, nullptr),
            0u);
  install(x);
  QelOsalSleep(30000);
  EXPECT_EQ(x.cycles.load(), 0) << "no cycle ran without its sync event";
  for (int i = 0; i < 3; ++i) {
    // Read before the event is set; read afterwards, it could already include the new cycle and
    // the loop below would wait for one more.
    const int before = x.cycles.load();
    ASSERT_EQ(QelOsalEventSet(go), 0u);
    while (x.cycles.load() == before) QelOsalSleep(200);
  }
  // Ends the thread before the event is destroyed, as the thread may still be waiting on it.
  ASSERT_EQ(QelCycleProcUninit(&x.header), 0u);
  EXPECT_EQ(x.cycles.load(), 3);
  EXPECT_EQ(QelOsalEventDestroy(go), 0u);
}

}  // namespace
