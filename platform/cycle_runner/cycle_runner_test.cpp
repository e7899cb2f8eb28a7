// The cycle processor in manual mode: what Init writes, what one cycle calls
// and in which order, and the refusals.
#include "cycle_runner/qel_cycle_proc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cycle_test_entity.h"
#include "host_os/qel_osal.h"
#include "qel_test_support/counting_allocator.h"

namespace {

using cycle_test::Entity;
using cycle_test::Subscriber;
using Trace = std::vector<std::string>;

// Registers one entity with period 0, which creates no thread: cycles run only inside
// QelCycleProcStep, on the test's own thread, so the trace needs no locking.
class ManualCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Garbage in every byte makes the test notice a header field that Init leaves unwritten. It
    // overwrites the trace pointer too, hence the assignment after it.
    std::memset(&entity_, 0xEE, sizeof entity_);
    entity_.trace = &trace_;
    ASSERT_EQ(QelCycleProcInit(&entity_.header, 0, 1, 42), 0u);
  }
  // Gives the place back, since the table is global and outlives the fixture;
  // TableOfEntitiesFillsUp counts on finding every place free.
  void TearDown() override { QelCycleProcUninit(&entity_.header); }
  QelCycleProcEntity* e() { return &entity_.header; }

  Trace trace_;
  Entity entity_;
};

TEST_F(ManualCycle, InitWritesThePriorityAndEmptySlots) {
  EXPECT_EQ(entity_.header.priority, 42);
  int16_t at_offset = 0;
  // Reads the two bytes at the field's offset, which checks the stored width as well as the value.
  // Init narrows the int32_t argument to int16_t, which loses nothing because it accepts only 0 to
  // 99.
  std::memcpy(&at_offset, reinterpret_cast<const char*>(&entity_.header) + offsetof(QelCycleProcEntity, priority), 2);
  EXPECT_EQ(at_offset, 42);
  EXPECT_EQ(entity_.header.begin, nullptr);
  EXPECT_EQ(entity_.header.commit, nullptr);
  EXPECT_EQ(entity_.header.compute, nullptr);
  EXPECT_EQ(entity_.header.bufferLocks, 1);
  // The conversion is a plain cast: the address stays the same and null stays null, with no lookup
  // in the table.
  EXPECT_EQ(static_cast<void*>(QelCycleProcToRefRegistry(e())), static_cast<void*>(e()));
  EXPECT_EQ(QelCycleProcToRefRegistry(nullptr), nullptr);
}

TEST_F(ManualCycle, StepCallsBeginCommitComputeInOrderOnTheCallingThread) {
  std::thread::id seen[3];
  // Callback slots are plain function pointers, so the lambdas cannot capture and find the array
  // through this static. It is assigned separately because a static's initializer would run only
  // once, and would keep a dead array if the test were repeated.
  static std::thread::id* where;
  where = seen;
  entity_.header.begin = [](QelCycleProcEntity* x) {
    where[0] = std::this_thread::get_id();
    cycle_test::Begin(x);
  };
  entity_.header.commit = [](QelCycleProcEntity* x) {
    where[1] = std::this_thread::get_id();
    cycle_test::Commit(x);
  };
  entity_.header.compute = [](QelCycleProcEntity* x) {
    where[2] = std::this_thread::get_id();
    cycle_test::Compute(x);
  };
  ASSERT_EQ(QelCycleProcStep(e(), 2), 0u);
  EXPECT_EQ(trace_, (Trace{"Begin", "Commit", "Compute", "Begin", "Commit", "Compute"}));
  for (const auto& id : seen) EXPECT_EQ(id, std::this_thread::get_id());
}

// Slots can be assigned directly here, without the atomic stores of periodic mode, because no
// cycle runs between two calls of Step.
TEST_F(ManualCycle, SlotsAreReadEveryCycleAndNullSlotsAreSkipped) {
  struct Case {
    const char* text;
    QelCycleProcCallback begin, commit, compute;
    Trace expected;
  };
  const Case cases[] = {
      {"none", nullptr, nullptr, nullptr, {}},
      {"commit only", nullptr, cycle_test::Commit, nullptr, {"Commit"}},
      {"begin and compute", cycle_test::Begin, nullptr, cycle_test::Compute, {"Begin", "Compute"}},
      {"all", cycle_test::Begin, cycle_test::Commit, cycle_test::Compute, {"Begin", "Commit", "Compute"}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty trace; otherwise the calls of the case before would be
    // compared too.
    trace_.clear();
    entity_.header.begin = c.begin;
    entity_.header.commit = c.commit;
    entity_.header.compute = c.compute;
    ASSERT_EQ(QelCycleProcStep(e(), 1), 0u) << c.text;
    EXPECT_EQ(trace_, c.expected) << c.text;
  }
}

// Subscribers run in the order of their places. a and b take the first two, so at each of the four
// hook points a comes before b, and both finish before the cycle moves on.
TEST_F(ManualCycle, HooksFollowTheFixedOrder) {
  cycle_test::Install(entity_);
  Subscriber a("a", &trace_), b("b", &trace_);
  ASSERT_EQ(QelCycleProcSubscribe(e(), &a.hooks), 0u);
  ASSERT_EQ(QelCycleProcSubscribe(e(), &b.hooks), 0u);
  static Trace* sync_trace;
  sync_trace = &trace_;
  // The wait runs once, ahead of the first hook, and returns 0 to let the cycle proceed. Its
  // argument arrives unchanged, which the test shows by passing the text to be traced; the trace
  // itself comes through the static.
  ASSERT_EQ(QelCycleSetSyncEvent(e(),
                                 [](void* arg) -> uint32_t {
                                   sync_trace->push_back(static_cast<const char*>(arg));
                                   return 0;
                                 },
                                 const_cast<char*>("sync wait")),
            0u);
  ASSERT_EQ(QelCycleProcStep(e(), 1), 0u);
  const Trace expected = {"sync wait",      "a begin-start",  "b begin-start",  "Begin",
                          "a begin-done",   "b begin-done",   "a commit-start", "b commit-start",
                          "Commit",         "a commit-done",  "b commit-done",  "Compute"};
  EXPECT_EQ(trace_, expected);

  // A subscriber that leaves runs no hook; null hooks are skipped.
  ASSERT_EQ(QelCycleProcUnsubscribe(e(), &a.hooks), 0u);
  // Hook pointers are read from the subscriber anew at every hook point, so a change takes effect
  // without subscribing again.
  b.hooks.beginDone = nullptr;
  // A null wait removes the pacing, and cycles then run unconditionally.
  ASSERT_EQ(QelCycleSetSyncEvent(e(), nullptr, nullptr), 0u);
  trace_.clear();
  ASSERT_EQ(QelCycleProcStep(e(), 1), 0u);
  EXPECT_EQ(trace_, (Trace{"b begin-start", "Begin", "b commit-start", "Commit", "b commit-done", "Compute"}));
  // b is destroyed before TearDown unregisters the entity, so its pointer is taken out of the
  // table here.
  EXPECT_EQ(QelCycleProcUnsubscribe(e(), &b.hooks), 0u);
}

// Anything but 0 from the wait counts as failure and skips hooks and callbacks alike. Step still
// returns 0: it reports whether the entity is registered, not whether its cycles did any work.
TEST_F(ManualCycle, FailedSyncWaitSkipsTheCycle) {
  cycle_test::Install(entity_);
  ASSERT_EQ(QelCycleSetSyncEvent(e(), [](void*) -> uint32_t { return 772; }, nullptr), 0u);
  ASSERT_EQ(QelCycleProcStep(e(), 3), 0u);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(ManualCycle, SubscriptionRefusals) {
  Subscriber s("s", &trace_);
  EXPECT_EQ(QelCycleProcSubscribe(e(), nullptr), QEL_CYCLE_PROC_E_ARGUMENT);
  EXPECT_EQ(QelCycleProcSubscribe(nullptr, &s.hooks), QEL_CYCLE_PROC_E_ARGUMENT);
  // Unsubscribe gives the same code for a subscriber it does not find as for an entity it does not
  // find.
  EXPECT_EQ(QelCycleProcUnsubscribe(e(), &s.hooks), QEL_CYCLE_PROC_E_UNKNOWN);
  ASSERT_EQ(QelCycleProcSubscribe(e(), &s.hooks), 0u);
  EXPECT_EQ(QelCycleProcSubscribe(e(), &s.hooks), QEL_CYCLE_PROC_E_TWICE);
  // Sized at once and never grown, so the addresses handed to Subscribe stay valid.
  std::vector<Subscriber> more(QEL_CYCLE_PROC_MAX_SUBSCRIBERS, Subscriber("m", &trace_));
  // s already holds one place, so this fills the remaining ones. With a maximum of 4, i would run
  // from 0 to 2 and add three, leaving more.back() as the one too many.
  for (uint32_t i = 0; i + 1 < QEL_CYCLE_PROC_MAX_SUBSCRIBERS; ++i) {
    ASSERT_EQ(QelCycleProcSubscribe(e(), &more[i].hooks), 0u);
  }
  EXPECT_EQ(QelCycleProcSubscribe(e(), &more.back().hooks), QEL_CYCLE_PROC_E_FULL);
  Entity stranger{};
  EXPECT_EQ(QelCycleProcSubscribe(&stranger.header, &more.back().hooks), QEL_CYCLE_PROC_E_UNKNOWN);
  EXPECT_EQ(QelCycleSetSyncEvent(&stranger.header, nullptr, nullptr), QEL_CYCLE_PROC_E_UNKNOWN);
  EXPECT_EQ(QelCycleSetSyncEvent(nullptr, nullptr, nullptr), QEL_CYCLE_PROC_E_ARGUMENT);
}

TEST_F(ManualCycle, UninitEndsTheCyclesAndRefusesFromInsideItsOwnCycle) {
  static uint32_t inner_result;
  inner_result = 0;
  // While this callback runs, t_running points at the entity's own place, and Uninit answers BUSY
  // instead of clearing a place whose cycle is still in progress.
  entity_.header.begin = [](QelCycleProcEntity* x) { inner_result = QelCycleProcUninit(x); };
  ASSERT_EQ(QelCycleProcStep(e(), 1), 0u);
  EXPECT_EQ(inner_result, QEL_CYCLE_PROC_E_BUSY);
  cycle_test::Install(entity_);
  ASSERT_EQ(QelCycleProcUninit(e()), 0u);
  EXPECT_EQ(QelCycleProcStep(e(), 1), QEL_CYCLE_PROC_E_UNKNOWN);
  EXPECT_EQ(QelCycleProcUninit(e()), QEL_CYCLE_PROC_E_UNKNOWN);
  // Still empty, because the only cycle so far ran the lambda above, which traces nothing; the
  // callbacks installed after it never got a cycle.
  EXPECT_TRUE(trace_.empty());
  // Registered again, it cycles again.
  ASSERT_EQ(QelCycleProcInit(e(), 0, 0, 0), 0u);
  // Init zeroed the slots again, so the callbacks have to be put back. The trace pointer lies
  // outside the header and survives.
  cycle_test::Install(entity_);
  ASSERT_EQ(QelCycleProcStep(e(), 1), 0u);
  EXPECT_EQ(trace_.size(), 3u);
}

TEST_F(ManualCycle, StepAllocatesNothing) {
  cycle_test::Install(entity_);
  // 1000 cycles of three callbacks make 3000 entries. Reserving them keeps the vector from
  // growing, and so from allocating, during the measured steps.
  trace_.reserve(3000);
  Subscriber s("s", &trace_);
  // With all hooks null the subscriber loop is still walked in each cycle, but adds nothing to the
  // trace.
  s.hooks = {nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(QelCycleProcSubscribe(e(), &s.hooks), 0u);
  QelOsalTestMarkAllocations();
  const std::size_t before = qel_test::AllocationCount();
  ASSERT_EQ(QelCycleProcStep(e(), 1000), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  // Shows that the cycles really ran; skipped ones would also have allocated nothing.
  EXPECT_EQ(trace_.size(), 3000u);
}

// Every refusal in Init returns before it clears the header, so a pattern written beforehand must
// survive byte for byte.
TEST(CycleProcInit, RefusalsWriteNothing) {
  Entity entity{};
  std::memset(&entity.header, 0x5A, sizeof entity.header);
  QelCycleProcEntity untouched;
  std::memcpy(&untouched, &entity.header, sizeof untouched);
  struct Case {
    const char* text;
    QelCycleProcEntity* entity;
    int32_t priority;
    uint32_t refusals;
    uint32_t expected;
  };
  const Case cases[] = {
      {"null entity", nullptr, 1, 0, QEL_CYCLE_PROC_E_ARGUMENT},
      {"priority -1", &entity.header, -1, 0, QEL_CYCLE_PROC_E_ARGUMENT},
      {"priority 100", &entity.header, 100, 0, QEL_CYCLE_PROC_E_ARGUMENT},
      {"injected refusal", &entity.header, 1, 1, QEL_CYCLE_PROC_E_REFUSED},
  };
  for (const Case& c : cases) {
    // Set anew for each case. Init checks its arguments before it uses up a refusal, so a count
    // left over from a bad-argument case would hit a later call.
    QelCycleProcTestRefuseNextInit(c.refusals);
    EXPECT_EQ(QelCycleProcInit(c.entity, 0, 0, c.priority), c.expected) << c.text;
    EXPECT_EQ(std::memcmp(&entity.header, &untouched, sizeof untouched), 0) << c.text;
  }
  QelCycleProcTestRefuseNextInit(0);
  EXPECT_EQ(QelCycleProcStep(&entity.header, 1), QEL_CYCLE_PROC_E_UNKNOWN) << "nothing registered";
  // The refusal came once.
  ASSERT_EQ(QelCycleProcInit(&entity.header, 0, 0, 99), 0u);
  // 99 is the highest priority accepted, next to the refused 100. The second call finds the entity
  // registered and refuses before touching its header.
  EXPECT_EQ(QelCycleProcInit(&entity.header, 0, 0, 99), QEL_CYCLE_PROC_E_TWICE);
  EXPECT_EQ(QelCycleProcUninit(&entity.header), 0u);
}

TEST(CycleProcInit, TableOfEntitiesFillsUp) {
  // One entity more than there are places, so the last Init must fail. This needs an empty table
  // at the start.
  std::vector<Entity> entities(QEL_CYCLE_PROC_MAX_ENTITIES + 1);
  uint32_t registered = 0;
  uint32_t last = 0;
  for (Entity& x : entities) {
    last = QelCycleProcInit(&x.header, 0, 0, 0);
    if (last != 0) break;
    ++registered;
  }
  EXPECT_EQ(last, QEL_CYCLE_PROC_E_FULL);
  EXPECT_EQ(registered, QEL_CYCLE_PROC_MAX_ENTITIES);
  // Frees the places again, for tests that run later in the same process and because the entities
  // are about to be destroyed.
  for (uint32_t i = 0; i < registered; ++i) EXPECT_EQ(QelCycleProcUninit(&entities[i].header), 0u);
}

}  // namespace
