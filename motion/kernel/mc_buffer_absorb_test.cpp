// Command buffers between cycles: relative targets resolved from the
// commands before them, runs of commands on one line or arc merged into the
// last of the run, and the distances that decide a merge.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "transition_test_support.h"

namespace Qel::Axo::Test {
namespace {

// Checks what a command buffer does with queued moves by attaching commands, running one cycle and
// then reading the order and the slots. The fixture brings up a two-axis bench and its helpers act
// on axis 0, while the group test builds a second buffer over both axes. After that first cycle an
// absorbed command is gone from the order but can still be reached through its absorber's list,
// and the tests that let a merged run finish check that the absorbed commands report their goals
// too. The two geometry tests at the end call the distance and circle functions directly and need
// no bench.
constexpr double kT = 0.001;

class Absorption : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 2;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    // Power comes before the first attach, and the two cycles after it must pass without error, so
    // a test starts on a bench that already runs.
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  AxoCommandBuffer* B() { return A(0)->commandBuffer; }
  // Fixes the axis and the policy so that a test varies just the mode and the move. A config built
  // in the call, such as RelativeMove(10), lives until the end of the calling statement.
  AXO_Result Attach(TestRequester& r, AXO_BufferMode mode, const AxoCommandCfgPart1& cfg) {
    return AxoAxisAttachCommand(A(0), r.Bufferable(), mode, AXO_FB_POLICY_NORMAL, &cfg);
  }
  // ASSERT_EQ needs a void function and returns from this helper, not from the test that called
  // it.
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  // The slot indexes the order holds, in order (empty places skipped).
  std::vector<std::int32_t> Queued(const AxoCommandBuffer* b) {
    // Places within orderCount may be empty, so orderCount can exceed the number of queued
    // commands; comparing this list shows both who is left and in which order.
    std::vector<std::int32_t> slots;
    for (std::int32_t p = 0; p < b->orderCount; ++p) {
      if (b->order[p] != kAxoOrderEmpty) slots.push_back(b->order[p]);
    }
    return slots;
  }
  // The order holds signed slot indexes, so the id is cast to compare with them directly.
  std::int32_t Id(const TestRequester& r) { return static_cast<std::int32_t>(r.CommandId()); }
  // A command id is the index of its slot in axis 0's buffer. Call this only while the requester
  // holds an id, and not for commands attached to a group.
  AxoCommand* Slot(const TestRequester& r) { return B()->slots[r.CommandId()]; }
  AxisBench bench_;
};

// The target field carries a distance here, and the relative flag makes the buffer add it to the
// end of the command before.
AxoCommandCfgPart1 RelativeMove(double distance) {
  AxoCommandCfgPart1 cfg = MoveTo(distance);
  cfg.relative = 1;
  return cfg;
}

// From a start at 0 the three moves of 10 must end at 0 + 10, 10 + 10 and 20 + 10. The ends are
// read after one cycle, so they come from the predecessors' planned final states and not from
// where the axis is at that moment.
TEST_F(Absorption, RelativeCommandsResolveFromTheirPredecessorsFinalState) {
  TestRequester r[3] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env())};
  for (TestRequester& q : r) ASSERT_EQ(Attach(q, AXO_BUFFER_MODE_BUFFERED, RelativeMove(10)), AXO_OK);
  Step();
  const double expected[3] = {10, 20, 30};
  for (int i = 0; i < 3; ++i) {
    const AXO_StateOfMotion3d* final = AxoFbMovableGetFinalStateOfMotion(r[i].Bufferable()->movable);
    ASSERT_NE(final, nullptr) << i;
    EXPECT_DOUBLE_EQ(final->position.x, expected[i]) << i;
  }
  EXPECT_EQ(B()->orderCount, 3) << "Buffered moves are not merged";
  // The cap of 20,000 cycles ends the loop if the goal is never reported, so a stuck command fails
  // the next check instead of hanging the test. The other run loops use the same cap.
  for (int k = 0; k < 20000 && r[2].goalCall.load() == 0; ++k) Step();
  ASSERT_NE(r[2].goalCall.load(), 0u);
  EXPECT_NEAR(A(0)->setPosition, 30, 1e-9);
  for (TestRequester& q : r) AxoAxisDetachCommand(A(0), q.Bufferable());
}

// Each row queues an anchor move to +10, then a second and a third move, and says whether the
// third absorbs the second. The row also names the mode the merged movable must then carry.
TEST_F(Absorption, CollinearRunsMergeIntoTheirLastCommand) {
  struct Case {
    const char* text;
    AXO_BufferMode second;
    AXO_BufferMode third;
    double thirdVelocity;
    double thirdTarget;
    bool merged;
    AXO_BufferMode mergedMode;
  };
  // The third command's mode decides whether the pair may join, since Buffered there keeps the two
  // apart; Buffered on the second does not, as it concerns the joint with the anchor. A velocity
  // limit of 40 on the third is enough to prevent a merge although 20 and 30 lie on one line, and
  // so is a target of 15, which turns back behind 20.
  const Case cases[] = {
      {"none Buffered", AXO_BUFFER_MODE_BLENDING_LOW, AXO_BUFFER_MODE_BLENDING_NEXT, 50, 30, true,
       AXO_BUFFER_MODE_BLENDING_LOW},
      {"second Buffered: the merged movable takes its mode", AXO_BUFFER_MODE_BUFFERED,
       AXO_BUFFER_MODE_BLENDING_LOW, 50, 30, true, AXO_BUFFER_MODE_BUFFERED},
      {"third Buffered", AXO_BUFFER_MODE_BLENDING_LOW, AXO_BUFFER_MODE_BUFFERED, 50, 30, false, {}},
      {"different limits", AXO_BUFFER_MODE_BLENDING_LOW, AXO_BUFFER_MODE_BLENDING_LOW, 40, 30, false, {}},
      {"the middle target beyond the last", AXO_BUFFER_MODE_BLENDING_LOW, AXO_BUFFER_MODE_BLENDING_LOW, 50, 15,
       false, {}},
  };
  for (const Case& c : cases) {
    TestRequester r[3] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env())};
    // The axis stays where the row before left it, so targets are offsets from here: the first row
    // runs from 0 to 30, the second from 30 to 60.
    const double start = A(0)->setPosition;
    ASSERT_EQ(Attach(r[0], AXO_BUFFER_MODE_BUFFERED, MoveTo(start + 10)), AXO_OK) << c.text;
    ASSERT_EQ(Attach(r[1], c.second, MoveTo(start + 20)), AXO_OK) << c.text;
    ASSERT_EQ(Attach(r[2], c.third, MoveTo(start + c.thirdTarget, c.thirdVelocity)), AXO_OK) << c.text;
    Step();
    if (c.merged) {
      EXPECT_EQ(Queued(B()), (std::vector<std::int32_t>{Id(r[0]), Id(r[2])})) << c.text << ": the anchor stays";
      const AxoCommand* absorber = Slot(r[2]);
      // The absorbed commands are the half-open range from absorbedBegin to absorbedEnd in the
      // absorber's list, so the difference is their number.
      ASSERT_EQ(absorber->absorbedEnd - absorber->absorbedBegin, 1) << c.text;
      EXPECT_EQ(absorber->absorbed[absorber->absorbedBegin], Slot(r[1])) << c.text;
      const AxoFbMovableInterface* m = r[2].Bufferable()->movable;
      // The merged movable starts where the second command would have started, so it has to meet
      // the anchor in the second's mode. The slot keeps the third's mode, which is why the two
      // fields are checked apart.
      EXPECT_EQ(m->bufferMode, c.mergedMode) << c.text;
      EXPECT_EQ(m->base.ext.movementType, AXOM_MOVEMENT_LINEAR) << c.text;
      EXPECT_EQ(Slot(r[2])->bufferMode, c.third) << c.text << ": selection keeps the slot's own mode";
    } else {
      EXPECT_EQ(Queued(B()), (std::vector<std::int32_t>{Id(r[0]), Id(r[1]), Id(r[2])})) << c.text;
    }
    // Every command ends at its own target or is passed by the axis.
    for (int k = 0; k < 20000 && r[2].goalCall.load() == 0; ++k) Step();
    // This holds for merged and separate rows alike: being absorbed must not cost the second
    // command its goal report.
    EXPECT_NE(r[1].goalCall.load(), 0u) << c.text;
    EXPECT_NEAR(A(0)->setPosition, start + c.thirdTarget, 1e-9) << c.text;
    Step(2);
    for (TestRequester& q : r) AxoAxisDetachCommand(A(0), q.Bufferable());
  }
}

// The absorbed command reports its goal in the cycle the set-point passes
// its target, while the merged command runs on.
TEST_F(Absorption, AbsorbedCommandsFinishAsTheAxisPassesTheirTargets) {
  TestRequester r[4] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env()),
                        TestRequester(bench_.Env())};
  // The move to 1 is the anchor. The moves to 3, 6 and 10 follow on the same line with equal
  // limits, so the one to 10 takes in the other two.
  ASSERT_EQ(Attach(r[0], AXO_BUFFER_MODE_BUFFERED, MoveTo(1)), AXO_OK);
  const double targets[3] = {3, 6, 10};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Attach(r[i + 1], AXO_BUFFER_MODE_BLENDING_LOW, MoveTo(targets[i])), AXO_OK);
  Step();
  ASSERT_EQ(Queued(B()), (std::vector<std::int32_t>{Id(r[0]), Id(r[3])})) << "the last absorbs the two before it";
  EXPECT_EQ(Slot(r[3])->absorbedEnd - Slot(r[3])->absorbedBegin, 2);

  AxoAxisSetDiscreteMotion(A(0));
  std::vector<AXO_StateOfMotion3d> stream;
  // The state before the first recorded cycle is kept so that Verify can also judge the step into
  // the first sample. The axis values go into x, with y and z at zero.
  const AXO_StateOfMotion3d start{
      {A(0)->setPosition, 0, 0}, {A(0)->setVelocity, 0, 0}, {A(0)->setAcceleration, 0, 0}};
  double before = A(0)->setPosition;
  // -1 stands for not reported yet; it cannot be mistaken for a real position because this run
  // goes from 0 up to 10.
  double passedAt[2] = {-1, -1};
  for (int k = 0; k < 20000 && r[3].goalCall.load() == 0; ++k) {
    Step();
    stream.push_back({{A(0)->setPosition, 0, 0}, {A(0)->setVelocity, 0, 0}, {A(0)->setAcceleration, 0, 0}});
    for (int i = 0; i < 2; ++i) {
      // Taken once per command, in the first cycle after which its goal count is no longer zero.
      if (passedAt[i] < 0 && r[i + 1].goalCall.load() != 0) {
        passedAt[i] = A(0)->setPosition;
        // The set-point of the cycle before must still lie short of the target, so a report that
        // comes a cycle late fails here.
        EXPECT_LT(before, targets[i]) << i << ": not reported before the axis got there";
        EXPECT_EQ(r[i + 1].lastStep.status, AXO_FB_FINISHED) << i;
        EXPECT_EQ(r[3].goalCall.load(), 0u) << i << ": the merged command runs on";
      }
    }
    // Updated after the checks, so that within the loop it still holds the previous cycle's
    // position.
    before = A(0)->setPosition;
  }
  for (int i = 0; i < 2; ++i) {
    // The movable judges by the next position at the present velocity: the
    // set-point of that cycle lies at the target within one cycle's travel.
    EXPECT_NEAR(passedAt[i], targets[i], 50 * kT) << i;
  }
  EXPECT_NEAR(A(0)->setPosition, 10, 1e-9);
  EXPECT_EQ(transition_test::Verify(start, stream, {50, 500, 5000}), "");
  EXPECT_EQ(A(0)->errorId, AXO_OK);
  for (TestRequester& q : r) AxoAxisDetachCommand(A(0), q.Bufferable());
}

// Releasing a merged command aborts the commands it absorbed: they left the
// order, and nothing else would run or end them.
TEST_F(Absorption, ReleasingAnAbsorberAbortsWhatItAbsorbed) {
  TestRequester r[3] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env())};
  ASSERT_EQ(Attach(r[0], AXO_BUFFER_MODE_BUFFERED, MoveTo(10)), AXO_OK);
  ASSERT_EQ(Attach(r[1], AXO_BUFFER_MODE_BLENDING_LOW, MoveTo(20)), AXO_OK);
  ASSERT_EQ(Attach(r[2], AXO_BUFFER_MODE_BLENDING_LOW, MoveTo(30)), AXO_OK);
  Step();
  // The slot pointer is taken before the release, because the state of the absorbed command is
  // read through it afterwards.
  AxoCommand* absorbed = Slot(r[1]);
  ASSERT_EQ(Slot(r[2])->absorbed[Slot(r[2])->absorbedBegin], absorbed);
  AxoAxisDetachCommand(A(0), r[2].Bufferable());
  EXPECT_EQ(r[1].aborts.load(), 1u);
  EXPECT_EQ(absorbed->state, AXO_COMMAND_ERROR);
  EXPECT_EQ(r[2].aborts.load(), 0u) << "the released requester hears nothing";
  // The anchor was not part of the merged run, so it still goes to its own target. The axis must
  // stop at 10 and not go on to 20 or 30.
  for (int k = 0; k < 20000 && r[0].goalCall.load() == 0; ++k) Step();
  EXPECT_NEAR(A(0)->setPosition, 10, 1e-9);
  // Three more cycles after the goal would let a command wrongly put back in the order run; the
  // process count of 0 shows that it never did.
  Step(3);
  EXPECT_EQ(r[1].processes.load(), 0u);
  for (TestRequester& q : r) AxoAxisDetachCommand(A(0), q.Bufferable());
}

// A merged run never holds more pieces than its absorber's list can take:
// with lists of one entry, five moves merge pairwise.
TEST_F(Absorption, AnAbsorberTakesNoMoreThanItsListHolds) {
  TestRequester r[5] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env()),
                        TestRequester(bench_.Env()), TestRequester(bench_.Env())};
  // The limit has to be in place before the first cycle, where the merge happens. With one entry
  // each, the move to 30 takes in the one to 20 and the move to 50 the one to 40, which leaves 10,
  // 30 and 50 in the order.
  for (std::int32_t i = 0; i < B()->slotCount; ++i) B()->slots[i]->absorbedCapacity = 1;
  ASSERT_EQ(Attach(r[0], AXO_BUFFER_MODE_BUFFERED, MoveTo(10)), AXO_OK);
  for (int i = 1; i < 5; ++i) ASSERT_EQ(Attach(r[i], AXO_BUFFER_MODE_BLENDING_LOW, MoveTo(10.0 * (i + 1))), AXO_OK);
  Step();
  EXPECT_EQ(Queued(B()), (std::vector<std::int32_t>{Id(r[0]), Id(r[2]), Id(r[4])}));
  for (std::int32_t i = 0; i < B()->slotCount; ++i) {
    const AxoCommand* c = B()->slots[i];
    // Looks at the whole slot array, so an entry written past the limit shows up in whichever slot
    // it happened.
    EXPECT_LE(c->absorbedEnd, 1) << i;
  }
  EXPECT_EQ(Slot(r[2])->absorbed[0], Slot(r[1]));
  EXPECT_EQ(Slot(r[4])->absorbed[0], Slot(r[3]));
  for (int k = 0; k < 20000 && r[4].goalCall.load() == 0; ++k) Step();
  for (int i = 0; i < 5; ++i) EXPECT_NE(r[i].goalCall.load(), 0u) << i;
  EXPECT_NEAR(A(0)->setPosition, 50, 1e-9);
  // The limit of one is lifted before the commands are released, so it does not outlast the part
  // of the test that needs it.
  for (std::int32_t i = 0; i < B()->slotCount; ++i) B()->slots[i]->absorbedCapacity = B()->slotCount;
  for (TestRequester& q : r) AxoAxisDetachCommand(A(0), q.Bufferable());
}

// A group run that bends off the chord by 0.004 but follows a circle within
// 0.001 merges as an arc through the middle piece's target.
TEST_F(Absorption, AGroupRunOnACircleMergesAsAnArc) {
  BenchGroup group;
  ASSERT_EQ(group.Make(bench_.Env(), {A(0), A(1)}), 0u);
  AxoCommandBuffer* b = group.Buffer();
  // Circle of radius 10 through P, M and Q; M lies 0.004 off the chord PQ.
  const double sagitta = 0.004, radius = 10;
  // Half the chord follows from (radius - sagitta)^2 + half^2 = radius^2. With 10 and 0.004 it is
  // about 0.2828, which puts M near (1.2828, 0.004) and Q near (1.5656, 0).
  const double half = std::sqrt(2 * radius * sagitta - sagitta * sagitta);
  const double points[3][2] = {{1, 0}, {1 + half, sagitta}, {1 + 2 * half, 0}};
  TestRequester r[3] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env())};
  const double aux[AXO_ENV_GROUP_MAX_AXES] = {};
  for (int i = 0; i < 3; ++i) {
    // The config holds pointers to target and aux, so both arrays must live through the append
    // call. Axes beyond the first two stay at zero.
    double target[AXO_ENV_GROUP_MAX_AXES] = {points[i][0], points[i][1]};
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.auxPoint = aux;
    cfg.velocityLimit = 10;
    cfg.accelerationLimit = 100;
    cfg.jerkLimit = 1000;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    // The move to P is the anchor. The other two blend, because a Buffered last command would keep
    // them from merging.
    ASSERT_EQ(AxoGroupAppendCommand(group.Group(), r[i].Bufferable(),
                                    i == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW,
                                    AXO_FB_POLICY_NORMAL, &cfg),
              AXO_OK);
  }
  // The distances that decide it, measured piece by piece from P.
  const QelVector3R P{points[0][0], points[0][1], 0}, M{points[1][0], points[1][1], 0};
  const QelVector3R Q{points[2][0], points[2][1], 0};
  const AxoCommandTransitionData* toM = &r[1].Bufferable()->movable->base;
  const AxoCommandTransitionData* toQ = &r[2].Bufferable()->movable->base;
  // The piece from M to Q begins at M, the full 0.004 off the chord, while the middle points of
  // both pieces lie just 0.002 off. The larger value over the pieces is therefore the sagitta.
  EXPECT_NEAR(std::max(AxoDistanceSegmentToLine(P, Q, P, toM), AxoDistanceSegmentToLine(P, Q, M, toQ)), sagitta,
              1e-9);
  // The centre lies straight below M at a distance of one radius, so P, M and Q are all on the
  // circle.
  const QelVector3R C{1 + half, sagitta - radius, 0};
  // The ends of each piece are on the circle, so its middle point sets the distance. A piece is
  // about 0.2828 long, which gives 0.2828^2 / (8 * 10) = 0.001, just under the bound.
  EXPECT_LT(std::max(AxoDistanceSegmentToArc(C, radius, P, toM), AxoDistanceSegmentToArc(C, radius, M, toQ)),
            0.0011);

  Step();
  ASSERT_EQ(Queued(b), (std::vector<std::int32_t>{Id(r[0]), Id(r[2])}));
  const AxoFbMovableInterface* merged = r[2].Bufferable()->movable;
  // Both commands were appended as lines, so the circular type can only come from the merge. The
  // absorbed target M becomes the auxiliary point and the end stays at Q.
  EXPECT_EQ(merged->base.ext.movementType, AXOM_MOVEMENT_CIRCULAR);
  EXPECT_EQ(merged->base.ext.mode, static_cast<std::uint32_t>(AXO_CIRCULAR_MODE_BORDER));
  EXPECT_EQ(merged->base.ext.choice, static_cast<std::uint32_t>(AXO_PATHCHOICE_UNSPECIFIED));
  EXPECT_DOUBLE_EQ(merged->base.auxPoint.x, M.x);
  EXPECT_DOUBLE_EQ(merged->base.auxPoint.y, M.y);
  for (int k = 0; k < 20000 && r[2].goalCall.load() == 0; ++k) Step();
  ASSERT_NE(r[2].goalCall.load(), 0u);
  EXPECT_NE(r[1].goalCall.load(), 0u);
  EXPECT_NEAR(A(0)->setPosition, Q.x, 1e-9);
  EXPECT_NEAR(A(1)->setPosition, Q.y, 1e-9);
  // Group commands are released through the group, and before the group itself goes.
  for (TestRequester& q : r) AxoGroupReleaseCommandId(group.Group(), q.Bufferable());
  group.Release();
}

// ---- The distances ----

TEST(AbsorptionGeometry, DistancesOfAPieceFromTheLineAndTheCircle) {
  using transition_test::LineTo;
  const QelVector3R P{0, 0, 0}, Q{10, 0, 0};
  // A velocity movement stands for a piece without a middle point, which both distance functions
  // must answer with 1e6.
  AxoCommandTransitionData velocity = LineTo({5, 0, 0});
  velocity.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  struct Case {
    const char* text;
    QelVector3R from;
    AxoCommandTransitionData piece;
    double line;
  };
  // The distance is the larger of those of the start and the middle point. From (2,0) to (4,1) the
  // middle is (3,0.5), giving 0.5 although the end is 1 off; from (2,2) to (4,0) the start gives 2
  // and the middle 1. A start before P, a middle past Q such as 11, or a NaN gives 1e6, which no
  // small tolerance accepts.
  const Case cases[] = {
      {"on the line", {2, 0, 0}, LineTo({4, 0, 0}), 0},
      {"its end off the line: the middle point counts", {2, 0, 0}, LineTo({4, 1, 0}), 0.5},
      {"its start off the line", {2, 2, 0}, LineTo({4, 0, 0}), 2},
      {"its start before P", {-1, 0, 0}, LineTo({4, 0, 0}), 1e6},
      {"its middle point beyond Q", {8, 0, 0}, LineTo({14, 0, 0}), 1e6},
      {"no middle point", {2, 0, 0}, velocity, 1e6},
      {"not a number", {2, std::nan(""), 0}, LineTo({4, 0, 0}), 1e6},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(AxoDistanceSegmentToLine(P, Q, c.from, &c.piece), c.line, 1e-12) << c.text;
  }
  EXPECT_EQ(AxoDistanceSegmentToLine(P, Q, P, nullptr), 1e6);

  // Circle of radius 5 about (5, 0): S on it, the middle point inside.
  const QelVector3R C{5, 0, 0};
  const AxoCommandTransitionData chord = LineTo({5, 5, 0});
  // The start lies on the circle and adds nothing. The middle point (2.5, 2.5) is sqrt(12.5),
  // about 3.54, from the centre, so it lies about 1.46 inside.
  EXPECT_NEAR(AxoDistanceSegmentToArc(C, 5, {0, 0, 0}, &chord), 5 - std::sqrt(12.5), 1e-12);
  EXPECT_EQ(AxoDistanceSegmentToArc(C, 5, {0, 0, 0}, &velocity), 1e6);
}

TEST(AbsorptionGeometry, CircleOfARun) {
  struct Case {
    const char* text;
    double p1[3];
    std::int32_t result;
    std::int32_t choice;
    double radius;
  };
  // The side of the chord on which the middle point lies sets the choice. A height of 1e-7 over a
  // half chord of 1 gives a radius of about 1 / (2 * 1e-7) = 5e6, beyond the limit, so the run
  // counts as straight.
  const Case cases[] = {
      {"above the chord: clockwise", {1, 1, 0}, 1, 0, 1},
      {"below the chord", {1, -1, 0}, 1, 1, 1},
      {"the middle point beyond an end", {3, 0.5, 0}, 0, 0, 0},
      {"collinear", {1, 0, 0}, 0, 0, 0},
      {"a radius above 1e6", {1, 1e-7, 0}, 0, 0, 0},
  };
  const double p0[3] = {0, 0, 0}, p2[3] = {2, 0, 0};
  for (const Case& c : cases) {
    // The outputs start at values that no successful row expects, so one left unwritten fails the
    // comparison.
    std::int32_t choice = -1;
    double centre[3] = {-1, -1, -1}, radius = -1;
    ASSERT_EQ(InternalAxoComputeCircleAbsorbtion(3, p0, c.p1, p2, &choice, centre, &radius), c.result) << c.text;
    // On a result of 0 the outputs are not looked at, and the zeros in those rows are mere
    // fillers.
    if (c.result == 0) continue;
    EXPECT_EQ(choice, c.choice) << c.text;
    EXPECT_NEAR(radius, c.radius, 1e-12) << c.text;
    EXPECT_NEAR(centre[0], 1, 1e-12) << c.text;
    EXPECT_NEAR(centre[1], 0, 1e-12) << c.text;
  }
  std::int32_t choice;
  double centre[3], radius;
  EXPECT_EQ(InternalAxoComputeCircleAbsorbtion(3, p0, nullptr, p2, &choice, centre, &radius), 0);
  // These points give a circle with 3 as the first argument and must give none with 4.
  EXPECT_EQ(InternalAxoComputeCircleAbsorbtion(4, p0, cases[0].p1, p2, &choice, centre, &radius), 0);
}

}  // namespace
}  // namespace Qel::Axo::Test
