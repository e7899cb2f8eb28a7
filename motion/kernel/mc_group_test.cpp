// Axes groups on simulated drives: construction, members, states, the
// cycle's checks, the buffer callbacks with and without a kinematic
// transform, and group moves end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "command_bench.h"
#include "group_bench.h"
#include "kernel/mc_group.h"
#include "kernel_bench.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_group.h"
#include "object_registry/qel_ref_registry.h"
#include "transition_test_support.h"

namespace Qel::Axo::Test {
namespace {

// Codes that Of picks out of the message buffer, compared for equality, so a message with another
// code never counts as a match.
constexpr std::uint32_t kMsgStateChange = 0x60000118u;
constexpr std::uint32_t kMsgErrorStop = 0x20000119u;
constexpr std::uint32_t kMsgAdded = 0x60000120u;
constexpr std::uint32_t kMsgRemoved = 0x60000121u;

// Reading drains the buffer: messages with other codes are dropped too. A second call for the same
// event finds nothing, so a test that needs two codes from one step must take
// KernelBench::Messages() once and look through that list, as the ErrorStop test does.
std::vector<QelMessageRecord> Of(std::uint32_t code) {
  std::vector<QelMessageRecord> out;
  for (const QelMessageRecord& m : KernelBench::Messages()) {
    if (m.code == code) out.push_back(m);
  }
  return out;
}

// Velocity and acceleration stay zero, so a Put of this state describes a point at rest unless the
// test fills them in.
AXO_StateOfMotion3d At(double x, double y, double z) {
  AXO_StateOfMotion3d s{};
  s.position = {x, y, z};
  return s;
}

// Takes a reference so that a temporary from At can be passed where the callback wants a pointer.
void Put(AxoAxesGroup* g, const AXO_StateOfMotion3d& s) { AxoSetStateToGroup(g, &s); }

// Each test starts with four powered axes and one empty, Disabled group. Tests that change a
// member's state for good, or give up the group, rebuild the fixture by hand through TearDown and
// SetUp, so both must work more than once per object.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 4;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(owned_.Make(), AXO_OK);
    // Drops what power-up and the making of the group posted, so the first read in a test sees
    // only its own messages.
    KernelBench::Messages();
  }
  void TearDown() override {
    // Commands leave the buffer while the group still exists, so this loop must run before
    // Release. The vector is not emptied here: a test that calls TearDown itself, or has already
    // released the group, clears requesters_ on its own.
    for (auto& r : requesters_) AxoGroupReleaseCommandId(G(), r->Bufferable());
    owned_.Release();
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  AxoAxesGroup* G() { return owned_.Group(); }
  // Members 0..n-1 in slots 0..n-1, the group in Standby.
  void Fill(std::uint32_t n) {
    // A failed ASSERT returns only from Fill, not from the calling test; the test runs on with
    // fewer members.
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(G(), A(i), i), AXO_OK);
    // Members join with membership 1 while the group is Disabled; this step raises them to 2.
    AxoGroupSetStandby(G());
    KernelBench::Messages();
  }
  // Queues a line to (x, y) with the given path limits.
  AXO_Result Line(double x, double y, double v, double acc = 100.0, double jerk = 1000.0) {
    // Coordinates after the second are zero, so in a group of three or more the further members
    // get target 0.
    const double target[AXO_ENV_GROUP_MAX_AXES] = {x, y};
    return Line(target, v, acc, jerk);
  }
  // Queues a line to target, one coordinate per member (at most three).
  AXO_Result Line(const double* target, double v, double acc = 100.0, double jerk = 1000.0) {
    // Fields not set below stay zero, among them the transition mode: these lines are queued
    // without blending.
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.velocityLimit = v;
    cfg.accelerationLimit = acc;
    cfg.jerkLimit = jerk;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    // Held by pointer so that a requester keeps its address when the vector grows; the group has
    // been given its Bufferable and gets the same one again at release.
    requesters_.push_back(std::make_unique<TestRequester>(bench_.Env()));
    return AxoGroupAppendCommand(G(), requesters_.back()->Bufferable(), AXO_BUFFER_MODE_BUFFERED,
                                 AXO_FB_POLICY_NORMAL, &cfg);
  }

  // Members are destroyed in reverse order: requesters, then the group, then the bench whose
  // environment both were made in.
  AxisBench bench_;
  OwnedGroup owned_;
  std::vector<std::unique_ptr<TestRequester>> requesters_;
};

// First in the program: the names count the groups made so far.
TEST(GroupConstruction, FirstGroupsAreNumberedFromZeroAndStartDisabled) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  OwnedGroup first, second;
  ASSERT_EQ(first.Make(), AXO_OK);
  ASSERT_EQ(second.Make(), AXO_OK);
  EXPECT_STREQ(first.Group()->name, "Group_0");
  EXPECT_STREQ(second.Group()->name, "Group_1");
  EXPECT_STREQ(first.Group()->commandBuffer->name, "cb_Group_0");
  const AxoAxesGroup* g = first.Group();
  EXPECT_EQ(g->kind, AXO_GROUP_KIND);
  EXPECT_EQ(g->state, AXO_GROUP_STATE_DISABLED);
  EXPECT_EQ(g->maxAxes, AXO_EnvGetGroupMaxAxesCount(bench.Env()));
  EXPECT_EQ(g->cycleTimeS, AXO_EnvGetCycleTimeS(bench.Env()));
  EXPECT_EQ(g->commandBuffer->owner, g);
  // The existing groups are counted per environment, while the number in the name runs on over the
  // whole program; hence this count is 2 in any order of tests, but the names above are not.
  EXPECT_EQ(AxoEnvGroupsExistCount(bench.Env()), 2);
  EXPECT_EQ(AxoAxesGroupSize(g), 0u);
  EXPECT_EQ(AxoAxesGroupSize(nullptr), 0u);
}

TEST(GroupConstruction, AFullEnvironmentRefusesTheNextGroupWith283) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  std::vector<std::unique_ptr<OwnedGroup>> groups;
  for (std::uint32_t i = 0; i < AXO_ENV_GROUPS_CAPACITY; ++i) {
    groups.push_back(std::make_unique<OwnedGroup>());
    ASSERT_EQ(groups.back()->Make(), AXO_OK) << i;
  }
  OwnedGroup extra;
  EXPECT_EQ(extra.Make(), AXO_E_ENV_REFUSED);
  // The refused attempt must not be counted: the number stays at the capacity here and falls to
  // exactly 0 once the accepted groups are gone.
  EXPECT_EQ(AxoEnvGroupsExistCount(bench.Env()), static_cast<std::int32_t>(AXO_ENV_GROUPS_CAPACITY));
  groups.clear();
  EXPECT_EQ(AxoEnvGroupsExistCount(bench.Env()), 0);
}

TEST_F(GroupTest, AddAndRemoveCheckTheSlotAndTheAxis) {
  // Slots run from 0 to maxAxes - 1, so max itself is the first slot that must be refused.
  const std::uint32_t max = G()->maxAxes;
  ASSERT_EQ(AxoAxesGroupAddAxis(G(), A(0), 0), AXO_OK);
  struct Case {
    const char* text;
    bool add;
    std::uint32_t axis, slot;
    AXO_Result result;
  };
  // Each row breaks one rule only. Axis 1 is free, so its refusals come from the slot; slot 1 is
  // free, so the refusal of axis 0 comes from its membership.
  const Case cases[] = {
      {"add into slot maxAxes", true, 1, max, AXO_E_GROUP_SLOT},
      {"add into an occupied slot", true, 1, 0, AXO_E_GROUP_SLOT},
      {"add the same axis into a second slot", true, 0, 1, AXO_E_AXIS_IN_GROUP},
      {"remove an empty slot", false, 0, 3, AXO_E_GROUP_SLOT},
      {"remove slot maxAxes", false, 0, max, AXO_E_GROUP_SLOT},
  };
  for (const Case& c : cases) {
    const AXO_Result r = c.add ? AxoAxesGroupAddAxis(G(), A(c.axis), c.slot) : AxoAxesGroupRemoveAxis(G(), c.slot);
    EXPECT_EQ(r, c.result) << c.text;
  }
  // None of the refused calls may have changed the group: only axis 0 is in it.
  EXPECT_EQ(AxoAxesGroupSize(G()), 1u);
  EXPECT_EQ(AxoAxesGroupAddAxis(nullptr, A(1), 1), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoAxesGroupAddAxis(G(), nullptr, 1), AXO_E_NULL_ARGUMENT);
}

TEST_F(GroupTest, MembershipFollowsTheGroupStateAndMessagesNameTheAxis) {
  // The add message passes at 0x60000000, its own level, and is held back at 0x50000000 further
  // down. The call names no bench or group, so the level is not tied to this fixture.
  QelMessageBufferSetup(0x60000000u, 0x0FFFFF00u);
  ASSERT_EQ(AxoAxesGroupAddAxis(G(), A(0), 2), AXO_OK);
  EXPECT_EQ(A(0)->groupMembership, 1u) << "a Disabled group";
  auto added = Of(kMsgAdded);
  ASSERT_EQ(added.size(), 1u);
  // Four bytes of slot number, then a name field of 64 bytes. The remove message has the name
  // field alone.
  ASSERT_EQ(added[0].length, 68u);
  std::uint32_t slot = 0;
  // Copied rather than read through a cast, since the payload is a plain byte array with no
  // promise of alignment for a 32-bit value.
  std::memcpy(&slot, added[0].payload, 4);
  EXPECT_EQ(slot, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(added[0].payload + 4), A(0)->name);
  EXPECT_EQ(SourceName(added[0]), G()->name);

  // Below the add message's severity nothing is assembled; remove always posts.
  QelMessageBufferSetup(0x50000000u, 0x0FFFFF00u);
  AxoGroupSetStandby(G());
  ASSERT_EQ(AxoAxesGroupAddAxis(G(), A(1), 1), AXO_OK);
  // Axis 1 gets 2 at once, because membership is set from the group's state at the time of
  // joining; no later state change is needed.
  EXPECT_EQ(A(1)->groupMembership, 2u) << "a Standby group";
  ASSERT_EQ(AxoAxesGroupRemoveAxis(G(), 2), AXO_OK);
  QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
  EXPECT_TRUE(Of(kMsgAdded).empty());
  // 0 means no group at all, unlike the 1 of a member in a Disabled group.
  EXPECT_EQ(A(0)->groupMembership, 0u);
  EXPECT_EQ(AxoAxesGroupSize(G()), 1u);
}

TEST_F(GroupTest, RemovingAReleasedMemberNamesItsSlotAndTouchesNothing) {
  Fill(3);
  // The axis goes away through the registry while slot 2 still refers to it. From here on the test
  // speaks of the slot only and no longer uses A(2).
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(2)), AXO_OK);
  bench_.Forget(2);
  EXPECT_TRUE(G()->ContainsReleasedAxis());
  EXPECT_EQ(G()->members[2].valid, 0);
  // The size counts occupied slots, not living axes: 3 although members[2].valid is 0. The slot
  // becomes free only through the remove below.
  EXPECT_EQ(AxoAxesGroupSize(G()), 3u) << "a released member keeps its slot";
  KernelBench::Messages();
  // The freed axis is not read: ASan would see it.
  ASSERT_EQ(AxoAxesGroupRemoveAxis(G(), 2), AXO_OK);
  const auto removed = Of(kMsgRemoved);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].length, 64u);
  // The axis' name can no longer be read, so the text is built from the slot number instead; the
  // next removal, of a living axis, carries the real name.
  EXPECT_STREQ(reinterpret_cast<const char*>(removed[0].payload), "Some axis with axis id in group = 2");
  EXPECT_FALSE(G()->ContainsReleasedAxis());
  ASSERT_EQ(AxoAxesGroupRemoveAxis(G(), 0), AXO_OK);
  const auto named = Of(kMsgRemoved);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(named[0].payload), A(0)->name);
}

TEST_F(GroupTest, StatesCarryTheMembersAlongAndPostEveryChange) {
  // Added while the group is Disabled, so they start with membership 1 and the first row has
  // something to change.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(G(), A(i), i), AXO_OK);
  struct Case {
    const char* text;
    void (*set)(AxoAxesGroup*);
    std::uint32_t group, axis, membership;
  };
  // The order of the rows matters: each one starts from the state the row before has left, and the
  // expected from value follows in previous. The last row brings the axes from SynchronizedMotion
  // back to StandStill.
  const Case cases[] = {
      {"standby", AxoGroupSetStandby, AXO_GROUP_STATE_STANDBY, AXO_AXIS_STATE_STAND_STILL, 2},
      {"moving", AxoGroupSetMoving, AXO_GROUP_STATE_MOVING, AXO_AXIS_STATE_SYNCHRONIZED_MOTION, 2},
      {"stopping", AxoGroupSetStopping, AXO_GROUP_STATE_STOPPING, AXO_AXIS_STATE_SYNCHRONIZED_MOTION, 2},
      {"homing", AxoGroupSetHoming, AXO_GROUP_STATE_HOMING, AXO_AXIS_STATE_SYNCHRONIZED_MOTION, 2},
      {"disabled", AxoGroupSetDisabled, AXO_GROUP_STATE_DISABLED, AXO_AXIS_STATE_STAND_STILL, 1},
  };
  std::uint32_t previous = AXO_GROUP_STATE_DISABLED;
  for (const Case& c : cases) {
    // A leftover code, planted to show that a change into any of these states clears it.
    G()->errorId = 99;
    KernelBench::Messages();
    c.set(G());
    EXPECT_EQ(G()->state, c.group) << c.text;
    EXPECT_EQ(G()->errorId, 0u) << c.text;
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(A(i)->state, c.axis) << c.text << " axis " << i;
      EXPECT_EQ(A(i)->groupMembership, c.membership) << c.text << " axis " << i;
    }
    const auto changes = Of(kMsgStateChange);
    ASSERT_EQ(changes.size(), 1u) << c.text;
    const auto change = DecodeStateChange(changes[0]);
    ASSERT_TRUE(change.has_value()) << c.text;
    EXPECT_EQ(change->from, previous) << c.text;
    EXPECT_EQ(change->to, c.group) << c.text;
    previous = c.group;
    // Setting the state it already has must post nothing; otherwise a caller that sets it each
    // cycle would fill the buffer.
    c.set(G());
    EXPECT_TRUE(Of(kMsgStateChange).empty()) << c.text << ": unchanged state";
  }
}

TEST_F(GroupTest, ErrorStopKeepsTheFirstCodeAndLeavesTheMembers) {
  Fill(2);
  AxoGroupSetMoving(G());
  KernelBench::Messages();
  AxoGroupSetErrorstop(G(), 4711);
  // The second call must leave both the code and the messages alone: 4711 stays, and exactly two
  // messages are found below, the error first and the state change after it.
  AxoGroupSetErrorstop(G(), 815);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  EXPECT_EQ(G()->errorId, 4711u);
  EXPECT_EQ(A(0)->state, AXO_AXIS_STATE_SYNCHRONIZED_MOTION);
  const auto messages = KernelBench::Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].code, kMsgErrorStop);
  // A message that cannot be decoded yields 0, which differs from 4711 and fails the check instead
  // of reading an empty optional.
  EXPECT_EQ(DecodeCode(messages[0]).value_or(0), 4711u);
  EXPECT_EQ(messages[1].code, kMsgStateChange);
  const auto change = DecodeStateChange(messages[1]);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->from, AXO_GROUP_STATE_MOVING);
  EXPECT_EQ(change->to, AXO_GROUP_STATE_ERROR_STOP);
  // Only a reset leaves ErrorStop: the last command finishing does not.
  AxoAxesGroupOnLastActiveFinish(G());
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  EXPECT_EQ(G()->errorId, 4711u);
  // The setter itself does take the group out of ErrorStop. What holds the state in the lines
  // above is the check in the finish callback, so a caller of AxoGroupSetMoving has to look at the
  // state first.
  AxoGroupSetMoving(G());
  AxoAxesGroupOnLastActiveFinish(G());
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_STANDBY);
  // Nor Disabled: only an enable leaves it.
  AxoGroupSetDisabled(G());
  AxoAxesGroupOnLastActiveFinish(G());
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_DISABLED);
}

TEST_F(GroupTest, BeginStopsTheGroupForAReleasedOrFailedMember) {
  Fill(3);
  // The failures are made against the slot order, slot 2 first with 111, then slot 1 with 222.
  // That 222 is reported shows that the slot decides, not the time of the failure.
  AxoAxisSetErrorStop(A(2), 111);
  AxoAxisSetErrorStop(A(1), 222);
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  EXPECT_EQ(G()->errorId, 222u) << "the first member in slot order";

  // Leaves the group's ErrorStop, but members 1 and 2 stay failed; together with the released axis
  // in slot 0 there are three reasons to stop, and a Disabled group must ignore them all.
  AxoGroupSetDisabled(G());
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(0)), AXO_OK);
  bench_.Forget(0);
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_DISABLED) << "a Disabled group is not checked";
  AxoGroupSetStandby(G());
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  // Slot 0 holds the released axis and comes before the failed members in slots 1 and 2, so its
  // code is the one reported.
  EXPECT_EQ(G()->errorId, AXO_E_MEMBER_RELEASED);
}

TEST_F(GroupTest, MembershipIsAnsweredByHandle) {
  std::uint32_t handle = 0;
  // The fixture's group is not in the registry by itself; it needs a handle before it can be asked
  // for by one.
  ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), G(), G()->name, &handle), 0u);
  Fill(2);
  struct Case {
    const char* text;
    std::uint32_t group, axis;
    std::uint8_t in;
  };
  // A handle of the wrong kind is answered with 0 as well: the registry holds axes and groups side
  // by side, so an axis' handle in the group's place must not be read as a group.
  const Case cases[] = {
      {"a member", handle, bench_.Handle(1), 1},
      {"not a member", handle, bench_.Handle(3), 0},
      {"an unknown group", handle + 1000, bench_.Handle(1), 0},
      {"an axis handle for the group", bench_.Handle(2), bench_.Handle(1), 0},
      {"an unknown axis", handle, 0xFFFF, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AXO_IsAxisInAxesGroup(bench_.Registry(), c.group, c.axis), c.in) << c.text;
  const std::uint32_t released = bench_.Handle(0);
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), released), AXO_OK);
  bench_.Forget(0);
  // The group still keeps slot 0 for this axis, yet the answer is 0, because the handle no longer
  // leads to an axis.
  EXPECT_EQ(AXO_IsAxisInAxesGroup(bench_.Registry(), handle, released), 0) << "a released member";
  // Taken out before TearDown releases the group, so that the registry is not left with a
  // reference to a freed object.
  ASSERT_EQ(QelRefRegistryDetachObject(bench_.Registry(), handle), 0u);
}

// ---- The buffer's callbacks, called as the buffer calls them ----

TEST_F(GroupTest, WithoutATransformTheFirstThreeSlotsAreTheCoordinates) {
  Fill(4);
  // A value that no put below contains, so any write to slot 3 shows.
  A(3)->setPosition = 7;
  Put(G(), At(1, 2, 3));
  EXPECT_EQ(A(0)->setPosition, 1);
  EXPECT_EQ(A(1)->setPosition, 2);
  EXPECT_EQ(A(2)->setPosition, 3);
  // Slot 3 holds still, cycle after cycle (it was handed joints of two
  // cycles ago).
  for (int k = 0; k < 3; ++k) {
    // Get, then put, in the order of a cycle. One round would not reveal joints that are two
    // cycles old, hence three.
    AXO_StateOfMotion3d in{};
    AxoGetStateFromGroup(G(), &in);
    Put(G(), At(4.0 + k, 5.0 + k, 6.0 + k));
    EXPECT_EQ(A(3)->setPosition, 7) << k;
    EXPECT_EQ(A(0)->setPosition, 4.0 + k) << k;
  }
  AXO_StateOfMotion3d in{};
  // Overwritten by the get: z comes back as 8, from the last put with k = 2 (6 + 2), and x as 6 (4
  // + 2).
  in.position.z = -1;
  AxoGetStateFromGroup(G(), &in);
  EXPECT_EQ(in.position.x, 6);
  EXPECT_EQ(in.position.z, 8);

  // Two slots: the third coordinate reaches nobody and adds no length.
  G()->maxAxes = 2;
  in = {};
  in.position.z = -1;
  AxoGetStateFromGroup(G(), &in);
  EXPECT_EQ(in.position.z, -1) << "coordinates beyond the slots are left";
  const double before = G()->traveledLength;
  // From (6, 7) to (9, 11) the step is 3 and 4, so 5 is added. The jump in z from 8 to 100 would
  // add 92 more to the root if it were counted, and axis 2 must stay at 8.
  Put(G(), At(9, 11, 100));
  EXPECT_EQ(A(2)->setPosition, 8);
  EXPECT_NEAR(G()->traveledLength - before, 5.0, 1e-12);
}

TEST_F(GroupTest, TraveledLengthAddsTheJointStepNorm) {
  Fill(2);
  G()->traveledLength = 0;
  AXO_StateOfMotion3d in{};
  // The get takes up where the members stand; the length of the following put is measured from
  // there. From (0, 0) to (3, 4) that is the root of 9 + 16, so 5.
  AxoGetStateFromGroup(G(), &in);
  Put(G(), At(3, 4, 0));
  EXPECT_NEAR(G()->traveledLength, 5.0, 1e-12);
}

TEST_F(GroupTest, TheIdentityTransformMovesThreeMembers) {
  Fill(3);
  BenchTransform identity;
  G()->kinTransform = identity.Table();
  AXO_StateOfMotion3d s{};
  // Nine different values, so that a swapped coordinate or derivative cannot go unnoticed.
  s.position = {1, 2, 3};
  s.velocity = {4, 5, 6};
  s.acceleration = {7, 8, 9};
  AxoSetStateToGroup(G(), &s);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(A(i)->setPosition, 1.0 + i) << i;
    EXPECT_EQ(A(i)->setVelocity, 4.0 + i) << i;
    EXPECT_EQ(A(i)->setAcceleration, 7.0 + i) << i;
  }
  AXO_StateOfMotion3d back{};
  AxoGetStateFromGroup(G(), &back);
  // Compares all bytes of the state: the round trip must be exact, and whatever was zero in s must
  // come back as zero.
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_STANDBY);
}

TEST_F(GroupTest, AFailedForwardTransformIsErrorStop326) {
  Fill(2);
  BenchTransform t;
  t.forward = BenchTransform::Inject::kFail;
  G()->kinTransform = t.Table();
  // Filled with values beforehand, so that a failed get which writes into the state would show.
  AXO_StateOfMotion3d s = At(5, 6, 7);
  AxoGetStateFromGroup(G(), &s);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  EXPECT_EQ(G()->errorId, AXO_E_FORWARD_TRANSFORM);
  EXPECT_EQ(s.position.x, 5) << "the state as the transform left it";
}

// Mended: the joints a failed inverse wrote were still handed to the axes.
TEST_F(GroupTest, AFailedInverseTransformLeavesEveryMemberWhereItWas) {
  Fill(3);
  BenchTransform t;
  G()->kinTransform = t.Table();
  AXO_StateOfMotion3d s{};
  s.position = {1, 2, 3};
  s.velocity = {0.5, 0.5, 0.5};
  // A good put first: it gives the group valid joints and a travelled length that the failed one
  // must not touch.
  AxoSetStateToGroup(G(), &s);
  const double length = G()->traveledLength;
  // Switched after the table was handed over; the group goes through the same transform object, so
  // its next put fails.
  t.inverse = BenchTransform::Inject::kFail;
  Put(G(), At(10, 20, 30));
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  EXPECT_EQ(G()->errorId, AXO_E_INVERSE_TRANSFORM);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(A(i)->setPosition, 1.0 + i) << i;
    EXPECT_EQ(A(i)->setVelocity, 0.5) << i;
    // These joints are what the next step would be measured from. Had the failed ones become
    // current, the positions would be right here and the following differences wrong.
    EXPECT_EQ(G()->jointsCurrent[i].position, 1.0 + i) << i << ": the last joints stay current";
  }
  EXPECT_EQ(G()->traveledLength, length);
}

TEST_F(GroupTest, PositionsOnlyAreDifferentiatedOverTheCycleTime) {
  Fill(2);
  BenchTransform t;
  t.inverse = BenchTransform::Inject::kPositionsOnly;
  G()->kinTransform = t.Table();
  // The expected numbers below hold for a cycle of 0.001 s only; the last line of the test checks
  // that.
  const double T = G()->cycleTimeS;
  // Positions 0 -> 0.001 -> 0.003 -> 0.006 on x: velocities 1, 2, 3 per
  // second, accelerations 1000, 1000, 1000.
  const double x[] = {0.001, 0.003, 0.006};
  const double v[] = {1, 2, 3};
  const double a[] = {1000, 1000, 1000};
  for (int k = 0; k < 3; ++k) {
    // Needed in each round: the get comes before the put as in a cycle, so that every difference
    // spans exactly one step.
    AXO_StateOfMotion3d in{};
    AxoGetStateFromGroup(G(), &in);
    // y mirrors x, so the second member must show the same values with the opposite sign.
    AXO_StateOfMotion3d s = At(x[k], -x[k], 0);
    s.velocity = {99, 99, 99};  // not to be used
    AxoSetStateToGroup(G(), &s);
    // For k = 1: (0.003 - 0.001) / 0.001 = 2, and from 1 to 2 within 0.001 s is an acceleration of
    // 1000. Rounding is divided by the cycle time once for the velocity and twice for the
    // acceleration, hence the wider tolerance there.
    EXPECT_NEAR(A(0)->setVelocity, v[k], 1e-9) << k;
    EXPECT_NEAR(A(0)->setAcceleration, a[k], 1e-6) << k;
    EXPECT_NEAR(A(1)->setVelocity, -v[k], 1e-9) << k;
    EXPECT_NEAR(A(1)->setAcceleration, -a[k], 1e-6) << k;
  }
  EXPECT_EQ(T, 0.001);
}

// ---- Group moves on the cycle ----

TEST_F(GroupTest, ALinearMoveKeepsThePathSpeedAndEveryMemberWithinItsLimits) {
  Fill(2);
  // A path of length 50 along (3, 4, 5): at path speed 10 the members run at 6 and 8.
  ASSERT_EQ(Line(30, 40, 10), AXO_OK);
  AxoGroupSetMoving(G());
  std::vector<AXO_StateOfMotion3d> member[2];
  double speed = 0;
  // The upper bound ends the loop if the move never finishes; the state check below then fails
  // instead of the test hanging.
  for (int k = 0; k < 20000 && G()->state == AXO_GROUP_STATE_MOVING; ++k) {
    ASSERT_EQ(bench_.Step(1), 0u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      AXO_StateOfMotion3d s{};
      // Each member is recorded as a motion of its own along x, so that the verifier for path
      // states can be used for a single axis.
      s.position.x = A(i)->setPosition;
      s.velocity.x = A(i)->setVelocity;
      s.acceleration.x = A(i)->setAcceleration;
      member[i].push_back(s);
    }
    speed = std::max(speed, std::hypot(A(0)->setVelocity, A(1)->setVelocity));
  }
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_STANDBY) << "the last command finished";
  EXPECT_NEAR(A(0)->setPosition, 30, 1e-6);
  EXPECT_NEAR(A(1)->setPosition, 40, 1e-6);
  EXPECT_LE(speed, 10 * (1 + 1e-6));
  EXPECT_NEAR(G()->traveledLength, 50, 1e-3);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(A(i)->state, AXO_AXIS_STATE_STAND_STILL) << i;
    const AxoConstraints limits{A(i)->maxVelocity, A(i)->maxAcceleration, A(i)->maxJerk};
    // The verifier returns a text; an empty one means that no violation was found. The empty
    // braces are the start, at rest in zero.
    EXPECT_EQ(transition_test::Verify({}, member[i], limits), "") << "member " << i;
  }
}

TEST_F(GroupTest, ThePlanarArmDrawsAStraightLine) {
  Fill(2);
  BenchTransform arm(BenchTransform::Kind::kPlanarArm, 1.0, 1.0);
  // Start with the tool at (1.2, 0.2), elbow up.
  const double x0 = 1.2, y0 = 0.2, x1 = 0.4, y1 = 1.2;
  {
    // With both links of length 1, x² + y² = 2 + 2 cos(q2). For (1.2, 0.2) that is 1.48, so c2 =
    // -0.26; acos returns the positive angle, which picks the elbow.
    const double c2 = (x0 * x0 + y0 * y0 - 2.0) / 2.0;
    const double q2 = std::acos(c2);
    const double q1 = std::atan2(y0, x0) - std::atan2(std::sin(q2), 1 + std::cos(q2));
    // Set-point and commanded position are placed together so that they agree, and before the line
    // is queued, which starts from here.
    A(0)->setPosition = A(0)->commandedPosition = q1;
    A(1)->setPosition = A(1)->commandedPosition = q2;
  }
  G()->kinTransform = arm.Table();
  // With the transform in place the target is a tool position, not a pair of joint angles.
  ASSERT_EQ(Line(x1, y1, 1.0, 10, 100), AXO_OK);
  AxoGroupSetMoving(G());
  double off = 0;
  const double len = std::hypot(x1 - x0, y1 - y0);
  std::uint32_t cycles = 0;
  for (; cycles < 20000 && G()->state == AXO_GROUP_STATE_MOVING; ++cycles) {
    ASSERT_EQ(bench_.Step(1), 0u);
    double x = 0, y = 0;
    arm.Tool(A(0)->setPosition, A(1)->setPosition, &x, &y);
    // The cross product of start-to-tool and start-to-goal, divided by the line's length, is the
    // tool's distance from the line. The tool is computed from the members' set-points, so an
    // error in the inverse on the way to the axes would show.
    off = std::max(off, std::fabs((x - x0) * (y1 - y0) - (y - y0) * (x1 - x0)) / len);
  }
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_STANDBY) << G()->errorId;
  double x = 0, y = 0;
  arm.Tool(A(0)->setPosition, A(1)->setPosition, &x, &y);
  EXPECT_NEAR(x, x1, 1e-6);
  EXPECT_NEAR(y, y1, 1e-6);
  EXPECT_LT(off, 1e-6);
  // Guards the check above: a move that ended after a few cycles would have hardly any points to
  // be off the line.
  EXPECT_GT(cycles, 100u);
}

// The group's command goes away mid-line with nothing behind it (its block
// released it): the members' own buffers are empty, and nothing writes their
// set-points any more. In that cycle each moving member (fast, or too slow
// for the set-point check to notice) goes into ErrorStop 269 and brakes
// within its limits to a set-point exactly at rest; a standing member keeps
// its state; the group leaves Moving for ErrorStop 269. A command released
// while it holds its goal at rest leaves the group in Standby.
TEST_F(GroupTest, AGroupLeftWithoutItsCommandComesToRest) {
  constexpr std::uint32_t kStop = AXO_AXIS_STATE_ERROR_STOP;
  constexpr std::uint32_t kSynchronized = AXO_AXIS_STATE_SYNCHRONIZED_MOTION;
  constexpr std::uint32_t kStill = AXO_AXIS_STATE_STAND_STILL;
  struct Case {
    const char* text;
    double y;               // of the line to (30, y)
    bool holdAtGoal;
    std::uint32_t cutAt;    // cycle of the release
    std::uint32_t member1;  // its state after the release
    std::uint32_t group;
  };
  // At the path's limits the ramp to 10 takes 10/100 + 100/1000 = 0.2 s, 200 cycles, so cycle 500
  // lies in mid-line. The full 50 takes about 5200, so at 8000 the goal has been reached and is
  // held. The slow member runs at about 10 * 0.03 / 30 = 0.01.
  const Case cases[] = {
      {"both members fast", 40, false, 500, kStop, AXO_GROUP_STATE_ERROR_STOP},
      {"member 1 slow", 0.03, false, 500, kStop, AXO_GROUP_STATE_ERROR_STOP},
      {"member 1 standing", 0, false, 500, kSynchronized, AXO_GROUP_STATE_ERROR_STOP},
      {"goal held at rest", 40, true, 8000, kStill, AXO_GROUP_STATE_STANDBY},
  };
  for (const Case& c : cases) {
    // The order counts: commands leave the group, then the group goes, then the requesters, and
    // last the bench whose environment they were made in.
    TearDown();  // a fresh bench: members may be in ErrorStop
    requesters_.clear();
    bench_.Stop();
    SetUp();
    Fill(2);
    ASSERT_EQ(Line(30, c.y, 10), AXO_OK);
    // Set before the first cycle. The command then stays active at its goal, which keeps the group
    // in Moving until the release at cycle 8000.
    requesters_.back()->holdAtGoal = c.holdAtGoal;
    AxoGroupSetMoving(G());
    // Started before the release, so that the verified record runs from the cruise through the cut
    // into the braking without a gap.
    CycleRecorder recorder(bench_);
    ASSERT_TRUE(recorder.Run(c.cutAt)) << c.text;
    ASSERT_EQ(G()->state, AXO_GROUP_STATE_MOVING) << c.text;
    AxoGroupReleaseCommandId(G(), requesters_.back()->Bufferable());
    ASSERT_TRUE(recorder.Run(1)) << c.text;
    EXPECT_EQ(G()->state, c.group) << c.text;
    // Member 0 moves in the three mid-line cases, so it brakes even where member 1 stands; only
    // the held goal leaves it in StandStill.
    EXPECT_EQ(A(0)->state, c.member1 == kStill ? kStill : kStop) << c.text;
    EXPECT_EQ(A(1)->state, c.member1) << c.text;
    if (c.group == AXO_GROUP_STATE_ERROR_STOP) {
      EXPECT_EQ(G()->errorId, AXO_E_COMMAND_NOT_ACTIVE) << c.text;
    }
    if (c.member1 == kStop) {
      EXPECT_EQ(A(1)->errorId, AXO_E_COMMAND_NOT_ACTIVE) << c.text;
    }
    ASSERT_TRUE(recorder.Run(500)) << c.text;
    EXPECT_EQ(G()->state, c.group) << c.text;
    for (std::uint32_t i = 0; i < 2; ++i) {
      // Exactly zero, not nearly: a small rest would keep the set-point creeping.
      EXPECT_EQ(A(i)->setVelocity, 0.0) << c.text << ": member " << i;
      EXPECT_EQ(A(i)->setAcceleration, 0.0) << c.text << ": member " << i;
      EXPECT_EQ(VerifyAxis(recorder.Samples(i), {A(i)->maxVelocity, A(i)->maxAcceleration, A(i)->maxJerk},
                                 A(i)->cycleTimeS, 0.0),
                "")
          << c.text << ": member " << i;
    }
    AxoGroupSetDisabled(G());
  }
}

// The group is dissolved while its members cruise, the way the delete
// block does it (the handle leaves the registry, then the group is taken
// apart): nothing writes the members' set-points any more. Each moving
// member goes into ErrorStop 269 and brakes within its limits to a set-point
// at rest, as for a lost command; none keeps a frozen set-point velocity,
// and none leaves ErrorStop without a Reset, neither through the group's
// Disabled on the way out nor later. A member that stands stays usable.
TEST_F(GroupTest, DissolvingAMovingGroupBrakesItsMovingMembersToRest) {
  constexpr std::uint32_t kStop = AXO_AXIS_STATE_ERROR_STOP;
  constexpr std::uint32_t kStill = AXO_AXIS_STATE_STAND_STILL;
  struct Case {
    const char* text;
    std::uint32_t members;
    double target[3];        // far: the line cruises at 10 when dissolved
    std::uint32_t after[3];  // each member's state after the release
  };
  const Case cases[] = {
      {"two members", 2, {3000, 4000, 0}, {kStop, kStop, 0}},
      {"three members", 3, {3000, 4000, 1200}, {kStop, kStop, kStop}},
      {"three, the second standing", 3, {3000, 0, 4000}, {kStop, kStill, kStop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();  // a fresh bench: members may be in ErrorStop
    requesters_.clear();
    bench_.Stop();
    SetUp();
    Fill(c.members);
    ASSERT_EQ(Line(c.target, 10), AXO_OK);
    AxoGroupSetMoving(G());
    CycleRecorder recorder(bench_);
    ASSERT_TRUE(recorder.Run(1000));
    double speed = 0;
    // Adds the members one by one to the norm: hypot(hypot(0, 6), 8) = 10 for the first case.
    for (std::uint32_t i = 0; i < c.members; ++i) speed = std::hypot(speed, A(i)->setVelocity);
    ASSERT_NEAR(speed, 10, 1e-9) << "cruising";
    // No acceleration left, so the group is released out of a steady cruise and not out of the
    // ramp.
    ASSERT_EQ(A(0)->setAcceleration, 0.0);

    std::uint32_t handle = 0;
    ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), G(), G()->name, &handle), 0);
    ASSERT_EQ(QelRefRegistryDetachObject(bench_.Registry(), handle), 0);
    // The command is still running and its requester still alive; the group is taken apart around
    // it.
    owned_.Release();
    for (std::uint32_t i = 0; i < c.members; ++i) {
      EXPECT_EQ(A(i)->state, c.after[i]) << "member " << i;
      // The group passes through Disabled on its way out, which leaves 1, not 0. Such an axis can
      // still be added to the new group below.
      EXPECT_EQ(A(i)->groupMembership, 1u) << "member " << i;
      if (c.after[i] == kStop) {
        EXPECT_EQ(A(i)->errorId, AXO_E_COMMAND_NOT_ACTIVE) << "member " << i;
      }
    }
    ASSERT_TRUE(recorder.Run(2000));
    for (std::uint32_t i = 0; i < c.members; ++i) {
      EXPECT_EQ(A(i)->state, c.after[i]) << "member " << i << ": no way out of ErrorStop but a Reset";
      EXPECT_EQ(A(i)->setVelocity, 0.0) << "member " << i;
      EXPECT_EQ(A(i)->setAcceleration, 0.0) << "member " << i;
      EXPECT_EQ(VerifyAxis(recorder.Samples(i), {A(i)->maxVelocity, A(i)->maxAcceleration, A(i)->maxJerk},
                           A(i)->cycleTimeS, 0.0),
                "")
          << "member " << i;
    }
    // A new group takes the members along through its states: those in
    // ErrorStop stay there, the others follow.
    ASSERT_EQ(owned_.Make(), AXO_OK);
    for (std::uint32_t i = 0; i < c.members; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(G(), A(i), i), AXO_OK);
    AxoGroupSetStandby(G());
    AxoGroupSetMoving(G());
    for (std::uint32_t i = 0; i < c.members; ++i) {
      EXPECT_EQ(A(i)->state, c.after[i] == kStop ? kStop : AXO_AXIS_STATE_SYNCHRONIZED_MOTION) << "member " << i;
    }
    AxoGroupSetDisabled(G());
    for (std::uint32_t i = 0; i < c.members; ++i) EXPECT_EQ(A(i)->state, c.after[i]) << "member " << i;
    // These commands belonged to the group that is gone. Left in the list, TearDown would hand
    // them to the new one.
    requesters_.clear();
  }
}

TEST_F(GroupTest, DestroyingAGroupWhileItsCommandRunsFreesEverything) {
  Fill(2);
  ASSERT_EQ(Line(30, 40, 10), AXO_OK);
  AxoGroupSetMoving(G());
  ASSERT_EQ(bench_.Step(50), 0u);
  // Makes sure the member is moving; a standing one would not go into ErrorStop at the release and
  // the check below would mean nothing.
  ASSERT_NE(A(0)->setVelocity, 0.0);
  owned_.Release();
  EXPECT_EQ(AxoEnvGroupsExistCount(bench_.Env()), 0);
  EXPECT_EQ(A(0)->groupMembership, 1u) << "disabled on the way out";
  EXPECT_EQ(A(0)->state, AXO_AXIS_STATE_ERROR_STOP) << "it was moving: it brakes";
  // Cycles after the release: anything that still referred to the group from the cycle would reach
  // freed memory here.
  ASSERT_EQ(bench_.Step(5), 0u);
  // The group no longer exists, so the loop in TearDown must find no requesters to release from
  // it.
  requesters_.clear();
}

}  // namespace
}  // namespace Qel::Axo::Test
