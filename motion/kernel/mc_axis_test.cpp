// Axes on simulated drives: creation and its refusals (nothing left behind),
// release, states, the kinematic helpers, position redefinition, links and
// the reorder at Commit, and the link-ratio matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "kernel_bench.h"
#include "kernel/mc_buffer.h"
#include "object_registry/qel_ref_registry.h"
#include "test_values.h"

namespace Qel::Axo::Test {
namespace {

using kernel_test::kNaN;
using kernel_test::kInf;

// The order of the environment's axes list.
std::vector<AxoAxis*> AxesInOrder(AxoEnvEntity* env) {
  std::vector<AxoAxis*> out;
  // The list is a ring that closes on its head, and the head carries no axis, so the walk stops on
  // returning to it. The cast from link to node relies on the link lying at the start of the node.
  for (AxoEnvListLink* l = env->axes.head.next; l != &env->axes.head; l = l->next) {
    out.push_back(static_cast<AxoAxis*>(reinterpret_cast<AxoEnvElementNode*>(l)->element));
  }
  return out;
}

// What a failed creation must leave as it found it.
struct Footprint {
  // The test allocator's count of live blocks. A failed creation that forgets to free something
  // raises it.
  std::int64_t live;
  std::int32_t axes;
  // Attaches minus releases. A creation that attached the drive and then gave it back compares
  // equal to one that never got as far as attaching.
  std::uint32_t boundDrives;
  bool named;

  static Footprint Of(const AxisBench& b, const char* name) {
    std::uint32_t h = 0;
    return {QelOsalTestLiveAllocations(), AxoEnvAxesExistCount(b.Env()),
            QelDriveSimAttachCount(b.Drives()) - QelDriveSimReleaseCount(b.Drives()),
            QelRefRegistryFind(b.Registry(), name, &h) == QEL_REF_REGISTRY_OK};
  }
  // The defaulted comparison covers the fields of the struct, so a field added later is compared
  // without a change here.
  bool operator==(const Footprint&) const = default;
};

// Three axes are enough for a chain of links and for a slave with two masters. SetUp builds them
// anew for each test and drops the messages of the start.
class Axes : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 3;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    KernelBench::Messages();
  }
  // The bench owns the axis. A test that releases one of these through AXO_AxisRefRelease must
  // also call bench_.Forget with its index, or the bench would go on using it.
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  AxisBench bench_;
};

TEST_F(Axes, CreateRefusesInItsOrderAndLeavesNothing) {
  // An object of the registry that is no drive profile.
  std::uint32_t notAProfile[64] = {7};  // large enough to be read as an environment
  std::uint32_t notAProfileHandle = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), notAProfile, "NotAProfile", &notAProfileHandle), 0u);
  struct Case {
    const char* text;
    // The second argument is the handle of the object that is no profile; one row needs it and the
    // others ignore it. The lambdas capture nothing, so they convert to this function pointer
    // type.
    void (*change)(AxoFullAxisConfiguration& c, std::uint32_t other);
    AXO_Result expected;
  };
  // The order of the checks is part of what is tested. Each torque feed-forward row fills in one
  // more field than the row before, so the next check in line is the one that fails. The row with
  // both torque mode and feed-forward is wrong twice and must report the gain. The later rows make
  // one change each.
  const Case cases[] = {
      {"torque mode without Kp", [](auto& c, auto) { c.applicationMode = 1; }, AXO_E_TORQUE_GAIN},
      {"torque mode before feed-forward",
       [](auto& c, auto) { c.applicationMode = 1; c.velocityFeedForward = 1; }, AXO_E_TORQUE_GAIN},
      {"velocity feed-forward 0", [](auto& c, auto) { c.velocityFeedForward = 1; }, AXO_E_VELOCITY_FEED_FORWARD},
      {"velocity feed-forward 1e-8",
       [](auto& c, auto) { c.velocityFeedForward = 1; c.velocityFeedForwardValue = -1e-8; },
       AXO_E_VELOCITY_FEED_FORWARD},
      {"torque factor first", [](auto& c, auto) { c.torqueFeedForward = 1; }, AXO_E_TORQUE_FACTOR},
      {"feed constant", [](auto& c, auto) { c.torqueFeedForward = 1; c.torqueFactor = 1; }, AXO_E_FEED_CONSTANT},
      {"load inertia",
       [](auto& c, auto) { c.torqueFeedForward = 1; c.torqueFactor = c.feedConstant = 1; }, AXO_E_LOAD_INERTIA},
      {"divisor 1",
       [](auto& c, auto) { c.torqueFeedForward = 1; c.torqueFactor = c.feedConstant = c.loadInertia = 1; },
       AXO_E_TORQUE_DIVISOR_1},
      {"divisor 2",
       [](auto& c, auto) {
         // Everything checked before the second divisor is set to 1, which leaves 1e-9 as the sole
         // fault: a value this near zero is refused like zero.
         c.torqueFeedForward = 1;
         c.torqueFactor = c.feedConstant = c.loadInertia = c.torqueDivisor1 = 1;
         c.torqueDivisor2 = 1e-9;
       },
       AXO_E_TORQUE_DIVISOR_2},
      {"no primary profile", [](auto& c, auto) { c.primaryProfile.handle = 0; }, AXO_E_PRIMARY_PROFILE},
      {"primary of another kind", [](auto& c, auto other) { c.primaryProfile.handle = other; },
       AXO_E_PRIMARY_PROFILE},
      {"name taken", [](auto& c, auto) { std::strcpy(c.name, "Axis1"); }, AXO_E_NAME_TAKEN},
      {"empty name", [](auto& c, auto) { c.name[0] = 0; }, AXO_E_NOT_IN_REGISTRY},
      {"position scale 0", [](auto& c, auto) { c.positionScale = 0; }, AXO_E_INVALID_VALUE},
      {"velocity scale negative", [](auto& c, auto) { c.velocityScale = -1; }, AXO_E_INVALID_VALUE},
      {"position scale NaN", [](auto& c, auto) { c.positionScale = kNaN; }, AXO_E_INVALID_VALUE},
      {"max velocity infinite", [](auto& c, auto) { c.maxVelocity = kInf; }, AXO_E_INVALID_VALUE},
      {"max acceleration 0", [](auto& c, auto) { c.maxAcceleration = 0; }, AXO_E_INVALID_VALUE},
      {"max jerk 0", [](auto& c, auto) { c.maxJerk = 0; }, AXO_E_INVALID_VALUE},
      {"lag monitoring without limit", [](auto& c, auto) { c.lagMonitoring = 1; }, AXO_E_LAG_LIMIT_MISSING},
      {"window without size", [](auto& c, auto) { c.windowMonitoring = 1; }, AXO_E_WINDOW_SIZE_MISSING},
      {"empty modulo range", [](auto& c, auto) { c.moduloEnabled = 1; c.moduloStart = c.moduloEnd = 5; },
       AXO_E_MODULO_RANGE},
  };
  for (const Case& c : cases) {
    // A new configuration for each row, so the row's change is its only difference from one that
    // can be created.
    AxoFullAxisConfiguration cfg = bench_.Configuration("Fresh", 7);
    c.change(cfg, notAProfileHandle);
    // Taken immediately before the call, so each row is compared with its own starting point and
    // one leak does not fail the rows after it.
    const Footprint before = Footprint::Of(bench_, "Fresh");
    std::uint32_t handle = 0xABCD;
    // The third argument asks for the axis lock; with 0 the lock stays null. Passing 1 makes the
    // failure paths undo the lock as well.
    EXPECT_EQ(AXO_AxisRefCreate(&handle, &cfg, 1, bench_.Registry()), c.expected) << c.text;
    EXPECT_EQ(handle, 0xABCDu) << c.text << ": handle written on failure";
    EXPECT_TRUE(Footprint::Of(bench_, "Fresh") == before) << c.text;
  }
  const AxoFullAxisConfiguration cfg = bench_.Configuration("Fresh", 7);
  std::uint32_t handle = 0;
  EXPECT_EQ(AXO_AxisRefCreate(nullptr, &cfg, 0, bench_.Registry()), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_AxisRefCreate(&handle, nullptr, 0, bench_.Registry()), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_AxisRefCreate(&handle, &cfg, 0, nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_AxisRefCreate(&handle, &cfg, 0, reinterpret_cast<QelRefRegistryEntity*>(notAProfile)),
            AXO_E_NULL_ARGUMENT)
      << "an entity that is no environment";
  // The registry holds the address of the local array, so the entry must go before the array does.
  QelRefRegistryDetachObject(bench_.Registry(), notAProfileHandle);
}

TEST_F(Axes, CreateRefusedByAFullEnvironmentOrARefusedAttach) {
  // Blank records fill the places left by the bench's axes. The loop starts at the number already
  // present, so with three axes in place blanks[0] to blanks[2] are never accepted.
  std::vector<AxoAxis> blanks(AXO_ENV_AXES_CAPACITY);
  const std::int32_t present = AxoEnvAxesExistCount(bench_.Env());
  for (std::int32_t i = present; i < static_cast<std::int32_t>(AXO_ENV_AXES_CAPACITY); ++i) {
    ASSERT_EQ(AxoEnvAcceptAxis(bench_.Env(), &blanks[i]), AXO_ENV_OK);
  }
  AxoFullAxisConfiguration cfg = bench_.Configuration("Fresh", 7);
  std::uint32_t handle = 0;
  Footprint before = Footprint::Of(bench_, "Fresh");
  EXPECT_EQ(AXO_AxisRefCreate(&handle, &cfg, 1, bench_.Registry()), AXO_E_ENV_REFUSED);
  EXPECT_TRUE(Footprint::Of(bench_, "Fresh") == before);
  // This runs over the whole vector, including the records that were never accepted, so discarding
  // an axis the environment does not hold must do nothing. The accepted ones have to leave before
  // the vector is destroyed.
  for (AxoAxis& b : blanks) AxoEnvDiscardAxis(bench_.Env(), &b);

  // The next attach is refused with 42. The creation reports its own AXO_E_PRIMARY_PROFILE and
  // does not pass the drive's number on.
  QelDriveSimRefuseNextAttach(bench_.Drives(), 42);
  // Taken again because discarding the blanks has changed the number of axes.
  before = Footprint::Of(bench_, "Fresh");
  EXPECT_EQ(AXO_AxisRefCreate(&handle, &cfg, 1, bench_.Registry()), AXO_E_PRIMARY_PROFILE);
  EXPECT_TRUE(Footprint::Of(bench_, "Fresh") == before);
}

TEST_F(Axes, CreateUnderEveryAllocationFailureLeavesNothing) {
  const AxoFullAxisConfiguration cfg = bench_.Configuration("Fresh", 7);
  // How many host blocks one creation makes: the command buffer's kit and
  // processors make hundreds, which reach the host allocator on the target.
  std::uint32_t made = 0;
  {
    std::uint32_t handle = 0;
    // Counts the blocks of one successful creation. The number serves as a bound for the loop
    // below, which would otherwise run for ever if creation kept failing.
    QelOsalTestMarkAllocations();
    ASSERT_EQ(AXO_AxisRefCreate(&handle, &cfg, 1, bench_.Registry()), AXO_OK);
    made = static_cast<std::uint32_t>(QelOsalTestAllocationsSinceMark());
    ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), handle), AXO_OK);
  }
  // skip is how many allocations succeed before one fails, so each pass fails one step later. If a
  // creation makes 200 blocks, skip 0 to 199 must fail cleanly and skip 200 must succeed, which is
  // why skip may equal made but not exceed it.
  for (std::uint32_t skip = 0;; ++skip) {
    ASSERT_LE(skip, made) << "creation never succeeded";
    const Footprint before = Footprint::Of(bench_, "Fresh");
    std::uint32_t handle = 0;
    QelOsalTestFailAllocationAfter(skip);
    const AXO_Result r = AXO_AxisRefCreate(&handle, &cfg, 1, bench_.Registry());
    // Disarmed straight after the call. In the pass that succeeds the failure has not been used
    // up, and it would otherwise hit the next allocation made by the release or by the test
    // itself.
    QelOsalTestFailNextAllocations(0);
    if (r == AXO_OK) {
      EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), handle), AXO_OK);
      EXPECT_TRUE(Footprint::Of(bench_, "Fresh") == before) << "after release";
      break;
    }
    // The code is the same whichever allocation fails, so a caller cannot tell from it how far the
    // creation got.
    EXPECT_EQ(r, AXO_E_NO_MEMORY) << "allocation " << skip;
    EXPECT_TRUE(Footprint::Of(bench_, "Fresh") == before) << "allocation " << skip;
  }
  // The lock's host section.
  const Footprint before = Footprint::Of(bench_, "Fresh");
  std::uint32_t handle = 0;
  // The section is created through a separate host call that the allocation counter does not
  // reach, so it has its own switch. 0 makes the first creation fail, and the switch is disarmed
  // before anything else runs.
  QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0);
  EXPECT_EQ(AXO_AxisRefCreate(&handle, &cfg, 1, bench_.Registry()), AXO_E_NO_MEMORY);
  QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM);
  EXPECT_TRUE(Footprint::Of(bench_, "Fresh") == before);
}

TEST_F(Axes, CreatedAxisCarriesItsConfiguration) {
  AxoFullAxisConfiguration cfg = bench_.Configuration("Configured", 7);
  // Mode 0 and tolerance 0 are replaced at creation, by 3 and 0.0001. The stop policy and the gain
  // below must arrive unchanged.
  cfg.applicationMode = 0;
  cfg.syncTolerance = 0;
  cfg.stopPolicy = 1;
  cfg.torqueKi = 0.5;
  std::uint32_t handle = 0;
  ASSERT_EQ(AXO_AxisRefCreate(&handle, &cfg, 0, bench_.Registry()), AXO_OK);
  AxoAxis* a = AxoAxisFromObject(QelRefRegistryAt(bench_.Registry(), handle));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, AXO_AXIS_KIND);
  EXPECT_EQ(a->handle, handle);
  EXPECT_EQ(a->constructionResult, AXO_OK);
  EXPECT_EQ(a->state, AXO_AXIS_STATE_DISABLED);
  EXPECT_EQ(a->detachState, AXO_AXIS_STATE_DISABLED);
  EXPECT_EQ(a->defaultApplicationMode, 3u) << "mode 0 is position";
  EXPECT_EQ(a->detachApplicationMode, 3u);
  EXPECT_EQ(a->syncTolerance, 0.0001);
  EXPECT_EQ(a->stopPolicy, 1u);
  EXPECT_EQ(a->torqueKi, 0.5);
  EXPECT_EQ(a->lock, nullptr);
  EXPECT_EQ(a->cycleTimeS, 0.001);
  EXPECT_EQ(a->movementThreshold, 250.0);
  EXPECT_EQ(a->maintainVelocity.commandId, AXO_COMMAND_ID_NONE);
  // The buffer hands this owner to its state callbacks, so it must point back to the axis.
  EXPECT_EQ(a->commandBuffer->owner, a);
  EXPECT_FALSE(AxoIsAxisOverrided(a));
  EXPECT_EQ(a->commandBuffer->slotCount, 5) << "the environment's slots + 1";
  EXPECT_EQ(a->driveBinding.primary, QelDriveSimProfile(bench_.Drives()));
  EXPECT_EQ(a->driveBinding.secondary, nullptr);
  EXPECT_EQ(AxoEnvIsAxisExist(bench_.Env(), a), 1);

  // Messages in order: binding, limits off, the mode and the hint.
  const std::vector<QelMessageRecord> all = KernelBench::Messages();
  std::vector<std::uint32_t> codes;
  for (const QelMessageRecord& m : all) codes.push_back(m.code);
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x70000155u, 0x60000136u, 0x70000156u, 0x70000157u}));
  ASSERT_EQ(all.size(), 4u);
  // The message reports the mode after the replacement, 3, and not the 0 of the configuration.
  EXPECT_EQ(DecodeCode(all[2]), 3u);
  EXPECT_EQ(DecodeText(all[3]), "See enum AxoApplicationModes");
  EXPECT_EQ(SourceName(all[3]), "Configured");

  // Below threshold 0x70000000 the hint is not built.
  QelMessageBufferSetup(0x60000000u, 0x0FFFFF00u);
  cfg = bench_.Configuration("Quiet", 8);
  std::uint32_t quiet = 0;
  ASSERT_EQ(AXO_AxisRefCreate(&quiet, &cfg, 0, bench_.Registry()), AXO_OK);
  QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
  EXPECT_TRUE(WithCode(0x70000157u).empty());
  // The bench did not create these two axes, so the test has to release them itself.
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), quiet), AXO_OK);
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), handle), AXO_OK);
}

TEST_F(Axes, NamesAreCutAt63Characters) {
  AxoFullAxisConfiguration cfg = bench_.Configuration("", 7);
  // No terminator exists anywhere in the field, so the creation must limit its copy by the size of
  // the field. It keeps 63 characters and uses the last place for the terminator.
  std::memset(cfg.name, 'n', sizeof cfg.name);  // 64 characters, no terminator
  std::memset(cfg.primaryProfile.name, 'p', sizeof cfg.primaryProfile.name);
  std::uint32_t handle = 0;
  ASSERT_EQ(AXO_AxisRefCreate(&handle, &cfg, 0, bench_.Registry()), AXO_OK);
  const std::string cut(63, 'n');
  AxoAxis* a = AxoAxisFromObject(QelRefRegistryAt(bench_.Registry(), handle));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->name), cut);
  std::uint32_t found = 0;
  // The registry knows the axis by the cut name, so a client has to look for the 63 characters.
  EXPECT_EQ(QelRefRegistryFind(bench_.Registry(), cut.c_str(), &found), 0u);
  EXPECT_EQ(found, handle);
  const std::vector<QelMessageRecord> bound = WithCode(0x70000155u);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(SourceName(bound[0]), cut);
  EXPECT_EQ(DecodeProfileReport(bound[0])->profileName, std::string(63, 'p'));
  // In the payload the profile name starts at byte 12; 63 characters later, at byte 75, comes the
  // zero.
  EXPECT_EQ(bound[0].payload[12 + 63], 0) << "terminated inside the record";
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), handle), AXO_OK);
}

TEST(AxisLock, NamesCountFromOneAndWrapAfter255) {
  struct Case {
    std::uint8_t number;
    const char* name;
  };
  // The number has 8 bits, so the one after 255 is 0, which still gives a well-formed name with
  // three digits. A name takes seven characters and the terminator, 8 of the 16 bytes offered.
  const Case cases[] = {{1, "axo001G"}, {42, "axo042G"}, {255, "axo255G"}, {0, "axo000G"}};
  for (const Case& c : cases) {
    char name[16];
    AxoAxisLockName(c.number, name);
    EXPECT_STREQ(name, c.name);
  }
}

TEST_F(Axes, ReleaseRefusalsAndWhatItUndoes) {
  EXPECT_EQ(AXO_AxisRefRelease(nullptr, bench_.Handle(0)), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), 0xFFFFFFu), AXO_E_NOT_IN_REGISTRY);
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.DriveHandle()), AXO_E_NOT_IN_REGISTRY) << "not an axis";

  // The drive's counter only ever grows, and other axes exist beside this one, so the checks below
  // compare with the values from before the release.
  const std::uint32_t releases = QelDriveSimReleaseCount(bench_.Drives());
  const std::int32_t axes = AxoEnvAxesExistCount(bench_.Env());
  const std::uint32_t handle = bench_.Handle(1);
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), handle), AXO_OK);
  bench_.Forget(1);
  EXPECT_EQ(AxoEnvAxesExistCount(bench_.Env()), axes - 1);
  EXPECT_EQ(QelDriveSimReleaseCount(bench_.Drives()), releases + 1);
  EXPECT_EQ(QelRefRegistryAt(bench_.Registry(), handle), nullptr);
  double v = 0;
  // A handle kept after the release is answered with an error and does not reach the released
  // record.
  EXPECT_EQ(AXO_ReadParameterAxisRef(bench_.Registry(), handle, AXO_PARAM_ActualPosition, &v), AXO_E_NO_AXIS);
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), handle), AXO_E_NOT_IN_REGISTRY) << "twice";
  EXPECT_EQ(bench_.Step(3), 0u) << "the cycle runs on without it";
}

TEST_F(Axes, ReconfigureRebuildsTheAxesBuffers) {
  ASSERT_EQ(AXO_EnvReconfigure(bench_.Env(), 9, 2, 0.002), AXO_ENV_OK);
  // The same rule as at creation, slots + 1, applied to axes that already exist: 9 gives 10. The
  // buffer is fetched through the axis after the call, since the old one may no longer be there.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(A(i)->commandBuffer->slotCount, 10) << i;
  EXPECT_EQ(A(0)->cycleTimeS, 0.001) << "the axis keeps its own";
}

// ---- States ----

TEST_F(Axes, SettersPostChangesAndErrorStopKeepsTheFirstCode) {
  AxoAxis* a = A(0);
  struct Case {
    const char* text;
    void (*set)(AxoAxis*);
    std::uint32_t state;
  };
  // Each row must name a state other than the one before it, and the first must differ from the
  // state the axis starts in. Otherwise the setter would do nothing and the expected message would
  // be missing.
  const Case cases[] = {
      {"StandStill", AxoAxisSetStandStill, AXO_AXIS_STATE_STAND_STILL},
      {"DiscreteMotion", AxoAxisSetDiscreteMotion, AXO_AXIS_STATE_DISCRETE_MOTION},
      {"ContinuousMotion", AxoAxisSetContinuousMotion, AXO_AXIS_STATE_CONTINUOUS_MOTION},
      {"SynchronizedMotion", AxoAxisSetSynchronizedMotion, AXO_AXIS_STATE_SYNCHRONIZED_MOTION},
      {"Stopping", AxoAxisSetStopping, AXO_AXIS_STATE_STOPPING},
      {"Homing", AxoAxisSetHoming, AXO_AXIS_STATE_HOMING},
      {"Detached", AxoAxisSetDetached, AXO_AXIS_STATE_DETACHED},
      {"Disabled", AxoAxisSetDisabled, AXO_AXIS_STATE_DISABLED},
  };
  for (const Case& c : cases) {
    const std::uint32_t before = a->state;
    // A non-zero count makes the two cases visible: a real change sets it to 0, and setting the
    // same state again leaves the 7.
    a->stateCycles = 7;
    c.set(a);
    EXPECT_EQ(a->state, c.state) << c.text;
    EXPECT_EQ(a->stateCycles, 0u) << c.text;
    EXPECT_EQ(AxoAxisGetStateTS(a), c.state) << c.text;
    const std::vector<QelMessageRecord> m = KernelBench::Messages();
    ASSERT_EQ(m.size(), 1u) << c.text;
    EXPECT_EQ(m[0].code, 0x60000116u) << c.text;
    EXPECT_EQ(SourceName(m[0]), "Axis0") << c.text;
    const auto change = DecodeStateChange(m[0]);
    ASSERT_TRUE(change) << c.text;
    EXPECT_EQ(change->from, before) << c.text;
    EXPECT_EQ(change->to, c.state) << c.text;
    a->stateCycles = 7;
    c.set(a);
    EXPECT_EQ(a->stateCycles, 7u) << c.text << ": the same state changes nothing";
    EXPECT_TRUE(KernelBench::Messages().empty()) << c.text;
  }

  // Gives the error test a known state to leave from, and the message of this change is dropped
  // before counting.
  AxoAxisSetStandStill(a);
  KernelBench::Messages();
  AxoAxisSetErrorStop(a, 781);
  // The second call changes neither the state nor the code and posts nothing, so both calls
  // together give two messages: the error first, then the change of state.
  AxoAxisSetErrorStop(a, 273);
  EXPECT_EQ(a->state, AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_EQ(a->errorId, 781u) << "the first error stays";
  const std::vector<QelMessageRecord> m = KernelBench::Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].code, 0x20000117u);
  EXPECT_EQ(DecodeCode(m[0]), 781u);
  EXPECT_EQ(m[1].code, 0x60000116u);
  EXPECT_EQ(DecodeStateChange(m[1])->to, AXO_AXIS_STATE_ERROR_STOP);

  // Only a reset leaves ErrorStop: the last command finishing does not.
  AxoAxisOnLastActiveFinish(a);
  EXPECT_EQ(a->state, AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_EQ(a->errorId, 781u);
  // The plain setter does take the axis out of ErrorStop; it is AxoAxisOnLastActiveFinish that
  // keeps the state. From DiscreteMotion the same call leads to StandStill.
  AxoAxisSetDiscreteMotion(a);
  AxoAxisOnLastActiveFinish(a);
  EXPECT_EQ(a->state, AXO_AXIS_STATE_STAND_STILL);
  // Nor does it leave Disabled: only the drive's power does (a command ran
  // on while the drive was out; the axis showed StandStill for a cycle).
  AxoAxisSetDisabled(a);
  AxoAxisOnLastActiveFinish(a);
  EXPECT_EQ(a->state, AXO_AXIS_STATE_DISABLED);
  // Neither call returns a result: the test is that a null axis does not crash them.
  AxoAxisSetState(nullptr, AXO_AXIS_STATE_STAND_STILL);
  AxoAxisSetErrorStop(nullptr, 1);
}

TEST_F(Axes, PredicatesAnswerByState) {
  struct Case {
    std::uint32_t state;
    bool moving;
    AXO_Result master, slave;
  };
  // The three answers are independent of each other. Stopping counts as moving and may lead but
  // not follow; StandStill does not move and may do both; Homing does not count as moving and may
  // do neither.
  const Case cases[] = {
      {AXO_AXIS_STATE_ERROR_STOP, false, AXO_E_MASTER_AXIS_STATE, AXO_E_SLAVE_AXIS_STATE},
      {AXO_AXIS_STATE_DISABLED, false, AXO_E_MASTER_AXIS_STATE, AXO_E_SLAVE_AXIS_STATE},
      {AXO_AXIS_STATE_STOPPING, true, AXO_OK, AXO_E_SLAVE_AXIS_STATE},
      {AXO_AXIS_STATE_HOMING, false, AXO_E_MASTER_AXIS_STATE, AXO_E_SLAVE_AXIS_STATE},
      {AXO_AXIS_STATE_STAND_STILL, false, AXO_OK, AXO_OK},
      {AXO_AXIS_STATE_DISCRETE_MOTION, true, AXO_OK, AXO_OK},
      {AXO_AXIS_STATE_CONTINUOUS_MOTION, true, AXO_OK, AXO_OK},
      {AXO_AXIS_STATE_SYNCHRONIZED_MOTION, true, AXO_OK, AXO_OK},
      {AXO_AXIS_STATE_DETACHED, false, AXO_E_MASTER_AXIS_STATE, AXO_E_SLAVE_AXIS_STATE},
  };
  AxoAxis* a = A(0);
  for (const Case& c : cases) {
    a->state = c.state;
    EXPECT_EQ(AxoIsMovingState(c.state), c.moving) << c.state;
    EXPECT_EQ(AxoIsMasterAxisValidState(a), c.master) << c.state;
    EXPECT_EQ(AxoIsSlaveAxisValidState(a), c.slave) << c.state;
  }
  // The state is now Detached, so the answer comes from the set values. A magnitude of 1e-8 still
  // counts as zero and 2e-8 does not, whatever the sign.
  a->setVelocity = 1e-8;
  EXPECT_FALSE(AxoIsAxisMoving(a));
  a->setAcceleration = -2e-8;
  EXPECT_TRUE(AxoIsAxisMoving(a));
  // One override factor different from its default is enough; a new axis answers false.
  a->commandBuffer->override.jerk = 0.5;
  EXPECT_TRUE(AxoIsAxisOverrided(a));
  EXPECT_EQ(AxoAxisIsModulo(nullptr), 0);
}

// ---- Positions ----

TEST_F(Axes, InPositionWindowCountsStillCycles) {
  AxoAxis* a = A(0);
  EXPECT_EQ(AxoAxisInPositionWindow(nullptr), 0u);
  EXPECT_EQ(AxoAxisInPositionWindow(a), 1u) << "window off";
  a->windowMonitoring = 1;
  a->windowSize = 0.1;
  a->windowCycles = 3;
  a->setPosition = 10.0;
  a->actualPosition = 10.05;
  // Each call counts one cycle. The distance 0.05 lies inside the window of 0.1, so the third call
  // in a row answers 1, and then the count starts again. The 1 lasts for one call, so a caller
  // that skips a cycle can miss it.
  for (std::uint32_t expected : {0u, 0u, 1u, 0u}) EXPECT_EQ(AxoAxisInPositionWindow(a), expected);
  a->setVelocity = 1.0;
  EXPECT_EQ(AxoAxisInPositionWindow(a), 0u);
  EXPECT_EQ(a->windowCounter, 0u) << "moving restarts the count";
  a->setVelocity = 0.0;
  a->actualPosition = 10.2;
  EXPECT_EQ(AxoAxisInPositionWindow(a), 0u);
  EXPECT_EQ(a->windowCounter, 0u) << "outside restarts the count";
}

TEST_F(Axes, MovingActualNeedsMoreThanTenValues) {
  AxoAxis* a = A(0);  // threshold 250 (1 ms), scale 1000
  struct Case {
    const char* text;
    std::uint32_t values;
    double step;  // position added per value
    std::uint32_t minimum;
    std::uint32_t expected;
  };
  // The result 2 means too few values to decide, 0 standing and 1 moving. Ten values are still too
  // few, and the minimum raises that bar: 20 values fail a minimum of 21 but meet one of 20. The
  // direction does not matter.
  const Case cases[] = {
      {"empty", 0, 0.0, 0, 2},
      {"ten values", 10, 1.0, 0, 2},
      {"fewer than the minimum", 20, 1.0, 21, 2},
      {"standing", 20, 0.0, 20, 0},
      {"creeping below the threshold", 20, 0.0001, 0, 0},
      {"moving", 20, 0.01, 0, 1},
      {"moving backwards, full history", 150, -0.01, 0, 1},
  };
  for (const Case& c : cases) {
    // Without this, values of the previous row would stay in the history and count towards this
    // one.
    a->positionHistory->Clear();
    for (std::uint32_t i = 0; i < c.values; ++i) a->positionHistory->Add(5.0 + c.step * i);
    EXPECT_EQ(AxoIsAxisMovingActual(a, c.minimum), c.expected) << c.text;
  }
  // These two checks read the history left by the last row, so the row with 150 values must stay
  // last. Its first 50 values have been pushed out, and index 0 holds 5.0 - 0.5 = 4.5.
  EXPECT_EQ(a->positionHistory->count, AXO_AXIS_HISTORY);
  EXPECT_DOUBLE_EQ(a->positionHistory->At(0), 5.0 - 0.01 * 50) << "the oldest of the last 100";
}

TEST_F(Axes, ModuloImageAndRange) {
  AxoAxis* a = A(0);
  a->moduloEnabled = 1;
  a->moduloStart = 0;
  a->moduloEnd = 360;
  struct Case {
    double position, image;
    AXO_Result range;
  };
  // The two functions treat the end of the range differently: 360 folds to 0 but still counts as
  // inside. -720 folds to 0 as well and is nevertheless outside, as the check looks at the
  // position given and not at its image.
  const Case cases[] = {{-10, 350, AXO_E_MODULO_POSITION}, {370, 10, AXO_E_MODULO_POSITION}, {360, 0, AXO_OK},
                        {0, 0, AXO_OK}, {-720, 0, AXO_E_MODULO_POSITION}, {359.5, 359.5, AXO_OK}};
  for (const Case& c : cases) {
    double p = c.position;
    AxoRecalculatePositionAccordingBelt(a, &p);
    EXPECT_DOUBLE_EQ(p, c.image) << c.position;
    EXPECT_EQ(AxoAxisCheckBeltOutOfRange(a, c.position), c.range) << c.position;
  }
  EXPECT_EQ(AxoAxisCheckBeltOutOfRange(nullptr, 0), AXO_E_NULL_ARGUMENT);
  a->moduloEnabled = 0;
  EXPECT_EQ(AxoAxisCheckBeltOutOfRange(a, 1e9), AXO_OK);
}

TEST_F(Axes, SetAxisPositionRefusalsAndShifts) {
  AxoAxis* a = A(0);
  AxoAxis* other = A(1);
  QelRefRegistryEntity* const r = bench_.Registry();
  struct Case {
    const char* text;
    void (*prepare)(AxoAxis* a, AxoAxis* other, AxoEnvEntity* env);
    bool entity;
    std::uint8_t relative;
    std::uint32_t mode;
    double position;
    AXO_Result expected;
  };
  // Each preparation creates one obstacle. Being a master blocks the change and being a slave does
  // not. An absolute position must lie in the modulo range, both ends included, while a relative
  // step of 400 is accepted.
  const Case cases[] = {
      {"DiscreteMotion", [](AxoAxis* a, AxoAxis*, AxoEnvEntity*) { a->state = AXO_AXIS_STATE_DISCRETE_MOTION; },
       true, 0, 0, 1.0, AXO_E_AXIS_NOT_IDLE},
      {"no environment", [](AxoAxis*, AxoAxis*, AxoEnvEntity*) {}, false, 0, 0, 1.0, AXO_E_INVALID_VALUE},
      {"a master", [](AxoAxis* a, AxoAxis* o, AxoEnvEntity* env) { AXO_EnvLinkAxes(env, a, o); }, true, 0, 0, 1.0,
       AXO_E_AXIS_IS_MASTER},
      {"a slave may", [](AxoAxis* a, AxoAxis* o, AxoEnvEntity* env) { AXO_EnvLinkAxes(env, o, a); }, true, 0, 0,
       1.0, AXO_OK},
      {"outside the modulo range",
       [](AxoAxis* a, AxoAxis*, AxoEnvEntity*) { a->moduloEnabled = 1; a->moduloStart = 0; a->moduloEnd = 360; },
       true, 0, 0, 400.0, AXO_E_MODULO_POSITION},
      {"modulo end belongs to the range",
       [](AxoAxis* a, AxoAxis*, AxoEnvEntity*) { a->moduloEnabled = 1; a->moduloStart = 0; a->moduloEnd = 360; },
       true, 0, 0, 360.0, AXO_OK},
      {"relative is not checked against the range",
       [](AxoAxis* a, AxoAxis*, AxoEnvEntity*) { a->moduloEnabled = 1; a->moduloStart = 0; a->moduloEnd = 360; },
       true, 1, 0, 400.0, AXO_OK},
      {"execution mode 1", [](AxoAxis*, AxoAxis*, AxoEnvEntity*) {}, true, 0, 1, 1.0, AXO_E_NOT_SUPPORTED},
      {"NaN", [](AxoAxis*, AxoAxis*, AxoEnvEntity*) {}, true, 1, 0, kNaN, AXO_E_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    // The rows share both axes. The links in particular must go: one row makes the axis the master
    // of the other and the next reverses it, which would be refused as a loop while the first link
    // stood.
    a->state = AXO_AXIS_STATE_STAND_STILL;
    a->moduloEnabled = 0;
    AXO_EnvUnlinkAxis(bench_.Env(), a);
    AXO_EnvUnlinkAxis(bench_.Env(), other);
    c.prepare(a, other, bench_.Env());
    EXPECT_EQ(SetAxisPosition(a, c.entity ? r : nullptr, c.relative, c.mode, 0, c.position), c.expected) << c.text;
  }
  EXPECT_EQ(SetAxisPosition(nullptr, r, 0, 0, 0, 0.0), AXO_E_NULL_ARGUMENT);
  AXO_EnvUnlinkAxis(bench_.Env(), a);
  a->moduloEnabled = 0;

  // Relative 10 and absolute 25 from 5 move every position by the same step.
  struct Shift {
    std::uint8_t relative;
    double position, step;
  };
  for (const Shift& s : {Shift{1, 10.0, 10.0}, Shift{0, 25.0, 20.0}}) {
    // The fields start from different values, so one copied from another instead of shifted would
    // show. The numbers are small integers, which doubles hold exactly, so exact comparison is
    // fine.
    a->actualPosition = 5;
    a->setPosition = 6;
    a->previousActualPosition = 4;
    a->commandedPosition = 7;
    a->positionOffset = 1;
    ASSERT_EQ(SetAxisPosition(a, r, s.relative, 0, 0, s.position), AXO_OK);
    EXPECT_EQ(a->actualPosition, 5 + s.step);
    EXPECT_EQ(a->setPosition, 6 + s.step);
    EXPECT_EQ(a->publishedSetPoint.position, 6 + s.step) << "for the blocks";
    EXPECT_EQ(a->previousActualPosition, 4 + s.step);
    EXPECT_EQ(a->commandedPosition, 7 + s.step);
    // The offset adds up the shifts and is not replaced: from 1 it goes to 11 for the relative
    // step and to 21 for the absolute one.
    EXPECT_EQ(a->positionOffset, 1 + s.step);
  }

  // Beyond active limits: reported, but the change stands; shiftLimits moves them.
  a->softLimitNegative = -100;
  a->softLimitPositive = 100;
  a->softLimitsMode = 2;
  a->setPosition = a->actualPosition = 0;
  KernelBench::Messages();
  // From 0 the step leads to 150, beyond the limit of 100. The call still returns AXO_OK, so the
  // message is the only sign of it.
  ASSERT_EQ(SetAxisPosition(a, r, 1, 0, 0, 150.0), AXO_OK);
  EXPECT_EQ(a->setPosition, 150.0);
  const std::vector<QelMessageRecord> m = WithCode(0x5FFFFFFFu);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(DecodeText(m[0]), "FbSetPosition resulted in position that is beyond axis limits.");
  // With the fifth argument set, both limits take the same step as the positions: -100 + 150 = 50
  // and 100 + 150 = 250. This form posts no such message.
  ASSERT_EQ(SetAxisPosition(a, r, 1, 0, 1, 150.0), AXO_OK);
  EXPECT_EQ(a->softLimitNegative, 50.0);
  EXPECT_EQ(a->softLimitPositive, 250.0);
  EXPECT_TRUE(WithCode(0x5FFFFFFFu).empty()) << "limits moved along";
}

// ---- Kinematics ----

TEST(AxisKinematics, BrakingDistanceRows) {
  struct Case {
    const char* text;
    double T, v, a, A, J, expected;
  };
  // The last term of a row is stop time times velocity over 2, with the time rounded up to whole
  // cycles. In "accelerating", taking 100 back at jerk 10000 lasts 0.01 s and raises the velocity
  // by 100 * 0.01 / 2 = 0.5. From 10.5 the stop takes 2 sqrt(10.5 / 10000) = 64.8 cycles, so 65.
  const Case cases[] = {
      // Stop time 2 sqrt(10 / 10000) = 63.2 cycles, rounded up to 64.
      {"cruising", 0.001, 10, 0, 1000, 10000, 0.064 * 10 / 2},
      {"cruising backwards", 0.001, -10, 0, 1000, 10000, -0.064 * 10 / 2},
      // |v| above A^2/J: A/J + v/A = 250.5 cycles, rounded up to 251.
      {"at full acceleration", 0.001, 150.5, 0, 1000, 10000, 0.251 * 150.5 / 2},
      // a with v: ramp of 0.01 s covers (10 + 1/3) 0.01 and ends at 10.5.
      {"accelerating", 0.001, 10, 100, 1000, 10000, (10 + 1.0 / 3) * 0.01 + 0.065 * 10.5 / 2},
      // a against v that does not reverse it: the ramp counts backwards.
      {"decelerating", 0.001, 10, -100, 1000, 10000, -(10 + 1.0 / 3) * 0.01 + 0.065 * 10.5 / 2},
      // a against v that reverses it within the ramp: vr -24, 69.3 cycles.
      {"reversing", 0.001, 1, -1000, 1000, 20000, (1 - 50.0 / 3) * 0.05 - 0.070 * 24 / 2},
  };
  for (const Case& c : cases) {
    // One cycle more or less would change the "cruising" distance by 0.001 * 10 / 2 = 0.005, so
    // the tolerance leaves no room for different rounding.
    EXPECT_NEAR(AxoAxisBrakingDistance(c.T, c.v, c.a, c.A, c.J), c.expected, 1e-12) << c.text;
  }
}

TEST(AxisKinematics, StoppingStateRows) {
  const AxoAxisLimits limits{100, 1000, 10000};
  struct Case {
    const char* text;
    AxoAxisKinematicState from, to;
    // An upper bound, not the exact count: "cruising" has 200, while 2 sqrt(10 / 10000) is about
    // 63 cycles.
    std::uint32_t restWithin;  // cycles until velocity and acceleration are 0
  };
  // The jerk is constant over a cycle, which gives the numbers. From velocity 10, a jerk of -10000
  // for 0.001 s brings the acceleration to -10, the velocity to 10 - 10 * 0.001 / 2 = 9.995, and
  // takes 10 / 6 * 1e-6 off the distance of 0.01.
  const Case cases[] = {
      {"at rest", {5, 0, 0}, {5, 0, 0}, 1},
      // t2 = 2 sqrt(0.001 / 10000) < T: the stop ends within the cycle.
      {"the stop ends within the cycle", {1, 0.001, 0}, {1 + 0.001 * 2 * std::sqrt(1e-7) / 2, 0, 0}, 1},
      // Jerk-limited: the acceleration moves by J T = 10 towards -A.
      {"cruising", {0, 10, 0}, {0.01 - 10.0 / 6 * 1e-6, 9.995, -10}, 200},
      {"cruising backwards", {0, -10, 0}, {-0.01 + 10.0 / 6 * 1e-6, -9.995, 10}, 200},
      {"accelerating", {0, 10, 100}, {0.01 + (50 - 10.0 / 6) * 1e-6, 10.095, 90}, 200},
      // a against v near the end: -150 would overshoot zero velocity, so the
      // jerk is a^2 / 2|v| = 9800 the other way.
      {"a against v", {0, 1, -140}, {0.001 + (-70 + 9.8 / 6) * 1e-6, 1 + (-140 + 4.9) * 0.001, -130.2}, 200},
      // Slower than J T^2 without acceleration: a full jerk step would
      // overshoot, a^2 / 2|v| is none. The jerk |v| / T^2 = 5000 down, then
      // up: at rest in two cycles (it used to creep on at 0.005 for ever).
      {"slow cruising", {0, 0.005, 0}, {(5 - 5.0 / 6) * 1e-6, 0.0025, -5}, 2},
      {"slow cruising backwards", {0, -0.005, 0}, {-(5 - 5.0 / 6) * 1e-6, -0.0025, 5}, 2},
  };
  for (const Case& c : cases) {
    const AxoAxisKinematicState s = AxoAxisStoppingState(&limits, &c.from, 0.001);
    EXPECT_NEAR(s.position, c.to.position, 1e-12) << c.text;
    EXPECT_NEAR(s.velocity, c.to.velocity, 1e-12) << c.text;
    EXPECT_NEAR(s.acceleration, c.to.acceleration, 1e-12) << c.text;
    AxoAxisKinematicState at = c.from;
    // Runs the function on its own result, as successive cycles would. The result is returned by
    // value, so passing the same variable in is fine.
    for (std::uint32_t k = 0; k < c.restWithin; ++k) at = AxoAxisStoppingState(&limits, &at, 0.001);
    // Compared exactly: a stop that left a tiny remainder would never count as finished.
    EXPECT_EQ(at.velocity, 0.0) << c.text;
    EXPECT_EQ(at.acceleration, 0.0) << c.text;
  }
}

// ---- Callbacks and the maintain-velocity command ----

TEST_F(Axes, BufferCallbacksAndMaintainVelocity) {
  AxoAxis* a = A(0);
  a->commandedPosition = 1;
  a->commandedVelocity = 2;
  a->commandedAcceleration = 3;
  AXO_StateOfMotion3d s;
  // Filled with ones bits, so a component that the callback fails to write cannot pass for the 0
  // expected of y and z.
  std::memset(&s, 0xFF, sizeof s);
  a->commandBuffer->getState(a->commandBuffer->owner, &s);
  EXPECT_EQ(s.position.x, 1);
  EXPECT_EQ(s.velocity.x, 2);
  EXPECT_EQ(s.acceleration.x, 3);
  EXPECT_EQ(s.position.y, 0);
  EXPECT_EQ(s.acceleration.z, 0);
  s.position.x = 4;
  s.velocity.x = 5;
  s.acceleration.x = 6;
  // The two callbacks do not mirror each other: getState reads the commanded values, and setState
  // writes the set values. Reading back after a write would therefore not return what was written.
  a->commandBuffer->setState(a->commandBuffer->owner, &s);
  EXPECT_EQ(a->setPosition, 4);
  EXPECT_EQ(a->setVelocity, 5);
  EXPECT_EQ(a->setAcceleration, 6);

  AxoFbBufferable* mv = &a->maintainVelocity;
  EXPECT_EQ(mv->active(mv), AXO_OK);
  EXPECT_EQ(a->state, AXO_AXIS_STATE_CONTINUOUS_MOTION);
  AXO_StateOfMotion3d in{};
  in.position = {1, 2, 3};
  in.velocity = {10, -20, 30};
  // Queued, the command is a velocity move to the velocity it is given,
  // finished in its first cycle.
  AxoTrajectoryProcessor pair{AxoCmdProcessorAuxilaryCreate(0.001), AxoCmdProcessorAuxilaryCreate(0.001)};
  AxoFbMovableCfg keep{};
  keep.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  keep.endVelocity = in.velocity;
  keep.velocityLimit = 100;
  keep.accelerationLimit = 1000;
  keep.jerkLimit = 10000;
  // The movable must be set up before the first process call, which asks it whether the move is
  // finished. Its end velocity equals the velocity of the input, so nothing is left to accelerate.
  AxoFbMovableInitialize(mv->movable, AXO_BUFFER_MODE_ABORTING, &keep, nullptr, &pair, a->name);
  AXO_StateOfMotion3d out{};
  EXPECT_EQ(mv->process(mv, &in, &out), AXO_FB_DONE) << "a finished movable starts the coasting";
  // The processors are released before the second process call: once the command coasts, it no
  // longer needs them.
  AxoCmdProcessorCommonRelease(pair.current);
  AxoCmdProcessorCommonRelease(pair.standby);
  EXPECT_EQ(a->maintainVelocityCoasting, 1);
  EXPECT_EQ(mv->process(mv, &in, &out), AXO_FB_DONE);
  // Coasting adds one cycle of the input velocity to the input position, 1 + 0.001 * 10 = 1.01 in
  // x, and passes the velocity on unchanged.
  EXPECT_DOUBLE_EQ(out.position.x, 1 + 0.001 * 10);
  EXPECT_DOUBLE_EQ(out.position.y, 2 - 0.001 * 20);
  EXPECT_DOUBLE_EQ(out.position.z, 3 + 0.001 * 30);
  EXPECT_EQ(out.velocity.y, -20);
  // Any id other than AXO_COMMAND_ID_NONE will do; it lets the test see that abort clears it.
  mv->commandId = 2;
  mv->abort(mv);
  EXPECT_EQ(mv->commandId, AXO_COMMAND_ID_NONE);
  mv->error(mv, 5);
  EXPECT_EQ(AxoMaintainVelocitySetup(nullptr), AXO_E_NULL_ARGUMENT);
}

// ---- Links ----

TEST_F(Axes, LinkRefusalsLeaveThePendingReorder) {
  AxoEnvEntity* env = bench_.Env();
  AxoAxis* a = A(0);
  AxoAxis* b = A(1);
  AxoAxis* c = A(2);
  ASSERT_EQ(AXO_EnvLinkAxes(env, a, b), AXO_ENV_OK);
  ASSERT_EQ(AXO_EnvLinkAxes(env, b, c), AXO_ENV_OK);
  EXPECT_EQ(env->reorderPending, 1);
  // Runs the Commit that clears the flag. It has to be 0 before the refusals, since a refused link
  // that asked for a reorder would otherwise not be noticed.
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_EQ(env->reorderPending, 0) << "cleared by Commit";

  struct Case {
    const char* text;
    AxoAxis* master;
    AxoAxis* slave;
  };
  // The links so far are a to b and b to c. With c as the master of a the ring would close over
  // two links, so the check must follow the chain and not look at the direct masters alone.
  const Case cases[] = {
      {"null master", nullptr, b}, {"null slave", a, nullptr}, {"itself", a, a},
      {"direct loop", b, a},       {"loop through a chain", c, a},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(AXO_EnvLinkAxes(env, k.master, k.slave), AXO_ENV_E_LINK_REFUSED) << k.text;
    EXPECT_EQ(env->reorderPending, 0) << k.text;
  }
  EXPECT_EQ(AXO_EnvLinkAxes(nullptr, a, b), AXO_ENV_E_LINK_REFUSED);
  EXPECT_EQ(a->masterCount, 0u);

  EXPECT_EQ(AXO_EnvLinkAxes(env, a, b), AXO_ENV_OK) << "repeated";
  EXPECT_EQ(b->masterCount, 1u) << "no second entry";
  // A third master is refused: the record holds two.
  AxoFullAxisConfiguration cfg = bench_.Configuration("Fourth", 3);
  std::uint32_t h = 0;
  ASSERT_EQ(AXO_AxisRefCreate(&h, &cfg, 0, bench_.Registry()), AXO_OK);
  AxoAxis* d = AxoAxisFromObject(QelRefRegistryAt(bench_.Registry(), h));
  AxoFullAxisConfiguration cfg5 = bench_.Configuration("Fifth", 4);
  std::uint32_t h5 = 0;
  ASSERT_EQ(AXO_AxisRefCreate(&h5, &cfg5, 0, bench_.Registry()), AXO_OK);
  AxoAxis* e = AxoAxisFromObject(QelRefRegistryAt(bench_.Registry(), h5));
  // The second master of c after b, which fills its record. A fourth and a fifth axis are needed
  // because the fixture has three, and a third master for c must be one that closes no loop.
  ASSERT_EQ(AXO_EnvLinkAxes(env, d, c), AXO_ENV_OK);
  EXPECT_EQ(AXO_EnvLinkAxes(env, e, c), AXO_ENV_E_LINK_REFUSED);
  EXPECT_EQ(c->masterCount, 2u);
  EXPECT_TRUE(c->IsMyMaster(b) && c->IsMyMaster(d) && !c->IsMyMaster(e));

  std::uint8_t linked = 9;
  EXPECT_EQ(AXO_EnvIsAxisLinked(env, nullptr, &linked), AXO_ENV_E_SIZES);
  EXPECT_EQ(linked, 9) << "not written";
  EXPECT_EQ(AXO_EnvIsAxisLinked(env, d, &linked), AXO_ENV_OK);
  EXPECT_EQ(linked, 1) << "d is a master";
  EXPECT_EQ(AXO_EnvIsAxisLinked(env, c, &linked), AXO_ENV_OK);
  // Linked means having a follower. c has two masters at this point and still answers 0.
  EXPECT_EQ(linked, 0) << "c only follows";
  // Takes away both masters of c at once.
  AXO_EnvUnlinkAxis(env, c);
  EXPECT_EQ(c->masterCount, 0u);
  AXO_EnvUnlinkAxis(env, nullptr);
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), h5), AXO_OK);
  EXPECT_EQ(AXO_AxisRefRelease(bench_.Registry(), h), AXO_OK);
}

TEST_F(Axes, CommitPutsMastersFirst) {
  AxoEnvEntity* env = bench_.Env();
  AxoAxis* x0 = A(0);
  AxoAxis* x1 = A(1);
  AxoAxis* x2 = A(2);
  // x1 master of x0, x0 created first.
  ASSERT_EQ(AXO_EnvLinkAxes(env, x1, x0), AXO_ENV_OK);
  EXPECT_EQ(AxesInOrder(env), (std::vector<AxoAxis*>{x0, x1, x2})) << "not before the next Commit";
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_EQ(AxesInOrder(env), (std::vector<AxoAxis*>{x1, x0, x2}));
  // Nothing is reordered until the next Commit, so the list still reads x1, x0, x2. That is the
  // exact reverse of the chain linked next, x2 to x0 to x1, and all three axes have to find a new
  // place.
  AXO_EnvUnlinkAxis(env, x0);

  // Chain A -> B -> C created C, B, A.
  ASSERT_EQ(AXO_EnvLinkAxes(env, x2, x0), AXO_ENV_OK);
  ASSERT_EQ(AXO_EnvLinkAxes(env, x0, x1), AXO_ENV_OK);
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_EQ(AxesInOrder(env), (std::vector<AxoAxis*>{x2, x0, x1}));
}

TEST(AxisLinks, ReorderPutsEveryMasterBeforeItsSlavesOnRandomLinks) {
  AxoEnvEntity* env = nullptr;
  ASSERT_EQ(AXO_EnvCreate(&env, 0, 4, 2, 0, 0, 0.001), AXO_ENV_OK);
  constexpr std::uint32_t kAxes = 24;
  std::vector<AxoAxis> axes(kAxes);
  // A fixed seed gives the same links in every run, so a failing round can be repeated.
  std::uint32_t seed = 12345;
  // A linear congruential generator. Its low bits repeat after a few steps, so the result is taken
  // from bits 16 to 30.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 40; ++round) {
    for (AxoAxis& a : axes) {
      // Clears the masters of the previous round. The blank record then needs its kind.
      a = AxoAxis{};
      a.kind = AXO_AXIS_KIND;
    }
    // Accepted in a shuffled order, linked along a random order of rank.
    std::vector<std::uint32_t> order(kAxes);
    for (std::uint32_t i = 0; i < kAxes; ++i) order[i] = i;
    // A Fisher-Yates shuffle from the end: place i swaps with one of the places 0 to i. The order
    // of acceptance thus has nothing to do with the order of the links.
    for (std::uint32_t i = kAxes - 1; i > 0; --i) std::swap(order[i], order[next() % (i + 1)]);
    for (std::uint32_t i : order) ASSERT_EQ(AxoEnvAcceptAxis(env, &axes[i]), AXO_ENV_OK);
    for (std::uint32_t slave = 1; slave < kAxes; ++slave) {
      for (int m = 0; m < 2; ++m) {
        if (next() % 3 == 0) continue;
        // A master always has a lower index than its slave, so no loop can arise and an order with
        // masters first always exists. Both picks can fall on the same axis, which adds no second
        // entry, so a slave ends with none, one or two masters.
        AXO_EnvLinkAxes(env, &axes[next() % slave], &axes[slave]);
      }
    }
    ReorderAxesBuffers(env);
    const std::vector<AxoAxis*> result = AxesInOrder(env);
    // Checked before the positions: a slave missing from the list would be found at end(), and its
    // masters would then all seem to come before it.
    ASSERT_EQ(result.size(), kAxes) << round;
    for (std::uint32_t s = 0; s < kAxes; ++s) {
      const auto slaveAt = std::find(result.begin(), result.end(), &axes[s]);
      for (std::uint32_t m = 0; m < axes[s].masterCount; ++m) {
        EXPECT_LT(std::find(result.begin(), result.end(), axes[s].masters[m]), slaveAt) << round << " axis " << s;
      }
    }
    // Empties the environment before the next round overwrites the records, and after the last
    // round before the vector goes.
    for (AxoAxis& a : axes) AxoEnvDiscardAxis(env, &a);
  }
  AXO_EnvRelease(env);
}

TEST_F(Axes, ReleasingAMasterFreesItsFollowers) {
  AxoEnvEntity* env = bench_.Env();
  AxoAxis* follower = A(1);
  ASSERT_EQ(AXO_EnvLinkAxes(env, A(0), follower), AXO_ENV_OK);
  ASSERT_EQ(AXO_EnvLinkAxes(env, A(2), follower), AXO_ENV_OK);
  // The follower also has A(2) as a master, which stays alive, yet it loses both. A ratio set up
  // with two masters is not carried on with one.
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(0)), AXO_OK);
  bench_.Forget(0);
  EXPECT_EQ(follower->masterCount, 0u) << "all of its masters, not only the released one";
  EXPECT_FALSE(follower->IsMyMaster(A(2)));
  EXPECT_EQ(bench_.Step(2), 0u);
}

// ---- Link ratios ----

TEST(AxisLinkRatio, CompletesMatricesRowByRow) {
  struct Case {
    const char* text;
    std::vector<std::vector<double>> in, out;
  };
  // A link's reciprocal goes across the diagonal: 2 at [0][1] gives 0.5 at [1][0]. In the row
  // named for later rows, 3 at [1][2] gives 1/3 at [2][1], and 2 at [2][0] gives 0.5 at [0][2];
  // [0][1] stays 0.
  const Case cases[] = {
      {"one link", {{0, 2}, {0, 0}}, {{0, 2}, {0.5, 0}}},
      // Row 0 links 1 and 2 through 0: the pair (1, 2) gets 4/2 and 2/4, and
      // its diagonal 1; row 1 then confirms; m[2][2] stays, as nothing writes it.
      {"three in a row", {{1, 2, 4}, {0, 0, 0}, {0, 0, 0}}, {{1, 2, 4}, {0.5, 1, 2}, {0.25, 0.5, 0}}},
      // Rows see what earlier rows wrote.
      {"later rows see earlier ones", {{0, 0, 0}, {0, 0, 3}, {2, 0, 0}}, {{0, 0, 0.5}, {0, 0, 3}, {2, 1.0 / 3, 0}}},
      {"empty", {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<double>> m = c.in;
    // The function takes an array of row pointers and completes the matrix in place. The pointers
    // lead into m, so m must not be resized before the comparison.
    std::vector<double*> rows;
    for (auto& r : m) rows.push_back(r.data());
    EXPECT_EQ(AXO_ResolveAxesLinksRatio(rows.data(), static_cast<std::int32_t>(rows.size())), AXO_OK) << c.text;
    for (std::size_t i = 0; i < m.size(); ++i) {
      for (std::size_t j = 0; j < m.size(); ++j) EXPECT_DOUBLE_EQ(m[i][j], c.out[i][j]) << c.text << " " << i << j;
    }
  }
  double row[1] = {0};
  double* rows[1] = {row};
  double* nullRows[1] = {nullptr};
  EXPECT_EQ(AXO_ResolveAxesLinksRatio(nullptr, 2), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_ResolveAxesLinksRatio(nullRows, 1), AXO_E_NULL_ARGUMENT);
  // A count of zero or less leaves nothing to do and is no error, but the array pointer and the
  // row pointers in use must not be null.
  EXPECT_EQ(AXO_ResolveAxesLinksRatio(rows, 0), AXO_OK);
  EXPECT_EQ(AXO_ResolveAxesLinksRatio(rows, -3), AXO_OK);
  // The array has a single row, so the count must be refused before any row is read.
  EXPECT_EQ(AXO_ResolveAxesLinksRatio(rows, AXO_LINK_RATIO_MAX_AXES + 1), AXO_E_INVALID_VALUE);
}

TEST(AxisVersion, WritesBothWords) {
  std::uint32_t version = 0;
  std::uint32_t build = 0;
  EXPECT_EQ(AXO_Version(&version, nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_Version(nullptr, &build), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_Version(&version, &build), AXO_OK);
  EXPECT_EQ(version, 0x00010011u);
  EXPECT_EQ(build, 0x77F10000u);
  AXO_TimingStat stat;
  EXPECT_EQ(AXO_TimingReadStatisticsAxis(nullptr, nullptr), AXO_E_NULL_ARGUMENT);
  // Only the place for the result is required here; a null first argument is accepted. The cycle
  // info call below accepts null for all three.
  EXPECT_EQ(AXO_TimingReadStatisticsAxis(nullptr, &stat), AXO_OK);
  EXPECT_EQ(AXO_TimingReadCycleInfoAxis(nullptr, nullptr, nullptr), AXO_OK);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// On the target the listed fields take 960 bytes with natural alignment; the
// published set-point follows them.
static_assert(offsetof(AxoAxis, publishedSetPoint) == 960 && sizeof(AxoAxis) == 984, "axis record on the target");
#endif

}  // namespace
}  // namespace Qel::Axo::Test
