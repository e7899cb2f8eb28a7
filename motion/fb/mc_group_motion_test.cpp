// The group motion blocks on the bench: a table of runs (block sequence to
// end state and flags) on an enabled 2- or 3-axis group, every cycle recorded
// and checked against the axes' limits and the path speed; the updates while
// busy; and the bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "command_bench.h"
#include "fb/mc_fb_group.h"
#include "fb/mc_group_trajectory_geometry.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_trajectory.h"

namespace Qel::Axo::Test {
namespace {

// Drives the group motion blocks on a test bench and checks where the axes end, which flags show
// and how the way there looked. A fixture builds the group and sends its cycles through one Step,
// which records them as soon as a recorder exists; when a test ends, the samples are checked
// against the axis limits and the path speed without the test asking for it. Blocks act only when
// run, so the tests alternate Runs and cycles. Derived fixtures add arcs, braking and remaining
// lengths, while allocation failures and the pure geometry are tested without a group.
#define MOTION_RUNNER(var, Name) BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release)

// The path dynamics are half of the axis limits below (50 of 100, 500 of 1000, 5000 of 10000), so
// an axis that carries the whole path speed alone still has room.
constexpr double kV = 50.0, kA = 500.0, kJ = 5000.0;
const KinematicLimits kAxisLimits{100.0, 1000.0, 10000.0};

// Make has to be called first: it starts the bench, fills group_ and creates recorder_, on which
// the other helpers rely.
class GroupMotion : public ::testing::Test {
 protected:
  // A group of `axes` bench axes in slots 0.., enabled (unless told not).
  void Make(std::uint32_t axes = 2, bool enable = true) {
    AxisBenchConfig config;
    // Four axes whatever the group's size, so some stay free, for example for a second group.
    config.axes = 4;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    // recorder_ is still null, so the power-up cycles go straight to the bench and leave no
    // samples.
    Step(30);
    for (std::uint32_t i = 0; i < axes; ++i) {
      BlockRunner<AXO_FbAddAxisToGroup> add(AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease,
                                            ExecuteStates<AXO_FbAddAxisToGroup>);
      ASSERT_EQ(add.Make(R()), AXO_OK);
      // On the first pass group_ is 0, and the handle read back from the record below is the new
      // group's. Later passes hand that handle in again, so all the axes land in one group.
      add->AxesGroup = group_;
      add->Axis = bench_.Handle(i);
      add->IdentInGroup = i;
      add.Run(1);
      ASSERT_EQ(add->ErrorID, AXO_OK);
      group_ = add->AxesGroup;
    }
    axes_ = axes;
    if (enable) Enable();
    // Created last, so the samples begin with an idle group. If an assertion above returns early,
    // the pointer stays null and TearDown skips its checks.
    recorder_ = std::make_unique<CycleRecorder>(bench_);
  }
  // Must follow the adding of the axes: the block refuses an empty group, a member not at
  // StandStill and a group that is not Disabled.
  void Enable() {
    BlockRunner<AXO_FbGroupEnable> en(AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease,
                                      ExecuteStates<AXO_FbGroupEnable>);
    ASSERT_EQ(en.Make(R()), AXO_OK);
    en->AxesGroup = group_;
    en.Run(1);
    ASSERT_EQ(en->ErrorID, AXO_OK);
  }
  void TearDown() override {
    // Without a recorder the setup did not get through and there is nothing to verify.
    if (recorder_ == nullptr) return;
    for (std::uint32_t i = 0; i < axes_; ++i) {
      // The verifiers return a text that is empty on success, so a failing comparison prints the
      // reason itself.
      EXPECT_EQ(VerifyAxis(recorder_->Samples(i), kAxisLimits, 0.001, 1000.0), "") << "axis " << i;
    }
    std::vector<const std::vector<AxisSample>*> members;
    for (std::uint32_t i = 0; i < axes_; ++i) members.push_back(&recorder_->Samples(i));
    // The members are judged together here, because each can keep its own limit while the path is
    // too fast: two axes at 40 each make about 56.6 along the path, above 50.
    EXPECT_EQ(VerifyPathSpeed(members, kV), "");
    if (G() != nullptr) AxoGroupSetDisabled(G());
  }
  // Tests should step through here and not through bench_, or the recorder misses cycles. A failed
  // assertion returns from Step only; the calling test goes on.
  void Step(std::uint32_t cycles = 1) {
    if (recorder_ != nullptr) {
      ASSERT_TRUE(recorder_->Run(cycles));
    } else {
      ASSERT_EQ(bench_.Step(cycles), 0u);
    }
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  AxoAxesGroup* G() { return AxoFbResolveGroup(R(), group_); }
  std::uint32_t State() { return AxoFbGroupState(G()); }
  double P(std::uint32_t i) { return bench_.Axis(i)->setPosition; }

  // Runs the block once per cycle until pred holds (at most limit cycles).
  template <class T>
  bool RunUntil(BlockRunner<T>& b, const std::function<bool()>& pred, std::uint32_t limit = 20000) {
    // The block runs first, then the predicate is asked, then the cycle passes. On success no
    // cycle has followed the Run that met the predicate, which is why several tests step once more
    // before they look at the group.
    for (std::uint32_t k = 0; k < limit; ++k) {
      b.Run();
      if (pred()) return true;
      Step();
    }
    return false;
  }

  template <class T>
  void Dynamics(T& r, double v = kV) {
    r.Velocity = v;
    r.Acceleration = kA;
    r.Jerk = kJ;
  }

  // A square of side 10 from the origin, one MoveLinearAbsolute per side
  // (the first aborting, the others in `mode`), started.
  void Square(AXO_BufferMode mode, std::uint32_t transition, double parameter) {
    const double corners[4][2] = {{10, 0}, {10, 10}, {0, 10}, {0, 0}};
    for (const auto& c : corners) {
      moves_.push_back(std::make_unique<BlockRunner<AXO_FbMoveLinearAbsolute>>(AXO_FbMoveLinearAbsoluteCreate,
                                                                               AXO_FbMoveLinearAbsoluteRelease));
      auto& m = *moves_.back();
      ASSERT_EQ(m.Make(R()), AXO_OK);
      m->AxesGroup = group_;
      m->Position[0] = c[0];
      m->Position[1] = c[1];
      Dynamics(*m);
      // The new runner is already in the list at this point, so a size of 1 marks the first side.
      m->BufferMode = moves_.size() == 1 ? AXO_BUFFER_MODE_ABORTING : mode;
      m->TransitionMode = transition;
      m->TransitionParameter[0] = parameter;
      // No cycle passes between the four starts, so the later sides are queued before the first
      // one moves.
      m.Run(1);
      ASSERT_EQ(m->ErrorID, AXO_OK);
    }
  }

  // Declared first and therefore destroyed last: the runners and the recorder are built on this
  // bench and have to go before it.
  AxisBench bench_;
  std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveLinearAbsolute>>> moves_;
  std::uint32_t group_ = 0;
  std::uint32_t axes_ = 0;
  std::unique_ptr<CycleRecorder> recorder_;
};

// ---- Create ----

// Every coordinate array its own, zero-filled, one element per group slot;
// any failed allocation (the record arrays, the block, its movable, the kept
// arrays) fails Create with 258 and leaves nothing behind.
TEST(GroupMotionCreate, ArraysAreAllocatedZeroedAndAFailureLeavesNothing) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  const std::uint32_t slots = AXO_EnvGetGroupMaxAxesCount(bench.Env());
  ASSERT_EQ(slots, 8u);
  AXO_FbMoveCircularAbsolute* r = nullptr;
  ASSERT_EQ(AXO_FbMoveCircularAbsoluteCreate(bench.Registry(), &r), AXO_OK);
  for (std::uint32_t i = 0; i < slots; ++i) {
    EXPECT_EQ(r->AuxPoint[i] + r->EndPoint[i] + r->TransitionParameter[i], 0.0);
  }
  const double* const aux = r->AuxPoint;  // (packed: no reference to the field)
  const double* const end = r->EndPoint;
  EXPECT_NE(aux, end);
  AXO_FbMoveCircularAbsoluteRelease(r);
  // Taken after the release above, so the baseline holds the bench alone and every round below
  // must return to exactly this count.
  const std::int64_t live = QelOsalTestLiveAllocations();
  bool created = false;
  // skip is the number of allocations let through before one fails. If Create needs n of them,
  // rounds 0 to n - 1 fail at a different one each, and round n succeeds and ends the loop.
  for (std::uint32_t skip = 0; !created; ++skip) {
    // Bounds the loop in case Create never succeeds.
    ASSERT_LT(skip, 64u);
    QelOsalTestFailAllocationAfter(skip);
    AXO_FbMoveLinearAbsolute* l = nullptr;
    const AXO_Result made = AXO_FbMoveLinearAbsoluteCreate(bench.Registry(), &l);
    // The injection is switched off before anything else runs, so it can only hit Create.
    QelOsalTestFailNextAllocations(0);
    created = made == AXO_OK;
    if (created) {
      AXO_FbMoveLinearAbsoluteRelease(l);
    } else {
      EXPECT_EQ(made, AXO_E_NO_MEMORY) << skip;
      EXPECT_EQ(l, nullptr);
    }
    // Holds for both outcomes: after a failed Create, and after a successful one followed by its
    // Release.
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << skip;
  }
}

// ---- Runs ----

TEST_F(GroupMotion, LinearAbsoluteMovesTheGroupAndEndsDoneAtTheTrajectoryEnd) {
  Make();
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->Position[0] = 10.0;
  m->Position[1] = 20.0;
  Dynamics(*m);
  m.Run(1);
  EXPECT_EQ(m->Busy, 1);
  // Busy comes with the starting Run itself, but Active needs a cycle that takes up the command
  // and then another Run that reports it.
  Step();
  m.Run();
  EXPECT_EQ(State(), AXO_GROUP_STATE_MOVING);
  EXPECT_EQ(m->Active, 1);
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0; }));
  EXPECT_NEAR(P(0), 10.0, 1e-9);
  EXPECT_NEAR(P(1), 20.0, 1e-9);
  Step();
  EXPECT_EQ(State(), AXO_GROUP_STATE_STANDBY);
  // Execute is dropped before the rows are checked, so they also contain the Run with the falling
  // edge.
  m.Run(0);
  EXPECT_EQ(CheckFlags(m.Rows()), "");
}

TEST_F(GroupMotion, LinearRelativeTwiceBufferedEndsAtTheSum) {
  Make();
  MOTION_RUNNER(a, MoveLinearRelative);
  MOTION_RUNNER(b, MoveLinearRelative);
  ASSERT_EQ(a.Make(R()), AXO_OK);
  ASSERT_EQ(b.Make(R()), AXO_OK);
  for (auto* r : {a.Record(), b.Record()}) {
    r->AxesGroup = group_;
    Dynamics(*r);
    r->BufferMode = AXO_BUFFER_MODE_BUFFERED;
  }
  // The second distance counts from the end of the first move: (3,4) plus (-1,2) gives (2,6).
  // Counted from the origin it would end at (-1,2).
  a->Distance[0] = 3.0;
  a->Distance[1] = 4.0;
  b->Distance[0] = -1.0;
  b->Distance[1] = 2.0;
  a.Run(1);
  b.Run(1);
  ASSERT_TRUE(RunUntil(b, [&] { return b->Done != 0; }));
  // a was not run while b moved, so its record still shows old flags until this Run.
  a.Run();
  EXPECT_EQ(a->Done, 1);
  EXPECT_NEAR(P(0), 2.0, 1e-9);
  EXPECT_NEAR(P(1), 6.0, 1e-9);
  EXPECT_EQ(CheckFlags(a.Rows()), "");
  EXPECT_EQ(CheckFlags(b.Rows()), "");
}

TEST_F(GroupMotion, SquareWithBlendedCornersDoesNotStopAtTheSeams) {
  Make();
  // Blending needs the following side known before a corner is reached, which holds because all
  // four sides are queued up front.
  Square(AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.5);
  Step();
  ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer));
  auto& last = *moves_.back();
  for (std::uint32_t k = 0; k < 20000 && last->Done == 0; ++k) {
    for (auto& m : moves_) m->Run();
    Step();
    // Waiting for the worker after each cycle keeps the result independent of how the threads
    // happen to be scheduled.
    ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer));
  }
  ASSERT_EQ(last->Done, 1);
  for (auto& m : moves_) EXPECT_EQ(CheckFlags(m->Rows()), "");
  EXPECT_NEAR(P(0), 0.0, 1e-9);
  EXPECT_NEAR(P(1), 0.0, 1e-9);
  // No standstill between the start and the end: the path speed stays up.
  const auto& x = recorder_->Samples(0);
  const auto& y = recorder_->Samples(1);
  // Standing samples at both ends are cut off, since the group rests before the start and after
  // the end. Everything between first and end has to be in motion.
  std::size_t first = 0, end = x.size();
  while (first < end && std::hypot(x[first].velocity, y[first].velocity) < 1e-9) ++first;
  while (end > first && std::hypot(x[end - 1].velocity, y[end - 1].velocity) < 1e-9) --end;
  // The path speed is tested and not the single axes, because on every side of the square one axis
  // is rightly at rest.
  for (std::size_t k = first; k < end; ++k) {
    ASSERT_GT(std::hypot(x[k].velocity, y[k].velocity), 1e-3)
        << "stopped at sample " << k << " of " << end << " at " << x[k].position << ", " << y[k].position;
  }
}

// aux changes its meaning with the mode: a point the arc passes through for BORDER, the centre of
// the circle for CENTER. Only the sign of ySign is used.
struct ArcCase {
  const char* name;
  AXO_CircularMode mode;
  AXO_CircularPathchoice choice;
  double aux[2];
  double end[2];
  double ySign;  // the side of the chord (0,0)-(20,0) the arc runs on
};

class GroupArcs : public GroupMotion, public ::testing::WithParamInterface<ArcCase> {};

// From (0,0) on the circle around (10,0) of radius 10: through an aux point
// to (20,0), or around the centre to (10,10) the short way (clockwise) or
// the long way through (10,-10).
TEST_P(GroupArcs, SamplesLieOnTheCircleAndTheArcRunsTheChosenWay) {
  const ArcCase& c = GetParam();
  Make();
  MOTION_RUNNER(m, MoveCircularAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->CircMode = c.mode;
  m->PathChoice = c.choice;
  m->AuxPoint[0] = c.aux[0];
  m->AuxPoint[1] = c.aux[1];
  m->EndPoint[0] = c.end[0];
  m->EndPoint[1] = c.end[1];
  Dynamics(*m);
  m.Run(1);
  ASSERT_EQ(m->ErrorID, AXO_OK);
  // An error ends the wait too, so a refused arc fails at once and not after 20000 cycles.
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0 || m->Error != 0; }));
  ASSERT_EQ(m->Error, 0) << m->ErrorID;
  EXPECT_NEAR(P(0), c.end[0], 1e-9);
  EXPECT_NEAR(P(1), c.end[1], 1e-9);
  const auto& x = recorder_->Samples(0);
  const auto& y = recorder_->Samples(1);
  double low = 0.0, high = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The resting samples need no exception: the start (0,0) is itself 10 away from the centre
    // (10,0).
    ASSERT_NEAR(std::hypot(x[k].position - 10.0, y[k].position), 10.0, 1e-6) << k;
    low = std::min(low, y[k].position);
    high = std::max(high, y[k].position);
  }
  // The upper arcs reach y = 10 and never dip below 0. The long way round touches both y = -10 and
  // the end at y = 10, so for the lower side only the minimum tells the ways apart.
  if (c.ySign > 0) {
    EXPECT_GT(high, 9.9);
    EXPECT_GT(low, -1e-6) << "never below the chord's line";
  } else {
    EXPECT_LT(low, -9.9) << "through (10,-10)";
  }
}

// Both modes run on both sides. Around the centre, clockwise is a quarter of the circle, about
// 15.7 long, and counter-clockwise the other three quarters, about 47.1, to the same end point.
INSTANTIATE_TEST_SUITE_P(
    Modes, GroupArcs,
    ::testing::Values(ArcCase{"AuxAbove", AXO_CIRCULAR_MODE_BORDER, AXO_PATHCHOICE_CLOCKWISE, {10, 10}, {20, 0}, 1.0},
                      ArcCase{"AuxBelow", AXO_CIRCULAR_MODE_BORDER, AXO_PATHCHOICE_COUNTER_CLOCKWISE, {10, -10}, {20, 0}, -1.0},
                      ArcCase{"CentreClockwise", AXO_CIRCULAR_MODE_CENTER, AXO_PATHCHOICE_CLOCKWISE, {10, 0}, {10, 10},
                              1.0},
                      ArcCase{"CentreCounterClockwise", AXO_CIRCULAR_MODE_CENTER, AXO_PATHCHOICE_COUNTER_CLOCKWISE,
                              {10, 0}, {10, 10}, -1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupMotion, CircularRelativeIsTheAbsoluteArcShiftedToTheStart) {
  Make();
  MOTION_RUNNER(l, MoveLinearAbsolute);
  ASSERT_EQ(l.Make(R()), AXO_OK);
  l->AxesGroup = group_;
  // The group is moved away from the origin first, because there relative and absolute coordinates
  // would give the same arc.
  l->Position[0] = 5.0;
  l->Position[1] = 5.0;
  Dynamics(*l);
  l.Run(1);
  ASSERT_TRUE(RunUntil(l, [&] { return l->Done != 0; }));
  Step();
  // The samples of the approach line do not lie on the circle and would fail the check below.
  recorder_->Clear();
  MOTION_RUNNER(m, MoveCircularRelative);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  // Counted from (5,5), the aux point becomes (15,15) and the end (25,5), which puts the centre at
  // (15,5) with radius 10.
  m->AuxPoint[0] = 10.0;
  m->AuxPoint[1] = 10.0;
  m->EndPoint[0] = 20.0;
  Dynamics(*m);
  m.Run(1);
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0 || m->Error != 0; }));
  ASSERT_EQ(m->Error, 0) << m->ErrorID;
  EXPECT_NEAR(P(0), 25.0, 1e-9);
  EXPECT_NEAR(P(1), 5.0, 1e-9);
  const auto& x = recorder_->Samples(0);
  const auto& y = recorder_->Samples(1);
  for (std::size_t k = 0; k < x.size(); ++k) {
    ASSERT_NEAR(std::hypot(x[k].position - 15.0, y[k].position - 5.0), 10.0, 1e-6) << k;
  }
}

// A line from (0,0) to (40,30) braked half way by a halt or a stop.
class GroupBrakes : public GroupMotion {
 protected:
  // Returns at x just past 20, which is 25 along a path of 50. With these dynamics the full speed
  // is reached after about 5, so the brake meets a group at full speed; stopping takes about 5
  // more, well short of the end.
  void StartLine() {
    Make();
    ASSERT_EQ(line_.Make(R()), AXO_OK);
    line_->AxesGroup = group_;
    line_->Position[0] = 40.0;
    line_->Position[1] = 30.0;
    Dynamics(*line_);
    line_.Run(1);
    ASSERT_TRUE(RunUntil(line_, [&] { return P(0) > 20.0; }));
  }
  // Every member still, on the line's path short of its end.
  void StoppedOnThePath() {
    EXPECT_NEAR(bench_.Axis(0)->setVelocity, 0.0, 1e-9);
    // The line has the slope 30 / 40 = 0.75. Members braked each on their own would leave it.
    EXPECT_NEAR(P(0) * 0.75, P(1), 1e-6) << "braked along the path";
    EXPECT_LT(P(0), 40.0);
  }
  // A member of the fixture and not a local of StartLine, because its block has to live on while
  // the brake works on the command.
  BlockRunner<AXO_FbMoveLinearAbsolute> line_{AXO_FbMoveLinearAbsoluteCreate, AXO_FbMoveLinearAbsoluteRelease};
};

TEST_F(GroupBrakes, HaltBrakesAlongThePathToStandby) {
  StartLine();
  MOTION_RUNNER(h, GroupHalt);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->AxesGroup = group_;
  h->Deceleration = kA;
  h->Jerk = kJ;
  h.Run(1);
  // RunUntil runs only the halt, so the line is run inside the predicate; without that its record
  // would never show the abort.
  ASSERT_TRUE(RunUntil(h, [&] {
    line_.Run();
    return h->Done != 0;
  }));
  EXPECT_EQ(line_->CommandAborted, 1);
  EXPECT_EQ(State(), AXO_GROUP_STATE_STANDBY);
  StoppedOnThePath();
  h.Run(0);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
}

TEST_F(GroupBrakes, StopHeldHighKeepsStoppingUntilExecuteFalls) {
  StartLine();
  MOTION_RUNNER(s, GroupStop);
  ASSERT_EQ(s.Make(R()), AXO_OK);
  s->AxesGroup = group_;
  s->Deceleration = kA;
  s->Jerk = kJ;
  s.Run(1);
  ASSERT_TRUE(RunUntil(s, [&] { return s->Done != 0; }));
  EXPECT_EQ(s->Busy, 0);
  // Execute is still high, so twenty cycles after the standstill the stop must still hold the
  // group in Stopping.
  Step(20);
  s.Run();
  EXPECT_EQ(s->Done, 1);
  EXPECT_EQ(State(), AXO_GROUP_STATE_STOPPING);
  StoppedOnThePath();
  // Moves queued meanwhile, aborting or behind the stop, are refused: none
  // may start by itself once the stop lets go.
  MOTION_RUNNER(m, MoveLinearAbsolute);
  MOTION_RUNNER(b, MoveLinearAbsolute);
  for (auto* r : {&m, &b}) {
    ASSERT_EQ(r->Make(R()), AXO_OK);
    (*r)->AxesGroup = group_;
    Dynamics(**r);
  }
  // Both modes would queue behind a running command, so these two cover the moves that wait for
  // the stop to end.
  m->BufferMode = AXO_BUFFER_MODE_BUFFERED;
  b->BufferMode = AXO_BUFFER_MODE_BLENDING_PREVIOUS;
  m.Run(1);
  b.Run(1);
  Step(3);
  m.Run();
  b.Run();
  s.Run();
  EXPECT_EQ(State(), AXO_GROUP_STATE_STOPPING);
  EXPECT_EQ(m->ErrorID, AXO_E_AXIS_NOT_IDLE);
  EXPECT_EQ(b->ErrorID, AXO_E_AXIS_NOT_IDLE);
  s.Run(0);
  // The block gets only ten Runs to let go after Execute has fallen; no motion is left to wait
  // for.
  ASSERT_TRUE(RunUntil(s, [&] { return s->Done == 0 && s->Busy == 0; }, 10));
  EXPECT_EQ(s->ErrorID, AXO_OK);
  // A move kept in the queue by mistake would start within these cycles, and the group would then
  // be Moving instead of Standby.
  Step(20);
  EXPECT_EQ(State(), AXO_GROUP_STATE_STANDBY);
  StoppedOnThePath();
  EXPECT_EQ(CheckFlags(s.Rows(), FlagRules{}), "");
}

TEST_F(GroupBrakes, StopPulsedForOneRunShowsDoneForExactlyOneRun) {
  StartLine();
  MOTION_RUNNER(s, GroupStop);
  ASSERT_EQ(s.Make(R()), AXO_OK);
  s->AxesGroup = group_;
  s->Deceleration = kA;
  s->Jerk = kJ;
  s.Run(1);
  // Execute is cleared in the record after the starting Run, so the stop sees it high exactly once
  // and low in all the Runs that follow.
  s->Execute = 0;
  ASSERT_TRUE(RunUntil(s, [&] { return s->Done != 0; }));
  // With Execute already low nothing holds the stop, so Standby is there together with Done.
  EXPECT_EQ(State(), AXO_GROUP_STATE_STANDBY);
  StoppedOnThePath();
  s.Run();
  EXPECT_EQ(s->Done, 0);
  EXPECT_EQ(CheckFlags(s.Rows()), "");
}

// The stop's velocity limit is the members' maximum, not 0: a group that
// already stands is stopped too (with 0 the movable would refuse it, 1188).
TEST_F(GroupMotion, StopAndHaltOnAStandingGroupEndDone) {
  Make();
  MOTION_RUNNER(h, GroupHalt);
  MOTION_RUNNER(s, GroupStop);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  ASSERT_EQ(s.Make(R()), AXO_OK);
  h->AxesGroup = s->AxesGroup = group_;
  h->Deceleration = s->Deceleration = kA;
  h->Jerk = s->Jerk = kJ;
  h.Run(1);
  // A standing group has nothing to brake, so 100 cycles are plenty. The error in the predicate
  // makes a refusal show as its code below and not as a timeout.
  ASSERT_TRUE(RunUntil(h, [&] { return h->Done != 0 || h->Error != 0; }, 100));
  EXPECT_EQ(h->ErrorID, AXO_OK);
  s.Run(1);
  // Pulsed, because a stop held high would keep the group in Stopping and the last check expects
  // Standby.
  s->Execute = 0;
  ASSERT_TRUE(RunUntil(s, [&] { return s->Done != 0 || s->Error != 0; }, 100));
  EXPECT_EQ(s->ErrorID, AXO_OK);
  EXPECT_EQ(State(), AXO_GROUP_STATE_STANDBY);
}

// ---- Lengths ----

// A buffered square of side 10 (each corner a stop): 40 travelled.
TEST_F(GroupMotion, TraveledLengthOfABufferedSquareIsItsPerimeter) {
  Make();
  BlockRunner<AXO_FbGroupTrajectoryTraveledLength> t(AXO_FbGroupTrajectoryTraveledLengthCreate,
                                                      AXO_FbGroupTrajectoryTraveledLengthRelease,
                                                      NoStates<AXO_FbGroupTrajectoryTraveledLength>);
  ASSERT_EQ(t.Make(R()), AXO_OK);
  // An axis handle first, then the group's without a new edge on the input: the block has to
  // recover from the error on its next Run.
  t->AxesGroup = bench_.Handle(0);
  t.Run(1);
  EXPECT_EQ(t->ErrorID, AXO_E_NO_GROUP) << "an axis is no group";
  t->AxesGroup = group_;
  t.Run();
  EXPECT_EQ(t->Valid, 1);
  EXPECT_EQ(t->TraveledLength, 0.0);
  // BUFFERED ends each side at its corner, so nothing is cut off and the sides add up to 4 * 10.
  Square(AXO_BUFFER_MODE_BUFFERED, 0, 0.0);
  auto& last = *moves_.back();
  for (std::uint32_t k = 0; k < 20000 && last->Done == 0; ++k) {
    for (auto& m : moves_) m->Run();
    t.Run();
    Step();
  }
  ASSERT_EQ(last->Done, 1);
  // One more cycle and Run, so the length includes the way made in the last cycle.
  Step();
  t.Run();
  EXPECT_NEAR(t->TraveledLength, 40.0, 1e-6);
  EXPECT_EQ(t->Valid, 1);
  t.Run(0);
  EXPECT_EQ(t->TraveledLength, 0.0);
  EXPECT_EQ(CheckFlags(t.Rows()), "");
}

// ---- Updates ----

TEST_F(GroupMotion, LinearContinuousUpdateSendsOnlyRealChanges) {
  Make();
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->ContinuousUpdate = 1;
  m->Position[0] = 10.0;
  Dynamics(*m);
  m.Run(1);
  // Fifty cycles bring the command into motion, so the changes below are updates of a running
  // move.
  Step(50);
  m->Position[0] = 10.0 + 1e-9;
  m->CoordSystem = 3;
  m.Run();
  // Only this change is large enough to be sent. The end is checked to 1e-9, so a target of plain
  // 12 would miss it by 1e-6 and fail.
  m->Position[0] = 12.0 + 1e-6;
  m->CoordSystem = 0;
  m.Run();
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0 || m->Error != 0; }));
  EXPECT_EQ(m->Error, 0) << m->ErrorID;
  EXPECT_NEAR(P(0), 12.0 + 1e-6, 1e-9) << "the 1e-6 change was sent";
}

TEST_F(GroupMotion, LinearContinuousUpdateIgnoresTinyAndCoordSystemChanges) {
  Make();
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->ContinuousUpdate = 1;
  m->Position[0] = 10.0;
  Dynamics(*m);
  m.Run(1);
  Step(50);
  m->Position[0] = 10.0 + 1e-9;
  m->CoordSystem = 2;
  m.Run();
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0; }));
  // Compared exactly, because a target of 10 + 1e-9 sent by mistake would slip through a tolerance
  // of that size.
  EXPECT_EQ(P(0), 10.0) << "neither change was sent";
}

TEST_F(GroupMotion, CircularReEdgeRefusesAGeometryChangeAndTakesNewDynamics) {
  Make();
  MOTION_RUNNER(m, MoveCircularAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->AuxPoint[0] = 10.0;
  m->AuxPoint[1] = 10.0;
  m->EndPoint[0] = 20.0;
  Dynamics(*m, 20.0);
  m.Run(1);
  Step(100);
  // Dropping Execute leaves the arc running; the block needs the low Run to see the next rising
  // edge.
  m.Run(0);
  m->Velocity = kV;  // only the dynamics: the running command takes them
  m.Run(1);
  EXPECT_EQ(m->Error, 0);
  Step(100);
  m.Run();
  // The arc was started with velocity 20, so a speed above 21 can only come from the new value.
  EXPECT_GT(std::hypot(bench_.Axis(0)->setVelocity, bench_.Axis(1)->setVelocity), 20.0 + 1.0) << "faster now";
  m.Run(0);
  // A changed geometry cannot be taken over by the running arc, so this edge fails the block,
  // while the edge with only a new velocity did not.
  m->EndPoint[0] = 19.0;
  m.Run(1);
  EXPECT_EQ(m->ErrorID, AXO_E_END_POINT_CHANGED);
  EXPECT_EQ(m.States().mainState, kFbFailed);
  EXPECT_EQ(G()->commandBuffer != nullptr, true);
  EXPECT_EQ(CheckFlags(m.Rows()), "");
}

TEST_F(GroupMotion, CircularContFollowsChangedDynamicsEveryCycle) {
  Make();
  MOTION_RUNNER(m, MoveCircularAbsoluteCont);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->ContinuousUpdate = 1;
  m->AuxPoint[0] = 10.0;
  m->AuxPoint[1] = 10.0;
  m->EndPoint[0] = 20.0;
  Dynamics(*m, 10.0);
  m.Run(1);
  Step(100);
  m->Velocity = 30.0;
  // A single Run with Execute still high passes the new velocity on; no new edge is needed.
  m.Run();
  Step(200);
  m.Run();
  // The two axis speeds combine to the path speed, which after 200 cycles has settled at the new
  // 30.
  EXPECT_NEAR(std::hypot(bench_.Axis(0)->setVelocity, bench_.Axis(1)->setVelocity), 30.0, 1e-6);
  m->PathChoice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  m.Run();
  EXPECT_EQ(m->ErrorID, AXO_E_PATH_CHOICE_CHANGED);
}

TEST_F(GroupMotion, AnotherGroupOnAReEdgeIs1104) {
  Make(2);
  // A second group of the other two axes.
  std::uint32_t other = 0;
  ASSERT_EQ(MakeGroup(R(), {bench_.Handle(2), bench_.Handle(3)}, &other, false), AXO_OK);
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->Position[0] = 30.0;
  Dynamics(*m);
  m.Run(1);
  Step(10);
  m.Run(0);
  // The command still runs on the first group when the new edge names the other one, and the block
  // refuses to switch.
  m->AxesGroup = other;
  m.Run(1);
  EXPECT_EQ(m->ErrorID, AXO_E_GROUP_CHANGED);
  m->AxesGroup = group_;
}

// ---- Bad input ----

struct BadCase {
  const char* name;
  std::function<void(AXO_FbMoveLinearAbsolute&)> linear;
  std::function<void(AXO_FbMoveCircularAbsolute&)> circular;
  AXO_Result code;
};

TEST_F(GroupMotion, BadInputGetsItsCode) {
  Make();
  const std::vector<BadCase> rows = {
      {"buffer mode 6", [](auto& r) { r.BufferMode = static_cast<AXO_BufferMode>(6); },
       [](auto& r) { r.BufferMode = static_cast<AXO_BufferMode>(6); }, AXO_E_BUFFER_MODE},
      {"transition mode 6", [](auto& r) { r.TransitionMode = 6; }, [](auto& r) { r.TransitionMode = 6; },
       AXO_E_FB_TRANSITION_MODE},
      {"velocity 0", [](auto& r) { r.Velocity = 0; }, [](auto& r) { r.Velocity = 0; }, AXO_E_VELOCITY_LIMIT},
      {"acceleration -1", [](auto& r) { r.Acceleration = -1; }, [](auto& r) { r.Acceleration = -1; },
       AXO_E_ACCELERATION_LIMIT},
      {"jerk 0", [](auto& r) { r.Jerk = 0; }, [](auto& r) { r.Jerk = 0; }, AXO_E_JERK_LIMIT},
      {"circ mode 3", nullptr, [](auto& r) { r.CircMode = static_cast<AXO_CircularMode>(3); }, AXO_E_CIRC_MODE},
      {"path choice 3", nullptr, [](auto& r) { r.PathChoice = static_cast<AXO_CircularPathchoice>(3); },
       AXO_E_PATH_CHOICE},
      {"coord system 3", [](auto& r) { r.CoordSystem = 3; }, [](auto& r) { r.CoordSystem = 3; },
       AXO_E_COORD_SYSTEM},
  };
  for (const BadCase& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty std::function tests as false, which skips the linear block for the two circle-only
    // rows.
    if (row.linear) {
      MOTION_RUNNER(m, MoveLinearAbsolute);
      ASSERT_EQ(m.Make(R()), AXO_OK);
      m->AxesGroup = group_;
      Dynamics(*m);
      row.linear(*m);
      m.Run(1);
      // The linear moves carry any coordinate system.
      EXPECT_EQ(m->ErrorID, row.code == AXO_E_COORD_SYSTEM ? AXO_OK : row.code);
      m.Run(0);
      EXPECT_EQ(CheckFlags(m.Rows()), "");
    }
    MOTION_RUNNER(c, MoveCircularAbsolute);
    ASSERT_EQ(c.Make(R()), AXO_OK);
    c->AxesGroup = group_;
    Dynamics(*c);
    // With the origin as the start, (1,1) and (2,0) form a proper half circle around (1,0), so the
    // geometry adds no error of its own.
    c->AuxPoint[0] = 1.0;
    c->AuxPoint[1] = 1.0;
    c->EndPoint[0] = 2.0;
    row.circular(*c);
    c.Run(1);
    EXPECT_EQ(c->ErrorID, row.code);
    c.Run(0);
  }
  // An axis's handle is no group.
  MOTION_RUNNER(h, GroupHalt);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->AxesGroup = bench_.Handle(0);
  h->Deceleration = kA;
  h->Jerk = kJ;
  h.Run(1);
  EXPECT_EQ(h->ErrorID, AXO_E_NO_GROUP);
  // The stop's limits are checked by the append.
  MOTION_RUNNER(s, GroupStop);
  ASSERT_EQ(s.Make(R()), AXO_OK);
  // Deceleration is left out and stays 0, which is the limit the code refers to.
  s->AxesGroup = group_;
  s->Jerk = kJ;
  s.Run(1);
  EXPECT_EQ(s->ErrorID, AXO_E_ACCELERATION_LIMIT);
}

TEST_F(GroupMotion, AStartOnADisabledGroupIs265) {
  Make(2, false);
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->Position[0] = 1.0;
  Dynamics(*m);
  m.Run(1);
  // A refusal may come in the starting Run or only from a cycle; reading the code after three
  // cycles and another Run catches both.
  Step(3);
  m.Run();
  EXPECT_EQ(m->ErrorID, AXO_E_AXIS_NOT_IDLE);
  MOTION_RUNNER(h, GroupHalt);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->AxesGroup = group_;
  h->Deceleration = kA;
  h->Jerk = kJ;
  h.Run(1);
  Step(3);
  h.Run();
  EXPECT_EQ(h->ErrorID, AXO_E_AXIS_NOT_IDLE);
}

// ---- Remaining length ----

// The geometry of the remaining length, one row each.
TEST(GroupTrajectoryGeometry, AnglesCentresAndArcs) {
  constexpr double pi = std::numbers::pi;
  // The choice gives the direction, so the same pair of angles yields a quarter turn one way and 2
  // pi minus that, three quarters, the other way.
  EXPECT_DOUBLE_EQ(AngleDifference(0.0, pi / 2, AXO_PATHCHOICE_COUNTER_CLOCKWISE), pi / 2);
  EXPECT_DOUBLE_EQ(AngleDifference(0.0, pi / 2, AXO_PATHCHOICE_CLOCKWISE), 3 * pi / 2);
  EXPECT_DOUBLE_EQ(AngleDifference(pi / 2, 0.0, AXO_PATHCHOICE_COUNTER_CLOCKWISE), 3 * pi / 2);
  // Angles this close count as equal. Taken literally, the clockwise way from 1 to 1 + 1e-9 would
  // be almost a full turn.
  EXPECT_EQ(AngleDifference(1.0, 1.0 + 1e-9, AXO_PATHCHOICE_CLOCKWISE), 0.0);
  struct AngleRow {
    QelVector3R v;
    double angle;
  };
  // Angles run from 0 up to 2 pi, so (0,-1) gives 3 pi / 2 and not -pi / 2 as atan2 would.
  for (const AngleRow& r : {AngleRow{{1, 0, 0}, 0.0}, AngleRow{{-2, 0, 0}, pi}, AngleRow{{0, 3, 0}, pi / 2},
                            AngleRow{{0, -1, 0}, 3 * pi / 2}, AngleRow{{1, 1, 0}, pi / 4},
                            AngleRow{{1, -1, 0}, 7 * pi / 4}}) {
    EXPECT_NEAR(VectorOXAngle(r.v), r.angle, 1e-12) << r.v.x << "," << r.v.y;
  }
  struct CentreRow {
    QelVector3R p1, p2, p3, centre;
  };
  for (const CentreRow& r : {CentreRow{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 0}},
                             CentreRow{{3, 2, 0}, {1, 4, 0}, {-1, 2, 0}, {1, 2, 0}},
                             CentreRow{{0, 5, 0}, {5, 10, 0}, {10, 5, 0}, {5, 5, 0}}}) {
    const QelVector3R c = CircleCenter(r.p1, r.p2, r.p3);
    EXPECT_NEAR(c.x, r.centre.x, 1e-12);
    EXPECT_NEAR(c.y, r.centre.y, 1e-12);
  }
  // The result is 1 if, going counter-clockwise from the first angle, the second comes before the
  // third. The last row crosses zero: from 3 pi / 2 it is about 1.67 to 0.1 and pi to pi / 2, so
  // it is still 1.
  EXPECT_EQ(CircleRotation(0.0, pi / 2, pi), 1);
  EXPECT_EQ(CircleRotation(0.0, 3 * pi / 2, pi), 0);
  EXPECT_EQ(CircleRotation(3 * pi / 2, 0.1, pi / 2), 1);
  // Arcs in each coordinate plane, and the ones refused.
  struct ArcRow {
    QelVector3R start, aux, end, point;
    AXO_Result result;
    double length;
  };
  // The length counts from point to end along the arc: the whole half circle if point is the
  // start, half of it if point is aux. Refused are a plane off the origin (all z = 1), aux equal
  // to start, three points on one line, and a point on the circle but on the other half.
  for (const ArcRow& r : {
           ArcRow{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, AXO_OK, pi},
           ArcRow{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 1, 0}, AXO_OK, pi / 2},
           ArcRow{{1, 0, 0}, {0, -1, 0}, {-1, 0, 0}, {0, -1, 0}, AXO_OK, pi / 2},
           ArcRow{{0, 2, 0}, {0, 0, 2}, {0, -2, 0}, {0, 2, 0}, AXO_OK, 2 * pi},
           ArcRow{{2, 0, 0}, {0, 0, 2}, {-2, 0, 0}, {0, 0, 2}, AXO_OK, pi},
           ArcRow{{1, 0, 1}, {0, 1, 1}, {-1, 0, 1}, {1, 0, 1}, AXO_E_INVALID_VALUE, 0},
           ArcRow{{1, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {1, 0, 0}, AXO_E_INVALID_VALUE, 0},
           ArcRow{{1, 0, 0}, {0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, AXO_E_INVALID_VALUE, 0},
           ArcRow{{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {1, 1, 0}, AXO_E_INVALID_VALUE, 0},
           ArcRow{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, AXO_E_INVALID_VALUE, 0},
       }) {
    // Starts at a value no length can have, so a result that was never written fails the check.
    double out = -1.0;
    EXPECT_EQ(ArcLength(r.start, r.aux, r.end, r.point, out), r.result) << r.aux.x << "," << r.aux.y << "," << r.aux.z;
    if (r.result == AXO_OK) {
      EXPECT_NEAR(out, r.length, 1e-12);
    }
  }
  // A transition: a line, an arc by its centre either way round, a velocity
  // move refused.
  AxoCommandTransitionData t;
  t.ext.movementType = 1;
  // A 3-4-5 triangle from the origin, so the expected length is 5.
  t.targetPosition = {3, 4, 0};
  double out = 0.0;
  EXPECT_EQ(TransitionTrajectoryLength(t, {0, 0, 0}, {0, 0, 0}, out), AXO_OK);
  EXPECT_DOUBLE_EQ(out, 5.0);
  t.ext.movementType = 2;
  t.ext.mode = AXO_CIRCULAR_MODE_CENTER;
  t.targetPosition = {-2, 0, 0};
  // Start and target lie opposite each other on the circle, so both ways round are equally long
  // and both choices must give 2 pi.
  for (const std::uint32_t choice : {0u, 1u}) {
    t.ext.choice = choice;
    EXPECT_EQ(TransitionTrajectoryLength(t, {2, 0, 0}, {2, 0, 0}, out), AXO_OK);
    EXPECT_NEAR(out, 2 * pi, 1e-9) << "a half circle of radius 2, choice " << choice;
  }
  t.ext.movementType = 4;
  EXPECT_EQ(TransitionTrajectoryLength(t, {2, 0, 0}, {2, 0, 0}, out), AXO_E_INVALID_VALUE);
}

// One move of a remaining-length run: a line to p, or an arc to p through
// (kind 1) or around (kind 2) aux.
struct LengthMove {
  // 0 is a line, for which aux and choice are not read.
  int kind;
  QelVector3R p;
  QelVector3R aux = {};
  AXO_CircularPathchoice choice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  AXO_BufferMode mode = AXO_BUFFER_MODE_BUFFERED;
  std::uint32_t transition = 0;
  double parameter = 0.0;
};

// As an example, the row Line runs from (0,0,0) to (3,4,0), length 5. When x reaches 1.5 half of
// the way is done, so the probe expects 2.5.
struct RemainingRow {
  const char* name;
  QelVector3R start;              // reached by a line before the block is enabled
  std::vector<LengthMove> moves;  // the first `first` appended, the rest one cycle later...
  std::size_t first;              // ... once the block has seen the first ones run for 20 cycles
  double length;                  // the whole path: RemainingLength when it starts
  double probeX;                  // where the set-point's x first crosses this (from its start's side)...
  double probeLength;             // ... RemainingLength is about this
  double tolerance;               // of remaining + travelled against length (blended: the corners' cut)
};

class GroupRemainingLength : public GroupMotion, public ::testing::WithParamInterface<RemainingRow> {
 protected:
  template <class T>
  BlockRunner<T>& Add(std::vector<std::unique_ptr<BlockRunner<T>>>& list,
                      AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*)) {
    // The runner lives on the heap, so the reference returned here stays valid when the list
    // grows; the lambdas in Append depend on that.
    list.push_back(std::make_unique<BlockRunner<T>>(create, release));
    // EXPECT and not ASSERT, because the fatal form can only be used in functions that return
    // void.
    EXPECT_EQ(list.back()->Make(R()), AXO_OK);
    (*list.back())->AxesGroup = group_;
    Dynamics(**list.back());
    return *list.back();
  }
  // Appends one move; its Run in every cycle from now on.
  void Append(const LengthMove& m) {
    const double p[3] = {m.p.x, m.p.y, m.p.z};
    const double aux[3] = {m.aux.x, m.aux.y, m.aux.z};
    if (m.kind == 0) {
      auto& b = Add(lines_, AXO_FbMoveLinearAbsoluteCreate, AXO_FbMoveLinearAbsoluteRelease);
      std::copy(p, p + 3, b->Position);
      b->BufferMode = m.mode;
      b->TransitionMode = m.transition;
      b->TransitionParameter[0] = m.parameter;
      b.Run(1);
      ASSERT_EQ(b->ErrorID, AXO_OK);
      runs_.push_back([&b] { b.Run(); });
      // Overwritten by each append, so RunMoves waits for the move added last.
      done_ = [&b] { return b->Done != 0; };
    } else {
      auto& b = Add(arcs_, AXO_FbMoveCircularAbsoluteCreate, AXO_FbMoveCircularAbsoluteRelease);
      std::copy(p, p + 3, b->EndPoint);
      std::copy(aux, aux + 3, b->AuxPoint);
      b->CircMode = m.kind == 1 ? AXO_CIRCULAR_MODE_BORDER : AXO_CIRCULAR_MODE_CENTER;
      b->PathChoice = m.choice;
      b->BufferMode = m.mode;
      b->TransitionMode = m.transition;
      b->TransitionParameter[0] = m.parameter;
      b.Run(1);
      ASSERT_EQ(b->ErrorID, AXO_OK);
      runs_.push_back([&b] { b.Run(); });
      done_ = [&b] { return b->Done != 0; };
    }
  }
  // Runs every move (and the two length blocks) once per cycle until the last is done.
  bool RunMoves(const std::function<void()>& each = [] {}, std::uint32_t limit = 20000) {
    for (std::uint32_t k = 0; k < limit; ++k) {
      // Every appended move runs before the callback, and the callback is called outside this loop
      // because it may append moves, which would invalidate an iteration over runs_. done_ is
      // asked afterwards and thus already watches a move just added.
      for (auto& r : runs_) r();
      each();
      if (done_()) return true;
      Step();
    }
    return false;
  }
  QelVector3R SetPoint() { return {P(0), P(1), P(2)}; }

  std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveLinearAbsolute>>> lines_;
  std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveCircularAbsolute>>> arcs_;
  std::vector<std::function<void()>> runs_;
  std::function<bool()> done_;
};

// Every cycle the remaining length and the length travelled since the start
// add up to the whole path; on the way the probe; at the end 0.
TEST_P(GroupRemainingLength, RemainingAndTravelledMakeThePath) {
  const RemainingRow& row = GetParam();
  Make(3);
  Append({0, row.start});
  ASSERT_TRUE(RunMoves());
  Step();
  // Forgets the finished approach line, so the loops below run only the moves of the row. Its
  // runner stays alive in lines_.
  runs_.clear();
  BlockRunner<AXO_FbGroupTrajectoryRemainingLength> rem(AXO_FbGroupTrajectoryRemainingLengthCreate,
                                                        AXO_FbGroupTrajectoryRemainingLengthRelease,
                                                        NoStates<AXO_FbGroupTrajectoryRemainingLength>);
  BlockRunner<AXO_FbGroupTrajectoryTraveledLength> trav(AXO_FbGroupTrajectoryTraveledLengthCreate,
                                                         AXO_FbGroupTrajectoryTraveledLengthRelease,
                                                         NoStates<AXO_FbGroupTrajectoryTraveledLength>);
  ASSERT_EQ(rem.Make(R()), AXO_OK);
  ASSERT_EQ(trav.Make(R()), AXO_OK);
  rem->AxesGroup = trav->AxesGroup = group_;
  rem.Run(1);
  trav.Run(1);
  ASSERT_EQ(rem->Valid, 1);
  // The baseline for the travelled length, so way made before the row's path does not count.
  const double travelled0 = trav->TraveledLength;
  for (std::size_t i = 0; i < row.first; ++i) Append(row.moves[i]);
  bool started = false, probed = false;
  // The probe can lie on either side of the start: the arc from x = 1 meets its probe at 0 going
  // down, the line from 0 meets 1.5 going up.
  const bool probeDown = row.probeX < row.start.x;
  std::uint32_t cycles = 0;
  const auto check = [&] {
    // The look-ahead of the cycle before is in place (rows stay repeatable).
    ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer));
    rem.Run();
    trav.Run();
    ASSERT_EQ(rem->Error, 0) << rem->ErrorID;
    ASSERT_EQ(rem->Valid, 1);
    const double travelled = trav->TraveledLength - travelled0;
    // Until the later moves are appended the block knows only part of the path, so comparisons
    // with the full length wait. In rows that append everything at once they hold from the first
    // cycle.
    const bool all = cycles >= 20 || row.first == row.moves.size();
    if (!started && travelled > 0.0) {
      started = true;
      if (all) {
        EXPECT_NEAR(rem->RemainingLength, row.length, 1e-3) << "at the start";
      }
    }
    if (started && all) {
      const double sum = rem->RemainingLength + travelled;
      EXPECT_LE(sum, row.length + 1e-3) << "cycle " << cycles;
      // The sum may fall as blended corners shorten the path, by up to the row's tolerance, but it
      // must not grow beyond the full length.
      EXPECT_GE(sum, row.length - row.tolerance) << "cycle " << cycles;
    }
    const double x = P(0);
    if (!probed && (probeDown ? x <= row.probeX : x >= row.probeX)) {
      probed = true;
      // The set-point usually lands a little past probeX, by up to the way of one cycle, hence the
      // wide tolerance.
      EXPECT_NEAR(rem->RemainingLength, row.probeLength, 0.1) << "at x " << x;
    }
    // The count is raised before the comparison, so the rest of the moves is appended once, at the
    // end of the twentieth check.
    if (++cycles == 20 && row.first < row.moves.size()) {
      for (std::size_t i = row.first; i < row.moves.size(); ++i) Append(row.moves[i]);
    }
  };
  ASSERT_TRUE(RunMoves(check));
  // Without this a path that never crosses probeX would pass with its probe left out.
  EXPECT_TRUE(probed);
  // At the end (the last value held for one Run) 0.
  Step();
  rem.Run();
  Step();
  rem.Run();
  EXPECT_EQ(rem->Valid, 1);
  EXPECT_EQ(rem->RemainingLength, 0.0);
  rem.Run(0);
  EXPECT_EQ(rem->Valid, 0);
  EXPECT_EQ(CheckFlags(rem.Rows()), "");
}

constexpr double kPi = std::numbers::pi;
// An arc's travelled length is a sum of chords.
constexpr double kArcTol = 1e-3;

// Probe values follow from the geometry. The quarter circle is half done at 45 degrees, x = 0.707,
// leaving pi / 4; three quarters clockwise first meet x = 0 at (0,-1), a quarter in, leaving pi.
// ThreeAppendedInOneCycle is 5 + 1 + 1 + 1 = 8 long with 3.1 left at x = 4.9. BlendedSquare has 40
// - 5 = 35 left less three cuts of 0.44, about 33.7.
INSTANTIATE_TEST_SUITE_P(
    Paths, GroupRemainingLength,
    ::testing::Values(
        RemainingRow{"Line", {0, 0, 0}, {{0, {3, 4, 0}}}, 1, 5.0, 1.5, 2.5, 1e-6},
        RemainingRow{"ArcThroughAuxPoint", {1, 0, 0}, {{1, {-1, 0, 0}, {0, 1, 0}}}, 1, kPi, 0.0, kPi / 2, kArcTol},
        RemainingRow{"QuarterCircleAroundItsCentre",
                     {1, 0, 0},
                     {{2, {0, 1, 0}, {0, 0, 0}, AXO_PATHCHOICE_COUNTER_CLOCKWISE}},
                     1,
                     kPi / 2,
                     std::numbers::sqrt2 / 2,
                     kPi / 4,
                     kArcTol},
        RemainingRow{"ThreeQuartersAroundItsCentreClockwise",
                     {1, 0, 0},
                     {{2, {0, 1, 0}, {0, 0, 0}, AXO_PATHCHOICE_CLOCKWISE}},
                     1,
                     3 * kPi / 2,
                     0.0,
                     kPi,
                     kArcTol},
        RemainingRow{"TwoQueuedLines", {0, 0, 0}, {{0, {2, 0, 0}}, {0, {2, 3, 0}}}, 2, 5.0, 1.0, 4.0, 1e-6},
        RemainingRow{"ThreeAppendedInOneCycle",
                     {0, 0, 0},
                     {{0, {5, 0, 0}}, {0, {5, 1, 0}}, {0, {4, 1, 0}}, {0, {4, 0, 0}}},
                     1,
                     8.0,
                     4.9,
                     3.1,
                     1e-6},
        RemainingRow{"LineThenArcBuffered",
                     {0, 0, 0},
                     {{0, {1, 0, 0}}, {1, {-1, 0, 0}, {0, 1, 0}}},
                     2,
                     1.0 + kPi,
                     0.5,
                     0.5 + kPi,
                     kArcTol},
        RemainingRow{"BlendedSquare",
                     {0, 0, 0},
                     {{0, {10, 0, 0}, {}, {}, AXO_BUFFER_MODE_ABORTING, 3, 1.0},
                      {0, {10, 10, 0}, {}, {}, AXO_BUFFER_MODE_BLENDING_PREVIOUS, 3, 1.0},
                      {0, {0, 10, 0}, {}, {}, AXO_BUFFER_MODE_BLENDING_PREVIOUS, 3, 1.0},
                      {0, {0, 0, 0}, {}, {}, AXO_BUFFER_MODE_BLENDING_PREVIOUS, 3, 1.0}},
                     4,
                     40.0,
                     5.0,
                     33.7,  // three blended corners, each cutting about 0.44
                     3.0}),
    [](const ::testing::TestParamInfo<RemainingRow>& info) { return std::string(info.param.name); });

// 1206 for an axis; 1207 for an arc off the coordinate planes (all z = 1),
// with the next Run trying again.
TEST_F(GroupRemainingLength, RefusesAnAxisAndAnArcOffThePlanes) {
  Make(3);
  BlockRunner<AXO_FbGroupTrajectoryRemainingLength> rem(AXO_FbGroupTrajectoryRemainingLengthCreate,
                                                        AXO_FbGroupTrajectoryRemainingLengthRelease,
                                                        NoStates<AXO_FbGroupTrajectoryRemainingLength>);
  ASSERT_EQ(rem.Make(R()), AXO_OK);
  rem->AxesGroup = bench_.Handle(0);
  rem.Run(1);
  EXPECT_EQ(rem->ErrorID, AXO_E_NO_GROUP);
  EXPECT_EQ(rem->Valid, 0);
  // The input stays high while the handle is corrected, so the error must clear without a new
  // edge.
  rem->AxesGroup = group_;
  rem.Run();
  EXPECT_EQ(rem->Valid, 1) << "a group with no command";
  EXPECT_EQ(rem->RemainingLength, 0.0);
  // Lifts the group to z = 1, so the arc that follows lies parallel to a coordinate plane but not
  // in it.
  Append({0, {1, 0, 1}});
  ASSERT_TRUE(RunMoves());
  Step();
  runs_.clear();
  Append({1, {-1, 0, 1}, {0, 1, 1}});
  Step();
  // Three Runs in a row give the same code, which shows the block evaluates again each time and
  // keeps no old length.
  for (int k = 0; k < 3; ++k) {
    rem.Run();
    EXPECT_EQ(rem->ErrorID, AXO_E_INVALID_VALUE);
    EXPECT_EQ(rem->Valid, 0);
    EXPECT_EQ(rem->RemainingLength, 0.0);
  }
  // The arc itself is a valid move and runs to its end; only its remaining length is refused.
  ASSERT_TRUE(RunMoves());
  EXPECT_EQ(CheckFlags(rem.Rows()), "");
}

}  // namespace
}  // namespace Qel::Axo::Test
