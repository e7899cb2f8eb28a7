// The coupling blocks on the bench: GearIn's law over source x ratio, its
// updates, Unsync (GearOut, CamOut) and aborting moves, CombineAxes' table,
// bad input, the unlink rule, and releases while coupled.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "kernel/mc_buffer.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_unsync.h"

namespace Qel::Axo::Test {
namespace {

// The bench's cycle time in seconds, used to integrate velocities and to check the recorded
// motion.
constexpr double kT = 0.001;
const KinematicLimits kLimits{100, 1000, 10000};  // the bench's axes

// Reaches the block behind a record, for its command and state. T must be the record of a motion
// block, because the downcast is not checked.
template <class T>
MotionFB<T>* Block(T* r) {
  return static_cast<MotionFB<T>*>(Qel::FunctionBlock<T>::FromRecord(r));
}

// The runner is bound to its create and release functions, so a test only declares it. It releases
// the block when it goes out of scope, which the release tests rely on.
struct Velocity : BlockRunner<AXO_FbMoveVelocity> {
  Velocity() : BlockRunner(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease) {}
};
struct Gear : BlockRunner<AXO_FbGearIn> {
  Gear() : BlockRunner(AXO_FbGearInCreate, AXO_FbGearInRelease) {}
};
struct Combine : BlockRunner<AXO_FbCombineAxes> {
  Combine() : BlockRunner(AXO_FbCombineAxesCreate, AXO_FbCombineAxesRelease) {}
};
using Unsync = BlockRunner<AXO_FbUnsync>;

// Blocks made on one bench are gone before the next Start.
class Coupling : public ::testing::Test {
 public:
  void SetUp() override { Start(); }
  // Also called inside tests, once for each case, so that no link, error or position carries over.
  // The old entries of runs_ refer to blocks that went out of scope with the previous case and
  // have to go before the next Cycle.
  void Start() {
    runs_.clear();
    AxisBenchConfig config;
    config.axes = 4;
    config.bufferLocks = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(20), 0u);
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  // Whether axis i is linked as some slave's master. The start value 2 equals neither answer, so a
  // failed query cannot pass for one.
  std::uint8_t Linked(std::uint32_t i) {
    std::uint8_t linked = 2;
    EXPECT_EQ(AXO_EnvIsAxisLinked(bench_.Env(), A(i), &linked), AXO_ENV_OK);
    return linked;
  }

  // A MoveVelocity on axis i at v, run every cycle from now on; returns once
  // the velocity is held.
  void Drive(Velocity& h, std::uint32_t i, double v) {
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    h->Axis = bench_.Handle(i);
    // The block takes the speed as a magnitude and the sign as Direction, 1 for negative.
    h->Velocity = std::fabs(v);
    h->Direction = v < 0 ? 1 : 0;
    h->Acceleration = 500.0;
    h->Jerk = 5000.0;
    // The entry refers to the caller's runner, which must live until the entry is removed or runs_
    // is cleared.
    runs_.push_back([&h] { h.Run(1); });
    for (int k = 0; k < 2000 && h->InVelocity == 0; ++k) Cycle();
    // A fatal failure here leaves only this helper; a caller that must stop as well has to check
    // for it.
    ASSERT_EQ(h->InVelocity, 1u) << h->ErrorID;
  }
  // The blocks run, then one cycle, then the recorder (when given).
  void Cycle(CycleRecorder* recorder = nullptr) {
    // Because the blocks run before the cycle, their outputs show the state of the cycle before,
    // while the axes already show the new one when Cycle returns.
    for (auto& run : runs_) run();
    ASSERT_EQ(bench_.Step(1), 0u);
    if (recorder != nullptr) recorder->Record();
  }
  // Only fills in the record. The block has not run yet, so a test can still change inputs before
  // the first edge.
  void MakeGear(Gear& g, std::uint32_t master, std::uint32_t slave, std::int32_t num = 1, std::uint32_t den = 1,
                std::uint32_t source = 0) {
    ASSERT_EQ(g.Make(bench_.Registry()), AXO_OK);
    g->Master = bench_.Handle(master);
    g->Slave = bench_.Handle(slave);
    g->RatioNumerator = num;
    g->RatioDenominator = den;
    g->MasterValueSource = source;
    g->Acceleration = 500.0;
    g->Deceleration = 5000.0;
  }
  // Runs the gear with the other blocks until InGear (or the bound).
  void GearUp(Gear& g, CycleRecorder* recorder = nullptr) {
    // The entry is the last of runs_, so a test can take it out with pop_back and run the gear by
    // hand.
    runs_.push_back([&g] { g.Run(1); });
    // Stops on an error too, so that the assertion below reports its code and not a timeout.
    for (int k = 0; k < 3000 && g->InGear == 0 && g->Error == 0; ++k) Cycle(recorder);
    ASSERT_EQ(g->InGear, 1u) << g->ErrorID;
  }
  void MakeCombine(Combine& c, std::uint32_t mode = 0) {
    ASSERT_EQ(c.Make(bench_.Registry()), AXO_OK);
    c->Master1 = bench_.Handle(0);
    c->Master2 = bench_.Handle(1);
    c->Slave = bench_.Handle(2);
    c->CombineMode = mode;
  }
  // Masters 0 and 1 at 10 and 4, the slave 2 combining them by mode 0: the
  // combine block run every cycle from now on; returns once InSync.
  void CombineInSync(Velocity& m1, Velocity& m2, Combine& h) {
    // Both masters hold their velocity before the combining block starts, because a master that
    // accelerates during the slave's ramp ends the block with an error.
    Drive(m1, 0, 10.0);
    Drive(m2, 1, 4.0);
    MakeCombine(h, 0);
    runs_.push_back([&h] { h.Run(1); });
    for (int k = 0; k < 3000 && h->InSync == 0; ++k) Cycle();
    ASSERT_EQ(h->InSync, 1u) << h->ErrorID;
  }

  AxisBench bench_;
  // Called in the order added, once per Cycle. The entries hold references, not blocks.
  std::vector<std::function<void()>> runs_;
};

// ---- Create and Release ----

TEST_F(Coupling, CreateSeedsTheRecordsAndRefusesNull) {
  AXO_FbGearIn* g = nullptr;
  EXPECT_EQ(AXO_FbGearInCreate(nullptr, &g), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_FbGearInCreate(bench_.Registry(), nullptr), AXO_E_NULL_ARGUMENT);
  ASSERT_EQ(AXO_FbGearInCreate(bench_.Registry(), &g), AXO_OK);
  EXPECT_EQ(g->RatioNumerator, 1);
  EXPECT_EQ(g->RatioDenominator, 1u);
  const auto gearRun = g->Run;
  EXPECT_EQ(gearRun, &FbMotionRun<AXO_FbGearIn>);
  AXO_FbGearInRelease(g);
  // A null record is accepted.
  AXO_FbGearInRelease(nullptr);

  AXO_FbCombineAxes* c = nullptr;
  EXPECT_EQ(AXO_FbCombineAxesCreate(nullptr, &c), AXO_E_NULL_ARGUMENT);
  ASSERT_EQ(AXO_FbCombineAxesCreate(bench_.Registry(), &c), AXO_OK);
  EXPECT_EQ(c->GearRatioNumeratorM1, 1);
  EXPECT_EQ(c->GearRatioDenominatorM1, 1);
  EXPECT_EQ(c->GearRatioNumeratorM2, 1);
  EXPECT_EQ(c->GearRatioDenominatorM2, 1);
  AXO_FbCombineAxesRelease(c);
  AXO_FbCombineAxesRelease(nullptr);

  using CreateFn = AXO_Result (*)(QelRefRegistryEntity*, AXO_FbUnsync**);
  using ReleaseFn = void (*)(AXO_FbUnsync*);
  // The three blocks share one record type and one Run function and differ only in their create
  // and release functions.
  const std::pair<CreateFn, ReleaseFn> unsyncs[] = {{AXO_FbUnsyncCreate, AXO_FbUnsyncRelease},
                                                    {AXO_FbGearOutCreate, AXO_FbGearOutRelease},
                                                    {AXO_FbCamOutCreate, AXO_FbCamOutRelease}};
  for (const auto& [create, release] : unsyncs) {
    AXO_FbUnsync* u = nullptr;
    EXPECT_EQ(create(nullptr, &u), AXO_E_NULL_ARGUMENT);
    ASSERT_EQ(create(bench_.Registry(), &u), AXO_OK);
    const auto run = u->Run;
    EXPECT_EQ(run, (&FbExecuteRun<AXO_FbUnsync, AXO_Result>));
    release(u);
    release(nullptr);
  }
}

// ---- GearIn's law ----

TEST_F(Coupling, GearInRampsThenLocksThePositionToThePreviousCycleMasterValues) {
  struct Ratio {
    std::int32_t num;
    std::uint32_t den;
  };
  // Six combinations, each on a fresh bench. The ratios cover equal speed, a faster slave and a
  // reversed, slower one.
  for (const std::uint32_t source : {0u, 1u}) {
    for (const Ratio ratio : {Ratio{1, 1}, Ratio{2, 1}, Ratio{-1, 2}}) {
      const std::string text = "source " + std::to_string(source) + ", ratio " + std::to_string(ratio.num) + "/" +
                               std::to_string(ratio.den);
      Start();
      Velocity master;
      Drive(master, 0, 10.0);
      CycleRecorder recorder(bench_);
      Gear g;
      MakeGear(g, 0, 1, ratio.num, ratio.den, source);
      runs_.push_back([&g] { g.Run(1); });
      // The cast comes first because the denominator is unsigned: -1 divided by 2u in integers
      // would turn the -1 into 4294967295 instead of giving -0.5.
      const double r = static_cast<double>(ratio.num) / ratio.den;
      // S of each cycle: the master's set-point, or actual position and
      // velocity, of the cycle before.
      double previousPosition = source == 0 ? A(0)->setPosition : A(0)->actualPosition;
      double previousVelocity = source == 0 ? A(0)->setVelocity : A(0)->actualVelocity;
      bool inGear = false;
      // The positions of slave and master at the moment of locking. From then on only the travel
      // from this pair counts.
      double slaveRef = 0, masterRef = 0;
      int geared = 0;
      // More than 1,000 of these cycles have to be in gear, which also bounds the length of the
      // ramp.
      for (int k = 0; k < 1500; ++k) {
        Cycle(&recorder);
        ASSERT_EQ(g->Error, 0u) << text << ": " << g->ErrorID;
        // The link exists from the start, already while the slave is ramping.
        EXPECT_EQ(Linked(0), 1u) << text << ", cycle " << k;
        if (inGear) {
          ++geared;
          // At 10 units/s the master travels 0.01 in a cycle, so at 2/1 the slave moves by 0.02.
          // Measuring from the reference pair keeps an error from hiding in small steps, since any
          // drift adds up.
          ASSERT_NEAR(A(1)->setPosition, slaveRef + (previousPosition - masterRef) * r, 1e-9) << text << ", " << k;
          ASSERT_NEAR(A(1)->setVelocity, previousVelocity * r, 1e-9) << text << ", cycle " << k;
        } else if (g->InGear != 0) {
          // Locked in the cycle before this Run: the reference pair.
          inGear = true;
          // The slave's position is of the cycle just done and the master's of the one before it,
          // the same lag the law has.
          slaveRef = A(1)->setPosition;
          masterRef = previousPosition;
        }
        // Updated last, so that the next pass compares the slave with the master values of the
        // cycle before.
        previousPosition = source == 0 ? A(0)->setPosition : A(0)->actualPosition;
        previousVelocity = source == 0 ? A(0)->setVelocity : A(0)->actualVelocity;
      }
      ASSERT_TRUE(inGear) << text;
      EXPECT_GT(geared, 1000) << text;
      EXPECT_EQ(A(1)->state, AXO_AXIS_STATE_SYNCHRONIZED_MOTION) << text;
      // The three ratios give 10, 20 and -5.
      EXPECT_NEAR(A(1)->setVelocity, 10.0 * r, 1e-9) << text;
      EXPECT_EQ(VerifyAxis(recorder.Samples(1), kLimits, kT, 1000.0), "") << text;
      EXPECT_EQ(CheckFlags(g.Rows()), "") << text;
    }
  }
}

TEST_F(Coupling, GearInOnAStandingMasterLocksAtOnceAndFollowsItsStart) {
  CycleRecorder recorder(bench_);
  Gear g;
  MakeGear(g, 0, 1, -2, 1);
  GearUp(g, &recorder);
  // Master and slave both stand, so the velocities already match and InGear comes within four
  // Runs.
  EXPECT_LT(g.Rows().size(), 5u) << "nothing to ramp";
  const double slave = A(1)->setPosition, master = A(0)->setPosition;
  // The master starts: the slave follows its acceleration too (at twice
  // the master's, within the slave's limits).
  Velocity late;
  ASSERT_EQ(late.Make(bench_.Registry()), AXO_OK);
  late->Axis = bench_.Handle(0);
  late->Velocity = 10.0;
  // At the ratio of -2 the slave needs an acceleration of 1000 and a jerk of 10000, exactly its
  // maxima. A faster start of the master would exceed them.
  late->Acceleration = 500.0;
  late->Jerk = 5000.0;
  runs_.push_back([&late] { late.Run(1); });
  for (int k = 0; k < 300; ++k) Cycle(&recorder);
  EXPECT_EQ(late->InVelocity, 1u);
  EXPECT_EQ(g->InGear, 1u) << g->ErrorID;
  EXPECT_NEAR(A(1)->setVelocity, -20.0, 1e-9);
  // The slave follows the master's value of the cycle before, so its travel is compared with
  // commandedPosition; at 10 units/s the new set-point is already 0.01 further.
  EXPECT_NEAR(A(1)->setPosition - slave, -2.0 * (A(0)->commandedPosition - master), 1e-9);
  EXPECT_EQ(VerifyAxis(recorder.Samples(1), kLimits, kT, 1000.0), "");
}

TEST_F(Coupling, GearInContinuousUpdateRegearsANewRatioAndEndsOnAChangedSource) {
  Velocity master;
  Drive(master, 0, 10.0);
  CycleRecorder recorder(bench_);
  Gear g;
  MakeGear(g, 0, 1);
  g->ContinuousUpdate = 1;
  GearUp(g, &recorder);
  g->RatioNumerator = 2;
  // InGear may still be 1 right after the change, so it has to be seen falling before its return
  // counts as the new lock.
  bool cleared = false;
  for (int k = 0; k < 3000; ++k) {
    Cycle(&recorder);
    ASSERT_EQ(g->Error, 0u) << g->ErrorID;
    if (g->InGear == 0) cleared = true;
    if (cleared && g->InGear != 0) break;
  }
  EXPECT_TRUE(cleared) << "InGear cleared while ramping";
  ASSERT_EQ(g->InGear, 1u) << "locked again";
  for (int k = 0; k < 50; ++k) Cycle(&recorder);
  // The master's 10 at the new ratio of 2.
  EXPECT_NEAR(A(1)->setVelocity, 20.0, 1e-9);
  EXPECT_EQ(VerifyAxis(recorder.Samples(1), kLimits, kT, 1000.0), "");
  // The block checks its inputs at each Run while ContinuousUpdate is set, so one Cycle without a
  // new edge is enough to end it.
  g->MasterValueSource = 1;
  Cycle();
  EXPECT_EQ(g->Error, 1u);
  EXPECT_EQ(g->ErrorID, AXO_E_VALUE_SOURCE_CHANGED);
  EXPECT_EQ(Linked(0), 0u) << "unlinked at the end";
  EXPECT_EQ(CheckFlags(g.Rows()), "");
}

// ---- Leaving the coupling ----

TEST_F(Coupling, UnsyncGearOutAndCamOutKeepTheVelocityAndAbortTheGear) {
  using CreateFn = AXO_Result (*)(QelRefRegistryEntity*, AXO_FbUnsync**);
  using ReleaseFn = void (*)(AXO_FbUnsync*);
  struct Case {
    const char* text;
    CreateFn create;
    ReleaseFn release;
  };
  const Case cases[] = {{"Unsync", AXO_FbUnsyncCreate, AXO_FbUnsyncRelease},
                        {"GearOut", AXO_FbGearOutCreate, AXO_FbGearOutRelease},
                        {"CamOut", AXO_FbCamOutCreate, AXO_FbCamOutRelease}};
  for (const Case& c : cases) {
    // A fresh bench for each block, since the one before leaves the slave moving on its own.
    Start();
    Velocity master;
    Drive(master, 0, 10.0);
    CycleRecorder recorder(bench_);
    Gear g;
    // The ratio 3/2 makes the slave run at 15, a speed that differs from the master's, so keeping
    // the velocity can be told from following the master.
    MakeGear(g, 0, 1, 3, 2);
    GearUp(g, &recorder);
    Unsync u(c.create, c.release, ExecuteStates<AXO_FbUnsync>);
    ASSERT_EQ(u.Make(bench_.Registry()), AXO_OK);
    u->Axis = bench_.Handle(1);
    g.NoteLaterCommand();
    // The first Run only issues the command. Taking over the axis needs a cycle, and Done comes
    // with the Run after it.
    EXPECT_EQ(u.Run(1).busy, 1u) << c.text;
    EXPECT_EQ(u->Done, 0u) << c.text;
    Cycle(&recorder);
    EXPECT_EQ(u.Run(1).done, 1u) << c.text << ": " << u->ErrorID;
    EXPECT_EQ(u->Busy, 0u) << c.text;
    // Cycle ran the gear before the takeover, so the gear needs another Run to show that it was
    // aborted.
    g.Run(1);
    EXPECT_EQ(g->CommandAborted, 1u) << c.text << ": " << g->ErrorID;
    EXPECT_EQ(g->InGear, 0u) << c.text;
    EXPECT_EQ(A(1)->masterCount, 0u) << c.text;
    EXPECT_EQ(Linked(0), 0u) << c.text;
    // The gear is still run with Execute high in these cycles. Without a new edge it must not
    // couple again, and the slave has to keep its 15.
    for (int k = 0; k < 200; ++k) Cycle(&recorder);
    EXPECT_EQ(A(1)->state, AXO_AXIS_STATE_CONTINUOUS_MOTION) << c.text;
    EXPECT_NEAR(A(1)->setVelocity, 15.0, 1e-9) << c.text;
    EXPECT_EQ(VerifyAxis(recorder.Samples(1), kLimits, kT, 1000.0), "") << c.text;
    EXPECT_EQ(CheckFlags(g.Rows()), "") << c.text;
    EXPECT_EQ(CheckFlags(u.Rows()), "") << c.text;
    // Not synchronised any more: 265.
    u.Run(0);
    EXPECT_EQ(u.Run(1).errorId, AXO_E_AXIS_NOT_IDLE) << c.text;
  }
}

TEST_F(Coupling, AnAbortingMoveAbsoluteOnTheSlaveAbortsTheGearAndTheLinkGoes) {
  Velocity master;
  Drive(master, 0, 10.0);
  Gear g;
  MakeGear(g, 0, 1);
  GearUp(g);
  BlockRunner<AXO_FbMoveAbsolute> m(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  ASSERT_EQ(m.Make(bench_.Registry()), AXO_OK);
  m->Axis = bench_.Handle(1);
  // Ahead of the moving slave, so the move can take over the running velocity without turning
  // back.
  m->Position = A(1)->setPosition + 20.0;
  m->Velocity = 50.0;
  m->Acceleration = 500.0;
  m->Jerk = 5000.0;
  g.NoteLaterCommand();
  runs_.push_back([&m] { m.Run(1); });
  // The move's entry comes after the gear's, so the gear ran before the command was issued and
  // shows the abort in a later Cycle.
  for (int k = 0; k < 3 && g->CommandAborted == 0; ++k) Cycle();
  EXPECT_EQ(g->CommandAborted, 1u) << g->ErrorID;
  EXPECT_EQ(Linked(0), 0u);
  EXPECT_EQ(A(1)->masterCount, 0u);
  for (int k = 0; k < 3000 && m->Done == 0 && m->Error == 0; ++k) Cycle();
  EXPECT_EQ(m->Done, 1u) << m->ErrorID;
  EXPECT_EQ(CheckFlags(g.Rows()), "");
}

// ---- CombineAxes ----

TEST_F(Coupling, CombineAxesDrivesTheSlaveWithTheCombinedVelocityIntegrated) {
  struct Case {
    const char* text;
    std::uint32_t mode;
    std::int32_t num1;
    double expected;
  };
  // With the masters at 10 and 4 the results are 10 + 4, 10 - 4 and 0 * 10 + 4. One numerator may
  // be 0; only both together are refused.
  const Case cases[] = {
      {"mode 0: the sum", 0, 1, 14.0},
      {"mode 1: the difference", 1, 1, 6.0},
      {"numerator 1 = 0: the second master alone", 0, 0, 4.0},
  };
  for (const Case& c : cases) {
    Start();
    Velocity m1, m2;
    Drive(m1, 0, 10.0);
    Drive(m2, 1, 4.0);
    CycleRecorder recorder(bench_);
    Combine h;
    MakeCombine(h, c.mode);
    h->GearRatioNumeratorM1 = c.num1;
    runs_.push_back([&h] { h.Run(1); });
    for (int k = 0; k < 3000 && h->InSync == 0 && h->Error == 0; ++k) {
      Cycle(&recorder);
      EXPECT_EQ(Linked(0), 1u) << c.text;
      EXPECT_EQ(Linked(1), 1u) << c.text;
    }
    ASSERT_EQ(h->InSync, 1u) << c.text << ": " << h->ErrorID;
    // The record shows no limits, so they are read from the command the block prepared for its
    // ramp.
    const AxoConstraints& ramp = Block(h.Record())->bufferable.movable->base.constraints;
    EXPECT_EQ(ramp.maxAcceleration, A(2)->maxAcceleration) << c.text << ": ramped with the slave's maxima";
    EXPECT_EQ(ramp.maxJerk, A(2)->maxJerk) << c.text;
    for (int k = 0; k < 20; ++k) Cycle(&recorder);
    EXPECT_NEAR(A(2)->setVelocity, c.expected, 1e-9) << c.text;
    // The ramp and the seam into combining, within the slave's limits. (While
    // a master accelerates, the position integrated with this cycle's
    // velocity differs from the exact step by T^2 x acceleration / 2.)
    EXPECT_EQ(VerifyAxis(recorder.Samples(2), kLimits, kT, 1000.0), "") << c.text;
    // Combining, with the first master accelerating to 20 meanwhile: every
    // cycle the combination of this cycle's master set-points, the position
    // integrated from the slave's previous set-point.
    m1->Velocity = 20.0;
    // Lowers Execute, so that the Run in the next Cycle is a new edge and takes the velocity of
    // 20.
    m1.Run(0);
    for (int k = 0; k < 400; ++k) {
      // Taken before the cycle, because the position is integrated from the slave's previous
      // set-point.
      const double before = A(2)->setPosition;
      Cycle(&recorder);
      const double sign = c.mode == 0 ? 1.0 : -1.0;
      // Read after the cycle: the combination uses the masters' values of the same cycle, while
      // GearIn lags by one.
      const double v = A(0)->setVelocity * c.num1 + sign * A(1)->setVelocity;
      const double a = A(0)->setAcceleration * c.num1 + sign * A(1)->setAcceleration;
      ASSERT_EQ(h->Error, 0u) << c.text << ": " << h->ErrorID;
      ASSERT_NEAR(A(2)->setVelocity, v, 1e-9) << c.text << ", cycle " << k;
      ASSERT_NEAR(A(2)->setAcceleration, a, 1e-9) << c.text << ", cycle " << k;
      ASSERT_NEAR(A(2)->setPosition, before + kT * v, 1e-9) << c.text << ", cycle " << k;
    }
    // The first master went from 10 to 20, which adds 10 unless its numerator is 0. The results
    // are 24, 16 and 4.
    const double expected = c.expected + (c.num1 != 0 ? 10.0 : 0.0);
    EXPECT_NEAR(A(2)->setVelocity, expected, 1e-9) << c.text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
  }
}

// A start refuses mode 2, but an update takes the mode as it is, and any mode but 0 subtracts: 10
// - 4 = 6.
TEST_F(Coupling, CombineModeTwoInAnUpdateSubtracts) {
  Velocity m1, m2;
  Combine h;
  ASSERT_NO_FATAL_FAILURE(CombineInSync(m1, m2, h));
  EXPECT_NEAR(A(2)->setVelocity, 14.0, 1e-9);
  // With Execute low in this Run, the next Cycle brings a new edge. The update needs one because
  // ContinuousUpdate is not set.
  h.Run(0);
  ASSERT_EQ(bench_.Step(1), 0u);
  h->CombineMode = 2;
  bool cleared = false;
  for (int k = 0; k < 3000; ++k) {
    Cycle();
    ASSERT_EQ(h->Error, 0u) << h->ErrorID;
    // As in the gear's test, InSync must fall first, or the old ramp's flag would pass for the new
    // one.
    if (h->InSync == 0) cleared = true;
    if (cleared && h->InSync != 0) break;
  }
  EXPECT_TRUE(cleared);
  // Combining starts in the cycle after the one that ends the ramp.
  for (int k = 0; k < 5; ++k) Cycle();
  EXPECT_NEAR(A(2)->setVelocity, 6.0, 1e-9);
}

// An update (new edge) seen by further Runs before the cycle processes it:
// those Runs still find the previous ramp's coupled state, and the slave must
// ramp to the new combination all the same, within its limits, never jump to
// it (a jump exceeds the slave's acceleration and stops it in ErrorStop).
TEST_F(Coupling, CombineAxesRampsAnUpdateTheBlockRunsAgainBeforeTheCycle) {
  struct Case {
    const char* text;
    std::function<void(AXO_FbCombineAxes&)> change;
    double expected;
  };
  // Both cases start in sync at 14. Subtracting gives 10 - 4 = 6, and a second ratio of 3 gives 10
  // + 3 * 4 = 22.
  const Case cases[] = {
      {"the mode", [](AXO_FbCombineAxes& r) { r.CombineMode = 1; }, 6.0},
      {"the second ratio", [](AXO_FbCombineAxes& r) { r.GearRatioNumeratorM2 = 3; }, 22.0},
  };
  for (const Case& c : cases) {
    Start();
    Velocity m1, m2;
    Combine h;
    ASSERT_NO_FATAL_FAILURE(CombineInSync(m1, m2, h)) << c.text;
    h.Run(0);
    c.change(*h);
    h.Run(1);  // the edge: the update
    h.Run(1);  // again before any cycle
    CycleRecorder recorder(bench_);
    // InSync alone is not enough to stop at, because the second Run may show the previous ramp's
    // state again. The velocity has to have arrived as well.
    for (int k = 0; k < 3000 && !(h->InSync == 1 && std::fabs(A(2)->setVelocity - c.expected) < 1e-9); ++k) {
      Cycle(&recorder);
      ASSERT_EQ(h->Error, 0u) << c.text << ": " << h->ErrorID;
      // Checked in every cycle, so a jump is reported where it happens and together with the
      // axis's own error.
      ASSERT_NE(AxoAxisGetStateTS(A(2)), AXO_AXIS_STATE_ERROR_STOP) << c.text << ": " << A(2)->errorId;
    }
    EXPECT_EQ(h->InSync, 1u) << c.text;
    EXPECT_NEAR(A(2)->setVelocity, c.expected, 1e-9) << c.text;
    EXPECT_EQ(VerifyAxis(recorder.Samples(2), kLimits, kT, 1000.0), "") << c.text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
  }
}

TEST_F(Coupling, ASlaveFollowsAtMostTwoMastersAndAFailedStartDropsEveryLink) {
  for (const bool badRatio : {false, true}) {
    Start();
    Velocity m3;
    Drive(m3, 3, 5.0);
    Gear g;
    MakeGear(g, 3, 2);
    GearUp(g);
    // The gear already uses one of the slave's two places. Master1 takes the other, and Master2
    // would be the third.
    ASSERT_EQ(A(2)->masterCount, 1u);
    // A CombineAxes taking the geared slave over: its second link is
    // refused; or it starts with a bad ratio. Either way the slave has no
    // master left, the gear's included.
    Combine h;
    MakeCombine(h);
    if (badRatio) h->GearRatioDenominatorM2 = 0;
    // Ratios are checked before linking, so the bad ratio fails without a link of the block's own.
    // Leaving busy unlinks the slave in both variants, which also drops the gear's link.
    EXPECT_EQ(h.Run(1).errorId, badRatio ? AXO_E_GEAR_RATIO : AXO_E_LINK_REFUSED);
    EXPECT_EQ(A(2)->masterCount, 0u) << badRatio;
    EXPECT_EQ(Linked(3), 0u) << badRatio;
  }
}

// ---- Bad input ----

struct GearCase {
  const char* text;
  // Takes the bench as well, because one case needs the handle of an object that is no axis.
  std::function<void(AXO_FbGearIn&, AxisBench&)> set;
  AXO_Result expected;
};

TEST_F(Coupling, GearInBadInputAtTheStart) {
  // Each entry spoils one input of an otherwise valid record, so a failure can be traced to that
  // input's check.
  const GearCase cases[] = {
      {"an unknown master", [](AXO_FbGearIn& r, AxisBench&) { r.Master = 0xFFFFFFFFu; }, AXO_E_NO_AXIS},
      {"the drive object as slave", [](AXO_FbGearIn& r, AxisBench& b) { r.Slave = b.DriveHandle(); }, AXO_E_NO_AXIS},
      {"Master = Slave", [](AXO_FbGearIn& r, AxisBench&) { r.Master = r.Slave; }, AXO_E_SAME_AXIS},
      {"numerator 0", [](AXO_FbGearIn& r, AxisBench&) { r.RatioNumerator = 0; }, AXO_E_GEAR_RATIO},
      {"denominator 0", [](AXO_FbGearIn& r, AxisBench&) { r.RatioDenominator = 0; }, AXO_E_GEAR_RATIO},
      {"BufferMode 6", [](AXO_FbGearIn& r, AxisBench&) { r.BufferMode = static_cast<AXO_BufferMode>(6); }, AXO_E_BUFFER_MODE},
      {"MasterValueSource 2", [](AXO_FbGearIn& r, AxisBench&) { r.MasterValueSource = 2; }, AXO_E_VALUE_SOURCE},
      {"Acceleration 0", [](AXO_FbGearIn& r, AxisBench&) { r.Acceleration = 0.0; }, AXO_E_ACCELERATION_LIMIT},
  };
  for (const GearCase& c : cases) {
    Start();
    Gear g;
    MakeGear(g, 0, 1);
    c.set(*g, bench_);
    // The error comes from the first Run, before any cycle. These inputs are checked before a
    // command is issued.
    EXPECT_EQ(g.Run(1).errorId, c.expected) << c.text;
    EXPECT_EQ(g->Error, 1u) << c.text;
    EXPECT_EQ(Linked(0), 0u) << c.text;
    // A refused start must leave no command behind in the slave's buffer.
    EXPECT_EQ(Block(g.Record())->bufferable.commandId, AXO_COMMAND_ID_NONE) << c.text;
    g.Run(0);
    EXPECT_EQ(CheckFlags(g.Rows()), "") << c.text;
  }
}

TEST_F(Coupling, GearInFailsOnAnAcceleratingMasterALoopAnOverrideAndABadSlaveState) {
  {
    // The master accelerating at the start.
    Velocity master;
    // Not started with Drive, which would return only once the velocity is held.
    ASSERT_EQ(master.Make(bench_.Registry()), AXO_OK);
    master->Axis = bench_.Handle(0);
    master->Velocity = 10.0;
    master->Acceleration = 500.0;
    master->Jerk = 5000.0;
    runs_.push_back([&master] { master.Run(1); });
    // The jerk of 5000 gives an acceleration of 100 and a velocity of about 1 after 20 ms, so the
    // master is still far from its 10.
    for (int k = 0; k < 20; ++k) Cycle();
    Gear g;
    MakeGear(g, 0, 1);
    EXPECT_EQ(g.Run(1).errorId, AXO_E_MASTER_ACCELERATING);
  }
  {
    // The master accelerating during a long ramp.
    Start();
    Velocity master;
    Drive(master, 0, 10.0);
    Gear g;
    MakeGear(g, 0, 1);
    // Reaching 10 units/s at this acceleration takes about 10 s, or 10,000 cycles, so the slave is
    // sure to be ramping when the master speeds up.
    g->Acceleration = 1.0;
    runs_.push_back([&g] { g.Run(1); });
    for (int k = 0; k < 10; ++k) Cycle();
    // Execute goes low so that the new velocity is taken with the edge in the next Cycle.
    master.Run(0);
    master->Velocity = 20.0;
    for (int k = 0; k < 10 && g->Error == 0; ++k) Cycle();
    EXPECT_EQ(g->ErrorID, AXO_E_MASTER_ACCELERATING);
    EXPECT_EQ(Linked(0), 0u);
  }
  {
    // A loop: 1 follows 0, then 0 would follow 1.
    Start();
    Velocity master;
    Drive(master, 0, 10.0);
    Gear g;
    MakeGear(g, 0, 1);
    GearUp(g);
    Gear back;
    MakeGear(back, 1, 0);
    // The link is refused in the Run itself, before the slave of the second gear could move.
    EXPECT_EQ(back.Run(1).errorId, AXO_E_LINK_REFUSED);
  }
  {
    // An override of the slave at activation.
    Start();
    AxoOverride o{0.5, 1.0, 1.0};
    // Set before the block starts. The gear looks at it when the command becomes active in a
    // cycle, so the error takes more than one Run to show.
    ASSERT_EQ(AxoCommandBufferSetOverride(A(1)->commandBuffer, &o), AXO_OK);
    Gear g;
    MakeGear(g, 0, 1);
    runs_.push_back([&g] { g.Run(1); });
    for (int k = 0; k < 3 && g->Error == 0; ++k) Cycle();
    EXPECT_EQ(g->ErrorID, AXO_E_SLAVE_OVERRIDDEN);
  }
  {
    // A slave in Stopping at activation.
    Start();
    {
      // The state belongs to the axis and is changed under its lock, as the lock's other users do.
      AxoAxisLockGuard lock(A(1));
      AxoAxisSetStopping(A(1));
    }
    Gear g;
    MakeGear(g, 0, 1);
    runs_.push_back([&g] { g.Run(1); });
    for (int k = 0; k < 3 && g->Error == 0; ++k) Cycle();
    EXPECT_EQ(g->ErrorID, AXO_E_SLAVE_AXIS_STATE);
    EXPECT_EQ(Linked(0), 0u);
  }
}

TEST_F(Coupling, GearInWhileCoupled) {
  struct Case {
    const char* text;
    std::function<void(AXO_FbGearIn&, Coupling&)> change;
    AXO_Result expected;
  };
  // Every case starts from a running gear, changes one thing and must end with its own code. The
  // first disturbs the master through its drive, the last sets a command state the block does not
  // know.
  const Case cases[] = {
      {"the master in ErrorStop",
       [](AXO_FbGearIn&, Coupling& t) {
         QelDriveSimFaults f{};
         // The drive keeps reporting power, so the fault is the only thing that changes.
         f.actualPower = 1;
         f.faultState = 1;
         ASSERT_EQ(QelDriveSimSetFaults(t.bench_.Drive(0), &f), QEL_DRIVE_SIM_OK);
       },
       AXO_E_MASTER_AXIS_STATE},
      {"another master", [](AXO_FbGearIn& r, Coupling& t) { r.Master = t.bench_.Handle(2); }, AXO_E_MASTER_CHANGED},
      {"another slave", [](AXO_FbGearIn& r, Coupling& t) { r.Slave = t.bench_.Handle(2); }, AXO_E_SLAVE_CHANGED},
      {"another source", [](AXO_FbGearIn& r, Coupling&) { r.MasterValueSource = 1; }, AXO_E_VALUE_SOURCE_CHANGED},
      {"another buffer mode", [](AXO_FbGearIn& r, Coupling&) { r.BufferMode = static_cast<AXO_BufferMode>(1); }, AXO_E_BUFFER_MODE_CHANGED},
      {"an unknown command state",
       [](AXO_FbGearIn& r, Coupling&) { Block(&r)->SetCommandState(9); }, AXO_E_UNKNOWN_COMMAND_STATE},
  };
  for (const Case& c : cases) {
    Start();
    Velocity master;
    Drive(master, 0, 10.0);
    Gear g;
    MakeGear(g, 0, 1);
    GearUp(g);
    // The gear's entry was added last. Without it the gear runs only where this test calls it.
    runs_.pop_back();
    // Execute goes low before the change. The next Run is then a new edge, at which the block
    // compares its inputs with those it started with.
    g.Run(0);
    c.change(*g, *this);
    // A changed input shows at once, but a drive fault first has to reach the master's state
    // through a cycle.
    for (int k = 0; k < 5 && g->Error == 0; ++k) {
      g.Run(1);
      Cycle();
    }
    EXPECT_EQ(g->ErrorID, c.expected) << c.text;
    EXPECT_EQ(g->InGear, 0u) << c.text;
    // The link has to be gone however the coupling ended.
    EXPECT_EQ(A(1)->masterCount, 0u) << c.text;
    EXPECT_EQ(CheckFlags(g.Rows()), "") << c.text;
  }
}

struct CombineCase {
  const char* text;
  std::function<void(AXO_FbCombineAxes&, AxisBench&)> set;
  AXO_Result expected;
};

TEST_F(Coupling, CombineAxesBadInputAtTheStart) {
  // BufferMode 6 lies outside the modes and 1 is a valid one that this block does not support,
  // hence the two codes. The ratio cases cover both ways to fail: one denominator of 0, or both
  // numerators 0.
  const CombineCase cases[] = {
      {"an unknown slave", [](AXO_FbCombineAxes& r, AxisBench&) { r.Slave = 0xFFFFFFFFu; }, AXO_E_NO_AXIS},
      {"Master1 = Master2", [](AXO_FbCombineAxes& r, AxisBench&) { r.Master2 = r.Master1; }, AXO_E_SAME_AXIS},
      {"Master2 = Slave", [](AXO_FbCombineAxes& r, AxisBench&) { r.Master2 = r.Slave; }, AXO_E_SAME_AXIS},
      {"denominator 1 zero", [](AXO_FbCombineAxes& r, AxisBench&) { r.GearRatioDenominatorM1 = 0; },
       AXO_E_GEAR_RATIO},
      {"both numerators zero",
       [](AXO_FbCombineAxes& r, AxisBench&) { r.GearRatioNumeratorM1 = r.GearRatioNumeratorM2 = 0; },
       AXO_E_GEAR_RATIO},
      {"CombineMode 2", [](AXO_FbCombineAxes& r, AxisBench&) { r.CombineMode = 2; }, AXO_E_COMBINE_MODE},
      {"BufferMode 6", [](AXO_FbCombineAxes& r, AxisBench&) { r.BufferMode = static_cast<AXO_BufferMode>(6); }, AXO_E_BUFFER_MODE},
      {"BufferMode 1", [](AXO_FbCombineAxes& r, AxisBench&) { r.BufferMode = static_cast<AXO_BufferMode>(1); }, AXO_E_NOT_SUPPORTED},
      {"source 2", [](AXO_FbCombineAxes& r, AxisBench&) { r.MasterValueSourceM2 = 2; }, AXO_E_VALUE_SOURCE},
  };
  for (const CombineCase& c : cases) {
    Start();
    Combine h;
    MakeCombine(h);
    c.set(*h, bench_);
    EXPECT_EQ(h.Run(1).errorId, c.expected) << c.text;
    // Linking comes after all these checks, so neither master may be marked.
    EXPECT_EQ(Linked(0), 0u) << c.text;
    EXPECT_EQ(Linked(1), 0u) << c.text;
    h.Run(0);
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
  }
}

TEST_F(Coupling, CombineAxesWhileCoupledOrRamping) {
  struct Case {
    const char* text;
    // Whether the change comes during the ramp, where an accelerating master is an error, or after
    // InSync, where it is followed.
    bool ramping;
    std::function<void(AXO_FbCombineAxes&, Coupling&, Velocity& m1)> change;
    AXO_Result expected;
  };
  const Case cases[] = {
      {"a master accelerating while the slave ramps", true,
       [](AXO_FbCombineAxes&, Coupling&, Velocity& m1) {
         // Only lowers Execute. The Run in the next Cycle starts the master towards 30 while the
         // slave is still on its ramp.
         m1.Run(0);
         m1->Velocity = 30.0;
       },
       AXO_E_MASTER_ACCELERATING},
      {"a master in Homing", false,
       [](AXO_FbCombineAxes&, Coupling& t, Velocity&) {
         AxoAxisLockGuard lock(t.A(1));
         // Moves the second master into a state from which no slave can follow it; the next
         // process call notices it.
         AxoAxisSetHoming(t.A(1));
       },
       AXO_E_MASTER_AXIS_STATE},
      {"another first master", false, [](AXO_FbCombineAxes& r, Coupling& t, Velocity&) { r.Master1 = t.bench_.Handle(3); },
       AXO_E_MASTER_CHANGED},
      {"another slave", false, [](AXO_FbCombineAxes& r, Coupling& t, Velocity&) { r.Slave = t.bench_.Handle(3); },
       AXO_E_SLAVE_CHANGED},
      {"another source", false, [](AXO_FbCombineAxes& r, Coupling&, Velocity&) { r.MasterValueSourceM1 = 1; },
       AXO_E_VALUE_SOURCE_CHANGED},
      {"another buffer mode", false, [](AXO_FbCombineAxes& r, Coupling&, Velocity&) { r.BufferMode = static_cast<AXO_BufferMode>(2); },
       AXO_E_BUFFER_MODE_CHANGED},
      {"a zero denominator", false, [](AXO_FbCombineAxes& r, Coupling&, Velocity&) { r.GearRatioDenominatorM2 = 0; },
       AXO_E_GEAR_RATIO},
  };
  for (const Case& c : cases) {
    Start();
    Velocity m1, m2;
    Drive(m1, 0, 10.0);
    Drive(m2, 1, 4.0);
    Combine h;
    MakeCombine(h);
    runs_.push_back([&h] { h.Run(1); });
    if (!c.ramping) {
      for (int k = 0; k < 3000 && h->InSync == 0; ++k) Cycle();
      ASSERT_EQ(h->InSync, 1u) << c.text;
      // The next Run is a new edge, so the block takes a look at the changed inputs although
      // ContinuousUpdate is not set.
      h.Run(0);
    } else {
      // One cycle starts the ramp. Reaching 14 takes at least 14 ms at the slave's maximum of
      // 1000, so it is far from done.
      Cycle();
    }
    c.change(*h, *this, m1);
    // The failing check may run in the cycle, and its code reaches the record with a later Run.
    for (int k = 0; k < 5 && h->Error == 0; ++k) Cycle();
    EXPECT_EQ(h->ErrorID, c.expected) << c.text;
    EXPECT_EQ(h->InSync, 0u) << c.text;
    EXPECT_EQ(A(2)->masterCount, 0u) << c.text;
  }
}

// ---- Releases while coupled ----

TEST_F(Coupling, ReleasingABusyCouplingUnlinksItsSlave) {
  Velocity master;
  Drive(master, 0, 10.0);
  {
    Gear g;
    MakeGear(g, 0, 1);
    GearUp(g);
    // The entry refers to the gear, which is gone at the end of this scope, while the runs go on
    // for the second part.
    runs_.pop_back();
    ASSERT_EQ(Linked(0), 1u);
  }
  EXPECT_EQ(Linked(0), 0u) << "GearIn";
  Velocity m2;
  // Axis 3 replaces axis 1 as the second master, so the unlinking is also checked for an axis that
  // MakeCombine does not choose.
  Drive(m2, 3, 4.0);
  {
    Combine h;
    MakeCombine(h);
    h->Master2 = bench_.Handle(3);
    runs_.push_back([&h] { h.Run(1); });
    for (int k = 0; k < 3000 && h->InSync == 0; ++k) Cycle();
    ASSERT_EQ(h->InSync, 1u) << h->ErrorID;
    // Removed before the block leaves its scope, for the same reason as the gear's entry.
    runs_.pop_back();
  }
  EXPECT_EQ(Linked(0), 0u) << "CombineAxes";
  EXPECT_EQ(Linked(3), 0u) << "CombineAxes";
}

TEST_F(Coupling, AReleasedMasterEndsTheCouplingWith261AndAReleasedSlaveIsNotRead) {
  {
    Velocity master;
    Drive(master, 0, 10.0);
    Gear g;
    MakeGear(g, 0, 1);
    GearUp(g);
    runs_.clear();
    // The block that moves the axis goes first, so that no block is left commanding it when the
    // axis is released.
    master.Destroy();
    ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(0)), AXO_OK);
    bench_.Forget(0);
    // The cycle finds the master missing and the following Run shows it, so up to three rounds are
    // allowed.
    for (int k = 0; k < 3 && g->Error == 0; ++k) {
      g.Run(1);
      ASSERT_EQ(bench_.Step(1), 0u);
    }
    EXPECT_EQ(g->ErrorID, AXO_E_MASTER_AXIS_STATE);
  }
  {
    Start();
    Velocity m1, m2;
    Drive(m1, 0, 10.0);
    Drive(m2, 1, 4.0);
    Combine h;
    MakeCombine(h);
    runs_.push_back([&h] { h.Run(1); });
    for (int k = 0; k < 3000 && h->InSync == 0; ++k) Cycle();
    runs_.clear();
    // Only the second master goes. The first still exists, yet the combination cannot go on with
    // one.
    m2.Destroy();
    ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(1)), AXO_OK);
    bench_.Forget(1);
    for (int k = 0; k < 3 && h->Error == 0; ++k) {
      h.Run(1);
      ASSERT_EQ(bench_.Step(1), 0u);
    }
    EXPECT_EQ(h->ErrorID, AXO_E_MASTER_AXIS_STATE);
  }
  {
    // The slave released: its lost command ends the block with 1205, shown
    // at the next Run, nothing read.
    Start();
    Velocity master;
    Drive(master, 0, 10.0);
    Gear g;
    MakeGear(g, 0, 1);
    GearUp(g);
    runs_.clear();
    ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(1)), AXO_OK);
    bench_.Forget(1);
    // A Run with Execute low lies between the release and the check, and the error must still be
    // there at the next Run.
    g.Run(0);
    master.Run(1);
    ASSERT_EQ(bench_.Step(1), 0u);
    EXPECT_EQ(g.Run(1).errorId, AXO_E_NO_AXIS);
    // The master outlives its slave and must not stay marked as linked.
    EXPECT_EQ(Linked(0), 0u);
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
