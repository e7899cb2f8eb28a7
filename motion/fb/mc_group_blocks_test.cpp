// The group administration and group read blocks on the bench: groups made
// and dissolved only through the blocks, tables of administration scenarios
// and bad input, the group reset on scripted drives, position redefinition
// with its rollback, the override on a running group move, a transform set
// by the block driving a two-link arm, and the read blocks as a table of
// slots, transform and situation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "command_bench.h"
#include "fb/mc_fb_group.h"
#include "group_bench.h"
#include "kernel_bench.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"

namespace Qel::Axo::Test {
namespace {

// Exec<T> is the same type as BlockRunner<T>. What makes a runner an Execute runner is the
// ExecuteStates function handed to its constructor, so the alias only marks the intent in
// signatures such as RunReset's.
template <class T>
using Exec = BlockRunner<T>;
// Name is the block's name without its AXO_Fb prefix; token pasting derives the type and its
// Create and Release functions from it. The macro only declares the runner, so Make(R()) has to
// succeed before an input is set through the arrow.
#define EXEC_RUNNER(var, Name) Exec<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release, ExecuteStates<AXO_Fb##Name>)
// For blocks that work on the level of Enable instead of an edge of Execute. GroupSetOverride
// belongs here too, although it writes and does not read.
#define READ_RUNNER(var, Name) BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release, NoStates<AXO_Fb##Name>)

// The slot count of a group. It is also the length of the per-slot arrays the tests walk, and the
// first slot number an Add must refuse.
constexpr std::uint32_t kSlots = AXO_ENV_GROUP_MAX_AXES;

// group_ is the state the helpers share: each block helper passes it in as AxesGroup and stores
// back what the block left there. A test therefore sees a new handle, a kept handle or the 0 of a
// dissolved group without asking for it. The value 0 means "make a new group" to Add and "no
// group" to the other blocks.
class GroupBlocks : public ::testing::Test {
 protected:
  // The axes are powered and given 30 cycles because adding an axis to a group requires it to be
  // in StandStill.
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 4;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    Step(30);
    KernelBench::Messages();
  }
  // The command ids go first, since releasing them needs the group that dissolving takes away. G()
  // is asked anew each time because a test may have dissolved its group already or left group_ at
  // 0.
  void TearDown() override {
    for (auto& r : requesters_) {
      if (AxoAxesGroup* g = G(); g != nullptr) AxoGroupReleaseCommandId(g, r->Bufferable());
    }
    // Whatever group the test left is dissolved as a host would.
    if (G() != nullptr) {
      // A test may end with the group in ErrorStop, where UngroupAllAxes refuses with
      // AXO_E_GROUP_STATE. Setting the group Disabled first lets the dissolving succeed from
      // there.
      AxoGroupSetDisabled(G());
      EXPECT_EQ(Ungroup(), AXO_OK);
    }
  }
  // The assertion returns from Step only. A failing cycle is recorded as a failure, but the
  // calling test carries on.
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  // Resolves the handle on each call, giving null when group_ names no group. A pointer from here
  // must not be used after the group is dissolved.
  AxoAxesGroup* G() { return AxoFbResolveGroup(R(), group_); }
  std::int32_t Groups() { return AxoEnvGroupsExistCount(bench_.Env()); }

  // Adds bench axis `axis` into `slot` of group_ (0: a new group); the code.
  AXO_Result Add(std::uint32_t axis, std::uint32_t slot) { return AddHandle(bench_.Handle(axis), slot); }
  // One complete Execute pulse: inputs, rising edge, results, falling edge. It takes a raw handle
  // so that a test can also offer something that is not an axis.
  AXO_Result AddHandle(std::uint32_t handle, std::uint32_t slot) {
    EXEC_RUNNER(h, AddAxisToGroup);
    EXPECT_EQ(h.Make(R()), AXO_OK);
    h->AxesGroup = group_;
    h->Axis = handle;
    h->IdentInGroup = slot;
    h.Run(1);
    // Taken over on failure as well, so that the tests can check that a refused Add leaves the
    // handle as it was.
    group_ = h->AxesGroup;
    const AXO_Result code = h->ErrorID;
    // An Add has to finish within its one Run: exactly one of Done and Error is expected here,
    // with Done going with AXO_OK.
    EXPECT_EQ(h->Error != 0, code != AXO_OK);
    EXPECT_EQ(h->Done != 0, code == AXO_OK);
    h.Run(0);
    EXPECT_EQ(CheckFlags(h.Rows()), "");
    return code;
  }
  // One edge of a block on group_: its code (AxesGroup written back).
  template <class T>
  AXO_Result Once(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
                  std::type_identity_t<void (*)(T&)> set = nullptr) {
    // T is deduced from create and release alone; type_identity_t keeps set out of the deduction,
    // so a captureless lambda can convert to the function pointer.
    BlockRunner<T> h(create, release, ExecuteStates<T>);
    EXPECT_EQ(h.Make(R()), AXO_OK);
    h->AxesGroup = group_;
    // The setter runs after AxesGroup is filled in and before the rising edge, so its inputs are
    // in place when the block acts.
    if (set != nullptr) set(*h);
    h.Run(1);
    group_ = h->AxesGroup;
    const AXO_Result code = h->ErrorID;
    h.Run(0);
    EXPECT_EQ(CheckFlags(h.Rows()), "");
    return code;
  }
  AXO_Result Enable() { return Once(AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease); }
  AXO_Result Disable() { return Once(AXO_FbGroupDisableCreate, AXO_FbGroupDisableRelease); }
  AXO_Result Ungroup() { return Once(AXO_FbUngroupAllAxesCreate, AXO_FbUngroupAllAxesRelease); }
  // Takes the slot, not the axis number. When the last axis leaves, the block writes 0 to
  // AxesGroup and group_ follows. The runner is dropped with Execute still high, without a falling
  // edge.
  AXO_Result Remove(std::uint32_t slot) {
    EXEC_RUNNER(h, RemoveAxisFromGroup);
    EXPECT_EQ(h.Make(R()), AXO_OK);
    h->AxesGroup = group_;
    h->IdentInGroup = slot;
    h.Run(1);
    group_ = h->AxesGroup;
    return h->ErrorID;
  }
  // Bench axes in the given slots, the group enabled.
  void Build(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> axisSlot) {
    // Each pair is bench axis first, slot second: {1, 2} puts bench axis 1 into slot 2. Many tests
    // leave such gaps so that a mix-up of slot and axis number shows.
    for (const auto& [axis, slot] : axisSlot) ASSERT_EQ(Add(axis, slot), AXO_OK);
    ASSERT_EQ(Enable(), AXO_OK);
  }
  // Queues a line to target (one value per slot) on group_ and starts it.
  void Line(std::vector<double> target, double v, double acc = 100.0, double jerk = 1000.0) {
    // The target is indexed by slot and padded with zeros to the full slot count, so a short list
    // is enough. With members in slots 0 and 2, {3, 0, 4} sends the second member to 4.
    target.resize(kSlots, 0.0);
    AxoCommandCfgPart4 cfg{};
    cfg.target = target.data();
    cfg.velocityLimit = v;
    cfg.accelerationLimit = acc;
    cfg.jerkLimit = jerk;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    // Each line gets its own requester, which stays in requesters_ beyond this call so that
    // TearDown can release its command id.
    requesters_.push_back(std::make_unique<TestRequester>(bench_.Env()));
    ASSERT_EQ(AxoGroupAppendCommand(G(), requesters_.back()->Bufferable(), AXO_BUFFER_MODE_BUFFERED,
                                    AXO_FB_POLICY_NORMAL, &cfg),
              AXO_OK);
    // The waiting loops run for as long as the state is Moving, so the state has to be set before
    // Line returns; in Standby they would end without a single cycle.
    AxoGroupSetMoving(G());
  }
  void RunUntilStandby(std::uint32_t limit = 20000) {
    // The limit keeps a move that never ends from hanging the test. Leaving the loop by the limit
    // or through ErrorStop both fail the assertion below, which prints the group's error code.
    for (std::uint32_t k = 0; k < limit && AxoFbGroupState(G()) == AXO_GROUP_STATE_MOVING; ++k) Step();
    ASSERT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_STANDBY) << G()->errorId;
  }
  // Releases an axis that may still be a member of the group, which is how the tests provoke
  // AXO_E_MEMBER_RELEASED. The handle is read before the bench forgets the axis.
  void Release(std::uint32_t axis) {
    ASSERT_EQ(AXO_AxisRefRelease(R(), bench_.Handle(axis)), AXO_OK);
    bench_.Forget(axis);
  }

  AxisBench bench_;
  std::uint32_t group_ = 0;
  // Declared after bench_ and so destroyed before it: the requesters were made on the bench's
  // environment and must not outlive it.
  std::vector<std::unique_ptr<TestRequester>> requesters_;
};

// ---- Administration ----

TEST_F(GroupBlocks, AddMakesAGroupOnceAndFurtherAddsFillIt) {
  ASSERT_EQ(Add(0, 0), AXO_OK);
  ASSERT_NE(group_, 0u) << "the new group's handle written back";
  AxoAxesGroup* const g = G();
  ASSERT_NE(g, nullptr);
  // rfind with position 0 can only match at the start of the string, so a result of 0 means that
  // the name begins with "Group_".
  EXPECT_EQ(std::string(g->name).rfind("Group_", 0), 0u) << g->name;
  std::uint32_t found = 0;
  ASSERT_EQ(QelRefRegistryFind(R(), g->name, &found), 0u);
  EXPECT_EQ(found, group_) << "attached under its own name";
  EXPECT_EQ(g->traveledLength, 0.0);
  EXPECT_EQ(g->state, AXO_GROUP_STATE_DISABLED);
  const std::uint32_t first = group_;
  ASSERT_EQ(Add(1, 1), AXO_OK);
  EXPECT_EQ(group_, first) << "the second block adds to the same group";
  EXPECT_EQ(Groups(), 1);
  EXPECT_EQ(AxoAxesGroupSize(g), 2u);
  EXPECT_EQ(AXO_IsAxisInAxesGroup(R(), group_, bench_.Handle(0)), 1u);
  EXPECT_EQ(AXO_IsAxisInAxesGroup(R(), group_, bench_.Handle(1)), 1u);
  EXPECT_EQ(AXO_IsAxisInAxesGroup(R(), group_, bench_.Handle(2)), 0u);
  // As the tests see it, groupMembership is 0 outside a group, 1 in a Disabled group and 2 in an
  // enabled one.
  EXPECT_EQ(A(0)->groupMembership, 1u);
}

TEST_F(GroupBlocks, AFailedAddLeavesNoNewGroupBehind) {
  struct Case {
    const char* text;
    std::uint32_t slot;
    bool disable;      // the axis Disabled (not StandStill)
    bool modulo;       // the axis on a belt
    bool driveHandle;  // Axis names the drive object
    AXO_Result expected;
  };
  // Every case starts with no group, so a block that makes the group before it checks the axis has
  // to undo this again. Each row has one thing wrong, which ties the expected code to that cause.
  const Case cases[] = {
      {"axis not StandStill", 0, true, false, false, AXO_E_AXIS_NOT_IDLE},
      {"slot at the axes capacity", 64, false, false, false, AXO_E_GROUP_SLOT},
      {"slot at the group's slot count", kSlots, false, false, false, AXO_E_GROUP_SLOT},
      {"modulo axis", 0, false, true, false, AXO_E_INVALID_VALUE},
      {"no axis", 0, false, false, true, AXO_E_NO_AXIS},
  };
  for (const Case& c : cases) {
    {
      // The guard sits in its own scope so that the axis lock is given back before the block runs
      // on the same axis.
      AxoAxisLockGuard lock(A(3));
      A(3)->moduloEnabled = c.modulo ? 1 : 0;
      A(3)->moduloStart = 0.0;
      A(3)->moduloEnd = c.modulo ? 360.0 : 0.0;
      if (c.disable) AxoAxisSetDisabled(A(3));
    }
    group_ = 0;
    EXPECT_EQ(AddHandle(c.driveHandle ? bench_.DriveHandle() : bench_.Handle(3), c.slot), c.expected) << c.text;
    EXPECT_EQ(group_, 0u) << c.text;
    EXPECT_EQ(Groups(), 0) << c.text;
    // Axis 3 is shared by all cases, so its modulo setting and state are put back before the next
    // one; otherwise a later case could fail for an earlier case's reason.
    AxoAxisLockGuard lock(A(3));
    A(3)->moduloEnabled = 0;
    AxoAxisSetStandStill(A(3));
  }
}

TEST_F(GroupBlocks, AddToAnExistingGroupRefusesBadSlotsAxesAndStates) {
  ASSERT_EQ(Add(0, 0), AXO_OK);
  const std::uint32_t g = group_;
  // Slot 1 is free here, so the refusal can only come from the axis already being a member. The
  // next line turns it round: a free axis and a taken slot.
  EXPECT_EQ(Add(0, 1), AXO_E_AXIS_IN_GROUP);
  EXPECT_EQ(Add(1, 0), AXO_E_GROUP_SLOT) << "occupied";
  // A valid handle of the wrong kind. It must be refused and must not be replaced by a new group,
  // which only 0 asks for.
  group_ = bench_.Handle(1);
  EXPECT_EQ(Add(2, 1), AXO_E_NO_GROUP) << "an axis's handle";
  EXPECT_EQ(group_, bench_.Handle(1)) << "kept";
  group_ = g;
  // ErrorStop is set directly on the group, with no fault on a drive, to show that its state alone
  // blocks adding, removing and ungrouping.
  AxoGroupSetErrorstop(G(), AXO_E_DRIVE_FAULT);
  EXPECT_EQ(Add(2, 1), AXO_E_GROUP_STATE);
  EXPECT_EQ(Remove(0), AXO_E_GROUP_STATE);
  EXPECT_EQ(Ungroup(), AXO_E_GROUP_STATE);
  EXPECT_EQ(group_, g) << "a non-empty group stays";
  EXPECT_EQ(Groups(), 1);
  AxoGroupSetDisabled(G());
}

TEST_F(GroupBlocks, RemovingTheLastAxisAndUngroupingDissolveTheGroup) {
  ASSERT_EQ(Add(0, 0), AXO_OK);
  // Bench axis 1 goes into slot 3, so Remove(1) below meets an empty slot even though axis 1 is a
  // member.
  ASSERT_EQ(Add(1, 3), AXO_OK);
  EXPECT_EQ(Remove(1), AXO_E_GROUP_SLOT) << "an empty slot";
  EXPECT_EQ(Remove(3), AXO_OK);
  EXPECT_NE(group_, 0u);
  EXPECT_EQ(A(1)->groupMembership, 0u);
  const std::uint32_t old = group_;
  EXPECT_EQ(Remove(0), AXO_OK);
  EXPECT_EQ(group_, 0u) << "the last axis left";
  EXPECT_EQ(Groups(), 0);
  // The last Remove wrote 0 into group_, so the saved handle is put back to show that it no longer
  // resolves.
  group_ = old;
  EXPECT_EQ(Enable(), AXO_E_NO_GROUP) << "the old handle names nothing";
  EXPECT_EQ(Remove(0), AXO_E_NO_GROUP);

  group_ = 0;
  // Build leaves the group enabled, so this also shows that ungrouping works from Standby and not
  // only from Disabled.
  Build({{0, 0}, {1, 1}, {2, 5}});
  const std::uint32_t second = group_;
  EXPECT_EQ(Ungroup(), AXO_OK);
  EXPECT_EQ(group_, 0u);
  EXPECT_EQ(Groups(), 0);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(A(i)->groupMembership, 0u) << i;
  group_ = second;
  EXPECT_EQ(Ungroup(), AXO_E_NO_GROUP);
  EXPECT_EQ(Disable(), AXO_E_NO_GROUP);
  group_ = 0;
  EXPECT_EQ(Ungroup(), AXO_E_NO_GROUP) << "0 where a group is required";
}

TEST_F(GroupBlocks, EnableAndDisableMoveTheGroupAndItsMembers) {
  ASSERT_EQ(Add(0, 0), AXO_OK);
  ASSERT_EQ(Add(1, 1), AXO_OK);
  // AXO_E_AXIS_NOT_IDLE serves for two causes in this test: the group being in the wrong state for
  // the block, and a member that is not in StandStill.
  EXPECT_EQ(Disable(), AXO_E_AXIS_NOT_IDLE) << "not in Standby";
  EXPECT_EQ(Enable(), AXO_OK);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_STANDBY);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(A(i)->state, AXO_AXIS_STATE_STAND_STILL) << i;
    EXPECT_EQ(A(i)->groupMembership, 2u) << i;
  }
  EXPECT_EQ(Enable(), AXO_E_AXIS_NOT_IDLE) << "not Disabled";
  EXPECT_EQ(Disable(), AXO_OK);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_DISABLED);
  EXPECT_EQ(A(0)->groupMembership, 1u);
  {
    // The axis is disabled behind the group's back. The group itself is Disabled, as Enable
    // requires, so only the check of the members can refuse.
    AxoAxisLockGuard lock(A(1));
    AxoAxisSetDisabled(A(1));
  }
  EXPECT_EQ(Enable(), AXO_E_AXIS_NOT_IDLE) << "a member Disabled";
  {
    AxoAxisLockGuard lock(A(1));
    AxoAxisSetStandStill(A(1));
  }
  // An empty group: only the kernel's remove leaves one.
  ASSERT_EQ(AxoAxesGroupRemoveAxis(G(), 0), AXO_OK);
  ASSERT_EQ(AxoAxesGroupRemoveAxis(G(), 1), AXO_OK);
  EXPECT_EQ(Enable(), AXO_E_GROUP_EMPTY);
  // The emptied group still exists and takes an axis again. Axis 1 is then its only member, and
  // releasing it leaves the group with a member whose axis is gone.
  ASSERT_EQ(Add(1, 0), AXO_OK);
  Release(1);
  EXPECT_EQ(Enable(), AXO_E_MEMBER_RELEASED);
}

// ---- GroupReset ----

class GroupResetTest : public GroupBlocks {
 protected:
  // Acts on drive 1 only, the drive of bench axis 1. The struct is zeroed first, so Faults(0)
  // clears any fault set before.
  void Faults(std::int32_t fault) {
    QelDriveSimFaults f{};
    f.faultState = fault;
    ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(1), &f), QEL_DRIVE_SIM_OK);
  }
  // Decides how drive 1 answers a fault reset: confirmed, or refused when fail is true. The drive
  // has to be in scripted mode, which the test switches on first.
  void ScriptFaultReset(bool fail) {
    QelDriveSimItemScript s{};
    s.confirmAfter = 1;
    s.fail = fail ? 1 : 0;
    ASSERT_EQ(QelDriveSimScriptOutput(bench_.Drive(1), 0, &s), QEL_DRIVE_SIM_OK);
  }
  // Runs the block with the cycle until it ends; the drive clears its fault
  // once the fault reset is confirmed.
  void RunReset(Exec<AXO_FbGroupReset>& h) {
    // The k == 0 term forces the first Run whatever mainState an earlier use of the runner left
    // behind. The cap of 300 ends a reset that never finishes, and the caller's checks then fail.
    for (std::uint32_t k = 0; k < 300 && (k == 0 || h.States().mainState == 0); ++k) {
      h.Run(1);
      // Block and cycle alternate because the reset spans both: the block's request reaches the
      // drive in the cycle, and the drive's answer is there for the next Run.
      Step();
      const AxoDriveItem& reset = A(1)->driveOutput.faultReset;
      // The fault is lifted only once the drive has confirmed a pending request. A refused reset
      // leaves it standing, and the group stays in ErrorStop.
      if (reset.request != 0 && reset.status == AXO_DRIVE_ITEM_VALID) Faults(0);
    }
  }
};

TEST_F(GroupResetTest, OutOfErrorStopOnlyWhenTheMembersAreReset) {
  Build({{0, 0}, {1, 2}});
  EXEC_RUNNER(h, GroupReset);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->AxesGroup = group_;
  h.Run(1);
  EXPECT_EQ(h->Done, 1u) << "not in ErrorStop: done in the same Run";
  h.Run(0);

  // From here drive 1 answers by script. The refusal is scripted before the fault is raised, so it
  // is in place by the time the block asks for the reset.
  ASSERT_EQ(QelDriveSimSetScripted(bench_.Drive(1), 1), QEL_DRIVE_SIM_OK);
  ScriptFaultReset(true);
  Faults(1);
  Step(30);
  ASSERT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_ERROR_STOP);
  // Drops the rows of the earlier pulse, so that the checks on the recorded rows cover this
  // attempt only.
  h.ClearRows();
  RunReset(h);
  EXPECT_EQ(h->Error, 1u);
  EXPECT_EQ(h->ErrorID, AXO_E_DRIVE_FAULT) << "the member's Reset refused by the drive";
  EXPECT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_ERROR_STOP);
  // Execute has to fall between attempts, because only a new rising edge starts the block again.
  h.Run(0);

  // A later reset starts the members' blocks anew (they were left high).
  ScriptFaultReset(false);
  h.ClearRows();
  RunReset(h);
  ASSERT_EQ(h->Done, 1u) << h->ErrorID;
  EXPECT_GE(h.Rows().size(), 2u);
  EXPECT_EQ(h.Rows().front().busy, 1u) << "Busy for at least one Run";
  EXPECT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_STANDBY);
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(A(i)->state, AXO_AXIS_STATE_STAND_STILL) << i;
  h.Run(0);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  EXPECT_EQ(Once(AXO_FbGroupResetCreate, AXO_FbGroupResetRelease), AXO_OK);
  Release(0);
  EXPECT_EQ(Once(AXO_FbGroupResetCreate, AXO_FbGroupResetRelease), AXO_E_MEMBER_RELEASED);
  // The handle is saved because Once runs with group_ at 0 here; without putting it back, TearDown
  // would find no group to dissolve.
  const std::uint32_t kept = group_;
  group_ = 0;
  EXPECT_EQ(Once(AXO_FbGroupResetCreate, AXO_FbGroupResetRelease), AXO_E_NO_GROUP);
  group_ = kept;
}

TEST_F(GroupResetTest, AGroupStoppedMidMoveByAFaultStaysInStandbyAfterItsReset) {
  Build({{0, 0}, {1, 1}});
  Line({15.0, 20.0}, 10.0);
  Step(200);
  Faults(1);
  for (int k = 0; k < 100 && AxoFbGroupState(G()) != AXO_GROUP_STATE_ERROR_STOP; ++k) Step();
  ASSERT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_ERROR_STOP);
  // Here the cause is gone before the reset begins, unlike in the scripted test, where the fault
  // ends during it.
  Faults(0);
  EXEC_RUNNER(h, GroupReset);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->AxesGroup = group_;
  RunReset(h);
  EXPECT_EQ(h->Done, 1u) << h->ErrorID;
  // The move was cut off with its command still unfinished. Watching 50 more cycles shows that the
  // group neither resumes the line nor falls back into ErrorStop.
  for (int k = 0; k < 50; ++k) {
    Step();
    ASSERT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_STANDBY) << "cycle " << k << ": " << G()->errorId;
  }
  h.Run(0);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
}

// ---- GroupSetPosition ----

TEST_F(GroupBlocks, SetPositionRedefinesEveryMemberAndSetsBackOnFailure) {
  // Axis 1 sits in slot 2, so its value is Position[2] in the blocks but A(1) on the bench.
  Build({{0, 0}, {1, 2}});
  READ_RUNNER(read, GroupReadActualPosition);
  ASSERT_EQ(read.Make(R()), AXO_OK);
  read->AxesGroup = group_;
  EXEC_RUNNER(h, GroupSetPosition);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  for (std::uint32_t i = 0; i < kSlots; ++i) EXPECT_EQ(h->Position[i], 0.0) << "zero at Create";
  h->AxesGroup = group_;
  struct Case {
    const char* text;
    std::uint8_t relative;
    double p0, p2;
    std::uint32_t coordSystem;
    AXO_Result expected;
    double want0, want2;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases build on each other, so their order matters. The absolute one leaves 10 and -5, the
  // relative one adds 1.5 and 2.0 to give 11.5 and -3, and each refused case must still show 11.5
  // and -3. In the last, NaN is refused for the second member after a valid 100 for the first, so
  // 100 must not remain.
  const Case cases[] = {
      {"absolute", 0, 10.0, -5.0, 0, AXO_OK, 10.0, -5.0},
      {"relative", 1, 1.5, 2.0, 0, AXO_OK, 11.5, -3.0},
      {"machine coordinates", 0, 1.0, 1.0, 1, AXO_E_NOT_SUPPORTED, 11.5, -3.0},
      {"coordinate system 2", 0, 1.0, 1.0, 2, AXO_E_NOT_SUPPORTED, 11.5, -3.0},
      {"coordinate system 3", 0, 1.0, 1.0, 3, AXO_E_COORD_SYSTEM, 11.5, -3.0},
      {"second member fails: the first set back", 0, 100.0, nan, 0, AXO_E_INVALID_VALUE, 11.5, -3.0},
  };
  for (const Case& c : cases) {
    h->Relative = c.relative;
    h->CoordSystem = c.coordSystem;
    h->Position[0] = c.p0;
    h->Position[2] = c.p2;
    h.Run(1);
    EXPECT_EQ(h->ErrorID, c.expected) << c.text;
    h.Run(0);
    // The cycles let the axes take up the new positions before they are compared, both directly
    // and through the read block.
    Step(2);
    EXPECT_NEAR(A(0)->actualPosition, c.want0, 1e-9) << c.text;
    EXPECT_NEAR(A(1)->actualPosition, c.want2, 1e-9) << c.text;
    read.Run(1);
    ASSERT_EQ(read->Valid, 1u) << c.text;
    EXPECT_NEAR(read->Position[0], c.want0, 1e-9) << c.text;
    EXPECT_NEAR(read->Position[2], c.want2, 1e-9) << c.text;
  }
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  EXPECT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_STANDBY);
}

// ---- GroupSetOverride ----

TEST_F(GroupBlocks, OverrideSlowsARunningMoveWhileEnableIsHigh) {
  Build({{0, 0}, {1, 1}});
  READ_RUNNER(h, GroupSetOverride);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  EXPECT_EQ(h->VelFactor, 1.0);
  EXPECT_EQ(h->AccFactor, 1.0);
  EXPECT_EQ(h->JerkFactor, 1.0);
  h->AxesGroup = group_;
  CycleRecorder rec(bench_);
  // The line is 25 long (15, 20, 25), so at speed 10 the axes run at 6 and 8 and the hypotenuse of
  // the two is the path speed.
  Line({15.0, 20.0}, 10.0);
  ASSERT_TRUE(rec.Run(400));
  EXPECT_GT(std::hypot(A(0)->setVelocity, A(1)->setVelocity), 9.0) << "at speed before";
  h->VelFactor = 0.5;
  h.Run(1);
  EXPECT_EQ(h->Enabled, 1u);
  EXPECT_EQ(h->Error, 0u);
  // Only the velocity factor was changed, so the acceleration factor in the buffer must still be
  // 1.
  const AxoOverride o = G()->commandBuffer->override;
  EXPECT_EQ(o.velocity, 0.5);
  EXPECT_EQ(o.acceleration, 1.0);
  // The block is not run during these cycles: the factor lies in the command buffer and keeps
  // acting. The samples of the slowing down are then dropped, as they still hold speeds above the
  // new one.
  ASSERT_TRUE(rec.Run(400));  // slowing down
  rec.Clear();
  for (std::uint32_t k = 0; k < 20000 && AxoFbGroupState(G()) == AXO_GROUP_STATE_MOVING; ++k) {
    h.Run(1);
    ASSERT_TRUE(rec.Run(1));
  }
  EXPECT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_STANDBY);
  // Makes sure that enough of the move was left after the slowing down for the speed check to mean
  // something.
  EXPECT_GT(rec.Samples(0).size(), 1000u);
  // 5.0 is the programmed speed 10 times the factor 0.5.
  EXPECT_EQ(VerifyPathSpeed({&rec.Samples(0), &rec.Samples(1)}, 5.0), "");

  struct Bad {
    const char* text;
    double vel, acc;
    AXO_Result expected;
  };
  const Bad bad[] = {{"velocity factor 0", 0.0, 1.0, AXO_E_NOT_SUPPORTED},
                     {"acceleration factor 0", 1.0, 0.0, AXO_E_INVALID_VALUE}};
  for (const Bad& b : bad) {
    // Enable has stayed high since the move, so the block must check its factors on every Run and
    // not just when Enable rises. The second pass shows that the error is repeated and not
    // reported once.
    h->VelFactor = b.vel;
    h->AccFactor = b.acc;
    for (int k = 0; k < 2; ++k) {
      h.Run(1);
      EXPECT_EQ(h->Enabled, 0u) << b.text;
      EXPECT_EQ(h->Error, 1u) << b.text;
      EXPECT_EQ(h->ErrorID, b.expected) << b.text << ": reported while Enable is high";
    }
  }
  h.Run(0);
  EXPECT_EQ(h->Error + h->Enabled + h->ErrorID, 0u);
  // Neither the refused factors nor the fall of Enable touched the buffer: the 0.5 from the
  // running move is still in force.
  EXPECT_EQ(G()->commandBuffer->override.velocity, 0.5) << "the factors stay";
  h->AxesGroup = bench_.Handle(0);
  h.Run(1);
  EXPECT_EQ(h->ErrorID, AXO_E_NO_GROUP);
  h.Run(0);
}

// ---- SetKinTransform ----

TEST_F(GroupBlocks, SetKinTransformChecksItsInputAndTheArmFollowsTheInverse) {
  Build({{0, 0}, {1, 1}});
  BenchTransform arm(BenchTransform::Kind::kPlanarArm, 1.0, 1.0);
  // Each of these tables lacks just one function, so both pointers have to be checked.
  AxoKinTransform noInverse{arm.table.forward, nullptr};
  AxoKinTransform noForward{nullptr, arm.table.inverse};
  struct Case {
    const char* text;
    AxoKinTransform* table;
    std::uint32_t mode;
    std::uint32_t state;
    AXO_Result expected;
  };
  // The successful case comes last on purpose: after each refused one the group's kinTransform is
  // expected to be still null, which would not hold once a table was installed.
  const Case cases[] = {
      {"no table", nullptr, 0, AXO_GROUP_STATE_STANDBY, AXO_E_NULL_ARGUMENT},
      {"no inverse", &noInverse, 0, AXO_GROUP_STATE_STANDBY, AXO_E_NULL_ARGUMENT},
      {"no forward", &noForward, 0, AXO_GROUP_STATE_STANDBY, AXO_E_NULL_ARGUMENT},
      {"execution mode 1", arm.Table(), 1, AXO_GROUP_STATE_STANDBY, AXO_E_NOT_SUPPORTED},
      {"group in ErrorStop", arm.Table(), 0, AXO_GROUP_STATE_ERROR_STOP, AXO_E_AXIS_NOT_IDLE},
      {"installed", arm.Table(), 0, AXO_GROUP_STATE_STANDBY, AXO_OK},
  };
  static AxoKinTransform* table;  // for the captureless setter
  static std::uint32_t mode;
  for (const Case& c : cases) {
    if (c.state == AXO_GROUP_STATE_ERROR_STOP) AxoGroupSetErrorstop(G(), AXO_E_DRIVE_FAULT);
    table = c.table;
    mode = c.mode;
    // Once takes a plain function pointer, so the lambda cannot capture the case; it reads the two
    // static variables set just above.
    EXPECT_EQ(Once(AXO_FbSetKinTransformCreate, AXO_FbSetKinTransformRelease,
                   [](AXO_FbSetKinTransform& r) {
                     r.KinTransform = table;
                     r.ExecutionMode = mode;
                   }),
              c.expected)
        << c.text;
    EXPECT_EQ(G()->kinTransform, c.expected == AXO_OK ? arm.Table() : nullptr) << c.text;
    // Undoes the ErrorStop of this case, so that the next one meets the group in Standby as its
    // row says.
    if (c.state == AXO_GROUP_STATE_ERROR_STOP) AxoGroupSetStandby(G());
  }

  // The joints put where the tool is at (1.2, 0.2), elbow up; then a line.
  const double x0 = 1.2, y0 = 0.2, x1 = 0.4, y1 = 1.2;
  // Law of cosines for two links of length 1: the squared distance is 1.44 + 0.04 = 1.48, so
  // cos(q2) = (1.48 - 2) / 2 = -0.26 and q2 is about 1.834. The next line turns the first link
  // back from the direction of the tool, giving q1 of about 0.165 - 0.917 = -0.752.
  const double q2 = std::acos((x0 * x0 + y0 * y0 - 2.0) / 2.0);
  const double q1 = std::atan2(y0, x0) - std::atan2(std::sin(q2), 1 + std::cos(q2));
  EXEC_RUNNER(set, GroupSetPosition);
  ASSERT_EQ(set.Make(R()), AXO_OK);
  set->AxesGroup = group_;
  set->Position[0] = q1;
  set->Position[1] = q2;
  set.Run(1);
  ASSERT_EQ(set->Done, 1u) << set->ErrorID;
  Step(2);
  // With the transform installed the target is a tool position, x in slot 0 and y in slot 1, and
  // no longer a pair of joint angles.
  Line({x1, y1}, 1.0, 10.0, 100.0);
  double off = 0;
  const double len = std::hypot(x1 - x0, y1 - y0);
  for (std::uint32_t k = 0; k < 20000 && AxoFbGroupState(G()) == AXO_GROUP_STATE_MOVING; ++k) {
    Step();
    double x = 0, y = 0;
    arm.Tool(A(0)->setPosition, A(1)->setPosition, &x, &y);
    // The cross product divided by the length of the line is the tool's distance from it, and the
    // largest over all cycles is kept. A tool at (1.2, 1.2), for example, would be 0.8 / 1.281 =
    // 0.625 off.
    off = std::max(off, std::fabs((x - x0) * (y1 - y0) - (y - y0) * (x1 - x0)) / len);
  }
  ASSERT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_STANDBY) << G()->errorId;
  double x = 0, y = 0;
  arm.Tool(A(0)->setPosition, A(1)->setPosition, &x, &y);
  EXPECT_NEAR(x, x1, 1e-6);
  EXPECT_NEAR(y, y1, 1e-6);
  EXPECT_LT(off, 1e-6) << "the joints follow the inverse along the line";
}

// ---- Reads ----

TEST_F(GroupBlocks, ValueReadsPerAxisAndThroughTheTransform) {
  Build({{0, 0}, {1, 2}});
  READ_RUNNER(pos, GroupReadActualPosition);
  READ_RUNNER(vel, GroupReadActualVelocity);
  READ_RUNNER(acc, GroupReadActualAcceleration);
  ASSERT_EQ(pos.Make(R()), AXO_OK);
  ASSERT_EQ(vel.Make(R()), AXO_OK);
  ASSERT_EQ(acc.Make(R()), AXO_OK);
  for (std::uint32_t i = 0; i < kSlots; ++i) EXPECT_EQ(pos->Position[i] + vel->Velocity[i] + acc->Acceleration[i], 0.0);
  pos->AxesGroup = vel->AxesGroup = acc->AxesGroup = group_;
  Line({3.0, 0.0, 4.0}, 10.0);
  // The reads need velocity and acceleration both different from zero, so the cycles must end
  // within the acceleration phase; the checks for more than 0.1 below guard this.
  Step(150);  // accelerating
  BenchTransform identity;
  // This transform delivers positions but no derivatives, so the position block succeeds where the
  // velocity and acceleration blocks fail.
  BenchTransform positionsOnly;
  positionsOnly.forward = BenchTransform::Inject::kPositionsOnly;
  struct Case {
    const char* text;
    std::uint32_t coordSystem;
    AxoKinTransform* table;
    AXO_Result position, value;  // the position block's code, the other two's
  };
  const Case cases[] = {
      {"per axis", 0, nullptr, AXO_OK, AXO_OK},
      {"identity", 1, identity.Table(), AXO_OK, AXO_OK},
      {"no transform", 1, nullptr, AXO_E_NULL_ARGUMENT, AXO_E_NULL_ARGUMENT},
      {"positions only", 1, positionsOnly.Table(), AXO_OK, AXO_E_FORWARD_TRANSFORM},
      {"coordinate system 2", 2, nullptr, AXO_E_NOT_SUPPORTED, AXO_E_NOT_SUPPORTED},
      {"coordinate system 3", 3, nullptr, AXO_E_COORD_SYSTEM, AXO_E_COORD_SYSTEM},
  };
  // No cycle runs inside this loop, so the move stands still between cycles and all cases compare
  // against the same actual values.
  for (const Case& c : cases) {
    {
      const AxoGroupLockGuard lock(G());
      G()->kinTransform = c.table;
    }
    pos->CoordSystem = vel->CoordSystem = acc->CoordSystem = c.coordSystem;
    // 7.0 marks the outputs: a value still at 7 afterwards was not written by the run, and a 0
    // was.
    for (std::uint32_t i = 0; i < kSlots; ++i) pos->Position[i] = vel->Velocity[i] = acc->Acceleration[i] = 7.0;
    pos.Run(1);
    vel.Run(1);
    acc.Run(1);
    EXPECT_EQ(pos->ErrorID, c.position) << c.text;
    EXPECT_EQ(vel->ErrorID, c.value) << c.text;
    EXPECT_EQ(acc->ErrorID, c.value) << c.text;
    const AxoAxis* a0 = A(0);
    const AxoAxis* a1 = A(1);
    if (c.position == AXO_OK) {
      EXPECT_EQ(pos->Position[0], a0->actualPosition) << c.text;
      EXPECT_EQ(pos->Position[2], a1->actualPosition) << c.text;
      // Per axis empty slots keep their content; through the transform the
      // three coordinates then zeros.
      EXPECT_EQ(pos->Position[1], c.coordSystem == 0 ? 7.0 : 0.0) << c.text;
      EXPECT_EQ(pos->Position[5], c.coordSystem == 0 ? 7.0 : 0.0) << c.text;
    } else {
      EXPECT_EQ(pos->Position[0], 7.0) << c.text << ": a failed run writes nothing";
    }
    if (c.value == AXO_OK) {
      ASSERT_GT(std::fabs(a0->actualVelocity), 0.1) << c.text;
      ASSERT_GT(std::fabs(a0->actualAcceleration), 0.1) << c.text;
      EXPECT_EQ(vel->Velocity[0], a0->actualVelocity) << c.text;
      EXPECT_EQ(vel->Velocity[2], a1->actualVelocity) << c.text;
      EXPECT_EQ(acc->Acceleration[2], a1->actualAcceleration) << c.text;
      // Unlike the position block, the velocity and acceleration blocks write zeros to slots
      // without a member, in both coordinate systems.
      for (std::uint32_t i : {1u, 3u, 7u}) {
        EXPECT_EQ(vel->Velocity[i], 0.0) << c.text << " slot " << i;
        EXPECT_EQ(acc->Acceleration[i], 0.0) << c.text << " slot " << i;
      }
      EXPECT_DOUBLE_EQ(vel->PathVelocity, std::hypot(a0->actualVelocity, a1->actualVelocity)) << c.text;
      EXPECT_DOUBLE_EQ(acc->PathAcceleration, std::hypot(a0->actualAcceleration, a1->actualAcceleration)) << c.text;
    } else {
      EXPECT_EQ(vel->Velocity[0], 7.0) << c.text << ": a failed run writes nothing";
    }
  }
  vel.Run(0);
  EXPECT_EQ(vel->Valid + vel->Error + vel->ErrorID, 0u);
  // The last case was refused and left the 7.0 in place; the fall of Enable clears the flags but
  // not the values.
  EXPECT_EQ(vel->Velocity[0], 7.0) << "kept when Enable falls";
  {
    const AxoGroupLockGuard lock(G());
    // The line was started without a transform, so the table is taken out again before further
    // cycles let the move finish.
    G()->kinTransform = nullptr;
  }
  RunUntilStandby();
  Release(1);
  pos->CoordSystem = 0;
  pos.Run(1);
  EXPECT_EQ(pos->ErrorID, AXO_E_MEMBER_RELEASED);
  pos->AxesGroup = 0;
  pos.Run(1);
  EXPECT_EQ(pos->ErrorID, AXO_E_NO_GROUP);
  EXPECT_EQ(CheckFlags(pos.Rows()), "");
  EXPECT_EQ(CheckFlags(vel.Rows()), "");
}

TEST_F(GroupBlocks, StatusFollowsTheGroupAndItsMotion) {
  Build({{0, 0}, {1, 1}});
  READ_RUNNER(h, GroupReadStatus);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->AxesGroup = group_;
  // Joins the names of all raised flags in a fixed order. Comparing the whole string catches a
  // flag that is up by mistake as well as one that is missing.
  auto shown = [&h] {
    std::string s;
    const AXO_FbGroupReadStatus& r = *h;
    const std::pair<std::uint8_t, const char*> flags[] = {
        {r.GroupMoving, "Moving"},     {r.GroupHoming, "Homing"},     {r.GroupErrorStop, "ErrorStop"},
        {r.GroupStandby, "Standby"},   {r.GroupStopping, "Stopping"}, {r.GroupDisabled, "Disabled"},
        {r.ConstantVelocity, "Const"}, {r.Accelerating, "Acc"},       {r.Decelerating, "Dec"},
        {r.InPosition, "InPosition"},  {r.Valid, "Valid"},            {r.Error, "Error"}};
    for (const auto& [flag, name] : flags) {
      if (flag != 0) s += std::string(s.empty() ? "" : " ") + name;
    }
    return s;
  };
  // The members' set motion of the last cycle, written between cycles and
  // published as Commit publishes it.
  struct Case {
    const char* text;
    double v0, a0, v1, a1;
    const char* expected;
  };
  // The expected flags follow the sign of v0*a0 + v1*a1. Braking gives -2 and Dec; 2 - 2 = 0 gives
  // neither flag; the last case gives 0 - 2 = -2 and Dec, although axis 1's acceleration is
  // positive. From rest the sum is 0 too, yet any acceleration counts as Acc.
  const Case cases[] = {
      {"at rest", 0, 0, 0, 0, "Standby Const Valid"},
      {"starting from rest", 0, 2, 0, 0, "Standby Acc Valid"},
      {"starting from rest backwards", 0, -2, 0, 0, "Standby Acc Valid"},
      {"speeding up", 1, 2, 0, 0, "Standby Acc Valid"},
      {"braking", 1, -2, 3, 0, "Standby Dec Valid"},
      {"one speeds up as much as the other brakes", 1, 2, 1, -2, "Standby Valid"},
      {"the second axis decides", 1, 0, -1, 2, "Standby Dec Valid"},
  };
  for (const Case& c : cases) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      AxoAxisLockGuard lock(A(i));
      A(i)->setVelocity = i == 0 ? c.v0 : c.v1;
      A(i)->setAcceleration = i == 0 ? c.a0 : c.a1;
      AxoAxisPublishSetPoint(A(i));
    }
    h.Run(1);
    EXPECT_EQ(shown(), c.expected) << c.text;
  }
  // Clears the invented motion, so that the real line below starts from rest.
  for (std::uint32_t i = 0; i < 2; ++i) {
    AxoAxisLockGuard lock(A(i));
    A(i)->setVelocity = A(i)->setAcceleration = 0.0;
    AxoAxisPublishSetPoint(A(i));
  }
  // With limits 10, 100 and 1000 the 5 long line speeds up for 0.2 s over a length of 1, cruises
  // for 0.3 s over 3 and brakes for 0.2 s over 1. The cycles that follow must end in the braking
  // part, so a change to the limits or the length means choosing their number again.
  Line({0.0, 5.0}, 10.0);
  Step(600);
  ASSERT_EQ(AxoFbGroupState(G()), AXO_GROUP_STATE_MOVING);
  ASSERT_LT(A(1)->setAcceleration, -1e-3) << "braking";
  h.Run(1);
  EXPECT_EQ(shown(), "Moving Dec Valid");
  RunUntilStandby();
  h.Run(1);
  // InPosition was missing from the "at rest" case above, because no command had finished by then.
  EXPECT_EQ(shown(), "Standby Const InPosition Valid") << "the buffer's finished flag";
  h.Run(0);
  EXPECT_EQ(shown(), "");
  Release(0);
  h.Run(1);
  EXPECT_EQ(h->ErrorID, AXO_E_MEMBER_RELEASED);
  EXPECT_EQ(h->GroupStandby, 1u) << "the state flags stay";
  h->AxesGroup = 0;
  h.Run(1);
  EXPECT_EQ(h->ErrorID, AXO_E_NO_GROUP);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
}

TEST_F(GroupBlocks, ConfigurationAndErrorReads) {
  Build({{0, 0}, {2, 3}});
  READ_RUNNER(conf, GroupReadConfiguration);
  READ_RUNNER(err, GroupReadError);
  ASSERT_EQ(conf.Make(R()), AXO_OK);
  ASSERT_EQ(err.Make(R()), AXO_OK);
  conf->AxesGroup = err->AxesGroup = group_;
  struct Case {
    const char* text;
    std::uint32_t slot, coordSystem;
    AXO_Result expected;
    std::uint32_t axis;
  };
  // The order matters: a refused read leaves Axis as it was, so the later rows all expect axis 0's
  // handle from the "slot 0" row.
  const Case cases[] = {
      {"slot 3", 3, 0, AXO_OK, bench_.Handle(2)},
      {"slot 0", 0, 0, AXO_OK, bench_.Handle(0)},
      {"empty slot", 1, 0, AXO_E_GROUP_SLOT, bench_.Handle(0)},
      {"slot at the slot count", kSlots, 0, AXO_E_GROUP_SLOT, bench_.Handle(0)},
      {"machine coordinates", 0, 1, AXO_E_NOT_SUPPORTED, bench_.Handle(0)},
      {"coordinate system 3", 0, 3, AXO_E_COORD_SYSTEM, bench_.Handle(0)},
  };
  for (const Case& c : cases) {
    conf->IdentInGroup = c.slot;
    conf->CoordSystem = c.coordSystem;
    conf.Run(1);
    EXPECT_EQ(conf->ErrorID, c.expected) << c.text;
    EXPECT_EQ(conf->Axis, c.axis) << c.text;
  }
  err.Run(1);
  EXPECT_EQ(err->Valid, 1u);
  EXPECT_EQ(err->GroupErrorID, 0u);
  AxoGroupSetErrorstop(G(), AXO_E_DRIVE_FAULT);
  err.Run(1);
  EXPECT_EQ(err->GroupErrorID, AXO_E_DRIVE_FAULT);
  {
    // Standby again with the old code kept in the record.
    const AxoGroupLockGuard lock(G());
    G()->state = AXO_GROUP_STATE_STANDBY;
  }
  err.Run(1);
  EXPECT_EQ(err->GroupErrorID, 0u) << "only in ErrorStop";
  // Back into ErrorStop, so that the error code is not zero just before Enable falls and the check
  // can show that the fall clears it.
  AxoGroupSetErrorstop(G(), AXO_E_DRIVE_FAULT);
  err.Run(1);
  err.Run(0);
  EXPECT_EQ(err->GroupErrorID + err->Valid, 0u);
  err->AxesGroup = bench_.Handle(0);
  err.Run(1);
  EXPECT_EQ(err->ErrorID, AXO_E_NO_GROUP);
  EXPECT_EQ(CheckFlags(conf.Rows()), "");
  EXPECT_EQ(CheckFlags(err.Rows()), "");
  AxoGroupSetDisabled(G());
}

TEST_F(GroupBlocks, CreateRefusesNullAndTheValueBlocksNeedAnEnvironment) {
  auto check = [this]<class T>(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
                               bool needsEnv) {
    // Stays null through all refused calls; the check before the successful Create shows that none
    // of them wrote to it.
    T* r = nullptr;
    EXPECT_EQ(create(nullptr, &r), AXO_E_NULL_ARGUMENT);
    EXPECT_EQ(create(R(), nullptr), AXO_E_NULL_ARGUMENT);
    // An entity whose kind word is not the environment's.
    alignas(8) unsigned char blank[256] = {};
    // Only blocks that look at the entity during Create can tell that this is no environment; for
    // the others the call is left out.
    auto* notEnv = reinterpret_cast<QelRefRegistryEntity*>(blank);
    if (needsEnv) {
      EXPECT_EQ(create(notEnv, &r), AXO_E_NOT_IN_REGISTRY);
    }
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(create(R(), &r), AXO_OK);
    release(r);
    release(nullptr);
  };
  check(AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease, false);
  check(AXO_FbRemoveAxisFromGroupCreate, AXO_FbRemoveAxisFromGroupRelease, false);
  check(AXO_FbUngroupAllAxesCreate, AXO_FbUngroupAllAxesRelease, false);
  check(AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease, false);
  check(AXO_FbGroupDisableCreate, AXO_FbGroupDisableRelease, false);
  check(AXO_FbGroupResetCreate, AXO_FbGroupResetRelease, false);
  check(AXO_FbSetKinTransformCreate, AXO_FbSetKinTransformRelease, false);
  // The blocks passed with true are this one and the three actual-value reads.
  check(AXO_FbGroupSetPositionCreate, AXO_FbGroupSetPositionRelease, true);
  check(AXO_FbGroupSetOverrideCreate, AXO_FbGroupSetOverrideRelease, false);
  check(AXO_FbGroupReadActualPositionCreate, AXO_FbGroupReadActualPositionRelease, true);
  check(AXO_FbGroupReadActualVelocityCreate, AXO_FbGroupReadActualVelocityRelease, true);
  check(AXO_FbGroupReadActualAccelerationCreate, AXO_FbGroupReadActualAccelerationRelease, true);
  check(AXO_FbGroupReadStatusCreate, AXO_FbGroupReadStatusRelease, false);
  check(AXO_FbGroupReadConfigurationCreate, AXO_FbGroupReadConfigurationRelease, false);
  check(AXO_FbGroupReadErrorCreate, AXO_FbGroupReadErrorRelease, false);
}

}  // namespace
}  // namespace Qel::Axo::Test
