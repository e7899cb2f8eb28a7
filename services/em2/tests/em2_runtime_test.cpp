// The runtime's configuration pools and its thread and timer helpers. The
// pool cases lean on ASan and the host OS layer's live-block count: a block
// freed twice, freed from static data or left behind fails them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <host_os/qel_osal.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qel_cfg_pool_ops.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace {

// Item pointers of a pool, in order.
std::vector<QelCfgWord*> ItemsOf(const QelCfgWord* pool) {
  std::vector<QelCfgWord*> items;
  // The item pointers lie straight after the tag word, so the memory from pool + 1 on is read as
  // an array of pointers that ends at the first null. The pool must not be null; an empty one
  // gives an empty vector.
  for (auto* const* item = reinterpret_cast<QelCfgWord* const*>(pool + 1); *item != nullptr; ++item) {
    items.push_back(*item);
  }
  return items;
}

// A heap item of the plug-in's own kind (freed with its pool).
QelCfgWord* HeapValue(QelCfgWord id, QelCfgWord value) {
  // The heap flag in the tag lets a later destroy tell this block from a static item: 0xB01
  // becomes 0x20000B01. Without it the block would outlive its pool and fail the live count in
  // TearDown.
  auto* item = static_cast<QelCfgValueItem*>(QelOsalMemAlloc(sizeof(QelCfgValueItem)));
  *item = QelCfgValueItem{id | QEL_CFG_HEAP_FLAG, value};
  return &item->tag;
}

// Each case starts from the live-block count it finds and must return to it, so blocks held from
// before the case do not disturb it. Cases destroy their own heap pools; the items and static
// pools below are plain members, which destroy must leave alone.
struct Em2Pool : ::testing::Test {
  void SetUp() override { live = QelOsalTestLiveAllocations(); }
  void TearDown() override {
    // Disarmed first, so that a case left early by a failed ASSERT cannot pass its armed failure
    // on to the next one.
    QelOsalTestFailNextAllocations(0);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "every block of the case was freed";
  }
  int64_t live = 0;
  // Three static value items of the thread processor in a static pool.
  QelCfgValueItem priority{0xB01, 50}, cpu{0xB02, 3}, stack{0xB03, 65536};
  // Slots left out of the braces are null, and that null ends the list ItemsOf walks.
  QelCfgStaticPool threads{0x10000B00, {&priority.tag, &cpu.tag, &stack.tag}};
  // The same pool nested, as a thread processor's pool carries a child's.
  QelCfgValueItem capacity{0x601, 20};
  QelCfgStaticPool child{0x10000600, {&capacity.tag}};
  // The nested pool stands in the middle, so a copy also has to carry on correctly with the item
  // after it.
  QelCfgStaticPool parent{0x10000B00, {&priority.tag, &child.tag, &stack.tag}};
};

TEST_F(Em2Pool, ACopySharesItsLeafItemsAndFreesOnlyItsOwnBlock) {
  QelCfgWord* copy = QELConfigurationPoolCreate(&threads.tag);
  ASSERT_NE(copy, nullptr);
  // The static tag 0x10000B00 gains the heap flag 0x20000000; the pool flag and the identifier
  // 0xB00 stay as they were.
  EXPECT_EQ(copy[0], 0x30000B00u) << "the copy is a heap pool";
  EXPECT_EQ(ItemsOf(copy), (std::vector<QelCfgWord*>{&priority.tag, &cpu.tag, &stack.tag}));
  EXPECT_EQ(QelOsalTestLiveAllocations(), live + 1) << "one block: the copy's list";
  QELConfigurationItemDestroy(copy);
  EXPECT_EQ(priority.value, 50u) << "the shared items are untouched";
  EXPECT_EQ(threads.tag, 0x10000B00u);
}

TEST_F(Em2Pool, ANestedPoolIsCopiedAndFreedWithItsOuterCopy) {
  QelCfgWord* copy = QELConfigurationPoolCreate(&parent.tag);
  ASSERT_NE(copy, nullptr);
  const std::vector<QelCfgWord*> items = ItemsOf(copy);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], &priority.tag);
  EXPECT_NE(items[1], &child.tag) << "the inner pool is a copy";
  EXPECT_EQ(*items[1], 0x30000600u);
  EXPECT_EQ(ItemsOf(items[1]), (std::vector<QelCfgWord*>{&capacity.tag}));
  EXPECT_EQ(items[2], &stack.tag);
  // Two blocks, the outer list and the inner list. The capacity item is shared, so it adds none.
  EXPECT_EQ(QelOsalTestLiveAllocations(), live + 2);
  QELConfigurationItemDestroy(copy);  // TearDown: both copies gone, nothing else freed
}

TEST_F(Em2Pool, AppendToAStaticPoolGivesAHeapPoolAndLeavesTheStaticOneAlone) {
  // A bytewise snapshot, item pointers included: the memcmp below would notice a changed tag as
  // well as a changed or added list entry.
  const QelCfgStaticPool before = threads;
  QelCfgValueItem queue{0xB04, 64};
  QelCfgWord* pool = &threads.tag;
  // Append takes the address of the caller's pointer because it may have to put another pool
  // there. From here on pool names a heap block that the case must destroy, while queue lives on
  // the stack and, having no heap flag, is not freed with it.
  ASSERT_EQ(qel2::CfgAppend(&pool, &queue.tag), ECAT_S_NOERROR);
  EXPECT_NE(pool, &threads.tag);
  EXPECT_EQ(pool[0], 0x30000B00u);
  EXPECT_EQ(ItemsOf(pool), (std::vector<QelCfgWord*>{&priority.tag, &cpu.tag, &stack.tag, &queue.tag}));
  EXPECT_EQ(std::memcmp(&before, &threads, sizeof before), 0);
  QELConfigurationItemDestroy(pool);
}

TEST_F(Em2Pool, PrependWinsOverAnItemOfTheSameIdentifier) {
  QelCfgWord* pool = Param_EventHandler_Config_Create();
  ASSERT_NE(pool, nullptr);
  QelCfgValueItem first{0x601, 10}, second{0x601, 20};
  ASSERT_EQ(qel2::CfgAppend(&pool, &first.tag), ECAT_S_NOERROR);
  ASSERT_EQ(qel2::CfgPrepend(&pool, &second.tag), ECAT_S_NOERROR);
  // The list is now second, first. The optional last argument of CfgFind counts matches from 0, so
  // 0 gives second, 1 gives first and 2 finds nothing.
  EXPECT_EQ(qel2::CfgFind(pool, 0x601), &second.tag);
  EXPECT_EQ(qel2::CfgFind(pool, 0x601, 1), &first.tag) << "the caller's item is still there, second";
  EXPECT_EQ(qel2::CfgFind(pool, 0x601, 2), nullptr);
  QELConfigurationItemDestroy(pool);
}

TEST_F(Em2Pool, FindIgnoresTagFlagsAndTakesTheFirstListed) {
  QelCfgWord* pool = Param_Transaction_Config_Create();
  QelCfgWord* heap = HeapValue(0xB01, 1);
  QelCfgValueItem plain{0xB01, 2}, other{0xB02, 3};
  // The list becomes other, heap, plain. Position k counts only items with a matching identifier,
  // so 0xB01 with k = 1 is plain, although plain is the third entry.
  ASSERT_EQ(qel2::CfgAppend(&pool, &other.tag), ECAT_S_NOERROR);
  ASSERT_EQ(qel2::CfgAppend(&pool, heap), ECAT_S_NOERROR);
  ASSERT_EQ(qel2::CfgAppend(&pool, &plain.tag), ECAT_S_NOERROR);
  struct Row {
    const QelCfgWord* pool;
    uint32_t id, k;
    const QelCfgWord* found;
  } rows[] = {
      {pool, 0xB01, 0, heap},          {pool, 0xB01, 1, &plain.tag},
      {pool, 0xB01, 2, nullptr},       {pool, 0xB02, 0, &other.tag},
      {pool, 0x20000B01, 0, nullptr},  // an identifier has no flags
      {nullptr, 0xB01, 0, nullptr},    // a null pool is empty
      {&CfgDefaultEventTracer.tag, 0x602, 0, CfgDefaultEventTracer.items[1]},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qel2::CfgFind(row.pool, row.id, row.k), row.found) << std::hex << row.id << " k=" << row.k;
  }
  QELConfigurationItemDestroy(pool);  // frees the heap item with it
}

TEST_F(Em2Pool, DestroyingAReferenceLeavesItsTargetAlive) {
  QelCfgWord* target = QELConfigurationPoolCreate(&threads.tag);
  auto* reference = static_cast<QelCfgReferenceItem*>(QelOsalMemAlloc(sizeof(QelCfgReferenceItem)));
  *reference = QelCfgReferenceItem{0xB05 | QEL_CFG_HEAP_FLAG, target};
  QelCfgWord* pool = Param_MasterState_Config_Create();
  ASSERT_EQ(qel2::CfgAppend(&pool, &reference->tag), ECAT_S_NOERROR);
  // Frees the pool's list and the reference item, but must not follow the pointer in that item. If
  // it did, the read of target below would touch freed memory and the second destroy would free it
  // twice.
  QELConfigurationItemDestroy(pool);
  EXPECT_EQ(ItemsOf(target).size(), 3u) << "the target is still readable";
  QELConfigurationItemDestroy(target);
}

TEST_F(Em2Pool, DefaultTracerPoolAndEmptyPools) {
  EXPECT_EQ(EventTracerOutputDefault, &CfgDefaultEventTracer.tag);
  EXPECT_EQ(CfgDefaultEventTracer.tag, 0x10000600u);
  const auto* capacityItem = reinterpret_cast<const QelCfgValueItem*>(qel2::CfgFind(EventTracerOutputDefault, 0x601));
  ASSERT_NE(capacityItem, nullptr);
  EXPECT_EQ(capacityItem->value, 100u);
  const auto* filter = reinterpret_cast<const QelCfgPairItem*>(qel2::CfgFind(EventTracerOutputDefault, 0x602));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->first, 0xF0000000u);
  EXPECT_EQ(filter->second, 0u);
  QELConfigurationItemDestroy(EventTracerOutputDefault) /* static: ignored */;
  QELConfigurationItemDestroy(nullptr);

  // Each expected tag is the pool and heap flags, 0x30000000, plus the identifier of that kind of
  // pool: 0x600 gives 0x30000600.
  const std::pair<QelCfgWord* (*)(), QelCfgWord> constructors[] = {
      {Param_EventHandler_Config_Create, 0x30000600}, {Param_Transaction_Config_Create, 0x30000C00},
      {Param_ENILoader_Config_Create, 0x30000400},    {Param_MasterState_Config_Create, 0x30000900},
      {Param_PI_Config_Create, 0x30000800},           {Param_AcExport_Config_Create, 0x30000F00},
      {Param_Autoconfigurator_Config_Create, 0x30000E00}};
  for (const auto& [create, tag] : constructors) {
    QelCfgWord* pool = create();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool[0], tag);
    EXPECT_TRUE(ItemsOf(pool).empty());
    QELConfigurationItemDestroy(pool);
  }
}

// Out of memory at every allocation of each operation: 0x8001 (null for
// the constructors), the caller's pool as it was, nothing left allocated;
// then the operation succeeds once memory is there.
TEST_F(Em2Pool, EveryFailedAllocationKeepsThePoolAndReportsOutOfMemory) {
  QelCfgValueItem added{0xB06, 1};
  struct Row {
    const char* name;
    bool heapSource;  // the operation works on a heap copy of parent
    // Gets the address of a pool pointer, as the append and prepend calls do. The two rows that
    // create a pool of their own free it again before they report success.
    std::function<uint32_t(QelCfgWord**)> run;
  } rows[] = {
      {"copy", false,
       [](QelCfgWord** pool) {
         QelCfgWord* copy = QELConfigurationPoolCreate(*pool);
         if (copy == nullptr) return ECAT_E_NOMEMORY;
         QELConfigurationItemDestroy(copy);
         return ECAT_S_NOERROR;
       }},
      {"append to static", false, [&](QelCfgWord** pool) { return qel2::CfgAppend(pool, &added.tag); }},
      {"prepend to static", false, [&](QelCfgWord** pool) { return qel2::CfgPrepend(pool, &added.tag); }},
      {"append to heap", true, [&](QelCfgWord** pool) { return qel2::CfgAppend(pool, &added.tag); }},
      {"prepend to heap", true, [&](QelCfgWord** pool) { return qel2::CfgPrepend(pool, &added.tag); }},
      {"empty pool", false,
       [](QelCfgWord**) {
         QelCfgWord* pool = Param_PI_Config_Create();
         if (pool == nullptr) return ECAT_E_NOMEMORY;
         QELConfigurationItemDestroy(pool);
         return ECAT_S_NOERROR;
       }},
  };
  for (const Row& row : rows) {
    // Made before a failure is armed, so the heap copy itself succeeds and is already counted in
    // before.
    QelCfgWord* source = row.heapSource ? QELConfigurationPoolCreate(&parent.tag) : &parent.tag;
    const std::vector<QelCfgWord*> items = ItemsOf(source);
    const int64_t before = QelOsalTestLiveAllocations();
    uint32_t result = ECAT_E_NOMEMORY;
    // n is the number of allocations let through before one fails. n = 0 fails the first, n = 1
    // the second, until n reaches the number the operation needs and it succeeds. The limit of 64
    // ends the loop if it never does.
    for (uint32_t n = 0; result == ECAT_E_NOMEMORY && n < 64; ++n) {
      QelOsalTestFailAllocationAfter(n);
      QelCfgWord* pool = source;
      result = row.run(&pool);
      // In the successful round the armed failure was never used up, and it would otherwise hit a
      // later allocation.
      QelOsalTestFailNextAllocations(0);
      if (result == ECAT_E_NOMEMORY) {
        EXPECT_EQ(pool, source) << row.name << " n=" << n;
        EXPECT_EQ(ItemsOf(source), items) << row.name << " n=" << n;
        EXPECT_EQ(QelOsalTestLiveAllocations(), before) << row.name << " n=" << n;
      } else {
        // After a success the operation may have replaced the pool, so only the returned pointer
        // may be used and freed. Rows that leave pool alone keep the static parent here, which the
        // check after the loop does not destroy.
        source = pool;
      }
    }
    EXPECT_EQ(result, ECAT_S_NOERROR) << row.name;
    if (source != &parent.tag) QELConfigurationItemDestroy(source);
  }
}

// ---- Threads and timer ----

// Counts calls; wakes a waiter when a count is reached.
struct Calls {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  int endAt = 0;  // the call that returns 6 (0: never)
  // The limit of 20 seconds turns a thread that never calls into a failure instead of a hang.
  // ASSERT_TRUE returns from Wait only, so the calling test still goes on to destroy its thread.
  void Wait(int atLeast) {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return count >= atLeast; })) << count;
  }
  uint32_t Call() {
    std::lock_guard<std::mutex> hold(lock);
    ++count;
    changed.notify_all();
    // Count is at least 1 here, so an endAt of 0 never matches. With endAt = 3 the results are 0,
    // 0, 6.
    return count == endAt ? 6 : 0;
  }
  int Count() {
    std::lock_guard<std::mutex> hold(lock);
    return count;
  }
};

// Adapts Calls to the function-and-context form of the thread helpers. The Calls object must
// outlive the thread, which is why the tests destroy the thread before their locals go out of
// scope.
uint32_t CountCall(void* calls) { return static_cast<Calls*>(calls)->Call(); }

TEST(Em2Threads, AWorkerEndsWhenItsFunctionReturnsSixAndDestroyJoinsIt) {
  Calls calls;
  calls.endAt = 3;
  QelEm2Thread* thread = nullptr;
  ASSERT_EQ(QELThreadCreateEx(CountCall, &calls, 0, 0, 0, &thread), ECAT_S_NOERROR);
  calls.Wait(3);
  // The worker has already ended by itself, yet its handle still has to be given back through
  // destroy.
  EXPECT_EQ(QELThreadDestroy(thread), ECAT_S_NOERROR);
  EXPECT_EQ(calls.Count(), 3) << "no call after the one that returned 6";

  // A worker that never ends by itself stops at destroy.
  Calls endless;
  ASSERT_EQ(QELThreadCreateEx(CountCall, &endless, 0, 0, 0, &thread), ECAT_S_NOERROR);
  endless.Wait(2);
  EXPECT_EQ(QELThreadDestroy(thread), ECAT_S_NOERROR);
  const int stopped = endless.Count();
  EXPECT_EQ(endless.Count(), stopped);
  EXPECT_EQ(QELThreadDestroy(nullptr), ECAT_S_NOERROR);
  EXPECT_EQ(QELThreadCreateEx(nullptr, nullptr, 0, 0, 0, &thread), ECAT_E_INVALIDARG);
}

// What the worker saw of itself.
struct Seen {
  // The -1 is no policy or priority the test expects, so a record the worker never filled in fails
  // the checks.
  int policy = -1;
  int priority = -1;
  cpu_set_t cpus{};
  Calls calls;  // the one call, awaited before destroy stops the worker
};

uint32_t SeeSelf(void* raw) {
  auto* seen = static_cast<Seen*>(raw);
  sched_param parameter{};
  pthread_getschedparam(pthread_self(), &seen->policy, &parameter);
  seen->priority = parameter.sched_priority;
  pthread_getaffinity_np(pthread_self(), sizeof seen->cpus, &seen->cpus);
  // Reported last, once the record is complete: the test waits for this call before it destroys
  // the thread and reads the fields. The 6 below then keeps the function from running again.
  seen->calls.Call();
  return 6;
}

// A CPU of the process other than CPU 0 (0 means "no affinity"); -1 when
// the process runs on CPU 0 only.
int SomeCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  // Searches downwards and stops before CPU 0: a process allowed on CPUs 0 to 3 gets 3.
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return -1;
}

TEST(Em2Threads, PriorityAndAffinityAreAppliedWhereTheSystemAllows) {
  const int cpu = SomeCpu();
  Seen seen;
  // A marker that is never dereferenced. It differs from null, so it shows that a failed create
  // did not write to the slot at all.
  QelEm2Thread* thread = reinterpret_cast<QelEm2Thread*>(0x1);
  // A priority no system grants: no thread, no record, the slot alone.
  EXPECT_EQ(QELThreadCreateEx(SeeSelf, &seen, 100, 0, 0, &thread), ECAT_E_SYSCALL);
  EXPECT_EQ(thread, reinterpret_cast<QelEm2Thread*>(0x1));
  // Priority 10 is valid but needs rights the process may lack, so a refusal skips the test rather
  // than failing it. A cpu of -1 is passed as 0, which asks for no affinity.
  const uint32_t created = QELThreadCreateEx(SeeSelf, &seen, 10, cpu > 0 ? cpu : 0, 0, &thread);
  if (created == ECAT_E_SYSCALL) {
    EXPECT_EQ(thread, reinterpret_cast<QelEm2Thread*>(0x1)) << "a refused thread leaves the slot alone";
    GTEST_SKIP() << "the system refuses SCHED_FIFO to this process: priority and affinity not read back";
  }
  ASSERT_EQ(created, ECAT_S_NOERROR);
  seen.calls.Wait(1);
  ASSERT_EQ(QELThreadDestroy(thread), ECAT_S_NOERROR);
  EXPECT_EQ(seen.policy, SCHED_FIFO);
  EXPECT_EQ(seen.priority, 10);
  if (cpu > 0) {
    EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &seen.cpus));
  }
}

TEST(Em2Threads, RefusedStacksAndCpuNumbersFallBackToTheDefaults) {
  // The test's own CPU set. A new thread inherits its creator's set, so an unpinned worker must
  // see exactly this one.
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  struct Row {
    uint32_t cpu, stack;
  } rows[] = {{0, 1024}, {0, 4096}, {1024, 0}, {5000, 262144}};
  for (const Row& row : rows) {
    Seen seen;
    QelEm2Thread* thread = nullptr;
    ASSERT_EQ(QELThreadCreateEx(SeeSelf, &seen, 0, row.cpu, row.stack, &thread), ECAT_S_NOERROR) << row.stack;
    seen.calls.Wait(1);
    ASSERT_EQ(QELThreadDestroy(thread), ECAT_S_NOERROR);
    EXPECT_TRUE(CPU_EQUAL(&seen.cpus, &all)) << "unpinned, cpu " << row.cpu;
  }
}

TEST(Em2Threads, ASignalledThreadRunsOncePerSignal) {
  Calls calls;
  QelEm2SignalThread* thread = nullptr;
  ASSERT_EQ(QELThreadSignalCreate(CountCall, &calls, &thread), ECAT_S_NOERROR);
  EXPECT_EQ(calls.Count(), 0) << "no call without a signal";
  EXPECT_EQ(QELThreadSignalSendSignal(thread), ECAT_S_NOERROR);
  EXPECT_EQ(QELThreadSignalSendSignal(thread), ECAT_S_NOERROR);
  // Both signals were sent without a wait between them, so a count of 2 shows they were not merged
  // into one. Waiting before destroy makes sure that neither is still pending.
  calls.Wait(2);
  EXPECT_EQ(QELThreadSignalDestroy(thread), ECAT_S_NOERROR);
  EXPECT_EQ(calls.Count(), 2) << "destroy's own wake-up calls nothing";
  EXPECT_EQ(QELThreadSignalDestroy(nullptr), ECAT_S_NOERROR);
}

// Fails at its third call: the cyclic thread ends by itself.
uint32_t FailThird(void* raw) {
  auto* calls = static_cast<Calls*>(raw);
  calls->Call();
  // Calls 1 and 2 give success, call 3 the error. Call and Count take the lock separately, which
  // is enough because a single thread runs this function.
  return calls->Count() >= 3 ? ECAT_E_INVALIDARG : ECAT_S_NOERROR;
}

TEST(Em2Threads, ACyclicThreadEndsAtAnErrorResultOrAtDestroy) {
  Calls failing;
  QelEm2CyclicThread* thread = nullptr;
  ASSERT_EQ(QELThreadCyclicCreate(FailThird, &failing, 1000000, &thread), ECAT_S_NOERROR);
  failing.Wait(3);
  // As with the plain worker, a thread that ended by itself is still handed to destroy, and the
  // count must stay at 3.
  EXPECT_EQ(QELThreadCyclicDestroy(thread), ECAT_S_NOERROR);
  EXPECT_EQ(failing.Count(), 3);

  Calls endless;
  ASSERT_EQ(QELThreadCyclicCreate(CountCall, &endless, 1000000, &thread), ECAT_S_NOERROR);
  endless.Wait(2);
  EXPECT_EQ(QELThreadCyclicDestroy(thread), ECAT_S_NOERROR);
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, so the product is computed in 64 bits whatever the width of
  // time_t.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// After a stall of three and a half periods the three missed deadlines
// pass at once (none is skipped), and the fourth is waited for. In a
// thread of its own: the timer raises its creator to FIFO 95.
TEST(Em2Timer, AfterAStallTheMissedPeriodsReturnAtOnceThenItPacesAgain) {
  constexpr int64_t kPeriod = 200000000;
  std::thread([] {
    // Read before the timer exists, so its deadlines cannot lie earlier than start plus whole
    // periods, and the lower bound checked below holds even on a slow machine.
    const int64_t start = MonotonicNs();
    QelEm2Timer* timer = QELTimerCreate(0, kPeriod);
    ASSERT_NE(timer, nullptr);
    // With deadlines at 200, 400, 600 and 800 ms, a stall of 700 ms misses three and leaves about
    // 100 ms to the fourth.
    const timespec stall{0, 700000000};
    nanosleep(&stall, nullptr);
    for (int missed = 0; missed < 3; ++missed) EXPECT_EQ(QELTimerWait(timer), ECAT_S_NOERROR);
    const int64_t caughtUp = MonotonicNs();
    EXPECT_EQ(QELTimerWait(timer), ECAT_S_NOERROR);
    const int64_t paced = MonotonicNs();
    // The bound is 1000 ms after start. Waits that each took a full period would end near 1300 ms,
    // so the bound tells the two apart and still leaves some 300 ms for scheduling delays.
    EXPECT_LT(caughtUp, start + 4 * kPeriod + kPeriod) << "the missed periods did not wait";
    EXPECT_GE(paced, start + 4 * kPeriod) << "the fourth deadline was waited for";
    EXPECT_EQ(QELTimerDestroy(timer), ECAT_S_NOERROR);
  }).join();
  EXPECT_EQ(QELTimerDestroy(nullptr), ECAT_S_NOERROR);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QELTimerCreate(0, kPeriod), nullptr) << "out of memory";
  // Taken before the clock is read, so it can be at most equal to that later reading of
  // CLOCK_REALTIME.
  const int64_t realtime = QELTimerTimestamp();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_LE(realtime, static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
  EXPECT_EQ(QELTimerTimestampToNs(realtime), realtime);
}

}  // namespace
