// The thread processor against the version-2 stand-in with its cycle thread
// running: the master form (the thread brings its own master up; the
// creator blocks on start and stop), the default form inside the test's
// loop, and functions run in the thread through transactions.
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "em2_processor_fixture.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

// Whether this process may run a thread at SCHED_FIFO 94.
bool RealTimePermitted() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param param{};
  param.sched_priority = 94;
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  pthread_attr_setschedparam(&attr, &param);
  pthread_t probe;
  const bool permitted = pthread_create(&probe, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  if (permitted) pthread_join(probe, nullptr);
  pthread_attr_destroy(&attr);
  return permitted;
}

void TapMasterUp(QelEm2SyncLoop*, uint32_t master, uint32_t result, void* context) {
  Record(context, Hex(result) + (master != 0 ? ":m" : ":0"));
}
void TapStop(QelEm2SyncLoop*, void* context) { Record(context, "stop"); }

// A function run in the thread: the thread it ran on, and what it returns.
struct Work {
  std::thread::id ranOn;
  uint32_t answer = 0;  // 0: done (the step is cleared)
  std::atomic<bool>* hold = nullptr;  // spins while true
  int priority = -1;                  // SCHED_FIFO priority of that thread, 0 otherwise
};

uint32_t RunWork(QelEm2SyncLoop*, QelEm2Transaction* transaction, void* argument) {
  auto* work = static_cast<Work*>(argument);
  work->ranOn = std::this_thread::get_id();
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
    work->priority = policy == SCHED_FIFO ? param.sched_priority : 0;
  }
  while (work->hold != nullptr && work->hold->load()) std::this_thread::yield();
  if (work->answer == 0) transaction->step = nullptr;
  return work->answer;
}

struct Em2ProcessorThread : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    ASSERT_EQ(V2P(v2sim_cycle_start)(1000), 0u);
    threads = ThreadCount();
  }
  void TearDown() override {
    EXPECT_TRUE(ThreadsBackTo(threads)) << "no thread is left behind";
    V2P(v2sim_cycle_stop)();
    Em2ProcessorBed::TearDown();
  }
  // A master-form pool around a master pool brought up to target.
  QelCfgWord* MasterForm(uint32_t target, std::initializer_list<QelCfgWord*> extra) {
    QelCfgWord* loader = MakePool(0x4, {qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(EM2_TWO_AXES_ENI))});
    QelCfgWord* masterPool =
        MakePool(0x3, {qel2::NewValueItem(0x301, 0), qel2::NewValueItem(0x30B, target), qel2::NewValueItem(0x303, 500),
                       qel2::NewValueItem(0x304, 1), loader, Callback(0x308, TapMasterUp, NewTap("up"))});
    masterPool[0] = 0xB05 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG;
    QelCfgWord* pool = MakePool(0xB, {masterPool, Callback(0xB07, TapNotify, NewTap("init")),
                                      Callback(0xB08, TapStop, NewTap("thread"))});
    for (QelCfgWord* item : extra) EXPECT_EQ(qel2::CfgAppend(&pool, item), 0u);
    return pool;
  }
  static QelCfgWord* Transports(uint32_t capacity) {
    QelCfgWord* pool = MakePool(0xC, {qel2::NewValueItem(0xC01, capacity)});
    pool[0] = 0xB10 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG;
    return pool;
  }
  // Runs work in the thread and waits for its transaction: the result.
  static uint32_t Execute(void* processor, Work* work, uint32_t waitUs = 30000000) {
    uint32_t handle = 0;
    const uint32_t queued = qel2::ThreadProcessorExecuteFunction(0, processor, RunWork, work, &handle);
    if (queued != 0) return queued;
    const uint32_t waited = qel2::TransactionWait(handle, waitUs);
    return waited != 0 ? waited : qel2::TransactionGetResult(handle);
  }
  // Drains the test's loop until ready() (bounded), giving other threads time.
  template <typename Ready>
  bool DrainUntil(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      Drain();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ready();
  }
  uint32_t threads = 0;
  void* processor = nullptr;
};

// Both threading models of the stand-in's master: with threads of its own
// the thread loop dispatches keys; without, the thread's loop drives the
// master's frames at its cycle time. Either way the creator returns after
// the master's init callbacks, functions run in the thread, and the stop
// returns once the thread has ended.
TEST_F(Em2ProcessorThread, MasterFormComesUpRunsFunctionsInItsThreadAndStops) {
  for (int32_t masterThreads : {4, 0}) {
    SCOPED_TRACE(masterThreads);
    ASSERT_EQ(V2P(v2sim_set_init_parameter)("threads.count", masterThreads), 0u);
    testing::internal::CaptureStdout();
    const uint32_t started = qel2::ThreadProcessorStart(nullptr, 0, MasterForm(4, {Transports(2)}), &processor);
    const Log up = Take();
    Work plain{};
    Work failing{{}, 0x8123};
    Work later{{}, qel2::kUnderWay};
    const uint32_t ran = started == 0 ? Execute(processor, &plain) : started;
    const uint32_t failed = started == 0 ? Execute(processor, &failing) : started;
    // Left unset by its function; its transport serves the next one.
    const uint32_t unset = started == 0 ? Execute(processor, &later, 20000) : started;
    uint32_t again = 0;
    for (int k = 0; k < 3 && again == 0 && started == 0; ++k) again = Execute(processor, &plain);
    const uint32_t stopped = started == 0 ? qel2::ThreadProcessorStop(nullptr, processor) : 0;
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0u) << printed;
    EXPECT_EQ(up, (Log{"up:0:m", "init:0"})) << "the master's init callbacks first, then OnInitComplete";
    EXPECT_EQ(ran, 0u);
    EXPECT_NE(plain.ranOn, std::this_thread::get_id());
    // 94 where permitted (the timer model's timer raises its thread to 95),
    // else the creator's.
    EXPECT_EQ(plain.priority, RealTimePermitted() ? (masterThreads != 0 ? 94 : 95) : 0);
    if (masterThreads != 0) {
      EXPECT_NE(printed.find("Thread is created (prio=" + std::to_string(plain.priority) + " "), std::string::npos)
          << "the message tells the priority the thread got: " << printed;
    }
    EXPECT_EQ(failed, 0x8123u);
    EXPECT_EQ(unset, 0x8018u) << "a time-out: the transaction stays unset";
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(stopped, qel2::kUnderWay);
    EXPECT_EQ(Take(), (Log{"thread:stop"})) << printed;
    EXPECT_NE(printed.find("Thread Processor: Thread Processor is stopped"), std::string::npos) << printed;
    EXPECT_TRUE(ThreadsBackTo(threads));
  }
}

TEST_F(Em2ProcessorThread, ExecuteFunctionRefusesWithoutPoolOrFreeTransport) {
  testing::internal::CaptureStdout();
  Work work{};
  uint32_t withoutPool = ~0u;
  if (qel2::ThreadProcessorStart(nullptr, 0, MasterForm(4, {}), &processor) == 0) {
    withoutPool = Execute(processor, &work);
    EXPECT_EQ(qel2::ThreadProcessorStop(nullptr, processor), qel2::kUnderWay);
  }
  std::atomic<bool> hold{true};
  Work held{{}, 0, &hold};
  uint32_t first = 0, second = 0, third = 0, busy = ~0u;
  if (qel2::ThreadProcessorStart(nullptr, 0, MasterForm(4, {Transports(2)}), &processor) == 0) {
    EXPECT_EQ(qel2::ThreadProcessorExecuteFunction(0, processor, RunWork, &held, &first), 0u);
    EXPECT_EQ(qel2::ThreadProcessorExecuteFunction(0, processor, RunWork, &work, &second), 0u);
    busy = qel2::ThreadProcessorExecuteFunction(0, processor, RunWork, &work, &third);
    hold = false;
    EXPECT_EQ(qel2::TransactionWait(first, 30000000), 0u);
    EXPECT_EQ(qel2::TransactionWait(second, 30000000), 0u);
    EXPECT_EQ(qel2::ThreadProcessorStop(nullptr, processor), qel2::kUnderWay);
  }
  Take();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(withoutPool, 0x8002u) << printed;
  EXPECT_EQ(busy, 0x8805u) << printed;
  EXPECT_NE(printed.find("Thread Processor: Transaction Pool wasn't allocated on Thread Processor"), std::string::npos);
  EXPECT_NE(printed.find("Thread Processor: Can't find free Transaction to synchronize on: 0x8805"), std::string::npos);
}

// A master thread that ends early records its error and releases the
// creator, which gets 0x803A with no thread, master or loop left.
TEST_F(Em2ProcessorThread, AMasterThreadThatFailsEarlyReleasesTheCreator) {
  const struct {
    const char* call;
    const char* line;
  } rows[] = {
      {"EcatSyncQueueCreate", "Thread Processor: An error occurred while initializing Synchronization Loop: 0x8001"},
      {"EcatMasterCreateMaster", "Thread Processor: Master initialization in thread failed : 0x8001"},
      {"EcatMasterEventProviderCreate", "Thread Processor: Can't get Event Provider in Thread: 0x8001"},
      {"EcatAttachMaster", "Thread Processor: Master initialization in thread failed : 0x8001"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    ASSERT_EQ(V2P(v2sim_inject)(row.call, 1, 0x8001), 0u);
    testing::internal::CaptureStdout();
    processor = reinterpret_cast<void*>(1);
    const uint32_t started = qel2::ThreadProcessorStart(nullptr, 0, MasterForm(4, {Transports(2)}), &processor);
    const std::string printed = testing::internal::GetCapturedStdout();
    V2P(v2sim_inject)(row.call, 1, 0);
    EXPECT_EQ(started, 0x803Au) << printed;
    EXPECT_EQ(processor, nullptr);
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_TRUE(ThreadsBackTo(threads));
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_MASTER), live[2] + 1) << "only the bed's own";
    Take();
  }
}

// A master that takes longer than the creator's bound to come up, or to go
// down: the call returns 0x8018 with its message at the bound, and the
// thread, left to itself, takes the master down and ends the processor: no
// thread or master stays behind.
TEST_F(Em2ProcessorThread, StartAndStopReturnAtTheirBoundAndTheThreadEndsTheRest) {
  struct Bounds {
    qel2::ThreadProcessorBounds kept = qel2::g_threadProcessorBounds;
    ~Bounds() { qel2::g_threadProcessorBounds = kept; }
  } restore;
  const struct {
    const char* what;
    const char* slowCall;  // ends at the 1500th bus cycle, 1.5 s on
    bool atStart;
    const char* line;
  } rows[] = {
      {"start", "EcatAttachMaster", true,
       "Thread Processor: Can't wait sync event 'Master Processor creation is completed': 0x8018"},
      {"stop", "EcatDetachMaster", false, "Thread Processor: Can't wait sync event 'Master is stopped': 0x8018"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    qel2::g_threadProcessorBounds = {row.atStart ? 200000u : restore.kept.startUs, 200000u};
    if (row.atStart) {
      ASSERT_EQ(V2P(v2sim_set_underway)(row.slowCall, 1500), 0u);
    }
    testing::internal::CaptureStdout();
    const uint32_t started = qel2::ThreadProcessorStart(nullptr, 0, MasterForm(4, {Transports(2)}), &processor);
    uint32_t stopped = 0;
    if (!row.atStart && started == 0) {
      ASSERT_EQ(V2P(v2sim_set_underway)(row.slowCall, 1500), 0u);
      stopped = qel2::ThreadProcessorStop(nullptr, processor);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(row.atStart ? started : stopped, 0x8018u) << printed;
    if (row.atStart) {
      EXPECT_EQ(processor, nullptr);
    }
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_TRUE(ThreadsBackTo(threads)) << "the thread ended the processor";
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_MASTER), live[2] + 1) << "only the bed's own";
    V2P(v2sim_set_underway)(row.slowCall, 0);
    Take();
  }
}

// Inside the test's loop: children start one after the other in pool
// order, OnInitComplete comes in the parent's loop, the stop answers 7 and
// OnDestroy follows once the thread's loop has emptied. A child that fails
// to start ends the starting; OnInitComplete and OnDestroy get its error.
TEST_F(Em2ProcessorThread, DefaultFormStartsChildrenInOrderAndEndsInTheParentLoop) {
  const struct {
    const char* name;
    uint32_t firstCapacity;  // the master refuses fewer than 2 events
    uint32_t children;       // of identifier 0x600 running
    Log log;
  } rows[] = {
      {"both start", 100, 1, {"first:0", "second:0", "init:0", "destroy:0"}},
      {"the first fails", 1, 0, {"init:8002", "destroy:8002"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool initSeen = false, destroySeen = false;
    struct Seen {
      bool* flag;
      Tap* tap;
    } init{&initSeen, NewTap("init")}, destroy{&destroySeen, NewTap("destroy")};
    auto seen = [](QelEm2SyncLoop*, uint32_t result, void* context) {
      auto* s = static_cast<Seen*>(context);
      Record(s->tap, Hex(result));
      *s->flag = true;
    };
    auto child = [this](const char* name, uint32_t capacity) {
      return MakePool(0x6, {qel2::NewValueItem(0x601, capacity), Callback(0x603, TapNotify, NewTap(name))});
    };
    QelCfgWord* pool = MakePool(0xB, {child("first", row.firstCapacity), Transports(2), child("second", 100),
                                      qel2::NewCallbackItem(0xB07, reinterpret_cast<void*>(+seen), &init),
                                      qel2::NewCallbackItem(0xB09, reinterpret_cast<void*>(+seen), &destroy)});
    testing::internal::CaptureStdout();
    const uint32_t started = qel2::ThreadProcessorStart(loop, master, pool, &processor);
    const bool up = DrainUntil([&] { return initSeen; });
    void* found = nullptr;
    const uint32_t got = qel2::ThreadProcessorGetChildProcessor(processor, 0x600, &found);
    const uint32_t none = qel2::ThreadProcessorGetChildProcessor(processor, 0x800, &found);
    Work work{};
    const uint32_t ran = up ? Execute(processor, &work) : ~0u;
    const uint32_t stopped = qel2::ThreadProcessorStop(loop, processor);
    const bool down = DrainUntil([&] { return destroySeen; });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, 0u);
    EXPECT_TRUE(up) << printed;
    EXPECT_EQ(got, row.children != 0 ? 0u : 0x8003u);
    EXPECT_EQ(none, 0x8003u);
    EXPECT_EQ(ran, 0u) << "functions run in the thread either way";
    EXPECT_NE(work.ranOn, std::this_thread::get_id());
    EXPECT_EQ(stopped, qel2::kUnderWay);
    EXPECT_TRUE(down) << printed;
    EXPECT_EQ(Take(), row.log) << printed;
  }
}

// The master processor's thread child (item 0xB00 behind marker 4) is
// this thread processor: started at its level, stopped first on the way
// down, and gone with the master.
TEST_F(Em2ProcessorThread, AMasterProcessorRunsAThreadChild) {
  bool done = false;
  auto up = [](QelEm2SyncLoop*, uint32_t, uint32_t result, void* context) {
    *static_cast<bool*>(context) = true;
    EXPECT_EQ(result, 0u);
  };
  QelCfgWord* loader = MakePool(0x4, {qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(EM2_TWO_AXES_ENI))});
  QelCfgWord* pool = MakePool(
      0x3, {qel2::NewValueItem(0x301, 0), qel2::NewValueItem(0x30B, 6), qel2::NewValueItem(0x303, 500), loader,
            qel2::NewCallbackItem(0x308, reinterpret_cast<void*>(+up), &done), qel2::NewValueItem(0x30C, 4),
            MakePool(0xB, {Transports(2), MakePool(0x6, {Callback(0x603, TapNotify, NewTap("child"))})})});
  QelEm2SyncLoop* own = nullptr;
  ASSERT_EQ(QELSyncLoopCreate(0, 0, &own), 0u);
  pool = qel2::Master_ValidateMarkers(pool);
  ASSERT_NE(pool, nullptr);
  testing::internal::CaptureStdout();
  void* processor = nullptr;
  const uint32_t started = qel2::MasterProcessorStart(own, pool, &processor);
  auto drainOwn = [&](auto ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      QELSyncLoopST(own, 0, ~0u, ~0ull);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ready();
  };
  const bool ready = drainOwn([&] { return done; });
  void* thread = nullptr;
  const uint32_t child = qel2::MasterProcessorGetChildProcessor(processor, 0xB00, &thread);
  const uint32_t masters = live[2];
  EXPECT_EQ(qel2::MasterProcessorStop(own, processor), 0u);
  const bool gone = drainOwn([&] { return V2P(v2sim_live)(V2SIM_MASTER) == masters + 1; });
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(started, 0u);
  EXPECT_TRUE(ready) << printed;
  EXPECT_EQ(child, 0u);
  EXPECT_NE(thread, nullptr);
  EXPECT_TRUE(gone) << printed;
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
  EXPECT_EQ(Take(), (Log{"child:0"}));
  EXPECT_EQ(QELSyncLoopDestroy(own), 0u);
}

}  // namespace
}  // namespace em2_proc
