// The Halt block on the bench: its Create and Release, one table over
// BufferMode x situation under the kinematic verifier, later commands and
// stopping commands, edges while busy, bad input, a drive fault, a busy
// release, and the runner's self-test on three axes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "command_bench.h"
#include "kernel/mc_buffer.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_halt.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

// Runs real Halt blocks against a simulated axis bench and judges them by what they show and how
// the axis moves. A test fills a block through a HaltRunner, then RunUntilEnd alternates one Run
// of the block with one bench cycle. The runner's rows go to CheckFlags at the end, and a
// CycleRecorder's samples go to VerifyAxis with this cycle time. Other commands on the axis come
// from TestRequesters, which the tests detach by hand because they occupy slots of the same
// command buffer.
constexpr double kT = 0.001;

using HaltRunner = BlockRunner<AXO_FbHalt>;

// Goes from the C record back to the C++ block around it, so the record must come from
// AXO_FbHaltCreate and must not have been released yet.
MotionFB<AXO_FbHalt>* Block(AXO_FbHalt* r) {
  return static_cast<MotionFB<AXO_FbHalt>*>(Qel::FunctionBlock<AXO_FbHalt>::FromRecord(r));
}

// The outputs a busy motion block shows for a command state.
const char* Expected(std::uint32_t commandState) {
  // The strings must match Shown word for word, including the order of the flags. A queued command
  // is Busy without Active, while one waiting for the window still counts as active. The "?" can
  // never equal a Shown result, so an unexpected command state makes the comparison fail.
  switch (commandState) {
    case AXO_FB_CMD_QUEUED:
      return "Busy";
    case AXO_FB_CMD_ACTIVE:
    case AXO_FB_CMD_IN_POSITION_WAIT:
      return "Busy Active";
    case AXO_FB_CMD_DONE:
      return "Done";
    case AXO_FB_CMD_ABORTED:
      return "CommandAborted";
    case AXO_FB_CMD_ERROR:
      return "Error";
    default:
      return "?";
  }
}

// Joins every flag that is set, in a fixed order, so one string comparison checks all five at
// once. A row with both Done and Busy gives "Done Busy", which matches no expected text, and a row
// without flags gives the empty string.
std::string Shown(const RunRow& r) {
  std::string s;
  auto add = [&s](bool on, const char* name) {
    if (!on) return;
    if (!s.empty()) s += ' ';
    s += name;
  };
  add(r.done, "Done");
  add(r.busy, "Busy");
  add(r.active, "Active");
  add(r.aborted, "CommandAborted");
  add(r.error, "Error");
  return s;
}

// Looks at the slots of all commands on the axis, not just those of the Halt under test, so a test
// has to detach its own requesters before it expects true.
bool SlotsFree(const AxoAxis* a) {
  const AxoCommandBuffer* b = a->commandBuffer;
  for (std::int32_t i = 0; i < b->slotCount; ++i) {
    if (b->slots[i]->state != AXO_COMMAND_FREE) return false;
  }
  return true;
}

// The fixture owns one bench. Tests that need a clean axis for each table row, or another number
// of axes, call Start again on the same bench.
class Halt : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // A failed ASSERT leaves only the function it stands in. During SetUp that keeps the test body
  // from running, but when a body calls Start itself, the body goes on.
  void Start(std::uint32_t axes = 2) {
    AxisBenchConfig config;
    config.axes = axes;
    config.bufferLocks = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    // Two cycles after power-on the axes have to be in standstill, the state from which the tests
    // start; the next line checks this for axis 0.
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
  }
  AxoAxis* A(std::uint32_t i = 0) { return bench_.Axis(i); }
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  // A Halt of axis i with the given limits, made and filled.
  void Make(HaltRunner& h, std::uint32_t axis = 0, AXO_BufferMode mode = AXO_BUFFER_MODE_ABORTING,
            double deceleration = 400.0, double jerk = 4000.0) {
    // Only the inputs are filled here. Execute is left alone, so no command reaches the axis
    // before the first Run with Execute high.
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    h->Axis = bench_.Handle(axis);
    h->Deceleration = deceleration;
    h->Jerk = jerk;
    h->BufferMode = mode;
  }
  // The axis cruising at 50 towards 20 (a move of the test requester).
  void Cruise(TestRequester& move, std::uint32_t axis = 0) {
    AxoAxisSetDiscreteMotion(A(axis));
    const AxoCommandCfgPart1 cfg = MoveTo(20, 50, 500, 5000);
    ASSERT_EQ(AxoAxisAttachCommand(A(axis), move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
              AXO_OK);
    // Reaching 50 with acceleration 500 and jerk 5000 takes 50/500 + 500/5000 = 0.2 s, or 200
    // cycles. After 250 cycles the axis is near 7.5, and braking needs about 5 more units, so it
    // is still at constant velocity well before 20.
    Step(250);
    ASSERT_NEAR(A(axis)->setVelocity, 50.0, 1e-9);
  }
  // Runs the block once per cycle, as a host does between cycles, until it
  // ends or `cycles` have run; every Run of a busy block must show the
  // command state the engine left before it.
  void RunUntilEnd(HaltRunner& h, std::uint32_t cycles, CycleRecorder* recorder = nullptr, std::uint8_t execute = 1) {
    for (std::uint32_t k = 0; k < cycles; ++k) {
      // The states are read before Run because Run itself may change them. What the row shows is
      // then compared with the command state that the last cycle left behind.
      const BlockStates before = h.States();
      const RunRow& row = h.Run(execute);
      if (before.mainState == kFbBusy && row.run > 0) {
        ASSERT_EQ(Shown(row), Expected(before.commandState)) << "run " << row.run << ": shown at the next Run";
      }
      // Returns before stepping, so the last row is the Run that ended the block and no further
      // cycle is recorded. If the cycles run out first, the block is simply still busy; several
      // tests pass a small count to get exactly that.
      if (row.mainState != kFbBusy) return;
      Step();
      if (recorder != nullptr) recorder->Record();
    }
  }
  AxisBench bench_;
};

// ---- Create and Release ----

TEST_F(Halt, CreateRefusesWithoutWritingAndReleaseIgnoresNull) {
  // A marker that is only compared and never dereferenced. If it is unchanged after a refused
  // Create, the output was not written.
  AXO_FbHalt* const untouched = reinterpret_cast<AXO_FbHalt*>(0x1234);
  // Zero-initialised below, so it is a non-null entity that does not identify itself as a motion
  // environment. That separates the registry error from the null argument error.
  struct NotAnEnvironment {
    QelCycleProcEntity header;
    std::uint32_t kind;
    std::uint8_t rest[80];
  } other{};
  struct Case {
    const char* text;
    QelRefRegistryEntity* entity;
    bool nullOut;
    AXO_Result expected;
  };
  const Case cases[] = {
      {"null entity", nullptr, false, AXO_E_NULL_ARGUMENT},
      {"null output", bench_.Registry(), true, AXO_E_NULL_ARGUMENT},
      {"no motion environment", reinterpret_cast<QelRefRegistryEntity*>(&other), false, AXO_E_NOT_IN_REGISTRY},
      {"the environment", bench_.Registry(), false, AXO_OK},
  };
  for (const Case& c : cases) {
    AXO_FbHalt* r = untouched;
    EXPECT_EQ(AXO_FbHaltCreate(c.entity, c.nullOut ? nullptr : &r), c.expected) << c.text;
    if (c.expected != AXO_OK) {
      EXPECT_EQ(r, untouched) << c.text << ": nothing written";
      continue;
    }
    ASSERT_NE(r, untouched);
    EXPECT_EQ(r->Run, &FbMotionRun<AXO_FbHalt>) << c.text;
    EXPECT_EQ(r->Axis, 0u);
    EXPECT_EQ(r->ErrorID, AXO_OK);
    // A new block holds no command; it gets one only when an edge on Execute attaches it to an
    // axis.
    EXPECT_EQ(Block(r)->bufferable.commandId, AXO_COMMAND_ID_NONE);
    AXO_FbHaltRelease(r);
  }
  AXO_FbHaltRelease(nullptr);
}

// ---- BufferMode x situation ----

TEST_F(Halt, BrakesWithinItsLimitsAndWaitsForThePositionWindowWhenAbortingOrBuffered) {
  // Covers six modes, each with a standing and a moving axis, so twelve cases, each on a restarted
  // bench so that no command, window setting or drive model carries over.
  for (std::uint32_t mode = 0; mode <= 5; ++mode) {
    for (const bool moving : {false, true}) {
      const std::string text = std::string(moving ? "moving" : "standing") + ", BufferMode " + std::to_string(mode);
      Start();
      // The window on, and a drive whose actual position lags the set-point.
      const QelDriveSimModel lag{0, 5, kT, 1};
      ASSERT_EQ(QelDriveSimSetModel(bench_.Drive(0), &lag), QEL_DRIVE_SIM_OK);
      {
        AxoAxisLockGuard lock(A());
        A()->windowMonitoring = 1;
        A()->windowSize = 0.001;
        A()->windowCycles = 3;
      }
      Step(10);
      TestRequester move(bench_.Env());
      if (moving) Cruise(move);
      // Created after Cruise, so the samples do not contain the move's acceleration at 500, which
      // would break the tighter check against 400 further down.
      CycleRecorder recorder(bench_);
      HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
      Make(h, 0, static_cast<AXO_BufferMode>(mode));
      RunUntilEnd(h, 3000, &recorder);
      const std::vector<RunRow>& rows = h.Rows();
      ASSERT_FALSE(rows.empty());
      ASSERT_EQ(rows.back().done, 1u) << text << ": " << rows.back().errorId;
      bool waited = false;
      for (const RunRow& r : rows) waited = waited || r.commandState == AXO_FB_CMD_IN_POSITION_WAIT;
      // Only Aborting and Buffered pass through the wait for the position window; the blending
      // modes must reach Done without ever showing that state.
      EXPECT_EQ(waited, mode <= AXO_BUFFER_MODE_BUFFERED) << text;
      EXPECT_EQ(CheckFlags(rows), "") << text;
      const std::vector<AxisSample>& s = recorder.Samples(0);
      ASSERT_FALSE(s.empty()) << text;
      EXPECT_NEAR(s.back().velocity, 0.0, 1e-9) << text;
      EXPECT_NEAR(s.back().acceleration, 0.0, 1e-9) << text;
      EXPECT_EQ(VerifyAxis(s, {50, 500, 5000}, kT, 1000.0), "") << text;
      // In the other modes the samples may still contain the rest of the move, so only the move's
      // limits of 500 and 5000 apply to them. An aborting Halt takes over at once, so its own
      // limits of 400 and 4000 must hold for the whole recording.
      if (mode == AXO_BUFFER_MODE_ABORTING) {
        EXPECT_EQ(VerifyAxis(s, {50, 400, 4000}, kT, 1000.0), "") << text << ": braking within the Halt's limits";
      }
      // Leaving busy gave the command back.
      EXPECT_EQ(Block(h.Record())->bufferable.commandId, AXO_COMMAND_ID_NONE) << text;
      // The move's requester may still hold a slot although its motion is over, so it is detached
      // before the slots are counted.
      AxoAxisDetachCommand(A(), move.Bufferable());
      EXPECT_TRUE(SlotsFree(A())) << text;
      // Done stays while Execute is high; the first low Run clears it.
      EXPECT_EQ(h.Run(1).done, 1u) << text;
      EXPECT_EQ(Shown(h.Run(0)), "") << text;
      EXPECT_EQ(CheckFlags(h.Rows()), "") << text;
    }
  }
}

TEST_F(Halt, OnePulseRunsToTheEndAndShowsDoneForOneRun) {
  TestRequester move(bench_.Env());
  Cruise(move);
  HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
  Make(h);
  h.Run(1);
  Step();
  // Execute is already low again while the block is busy. The command must still run to its end,
  // and Done must be visible in the one Run that ends the block before the next low Run clears it.
  RunUntilEnd(h, 3000, nullptr, 0);
  ASSERT_EQ(h.Rows().back().done, 1u);
  EXPECT_EQ(Shown(h.Run(0)), "");
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  EXPECT_NEAR(A()->setVelocity, 0.0, 1e-9);
  AxoAxisDetachCommand(A(), move.Bufferable());
}

// ---- Later and stopping commands ----

TEST_F(Halt, ALaterAbortingMoveAbortsIt) {
  HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
  TestRequester move(bench_.Env());
  Cruise(move);
  Make(h, 0, AXO_BUFFER_MODE_ABORTING, 10.0, 100.0);  // a slow braking
  // Braking from 50 at 10 with jerk 100 takes 50/10 + 10/100 = 5.1 s, so after 20 cycles the Halt
  // is certainly still active when the later move arrives.
  RunUntilEnd(h, 20);
  ASSERT_EQ(Shown(h.Rows().back()), "Busy Active");
  TestRequester later(bench_.Env());
  const AxoCommandCfgPart1 cfg = MoveTo(0);
  ASSERT_EQ(AxoAxisAttachCommand(A(), later.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_OK);
  // Noted before the Run that shows CommandAborted, because the rows are judged by CheckFlags
  // together with what the runner was told about other commands.
  h.NoteLaterCommand();
  Step();
  EXPECT_EQ(Shown(h.Run(1)), "CommandAborted");
  // An aborted block ends in kFbDone like a finished one, not in kFbFailed. The flag stays while
  // Execute is high and goes with the first low Run.
  EXPECT_EQ(h.States().mainState, kFbDone);
  EXPECT_EQ(Block(h.Record())->bufferable.commandId, AXO_COMMAND_ID_NONE);
  EXPECT_EQ(Shown(h.Run(1)), "CommandAborted");
  EXPECT_EQ(Shown(h.Run(0)), "");
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  AxoAxisDetachCommand(A(), move.Bufferable());
  AxoAxisDetachCommand(A(), later.Bufferable());
}

TEST_F(Halt, AnAbortingHaltBehindAStoppingCommandFailsWith265) {
  TestRequester stop(bench_.Env());
  // The requester keeps answering RUNNING, so the stopping command is still in progress when the
  // Halt asks for the axis.
  stop.Script({AXO_FB_RUNNING});
  const AxoCommandCfgPart1 cfg = MoveTo(0);
  ASSERT_EQ(AxoAxisAttachCommand(A(), stop.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_STOPPING, &cfg),
            AXO_OK);
  Step(2);
  HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
  Make(h);
  RunUntilEnd(h, 5);
  EXPECT_EQ(Shown(h.Rows().back()), "Error");
  EXPECT_EQ(h.Rows().back().errorId, AXO_E_AXIS_NOT_IDLE);
  EXPECT_EQ(stop.aborts.load(), 0u) << "the stopping command goes on";
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  AxoAxisDetachCommand(A(), stop.Bufferable());
}

// ---- Edges while busy ----

TEST_F(Halt, EdgesWhileBusyResendOrRefuseChangedInputs) {
  struct Case {
    const char* text;
    std::uint32_t axis;
    AXO_BufferMode mode;
    double deceleration;
    AXO_Result expected;  // 0: the block goes on to Done
  };
  const Case cases[] = {
      {"nothing changed", 0, AXO_BUFFER_MODE_ABORTING, 10.0, AXO_OK},
      {"a new deceleration is sent", 0, AXO_BUFFER_MODE_ABORTING, 400.0, AXO_OK},
      {"another axis", 1, AXO_BUFFER_MODE_ABORTING, 10.0, AXO_E_AXIS_CHANGED},
      {"another buffer mode", 0, AXO_BUFFER_MODE_BUFFERED, 10.0, AXO_E_BUFFER_MODE_CHANGED},
      {"a deceleration of 0 refused by the update", 0, AXO_BUFFER_MODE_ABORTING, 0.0, AXO_E_ACCELERATION_LIMIT},
  };
  for (const Case& c : cases) {
    Start();
    TestRequester move(bench_.Env());
    Cruise(move);
    HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
    Make(h, 0, AXO_BUFFER_MODE_ABORTING, 10.0, 100.0);
    RunUntilEnd(h, 10);
    // Execute has to go low for one Run while the block stays busy; without it the later Run(1)
    // would be no rising edge and the changed inputs would not be looked at.
    h.Run(0);
    Step();
    h->Axis = bench_.Handle(c.axis);
    h->BufferMode = c.mode;
    h->Deceleration = c.deceleration;
    const RunRow& edge = h.Run(1);
    EXPECT_EQ(edge.errorId, c.expected) << c.text;
    if (c.expected == AXO_OK) {
      Step();
      RunUntilEnd(h, 20000);
      EXPECT_EQ(h.Rows().back().done, 1u) << c.text;
      // At 10 the braking from 50 takes over 5 s; at 400 a fraction of that.
      const bool quick = h.Rows().size() < 2000;
      EXPECT_EQ(quick, c.deceleration > 100.0) << c.text << ": " << h.Rows().size() << " runs";
    } else {
      EXPECT_EQ(Shown(edge), "Error") << c.text;
      EXPECT_EQ(Block(h.Record())->bufferable.commandId, AXO_COMMAND_ID_NONE) << c.text << ": command given back";
    }
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
    AxoAxisDetachCommand(A(), move.Bufferable());
  }
}

// ---- Bad input and faults ----

TEST_F(Halt, BadInputFailsWithItsCodeAndNoOtherFlag) {
  BenchGroup group;
  ASSERT_EQ(group.Make(bench_.Env(), {A(1)}), 0u);
  std::uint32_t groupHandle = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), group.Group(), "FbGroup", &groupHandle), 0u);
  // Kept in a variable because the last case needs the handle after the axis behind it has been
  // released.
  const std::uint32_t released = bench_.Handle(1);
  struct Case {
    const char* text;
    std::uint32_t axis;  // handle
    AXO_BufferMode mode;
    double deceleration, jerk;
    std::uint32_t stateBefore;  // 0: as it is
    AXO_Result expected;
    bool releaseFirst = false;  // the axis is released before the block starts
  };
  // The order matters: the released axis must stay last, since that case also releases the group,
  // and the case of an axis in an enabled group needs both of them alive.
  const Case cases[] = {
      {"handle 0", 0, AXO_BUFFER_MODE_ABORTING, 400, 4000, 0, AXO_E_NO_AXIS},
      {"the drive object", bench_.DriveHandle(), AXO_BUFFER_MODE_ABORTING, 400, 4000, 0, AXO_E_NO_AXIS},
      {"a group", groupHandle, AXO_BUFFER_MODE_ABORTING, 400, 4000, 0, AXO_E_NO_AXIS},
      {"BufferMode 6", bench_.Handle(0), static_cast<AXO_BufferMode>(6), 400, 4000, 0, AXO_E_BUFFER_MODE},
      {"Deceleration 0", bench_.Handle(0), AXO_BUFFER_MODE_ABORTING, 0, 4000, 0, AXO_E_ACCELERATION_LIMIT},
      {"Jerk 0", bench_.Handle(0), AXO_BUFFER_MODE_ABORTING, 400, 0, 0, AXO_E_JERK_LIMIT},
      {"an axis in an enabled group", bench_.Handle(1), AXO_BUFFER_MODE_ABORTING, 400, 4000, 0,
       AXO_E_AXIS_NOT_IDLE},
      {"an axis in Stopping", bench_.Handle(0), AXO_BUFFER_MODE_ABORTING, 400, 4000, AXO_AXIS_STATE_STOPPING,
       AXO_E_AXIS_NOT_IDLE},
      {"an axis in Homing", bench_.Handle(0), AXO_BUFFER_MODE_ABORTING, 400, 4000, AXO_AXIS_STATE_HOMING,
       AXO_E_AXIS_NOT_IDLE},
      {"a released axis", released, AXO_BUFFER_MODE_ABORTING, 400, 4000, 0, AXO_E_NO_AXIS, true},
  };
  for (const Case& c : cases) {
    // The group lets go of the axis before the axis itself is released, and the bench is then told
    // to forget axis 1 so that it no longer works with it.
    if (c.releaseFirst) {
      group.Release();
      ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), released), AXO_OK);
      bench_.Forget(1);
    }
    // Forces the axis into a state that a Halt has to refuse, without having to run a real stop or
    // homing. The end of the loop body puts it back to standstill for the next case.
    if (c.stateBefore != 0) {
      AxoAxisLockGuard lock(A());
      AxoAxisSetState(A(), c.stateBefore);
    }
    HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
    Make(h, 0, c.mode, c.deceleration, c.jerk);
    h->Axis = c.axis;
    // Several Runs are allowed because an error need not show at the first one; it may also come
    // from the engine when it takes the command in a later cycle.
    RunUntilEnd(h, 5);
    const RunRow& last = h.Rows().back();
    EXPECT_EQ(Shown(last), "Error") << c.text;
    EXPECT_EQ(last.errorId, c.expected) << c.text;
    EXPECT_EQ(last.mainState, kFbFailed) << c.text;
    EXPECT_EQ(Shown(h.Run(1)), "Error") << c.text << ": kept while Execute stays high";
    EXPECT_EQ(Shown(h.Run(0)), "") << c.text;
    EXPECT_EQ(h.Rows().back().errorId, AXO_OK) << c.text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
    // A refused Halt must not leave a slot occupied, whether it failed before or after its command
    // was attached.
    EXPECT_TRUE(SlotsFree(A())) << c.text;
    // Declared after h, so the lock is given up before the runner is destroyed at the end of the
    // iteration.
    AxoAxisLockGuard lock(A());
    AxoAxisSetStandStill(A());
  }
  QelRefRegistryDetachObject(bench_.Registry(), groupHandle);
}

TEST_F(Halt, AnAxisLeavingDiscreteMotionFailsTheCommandWith265) {
  TestRequester move(bench_.Env());
  Cruise(move);
  HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
  Make(h, 0, AXO_BUFFER_MODE_ABORTING, 10.0, 100.0);
  RunUntilEnd(h, 10);
  // The slow braking makes sure that the Halt is still in motion when the drive fault is set; a
  // finished block could not show the error.
  ASSERT_EQ(A()->state, AXO_AXIS_STATE_DISCRETE_MOTION);
  QelDriveSimFaults fault{};
  fault.actualPower = 1;
  fault.faultState = 1;
  ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(0), &fault), QEL_DRIVE_SIM_OK);
  RunUntilEnd(h, 5);
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_EQ(Shown(h.Rows().back()), "Error");
  EXPECT_EQ(h.Rows().back().errorId, AXO_E_AXIS_NOT_IDLE);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  EXPECT_EQ(Block(h.Record())->bufferable.commandId, AXO_COMMAND_ID_NONE);
  AxoAxisDetachCommand(A(), move.Bufferable());
}

TEST_F(Halt, ReleasingABusyHaltRemovesItsCommandAndFreesItsSlot) {
  {
    // The block stays busy, holding the axis, until it is released.
    AxoAxisLockGuard lock(A());
    // A million cycles inside the window are required, far more than this test steps, so a Halt on
    // the standing axis stays in its wait and every release happens while it is busy.
    A()->windowMonitoring = 1;
    A()->windowSize = 0.001;
    A()->windowCycles = 1000000;
  }
  // More busy releases than the buffer has slots: each slot comes back.
  const std::int32_t slots = A()->commandBuffer->slotCount;
  // One more round than there are slots: with 4 slots there would be 5 releases, and if each lost
  // a slot the fifth Halt would find none.
  for (std::int32_t k = 0; k <= slots; ++k) {
    HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
    Make(h, 0, AXO_BUFFER_MODE_ABORTING, 10.0, 100.0);
    RunUntilEnd(h, 5);
    ASSERT_EQ(Shown(h.Rows().back()), "Busy Active") << "release " << k << ": " << h.Rows().back().errorId;
    // Read before Destroy, since the record and its block are gone afterwards. The command id is
    // also the index of the slot in the buffer.
    const std::uint32_t id = Block(h.Record())->bufferable.commandId;
    ASSERT_NE(id, AXO_COMMAND_ID_NONE);
    // Only the address is kept, to be compared with what the slots point to; it is not
    // dereferenced after the release.
    const AxoFbBufferable* const released = &Block(h.Record())->bufferable;
    h.Destroy();
    EXPECT_EQ(A()->commandBuffer->slots[id]->state, AXO_COMMAND_FREE) << "release " << k;
    Step(5);  // no callback reaches the freed block (ASan)
    for (std::int32_t i = 0; i < slots; ++i) {
      const AxoCommand* slot = A()->commandBuffer->slots[i];
      // A free slot may keep the old address without harm, so only slots in use are checked for
      // it.
      EXPECT_FALSE(slot->state != AXO_COMMAND_FREE && slot->bufferable == released)
          << "release " << k << ": slot " << i << " left in state " << slot->state;
    }
  }
}

TEST_F(Halt, AReleasedBlockIsNotReachedThroughTheOrderEntryItLeft) {
  // A command ahead of a queued Halt; the Halt is released, its order entry
  // stays; the command ahead is queued again in its old place, which resets
  // the relativity of every command behind it.
  TestRequester ahead(bench_.Env());
  const AxoCommandCfgPart1 cfg = MoveTo(5);
  ASSERT_EQ(AxoAxisAttachCommand(A(), ahead.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_OK);
  HaltRunner h(AXO_FbHaltCreate, AXO_FbHaltRelease);
  Make(h, 0, AXO_BUFFER_MODE_BUFFERED);
  // No cycle runs between attaching the command ahead and this Run, so the Halt is still queued
  // and shows Busy without Active when it is released.
  h.Run(1);
  ASSERT_EQ(Shown(h.Rows().back()), "Busy");
  h.Destroy();
  AxoAxisDetachCommand(A(), ahead.Bufferable());
  ASSERT_EQ(AxoAxisAttachCommand(A(), ahead.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_OK);  // reaches nothing freed (ASan)
  Step(700);
  // The command ahead must still reach its goal after being queued again, which shows that the
  // entry left by the Halt does not block the order.
  EXPECT_NE(ahead.goalCall.load(), 0u);
  AxoAxisDetachCommand(A(), ahead.Bufferable());
  EXPECT_TRUE(SlotsFree(A()));
}

// ---- The runner's self-test ----

TEST_F(Halt, RunnerSelfTestThreeAxesAThousandCycles) {
  Start(3);
  std::vector<std::unique_ptr<TestRequester>> moves;
  std::vector<std::unique_ptr<HaltRunner>> halts;
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    AxoAxisSetDiscreteMotion(A(axis));
    // Two Halts share each axis, so axis n has blocks 2n and 2n + 1; the loops below rely on this
    // numbering.
    for (std::uint32_t k = 0; k < 2; ++k) {
      halts.push_back(std::make_unique<HaltRunner>(AXO_FbHaltCreate, AXO_FbHaltRelease));
      Make(*halts.back(), axis, static_cast<AXO_BufferMode>((axis + k) % 3), 200.0 + 100.0 * k, 3000.0);
    }
    moves.push_back(std::make_unique<TestRequester>(bench_.Env()));
  }
  // A fixed seed and a small generator with wrapping 32-bit arithmetic give the same sequence of
  // edges and moves in every run, so a failure can be repeated. Each call yields 15 bits, 0 to
  // 32767.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (std::uint32_t cycle = 0; cycle < 1000; ++cycle) {
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
      // With a chance of 1 in 97 per axis and cycle, about 31 moves are tried over 1000 cycles on
      // three axes.
      if (next() % 97 == 0) {
        // A move queued Aborting takes the axis from any Halt on it.
        AxoAxisDetachCommand(A(axis), moves[axis]->Bufferable());
        // The targets are whole numbers from -20 to 19.
        const AxoCommandCfgPart1 cfg = MoveTo(static_cast<double>(next() % 40) - 20.0);
        // Only an accepted move can take the axis away, so a refused one is not noted for the
        // Halts.
        if (AxoAxisAttachCommand(A(axis), moves[axis]->Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL,
                                 &cfg) == AXO_OK) {
          halts[2 * axis]->NoteLaterCommand();
          halts[2 * axis + 1]->NoteLaterCommand();
        }
      }
    }
    for (std::uint32_t i = 0; i < halts.size(); ++i) {
      HaltRunner& h = *halts[i];
      const std::uint8_t before = h->Execute;
      // Execute flips in about one of seven Runs and otherwise keeps its level, so there are
      // rising and falling edges both while a block is busy and after it has ended.
      const std::uint8_t execute = next() % 7 == 0 ? static_cast<std::uint8_t>(!before) : before;
      // A rising edge may abort the other Halt of the same axis. Flipping the lowest bit finds it:
      // 0 and 1, 2 and 3, 4 and 5 are pairs. It is noted before the Run that sends the command.
      if (before == 0 && execute != 0) halts[i ^ 1]->NoteLaterCommand();
      h.Run(execute);
    }
    Step();
  }
  std::uint32_t ends = 0;
  for (std::uint32_t i = 0; i < halts.size(); ++i) {
    EXPECT_EQ(CheckFlags(halts[i]->Rows()), "") << "block " << i;
    for (const RunRow& r : halts[i]->Rows()) ends += r.done + r.aborted;
  }
  // Guards against a run in which hardly anything ended, where the flag checks would pass without
  // having judged much.
  EXPECT_GT(ends, 30u) << "the blocks ended often";
  halts.clear();
  for (std::uint32_t axis = 0; axis < 3; ++axis) AxoAxisDetachCommand(A(axis), moves[axis]->Bufferable());
}

}  // namespace
}  // namespace Qel::Axo::Test
