// The synchronised processor: its set-up codes, arrival in exactly the
// cycles asked for, a longer usable plan (297) when they are too few, the
// velocity limit as target speed, the overshoot refusal, and a synchronised
// arrival of 200 cycles on a simulated axis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "axis_bench.h"
#include "kernel/mc_axis_cycle.h"
#include "kernel/mc_transition_sync.h"
#include "movable_test_support.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kNaN;

// Each test gets a processor of its own. If creation fails, p_ stays null and TearDown still runs,
// which the release accepts.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AxoTransitionSyncCreate(&p_, kCycle), AXO_OK); }
  void TearDown() override { AxoTransitionSyncRelease(p_); }
  AXO_Result SetUpWith(const AXO_StateOfMotion3d& from, const AXO_StateOfMotion3d& to, std::uint32_t cycles,
                       const AxoConstraints& limits = {1.0, 4.0, 40.0}) {
    return AxoTransitionSyncSetUp(p_, &limits, &from, &to, cycles);
  }
  // The entries take the interface itself as their first argument, so tests pass E() twice: once
  // to find the entry and once as the processor.
  AxoTransitionInterface* E() { return &p_->sequence.entries; }

  AxoTransitionSync* p_ = nullptr;
};

// Only x moves: every other component of every state is exactly 0.
bool OnlyX(const AXO_StateOfMotion3d& s) {
  // Compared with exactly 0 and no tolerance, because sampling clears the whole state before it
  // writes x. A NaN in one of these components fails too.
  return s.position.y == 0.0 && s.position.z == 0.0 && s.velocity.y == 0.0 && s.velocity.z == 0.0 &&
         s.acceleration.y == 0.0 && s.acceleration.z == 0.0;
}

TEST_F(Sync, SetUpCodes) {
  const AxoConstraints ok{1.0, 4.0, 40.0};
  const AXO_StateOfMotion3d here = At({0.0, 0.0, 0.0});
  const AXO_StateOfMotion3d there = At({0.05, 0.0, 0.0});
  EXPECT_EQ(AxoTransitionSyncSetUp(nullptr, &ok, &here, &there, 400), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionSyncSetUp(p_, nullptr, &here, &there, 400), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionSyncSetUp(p_, &ok, nullptr, &there, 400), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionSyncSetUp(p_, &ok, &here, nullptr, 400), AXO_E_NULL_ARGUMENT);

  struct Case {
    const char* text;
    AxoConstraints limits;
    AXO_StateOfMotion3d from;
    AXO_StateOfMotion3d to;
    std::uint32_t cycles;
    AXO_Result want;
  };
  // The rows follow the order of the checks. The first two share limits that are all 0 and differ
  // in the cycles: 0 cycles answers 1207 before a limit is looked at, while 400 cycles gets as far
  // as the velocity limit and 1188.
  const Case cases[] = {
      {"0 cycles before the limits", {0.0, 0.0, 0.0}, here, there, 0, 1207},
      {"velocity limit 0", {0.0, 0.0, 0.0}, here, there, 400, 1188},
      {"acceleration limit 0", {1.0, 0.0, 0.0}, here, there, 400, 1189},
      {"jerk limit negative", {1.0, 4.0, -40.0}, here, there, 400, 1190},
      {"acceleration limit not a number", {1.0, kNaN, 40.0}, here, there, 400, 1207},
      {"start not a number", ok, At({kNaN, 0.0, 0.0}), there, 400, 1207},
      {"target velocity not a number", ok, here, At({0.05, 0.0, 0.0}, {kNaN, 0.0, 0.0}), 400, 1207},
  };
  for (const Case& c : cases) {
    // A good plan is made first, so the size of 0 below shows that the failed set-up dropped it,
    // not that there was none.
    ASSERT_EQ(SetUpWith(here, there, 400), AXO_OK) << c.text;
    EXPECT_EQ(SetUpWith(c.from, c.to, c.cycles, c.limits), c.want) << c.text;
    EXPECT_EQ(E()->size_(E()), 0) << c.text;
  }
}

TEST_F(Sync, ArrivesInTheCyclesAskedFor) {
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    AXO_StateOfMotion3d to;
    std::uint32_t cycles;
  };
  // The first row has y and z values in both states, which the plan must ignore. The last row
  // starts and ends at speed, so both end velocities matter as well as the distance.
  const Case cases[] = {
      {"rest to rest", At({0.0, 5.0, 6.0}), At({0.05, 7.0, 8.0}), 400},
      {"backwards, much slower than the limits allow", At({1.0, 0.0, 0.0}), At({0.7, 0.0, 0.0}), 3000},
      {"moving start and end", At({0.0, 0.0, 0.0}, {0.2, 0.0, 0.0}), At({0.3, 0.0, 0.0}, {0.1, 0.0, 0.0}), 1000},
  };
  const AxoConstraints limits{1.0, 4.0, 40.0};
  for (const Case& c : cases) {
    ASSERT_EQ(SetUpWith(c.from, c.to, c.cycles), AXO_OK) << c.text;
    EXPECT_EQ(E()->size_(E()), static_cast<std::int32_t>(c.cycles)) << c.text;
    const Delivery run = Deliver(E());
    ASSERT_EQ(run.states.size(), c.cycles) << c.text;
    // The expected start holds x alone, since the delivered samples carry 0 in the other
    // components whatever the given start state had there.
    AXO_StateOfMotion3d start{};
    start.position.x = c.from.position.x;
    start.velocity.x = c.from.velocity.x;
    EXPECT_EQ(Verify(start, run.states, limits), "") << c.text;
    std::size_t notOnlyX = 0;
    // Counted over the run and asserted once, so a fault gives one message instead of one for each
    // sample.
    for (const AXO_StateOfMotion3d& s : run.states) notOnlyX += OnlyX(s) ? 0 : 1;
    EXPECT_EQ(notOnlyX, 0u) << c.text;
    const AXO_StateOfMotion3d& last = run.states.back();
    EXPECT_NEAR(last.position.x, c.to.position.x, 1e-9) << c.text;
    EXPECT_NEAR(last.velocity.x, c.to.velocity.x, 1e-9) << c.text;
    EXPECT_TRUE(OnlyX(*E()->back_(E()))) << c.text;
  }
}

TEST_F(Sync, TooFewCyclesGiveALongerPlanThatStillRuns) {
  // 0.05 from rest to rest needs T = 4 (0.05 / 80)^(1/3) = 0.342 s. The
  // pacing coordinate cannot stretch to that: it runs at its limit and
  // changes speed slowly, so the common time found is far longer.
  const double T = RestToRestTime(0.05, 1.0, 4.0, 40.0);
  ASSERT_GT(T, 0.1);
  EXPECT_EQ(SetUpWith(At({0.0, 0.0, 0.0}), At({0.05, 0.0, 0.0}), 100), AXO_E_ARRIVAL_CYCLES);
  // T is a lower bound on the length, not the length itself, because the pacing coordinate makes
  // the common time longer.
  EXPECT_GE(E()->size_(E()), static_cast<std::int32_t>(Samples(T)));
  const Delivery run = Deliver(E(), 100000);
  // The last state delivered is the arrival only if the plan ran out, so this is asserted before
  // that state is read.
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(Verify(At({0.0, 0.0, 0.0}), run.states, {1.0, 4.0, 40.0}), "");
  EXPECT_NEAR(run.states.back().position.x, 0.05, 1e-9);
}

TEST_F(Sync, TargetSpeedAtTheLimitAndOvershoot) {
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    AXO_StateOfMotion3d to;
    std::uint32_t cycles;
    AXO_Result want;
  };
  // The first two targets exceed the limit by 5e-9, inside the 1e-8 band. In the overshoot row the
  // axis has speed 1 and 0.001 to go, but stopping at full deceleration 4 takes at least 1 / (2 *
  // 4) = 0.125, so it must pass the target.
  const Case cases[] = {
      {"just above the limit", At({0.0, 0.0, 0.0}), At({1.0, 0.0, 0.0}, {1.0 + 5e-9, 0.0, 0.0}), 1500, 0},
      {"just above the limit, backwards", At({0.0, 0.0, 0.0}), At({-1.0, 0.0, 0.0}, {-1.0 - 5e-9, 0.0, 0.0}), 1500,
       0},
      {"overshoot", At({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}), At({0.001, 0.0, 0.0}), 100, 296},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetUpWith(c.from, c.to, c.cycles), c.want) << c.text;
    // Unlike 297, an overshoot leaves no samples, so there is nothing to deliver for this row.
    if (c.want != AXO_OK) {
      EXPECT_EQ(E()->size_(E()), 0) << c.text;
      continue;
    }
    const Delivery run = Deliver(E());
    ASSERT_EQ(run.states.size(), c.cycles) << c.text;
    // The tolerance of 1e-12 is far below the 5e-9 excess, so it tells the limit from the speed
    // that was asked for.
    EXPECT_NEAR(std::fabs(run.states.back().velocity.x), 1.0, 1e-12) << c.text << ": the limit itself";
  }
}

// ---- On a simulated axis ----

TEST(SyncOnAnAxis, ACommandOf200CyclesArrivesInCycle200) {
  using namespace Qel::Axo::Test;
  using namespace movable_test;
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  AxoAxis* axis = bench.Axis(0);
  QelDriveSimDrive* drive = bench.Drive(0);
  ASSERT_NE(axis, nullptr);
  const QelDriveSimModel model{0, 0, 0.001, 1};
  ASSERT_EQ(QelDriveSimSetModel(drive, &model), QEL_DRIVE_SIM_OK);
  axis->driveOutput.targetPower.value = 1;
  ASSERT_EQ(bench.Step(2), 0u);
  ASSERT_EQ(axis->state, AXO_AXIS_STATE_STAND_STILL);
  // The axis is brought to standstill with power on, then enabled both ways and put in
  // synchronised motion before the first set-point; the loop below expects to find it in that
  // state after every commit.
  axis->enablePositive = axis->enableNegative = 1;
  AxoAxisSetSynchronizedMotion(axis);

  Pair pair;
  ASSERT_TRUE(pair.Made());
  AxoFbMovableInterface* m = nullptr;
  ASSERT_EQ(AxoFbMovableCreate(&m, 0.001), AXO_OK);
  AxoFbMovableCfg cfg = LineCfg({1.0, 0.0, 0.0}, {50.0, 500.0, 5000.0});
  cfg.ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
  // For this movement type the mode carries the number of cycles. One unit from rest to rest at
  // jerk 5000 takes about (32 / 5000)^(1/3) = 0.186 s, so 200 cycles of 0.001 s are enough.
  cfg.ext.mode = 200;
  AxoFbMovableInitialize(m, AXO_BUFFER_MODE_ABORTING, &cfg, nullptr, &pair.pair, axis->name);

  // The cycle as the command buffer runs it: Begin, the command's set-point
  // from the axis's commanded state handed to the axis, Commit.
  std::vector<double> written;
  AxoFbMovableStep step{AXO_FB_RUNNING, AXO_OK};
  // The bound lies ten cycles past the expected arrival, so a command that never finishes ends the
  // loop and fails the checks below instead of hanging the test.
  for (int cycle = 1; cycle <= 210 && step.status == AXO_FB_RUNNING; ++cycle) {
    ASSERT_EQ(AxoAxisBegin(axis), AXO_OK);
    AXO_StateOfMotion3d in{}, out{};
    AxoGetStateFromAxis(axis, &in);
    step = AxoFbMovableProcess(m, &in, &out);
    AxoSetStateToAxis(axis, &out);
    ASSERT_EQ(AxoAxisCommit(axis), AXO_OK);
    ASSERT_EQ(axis->state, AXO_AXIS_STATE_SYNCHRONIZED_MOTION) << "cycle " << cycle << ": set-point refused with " << axis->errorId;
    // Recorded after the commit, so element i is the set position of cycle i + 1.
    written.push_back(axis->setPosition);
  }
  EXPECT_EQ(step.status, AXO_FB_FINISHED) << step.code;
  ASSERT_EQ(written.size(), 200u) << "finished in cycle 200";
  EXPECT_NEAR(written[199], 1.0, 1e-9);
  // Element 198 is cycle 199. Still being off target there shows that the arrival falls in cycle
  // 200 and was not reached early and held.
  EXPECT_GT(std::fabs(written[198] - 1.0), 1e-7) << "not there one cycle earlier";
  const AxoDriveOutputRecord* last = QelDriveSimWrittenRecord(drive, QelDriveSimWriteCount(drive) - 1);
  ASSERT_NE(last, nullptr);
  // One unit of axis position is 1000 raw units on this drive.
  EXPECT_EQ(last->targetPositionRaw.value, 1000) << "the drive was sent the target";
  AxoFbMovableRelease(m);
}

}  // namespace
