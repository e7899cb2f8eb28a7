// Stop, Home and Power on the bench: Stop held and pulsed, against Homing
// and against refusing states; Home's transfers on a scripted drive and its
// failures as a table; Power's power-up and power-down sequences state by
// state, braking before power off, its waits, two blocks on one axis, a
// changed `Axis`, the direction enables and an axis released under it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "block_runner.h"
#include "command_bench.h"
#include "fb/mc_power.h"
#include "kernel_bench.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_stop.h"

namespace Qel::Axo::Test {
namespace {

// Calls the blocks' Run by hand and steps a simulated bench one cycle at a time, so a test decides
// exactly which Run comes before which cycle. A Run publishes inputs and shows outputs, while the
// cycle moves the axis and its drive, so most results need a step before the next Run can show
// them. Tests then compare the recorded Run rows, the axis state, the set-point samples, the
// drive's transfer log and the posted messages with the expected ones. One fixture starts with
// powered axes, and a second one derived from it starts them without power on scripted drives.
constexpr double kT = 0.001;

using StopRunner = BlockRunner<AXO_FbStop>;
using HomeRunner = BlockRunner<AXO_FbHome>;
using PowerRunner = BlockRunner<AXO_FbPower>;

// Outputs and inputs are numbered separately, so an item number says nothing without its
// direction: 6 is the method target among the outputs but the actual power among the inputs, and 7
// is the target position or the homing status.
constexpr std::uint32_t kModeItem = 1;         // applicationModeTarget / applicationModeActual
constexpr std::uint32_t kPowerItem = 4;        // targetPower
constexpr std::uint32_t kHomingCommandItem = 5;
constexpr std::uint32_t kMethodTargetItem = 6;
constexpr std::uint32_t kTargetPositionItem = 7;
constexpr std::uint32_t kActualPowerItem = 6;
constexpr std::uint32_t kHomingStatusItem = 7;
constexpr std::uint32_t kMethodActualItem = 8;

// Gets from the exported record to the block behind it, for a test that must set a command state
// the record does not offer. The cast is unchecked, so the record's block has to derive from
// MotionFB of the same record type.
template <class T>
MotionFB<T>* Block(T* r) {
  return static_cast<MotionFB<T>*>(Qel::FunctionBlock<T>::FromRecord(r));
}

// One confirmed transfer as (output, item, value).
using Transfer = std::tuple<int, int, int>;

std::vector<Transfer> Transfers(const QelDriveSimDrive* d) {
  std::vector<Transfer> out;
  const std::uint64_t n = QelDriveSimTransferCount(d);
  // The count keeps growing while the drive holds just the latest entries, so reading starts at
  // the oldest one still held. With room for 8 and a count of 10, the indexes run from 2 to 9.
  for (std::uint64_t i = n > QEL_DRIVE_SIM_TRANSFERS ? n - QEL_DRIVE_SIM_TRANSFERS : 0; i < n; ++i) {
    const QelDriveSimTransfer* t = QelDriveSimTransferAt(d, i);
    out.emplace_back(t->output, t->item, t->value);
  }
  return out;
}

// Searches what the log holds at this moment. A transfer pushed out by later ones, or logged
// before the log was restarted, counts as not logged, so callers ask soon after the transfer they
// wait for.
bool Logged(const QelDriveSimDrive* d, Transfer wanted) {
  for (const Transfer& t : Transfers(d)) {
    if (t == wanted) return true;
  }
  return false;
}

// Owns the bench, which outlives the blocks a test creates as locals. Start may be called again
// within a test for a fresh bench; the tests that do so in a loop declare their runners inside the
// loop body, so these are destroyed before the next Start.
class StopHomePower : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // powered: as the power block leaves an axis; else the drive has no power.
  void Start(std::uint32_t axes = 2, bool powered = true) {
    AxisBenchConfig config;
    config.axes = axes;
    config.bufferLocks = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    if (powered) bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(A()->state, powered ? AXO_AXIS_STATE_STAND_STILL : AXO_AXIS_STATE_DISABLED);
    (void)KernelBench::Messages();
  }
  AxoAxis* A(std::uint32_t i = 0) { return bench_.Axis(i); }
  QelDriveSimDrive* D(std::uint32_t i = 0) { return bench_.Drive(i); }
  // ASSERT macros need a function returning void, hence the helpers' return type. A failed one
  // leaves just the helper, and the calling test goes on.
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  void SetState(std::uint32_t state, std::uint32_t axis = 0) {
    // Changing the state requires the axis's lock, as in the Stop block's own transitions. The
    // guard ends with this helper, so the lock is free again when the next Run or cycle wants it.
    AxoAxisLockGuard lock(A(axis));
    AxoAxisSetState(A(axis), state);
  }
  // The axis cruising at 50 towards 20 (a move of the test requester).
  void Cruise(TestRequester& move, std::uint32_t axis = 0) {
    SetState(AXO_AXIS_STATE_DISCRETE_MOTION, axis);
    const AxoCommandCfgPart1 cfg = MoveTo(20, 50, 500, 5000);
    ASSERT_EQ(AxoAxisAttachCommand(A(axis), move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
              AXO_OK);
    // 250 cycles of 1 ms fall into the constant velocity part of the move. From rest, reaching 50
    // with acceleration 500 and jerk 5000 takes 50/500 + 500/5000 = 0.2 s and covers 5 units.
    // Braking needs another 5, so a move from 0 to 20 cruises from 0.2 s to 0.4 s. Other limits or
    // another target need a new cycle count.
    Step(250);
    ASSERT_NEAR(A(axis)->setVelocity, 50.0, 1e-9);
  }
  void MakeStop(StopRunner& s, std::uint32_t axis = 0, double deceleration = 400.0, double jerk = 4000.0) {
    ASSERT_EQ(s.Make(bench_.Registry()), AXO_OK);
    s->Axis = bench_.Handle(axis);
    s->Deceleration = deceleration;
    s->Jerk = jerk;
  }
  // The method is passed as a raw byte but reaches the drive as a signed number: 0xFE is logged as
  // -2 and 0x80 as -128.
  void MakeHome(HomeRunner& h, std::uint32_t axis = 0, std::uint8_t method = 0xFE) {
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    h->Axis = bench_.Handle(axis);
    h->HomingMethod = method;
  }
  void MakePower(PowerRunner& p, std::uint32_t axis = 0) {
    ASSERT_EQ(p.Make(bench_.Registry()), AXO_OK);
    p->Axis = bench_.Handle(axis);
    // Both directions are released here, while Enable stays low, so the test itself chooses the
    // Run in which the block starts to take the axis.
    p->EnablePositive = p->EnableNegative = 1;
  }
  // A scripted drive whose homing status reads 1 after `attainedAfter`
  // reads.
  void ScriptDrive(std::uint32_t axis = 0, std::uint32_t attainedAfter = 20) {
    ASSERT_EQ(QelDriveSimSetScripted(D(axis), 1), QEL_DRIVE_SIM_OK);
    QelDriveSimItemScript status{};
    status.hasValue = 1;
    status.value = 1;
    status.valueAfter = attainedAfter;
    ASSERT_EQ(QelDriveSimScriptInput(D(axis), kHomingStatusItem, &status), QEL_DRIVE_SIM_OK);
  }
  // Run, then a cycle, until the block has ended or `cycles` have run.
  template <class T>
  void RunUntilEnd(BlockRunner<T>& b, std::uint32_t cycles, std::uint8_t input = 1, CycleRecorder* rec = nullptr) {
    for (std::uint32_t k = 0; k < cycles; ++k) {
      // Returns straight after the Run that ended the block, without another cycle, so the last
      // row is the one that shows the result. Running out of cycles is not reported, which is why
      // callers check that row. A block that has already ended gets one more Run.
      if (b.Run(input).mainState != kFbBusy) return;
      Step();
      if (rec != nullptr) rec->Record();
    }
  }
  AxisBench bench_;
};

// ---- Stop ----

TEST_F(StopHomePower, StopHeldHighBrakesHoldsStoppingAndHandsOverWhenExecuteFalls) {
  TestRequester move(bench_.Env());
  Cruise(move);
  StopRunner s(AXO_FbStopCreate, AXO_FbStopRelease);
  MakeStop(s);
  CycleRecorder rec(bench_);
  // Waits for Done instead of calling RunUntilEnd, because a Stop held by Execute shows Done but
  // stays in kFbBusy, and that helper would use up its whole budget. Braking from 50 at 400 and
  // 4000 takes 50/400 + 400/4000 = 0.225 s, about 225 cycles plus the in-position wait, so 3000 is
  // ample.
  for (std::uint32_t k = 0; k < 3000 && !(s.Rows().size() > 0 && s.Rows().back().done); ++k) {
    s.Run(1);
    Step();
    rec.Record();
  }
  ASSERT_EQ(s.Rows().back().done, 1u);
  EXPECT_EQ(s.Rows().back().busy, 1u) << "Done and Busy together while held";
  EXPECT_EQ(s.Rows().back().mainState, kFbBusy);
  // Recording began at constant velocity, so the samples contain just the braking. The Stop's 400
  // and 4000 are below the move's 500 and 5000, and a braking that used the move's limits would
  // therefore be caught here.
  EXPECT_EQ(VerifyAxis(rec.Samples(0), {50, 400, 4000}, kT, 1000.0), "") << "braking within the Stop's limits";
  EXPECT_NEAR(A()->setVelocity, 0.0, 1e-12);
  // Held: the axis stays in Stopping and a move fails to start.
  BlockRunner<AXO_FbMoveAbsolute> m(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  ASSERT_EQ(m.Make(bench_.Registry()), AXO_OK);
  m->Axis = bench_.Handle(0);
  m->Position = 5;
  m->Velocity = 10;
  m->Acceleration = 100;
  m->Jerk = 1000;
  m->Deceleration = 100;
  // Nor may one queued behind the stop: it would start by itself once the
  // stop lets go.
  BlockRunner<AXO_FbMoveAbsolute> queued(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  ASSERT_EQ(queued.Make(bench_.Registry()), AXO_OK);
  queued->Axis = bench_.Handle(0);
  queued->Position = 5;
  queued->Velocity = 10;
  queued->Acceleration = queued->Deceleration = 100;
  queued->Jerk = 1000;
  queued->BufferMode = AXO_BUFFER_MODE_BUFFERED;
  for (std::uint32_t k = 0; k < 20; ++k) {
    s.Run(1);
    m.Run(1);
    queued.Run(1);
    Step();
  }
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STOPPING);
  EXPECT_EQ(m.Rows().back().errorId, AXO_E_AXIS_NOT_IDLE);
  EXPECT_EQ(queued.Rows().back().errorId, AXO_E_AXIS_NOT_IDLE);
  EXPECT_EQ(s.Rows().back().done + s.Rows().back().busy, 2);
  // Execute falls: StandStill in the next cycle; Done alone; then cleared.
  s.Run(0);
  // The Run before this merely stored the low Execute. The cycle reads it, puts the axis into
  // StandStill and marks the command done, so the block can show Done alone no earlier than its
  // next Run.
  Step();
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
  Step(20);
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL) << "nothing started after the stop";
  EXPECT_NEAR(A()->setVelocity, 0.0, 1e-12);
  const RunRow& done = s.Run(0);
  EXPECT_EQ(done.done, 1u);
  EXPECT_EQ(done.busy, 0u);
  const RunRow& cleared = s.Run(0);
  EXPECT_EQ(cleared.done + cleared.busy + cleared.error, 0);
  EXPECT_EQ(CheckFlags(s.Rows(), {true}), "");
  // The requester is a local of the test while the axis lives in the fixture, so its command is
  // withdrawn before the requester goes out of scope.
  AxoAxisDetachCommand(A(), move.Bufferable());
}

// Execute is high for a single Run. The queued braking carries on without it, and since the level
// is already low when the axis is in position, the command goes directly to the hand-over and
// skips the held state. Done therefore appears without Busy.
TEST_F(StopHomePower, StopPulsedOnceStopsAndShowsDoneForOneRun) {
  TestRequester move(bench_.Env());
  Cruise(move);
  StopRunner s(AXO_FbStopCreate, AXO_FbStopRelease);
  MakeStop(s);
  s.Run(1);
  Step();
  RunUntilEnd(s, 3000, 0);
  ASSERT_EQ(s.Rows().back().done, 1u);
  EXPECT_EQ(s.Rows().back().busy, 0u);
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
  EXPECT_EQ(s.Run(0).done, 0u);
  EXPECT_EQ(CheckFlags(s.Rows(), {true}), "");
  AxoAxisDetachCommand(A(), move.Bufferable());
}

TEST_F(StopHomePower, StopSupersedesARunningHomeWhichEndsAborted) {
  ScriptDrive(0, 1000000);  // homing never attained
  HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
  MakeHome(h);
  RunUntilEnd(h, 20);
  ASSERT_EQ(A()->state, AXO_AXIS_STATE_HOMING);
  ASSERT_EQ(h.Rows().back().active, 1u);
  StopRunner s(AXO_FbStopCreate, AXO_FbStopRelease);
  MakeStop(s);
  s.Run(1);
  // The Stop's command starts in this cycle: it puts the axis into Stopping and displaces the
  // homing command. The Home block learns of it in its next Run.
  Step();
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STOPPING);
  h.NoteLaterCommand();
  EXPECT_EQ(h.Run(1).aborted, 1u);
  EXPECT_EQ(h.Rows().back().mainState, kFbDone);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  // The set-point has not moved while the drive was homing, so there is nothing to brake and 50
  // cycles suffice where a cruising axis gets 3000.
  RunUntilEnd(s, 50, 0);
  EXPECT_EQ(s.Rows().back().done, 1u);
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
}

TEST_F(StopHomePower, StopRefusesStatesAndBadInput) {
  struct Case {
    const char* text;
    std::uint32_t state;  // 0: as it is
    bool unpowered;
    std::uint32_t handle;  // 0: the axis's
    double deceleration, jerk;
    AXO_Result expected;
  };
  const Case cases[] = {
      {"ErrorStop", AXO_AXIS_STATE_ERROR_STOP, false, 0, 400, 4000, AXO_E_AXIS_NOT_IDLE},
      {"Disabled", 0, true, 0, 400, 4000, AXO_E_AXIS_NOT_IDLE},
      {"Detached", AXO_AXIS_STATE_DETACHED, false, 0, 400, 4000, AXO_E_AXIS_NOT_IDLE},
      {"no axis", 0, false, 12345, 400, 4000, AXO_E_NO_AXIS},
      {"Deceleration 0", 0, false, 0, 0, 4000, AXO_E_ACCELERATION_LIMIT},
      {"Jerk 0", 0, false, 0, 400, 0, AXO_E_JERK_LIMIT},
  };
  for (const Case& c : cases) {
    Start(2, !c.unpowered);
    if (c.state == AXO_AXIS_STATE_ERROR_STOP) {
      // ErrorStop has a call of its own because it carries an error code. The guard has to end
      // with this branch, since starting the Stop's command takes the same lock.
      AxoAxisLockGuard lock(A());
      AxoAxisSetErrorStop(A(), AXO_E_DRIVE_FAULT);
    } else if (c.state != 0) {
      SetState(c.state);
    }
    StopRunner s(AXO_FbStopCreate, AXO_FbStopRelease);
    MakeStop(s, 0, c.deceleration, c.jerk);
    if (c.handle != 0) s->Axis = c.handle;
    // A missing axis fails in the Run of the edge, but a refused state may show only after a cycle
    // has tried to start the command. Up to five cycles cover both, and the last row holds the
    // error in either case.
    RunUntilEnd(s, 5);
    EXPECT_EQ(s.Rows().back().error, 1u) << c.text;
    EXPECT_EQ(s.Rows().back().errorId, c.expected) << c.text;
    EXPECT_EQ(s.Run(0).errorId, AXO_OK) << c.text;
    EXPECT_EQ(CheckFlags(s.Rows(), {true}), "") << c.text;
  }
  // Axis changed on a new edge while busy.
  Start();
  StopRunner s(AXO_FbStopCreate, AXO_FbStopRelease);
  // The weak limits keep the block busy: braking from 50 at deceleration 1 takes about 50 s, some
  // 50000 cycles, so the second edge below certainly meets a running command.
  MakeStop(s, 0, 1.0, 10.0);
  TestRequester move(bench_.Env());
  Cruise(move);
  s.Run(1);
  Step();
  // Lowering Execute does not end the braking; it only lets the next Run see a new edge. On that
  // edge the block compares the handle with the axis it kept and fails before looking at the
  // changed limits.
  s.Run(0);
  s->Axis = bench_.Handle(1);
  EXPECT_EQ(s.Run(1).errorId, AXO_E_AXIS_CHANGED);
  EXPECT_EQ(CheckFlags(s.Rows(), {true}), "");
  AxoAxisDetachCommand(A(), move.Bufferable());
}

// ---- Home ----

TEST_F(StopHomePower, HomeWalksTheDriveThroughItsStepsAndHoldsTheNewActualPosition) {
  ScriptDrive();
  HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
  MakeHome(h, 0, 0xFE);  // -2
  CycleRecorder rec(bench_);
  const double before = A()->setPosition;
  bool moved = false;
  std::vector<AxisSample> hold;
  for (std::uint32_t k = 0; k < 200 && (h.Rows().empty() || h.Rows().back().mainState == kFbBusy); ++k) {
    h.Run(1);
    // The drive re-references once homing is attained: its actual position
    // jumps to 5.
    if (!moved && Logged(D(), {0, kHomingStatusItem, 1})) {
      // The raw position is scaled by the third value: 5000 * 0.001 gives the 5.0 that the samples
      // are checked against.
      const QelDriveSimModel model{5000, 0, kT, 1};
      ASSERT_EQ(QelDriveSimSetModel(D(), &model), QEL_DRIVE_SIM_OK);
      moved = true;
    }
    Step();
    rec.Record();
  }
  ASSERT_EQ(h.Rows().back().done, 1u) << h.Rows().back().errorId;
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  // The confirmed transfers in order (repeated status reads folded).
  std::vector<Transfer> log;
  for (const Transfer& t : Transfers(D())) {
    // Folding keeps the expected list independent of how often the status was polled: twenty reads
    // of 0 leave one entry, followed by one for the 1.
    if (log.empty() || log.back() != t) log.push_back(t);
  }
  // The order is the point of this test. The method is written and read back before the mode
  // changes, mode 4 is confirmed before homing command 2 goes out, and command 1 and the return to
  // mode 3 come after the status has read 1.
  const std::vector<Transfer> expected = {
      {1, kMethodTargetItem, -2}, {0, kMethodActualItem, -2}, {1, kModeItem, 4}, {0, kModeItem, 4},
      {1, kHomingCommandItem, 2}, {0, kHomingStatusItem, 0},  {0, kHomingStatusItem, 1},
      {1, kHomingCommandItem, 1}, {1, kModeItem, 3},          {0, kModeItem, 3}};
  EXPECT_EQ(log, expected);
  // The set-point stays while the drive homes, then four cycles at the new
  // actual position at rest, and it stays there.
  std::uint32_t atFive = 0;
  for (const AxisSample& s : rec.Samples(0)) {
    // Samples still at the old position are skipped, and every other one must be exactly at 5 and
    // at rest. A ramp from the old to the new position would fail here, so the set-point has to
    // change in one step.
    if (std::fabs(s.position - before) < 1e-12) continue;
    EXPECT_NEAR(s.position, 5.0, 1e-9);
    EXPECT_EQ(s.velocity, 0.0);
    EXPECT_EQ(s.acceleration, 0.0);
    ++atFive;
  }
  EXPECT_GE(atFive, 4u);
  EXPECT_EQ(A()->wrapOffset, 0.0);
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
  EXPECT_EQ(h.Run(0).done, 0u);
}

TEST_F(StopHomePower, HomeFailuresGiveTheirCodes) {
  struct Case {
    const char* text;
    bool output;
    std::uint32_t item;
    QelDriveSimItemScript script;
    bool late;  // the script applies once homing is attained
    AXO_Result expected;
    std::int32_t modeLeft;  // the drive's operating mode afterwards (-1: not looked at)
  };
  QelDriveSimItemScript fail{};
  fail.fail = 1;
  QelDriveSimItemScript otherMethod{};
  otherMethod.hasValue = 1;
  otherMethod.value = 99;
  // modeLeft follows from the place of the failure: 0 if no mode write was confirmed, 4 if the
  // sequence broke off between the two writes, 3 if the return was written but could not be read
  // back.
  const Case cases[] = {
      {"mode write, step 7", true, kModeItem, fail, false, AXO_E_MODE_WRITE, 0},
      {"mode write, step 19", true, kModeItem, fail, true, AXO_E_MODE_WRITE, 4},
      {"mode read, step 9", false, kModeItem, fail, false, AXO_E_MODE_READ, -1},
      {"mode read, step 21", false, kModeItem, fail, true, AXO_E_HOMING_METHOD_READ, 3},
      {"method write", true, kMethodTargetItem, fail, false, AXO_E_HOMING_METHOD_WRITE, -1},
      {"method read", false, kMethodActualItem, fail, false, AXO_E_HOMING_METHOD_READ, -1},
      {"method mismatch", false, kMethodActualItem, otherMethod, false, AXO_E_HOMING_METHOD_READ, -1},
      {"homing command", true, kHomingCommandItem, fail, false, AXO_E_HOMING_COMMAND, 4},
      {"homing status", false, kHomingStatusItem, fail, false, AXO_E_HOMING_STATUS, 4},
  };
  for (const Case& c : cases) {
    Start();
    ScriptDrive(0, 10);
    auto apply = [&] {
      return c.output ? QelDriveSimScriptOutput(D(), c.item, &c.script) : QelDriveSimScriptInput(D(), c.item, &c.script);
    };
    if (!c.late) {
      ASSERT_EQ(apply(), 0u);
    }
    HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
    MakeHome(h);
    bool applied = !c.late;
    // Collected after every cycle instead of at the end: with a late script the 4 is confirmed
    // before the log restarts, and a search afterwards would no longer find it.
    std::int32_t mode = 0;  // the last confirmed mode write (the log restarts with a script)
    for (std::uint32_t k = 0; k < 100 && (h.Rows().empty() || h.Rows().back().mainState == kFbBusy); ++k) {
      h.Run(1);
      // Homing command 1 is logged after the status was attained and before the mode is written
      // back. A script applied at this point leaves the first mode write and read alone and hits
      // the second ones.
      if (!applied && Logged(D(), {1, kHomingCommandItem, 1})) {
        ASSERT_EQ(apply(), 0u);
        applied = true;
      }
      Step();
      for (const Transfer& t : Transfers(D())) {
        if (std::get<0>(t) == 1 && std::get<1>(t) == static_cast<int>(kModeItem)) mode = std::get<2>(t);
      }
    }
    // A block that has ended gets one more Run with Execute still high, so the checks below also
    // show that the error stays visible until Execute falls.
    RunUntilEnd(h, 3);
    EXPECT_EQ(h.Rows().back().error, 1u) << c.text;
    EXPECT_EQ(h.Rows().back().errorId, c.expected) << c.text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
    if (c.modeLeft >= 0) {
      EXPECT_EQ(mode, c.modeLeft) << c.text << ": the drive left in the mode it reached";
    }
  }
}

TEST_F(StopHomePower, HomeMethodMismatchFailsAfterTheFourthComparison) {
  ScriptDrive();
  QelDriveSimItemScript other{};
  other.hasValue = 1;
  other.value = 7;
  ASSERT_EQ(QelDriveSimScriptInput(D(), kMethodActualItem, &other), 0u);
  HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
  MakeHome(h, 0, 0x80);  // -128
  RunUntilEnd(h, 100);
  EXPECT_EQ(h.Rows().back().errorId, AXO_E_HOMING_METHOD_READ);
  std::uint32_t writes = 0;
  // The method is written again before each comparison, so the four comparisons appear as four
  // writes of -128, while the drive goes on answering 7.
  for (const Transfer& t : Transfers(D())) writes += t == Transfer{1, kMethodTargetItem, -128} ? 1 : 0;
  EXPECT_EQ(writes, 4u);
}

TEST_F(StopHomePower, HomeRefusesBadInputAndTheInPositionWaitState) {
  struct Case {
    const char* text;
    std::uint32_t handle;  // 0: the axis's
    std::uint32_t mode;
    std::uint32_t state;  // 0: as it is
    AXO_Result expected;
  };
  const Case cases[] = {
      {"no axis", 4711, 0, 0, AXO_E_NO_AXIS},
      {"BufferMode 1", 0, 1, 0, AXO_E_NOT_SUPPORTED},
      {"BufferMode 6", 0, 6, 0, AXO_E_BUFFER_MODE},
      {"DiscreteMotion", 0, 0, AXO_AXIS_STATE_DISCRETE_MOTION, AXO_E_AXIS_NOT_IDLE},
  };
  for (const Case& c : cases) {
    if (c.state != 0) SetState(c.state);
    HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
    MakeHome(h);
    if (c.handle != 0) h->Axis = c.handle;
    h->BufferMode = static_cast<AXO_BufferMode>(c.mode);
    // One Run and no cycle: these refusals have to come from the edge itself, before any command
    // has started.
    const RunRow& edge = h.Run(1);
    EXPECT_EQ(edge.error, 1u) << c.text;
    EXPECT_EQ(edge.errorId, c.expected) << c.text << ": at the edge";
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
    // The bench is shared by all cases here, so the state one case forced is undone before the
    // next one.
    SetState(AXO_AXIS_STATE_STAND_STILL);
  }
  ScriptDrive(0, 1000000);
  HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
  MakeHome(h);
  RunUntilEnd(h, 5);
  // Written directly into the block, with no cycle before the next Run. The Stop block shows this
  // state as busy, whereas Home has to refuse it.
  Block(h.Record())->SetCommandState(AXO_FB_CMD_IN_POSITION_WAIT);
  EXPECT_EQ(h.Run(1).errorId, AXO_E_UNKNOWN_COMMAND_STATE);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
}

// ---- Power ----

struct PowerTrace {
  std::vector<AxoFbPowerState> states;  // each new state once
  void Note(AXO_FbPower* r) {
    const AxoFbPowerState s = AxoFbPowerStateOf(r);
    // Only neighbouring repeats are folded. A state entered again later is listed again, as
    // AXO_FB_POWER_CHECK_APP_MODE is when the mode had to be written first.
    if (states.empty() || states.back() != s) states.push_back(s);
  }
};

// Replaces the base SetUp, so the axes start Disabled on scripted drives, and the block under test
// has to bring the power itself. A case that needs an axis already powered calls Start instead.
class Power : public StopHomePower {
 protected:
  void SetUp() override { StartOff(); }
  void StartOff(std::uint32_t axes = 2) {
    Start(axes, false);
    for (std::uint32_t i = 0; i < axes; ++i) ASSERT_EQ(QelDriveSimSetScripted(D(i), 1), QEL_DRIVE_SIM_OK);
  }
  // Runs and steps until the block reaches `state` (true) or `runs` ran.
  bool RunTo(PowerRunner& p, AxoFbPowerState state, std::uint32_t runs, PowerTrace* trace = nullptr) {
    for (std::uint32_t k = 0; k < runs; ++k) {
      p.Run();
      if (trace != nullptr) trace->Note(p.Record());
      // Returns before the cycle that would follow the Run, so callers step once or more
      // themselves before they look at the axis. A bench error gives false, since a function
      // returning bool cannot use ASSERT.
      if (AxoFbPowerStateOf(p.Record()) == state) return true;
      if (bench_.Step(1) != 0) return false;
    }
    return false;
  }
  // Powered up: Enabled and the axis in StandStill.
  void PowerUp(PowerRunner& p, std::uint32_t axis = 0) {
    MakePower(p, axis);
    p->Enable = 1;
    ASSERT_TRUE(RunTo(p, AXO_FB_POWER_ENABLED, 50));
    // Enabled is the block's own state, reached in a Run. Two more cycles and a Run pass before
    // the axis is required to be in StandStill.
    Step(2);
    p.Run();
    ASSERT_EQ(A(axis)->state, AXO_AXIS_STATE_STAND_STILL);
  }
};

TEST_F(Power, PowerUpAndDownStateByState) {
  for (const bool modeRight : {true, false}) {
    const char* text = modeRight ? "mode already right" : "mode wrong";
    StartOff();
    const QelDriveSimModel start{1234, 0, kT, 1};
    ASSERT_EQ(QelDriveSimSetModel(D(), &start), QEL_DRIVE_SIM_OK);
    ASSERT_EQ(QelDriveSimSetScripted(D(), 1), QEL_DRIVE_SIM_OK);
    if (modeRight) {
      // A scripted 3 makes the first mode check succeed. Without it the block has to write the
      // mode and check again, which is the longer of the two sequences below.
      QelDriveSimItemScript mode{};
      mode.hasValue = 1;
      mode.value = 3;
      ASSERT_EQ(QelDriveSimScriptInput(D(), kModeItem, &mode), 0u);
    }
    Step();
    PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
    MakePower(p);
    // Not enabled: not taken.
    EXPECT_EQ(p.Run(0).valid, 0u);
    EXPECT_EQ(A()->powerAttached, 0u);
    p->Enable = 1;
    PowerTrace up;
    bool alignedBeforePower = false;
    for (std::uint32_t k = 0; k < 50 && AxoFbPowerStateOf(p.Record()) != AXO_FB_POWER_ENABLED; ++k) {
      p.Run();
      up.Note(p.Record());
      if (AxoFbPowerStateOf(p.Record()) == AXO_FB_POWER_CHECK_TARGET_POSITION) {
        // Sampled between the Run and the cycle: the target must already equal the drive's own raw
        // position, 1234, while the target power is still 0. Power applied with another target
        // would make the drive jump.
        alignedBeforePower = A()->driveOutput.targetPositionRaw.value == A()->driveInput.actualPositionRaw.value &&
                             A()->driveOutput.targetPower.value == 0;
      }
      Step();
    }
    EXPECT_EQ(A()->powerAttached, 1u);
    using S = AxoFbPowerState;
    const std::vector<S> right = {AXO_FB_POWER_CHECK_APP_MODE, AXO_FB_POWER_CHECK_TARGET_POSITION,
                                  AXO_FB_POWER_ENABLING, AXO_FB_POWER_ENABLED};
    const std::vector<S> wrong = {AXO_FB_POWER_CHECK_APP_MODE, AXO_FB_POWER_SET_APP_MODE,
                                  AXO_FB_POWER_CHECK_APP_MODE, AXO_FB_POWER_CHECK_TARGET_POSITION,
                                  AXO_FB_POWER_ENABLING, AXO_FB_POWER_ENABLED};
    EXPECT_EQ(up.states, modeRight ? right : wrong) << text;
    EXPECT_TRUE(alignedBeforePower) << text;
    EXPECT_EQ(Logged(D(), {1, kModeItem, 3}), !modeRight) << text << ": the mode written only when wrong";
    Step(2);
    const RunRow& on = p.Run();
    EXPECT_EQ(on.valid, 1u) << text;
    EXPECT_EQ(p->Status, 1u) << text;
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL) << text;
    // Status is the low byte of the drive's actual power.
    QelDriveSimModel noEcho{1234, 0, kT, 0};
    QelDriveSimFaults faults{};
    // With the echo off, the drive reports this value instead of repeating the target power. Of
    // 0x0102 the low byte is 2, so Status must read 2 and not 258.
    faults.actualPower = 0x0102;
    ASSERT_EQ(QelDriveSimSetFaults(D(), &faults), QEL_DRIVE_SIM_OK);
    ASSERT_EQ(QelDriveSimSetModel(D(), &noEcho), QEL_DRIVE_SIM_OK);
    Step();
    p.Run();
    EXPECT_EQ(p->Status, 2u) << text;
    faults.actualPower = 1;
    ASSERT_EQ(QelDriveSimSetFaults(D(), &faults), QEL_DRIVE_SIM_OK);
    // The echo must be back before power-down. Without it the drive would go on reporting 1 after
    // the target power fell, and the block would stay in Disabling.
    noEcho.powerEcho = 1;
    ASSERT_EQ(QelDriveSimSetModel(D(), &noEcho), QEL_DRIVE_SIM_OK);
    Step();
    // Down: Disabling until the drive reports no power, then Disabled and
    // released in the same Run.
    p->Enable = 0;
    PowerTrace down;
    for (std::uint32_t k = 0; k < 10 && A()->powerAttached != 0; ++k) {
      p.Run();
      down.Note(p.Record());
      Step();
    }
    EXPECT_EQ(down.states, (std::vector<S>{AXO_FB_POWER_DISABLING, AXO_FB_POWER_DISABLED})) << text;
    EXPECT_EQ(A()->powerAttached, 0u) << text;
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_DISABLED) << text;
    EXPECT_EQ(p->Status + p->Valid + p->Error, 0) << text;
  }
}

TEST_F(Power, HomeAfterAPowerUpThatChangedTheModeAndASecondHomeComplete) {
  ASSERT_EQ(QelDriveSimSetScripted(D(), 1), QEL_DRIVE_SIM_OK);
  PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  PowerUp(p);
  // A precondition of the test: the power-up really wrote mode 3, so the homing below changes a
  // mode that the Power block had set.
  ASSERT_TRUE(Logged(D(), {1, kModeItem, 3}));
  for (int round = 0; round < 2; ++round) {
    // Scripted anew in each round so that the status has to be awaited again. Otherwise the second
    // homing could meet the result of the first.
    QelDriveSimItemScript status{};
    status.hasValue = 1;
    status.value = 1;
    status.valueAfter = 5;
    ASSERT_EQ(QelDriveSimScriptInput(D(), kHomingStatusItem, &status), 0u);
    HomeRunner h(AXO_FbHomeCreate, AXO_FbHomeRelease);
    MakeHome(h);
    for (std::uint32_t k = 0; k < 100 && (h.Rows().empty() || h.Rows().back().mainState == kFbBusy); ++k) {
      h.Run(1);
      // Power keeps running beside Home, as in a cyclic program. Home taking the drive to mode 4
      // and back must not make it lose Valid.
      p.Run();
      Step();
    }
    EXPECT_EQ(h.Rows().back().done, 1u) << "round " << round << ": " << h.Rows().back().errorId;
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
    EXPECT_EQ(p->Valid, 1u);
  }
}

TEST_F(Power, BrakesAMovingAxisBeforePowerOffAndPowersUpAgainWhenEnabledDuringBraking) {
  for (const bool again : {false, true}) {
    const char* text = again ? "enabled again" : "power off";
    StartOff();
    PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
    PowerUp(p);
    {
      AxoAxisLockGuard lock(A());
      A()->stopPolicy = 1;
    }
    TestRequester move(bench_.Env());
    Cruise(move);
    (void)KernelBench::Messages();
    CycleRecorder rec(bench_);
    p->Enable = 0;
    bool stoppingUntilStill = true;
    bool sawStopping = false;
    for (std::uint32_t k = 0; k < 3000 && A()->powerAttached != 0; ++k) {
      p.Run();
      // Enable returns when the axis has come to rest but the block still holds the power.
      // sawStopping prevents this before the braking has begun, and the test of Enable makes it
      // happen once.
      if (again && AxoIsAxisMoving(A()) == false && sawStopping && p->Enable == 0) p->Enable = 1;
      if (again && p->Enable == 1 && AxoFbPowerStateOf(p.Record()) == AXO_FB_POWER_ENABLED) break;
      Step();
      rec.Record();
      const std::uint32_t s = A()->state;
      sawStopping = sawStopping || s == AXO_AXIS_STATE_STOPPING;
      // From the first Stopping sample on, a moving axis may be in no other state. The cycles
      // before the internal Stop takes effect are not counted against it.
      if (AxoIsAxisMoving(A()) && s != AXO_AXIS_STATE_STOPPING && sawStopping) stoppingUntilStill = false;
      ASSERT_NE(s, AXO_AXIS_STATE_ERROR_STOP) << text;
      if (again) {
        ASSERT_EQ(p->Status, 1u) << text << ": power never removed";
      }
    }
    EXPECT_TRUE(sawStopping) << text;
    EXPECT_TRUE(stoppingUntilStill) << text;
    // Up to power off (then the set-point follows the drive).
    std::vector<AxisSample> braking = rec.Samples(0);
    for (std::size_t i = 0; i < braking.size(); ++i) {
      if (braking[i].state == AXO_AXIS_STATE_DISABLED) {
        braking.resize(i);
        break;
      }
    }
    EXPECT_EQ(VerifyAxis(braking, {100, 1000, 10000}, kT, 1000.0), "") << text << ": the axis maxima";
    std::uint32_t posted = 0;
    for (const QelMessageRecord& m : KernelBench::Messages()) {
      if (m.code != 0x40000159) continue;
      const auto t = DecodeText(m);
      ASSERT_TRUE(t.has_value());
      EXPECT_NE(*t, "An error occured while stopping. Disabling power.") << text;
      // Whole texts are compared, so the longer message counted below passes although it starts
      // with the same words.
      EXPECT_NE(*t, "Disabling power while moving detected!") << text << ": the axis never lost power moving";
      posted += *t == "Disabling power while moving detected! Enabling stopping sequence." ? 1 : 0;
      EXPECT_EQ(SourceName(m), A()->name);
    }
    EXPECT_EQ(posted, 1u) << text;
    if (again) {
      EXPECT_EQ(AxoFbPowerStateOf(p.Record()), AXO_FB_POWER_ENABLED) << text;
      EXPECT_EQ(A()->powerAttached, 1u);
      for (std::uint32_t k = 0; k < 5; ++k) {
        p.Run();
        Step();
      }
      EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL) << text << ": the internal Stop let go";
    } else {
      EXPECT_EQ(A()->state, AXO_AXIS_STATE_DISABLED) << text;
      EXPECT_EQ(p->Error, 0u);
    }
    AxoAxisDetachCommand(A(), move.Bufferable());
  }
}

TEST_F(Power, AWaitForTheTargetPositionShows772AndPostsOneMessageInItsThousandthRun) {
  QelDriveSimItemScript never{};
  // The confirmation lies far beyond the Runs of this test, so the block waits for its target
  // position throughout.
  never.confirmAfter = 1000000;
  ASSERT_EQ(QelDriveSimScriptOutput(D(), kTargetPositionItem, &never), 0u);
  PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  MakePower(p);
  p->Enable = 1;
  ASSERT_TRUE(RunTo(p, AXO_FB_POWER_CHECK_TARGET_POSITION, 20));
  Step();
  (void)KernelBench::Messages();
  // 1100 Runs pass the thousandth and leave about a hundred more, in which a message repeated in
  // every further Run would show up in the count.
  for (std::uint32_t k = 0; k < 1100; ++k) {
    const RunRow& r = p.Run();
    ASSERT_EQ(r.error, 1u) << k;
    ASSERT_EQ(r.errorId, AXO_E_TARGET_POSITION_WAIT) << k;
    ASSERT_EQ(r.valid, 0u);
    Step();
  }
  std::vector<WaitReport> waits;
  for (const QelMessageRecord& m : KernelBench::Messages()) {
    if (m.code != 0x40000160) continue;
    EXPECT_EQ(SourceName(m), "AxoPower");
    const auto w = DecodeWait(m);
    ASSERT_TRUE(w.has_value());
    waits.push_back(*w);
  }
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].axis, bench_.Handle(0));
  EXPECT_EQ(waits[0].text, "setting target position");
  EXPECT_EQ(waits[0].waitCycles, 1000u);
}

TEST_F(Power, OneOwnerPerAxisAndAChangedAxisKeepsTheOwnedOne) {
  PowerRunner first(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  PowerRunner second(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  MakePower(first);
  MakePower(second);
  first->Enable = second->Enable = 1;
  first.Run();
  ASSERT_EQ(A()->powerAttached, 1u);
  Step();
  EXPECT_EQ(second.Run().errorId, AXO_E_POWER_OWNED);
  Step();
  EXPECT_EQ(second.Run().errorId, AXO_E_POWER_OWNED);
  // The first lets go (no power yet): the second takes the axis.
  EXPECT_EQ(first.Run(0).errorId, AXO_OK);
  EXPECT_EQ(A()->powerAttached, 0u);
  // The second block's Enable has been high since its first refusal. It gets the axis by trying
  // again in each Run and needs no new edge.
  EXPECT_TRUE(RunTo(second, AXO_FB_POWER_ENABLED, 50)) << second.Rows().back().errorId;
  // A powered axis is refused before its owner is looked at.
  Step(2);
  EXPECT_EQ(first.Run(1).errorId, AXO_E_AXIS_NOT_IDLE);
  // Axis changed while owning.
  Step(2);
  second.Run();
  // The block stays with the axis it owns: it reports the changed handle as an error, still shows
  // the power of axis 0 and does not attach to axis 1.
  second->Axis = bench_.Handle(1);
  const RunRow& changed = second.Run();
  EXPECT_EQ(changed.valid, 0u);
  EXPECT_EQ(changed.error, 1u);
  EXPECT_EQ(changed.errorId, AXO_E_POWER_AXIS_CHANGED);
  EXPECT_EQ(second->Status, 1u) << "the owned axis's power";
  EXPECT_EQ(A(1)->powerAttached, 0u);
}

TEST_F(Power, ADisabledDirectionStopsAPositiveMoveWith1297) {
  PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  PowerUp(p);
  // The cleared flag reaches the axis through a Run, so one comes before the move. The target of
  // 20 lies in the positive direction, and the refusal comes from the cycle, which puts the axis
  // into ErrorStop.
  p->EnablePositive = 0;
  p.Run();
  TestRequester move(bench_.Env());
  SetState(AXO_AXIS_STATE_DISCRETE_MOTION);
  const AxoCommandCfgPart1 cfg = MoveTo(20, 50, 500, 5000);
  ASSERT_EQ(AxoAxisAttachCommand(A(), move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_OK);
  Step(10);
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_EQ(A()->errorId, AXO_E_DIRECTION_DISABLED);
  AxoAxisDetachCommand(A(), move.Bufferable());
}

TEST_F(Power, RefusalsAndDriveFailures) {
  struct Case {
    const char* text;
    std::uint32_t handle;  // 0: the axis's
    bool powered;          // the axis in StandStill first
    bool output;
    std::uint32_t item;  // scripted to fail (0: none)
    AXO_Result expected;
    // A refused block leaves the axis's state alone, while a failed drive transfer also puts the
    // axis into ErrorStop with the same code the block shows.
    bool errorStop;
  };
  const Case cases[] = {
      {"no axis", 999, false, false, 0, AXO_E_NO_AXIS, false},
      {"axis in StandStill", 0, true, false, 0, AXO_E_AXIS_NOT_IDLE, false},
      {"actual power fails", 0, false, false, kActualPowerItem, AXO_E_ACTUAL_POWER, true},
      {"target power fails", 0, false, true, kPowerItem, AXO_E_TARGET_POWER, true},
      {"mode read fails", 0, false, false, kModeItem, AXO_E_MODE_READ, true},
      {"mode write fails", 0, false, true, kModeItem, AXO_E_MODE_WRITE, true},
  };
  for (const Case& c : cases) {
    if (c.powered) {
      Start();
    } else {
      StartOff();
    }
    if (c.item != 0) {
      QelDriveSimItemScript fail{};
      fail.fail = 1;
      ASSERT_EQ(c.output ? QelDriveSimScriptOutput(D(), c.item, &fail) : QelDriveSimScriptInput(D(), c.item, &fail),
                0u);
    }
    Step();
    PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
    MakePower(p);
    if (c.handle != 0) p->Axis = c.handle;
    p->Enable = 1;
    for (std::uint32_t k = 0; k < 10; ++k) {
      p.Run();
      Step();
    }
    const RunRow& last = p.Run();
    EXPECT_EQ(last.error, 1u) << c.text;
    EXPECT_EQ(last.valid, 0u) << c.text;
    EXPECT_EQ(last.errorId, c.expected) << c.text;
    if (c.errorStop) {
      EXPECT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
      EXPECT_EQ(A()->errorId, c.expected) << c.text;
    }
    // Enable low without power: the block lets go and clears.
    const RunRow& off = p.Run(0);
    EXPECT_EQ(off.error + off.valid, 0) << c.text;
    EXPECT_EQ(off.errorId, AXO_OK) << c.text;
    EXPECT_EQ(A()->powerAttached, 0u) << c.text;
  }
}

TEST_F(Power, AnAxisReleasedUnderAnEnabledBlockIsDroppedWith1205) {
  PowerRunner p(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  PowerUp(p, 1);
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(1)), AXO_OK);
  // The bench is told before the next cycle that this axis is gone, so that it does not go on
  // using it.
  bench_.Forget(1);
  Step();
  const RunRow& dropped = p.Run();  // touches nothing freed (ASan)
  EXPECT_EQ(dropped.valid, 0u);
  EXPECT_EQ(dropped.error, 1u);
  EXPECT_EQ(dropped.errorId, AXO_E_NO_AXIS);
  // Enabled again on another axis, then released while it owns that one.
  p->Axis = bench_.Handle(0);
  // Enable is still high from before, so the new handle alone is enough for the block to take the
  // other axis.
  EXPECT_TRUE(RunTo(p, AXO_FB_POWER_ENABLED, 50));
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(0)), AXO_OK);
  bench_.Forget(0);
  // Destroyed explicitly while the axis it owned is already released: letting go has to cope with
  // an axis that no longer exists.
  p.Destroy();
}

TEST_F(Power, CreateRefusesWithoutWritingAndReleaseIgnoresNull) {
  // A marker value that is compared but never dereferenced. If it is unchanged after the refused
  // calls, Create did not write to the caller's pointer.
  AXO_FbPower* const untouched = reinterpret_cast<AXO_FbPower*>(0x1234);
  AXO_FbPower* r = untouched;
  EXPECT_EQ(AXO_FbPowerCreate(nullptr, &r), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_FbPowerCreate(bench_.Registry(), nullptr), AXO_E_NULL_ARGUMENT);
  struct NotAnEnvironment {
    QelCycleProcEntity header;
    std::uint32_t kind;
    std::uint8_t rest[80];
  } other{};
  // The pointer is valid and the object begins with an entity header, but everything in it is
  // zero. Create must therefore recognise a foreign object by its contents, not just by a null
  // check.
  EXPECT_EQ(AXO_FbPowerCreate(reinterpret_cast<QelRefRegistryEntity*>(&other), &r), AXO_E_NOT_IN_REGISTRY);
  EXPECT_EQ(r, untouched);
  ASSERT_EQ(AXO_FbPowerCreate(bench_.Registry(), &r), AXO_OK);
  EXPECT_EQ(r->Run, &FbPowerRun);
  // The internal Stop used for braking is created together with the block, before the first Run.
  EXPECT_NE(AxoFbPowerStopOf(r), nullptr);
  AXO_FbPowerRelease(r);
  AXO_FbPowerRelease(nullptr);
  AXO_FbStopRelease(nullptr);
  AXO_FbHomeRelease(nullptr);
}

}  // namespace
}  // namespace Qel::Axo::Test
