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
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_trajectory.h"

namespace Qel::Axo::Test {
namespace {

#define MOTION_RUNNER(var, Name) BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release)

constexpr double kV = 50.0, kA = 500.0, kJ = 5000.0;
const KinematicLimits kAxisLimits{100.0, 1000.0, 10000.0};

class GroupMotion : public ::testing::Test {
 protected:
  // A group of `axes` bench axes in slots 0.., enabled (unless told not).
  void Make(std::uint32_t axes = 2, bool enable = true) {
    AxisBenchConfig config;
    config.axes = 4;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    Step(30);
    for (std::uint32_t i = 0; i < axes; ++i) {
      BlockRunner<AXO_FbAddAxisToGroup> add(AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease,
                                            ExecuteStates<AXO_FbAddAxisToGroup>);
      ASSERT_EQ(add.Make(R()), AXO_OK);
      add->AxesGroup = group_;
      add->Axis = bench_.Handle(i);
      add->IdentInGroup = i;
      add.Run(1);
      ASSERT_EQ(add->ErrorID, AXO_OK);
      group_ = add->AxesGroup;
    }
    axes_ = axes;
    if (enable) Enable();
    recorder_ = std::make_unique<CycleRecorder>(bench_);
  }
  void Enable() {
    BlockRunner<AXO_FbGroupEnable> en(AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease,
                                      ExecuteStates<AXO_FbGroupEnable>);
    ASSERT_EQ(en.Make(R()), AXO_OK);
    en->AxesGroup = group_;
    en.Run(1);
    ASSERT_EQ(en->ErrorID, AXO_OK);
  }
  void TearDown() override {
    if (recorder_ == nullptr) return;
    for (std::uint32_t i = 0; i < axes_; ++i) {
      EXPECT_EQ(VerifyAxis(recorder_->Samples(i), kAxisLimits, 0.001, 1000.0), "") << "axis " << i;
    }
    std::vector<const std::vector<AxisSample>*> members;
    for (std::uint32_t i = 0; i < axes_; ++i) members.push_back(&recorder_->Samples(i));
    EXPECT_EQ(VerifyPathSpeed(members, kV), "");
    if (G() != nullptr) AxoGroupSetDisabled(G());
  }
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
      m->BufferMode = moves_.size() == 1 ? AXO_BUFFER_MODE_ABORTING : mode;
      m->TransitionMode = transition;
      m->TransitionParameter[0] = parameter;
      m.Run(1);
      ASSERT_EQ(m->ErrorID, AXO_OK);
    }
  }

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
  const std::int64_t live = QelOsalTestLiveAllocations();
  bool created = false;
  for (std::uint32_t skip = 0; !created; ++skip) {
    ASSERT_LT(skip, 64u);
    QelOsalTestFailAllocationAfter(skip);
    AXO_FbMoveLinearAbsolute* l = nullptr;
    const AXO_Result made = AXO_FbMoveLinearAbsoluteCreate(bench.Registry(), &l);
    QelOsalTestFailNextAllocations(0);
    created = made == AXO_OK;
    if (created) {
      AXO_FbMoveLinearAbsoluteRelease(l);
    } else {
      EXPECT_EQ(made, AXO_E_NO_MEMORY) << skip;
      EXPECT_EQ(l, nullptr);
    }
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
  Step();
  m.Run();
  EXPECT_EQ(State(), AXO_GROUP_STATE_MOVING);
  EXPECT_EQ(m->Active, 1);
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0; }));
  EXPECT_NEAR(P(0), 10.0, 1e-9);
  EXPECT_NEAR(P(1), 20.0, 1e-9);
  Step();
  EXPECT_EQ(State(), AXO_GROUP_STATE_STANDBY);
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
  a->Distance[0] = 3.0;
  a->Distance[1] = 4.0;
  b->Distance[0] = -1.0;
  b->Distance[1] = 2.0;
  a.Run(1);
  b.Run(1);
  ASSERT_TRUE(RunUntil(b, [&] { return b->Done != 0; }));
  a.Run();
  EXPECT_EQ(a->Done, 1);
  EXPECT_NEAR(P(0), 2.0, 1e-9);
  EXPECT_NEAR(P(1), 6.0, 1e-9);
  EXPECT_EQ(CheckFlags(a.Rows()), "");
  EXPECT_EQ(CheckFlags(b.Rows()), "");
}

TEST_F(GroupMotion, SquareWithBlendedCornersDoesNotStopAtTheSeams) {
  Make();
  Square(AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.5);
  Step();
  ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer));
  auto& last = *moves_.back();
  for (std::uint32_t k = 0; k < 20000 && last->Done == 0; ++k) {
    for (auto& m : moves_) m->Run();
    Step();
    ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer));
  }
  ASSERT_EQ(last->Done, 1);
  for (auto& m : moves_) EXPECT_EQ(CheckFlags(m->Rows()), "");
  EXPECT_NEAR(P(0), 0.0, 1e-9);
  EXPECT_NEAR(P(1), 0.0, 1e-9);
  // No standstill between the start and the end: the path speed stays up.
  const auto& x = recorder_->Samples(0);
  const auto& y = recorder_->Samples(1);
  std::size_t first = 0, end = x.size();
  while (first < end && std::hypot(x[first].velocity, y[first].velocity) < 1e-9) ++first;
  while (end > first && std::hypot(x[end - 1].velocity, y[end - 1].velocity) < 1e-9) --end;
  for (std::size_t k = first; k < end; ++k) {
    ASSERT_GT(std::hypot(x[k].velocity, y[k].velocity), 1e-3)
        << "stopped at sample " << k << " of " << end << " at " << x[k].position << ", " << y[k].position;
  }
}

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
  ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0 || m->Error != 0; }));
  ASSERT_EQ(m->Error, 0) << m->ErrorID;
  EXPECT_NEAR(P(0), c.end[0], 1e-9);
  EXPECT_NEAR(P(1), c.end[1], 1e-9);
  const auto& x = recorder_->Samples(0);
  const auto& y = recorder_->Samples(1);
  double low = 0.0, high = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    ASSERT_NEAR(std::hypot(x[k].position - 10.0, y[k].position), 10.0, 1e-6) << k;
    low = std::min(low, y[k].position);
    high = std::max(high, y[k].position);
  }
  if (c.ySign > 0) {
    EXPECT_GT(high, 9.9);
    EXPECT_GT(low, -1e-6) << "never below the chord's line";
  } else {
    EXPECT_LT(low, -9.9) << "through (10,-10)";
  }
}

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
  l->Position[0] = 5.0;
  l->Position[1] = 5.0;
  Dynamics(*l);
  l.Run(1);
  ASSERT_TRUE(RunUntil(l, [&] { return l->Done != 0; }));
  Step();
  recorder_->Clear();
  MOTION_RUNNER(m, MoveCircularRelative);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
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
    EXPECT_NEAR(P(0) * 0.75, P(1), 1e-6) << "braked along the path";
    EXPECT_LT(P(0), 40.0);
  }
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
  Step(20);
  s.Run();
  EXPECT_EQ(s->Done, 1);
  EXPECT_EQ(State(), AXO_GROUP_STATE_STOPPING);
  StoppedOnThePath();
  // A move started meanwhile is refused by the group state.
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  Dynamics(*m);
  m->BufferMode = AXO_BUFFER_MODE_BUFFERED;
  m.Run(1);
  Step(3);
  m.Run();
  s.Run();
  // The stop holds the buffer: the buffered move waits behind it.
  EXPECT_EQ(State(), AXO_GROUP_STATE_STOPPING);
  s.Run(0);
  ASSERT_TRUE(RunUntil(s, [&] { return s->Done == 0 && s->Busy == 0; }, 10));
  EXPECT_EQ(s->ErrorID, AXO_OK);
  m.Run();
  EXPECT_TRUE(m->Error == 0 || m->ErrorID == AXO_E_AXIS_NOT_IDLE) << m->ErrorID;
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
  s->Execute = 0;
  ASSERT_TRUE(RunUntil(s, [&] { return s->Done != 0; }));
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
  ASSERT_TRUE(RunUntil(h, [&] { return h->Done != 0 || h->Error != 0; }, 100));
  EXPECT_EQ(h->ErrorID, AXO_OK);
  s.Run(1);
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
  t->AxesGroup = bench_.Handle(0);
  t.Run(1);
  EXPECT_EQ(t->ErrorID, AXO_E_NO_GROUP) << "an axis is no group";
  t->AxesGroup = group_;
  t.Run();
  EXPECT_EQ(t->Valid, 1);
  EXPECT_EQ(t->TraveledLength, 0.0);
  Square(AXO_BUFFER_MODE_BUFFERED, 0, 0.0);
  auto& last = *moves_.back();
  for (std::uint32_t k = 0; k < 20000 && last->Done == 0; ++k) {
    for (auto& m : moves_) m->Run();
    t.Run();
    Step();
  }
  ASSERT_EQ(last->Done, 1);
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
  Step(50);
  m->Position[0] = 10.0 + 1e-9;
  m->CoordSystem = 3;
  m.Run();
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
  m.Run(0);
  m->Velocity = kV;  // only the dynamics: the running command takes them
  m.Run(1);
  EXPECT_EQ(m->Error, 0);
  Step(100);
  m.Run();
  EXPECT_GT(std::hypot(bench_.Axis(0)->setVelocity, bench_.Axis(1)->setVelocity), 20.0 + 1.0) << "faster now";
  m.Run(0);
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
  m.Run();
  Step(200);
  m.Run();
  EXPECT_NEAR(std::hypot(bench_.Axis(0)->setVelocity, bench_.Axis(1)->setVelocity), 30.0, 1e-6);
  m->PathChoice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  m.Run();
  EXPECT_EQ(m->ErrorID, AXO_E_PATH_CHOICE_CHANGED);
}

TEST_F(GroupMotion, AnotherGroupOnAReEdgeIs1104) {
  Make(2);
  // A second group of the other two axes.
  std::uint32_t other = 0;
  for (std::uint32_t i = 2; i < 4; ++i) {
    BlockRunner<AXO_FbAddAxisToGroup> add(AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease,
                                          ExecuteStates<AXO_FbAddAxisToGroup>);
    ASSERT_EQ(add.Make(R()), AXO_OK);
    add->AxesGroup = other;
    add->Axis = bench_.Handle(i);
    add->IdentInGroup = i - 2;
    add.Run(1);
    other = add->AxesGroup;
  }
  MOTION_RUNNER(m, MoveLinearAbsolute);
  ASSERT_EQ(m.Make(R()), AXO_OK);
  m->AxesGroup = group_;
  m->Position[0] = 30.0;
  Dynamics(*m);
  m.Run(1);
  Step(10);
  m.Run(0);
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

}  // namespace
}  // namespace Qel::Axo::Test
