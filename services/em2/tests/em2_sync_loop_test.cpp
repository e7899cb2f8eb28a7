// The sync loop against the version-2 master stand-in: the entry table and
// its passes, the detach rules, the threading model read from the master,
// ownership of context and queue, the three ways of running, and the event
// thread of the thread helpers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ecatmqel_v2/v2sim_control.h>
#include <host_os/qel_osal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace em2_loop_test {
namespace {

template <typename F>
F* V2sim(const char* name) {
  void* library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto* function = reinterpret_cast<F*>(dlsym(library, name));
  dlclose(library);
  return function;
}

#define V2SIM(name) (*V2sim<decltype(::name)>(#name))

// A failure the stand-in is told to give.
constexpr uint32_t kRefused = 0x8005u;

// An entry of the table: logs "<name>:<key>" at each call, then runs its
// action (if any), which says what the step returns: the step itself to
// stay, null to leave.
struct Probe {
  std::string name;
  std::vector<std::string>* log;
  std::function<bool(QelEm2SyncLoop*, uint32_t)> action;  // false: leave
  int calls = 0;
};

void* ProbeStep(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* probe = static_cast<Probe*>(context);
  ++probe->calls;
  probe->log->push_back(probe->name + ":" + std::to_string(key));
  const bool stay = !probe->action || probe->action(loop, key);
  return stay ? reinterpret_cast<void*>(&ProbeStep) : nullptr;
}

struct Em2SyncLoop : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(QELMasterLoadAPI(), ECAT_S_NOERROR);
    V2SIM(v2sim_reset)();
    contexts = V2SIM(v2sim_live)(V2SIM_CONTEXT);
    queues = V2SIM(v2sim_live)(V2SIM_QUEUE);
  }
  void TearDown() override {
    if (loop != nullptr) {
      EXPECT_EQ(QELSyncLoopDestroy(loop), ECAT_S_NOERROR);
    }
    V2SIM(v2sim_reset)();
    EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_CONTEXT), contexts);
    EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_QUEUE), queues);
  }
  // A loop of its own queue and a context, with probes attached.
  void Make(std::vector<std::pair<const char*, uint32_t>> entries) {
    ASSERT_EQ(QELSyncLoopCreate(0, 0, &loop), ECAT_S_NOERROR);
    ASSERT_NE(QELSyncQueueLoopGetContext(loop), 0u);
    probes.reserve(entries.size() + 8);
    for (const auto& [name, owner] : entries) Attach(name, owner);
  }
  Probe& Attach(const char* name, uint32_t owner, std::function<bool(QelEm2SyncLoop*, uint32_t)> action = {}) {
    probes.push_back(Probe{name, &log, std::move(action)});
    EXPECT_EQ(QELSyncQueueLoopAttach(loop, owner, ProbeStep, &probes.back()), ECAT_S_NOERROR);
    return probes.back();
  }
  void Post(uint32_t key) { ASSERT_EQ(V2SIM(v2sim_post)(QELSyncQueueLoopGetQueue(loop), key), ECAT_S_NOERROR); }
  // Dispatches what is queued, in the calling thread.
  uint32_t Drain() { return QELSyncLoopST(loop, 0, ~0u, ~0ull); }
  std::vector<std::string> Take() { return std::exchange(log, {}); }

  QelEm2SyncLoop* loop = nullptr;
  std::vector<Probe> probes;
  std::vector<std::string> log;
  uint32_t contexts = 0, queues = 0;
};

using Log = std::vector<std::string>;

TEST_F(Em2SyncLoop, The257thAttachDoublesTheTableKeepingTheOrderAndAFailedGrowthChangesNothing) {
  Make({});
  probes.reserve(600);
  Log expected;
  for (int i = 0; i < 256; ++i) {
    Attach("", 0);
    probes.back().name = std::to_string(i);
    expected.push_back(std::to_string(i) + ":1");
  }
  // Out of memory at the growth: 0x8001 and a line; the table as it was.
  QelOsalTestFailNextAllocations(1);
  Probe refused{"refused", &log, {}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(QELSyncQueueLoopAttach(loop, 0, ProbeStep, &refused), ECAT_E_NOMEMORY);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't allocate memory for a new synchronization queue item.\r");
  QelOsalTestFailNextAllocations(0);
  Post(1);
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), expected);

  QelOsalTestMarkAllocations();
  for (int i = 256; i < 512; ++i) {
    Attach("", 0);
    probes.back().name = std::to_string(i);
    expected.push_back(std::to_string(i) + ":1");
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 1u) << "one growth, to 512";
  Attach("512", 0);
  expected.push_back("512:1");
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 2u) << "the 513th doubles again";

  // A sized table dispatches without allocating.
  QelOsalTestMarkAllocations();
  Post(1);
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(Take(), expected);
}

TEST_F(Em2SyncLoop, OwnersSeeTheirKeysOwnerZeroSeesEveryKey) {
  Make({{"all", 0}, {"five", 5}, {"seven", 7}});
  for (uint32_t key : {5u, 7u, 9u}) Post(key);
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"all:5", "five:5", "all:7", "seven:7", "all:9"}));
}

TEST_F(Em2SyncLoop, ALeavingStepIsRemovedAndTheNextRunsInTheSamePass) {
  Make({});
  Attach("once", 0, [](QelEm2SyncLoop*, uint32_t) { return false; });
  Attach("next", 0);
  Post(1);
  Post(2);
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"once:1", "next:1", "next:2"}));
}

TEST_F(Em2SyncLoop, AnEntryAttachedDuringAPassWaitsForTheNextKey) {
  Make({});
  Probe late{"late", &log, {}};
  Attach("first", 0, [&](QelEm2SyncLoop* l, uint32_t key) {
    if (key == 1) {
      EXPECT_EQ(QELSyncQueueLoopAttach(l, 0, ProbeStep, &late), ECAT_S_NOERROR);
    }
    return true;
  });
  Attach("second", 0);
  Post(1);
  Post(2);
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"first:1", "second:1", "first:2", "second:2", "late:2"}));
}

// Entries a to e; c, running third, detaches the target (by index, by
// owner, or by owner keeping itself) at its first call. The target has
// owner 9 (the key posted), the others owner 0.
TEST_F(Em2SyncLoop, DetachingBeforeAtOrAfterTheCursorKeepsTheCursorOnTheRightEntry) {
  enum How { kIndex, kOwner, kRelated };
  struct Row {
    How how;
    uint32_t target;
    Log first, second;
  } rows[] = {
      {kIndex, 0, {"a", "b", "c", "d", "e"}, {"b", "c", "d", "e"}},
      {kIndex, 2, {"a", "b", "c", "d", "e"}, {"a", "b", "d", "e"}},
      {kIndex, 4, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {kOwner, 0, {"a", "b", "c", "d", "e"}, {"b", "c", "d", "e"}},
      {kOwner, 2, {"a", "b", "c", "d", "e"}, {"a", "b", "d", "e"}},
      {kOwner, 4, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {kRelated, 0, {"a", "b", "c", "d", "e"}, {"b", "c", "d", "e"}},
      {kRelated, 2, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},  // the running step stays
      {kRelated, 4, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "how " << row.how << " target " << row.target);
    Make({});
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (uint32_t i = 0; i < 5; ++i) {
      std::function<bool(QelEm2SyncLoop*, uint32_t)> action;
      if (i == 2) {
        action = [&row, done = false](QelEm2SyncLoop* l, uint32_t) mutable {
          if (!done) {
            done = true;
            if (row.how == kIndex) __QELSyncQueueLoopDetach(l, row.target);
            if (row.how == kOwner) QELSyncQueueLoopDetach(l, 9);
            if (row.how == kRelated) QELSyncQueueLoopDetachRelated(l, 9);
          }
          return true;
        };
      }
      Attach(names[i], i == row.target ? 9 : 0, action);
    }
    for (const Log* pass : {&row.first, &row.second}) {
      Post(9);
      EXPECT_EQ(Drain(), ECAT_S_NOERROR);
      Log expected;
      for (const std::string& name : *pass) expected.push_back(name + ":9");
      EXPECT_EQ(Take(), expected);
    }
    EXPECT_EQ(QELSyncLoopDestroy(loop), ECAT_S_NOERROR);
    loop = nullptr;
    probes.clear();
  }
}

TEST_F(Em2SyncLoop, SingleThreadedDispatchWithoutEntriesOrPastItsDeadline) {
  Make({});
  // No entries: 6, and the master is not asked (its next task pass would
  // have failed).
  ASSERT_EQ(V2SIM(v2sim_inject)("EcatMasterContextProcessTasks", 1, kRefused), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncLoopST(loop, 0, ~0u, 0), 6u);
  Attach("entry", 0);
  EXPECT_EQ(Drain(), kRefused) << "the master's failure ends the call";
  // A deadline already due: one entry dispatched, then 0 with entries left.
  Attach("other", 0);
  Post(1);
  Post(2);
  EXPECT_EQ(QELSyncLoopST(loop, 0, ~0u, 0), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"entry:1"}));
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"other:1", "entry:2", "other:2"}));
}

TEST_F(Em2SyncLoop, TheModelAndTimedSendComeFromTheMastersInitParameters) {
  struct Row {
    int32_t threads, timedSend, emulation;
    const char* failing;  // init parameter read that fails (nth read)
    uint32_t nth;
    uint32_t created;  // QELSyncLoopCreate's result
    uint32_t model;
    uint8_t timed;
  } rows[] = {
      {2, 0, 0, nullptr, 0, ECAT_S_NOERROR, 0, 0},
      {0, 0, 0, nullptr, 0, ECAT_S_NOERROR, 3, 0},
      {4, 1, 0, nullptr, 0, ECAT_S_NOERROR, 0, 1},
      {0, 0, 1, nullptr, 0, ECAT_S_NOERROR, 3, 1},
      {0, 0, 0, "EcatMasterGetInitParameter", 3, ECAT_S_NOERROR, 1, 0},  // "threads.count" refused
      {0, 0, 0, "EcatMasterGetInitParameter", 1, kRefused, 0, 0},  // "timed send" refused
      {0, 0, 0, "EcatMasterGetInitParameter", 2, kRefused, 0, 0},  // the emulation's refused
      {0, 0, 0, "EcatMasterContextInitialize", 1, ECAT_S_NOERROR, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "threads " << row.threads << " failing " << (row.failing ? row.failing : "")
                                    << " #" << row.nth);
    V2SIM(v2sim_reset)();
    V2SIM(v2sim_set_init_parameter)("threads.count", row.threads);
    V2SIM(v2sim_set_init_parameter)("master.timedsend.enable", row.timedSend);
    V2SIM(v2sim_set_init_parameter)("master.timedsend.emulation.enable", row.emulation);
    if (row.failing != nullptr) V2SIM(v2sim_inject)(row.failing, row.nth, kRefused);
    testing::internal::CaptureStdout();
    QelEm2SyncLoop* made = nullptr;
    const uint32_t created = QELSyncLoopCreate(0, 0, &made);
    const uint32_t model = created == ECAT_S_NOERROR ? QELSyncQueueLoopGetThreadingModel(made) : 0;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(created, row.created) << printed;
    if (created != ECAT_S_NOERROR) {
      EXPECT_EQ(made, nullptr);
      EXPECT_NE(printed.find("init parameter: 0x8005"), std::string::npos) << printed;
      EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_QUEUE), queues) << "its own queue went with it";
      continue;
    }
    EXPECT_EQ(model, row.model);
    EXPECT_EQ(QELSyncLoopIsTimedSend(made), row.timed);
    EXPECT_EQ(QELSyncLoopDestroy(made), ECAT_S_NOERROR);
  }
}

// The loop owns what it was given: destroy releases context and queue
// exactly once, given or made.
TEST_F(Em2SyncLoop, DestroyReleasesContextAndQueueOnceEachGivenOrMade) {
  for (bool givenContext : {false, true}) {
    for (bool givenQueue : {false, true}) {
      uint32_t context = 0, queue = 0;
      if (givenContext) {
        ASSERT_EQ(QELMasterContextCreate(0, &context), ECAT_S_NOERROR);
        ASSERT_EQ(QELMasterContextInitialize(context), ECAT_S_NOERROR);
      }
      if (givenQueue) {
        ASSERT_EQ(QELSyncQueueCreate(8, &queue), ECAT_S_NOERROR);
      }
      QelEm2SyncLoop* made = nullptr;
      ASSERT_EQ(QELSyncLoopCreate(context, queue, &made), ECAT_S_NOERROR);
      if (givenQueue) {
        EXPECT_EQ(QELSyncQueueLoopGetQueue(made), queue);
      }
      const uint32_t inUse = QELSyncQueueLoopGetContext(made);
      if (givenContext) {
        EXPECT_EQ(inUse, context);
      }
      EXPECT_EQ(QELSyncLoopDestroy(made), ECAT_S_NOERROR) << "a second destroy of either would fail";
      EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_CONTEXT), contexts);
      EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_QUEUE), queues);
    }
  }
  EXPECT_EQ(QELSyncLoopDestroy(nullptr), ECAT_E_INVALIDARG);
  // A loop that cannot be made leaves what it was given with the caller.
  uint32_t queue = 0;
  ASSERT_EQ(QELSyncQueueCreate(8, &queue), ECAT_S_NOERROR);
  V2SIM(v2sim_inject)("EcatMasterGetInitParameter", 1, kRefused);
  QelEm2SyncLoop* made = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QELSyncLoopCreate(0, queue, &made), kRefused);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(QELSyncQueueDestroy(queue), ECAT_S_NOERROR) << "still the caller's";
}

// The pool's pending transaction, once set, is dispatched at once under
// its handle (the key its steps wait under), and the slot is cleared.
TEST_F(Em2SyncLoop, ASetPendingTransactionIsDispatchedUnderItsHandle) {
  Make({});
  QelEm2Transaction transaction{};
  transaction.handle = 77;
  transaction.identifier = 5;
  QelEm2TransactionPool pool{};
  void* slot = &pool;
  ASSERT_EQ(QELSyncLoopAttachTransactionPool(loop, &slot), ECAT_S_NOERROR);
  EXPECT_EQ(*QELSyncLoopGetTransactionPool(loop), &pool);
  Attach("events", 0, [&](QelEm2SyncLoop*, uint32_t key) {
    if (key == 1) {
      pool.pending = &transaction;
      transaction.set = 1;
    }
    return true;
  });
  Attach("waiter", 77);
  Post(1);
  EXPECT_EQ(Drain(), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"events:1", "events:77", "waiter:77"}));
  EXPECT_EQ(pool.pending, nullptr);
  transaction.set = 0;
  pool.pending = &transaction;
  EXPECT_EQ(QELSyncLoopDesignateReceiver(loop), 0u) << "not set yet";
  EXPECT_EQ(QELSyncLoopAttachTransactionPool(loop, nullptr), ECAT_S_NOERROR);
  EXPECT_EQ(*QELSyncLoopGetTransactionPool(loop), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(QELSyncLoopGetTransactionPool(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't get Transaction Pool");
}

// Model 0: QELSyncLoopProcess runs the blocking loop, fed by another
// thread, until no entry is left.
TEST_F(Em2SyncLoop, ProcessWithAThreadedMasterDispatchesKeysPostedByAnotherThread) {
  V2SIM(v2sim_set_init_parameter)("threads.count", 4);
  Make({});
  Attach("entry", 0, [](QelEm2SyncLoop*, uint32_t key) { return key != 3; });
  const uint32_t queue = QELSyncQueueLoopGetQueue(loop);
  std::thread poster([queue] {
    for (uint32_t key = 1; key <= 3; ++key) EXPECT_EQ(V2SIM(v2sim_post)(queue, key), ECAT_S_NOERROR);
  });
  EXPECT_EQ(QELSyncLoopProcess(loop, 1000000), 10u);
  poster.join();
  EXPECT_EQ(Take(), (Log{"entry:1", "entry:2", "entry:3"}));
  EXPECT_EQ(QELSyncLoopMT(loop), 2u) << "no entry: returns without waiting";
}

// Polls until the master's received frames have been processed (the loop
// cleared them), as a driver wait of no time-out tells.
void AwaitFramesProcessed(uint32_t master) {
  while (QELDriverWait(master, 0, 0, 0) == ECAT_S_NOERROR) std::this_thread::yield();
}

// Timed send: the loop gives the master its frame processing between
// dispatches; a failure there is printed and the loop goes on.
TEST_F(Em2SyncLoop, ProcessWithTimedSendDrivesTheMastersFrameProcessing) {
  V2SIM(v2sim_set_init_parameter)("threads.count", 0);
  V2SIM(v2sim_set_init_parameter)("master.timedsend.enable", 1);
  Make({});
  ASSERT_EQ(QELSyncQueueLoopGetThreadingModel(loop), 3u);
  uint32_t master = 0;
  ASSERT_EQ(QELMasterCreateMaster(QELSyncQueueLoopGetContext(loop), nullptr, 0, &master), ECAT_S_NOERROR);
  ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), ECAT_S_NOERROR);
  ASSERT_EQ(QELSyncLoopSetMasterHandle(loop, master), ECAT_S_NOERROR);
  ASSERT_EQ(V2SIM(v2sim_inject)("EcatMasterProcessIncomingFrames", 2, kRefused), ECAT_S_NOERROR);
  std::atomic<int> calls{0};
  Attach("entry", 0, [&](QelEm2SyncLoop*, uint32_t key) {
    ++calls;
    return key != 2;
  });
  Post(1);
  const uint32_t queue = QELSyncQueueLoopGetQueue(loop);
  std::thread bus([&] {
    while (calls.load() == 0) std::this_thread::yield();
    V2SIM(v2sim_tick)(1);
    AwaitFramesProcessed(master);  // the first processing
    V2SIM(v2sim_tick)(1);           // the second fails and leaves the frames, the third takes them
    AwaitFramesProcessed(master);
    EXPECT_EQ(V2SIM(v2sim_post)(queue, 2), ECAT_S_NOERROR);
    V2SIM(v2sim_tick)(1);
  });
  testing::internal::CaptureStdout();
  const uint32_t result = QELSyncLoopProcess(loop, 1000000);
  const std::string printed = testing::internal::GetCapturedStdout();
  bus.join();
  EXPECT_EQ(result, 6u);
  EXPECT_EQ(Take(), (Log{"entry:1", "entry:2"}));
  EXPECT_NE(printed.find("Can't process incoming frames: 0x8005 ("), std::string::npos) << printed;
  EXPECT_EQ(QELMasterDestroyMaster(master, 0), ECAT_S_NOERROR);
}

// Custom process handlers: their list order is the reverse of setting;
// one returning 6 is removed.
struct Handler {
  const char* name;
  int endAt;
  std::vector<std::string>* log;
  int calls = 0;
};

uint32_t HandlerCall(QelEm2SyncLoop*, void* argument) {
  auto* handler = static_cast<Handler*>(argument);
  handler->log->push_back(handler->name);
  return ++handler->calls == handler->endAt ? 6 : 0;
}

TEST_F(Em2SyncLoop, ProcessWithTheTimerRunsTheHandlersOncePerPeriodUntilNoneIsLeft) {
  V2SIM(v2sim_set_init_parameter)("threads.count", 0);
  Make({});
  Handler first{"first", 2, &log}, second{"second", 3, &log};
  ASSERT_EQ(QELSyncLoopSetCustomProcessHandler(loop, HandlerCall, &first), ECAT_S_NOERROR);
  ASSERT_EQ(QELSyncLoopSetCustomProcessHandler(loop, HandlerCall, &second), ECAT_S_NOERROR);
  uint32_t result = 1;
  testing::internal::CaptureStdout();
  // Its own thread: the timer raises it to FIFO 95.
  std::thread([&] { result = QELSyncLoopProcess(loop, 1000000); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\n Destroy main timer ...\r");
  EXPECT_EQ(result, ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"second", "first", "second", "first", "second"}));
  EXPECT_EQ(DoSingleThreadNoTimedsendJob(loop), 0u);
}

TEST_F(Em2SyncLoop, ProcessWithTimedSendAndHandlersCallsEachOnce) {
  V2SIM(v2sim_set_init_parameter)("threads.count", 0);
  V2SIM(v2sim_set_init_parameter)("master.timedsend.emulation.enable", 1);
  Make({});
  Handler first{"first", 1, &log}, second{"second", 1, &log};
  ASSERT_EQ(QELSyncLoopSetCustomProcessHandler(loop, HandlerCall, &first), ECAT_S_NOERROR);
  ASSERT_EQ(QELSyncLoopSetCustomProcessHandler(loop, HandlerCall, &second), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncLoopProcess(loop, 0), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"second", "first"}));
  ASSERT_EQ(QELSyncLoopRemoveCustomProcessHandler(loop, &second), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncLoopProcess(loop, 0), ECAT_S_NOERROR);
  EXPECT_EQ(Take(), (Log{"first"})) << "6 does not remove in this model";
}

#ifndef NDEBUG
// Entries come and go only on the loop's own thread while it runs.
TEST_F(Em2SyncLoop, AnAttachFromAnotherThreadWhileTheLoopRunsIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make({});
  Attach("entry", 0, [](QelEm2SyncLoop* l, uint32_t) {
    std::thread([l] { QELSyncQueueLoopAttach(l, 0, ProbeStep, nullptr); }).join();
    return true;
  });
  Post(1);
  EXPECT_DEATH(Drain(), "pthread_equal");
}
#endif

// The event thread: keys of others go to its function; it ends when its
// handler is detached, or when its function fails.
uint32_t RecordKey(uint32_t key, void* argument, uint32_t) {
  static_cast<std::atomic<uint32_t>*>(argument)->fetch_add(1);
  return key == 0xDEAD ? ECAT_E_INVALIDARG : ECAT_S_NOERROR;
}

TEST_F(Em2SyncLoop, AnEventThreadServesKeysAndEndsOnDetachOrFailure) {
  uint32_t context = 0, queue = 0, master = 0;
  ASSERT_EQ(QELMasterContextCreate(0, &context), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterContextInitialize(context), ECAT_S_NOERROR);
  ASSERT_EQ(QELSyncQueueCreate(16, &queue), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterCreateMaster(context, nullptr, 0, &master), ECAT_S_NOERROR);
  EXPECT_EQ(QELThreadSyncCreate(0, queue, RecordKey, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(QELThreadSyncCreate(master, queue, nullptr, nullptr, nullptr), ECAT_E_INVALIDARG);

  for (bool failing : {false, true}) {
    std::atomic<uint32_t> keys{0};
    QelEm2EventThread* thread = nullptr;
    ASSERT_EQ(QELThreadSyncCreate(master, queue, RecordKey, &keys, &thread), ECAT_S_NOERROR);
    EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_HANDLER), 1u);
    ASSERT_EQ(V2SIM(v2sim_post)(queue, 0x1234), ECAT_S_NOERROR);
    if (failing) {
      ASSERT_EQ(V2SIM(v2sim_post)(queue, 0xDEAD), ECAT_S_NOERROR);
    }
    while (keys.load() < (failing ? 2u : 1u)) std::this_thread::yield();
    EXPECT_EQ(QELThreadSyncDestroy(thread), ECAT_S_NOERROR);
    EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_HANDLER), 0u);
  }
  // A refused handler: its code, nothing left.
  V2SIM(v2sim_inject)("EcatMasterEventHandlerAttach", 1, kRefused);
  QelEm2EventThread* thread = nullptr;
  EXPECT_EQ(QELThreadSyncCreate(master, queue, RecordKey, nullptr, &thread), kRefused);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(V2SIM(v2sim_live)(V2SIM_HANDLER), 0u);
  EXPECT_EQ(QELMasterDestroyMaster(master, 0), ECAT_S_NOERROR);
  EXPECT_EQ(QELSyncQueueDestroy(queue), ECAT_S_NOERROR);
  EXPECT_EQ(QELMasterContextDestroy(context), ECAT_S_NOERROR);
}

}  // namespace
}  // namespace em2_loop_test
