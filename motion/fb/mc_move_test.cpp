// The five single-axis moves on the bench: one table over block x BufferMode
// x axis kind under the kinematic verifier, the modulo short cut, updates
// while busy, the held velocity, buffered seams, bad input and the command
// states the held-goal blocks never expect.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_continuous.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"

namespace Qel::Axo::Test {
namespace {

// The length of one cycle, shared by the drive model and the verifier so that both work on the
// same time base.
constexpr double kT = 0.001;
// Equal to the default velocity, acceleration and jerk of MoveInputs. A test that asks for more
// than these needs wider limits for VerifyAxis.
const KinematicLimits kLimits{50, 500, 5000};

template <class T>
MotionFB<T>* Block(T* r) {
  // The downcast is valid only for records whose block derives from MotionFB, as those made by the
  // Create functions used here do.
  return static_cast<MotionFB<T>*>(Qel::FunctionBlock<T>::FromRecord(r));
}

// InVelocity or InEndVelocity; 0 for the position moves.
template <class T>
std::uint8_t Held(const T& r) {
  // The requires tests are settled at compile time for each record type, so a record without the
  // field still compiles and falls through to the next branch.
  if constexpr (requires { r.InVelocity; }) {
    return r.InVelocity;
  } else if constexpr (requires { r.InEndVelocity; }) {
    return r.InEndVelocity;
  } else {
    return 0;
  }
}

// The outputs of a record as words, "Held" for InVelocity / InEndVelocity.
template <class T>
std::string Shown(const T& r) {
  std::string s;
  // Words are added in a fixed order with single spaces, so tests compare the whole output set at
  // once: Busy, Active and InVelocity give "Busy Active Held", and no output gives an empty
  // string. An unexpected extra output therefore fails the comparison too.
  auto add = [&s](bool on, const char* name) {
    if (!on) return;
    if (!s.empty()) s += ' ';
    s += name;
  };
  if constexpr (requires { r.Done; }) add(r.Done, "Done");
  add(r.Busy, "Busy");
  add(r.Active, "Active");
  add(Held(r), "Held");
  add(r.CommandAborted, "CommandAborted");
  add(r.Error, "Error");
  return s;
}

// The outputs after a Run.
template <class T>
std::string Shown(const RunRow&, const T& r) {
  // The row is unused. Taking it as a parameter lets a test write Shown(h.Run(1), *h): arguments
  // are evaluated before the body, and the record comes by reference, so the outputs read here are
  // those after the Run.
  return Shown(r);
}

// What a busy block shows for the command state the engine left.
template <class T>
std::string Expected(std::uint32_t commandState) {
  // The in-position wait looks the same as an active command from outside, which is why Waited
  // looks at the recorded command states instead of the outputs.
  switch (commandState) {
    case AXO_FB_CMD_QUEUED:
      return "Busy";
    case AXO_FB_CMD_ACTIVE:
    case AXO_FB_CMD_IN_POSITION_WAIT:
      return "Busy Active";
    case AXO_FB_CMD_DONE:
      return "Done";
    case AXO_FB_CMD_GOAL_HELD:
      return "Busy Active Held";
    case AXO_FB_CMD_ABORTED:
      return "CommandAborted";
    case AXO_FB_CMD_ERROR:
      return "Error";
    default:
      // Shown never produces this text, so a command state not listed above fails the comparison
      // in RunUntil.
      return "?";
  }
}

// Every input a move may have; each block takes the fields it has.
struct MoveInputs {
  std::uint32_t axis = 0;  // bench axis
  double target = 30.0;    // Position or Distance
  double endVelocity = 0.0;
  double velocity = 50.0, acceleration = 500.0, jerk = 5000.0;
  std::uint32_t direction = 0;
  std::uint32_t bufferMode = 0;
  double deceleration = 0.0;
};

// The fixture starts a bench before each test, and tests that loop over cases call Start again so
// that each case begins from the same axis state. The helpers return void because fatal gtest
// assertions can only be used in void functions.
class Moves : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // Two axes; axis 0 modulo [0, 360) when asked, with the in-position window
  // on and a drive lagging lag cycles behind.
  void Start(bool modulo = false, std::uint32_t lag = 0) {
    AxisBenchConfig config;
    config.axes = 2;
    config.bufferLocks = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    const QelDriveSimModel model{0, lag, kT, 1};
    ASSERT_EQ(QelDriveSimSetModel(bench_.Drive(0), &model), QEL_DRIVE_SIM_OK);
    {
      // The lock covers just the field changes; the braces release it before the bench is stepped
      // again.
      AxoAxisLockGuard lock(A());
      A()->moduloEnabled = modulo ? 1 : 0;
      A()->moduloStart = 0.0;
      A()->moduloEnd = 360.0;
      A()->windowMonitoring = 1;
      // Also the tolerance with which tests compare the actual position at Done when the move
      // waited for the window.
      A()->windowSize = 0.001;
      A()->windowCycles = 3;
    }
    // The powered axis gets some cycles to settle, and the check after it makes sure that a test
    // does not begin on an axis that is not ready to move.
    ASSERT_EQ(bench_.Step(20), 0u);
    ASSERT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
  }
  AxoAxis* A(std::uint32_t i = 0) { return bench_.Axis(i); }
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }

  template <class T>
  void Make(BlockRunner<T>& h, const MoveInputs& in) {
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    Fill(h, in);
  }
  template <class T>
  void Fill(BlockRunner<T>& h, const MoveInputs& in) {
    T& r = *h;
    r.Axis = bench_.Handle(in.axis);
    // The one target feeds Position or Distance, whichever the record has. From an axis at 0 both
    // mean the same end point, so absolute and relative moves can share their expectations.
    if constexpr (requires { r.Position; }) r.Position = in.target;
    if constexpr (requires { r.Distance; }) r.Distance = in.target;
    if constexpr (requires { r.EndVelocity; }) r.EndVelocity = in.endVelocity;
    if constexpr (requires { r.Direction; }) r.Direction = in.direction;
    if constexpr (requires { r.Deceleration; }) r.Deceleration = in.deceleration;
    r.Velocity = in.velocity;
    r.Acceleration = in.acceleration;
    r.Jerk = in.jerk;
    // The cast lets a test pass a number beyond the last enumerator, such as the 6 that
    // CommonCases uses to provoke AXO_E_BUFFER_MODE.
    r.BufferMode = static_cast<AXO_BufferMode>(in.bufferMode);
  }

  // Runs the block once per cycle, as a host does between cycles, until it
  // ends, until stop says so after a Run, or until cycles have run; every
  // Run of a busy block must show the command state the engine left before
  // it.
  template <class T>
  void RunUntil(BlockRunner<T>& h, std::uint32_t cycles, CycleRecorder* recorder = nullptr,
                const std::function<bool(const T&)>& stop = nullptr) {
    for (std::uint32_t k = 0; k < cycles; ++k) {
      // Taken before the Run because the Run itself may change the states, for example by starting
      // or failing the command. The outputs must match what the engine left after its last cycle.
      const BlockStates before = h.States();
      const RunRow& row = h.Run(1);
      // Run 0 is left out: it is the one that starts the command, so there is no earlier engine
      // result for it to show.
      if (before.mainState == kFbBusy && row.run > 0) {
        ASSERT_EQ(Shown(*h), Expected<T>(before.commandState)) << "run " << row.run;
      }
      // Returning here leaves the last Run without a Step, so the caller can look at the axis in
      // the very cycle the condition was met. It has to Step itself before it begins the next
      // cycle. When the cycles run out instead, a Step has already followed the last Run.
      if (row.mainState != kFbBusy || (stop && stop(*h))) return;
      Step();
      // Recorded once after each Step, so neighbouring samples are one cycle apart. Tests that
      // step by hand record by hand to keep the sequence whole.
      if (recorder != nullptr) recorder->Record();
    }
  }

  AxisBench bench_;
};

bool Waited(const std::vector<RunRow>& rows) {
  for (const RunRow& r : rows) {
    // One row is enough; the wait may last only a few cycles.
    if (r.commandState == AXO_FB_CMD_IN_POSITION_WAIT) return true;
  }
  return false;
}

// ---- Create and Release ----

template <class T>
void CreateAndRelease(AxisBench& bench, AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*)) {
  // An arbitrary address that is never dereferenced. It is compared after the refused calls to
  // show that a failing Create leaves the caller's pointer as it was.
  T* const untouched = reinterpret_cast<T*>(0x1234);
  T* r = untouched;
  EXPECT_EQ(create(nullptr, &r), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(create(bench.Registry(), nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(r, untouched);
  ASSERT_EQ(create(bench.Registry(), &r), AXO_OK);
  const auto run = r->Run;  // a copy: packed, the field may be misaligned on 64-bit builds
  EXPECT_EQ(run, &FbMotionRun<T>);
  EXPECT_EQ(r->Axis, 0u);
  EXPECT_EQ(r->BufferMode, 0u);
  EXPECT_EQ(r->ErrorID, AXO_OK);
  // A new block owns no command yet; one is attached only once Execute starts it.
  EXPECT_EQ(Block(r)->bufferable.commandId, AXO_COMMAND_ID_NONE);
  release(r);
  // There is nothing to compare here: the check is that the call returns.
  release(nullptr);
}

TEST_F(Moves, CreateRefusesNullAndReleaseIgnoresIt) {
  CreateAndRelease(bench_, AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  CreateAndRelease(bench_, AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease);
  CreateAndRelease(bench_, AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  CreateAndRelease(bench_, AXO_FbMoveContinuousAbsoluteCreate, AXO_FbMoveContinuousAbsoluteRelease);
  CreateAndRelease(bench_, AXO_FbMoveContinuousRelativeCreate, AXO_FbMoveContinuousRelativeRelease);
}

// ---- Block x BufferMode x axis kind ----

TEST_F(Moves, PositionMovesEndAtTheirTargetAndWaitForTheWindowWhenAbortingOrBuffered) {
  for (const bool modulo : {false, true}) {
    // Modes 0 and 1 are expected to wait for the window and mode 2 is not, so this range covers
    // both sides of the rule.
    for (std::uint32_t mode = 0; mode <= 2; ++mode) {
      for (const bool relative : {false, true}) {
        std::string text = relative ? "MoveRelative" : "MoveAbsolute";
        text += modulo ? ", modulo" : ", linear";
        text += ", BufferMode " + std::to_string(mode);
        // A fresh start for each case puts the axis back at 0, so a Distance of 30 and a Position
        // of 30 end at the same place. The lag of 4 cycles makes the actual position trail the set
        // position, which gives the in-position window something to wait for.
        Start(modulo, 4);
        CycleRecorder recorder(bench_);
        MoveInputs in;
        in.bufferMode = mode;
        std::vector<RunRow> rows;
        if (relative) {
          BlockRunner<AXO_FbMoveRelative> h(AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease);
          Make(h, in);
          RunUntil(h, 3000, &recorder);
          // Copied out because the runner, and its rows with it, ends with this branch while the
          // checks below serve both block types.
          rows = h.Rows();
        } else {
          BlockRunner<AXO_FbMoveAbsolute> h(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
          Make(h, in);
          RunUntil(h, 3000, &recorder);
          rows = h.Rows();
        }
        ASSERT_EQ(rows.back().done, 1u) << text << ": " << rows.back().errorId;
        EXPECT_EQ(Waited(rows), mode <= AXO_BUFFER_MODE_BUFFERED) << text;
        EXPECT_EQ(CheckFlags(rows), "") << text;
        if (mode <= AXO_BUFFER_MODE_BUFFERED) {
          EXPECT_NEAR(A()->actualPosition, 30.0, A()->windowSize) << text << ": in the window at Done";
        }
        // With mode 2 the block can be done while the lagging drive is still catching up. Ten
        // cycles are more than the lag of 4, so the much tighter 1e-6 holds for the actual
        // position in each mode.
        Step(10);
        EXPECT_NEAR(A()->actualPosition, 30.0, 1e-6) << text;
        EXPECT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL) << text;
        EXPECT_EQ(VerifyAxis(recorder.Samples(0), kLimits, kT, 1000.0), "") << text;
      }
    }
  }
}

TEST_F(Moves, MoveVelocityHoldsItsVelocityNeverDoneUntilAMoveAbsoluteAbortsIt) {
  for (const bool modulo : {false, true}) {
    for (std::uint32_t mode = 0; mode <= 2; ++mode) {
      const std::string text = std::string(modulo ? "modulo" : "linear") + ", BufferMode " + std::to_string(mode);
      Start(modulo, 4);
      CycleRecorder recorder(bench_);
      BlockRunner<AXO_FbMoveVelocity> v(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
      MoveInputs in;
      in.velocity = 10.0;
      // The velocity input stays positive and Direction 1 turns the motion round, hence the -10
      // expected below.
      in.direction = 1;
      in.bufferMode = mode;
      Make(v, in);
      // The type is spelled out because a lambda cannot be matched to the std::function parameter
      // by deduction; once T is given, it simply converts.
      RunUntil<AXO_FbMoveVelocity>(v, 2000, &recorder, [](const AXO_FbMoveVelocity& r) { return r.InVelocity != 0; });
      ASSERT_EQ(Shown(*v), "Busy Active Held") << text << ": " << v->ErrorID;
      EXPECT_NEAR(A()->setVelocity, -10.0, 1e-9) << text;
      // Held by extrapolation: still -10 after many cycles, still busy.
      RunUntil(v, 300, &recorder);
      EXPECT_EQ(Shown(*v), "Busy Active Held") << text;
      EXPECT_NEAR(A()->setVelocity, -10.0, 1e-9) << text;
      EXPECT_EQ(A()->state, AXO_AXIS_STATE_CONTINUOUS_MOTION) << text;
      // An aborting MoveAbsolute takes the axis.
      BlockRunner<AXO_FbMoveAbsolute> m(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
      MoveInputs back;
      back.target = 0.0;
      back.direction = modulo ? 2 : 0;
      Make(m, back);
      v.NoteLaterCommand();
      // The order matters: this Run issues the new command, the Step lets the engine take it over,
      // and only the next Run of the velocity block can show that it was aborted.
      m.Run(1);
      Step();
      recorder.Record();
      EXPECT_EQ(Shown(v.Run(1) , *v), "CommandAborted") << text;
      RunUntil(m, 3000, &recorder);
      EXPECT_EQ(m.Rows().back().done, 1u) << text << ": " << m.Rows().back().errorId;
      // On the modulo axis the target is reached too: the axis's quantised,
      // lagging actual position passing it does not end the move early.
      EXPECT_NEAR(std::remainder(A()->setPosition, 360.0), 0.0, 1e-9) << text;
      // All rows are checked, not just the last, so that a Done lasting a single cycle is caught
      // as well.
      for (const RunRow& r : v.Rows()) EXPECT_EQ(r.done, 0u) << text << ": never Done";
      EXPECT_EQ(CheckFlags(v.Rows()), "") << text;
      EXPECT_EQ(CheckFlags(m.Rows()), "") << text;
      EXPECT_EQ(VerifyAxis(recorder.Samples(0), kLimits, kT, 1000.0), "") << text;
    }
  }
}

template <class T>
AXO_Result CreateContinuous(QelRefRegistryEntity* e, T** r) {
  // The operand of requires is not evaluated, so the pointer is not read before Create has set it.
  // Having a Position field is what tells the absolute record from the relative one.
  if constexpr (requires { (*r)->Position; }) {
    return AXO_FbMoveContinuousAbsoluteCreate(e, r);
  } else {
    return AXO_FbMoveContinuousRelativeCreate(e, r);
  }
}
template <class T>
void ReleaseContinuous(T* r) {
  if constexpr (requires { r->Position; }) {
    AXO_FbMoveContinuousAbsoluteRelease(r);
  } else {
    AXO_FbMoveContinuousRelativeRelease(r);
  }
}

// Adds one scenario that runs for both continuous blocks. The record type alone selects the Create
// and Release functions, the target field and the text of the failure messages.
class ContinuousMoves : public Moves {
 protected:
  // One continuous move to 30 (by 30) arriving with endVelocity: InEndVelocity,
  // then the end velocity kept.
  template <class T>
  void Check(bool modulo, std::uint32_t mode, double endVelocity) {
    const std::string text = std::string(requires(T r) { r.Position; } ? "absolute" : "relative") +
                             (modulo ? ", modulo" : ", linear") + ", BufferMode " + std::to_string(mode) +
                             ", EndVelocity " + std::to_string(endVelocity);
    Start(modulo, 4);
    CycleRecorder recorder(bench_);
    BlockRunner<T> h(CreateContinuous<T>, ReleaseContinuous<T>);
    MoveInputs in;
    in.bufferMode = mode;
    in.endVelocity = endVelocity;
    Make(h, in);
    // Stops in the cycle in which InEndVelocity first shows, before another Step, so the position
    // taken below is the one at the start of the hold.
    RunUntil<T>(h, 3000, &recorder, [](const T& r) { return r.InEndVelocity != 0; });
    ASSERT_EQ(Shown(*h), "Busy Active Held") << text << ": " << h->ErrorID;
    // An axis that arrives still moving cannot settle in a window, so a wait is expected only with
    // end velocity 0, and then only in modes 0 and 1.
    const bool waits = endVelocity == 0.0 && mode <= AXO_BUFFER_MODE_BUFFERED;
    EXPECT_EQ(Waited(h.Rows()), waits) << text;
    if (waits) {
      EXPECT_NEAR(A()->actualPosition, 30.0, A()->windowSize) << text;
    }
    const double at = A()->setPosition;
    RunUntil(h, 200, &recorder);
    EXPECT_EQ(Shown(*h), "Busy Active Held") << text;
    EXPECT_NEAR(A()->setVelocity, endVelocity, 1e-9) << text;
    // The block stays busy, so RunUntil made exactly 200 steps. At end velocity 5 that is 5 * 200
    // * 0.001 = 1.0, from about 30 to 31, which stays clear of the modulo wrap; at 0 the axis must
    // not have moved.
    EXPECT_NEAR(A()->setPosition - at, endVelocity * 200 * kT, 1e-6) << text << ": moving at the end velocity";
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_CONTINUOUS_MOTION) << text;
    for (const RunRow& r : h.Rows()) EXPECT_EQ(r.done, 0u) << text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << text;
    EXPECT_EQ(VerifyAxis(recorder.Samples(0), kLimits, kT, 1000.0), "") << text;
  }
};

TEST_F(ContinuousMoves, ArriveWithTheEndVelocityAndKeepIt) {
  for (const bool modulo : {false, true}) {
    for (std::uint32_t mode = 0; mode <= 2; ++mode) {
      // Zero takes the path through the in-position window, 5 the one without it.
      for (const double endVelocity : {0.0, 5.0}) {
        Check<AXO_FbMoveContinuousAbsolute>(modulo, mode, endVelocity);
        Check<AXO_FbMoveContinuousRelative>(modulo, mode, endVelocity);
      }
    }
  }
}

// ---- Modulo short cut ----

TEST_F(Moves, ModuloMoveAbsoluteToTheHeldPositionIsDoneInItsFirstCycleWhateverTheDirection) {
  Start(true);
  // On a range of [0, 360) both targets are the place where the axis already stands. The end value
  // 360 itself is accepted, whereas MoveAbsolute refuses 400 in BadInputFailsWithItsCode.
  for (const double target : {0.0, 360.0}) {
    for (std::uint32_t direction = 0; direction <= 2; ++direction) {
      const std::string text = "to " + std::to_string(target) + ", Direction " + std::to_string(direction);
      BlockRunner<AXO_FbMoveAbsolute> h(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
      MoveInputs in;
      in.target = target;
      in.direction = direction;
      Make(h, in);
      // The first Run only queues the command. After a single Step the block goes straight to
      // Done, without showing Active in between.
      EXPECT_EQ(Shown(h.Run(1), *h), "Busy") << text;
      Step();
      EXPECT_EQ(Shown(h.Run(1), *h), "Done") << text << ": " << h->ErrorID;
      EXPECT_NEAR(A()->setPosition, 0.0, 1e-12) << text << ": not moved";
      EXPECT_EQ(CheckFlags(h.Rows()), "") << text;
      Step();
    }
  }
}

// ---- Updates while busy ----

TEST_F(Moves, MoveAbsoluteSendsOnlyChangesBeyondTheTolerance) {
  // The flag tells whether the change must reach the engine; it also decides which target the axis
  // has to end at.
  struct Case {
    const char* text;
    double position, deceleration;
    bool sent;
  };
  // The deceleration goes into the command with every update, so a change of
  // it shows whether anything was sent.
  const Case cases[] = {
      {"only Deceleration changed", 20.0, 300.0, false},
      {"Position + 1e-9 (and Deceleration)", 20.0 + 1e-9, 300.0, false},
      {"Position + 1e-6", 20.0 + 1e-6, 0.0, true},
  };
  for (const Case& c : cases) {
    Start(false, 2);
    BlockRunner<AXO_FbMoveAbsolute> h(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
    MoveInputs in;
    in.target = 20.0;
    Make(h, in);
    // Must stop in mid-move. From rest with jerk 5000, 100 cycles cover at most 5000 * 0.1^3 / 6,
    // about 0.83 of the 20, so the command is still active when the inputs change.
    RunUntil(h, 100);
    const AxoFbMovableInterface* movable = Block(h.Record())->bufferable.movable;
    // The identity changes with each command sent, so comparing it before and after a Run shows
    // whether that Run sent anything.
    const std::uint64_t identity = movable->base.identity;
    ASSERT_NE(identity, 0u);
    // Execute has to go low for one Run so that the next one is a rising edge. ContinuousUpdate is
    // clear here, and without an edge the block would not look at the changed inputs at all.
    h.Run(0);
    Step();
    h->Position = c.position;
    h->Deceleration = c.deceleration;
    EXPECT_EQ(Shown(h.Run(1), *h), "Busy Active") << c.text;
    EXPECT_EQ(movable->base.identity != identity, c.sent) << c.text;
    // The changed inputs have had their Run in this cycle, so the bench moves on before RunUntil
    // begins with another one.
    Step();
    RunUntil(h, 3000);
    ASSERT_EQ(h.Rows().back().done, 1u) << c.text << ": " << h.Rows().back().errorId;
    // Reached and held at rest: Done after the in-position window.
    EXPECT_NEAR(A()->setPosition, c.sent ? c.position : 20.0, 1e-9) << c.text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
  }
}

TEST_F(Moves, ContinuousUpdateLatchedAtTheEdgeSendsEveryCycleUntilClearedAtALaterEdge) {
  BlockRunner<AXO_FbMoveAbsolute> h(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  MoveInputs in;
  in.target = 20.0;
  Make(h, in);
  // Set before the first Run, because the block latches it at the rising edge; setting it later in
  // the same command would have no effect.
  h->ContinuousUpdate = 1;
  RunUntil(h, 50);
  const AxoFbMovableInterface* movable = Block(h.Record())->bufferable.movable;
  for (std::uint32_t k = 1; k <= 5; ++k) {
    const std::uint64_t before = movable->base.identity;
    // Execute stays high throughout, so there is no edge. Targets 20.5 to 22.5 in steps of 0.5 are
    // each well beyond the tolerance and must each be sent.
    h->Position = 20.0 + k * 0.5;
    h.Run(1);
    EXPECT_NE(movable->base.identity, before) << "cycle " << k << ": sent";
    Step();
  }
  // A later edge with ContinuousUpdate clear: that edge sends, later cycles
  // with the input set again do not.
  h->ContinuousUpdate = 0;
  h.Run(0);
  Step();
  h->Position = 30.0;
  std::uint64_t before = movable->base.identity;
  h.Run(1);
  EXPECT_NE(movable->base.identity, before) << "the edge sends";
  Step();
  h->ContinuousUpdate = 1;
  for (std::uint32_t k = 1; k <= 5; ++k) {
    before = movable->base.identity;
    // Targets 31 to 35 are offered with the live input set but the latch clear, so none of them
    // may be sent.
    h->Position = 30.0 + k;
    h.Run(1);
    EXPECT_EQ(movable->base.identity, before) << "cycle " << k << ": nothing sent";
    Step();
  }
  RunUntil(h, 3000);
  ASSERT_EQ(h.Rows().back().done, 1u) << h.Rows().back().errorId;
  // The axis ends at the target of the last edge, not at the 35 that still stands in the record.
  EXPECT_NEAR(A()->setPosition, 30.0, 1e-9);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
}

TEST_F(Moves, MoveVelocityKeepsANewAccelerationAndSendsANewVelocity) {
  BlockRunner<AXO_FbMoveVelocity> v(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  CycleRecorder recorder(bench_);
  MoveInputs in;
  in.velocity = 10.0;
  Make(v, in);
  auto held = [](const AXO_FbMoveVelocity& r) { return r.InVelocity != 0; };
  RunUntil<AXO_FbMoveVelocity>(v, 2000, &recorder, held);
  ASSERT_EQ(v->InVelocity, 1u);
  const AxoFbMovableInterface* movable = Block(v.Record())->bufferable.movable;
  std::uint64_t identity = movable->base.identity;
  // A low Run followed by a high one gives the edge at which the changed acceleration is looked
  // at.
  v.Run(0);
  Step();
  recorder.Record();
  // At constant velocity a new acceleration alone changes nothing in the motion, so the held
  // output must stay and no command may go out.
  v->Acceleration = 250.0;
  EXPECT_EQ(Shown(v.Run(1), *v), "Busy Active Held");
  EXPECT_EQ(movable->base.identity, identity) << "kept, not sent";
  Step();
  recorder.Record();
  v.Run(0);
  Step();
  recorder.Record();
  v->Velocity = 20.0;
  // The axis has to speed up from 10 to 20, so the held output drops until the new velocity is
  // reached.
  EXPECT_EQ(Shown(v.Run(1), *v), "Busy Active");
  EXPECT_NE(movable->base.identity, identity) << "sent";
  EXPECT_DOUBLE_EQ(movable->base.constraints.maxAcceleration, 250.0) << "with the kept acceleration";
  Step();
  recorder.Record();
  RunUntil<AXO_FbMoveVelocity>(v, 2000, &recorder, held);
  EXPECT_EQ(Shown(*v), "Busy Active Held");
  EXPECT_NEAR(A()->setVelocity, 20.0, 1e-9);
  // Acceleration 250 and velocity 20 both lie below kLimits, so the same limits are valid for the
  // recording across the change.
  EXPECT_EQ(VerifyAxis(recorder.Samples(0), kLimits, kT, 1000.0), "");
  EXPECT_EQ(CheckFlags(v.Rows()), "");
}

// ---- Buffered seams ----

TEST_F(Moves, ABufferedMoveStartsWhenTheFirstReachesItsGoalWithoutAJump) {
  for (const bool afterVelocity : {false, true}) {
    const std::string text = afterVelocity ? "after MoveVelocity" : "after MoveAbsolute";
    Start(false, 2);
    CycleRecorder recorder(bench_);
    BlockRunner<AXO_FbMoveAbsolute> first(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
    // Both possible predecessors are constructed, but only the chosen one gets a record from Make
    // and is run; the other is idle in this pass.
    BlockRunner<AXO_FbMoveVelocity> velocity(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    BlockRunner<AXO_FbMoveRelative> second(AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease);
    MoveInputs in;
    in.target = 20.0;
    in.velocity = 20.0;
    if (afterVelocity) {
      Make(velocity, in);
    } else {
      Make(first, in);
    }
    MoveInputs next;
    next.target = 10.0;
    next.bufferMode = AXO_BUFFER_MODE_BUFFERED;
    Make(second, next);
    // -1 stands for not seen yet, so only the first cycle of each event is stored.
    std::int64_t goalAt = -1, startAt = -1;
    for (std::uint32_t k = 0; k < 4000 && second.States().mainState == kFbBusy; ++k) {
      // The predecessor runs first in each cycle, so in cycle 0 its command is issued before the
      // buffered one that has to wait behind it.
      const RunRow& a = afterVelocity ? velocity.Run(1) : first.Run(1);
      // The velocity command may give way in the cycle it reaches its goal.
      const bool goal = afterVelocity ? velocity->InVelocity != 0 || a.aborted != 0 : a.done != 0;
      if (goal && goalAt < 0) goalAt = k;
      if (second.Run(1).active != 0 && startAt < 0) startAt = k;
      if (k == 0) {
        velocity.NoteLaterCommand();
        first.NoteLaterCommand();
      }
      Step();
      recorder.Record();
    }
    ASSERT_EQ(second.Rows().back().done, 1u) << text << ": " << second.Rows().back().errorId;
    // Without this check a goal that was never seen would leave -1, and the lower bound below
    // would pass for any start.
    ASSERT_GE(goalAt, 0) << text;
    EXPECT_GE(startAt, goalAt) << text << ": starts once the first reports its goal";
    // The second block runs after the first in the same cycle, so it may show Active at once or
    // one cycle later: a goal seen in cycle 900 allows 900 or 901. A larger gap would be an idle
    // cycle at the seam.
    EXPECT_LE(startAt, goalAt + 1) << text;
    EXPECT_EQ(VerifyAxis(recorder.Samples(0), kLimits, kT, 1000.0), "") << text;
    EXPECT_EQ(CheckFlags(second.Rows()), "") << text;
    EXPECT_EQ(CheckFlags(afterVelocity ? velocity.Rows() : first.Rows()), "") << text;
  }
}

// ---- Bad input and faults ----

template <class T>
struct BadCase {
  const char* text;
  MoveInputs in;
  std::uint32_t handle = 0;  // 0: the bench axis's
  std::uint32_t state = 0;   // set before the start; 0: as it is
  AXO_Result expected;
};

class MoveErrors : public Moves {
 protected:
  template <class T>
  void Check(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
             const std::vector<BadCase<T>>& cases) {
    for (const BadCase<T>& c : cases) {
      // A modulo axis for all cases, because the position range errors exist only there; the other
      // errors do not depend on it.
      Start(true);
      // The state is forced after Start has seen the axis at standstill and before the block first
      // runs, so the start of the command is what meets it.
      if (c.state != 0) {
        AxoAxisLockGuard lock(A());
        AxoAxisSetState(A(), c.state);
      }
      BlockRunner<T> h(create, release);
      Make(h, c.in);
      // Has to follow Make, which fills in the handle of the bench axis and would overwrite this
      // one.
      if (c.handle != 0) h->Axis = c.handle;
      // Some errors show in the first Run, others only once the engine tries to start the command,
      // so a few cycles are allowed.
      RunUntil(h, 5);
      EXPECT_EQ(Shown(*h), "Error") << c.text;
      EXPECT_EQ(h->ErrorID, c.expected) << c.text;
      // A refused command must not stay attached to the axis, whichever step refused it.
      EXPECT_EQ(Block(h.Record())->bufferable.commandId, AXO_COMMAND_ID_NONE) << c.text;
      // With Execute low the error is withdrawn and all outputs are clear, ready for the next
      // edge.
      EXPECT_EQ(Shown(h.Run(0), *h), "") << c.text;
      EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
    }
  }
  MoveInputs With(std::uint32_t direction, std::uint32_t mode = 0, double target = 30.0) {
    MoveInputs in;
    in.direction = direction;
    in.bufferMode = mode;
    in.target = target;
    return in;
  }
};

template <class T>
std::vector<BadCase<T>> CommonCases(std::uint32_t drive, MoveInputs ok, MoveInputs badMode) {
  // The drive handle belongs to an existing object that is not an axis, so it has to be refused
  // just like an unknown handle.
  return {
      {"an unknown handle", ok, 0xFFFFFFFFu, 0, AXO_E_NO_AXIS},
      {"the drive object", ok, drive, 0, AXO_E_NO_AXIS},
      {"BufferMode 6", badMode, 0, 0, AXO_E_BUFFER_MODE},
      {"an axis in Stopping", ok, 0, AXO_AXIS_STATE_STOPPING, AXO_E_AXIS_NOT_IDLE},
      {"an axis in Homing", ok, 0, AXO_AXIS_STATE_HOMING, AXO_E_AXIS_NOT_IDLE},
  };
}

TEST_F(MoveErrors, BadInputFailsWithItsCode) {
  const std::uint32_t drive = bench_.DriveHandle();
  // Puts the cases common to all blocks before the block's own. T is deduced from the argument,
  // which is why a block with no cases of its own still passes an empty vector of its type.
  auto cases = [&]<class T>(std::vector<BadCase<T>> extra) {
    std::vector<BadCase<T>> all = CommonCases<T>(drive, With(0), With(0, 6));
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  Check(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease,
        cases(std::vector<BadCase<AXO_FbMoveAbsolute>>{
            {"Direction 3", With(3), 0, 0, AXO_E_DIRECTION},
            {"Position 400 on a modulo axis", With(0, 0, 400.0), 0, 0, AXO_E_MODULO_POSITION},
            {"Position -1 on a modulo axis", With(0, 0, -1.0), 0, 0, AXO_E_MODULO_POSITION},
        }));
  Check(AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease, cases(std::vector<BadCase<AXO_FbMoveRelative>>{}));
  // Used below for the continuous move, which needs a velocity to reach its target. MoveVelocity
  // accepts 0, as the update test shows.
  MoveInputs zeroVelocity = With(0);
  zeroVelocity.velocity = 0.0;
  // Directions 2 and 3 fail with different codes here: 3 is refused as a direction by each block
  // that takes one, while 2 is accepted by MoveAbsolute and only wrong for MoveVelocity.
  Check(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease,
        cases(std::vector<BadCase<AXO_FbMoveVelocity>>{
            {"Direction 3", With(3), 0, 0, AXO_E_DIRECTION},
            {"Direction 2", With(2), 0, 0, AXO_E_INVALID_VALUE},
        }));
  Check(AXO_FbMoveContinuousAbsoluteCreate, AXO_FbMoveContinuousAbsoluteRelease,
        cases(std::vector<BadCase<AXO_FbMoveContinuousAbsolute>>{
            {"Direction 3", With(3), 0, 0, AXO_E_DIRECTION},
            {"Position 360.5 on a modulo axis", With(0, 0, 360.5), 0, 0, AXO_E_MODULO_POSITION},
            {"Velocity 0", zeroVelocity, 0, 0, AXO_E_VELOCITY_LIMIT},
        }));
  Check(AXO_FbMoveContinuousRelativeCreate, AXO_FbMoveContinuousRelativeRelease,
        cases(std::vector<BadCase<AXO_FbMoveContinuousRelative>>{}));
}

// Changes made by a new edge (or, for the held-goal blocks, while the goal
// is held) that the block refuses.
TEST_F(MoveErrors, UpdatesRefuseChangedAxisOrModeAndBadValues) {
  // A case alters either the inputs or the bench axis number and leaves the rest as the running
  // command has it, so the error can only come from that one change.
  struct Case {
    const char* text;
    std::function<void(MoveInputs&, std::uint32_t&)> change;
    AXO_Result absolute, velocity, continuous;  // 0: no error
  };
  // MoveVelocity has no target position and may be given velocity 0, so it expects no error in
  // those two rows while the two position blocks do.
  const Case cases[] = {
      {"another axis", [](MoveInputs&, std::uint32_t& axis) { axis = 1; }, AXO_E_AXIS_CHANGED, AXO_E_AXIS_CHANGED,
       AXO_E_AXIS_CHANGED},
      {"another buffer mode", [](MoveInputs& in, std::uint32_t&) { in.bufferMode = 1; }, AXO_E_BUFFER_MODE_CHANGED,
       AXO_E_BUFFER_MODE_CHANGED, AXO_E_BUFFER_MODE_CHANGED},
      {"Direction 3", [](MoveInputs& in, std::uint32_t&) { in.direction = 3; }, AXO_E_DIRECTION, AXO_E_DIRECTION,
       AXO_E_DIRECTION},
      {"a position outside the modulo range", [](MoveInputs& in, std::uint32_t&) { in.target = 361.0; },
       AXO_E_MODULO_POSITION, AXO_OK, AXO_E_MODULO_POSITION},
      {"Acceleration 0", [](MoveInputs& in, std::uint32_t&) { in.acceleration = 0.0; }, AXO_E_ACCELERATION_LIMIT,
       AXO_E_ACCELERATION_LIMIT, AXO_E_ACCELERATION_LIMIT},
      {"Jerk 0", [](MoveInputs& in, std::uint32_t&) { in.jerk = 0.0; }, AXO_E_JERK_LIMIT, AXO_E_JERK_LIMIT,
       AXO_E_JERK_LIMIT},
      {"Velocity 0", [](MoveInputs& in, std::uint32_t&) { in.velocity = 0.0; }, AXO_E_VELOCITY_LIMIT, AXO_OK,
       AXO_E_VELOCITY_LIMIT},
  };
  for (const Case& c : cases) {
    // MoveAbsolute while it moves.
    {
      Start(true);
      BlockRunner<AXO_FbMoveAbsolute> h(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
      MoveInputs in;
      Make(h, in);
      // After 20 cycles the axis is still under way to 30, so the new edge updates an active
      // command instead of starting a new one.
      RunUntil(h, 20);
      h.Run(0);
      Step();
      std::uint32_t axis = 0;
      c.change(in, axis);
      in.axis = axis;
      // Writes all inputs again, with the one changed value among them, before the rising edge
      // reads them.
      Fill(h, in);
      const RunRow& row = h.Run(1);
      EXPECT_EQ(row.errorId, c.absolute) << "MoveAbsolute, " << c.text;
      EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
    }
    // MoveVelocity and MoveContinuousAbsolute holding their goal.
    {
      Start(true);
      BlockRunner<AXO_FbMoveVelocity> h(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
      MoveInputs in;
      in.velocity = 10.0;
      Make(h, in);
      RunUntil<AXO_FbMoveVelocity>(h, 2000, nullptr, [](const AXO_FbMoveVelocity& r) { return r.InVelocity != 0; });
      ASSERT_EQ(h->InVelocity, 1u);
      // The goal stays held through the low Run, so the next high one is an edge on a block that
      // is still busy.
      h.Run(0);
      Step();
      std::uint32_t axis = 0;
      c.change(in, axis);
      in.axis = axis;
      Fill(h, in);
      h.Run(1);
      EXPECT_EQ(h->ErrorID, c.velocity) << "MoveVelocity, " << c.text;
      // Shown gives the full output set, so "Error" alone proves that Busy, Active and the held
      // output have all gone. The accepted rows only have their error code checked.
      if (c.velocity != AXO_OK) {
        EXPECT_EQ(Shown(*h), "Error") << c.text << ": InVelocity cleared";
      }
    }
    {
      Start(true);
      BlockRunner<AXO_FbMoveContinuousAbsolute> h(AXO_FbMoveContinuousAbsoluteCreate,
                                                  AXO_FbMoveContinuousAbsoluteRelease);
      MoveInputs in;
      in.target = 10.0;
      // Not 0, so the axis is still moving while the goal is held and the update meets a command
      // in motion.
      in.endVelocity = 2.0;
      Make(h, in);
      RunUntil<AXO_FbMoveContinuousAbsolute>(h, 2000, nullptr, [](const AXO_FbMoveContinuousAbsolute& r) {
        return r.InEndVelocity != 0;
      });
      ASSERT_EQ(h->InEndVelocity, 1u);
      h.Run(0);
      Step();
      std::uint32_t axis = 0;
      c.change(in, axis);
      in.axis = axis;
      Fill(h, in);
      h.Run(1);
      EXPECT_EQ(h->ErrorID, c.continuous) << "MoveContinuousAbsolute, " << c.text;
      if (c.continuous != AXO_OK) {
        EXPECT_EQ(Shown(*h), "Error") << c.text << ": InEndVelocity cleared";
      }
    }
  }
}

TEST_F(MoveErrors, AnAxisLeavingItsStateFailsTheCommandWith265) {
  // Power is still reported as on, so the fault state is what disturbs the axis. The lambda
  // returns nothing, as the fatal assertion inside it requires.
  auto fault = [this] {
    QelDriveSimFaults f{};
    f.actualPower = 1;
    f.faultState = 1;
    ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(0), &f), QEL_DRIVE_SIM_OK);
  };
  {
    BlockRunner<AXO_FbMoveAbsolute> h(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
    Make(h, MoveInputs{});
    // Gets the move going first; the fault then has to reach a block whose command is already
    // active.
    RunUntil(h, 20);
    fault();
    RunUntil(h, 5);
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP);
    EXPECT_EQ(Shown(*h), "Error");
    EXPECT_EQ(h->ErrorID, AXO_E_AXIS_NOT_IDLE);
  }
  // The first part leaves the axis in ErrorStop, so the second needs a fresh bench.
  Start();
  {
    BlockRunner<AXO_FbMoveVelocity> h(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    MoveInputs in;
    in.velocity = 10.0;
    Make(h, in);
    RunUntil<AXO_FbMoveVelocity>(h, 2000, nullptr, [](const AXO_FbMoveVelocity& r) { return r.InVelocity != 0; });
    {
      // The state is changed directly on the axis, under its lock and between two cycles, while
      // the velocity block is holding its goal. The block must notice on its own that the axis has
      // left it.
      AxoAxisLockGuard lock(A());
      AxoAxisSetStopping(A());
    }
    RunUntil(h, 5);
    EXPECT_EQ(Shown(*h), "Error");
    EXPECT_EQ(h->ErrorID, AXO_E_AXIS_NOT_IDLE);
    EXPECT_EQ(CheckFlags(h.Rows()), "");
  }
}

// The command states a block never sets: the position moves change nothing,
// the held-goal blocks fail with 267.
TEST_F(MoveErrors, UnexpectedCommandStates) {
  auto check = [this]<class T>(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
                               std::uint32_t state, AXO_Result expected) {
    Start();
    BlockRunner<T> h(create, release);
    MoveInputs in;
    in.velocity = 10.0;
    Make(h, in);
    // Three cycles are enough for the command to be started and far too few for any of these moves
    // to reach its goal.
    RunUntil(h, 3);
    const std::string before = Shown(*h);
    // Written after the last Step and read by the Run directly below. With a Step in between, the
    // engine could put its own state over it.
    Block(h.Record())->SetCommandState(state);
    h.Run(1);
    if (expected == AXO_OK) {
      // For the position moves such a state is not an error: the outputs stay exactly as the last
      // Run left them and the block remains busy.
      EXPECT_EQ(Shown(*h), before) << "state " << state;
      EXPECT_EQ(h.States().mainState, kFbBusy);
    } else {
      EXPECT_EQ(Shown(*h), "Error") << "state " << state;
      EXPECT_EQ(h->ErrorID, expected) << "state " << state;
    }
  };
  for (const std::uint32_t state : {3u, 7u}) {
    check(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease, state, AXO_OK);
    check(AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease, state, AXO_OK);
  }
  // MoveVelocity is tested with one state more than the continuous moves below: 6 is refused here
  // and left out there. States 2 and 7 must fail for all three blocks.
  for (const std::uint32_t state : {2u, 6u, 7u}) {
    check(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease, state, AXO_E_COMMAND_STATE);
  }
  for (const std::uint32_t state : {2u, 7u}) {
    check(AXO_FbMoveContinuousAbsoluteCreate, AXO_FbMoveContinuousAbsoluteRelease, state, AXO_E_COMMAND_STATE);
    check(AXO_FbMoveContinuousRelativeCreate, AXO_FbMoveContinuousRelativeRelease, state, AXO_E_COMMAND_STATE);
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
