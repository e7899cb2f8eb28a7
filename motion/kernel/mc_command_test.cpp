// Commands: the checks of the entry points in their order, slot ids that
// name no slot, releases that find no environment or axis, the two
// configuration conversions, the command's state machine with its absorbed
// list, and the buffer lock that every entry point takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "axis_bench.h"
#include "command_bench.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "test_values.h"

namespace Qel::Axo::Test {
namespace {

using kernel_test::kNaN;

// Fixture for the tests that need live axes. SetUp starts a bench of two axes whose command
// buffers carry locks, and the helpers reach an axis, its buffer and one slot of that buffer.
// Tests queue through the entry points, then read or force slot fields directly, with no cycle
// running. The derived Absorbed fixture instead drives its own commands, outside any buffer.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    // Two axes let a test keep A(0) for single-axis commands while A(1) belongs to a group, so the
    // two kinds of command sit in separate buffers.
    config.axes = 2;
    // EveryEntryPointTakesTheBufferLock depends on this: it holds the lock from another thread and
    // expects the entry points to wait.
    config.bufferLocks = 1;
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use axes that
    // failed to start.
    ASSERT_EQ(bench_.Start(config), 0u);
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  AxoCommandBuffer* B(std::uint32_t i) { return A(i)->commandBuffer; }
  // The id indexes the slot array unchecked, so pass only an id below the slot count, never
  // AXO_COMMAND_ID_NONE.
  AxoCommand* Slot(std::uint32_t axis, std::uint32_t id) { return B(axis)->slots[id]; }
  AxisBench bench_;
};

// ---- Entry points ----

TEST_F(Commands, AxisEntryPointsCheckInOrder) {
  // A row may break several rules at once; expected is the code of the check that has to win.
  // Membership 2 with all three limits 0, for instance, must give AXO_E_AXIS_NOT_IDLE, not
  // AXO_E_VELOCITY_LIMIT.
  struct Case {
    const char* text;
    bool nullAxis, nullRequester, nullCfg;
    std::uint32_t membership;
    std::uint32_t type;
    double velocity, acceleration, jerk;
    AXO_Result expected;
  };
  // The NaN rows pin down the form of the test: a limit must be above 0, and NaN > 0 is false, so
  // NaN is refused like 0 or -1. Type 0 accepts even acceleration -1 and jerk NaN, while type 4 is
  // excused from the velocity check alone.
  const Case cases[] = {
      {"null axis", true, false, false, 0, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"null requester", false, true, false, 0, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"null configuration", false, false, true, 0, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"null before the group", false, false, true, 2, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"axis of an enabled group", false, false, false, 2, 1, 1, 1, 1, AXO_E_AXIS_NOT_IDLE},
      {"group before the limits", false, false, false, 2, 1, 0, 0, 0, AXO_E_AXIS_NOT_IDLE},
      {"axis of a disabled group", false, false, false, 1, 1, 1, 1, 1, AXO_OK},
      {"type 0 skips the limits", false, false, false, 0, 0, 0, -1, kNaN, AXO_OK},
      {"velocity 0", false, false, false, 0, 1, 0, 1, 1, AXO_E_VELOCITY_LIMIT},
      {"velocity negative", false, false, false, 0, 1, -1, 1, 1, AXO_E_VELOCITY_LIMIT},
      {"velocity NaN", false, false, false, 0, 1, kNaN, 1, 1, AXO_E_VELOCITY_LIMIT},
      {"velocity before acceleration", false, false, false, 0, 1, 0, 0, 0, AXO_E_VELOCITY_LIMIT},
      {"arc without velocity", false, false, false, 0, 2, 0, 1, 1, AXO_E_VELOCITY_LIMIT},
      {"velocity move without velocity limit", false, false, false, 0, 4, 0, 1, 1, AXO_OK},
      {"velocity move without acceleration", false, false, false, 0, 4, 0, 0, 1, AXO_E_ACCELERATION_LIMIT},
      {"acceleration 0", false, false, false, 0, 1, 1, 0, 1, AXO_E_ACCELERATION_LIMIT},
      {"acceleration before jerk", false, false, false, 0, 1, 1, 0, 0, AXO_E_ACCELERATION_LIMIT},
      {"jerk 0", false, false, false, 0, 1, 1, 1, 0, AXO_E_JERK_LIMIT},
      {"jerk NaN", false, false, false, 0, 5, 1, 1, kNaN, AXO_E_JERK_LIMIT},
  };
  // Each row goes through update and then attach, because both must refuse the same input with the
  // same code.
  for (const Case& c : cases) {
    TestRequester r(bench_.Env());
    ASSERT_TRUE(r.Made());
    // A command to update first.
    const AxoCommandCfgPart1 queued = MoveTo(5);
    ASSERT_EQ(AxoAxisAttachCommand(A(0), r.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &queued),
              AXO_OK)
        << c.text;
    AxoCommandCfgPart1 cfg = MoveTo(10, c.velocity, c.acceleration, c.jerk);
    cfg.ext.movementType = c.type;
    AxoAxis* axis = c.nullAxis ? nullptr : A(0);
    AxoFbBufferable* requester = c.nullRequester ? nullptr : r.Bufferable();
    const AxoCommandCfgPart1* config = c.nullCfg ? nullptr : &cfg;
    // Set only after the first command is queued; with membership 2 already in place that attach
    // would itself be refused.
    A(0)->groupMembership = c.membership;
    EXPECT_EQ(AxoAxisUpdateCommand(axis, requester, config), c.expected) << c.text;
    // Read between the two calls, so the comparison below covers the attach alone. Accepted rows
    // are not compared, since a successful attach assigns an id of its own.
    const std::uint32_t id = r.CommandId();
    EXPECT_EQ(AxoAxisAttachCommand(axis, requester, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, config),
              c.expected)
        << c.text;
    if (c.expected != AXO_OK) {
      EXPECT_EQ(r.CommandId(), id) << c.text << ": a refusal keeps the id";
    }
    // Cleared for the next row, whose first attach must succeed; a membership of 2 left behind
    // would stop the loop at its ASSERT.
    A(0)->groupMembership = 0;
    // Goes to the real axis and requester even in the null rows, because the first command is
    // still queued there. Nineteen rows share five slots, so each row has to give back what it
    // took.
    AxoAxisDetachCommand(A(0), r.Bufferable());
    EXPECT_EQ(r.CommandId(), AXO_COMMAND_ID_NONE) << c.text;
  }
}

// The group forms have no membership check, so the table has no column for it. Append runs first,
// which gives the accepted rows a slot to update; in the refused rows the update must report the
// bad argument or limit although nothing was queued.
TEST_F(Commands, GroupEntryPointsCheckNullsAndLimits) {
  BenchGroup group;
  ASSERT_EQ(group.Make(bench_.Env(), {A(0), A(1)}), 0u);
  struct Case {
    const char* text;
    bool nullGroup, nullRequester, nullCfg;
    std::uint32_t type;
    double velocity, acceleration, jerk;
    AXO_Result expected;
  };
  const Case cases[] = {
      {"null group", true, false, false, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"null requester", false, true, false, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"null configuration", false, false, true, 1, 1, 1, 1, AXO_E_NULL_ARGUMENT},
      {"type 0 skips the limits", false, false, false, 0, 0, 0, 0, AXO_OK},
      {"velocity 0", false, false, false, 2, 0, 1, 1, AXO_E_VELOCITY_LIMIT},
      {"velocity move without velocity limit", false, false, false, 4, 0, 1, 1, AXO_OK},
      {"acceleration 0", false, false, false, 1, 1, 0, 1, AXO_E_ACCELERATION_LIMIT},
      {"jerk 0", false, false, false, 1, 1, 1, 0, AXO_E_JERK_LIMIT},
  };
  // Sized for the largest group because the configuration's arrays hold one value per member slot;
  // the entries after 1 and 2 are zero.
  const double target[AXO_ENV_GROUP_MAX_AXES] = {1, 2};
  for (const Case& c : cases) {
    TestRequester r(bench_.Env());
    // Zero-filling leaves the aux point and the transition parameter null, which the conversion
    // accepts as not given.
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.velocityLimit = c.velocity;
    cfg.accelerationLimit = c.acceleration;
    cfg.jerkLimit = c.jerk;
    cfg.ext.movementType = c.type;
    AxoAxesGroup* g = c.nullGroup ? nullptr : group.Group();
    AxoFbBufferable* requester = c.nullRequester ? nullptr : r.Bufferable();
    const AxoCommandCfgPart4* config = c.nullCfg ? nullptr : &cfg;
    EXPECT_EQ(AxoGroupAppendCommand(g, requester, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, config),
              c.expected)
        << c.text;
    EXPECT_EQ(AxoGroupUpdateCommand(g, requester, config), c.expected) << c.text;
    // Uses the real group and requester, also in the null rows, so the id must read as none
    // afterwards whether or not the append was accepted.
    AxoGroupReleaseCommandId(group.Group(), r.Bufferable());
    EXPECT_EQ(r.CommandId(), AXO_COMMAND_ID_NONE) << c.text;
  }
}

TEST_F(Commands, AttachOnAFullBufferGives268AndNoId) {
  // One requester more than the buffer has slots: the first five take ids 0 to 4 and the sixth
  // finds none Free.
  TestRequester r[6] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env()),
                        TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env())};
  const AxoCommandCfgPart1 cfg = MoveTo(10);
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(AxoAxisAttachCommand(A(0), r[i].Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg),
              AXO_OK);
    EXPECT_EQ(r[i].CommandId(), i) << "first Free slot";
  }
  // Id 3 names the slot that r[3] holds. If the refused attach left it in place, a later detach of
  // r[5] would release the other requester's command.
  r[5].Bufferable()->commandId = 3;  // a stale id is not kept either
  EXPECT_EQ(AxoAxisAttachCommand(A(0), r[5].Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_E_NO_COMMAND_SLOT);
  EXPECT_EQ(r[5].CommandId(), AXO_COMMAND_ID_NONE);
  EXPECT_EQ(Slot(0, 3)->bufferable, r[3].Bufferable()) << "another requester's slot is not released";
  EXPECT_EQ(Slot(0, 3)->state, AXO_COMMAND_PENDING);
  // The slots only borrow their requesters, so all are detached while the array is alive. For
  // r[5], whose id is none, there is no slot to give back.
  for (TestRequester& each : r) AxoAxisDetachCommand(A(0), each.Bufferable());
}

TEST_F(Commands, UpdateBySlotStateAndId) {
  const std::int32_t slots = B(0)->slotCount;
  // Fixes the size that the out-of-range rows build on: with five slots the ids 5 and 6 are the
  // first two that name nothing.
  ASSERT_EQ(slots, 5);
  struct Case {
    const char* text;
    std::uint32_t state;  // forced on the slot after queueing
    std::uint32_t id;     // the requester's id at the update; kAsQueued keeps it
    AXO_Result expected;
    bool changes;
  };
  // A marker that cannot be mistaken for a tested id, since those are 0xFFFF, 5 and 6.
  constexpr std::uint32_t kAsQueued = 0xFFFFFFFFu;
  const Case cases[] = {
      {"pending", AXO_COMMAND_PENDING, kAsQueued, AXO_OK, true},
      {"busy", AXO_COMMAND_BUSY, kAsQueued, AXO_OK, true},
      {"done", AXO_COMMAND_DONE, kAsQueued, AXO_OK, true},
      {"finished: 0 and nothing changes", AXO_COMMAND_FINISHED, kAsQueued, AXO_OK, false},
      {"released", AXO_COMMAND_FREE, kAsQueued, AXO_E_COMMAND_NOT_ACTIVE, false},
      {"error", AXO_COMMAND_ERROR, kAsQueued, AXO_E_COMMAND_NOT_ACTIVE, false},
      {"id 0xFFFF", AXO_COMMAND_PENDING, AXO_COMMAND_ID_NONE, AXO_E_COMMAND_NOT_ACTIVE, false},
      {"id of the slot count", AXO_COMMAND_PENDING, static_cast<std::uint32_t>(slots), AXO_E_COMMAND_NOT_ACTIVE,
       false},
      {"id beyond the slot count", AXO_COMMAND_PENDING, static_cast<std::uint32_t>(slots) + 1,
       AXO_E_COMMAND_NOT_ACTIVE, false},
  };
  for (const Case& c : cases) {
    TestRequester r(bench_.Env());
    const AxoCommandCfgPart1 queued = MoveTo(10);
    ASSERT_EQ(AxoAxisAttachCommand(A(0), r.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &queued),
              AXO_OK);
    const std::uint32_t slot = r.CommandId();
    // Written straight into the slot, so every state can be tried without running a cycle or
    // scripting a requester to get there.
    Slot(0, slot)->state = c.state;
    // The identity serves as the change detector: it differs afterwards only if the requester's
    // movable took the new configuration, here a target of 20 in place of 10.
    const std::uint64_t identity = r.Bufferable()->movable->base.identity;
    if (c.id != kAsQueued) r.Bufferable()->commandId = c.id;
    const AxoCommandCfgPart1 changed = MoveTo(20);
    EXPECT_EQ(AxoAxisUpdateCommand(A(0), r.Bufferable(), &changed), c.expected) << c.text;
    EXPECT_EQ(r.Bufferable()->movable->base.identity != identity, c.changes) << c.text;
    EXPECT_EQ(Slot(0, slot)->state, c.state) << c.text;
    // The rows with a wrong id still own the slot they were queued in. Without the true id the
    // detach would miss it, and the slot would keep a pointer to a requester destroyed at the end
    // of this pass.
    r.Bufferable()->commandId = slot;
    AxoAxisDetachCommand(A(0), r.Bufferable());
  }
}

TEST_F(Commands, ReleasesThatFindNoEnvironmentOrObjectDoNothing) {
  BenchGroup group;
  ASSERT_EQ(group.Make(bench_.Env(), {A(1)}), 0u);
  // A blank axis and group that share the listed objects' buffers but are
  // not listed themselves.
  AxoAxis unlisted{};
  unlisted.commandBuffer = B(0);
  AxoAxesGroup unlistedGroup{};
  unlistedGroup.commandBuffer = group.Buffer();
  AxoEnvEntity notAnEnvironment{};
  struct Case {
    const char* text;
    QelRefRegistryEntity* registry;
    bool listed;
    bool released;
  };
  // Each row after the first breaks one link of the path from requester to buffer: registry,
  // environment, listed object. Only the unbroken path may free the slot.
  const Case cases[] = {
      {"listed", reinterpret_cast<QelRefRegistryEntity*>(bench_.Env()), true, true},
      {"no registry", nullptr, true, false},
      {"a registry that is no environment", reinterpret_cast<QelRefRegistryEntity*>(&notAnEnvironment), true,
       false},
      {"object no longer listed", reinterpret_cast<QelRefRegistryEntity*>(bench_.Env()), false, false},
  };
  for (const Case& c : cases) {
    TestRequester axisRequester(bench_.Env());
    TestRequester groupRequester(bench_.Env());
    const AxoCommandCfgPart1 cfg = MoveTo(10);
    ASSERT_EQ(AxoAxisAttachCommand(A(0), axisRequester.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL,
                                   &cfg),
              AXO_OK);
    const double target[AXO_ENV_GROUP_MAX_AXES] = {1};
    AxoCommandCfgPart4 groupCfg{};
    groupCfg.target = target;
    groupCfg.velocityLimit = groupCfg.accelerationLimit = groupCfg.jerkLimit = 1;
    groupCfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    ASSERT_EQ(AxoGroupAppendCommand(group.Group(), groupRequester.Bufferable(), AXO_BUFFER_MODE_BUFFERED,
                                    AXO_FB_POLICY_NORMAL, &groupCfg),
              AXO_OK);
    // Saved before the release, because a successful one resets the requester's id and the slot
    // could no longer be looked up through it.
    const std::uint32_t axisSlot = axisRequester.CommandId();
    const std::uint32_t groupSlot = groupRequester.CommandId();
    // Swapped only after both commands are queued, so the row affects the release alone.
    axisRequester.Bufferable()->registry = c.registry;
    groupRequester.Bufferable()->registry = c.registry;
    AxoAxisDetachCommand(c.listed ? A(0) : &unlisted, axisRequester.Bufferable());
    AxoGroupReleaseCommandId(c.listed ? group.Group() : &unlistedGroup, groupRequester.Bufferable());
    const std::uint32_t left = c.released ? AXO_COMMAND_FREE : AXO_COMMAND_PENDING;
    EXPECT_EQ(Slot(0, axisSlot)->state, left) << c.text;
    EXPECT_EQ(group.Buffer()->slots[groupSlot]->state, left) << c.text;
    EXPECT_EQ(axisRequester.CommandId(), c.released ? AXO_COMMAND_ID_NONE : axisSlot) << c.text;
    EXPECT_EQ(groupRequester.CommandId(), c.released ? AXO_COMMAND_ID_NONE : groupSlot) << c.text;
    // With the environment back in place the commands that were deliberately left queued can be
    // released. In the first row both ids are already none, and this second release has nothing to
    // do.
    axisRequester.Bufferable()->registry = reinterpret_cast<QelRefRegistryEntity*>(bench_.Env());
    groupRequester.Bufferable()->registry = reinterpret_cast<QelRefRegistryEntity*>(bench_.Env());
    AxoAxisDetachCommand(A(0), axisRequester.Bufferable());
    AxoGroupReleaseCommandId(group.Group(), groupRequester.Bufferable());
  }
  // These have no result to compare; the test passes by returning from them.
  AxoAxisDetachCommand(A(0), nullptr);
  AxoAxisDetachCommand(nullptr, nullptr);
  AxoGroupReleaseCommandId(nullptr, nullptr);
}

// Every entry point waits for the buffer's lock: a block thread never changes
// a command while the cycle processes it.
TEST_F(Commands, EveryEntryPointTakesTheBufferLock) {
  BenchGroup group;
  ASSERT_EQ(group.Make(bench_.Env(), {A(1)}), 0u);
  // With no lock there would be nothing for HoldBuffer to hold, and the waiting checks below would
  // have no meaning.
  ASSERT_NE(group.Buffer()->lock, nullptr);
  TestRequester r(bench_.Env());
  const AxoCommandCfgPart1 axisCfg = MoveTo(10);
  const double target[AXO_ENV_GROUP_MAX_AXES] = {1};
  AxoCommandCfgPart4 groupCfg{};
  groupCfg.target = target;
  groupCfg.velocityLimit = groupCfg.accelerationLimit = groupCfg.jerkLimit = 1;
  groupCfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
  AxoFbBufferable* b = r.Bufferable();
  struct Case {
    const char* text;
    AxoCommandBuffer* buffer;
    std::function<void()> call;
  };
  // The order matters, since all rows share one requester: attach gives it the id that update and
  // detach use, and the detach ends the axis command before the same requester is appended to the
  // group.
  const Case cases[] = {
      {"axis attach", B(0),
       [&] { AxoAxisAttachCommand(A(0), b, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &axisCfg); }},
      {"axis update", B(0), [&] { AxoAxisUpdateCommand(A(0), b, &axisCfg); }},
      {"axis detach", B(0), [&] { AxoAxisDetachCommand(A(0), b); }},
      {"group append", group.Buffer(),
       [&] { AxoGroupAppendCommand(group.Group(), b, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &groupCfg); }},
      {"group update", group.Buffer(), [&] { AxoGroupUpdateCommand(group.Group(), b, &groupCfg); }},
      {"group release", group.Buffer(), [&] { AxoGroupReleaseCommandId(group.Group(), b); }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Stands in for the cycle thread. It raises held only once it has the lock, so the block
    // thread started afterwards is certain to meet a locked buffer.
    std::thread cycle([&] {
      HoldBuffer hold(c.buffer);
      held = true;
      while (!release.load()) std::this_thread::yield();
    });
    while (!held.load()) std::this_thread::yield();
    std::atomic<bool> returned{false};
    std::thread block([&] {
      c.call();
      returned = true;
    });
    // Gives a call that does not wait the time to return and be noticed. A thread that starts late
    // merely leaves returned false, so slow scheduling cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Must stay an EXPECT: an ASSERT would leave the function with both threads still joinable,
    // and destroying a joinable std::thread terminates the program.
    EXPECT_FALSE(returned.load()) << c.text << " went past the held lock";
    // Has to come before the joins. The cycle thread spins until it sees this flag, and the block
    // thread cannot get on until the lock is let go.
    release = true;
    cycle.join();
    block.join();
    EXPECT_TRUE(returned.load()) << c.text;
  }
}

// ---- Conversions ----

TEST_F(Commands, SingleAxisConversion) {
  AxoAxis* a = A(0);
  a->moduloStart = 0;
  a->moduloEnd = 360;
  struct Case {
    const char* text;
    std::uint8_t modulo;
    std::uint8_t relative;
    std::uint32_t type;
    std::uint32_t choice;
    double endVelocity, velocity, acceleration, jerk;
    double expectedEndVelocity, expectedVelocity, expectedAcceleration, expectedJerk;
    std::uint32_t expectedChoice;
    double expectedRangeEnd;
  };
  // The cut works on magnitude and keeps the sign: -150 on an axis with maximum 100 becomes -100.
  // In choice only the first byte is replaced, and it is overwritten, not merged: 0x0300 becomes
  // 0x0301 on a modulo axis, and 0x0301 becomes 0x0300 on a plain one. The range 0 to 360 is
  // carried for absolute type 1 moves even when the modulo flag is off.
  const Case cases[] = {
      {"end velocity -0.0", 0, 0, 4, 0, -0.0, 1, 1, 1, 0.0, 1, 1, 1, 0, 0},
      {"end velocity +0.0", 0, 0, 4, 0, 0.0, 1, 1, 1, 0.0, 1, 1, 1, 0, 0},
      {"end velocity below the axis maximum", 0, 0, 4, 0, -30, 1, 1, 1, -30, 1, 1, 1, 0, 0},
      {"end velocity cut to the axis maximum", 0, 0, 4, 0, -150, 1, 1, 1, -100, 1, 1, 1, 0, 0},
      {"limits cut to the axis", 0, 0, 4, 0, 0, 200, 2000, 20000, 0, 100, 1000, 10000, 0, 0},
      {"absolute move on a modulo axis", 1, 0, 1, 0x0300, 0, 1, 1, 1, 0, 1, 1, 1, 0x0301, 360},
      {"relative move on a modulo axis", 1, 1, 1, 0x0300, 0, 1, 1, 1, 0, 1, 1, 1, 0x0300, 0},
      {"absolute move on a plain axis", 0, 0, 1, 0x0301, 0, 1, 1, 1, 0, 1, 1, 1, 0x0300, 360},
      {"velocity move on a modulo axis", 1, 0, 4, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    a->moduloEnabled = c.modulo;
    AxoCommandCfgPart1 cfg = MoveTo(7, c.velocity, c.acceleration, c.jerk);
    cfg.relative = c.relative;
    cfg.endVelocity = c.endVelocity;
    cfg.extraLimit = 3;
    cfg.ext.movementType = c.type;
    cfg.ext.mode = 2;
    cfg.ext.choice = c.choice;
    const AxoFbMovableCfg m = AxoCommandCfgPart1ToAxoFbMovableCfg(&cfg, a);
    EXPECT_EQ(m.endVelocity.x, c.expectedEndVelocity) << c.text;
    // -0.0 == 0.0 holds, so the equality check above cannot tell them apart; only the sign bit
    // shows whether a negative zero came through.
    EXPECT_FALSE(std::signbit(m.endVelocity.x) && c.expectedEndVelocity == 0.0) << c.text << ": +0.0";
    EXPECT_EQ(m.velocityLimit, c.expectedVelocity) << c.text;
    EXPECT_EQ(m.accelerationLimit, c.expectedAcceleration) << c.text;
    EXPECT_EQ(m.jerkLimit, c.expectedJerk) << c.text;
    EXPECT_EQ(m.ext.choice, c.expectedChoice) << c.text;
    const double rangeStart = m.ext.rangeStart;  // packed: read by value
    const double rangeEnd = m.ext.rangeEnd;
    EXPECT_EQ(rangeStart, 0.0) << c.text;
    EXPECT_EQ(rangeEnd, c.expectedRangeEnd) << c.text;
    EXPECT_EQ(m.ext.mode, 2u) << c.text;
    EXPECT_EQ(m.relative, c.relative) << c.text;
    EXPECT_EQ(m.targetPosition.x, 7) << c.text;
    EXPECT_EQ(m.targetPosition.y, 0) << c.text;
    EXPECT_EQ(m.extraLimit, 3) << c.text;
    EXPECT_EQ(m.transitionMode, 0u) << c.text;
    EXPECT_EQ(m.auxPoint.x, 0) << c.text;
  }
}

TEST(CommandConversion, GroupCoordinatesAndLimitsOfValidMembers) {
  AxoAxis axes[4]{};
  // The fourth axis has maxima of 1, far below the others. If the conversion ever looked past the
  // third slot, every limit would drop to 1 and the four-slot row would fail.
  const double maxima[4][3] = {{10, 100, 1000}, {5, 200, 2000}, {20, 50, 3000}, {1, 1, 1}};
  for (int i = 0; i < 4; ++i) {
    axes[i].maxVelocity = maxima[i][0];
    axes[i].maxAcceleration = maxima[i][1];
    axes[i].maxJerk = maxima[i][2];
  }
  struct Case {
    const char* text;
    std::uint32_t slots;
    std::uint8_t valid[4];
    bool arrays;
    QelVector3R target;
    double velocity, acceleration, jerk;
  };
  // Each limit is the smallest maximum among the valid members in the first three slots. With all
  // three valid, velocity is min(10, 5, 20) = 5 and acceleration min(100, 200, 50) = 50; with slot
  // 1 invalid, velocity rises to min(10, 20) = 10. In the fourth row slot 3 is valid but lies
  // outside the first three, so the caller's 99, 999 and 9999 stand.
  const Case cases[] = {
      {"four slots: three coordinates, three members", 4, {1, 1, 1, 1}, true, {1, 2, 3}, 5, 50, 1000},
      {"two slots: two coordinates", 2, {1, 1, 1, 1}, true, {1, 2, 0}, 5, 100, 1000},
      {"a released member is not asked", 3, {1, 0, 1, 1}, true, {1, 2, 3}, 10, 50, 1000},
      {"no valid member keeps the caller's limits", 3, {0, 0, 0, 1}, true, {1, 2, 3}, 99, 999, 9999},
      {"no arrays leave zeros", 3, {1, 1, 1, 1}, false, {0, 0, 0}, 5, 50, 1000},
  };
  const double target[4] = {1, 2, 3, 4};
  const double aux[4] = {5, 6, 7, 8};
  const double parameter[4] = {9, 10, 11, 12};
  for (const Case& c : cases) {
    AxoAxesGroupMember members[4];
    // An invalid member keeps its axis pointer here, so only the valid flag can keep that axis's
    // maxima out of the result.
    for (int i = 0; i < 4; ++i) members[i] = {&axes[i], c.valid[i]};
    AxoAxesGroup group{};
    group.kind = AXO_GROUP_KIND;
    group.maxAxes = c.slots;
    group.members = members;
    AxoCommandCfgPart4 cfg{};
    cfg.relative = 1;
    cfg.target = c.arrays ? target : nullptr;
    cfg.auxPoint = c.arrays ? aux : nullptr;
    cfg.transitionParameter = c.arrays ? parameter : nullptr;
    cfg.extraLimit = 4;
    // These three lie above the maxima of all four axes, so any member that takes part shows in
    // the result.
    cfg.velocityLimit = 99;
    cfg.accelerationLimit = 999;
    cfg.jerkLimit = 9999;
    cfg.transitionMode = 3;
    cfg.ext.movementType = AXOM_MOVEMENT_CIRCULAR;
    cfg.ext.choice = 1;
    const AxoFbMovableCfg m = ConvertAxoCommandCfgPart4(&group, &cfg);
    EXPECT_EQ(m.targetPosition.x, c.target.x) << c.text;
    EXPECT_EQ(m.targetPosition.y, c.target.y) << c.text;
    EXPECT_EQ(m.targetPosition.z, c.target.z) << c.text;
    // A zero in the row's expected target marks a coordinate that is not copied, and the same rule
    // holds for the other two arrays. With two slots, z stays 0 where aux[2] = 7 would otherwise
    // appear.
    EXPECT_EQ(m.auxPoint.z, c.target.z == 0 ? 0 : 7) << c.text;
    EXPECT_EQ(m.transitionParameter.y, c.target.y == 0 ? 0 : 10) << c.text;
    EXPECT_EQ(m.velocityLimit, c.velocity) << c.text;
    EXPECT_EQ(m.accelerationLimit, c.acceleration) << c.text;
    EXPECT_EQ(m.jerkLimit, c.jerk) << c.text;
    EXPECT_EQ(m.relative, 1) << c.text;
    EXPECT_EQ(m.extraLimit, 4) << c.text;
    EXPECT_EQ(m.transitionMode, 3u) << c.text;
    EXPECT_EQ(m.ext.choice, 1u) << c.text;
    EXPECT_EQ(m.endVelocity.x, 0) << c.text;
  }
}

// ---- The command's state machine ----

TEST_F(Commands, StateMachineRowByRow) {
  struct Case {
    const char* text;
    std::uint32_t from;
    std::uint32_t active;   // the active adapter's answer
    std::uint32_t process;  // the process adapter's answer
    std::uint32_t to;
    std::uint32_t actives, processes, errors;
    AXO_Result error;
  };
  // The active adapter runs only from Pending, and a refusal there (265) skips the process adapter
  // and goes to the error adapter. A failing answer from the process adapter itself, such as 3 or
  // 7, sets Error without calling the error adapter, hence errors 0 in those rows.
  const Case cases[] = {
      {"pending, running", AXO_COMMAND_PENDING, 0, 0, AXO_COMMAND_BUSY, 1, 1, 0, 0},
      {"pending, done", AXO_COMMAND_PENDING, 0, 1, AXO_COMMAND_DONE, 1, 1, 0, 0},
      {"pending, finished", AXO_COMMAND_PENDING, 0, 2, AXO_COMMAND_FINISHED, 1, 1, 0, 0},
      {"pending, error 3", AXO_COMMAND_PENDING, 0, 3, AXO_COMMAND_ERROR, 1, 1, 0, 0},
      {"pending, any other answer 7", AXO_COMMAND_PENDING, 0, 7, AXO_COMMAND_ERROR, 1, 1, 0, 0},
      {"pending, start refused", AXO_COMMAND_PENDING, 265, 0, AXO_COMMAND_ERROR, 1, 0, 1, 265},
      {"busy, running", AXO_COMMAND_BUSY, 0, 0, AXO_COMMAND_BUSY, 0, 1, 0, 0},
      {"busy, done", AXO_COMMAND_BUSY, 0, 1, AXO_COMMAND_DONE, 0, 1, 0, 0},
      {"busy, finished", AXO_COMMAND_BUSY, 0, 2, AXO_COMMAND_FINISHED, 0, 1, 0, 0},
      {"busy, error", AXO_COMMAND_BUSY, 0, 3, AXO_COMMAND_ERROR, 0, 1, 0, 0},
      {"done, running again", AXO_COMMAND_DONE, 0, 0, AXO_COMMAND_BUSY, 0, 1, 0, 0},
      {"done, finished", AXO_COMMAND_DONE, 0, 2, AXO_COMMAND_FINISHED, 0, 1, 0, 0},
      {"done, error 7", AXO_COMMAND_DONE, 0, 7, AXO_COMMAND_ERROR, 0, 1, 0, 0},
      {"free: stays free, no adapter", AXO_COMMAND_FREE, 0, 0, AXO_COMMAND_FREE, 0, 0, 0, 0},
      {"finished: error, no adapter", AXO_COMMAND_FINISHED, 0, 0, AXO_COMMAND_ERROR, 0, 0, 0, 0},
  };
  const AxoFbMovableCfg cfg{};
  for (const Case& c : cases) {
    TestRequester r(bench_.Env());
    r.Script({c.process});
    r.activeAnswer = c.active;
    // Declared after its requester and so destroyed before it, which keeps the borrowed requester
    // pointer valid for the command's whole life.
    AxoCommand command(4);
    command.Initialize(r.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg, nullptr, nullptr, "c");
    EXPECT_EQ(command.state, AXO_COMMAND_PENDING) << c.text;
    // Initialize leaves the command Pending, so the other starting states are written by hand.
    command.state = c.from;
    const AXO_StateOfMotion3d in{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    AXO_StateOfMotion3d out{};
    command.Process(&in, &out);
    EXPECT_EQ(command.state, c.to) << c.text;
    EXPECT_EQ(r.actives.load(), c.actives) << c.text;
    EXPECT_EQ(r.processes.load(), c.processes) << c.text;
    EXPECT_EQ(r.errors.load(), c.errors) << c.text;
    EXPECT_EQ(r.lastError.load(), c.error) << c.text;
    EXPECT_EQ(r.aborts.load(), 0u) << c.text;
  }

  // The events that end a command from any state, and the release.
  struct Event {
    const char* text;
    void (*apply)(AxoCommand&);
    std::uint32_t to;
    std::uint32_t aborts, errors;
    AXO_Result error;
  };
  // Abort and SetError end in the same state but reach the requester through different adapters,
  // never both. Uninitialize calls neither, so the requester hears nothing of its release.
  const Event events[] = {
      {"abort", [](AxoCommand& c) { c.Abort(); }, AXO_COMMAND_ERROR, 1, 0, 0},
      {"set error", [](AxoCommand& c) { c.SetError(1207); }, AXO_COMMAND_ERROR, 0, 1, 1207},
      {"uninitialize", [](AxoCommand& c) { c.Uninitialize(); }, AXO_COMMAND_FREE, 0, 0, 0},
  };
  for (const Event& e : events) {
    // Free is left out because Abort and SetError keep a Free slot Free, so one expected end state
    // would not fit it.
    for (std::uint32_t from : {AXO_COMMAND_PENDING, AXO_COMMAND_BUSY, AXO_COMMAND_DONE, AXO_COMMAND_FINISHED}) {
      TestRequester r(bench_.Env());
      AxoCommand command(4);
      command.Initialize(r.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg, nullptr, nullptr,
                         "c");
      command.state = from;
      e.apply(command);
      EXPECT_EQ(command.state, e.to) << e.text << " from " << from;
      EXPECT_EQ(r.aborts.load(), e.aborts) << e.text << " from " << from;
      EXPECT_EQ(r.errors.load(), e.errors) << e.text << " from " << from;
      EXPECT_EQ(r.lastError.load(), e.error) << e.text << " from " << from;
    }
  }
}

// An absorber and the two commands it took over, each with a requester.
class Absorbed : public Commands {
 protected:
  // Builds by hand the situation after an absorption: commands_[0] holds the other two. Each list
  // is the run of answers one requester's process adapter gives, cycle by cycle.
  void Queue(std::initializer_list<std::uint32_t> absorber, std::initializer_list<std::uint32_t> first,
             std::initializer_list<std::uint32_t> second) {
    const AxoFbMovableCfg cfg{};
    r_[0].Script(absorber);
    r_[1].Script(first);
    r_[2].Script(second);
    for (int i = 0; i < 3; ++i) {
      commands_[i].Initialize(r_[i].Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg, nullptr,
                              nullptr, "c");
    }
    AxoCommand& a = commands_[0];
    // Filled after Initialize, which empties the list. absorbedEnd must follow the entries, since
    // only positions from begin up to end count as held.
    a.absorbed[0] = &commands_[1];
    a.absorbed[1] = &commands_[2];
    a.absorbedEnd = 2;
  }
  void Cycle() {
    const AXO_StateOfMotion3d in{};
    AXO_StateOfMotion3d out{};
    // Only the absorber is processed; the other two get their turn from inside this call, before
    // the absorber's own adapters.
    commands_[0].Process(&in, &out);
  }
  // Stricter than begin == end: both indices must be back at 0 and every position null, so a list
  // drained to 2 and 2 or one with a stale pointer does not pass.
  bool ListEmpty() const {
    const AxoCommand& a = commands_[0];
    for (std::int32_t p = 0; p < a.absorbedCapacity; ++p) {
      if (a.absorbed[p] != nullptr) return false;
    }
    return a.absorbedBegin == 0 && a.absorbedEnd == 0;
  }
  // No environment is needed because these tests call the commands directly and not the entry
  // points. Declared before commands_, the requesters outlive the commands that borrow them.
  TestRequester r_[3] = {TestRequester(nullptr), TestRequester(nullptr), TestRequester(nullptr)};
  // The constructor is explicit and copying is deleted, so each element is spelled out and built
  // in place. Capacity 4 leaves room beyond the two absorbed entries.
  AxoCommand commands_[3] = {AxoCommand(4), AxoCommand(4), AxoCommand(4)};
};

TEST_F(Absorbed, OnFinishEachSeesAbsorbedDoneAndTheListEndsEmpty) {
  // The absorber runs on in the first cycle and finishes in the second. Each absorbed requester
  // therefore logs active and process, then process again, then the extra processing once the
  // absorber has answered 2.
  Queue({0, 2}, {0}, {0});
  Cycle();
  EXPECT_EQ(commands_[0].state, AXO_COMMAND_BUSY);
  Cycle();
  EXPECT_EQ(commands_[0].state, AXO_COMMAND_FINISHED);
  EXPECT_TRUE(ListEmpty());
  for (int i = 1; i < 3; ++i) {
    const TestRequester& r = r_[i];
    // Fatal on a mismatch, because the checks below read log entries 0 to 3 by index.
    ASSERT_EQ(r.Logged(), 4u) << i << ": active, two absorbed cycles, the last processing";
    EXPECT_EQ(r.Call(0).adapter, Adapter::kActive) << i;
    EXPECT_EQ(r.Call(1).absorbed, 1) << i;
    EXPECT_EQ(r.Call(2).absorbed, 1) << i;
    EXPECT_EQ(r.Call(2).absorbedDone, 0) << i;
    EXPECT_EQ(r.Call(3).adapter, Adapter::kProcess) << i;
    EXPECT_EQ(r.Call(3).absorbedDone, 1) << i << ": the last processing sees absorbed-done";
    EXPECT_EQ(r.Call(3).absorbed, 0) << i;
    // The flag belongs to that one processing; left set, it would still mark the movable after the
    // list has let it go.
    EXPECT_EQ(r_[i].Bufferable()->movable->absorbedDone, 0) << i << ": cleared again";
  }
}

TEST_F(Absorbed, OnFailureEachRequesterGets344) {
  Queue({0, 3}, {0}, {0});
  Cycle();
  Cycle();
  EXPECT_EQ(commands_[0].state, AXO_COMMAND_ERROR);
  EXPECT_TRUE(ListEmpty());
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(r_[i].errors.load(), 1u) << i;
    EXPECT_EQ(r_[i].lastError.load(), AXO_E_ABSORBER_FAILED) << i;
    // The failure is reported to the requester alone: the absorbed command is not moved to Error,
    // unlike in an abort of the absorber, where its state changes too.
    EXPECT_EQ(commands_[i].state, AXO_COMMAND_BUSY) << i << ": its own state stays";
  }
}

TEST_F(Absorbed, AFinishedPieceLeavesTheListAndTheRestMovesUp) {
  // The first absorbed command answers 2 in its first cycle, while the absorber and the second one
  // keep running.
  Queue({0}, {2}, {0});
  Cycle();
  const AxoCommand& a = commands_[0];
  // The list starts after the piece that left.
  EXPECT_EQ(a.absorbedBegin, 1);
  // A null at the front is dropped by moving begin from 0 to 1; the remaining entry keeps its
  // position 1 and is not shifted down to 0.
  EXPECT_EQ(a.absorbedEnd, 2);
  EXPECT_EQ(a.absorbed[0], nullptr);
  EXPECT_EQ(a.absorbed[1], &commands_[2]);
  // Abort of the absorber aborts what it holds.
  commands_[0].Abort();
  EXPECT_EQ(r_[0].aborts.load(), 1u);
  EXPECT_EQ(r_[1].aborts.load(), 0u) << "left the list before";
  EXPECT_EQ(r_[2].aborts.load(), 1u);
  EXPECT_EQ(commands_[2].state, AXO_COMMAND_ERROR);
  EXPECT_TRUE(ListEmpty());
}

}  // namespace
}  // namespace Qel::Axo::Test
