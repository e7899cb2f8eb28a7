// The motion environment on the manual cycle runner: creation and its
// refusals, release, reconfigure, the registry view, registered blocks, the
// lists, and the callbacks' timing under the fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_env.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_timing.h"
#include "test_values.h"

namespace {

// Exercises the environment with a period of 0, so a cycle runs when a test calls QelCycleProcStep
// and results do not depend on real time. Many tests are tables of cases whose text names the
// failing row. The host layer's test hooks inject failed allocations, count live allocations and
// replace the clock. A process holds one environment at a time, so a test has to release what it
// created, or the next creation is refused with AXO_ENV_E_EXISTS.
constexpr double kCycleS = 0.001;
using kernel_test::kNaN;

// Passes arguments that creation accepts: 4 command slots, 2 forward cycles, no buffer locks. A
// refusal seen through this helper therefore comes from an existing environment or an injected
// fault, not from the values.
AxoEnvResult Create(AxoEnvEntity** out, std::int32_t priority = 0) {
  return AXO_EnvCreate(out, 0, 4, 2, 0, priority, kCycleS);
}

// Stand-ins for axes and groups: blank records (an axis leaving the list asks
// the others for their masters; the cycle walks the buffers they do not have).
struct Dummies {
  // The two records beyond capacity serve the capacity test: with room for 64 axes, index 64 is
  // the one too many and index 65 is one that was never offered to the list.
  AxoAxis axes[AXO_ENV_AXES_CAPACITY + 2]{};
  AxoAxesGroup groups[AXO_ENV_GROUPS_CAPACITY + 2]{};
  AxoAxis* Axis(unsigned i) { return &axes[i]; }
  AxoAxesGroup* Group(unsigned i) { return &groups[i]; }
};

// A created environment, released at the end.
class Env : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Create(&env_), AXO_ENV_OK); }
  // Runs after a failed assertion in the test body too, so the next test can create its own
  // environment. Clearing the clock keeps the stamps of one test from reaching another.
  void TearDown() override {
    AXO_EnvRelease(env_);
    QelOsalTestSetClock(nullptr, 0);
  }
  AxoEnvEntity* env_ = nullptr;
  // A fixture member outlives TearDown, so records still in the lists remain valid while the
  // environment is released.
  Dummies d_;
};

// Rows with several bad arguments fix the order of the checks: out pointer, cycle time, priority,
// sizes. For example, cycle time 0 with priority 85 and sizes 0 must give AXO_ENV_E_CYCLE_TIME,
// and the same priority and sizes with a good cycle time give AXO_ENV_E_PRIORITY. Callers see the
// first failing check, so reordering them changes results.
TEST(EnvCreate, RefusesBadArgumentsInItsOrder) {
  struct Case {
    const char* text;
    bool nullOut;
    double cycleTimeS;
    std::int32_t priority;
    std::int16_t slots, forward;
    AxoEnvResult expected;
  };
  const Case cases[] = {
      {"null out pointer", true, kCycleS, 0, 4, 2, AXO_ENV_E_NULL},
      {"null out pointer before a bad cycle time", true, 0.0, 85, 0, 0, AXO_ENV_E_NULL},
      {"cycle time 0", false, 0.0, 0, 4, 2, AXO_ENV_E_CYCLE_TIME},
      {"cycle time -1", false, -1.0, 0, 4, 2, AXO_ENV_E_CYCLE_TIME},
      {"cycle time NaN", false, kNaN, 0, 4, 2, AXO_ENV_E_CYCLE_TIME},
      {"cycle time infinite", false, std::numeric_limits<double>::infinity(), 0, 4, 2, AXO_ENV_E_CYCLE_TIME},
      {"cycle time 0 before bad priority and sizes", false, 0.0, 85, 0, 0, AXO_ENV_E_CYCLE_TIME},
      {"NaN before bad priority and sizes", false, kNaN, -1, -1, -1, AXO_ENV_E_CYCLE_TIME},
      {"priority 85", false, kCycleS, 85, 4, 2, AXO_ENV_E_PRIORITY},
      {"priority -1", false, kCycleS, -1, 4, 2, AXO_ENV_E_PRIORITY},
      {"priority 85 before bad sizes", false, kCycleS, 85, 0, 0, AXO_ENV_E_PRIORITY},
      {"commandSlots 0", false, kCycleS, 0, 0, 2, AXO_ENV_E_SIZES},
      {"commandSlots -1", false, kCycleS, 0, -1, 2, AXO_ENV_E_SIZES},
      {"forwardCycles 0", false, kCycleS, 0, 4, 0, AXO_ENV_E_SIZES},
  };
  const std::int64_t live = QelOsalTestLiveAllocations();
  int mark = 0;
  for (const Case& c : cases) {
    // A non-null marker that is compared but not dereferenced. Starting from null would hide a
    // refusal that writes null to the out pointer.
    AxoEnvEntity* const untouched = reinterpret_cast<AxoEnvEntity*>(&mark);
    AxoEnvEntity* out = untouched;
    EXPECT_EQ(AXO_EnvCreate(c.nullOut ? nullptr : &out, 0, c.slots, c.forward, 0, c.priority, c.cycleTimeS),
              c.expected)
        << c.text;
    EXPECT_EQ(out, untouched) << c.text;
    EXPECT_EQ(AXO_EnvGet(), nullptr) << c.text;
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << c.text;
  }
}

// Priorities 84 and 0 are the ends of the accepted range, since the refusal table has 85 and -1
// turned away. The buffer lock values differ between rows, so a constant stored in their place
// would fail.
TEST(EnvCreate, FillsTheRecordAndInstallsTheCallbacks) {
  struct Case {
    const char* text;
    std::int32_t priority;
    std::uint8_t bufferLocks;
  };
  const Case cases[] = {{"priority 84", 84, 1}, {"priority 0", 0, 0}, {"priority 20", 20, 2}};
  for (const Case& c : cases) {
    AxoEnvEntity* env = nullptr;
    // 5 slots, 3 forward cycles and 0.004 s differ from each other and from the values used
    // elsewhere, so swapped or defaulted settings show up in the comparisons below.
    ASSERT_EQ(AXO_EnvCreate(&env, 0, 5, 3, c.bufferLocks, c.priority, 0.004), AXO_ENV_OK) << c.text;
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(AXO_EnvGet(), env) << c.text;
    // The registry conversions recognise an environment by this word, and a record with another
    // value is turned down in the RegistryView test.
    EXPECT_EQ(env->kind, 160u) << c.text;
    EXPECT_EQ(env->header.priority, c.priority) << c.text << ": as the runner wrote it";
    EXPECT_EQ(env->header.bufferLocks, c.bufferLocks) << c.text;
    EXPECT_EQ(env->header.begin, &AxoEnvBegin) << c.text;
    EXPECT_EQ(env->header.commit, &AxoEnvCommit) << c.text;
    EXPECT_EQ(env->header.compute, &AxoEnvCompute) << c.text;
    EXPECT_EQ(env->cycleTimeS, 0.004) << c.text;
    EXPECT_EQ(env->commandSlots, 5) << c.text;
    EXPECT_EQ(env->forwardCycles, 3) << c.text;
    EXPECT_EQ(env->bufferLocks, c.bufferLocks) << c.text;
    EXPECT_EQ(env->reorderPending, 0) << c.text;
    EXPECT_EQ(env->groupMaxAxes, AXO_ENV_GROUP_MAX_AXES) << c.text;
    EXPECT_EQ(env->groupsCapacity, AXO_ENV_GROUPS_CAPACITY) << c.text;
    EXPECT_EQ(env->axesCapacity, AXO_ENV_AXES_CAPACITY) << c.text;
    // An empty list is a ring of one: the head points to itself both ways. Walks that stop on
    // reaching the head then end at once, without a null check.
    for (const AxoEnvList* l : {&env->groups, &env->axes, &env->registeredFbs}) {
      EXPECT_EQ(l->count, 0u) << c.text;
      EXPECT_EQ(l->head.next, &l->head) << c.text;
      EXPECT_EQ(l->head.prev, &l->head) << c.text;
    }
    // The runner answers QEL_CYCLE_PROC_E_UNKNOWN for an entity it does not hold, so an OK here
    // proves that creation registered the header.
    EXPECT_EQ(QelCycleProcStep(AXO_EnvToCycleProc(env), 1), QEL_CYCLE_PROC_OK) << c.text << ": registered";
    AXO_EnvRelease(env);
    EXPECT_EQ(AXO_EnvGet(), nullptr) << c.text;
  }
}

// A second creation must fail without disturbing the first environment, and a release must make
// room for a new one.
TEST(EnvCreate, OnlyOneEnvironmentUntilReleased) {
  AxoEnvEntity* env = nullptr;
  ASSERT_EQ(Create(&env), AXO_ENV_OK);
  // The address of a local serves as a recognisable non-null value, to show that the refused call
  // leaves the out pointer alone.
  AxoEnvEntity* second = reinterpret_cast<AxoEnvEntity*>(&env);
  EXPECT_EQ(Create(&second), AXO_ENV_E_EXISTS);
  EXPECT_EQ(second, reinterpret_cast<AxoEnvEntity*>(&env)) << "out pointer not written";
  // The null pointer, the sizes of 0, priority 99 and cycle time 0 would each be refused on their
  // own, yet the existing environment decides the result.
  EXPECT_EQ(AXO_EnvCreate(nullptr, 0, 0, 0, 0, 99, 0.0), AXO_ENV_E_EXISTS) << "tested before anything else";
  EXPECT_EQ(AXO_EnvGet(), env);

  AXO_EnvRelease(env);
  EXPECT_EQ(AXO_EnvGet(), nullptr);
  ASSERT_EQ(Create(&second), AXO_ENV_OK);
  EXPECT_EQ(AXO_EnvGet(), second);
  AXO_EnvRelease(second);
  // Releasing null is allowed and has no effect, which is why teardown code can call it without a
  // check.
  AXO_EnvRelease(nullptr);
  EXPECT_EQ(AXO_EnvGet(), nullptr);
}

// Each row arms a one-time fault, and the failed creation must bring the live allocation count
// back to where it started. Creating and releasing once more then shows that neither the fault nor
// a half-made environment lingers.
TEST(EnvCreate, FailuresLeaveNothingBehind) {
  struct Case {
    const char* text;
    void (*inject)();
    AxoEnvResult expected;
  };
  const Case cases[] = {
      {"record allocation fails", [] { QelOsalTestFailNextAllocations(1); }, AXO_ENV_E_NO_MEMORY},
      {"cycle lock cannot be created",
       [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0); }, AXO_ENV_E_NO_MEMORY},
      {"cycle runner refuses Init", [] { QelCycleProcTestRefuseNextInit(1); }, AXO_ENV_E_CYCLE_PROC},
  };
  for (const Case& c : cases) {
    const std::int64_t live = QelOsalTestLiveAllocations();
    AxoEnvEntity* env = nullptr;
    // Armed directly before the creation, so that no other call can use up the fault first.
    c.inject();
    EXPECT_EQ(Create(&env), c.expected) << c.text;
    EXPECT_EQ(env, nullptr) << c.text;
    EXPECT_EQ(AXO_EnvGet(), nullptr) << c.text;
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << c.text << ": record freed";
    // Nothing left over: the next create works and owns the runner's place.
    ASSERT_EQ(Create(&env), AXO_ENV_OK) << c.text;
    AXO_EnvRelease(env);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << c.text;
  }
}

// Validation has to finish before the first field is written. The row with a NaN cycle time and
// sizes of 0 also shows that the cycle time is tested before the sizes.
TEST_F(Env, ReconfigureRefusesBadValuesAndChangesNothing) {
  struct Case {
    const char* text;
    bool nullEnv;
    std::int16_t slots, forward;
    double cycleTimeS;
    AxoEnvResult expected;
  };
  const Case cases[] = {
      {"null environment", true, 4, 2, kCycleS, AXO_ENV_E_NULL},
      {"cycle time 0", false, 4, 2, 0.0, AXO_ENV_E_CYCLE_TIME},
      {"cycle time -1", false, 4, 2, -1.0, AXO_ENV_E_CYCLE_TIME},
      {"cycle time NaN before bad sizes", false, 0, 0, kNaN, AXO_ENV_E_CYCLE_TIME},
      {"commandSlots 0", false, 0, 2, kCycleS, AXO_ENV_E_SIZES},
      {"forwardCycles 0", false, 4, 0, kCycleS, AXO_ENV_E_SIZES},
  };
  // A successful reconfigure clears this flag, so finding it still 1 shows that a refused call
  // stopped before that step.
  env_->reorderPending = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(AXO_EnvReconfigure(c.nullEnv ? nullptr : env_, c.slots, c.forward, c.cycleTimeS), c.expected)
        << c.text;
    EXPECT_EQ(env_->cycleTimeS, kCycleS) << c.text;
    EXPECT_EQ(env_->commandSlots, 4) << c.text;
    EXPECT_EQ(env_->forwardCycles, 2) << c.text;
    EXPECT_EQ(env_->reorderPending, 1) << c.text;
  }
}

// The settings change while the lists keep their members: one axis and one group are accepted
// first and must still be counted afterwards.
TEST_F(Env, ReconfigureStoresTheSettingsAndDropsAPendingReorder) {
  ASSERT_EQ(AxoEnvAcceptAxis(env_, d_.Axis(0)), AXO_ENV_OK);
  ASSERT_EQ(AxoEnvAcceptGroup(env_, d_.Group(8)), AXO_ENV_OK);
  env_->reorderPending = 1;
  EXPECT_EQ(AXO_EnvReconfigure(env_, 9, 7, 0.002), AXO_ENV_OK);
  EXPECT_EQ(env_->cycleTimeS, 0.002);
  EXPECT_EQ(AXO_EnvGetCycleTimeS(env_), 0.002);
  EXPECT_EQ(env_->commandSlots, 9);
  EXPECT_EQ(env_->forwardCycles, 7);
  // The flag is dropped although no cycle has run, so the request for reordering is cancelled
  // rather than carried out.
  EXPECT_EQ(env_->reorderPending, 0);
  EXPECT_EQ(AXO_EnvGetAxesCapacity(env_), AXO_ENV_AXES_CAPACITY) << "capacities stay";
  EXPECT_EQ(AxoEnvAxesExistCount(env_), 1);
  EXPECT_EQ(AxoEnvGroupsExistCount(env_), 1);
  AxoEnvDiscardAxis(env_, d_.Axis(0));
  AxoEnvDiscardGroup(env_, d_.Group(8));
}

TEST_F(Env, RegistryView) {
  QelRefRegistryEntity* const registry = AXO_EnvToRefRegistry(env_);
  ASSERT_NE(registry, nullptr);
  // The conversions give views of the header inside the same record. No separate object is made,
  // so there is nothing extra to release.
  EXPECT_EQ(registry, QelCycleProcToRefRegistry(&env_->header));
  EXPECT_EQ(AXO_EnvToCycleProc(env_), &env_->header);
  EXPECT_EQ(AXO_EnvToCycleProc(nullptr), nullptr);

  // Another entity of the host, whose word at the kind's place is not 160.
  struct Other {
    QelCycleProcEntity header;
    std::uint32_t kind;
    unsigned char rest[64];
  } other{};
  other.kind = 952;
  // Initialised as a real entity of the runner, so its registry view is valid and the kind word
  // alone must lead to the null result.
  ASSERT_EQ(QelCycleProcInit(&other.header, 0, 0, 0), QEL_CYCLE_PROC_OK);
  // Not registered anywhere: it checks the opposite direction, where the environment pointer
  // itself carries the wrong kind.
  AxoEnvEntity wrongKind{};
  wrongKind.kind = 952;

  struct Case {
    const char* text;
    QelRefRegistryEntity* entity;
    AxoEnvEntity* expected;
  };
  const Case cases[] = {
      {"the environment", registry, env_},
      {"null", nullptr, nullptr},
      {"another registry object", QelCycleProcToRefRegistry(&other.header), nullptr},
  };
  // The first row is a round trip, from the environment to its registry view and back to the same
  // pointer.
  for (const Case& c : cases) EXPECT_EQ(QelRefRegistryToAxoEnv(c.entity), c.expected) << c.text;
  EXPECT_EQ(AXO_EnvToRefRegistry(nullptr), nullptr);
  EXPECT_EQ(AXO_EnvToRefRegistry(&wrongKind), nullptr);
  // The entity lives on this test's stack, so it has to leave the runner before the function
  // returns.
  QelCycleProcUninit(&other.header);
}

// Release functions that write which block they released.
std::vector<int> g_released;
void NoteRelease(void* block) { g_released.push_back(*static_cast<int*>(block)); }
// Multiplying by ten makes the function visible in the record: block 2 is noted as 20 here, where
// NoteRelease would note 2.
void NoteReleaseTwice(void* block) { g_released.push_back(10 * *static_cast<int*>(block)); }

// Follows the list through empty, refused, filled and drained states. Registration reports nothing
// to its caller, so the count in the record is what tells whether a block was taken.
TEST_F(Env, RegisteredBlocksAreReleasedInOrderOnce) {
  int blocks[] = {1, 2, 3, 4};
  // The record of calls is global and may hold entries from another test, so it is cleared before
  // it is judged.
  g_released.clear();
  AXO_EnvReleaseRegisteredFb(env_);
  EXPECT_TRUE(g_released.empty()) << "empty list";

  AXO_EnvRegisterFb(env_, nullptr, NoteRelease);
  AXO_EnvRegisterFb(env_, &blocks[0], nullptr);
  AXO_EnvRegisterFb(nullptr, &blocks[0], NoteRelease);
  EXPECT_EQ(env_->registeredFbs.count, 0u) << "null block, function or environment registers nothing";

  AXO_EnvRegisterFb(env_, &blocks[0], NoteRelease);
  AXO_EnvRegisterFb(env_, &blocks[1], NoteReleaseTwice);
  AXO_EnvRegisterFb(env_, &blocks[2], NoteRelease);
  // The single failure hits the list node for the fourth block. The three earlier entries must
  // survive it.
  QelOsalTestFailNextAllocations(1);
  AXO_EnvRegisterFb(env_, &blocks[3], NoteRelease);
  EXPECT_EQ(env_->registeredFbs.count, 3u) << "no memory for the node: not registered";
  AXO_EnvReleaseRegisteredFb(env_);
  // Release runs in the order of registration and calls the function stored with the block: 1 and
  // 3 through NoteRelease, 2 through NoteReleaseTwice as 20. The fourth block is absent because it
  // was not registered.
  EXPECT_EQ(g_released, (std::vector<int>{1, 20, 3}));
  EXPECT_EQ(env_->registeredFbs.count, 0u);
  // The head points to itself again, which is what makes the second call below find nothing.
  EXPECT_EQ(env_->registeredFbs.head.next, &env_->registeredFbs.head);

  g_released.clear();
  AXO_EnvReleaseRegisteredFb(env_);
  AXO_EnvReleaseRegisteredFb(nullptr);
  EXPECT_TRUE(g_released.empty()) << "a second call calls nothing";

  // Blocks left registered at release are not released, only forgotten.
  AXO_EnvRegisterFb(env_, &blocks[0], NoteRelease);
}

TEST_F(Env, Getters) {
  struct Case {
    const char* text;
    AxoEnvEntity* env;
    double cycleTimeS;
    std::uint64_t axes;
    std::uint32_t groupAxes;
  };
  // The capacities are written as 64 and 8 instead of through their constants, so changing a
  // constant makes this test fail. With a null environment the getters return zeros instead of
  // failing.
  const Case cases[] = {
      {"environment", env_, kCycleS, 64, 8},
      {"null", nullptr, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AXO_EnvGetCycleTimeS(c.env), c.cycleTimeS) << c.text;
    EXPECT_EQ(AXO_EnvGetAxesCapacity(c.env), c.axes) << c.text;
    EXPECT_EQ(AXO_EnvGetGroupMaxAxesCount(c.env), c.groupAxes) << c.text;
  }
}

// Axes and groups obey the same rules, so one body checks both through function pointers. The
// lambdas capture nothing, which lets them convert to these plain pointers; they get the
// environment and the records as arguments instead.
TEST_F(Env, AcceptUpToCapacityThenRefuse) {
  struct Case {
    const char* text;
    std::uint32_t capacity;
    AxoEnvResult full;
    AxoEnvResult (*accept)(AxoEnvEntity*, Dummies&, unsigned);
    std::uint8_t (*exists)(AxoEnvEntity*, Dummies&, unsigned);
    void (*discard)(AxoEnvEntity*, Dummies&, unsigned);
    std::int32_t (*count)(AxoEnvEntity*);
  };
  const Case cases[] = {
      {"axes", AXO_ENV_AXES_CAPACITY, AXO_ENV_E_AXES_FULL,
       [](AxoEnvEntity* e, Dummies& d, unsigned i) { return AxoEnvAcceptAxis(e, d.Axis(i)); },
       [](AxoEnvEntity* e, Dummies& d, unsigned i) { return AxoEnvIsAxisExist(e, d.Axis(i)); },
       [](AxoEnvEntity* e, Dummies& d, unsigned i) { AxoEnvDiscardAxis(e, d.Axis(i)); }, AxoEnvAxesExistCount},
      {"groups", AXO_ENV_GROUPS_CAPACITY, AXO_ENV_E_GROUPS_FULL,
       [](AxoEnvEntity* e, Dummies& d, unsigned i) { return AxoEnvAcceptGroup(e, d.Group(i)); },
       [](AxoEnvEntity* e, Dummies& d, unsigned i) { return AxoEnvIsGroupExist(e, d.Group(i)); },
       [](AxoEnvEntity* e, Dummies& d, unsigned i) { AxoEnvDiscardGroup(e, d.Group(i)); }, AxoEnvGroupsExistCount},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.count(env_), 0) << c.text;
    // A null environment gives -1, which keeps it apart from an empty list with count 0.
    EXPECT_EQ(c.count(nullptr), -1) << c.text;
    EXPECT_EQ(c.accept(env_, d_, 0), AXO_ENV_OK) << c.text;
    EXPECT_EQ(c.accept(env_, d_, 0), AXO_ENV_E_EXISTS) << c.text << ": duplicate";
    // Starts at 1 because record 0 is already in. The refused duplicate must not have taken a
    // place, or the last accept would fail.
    for (unsigned i = 1; i < c.capacity; ++i) ASSERT_EQ(c.accept(env_, d_, i), AXO_ENV_OK) << c.text << " " << i;
    EXPECT_EQ(c.count(env_), static_cast<std::int32_t>(c.capacity)) << c.text;
    EXPECT_EQ(c.accept(env_, d_, c.capacity), c.full) << c.text << ": one beyond";
    // The same call gave AXO_ENV_E_EXISTS while there was room. A caller can't take the full
    // result as proof that the object is absent from the list.
    EXPECT_EQ(c.accept(env_, d_, 0), c.full) << c.text << ": capacity is tested before the duplicate";
    EXPECT_EQ(c.exists(env_, d_, c.capacity), 0) << c.text;

    // Discard from the middle, the front and the back; unknown ones change nothing.
    for (unsigned i : {c.capacity / 2, 0u, c.capacity - 1}) {
      // For 64 axes the indices are 32, 0 and 63, so a node is unlinked between two others, next
      // to the head at the front, and next to it at the back.
      EXPECT_EQ(c.exists(env_, d_, i), 1) << c.text << " " << i;
      c.discard(env_, d_, i);
      EXPECT_EQ(c.exists(env_, d_, i), 0) << c.text << " " << i;
    }
    c.discard(env_, d_, c.capacity + 1);
    c.discard(nullptr, d_, 1);
    // Three discards took effect and the unknown record and null environment changed nothing, so
    // 64 axes become 61.
    EXPECT_EQ(c.count(env_), static_cast<std::int32_t>(c.capacity) - 3) << c.text;
    EXPECT_EQ(c.exists(nullptr, d_, 1), 0) << c.text;
    EXPECT_EQ(c.accept(env_, d_, 0), AXO_ENV_OK) << c.text << ": room again";
    // Runs over the whole range although the middle and last records are already gone. Discarding
    // an absent one does nothing, so the count ends at 0.
    for (unsigned i = 0; i < c.capacity; ++i) c.discard(env_, d_, i);
    EXPECT_EQ(c.count(env_), 0) << c.text;
  }
}

TEST_F(Env, AcceptRefusals) {
  EXPECT_EQ(AxoEnvAcceptAxis(env_, nullptr), AXO_ENV_E_NULL);
  EXPECT_EQ(AxoEnvAcceptAxis(nullptr, d_.Axis(0)), AXO_ENV_E_NULL);
  EXPECT_EQ(AxoEnvAcceptGroup(env_, nullptr), AXO_ENV_E_NULL);
  EXPECT_EQ(AxoEnvAcceptGroup(nullptr, d_.Group(0)), AXO_ENV_E_NULL);
  EXPECT_EQ(AxoEnvIsAxisExist(env_, nullptr), 0);
  EXPECT_EQ(AxoEnvIsGroupExist(env_, nullptr), 0);

  // The failing allocation is the list node's. The axis must then be neither found nor counted, so
  // the caller may simply try again.
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(AxoEnvAcceptAxis(env_, d_.Axis(0)), AXO_ENV_E_NO_MEMORY);
  EXPECT_EQ(AxoEnvIsAxisExist(env_, d_.Axis(0)), 0);
  EXPECT_EQ(AxoEnvAxesExistCount(env_), 0);

  // The lists keep axes and groups apart: the same address may be both.
  EXPECT_EQ(AxoEnvAcceptAxis(env_, d_.Axis(1)), AXO_ENV_OK);
  EXPECT_EQ(AxoEnvAcceptGroup(env_, d_.Group(1)), AXO_ENV_OK);
  // The group is a blank record without this axis, so the call must leave it in its list. The null
  // environment is accepted and ignored.
  AxoEnvInvalidateAxisInGroups(env_, d_.Axis(1));
  AxoEnvInvalidateAxisInGroups(nullptr, d_.Axis(1));
  EXPECT_EQ(AxoEnvIsGroupExist(env_, d_.Group(1)), 1);
  // Left in the lists: release frees the nodes (the leak check sees it).
}

TEST(EnvCommandBuffer, NameAndRefusals) {
  struct Case {
    const char* text;
    std::string owner;
    std::string expected;
  };
  // With the three characters of "cb_", 60 more reach the limit of 63 exactly. Adding "bcd" makes
  // 66, and the cut removes just those last three.
  const std::string sixty(60, 'a');
  const Case cases[] = {
      {"short", "X", "cb_X"},
      {"empty", "", "cb_"},
      {"fills 63 exactly", sixty, "cb_" + sixty},
      {"cut to 63", sixty + "bcd", "cb_" + sixty},
      {"generated group name", "Group_18446744073709551615", "cb_Group_18446744073709551615"},
  };
  for (const Case& c : cases) {
    char name[kAxoEnvBufferNameMax + 1];
    // Filling the array first means that leftover bytes are not zero by luck: a name written
    // without its terminator would show trailing z characters.
    std::memset(name, 'z', sizeof name);
    AxoEnvCommandBufferName(c.owner.c_str(), name);
    EXPECT_EQ(std::string(name), c.expected) << c.text;
  }
  AxoEnvEntity* env = nullptr;
  ASSERT_EQ(Create(&env), AXO_ENV_OK);
  // Just a non-null address, not a real buffer. The calls below must refuse their null argument
  // before they touch it.
  auto* buffer = reinterpret_cast<AxoCommandBuffer*>(&env);
  EXPECT_EQ(AxoEnvInitCmdBuffer(nullptr, buffer, "a"), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoEnvInitCmdBuffer(env, nullptr, "a"), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoEnvInitCmdBuffer(env, buffer, nullptr), AXO_E_NULL_ARGUMENT);
  AXO_EnvRelease(env);
}

// Uses a scripted clock to check which stamps bound which interval. The differences within the
// tested cycle are all distinct, so a swapped or shifted stamp changes at least one expected
// value.
TEST_F(Env, CyclesAreTimedByTheCallbacks) {
  QelCycleProcEntity* const entity = AXO_EnvToCycleProc(env_);
  // Whatever phase the timing object is in, one cycle leaves it closed-able.
  ASSERT_EQ(QelCycleProcStep(entity, 1), QEL_CYCLE_PROC_OK);
  // With an axis in the list the timed callbacks do not run over empty lists alone.
  ASSERT_EQ(AxoEnvAcceptAxis(env_, d_.Axis(0)), AXO_ENV_OK);
  // Read after the first cycle, so the expected numbers are relative and do not depend on how many
  // cycles earlier tests ran.
  const std::uint32_t before = AXO_TimingGetElapsedCycles();

  // Two cycles, 100 us apart: Begin start, Begin end, Commit start, Commit
  // end, Compute start, Compute end each; the next Begin closes the cycle.
  const double stamps[] = {0,   2,   6,   12,  20,  30,  // the cycle that closes the one above
                           100, 103, 108, 115, 126, 139,  // the cycle under test
                           200, 202, 204, 206, 208, 210};
  // The division gives 18 stamps: six for each of the three cycles stepped next. A callback that
  // read the clock once more or once less would shift the values after it.
  QelOsalTestSetClock(stamps, sizeof stamps / sizeof stamps[0]);
  ASSERT_EQ(QelCycleProcStep(entity, 3), QEL_CYCLE_PROC_OK);
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), before + 3);
  AXO_TimingCycleInfo previous;
  AXO_TimingGetCycleInfo(&previous, nullptr);
  // The three steps get the numbers before + 1 to before + 3. The third is still the running
  // cycle, so the last closed one is before + 2, which began at stamp 100.
  EXPECT_EQ(previous.cycle, before + 2);
  EXPECT_DOUBLE_EQ(previous.beginStart, 100);
  // Each value is the gap between neighbouring stamps: 103 - 100 = 3, 108 - 103 = 5, 115 - 108 =
  // 7, 126 - 115 = 11 and 139 - 126 = 13. The last gap needs the next Begin, 200 - 139 = 61.
  // Together they make the period, 100.
  EXPECT_DOUBLE_EQ(previous.beginDuration, 3);
  EXPECT_DOUBLE_EQ(previous.beginToCommit, 5);
  EXPECT_DOUBLE_EQ(previous.commitDuration, 7);
  EXPECT_DOUBLE_EQ(previous.commitToCompute, 11);
  EXPECT_DOUBLE_EQ(previous.computeDuration, 13);
  EXPECT_DOUBLE_EQ(previous.computeToNextBegin, 61);
  EXPECT_DOUBLE_EQ(previous.period, 100);
  AxoEnvDiscardAxis(env_, d_.Axis(0));
}

// Leaves an axis, a group and a registered block in the environment, so the release has nodes in
// all three lists to free. The live count taken before creation is the level it must return to.
TEST(EnvRelease, UnregistersFromTheRunner) {
  const std::int64_t live = QelOsalTestLiveAllocations();
  AxoEnvEntity* env = nullptr;
  ASSERT_EQ(Create(&env), AXO_ENV_OK);
  QelCycleProcEntity* const entity = AXO_EnvToCycleProc(env);
  Dummies d;
  ASSERT_EQ(AxoEnvAcceptAxis(env, d.Axis(0)), AXO_ENV_OK);
  ASSERT_EQ(AxoEnvAcceptGroup(env, d.Group(0)), AXO_ENV_OK);
  int block = 0;
  AXO_EnvRegisterFb(env, &block, NoteRelease);
  // Cleared after registering, so that an entry found later could come only from the release
  // itself.
  g_released.clear();
  AXO_EnvRelease(env);
  EXPECT_TRUE(g_released.empty()) << "registered blocks are not released with the environment";
  EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "record and every node freed";
  // The runner only compares the address: it no longer knows it.
  EXPECT_EQ(QelCycleProcStep(entity, 1), QEL_CYCLE_PROC_E_UNKNOWN);
}

// A subscriber that releases the environment from inside its cycle.
struct ReleasingHook {
  // Has to stay the first member: the runner passes a pointer to the hooks, and BeginStart casts
  // it back to the whole structure. The first slot is the hook that runs before Begin.
  QelCycleSubscriberInterface hooks{&ReleasingHook::BeginStart, nullptr, nullptr, nullptr};
  AxoEnvEntity* env = nullptr;
  static void BeginStart(QelCycleSubscriberInterface* s) { AXO_EnvRelease(reinterpret_cast<ReleasingHook*>(s)->env); }
};

// Releasing here would free the record while the runner still has Begin, Commit and Compute to
// call on it. The refusal leaves the environment fully usable, and the same call succeeds once no
// cycle is running.
TEST(EnvRelease, FromInsideItsOwnCycleIsRefused) {
  ReleasingHook hook;
  ASSERT_EQ(Create(&hook.env), AXO_ENV_OK);
  QelCycleProcEntity* const entity = AXO_EnvToCycleProc(hook.env);
  ASSERT_EQ(QelCycleProcSubscribe(entity, &hook.hooks), QEL_CYCLE_PROC_OK);
  // The callbacks run after the hook: the record must still be there.
  EXPECT_EQ(QelCycleProcStep(entity, 2), QEL_CYCLE_PROC_OK);
  EXPECT_EQ(AXO_EnvGet(), hook.env);
  // The hook is a local of this test. It is taken off before the release, so the runner keeps no
  // pointer to it.
  ASSERT_EQ(QelCycleProcUnsubscribe(entity, &hook.hooks), QEL_CYCLE_PROC_OK);
  AXO_EnvRelease(hook.env);
  EXPECT_EQ(AXO_EnvGet(), nullptr);
}

}  // namespace
