// Reset and the axis read blocks on the bench: Reset's waits, its step
// sequence on a scripted drive and the drive's refusals; the read blocks as
// tables of axis situations and outputs, their bad input and the motion
// state of an axis starting from rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "block_runner.h"
#include "kernel_bench.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"

namespace Qel::Axo::Test {
namespace {

using ResetRunner = BlockRunner<AXO_FbReset>;

// Names the set flags in a fixed order, so one string comparison also proves the others clear:
// Done and Error together would read "Done Error" and match neither word alone.
std::string Shown(const AXO_FbReset& r) {
  std::string s;
  if (r.Done) s += "Done ";
  if (r.Busy) s += "Busy ";
  if (r.Error) s += "Error ";
  return s.empty() ? s : s.substr(0, s.size() - 1);
}

// Looks at the request bytes only, for the two outputs that Reset drives; a value left in either
// item does not count as touching the drive.
bool DriveUntouched(const AxoAxis* a) {
  return a->driveOutput.faultReset.request == 0 && a->driveOutput.errorAcknowledge.request == 0;
}

// Bench for the Reset tests. There is no SetUp: each test calls Start itself, because some must
// begin before the first cycle and the table tests start a fresh bench for each row.
class Reset : public ::testing::Test {
 protected:
  // One axis, not powered (so Reset leaves it Disabled), its drive scripted.
  void Start(bool step = true) {
    AxisBenchConfig config;
    // Reset steps under the axis's lock, and the tests take the same lock for their own writes to
    // the axis.
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    if (step) {
      // Thirty cycles give the axis enough positions for Reset to judge motion; with only a few,
      // AxoIsAxisMovingActual still answers non-zero and Reset would wait.
      ASSERT_EQ(bench_.Step(30), 0u);
    }
  }
  AxoAxis* A() { return bench_.Axis(0); }
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  void Make(ResetRunner& h) {
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    // The record exists only once Make has succeeded, so the handle is filled in afterwards.
    h->Axis = bench_.Handle(0);
  }
  // The drive reports a fault and an error: the axis stops with 781.
  void Faults(std::int32_t fault, std::int32_t error) {
    // Starts from zeros, so each call states both values anew: Faults(0, 1) clears the fault and
    // keeps the error.
    QelDriveSimFaults f{};
    f.faultState = fault;
    f.errorState = error;
    ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(0), &f), QEL_DRIVE_SIM_OK);
  }
  // confirmAfter counts the exchanges before the confirming one: 1 means the second exchange
  // confirms. With fail set, the transfer ends as failed instead.
  void Script(std::uint32_t output, std::uint32_t confirmAfter, bool fail = false) {
    QelDriveSimItemScript s{};
    s.confirmAfter = confirmAfter;
    s.fail = fail ? 1 : 0;
    ASSERT_EQ(QelDriveSimScriptOutput(bench_.Drive(0), output, &s), QEL_DRIVE_SIM_OK);
  }
  // Confirmed transfers of an output item.
  std::vector<QelDriveSimTransfer> Transfers(std::uint32_t item) {
    // Walks the drive's whole log from its start and copies the matches out, oldest first, so the
    // result does not depend on the log while the drive runs on.
    std::vector<QelDriveSimTransfer> out;
    const std::uint64_t n = QelDriveSimTransferCount(bench_.Drive(0));
    for (std::uint64_t i = 0; i < n; ++i) {
      const QelDriveSimTransfer* t = QelDriveSimTransferAt(bench_.Drive(0), i);
      if (t != nullptr && t->output == 1 && t->item == item) out.push_back(*t);
    }
    return out;
  }
  AxisBench bench_;
};

// Item numbers among the drive's outputs, used both to script an output and to pick its transfers
// from the log.
constexpr std::uint32_t kFaultReset = 0;
constexpr std::uint32_t kErrorAcknowledge = 2;
// Exchanges the scripted drive takes to confirm an acknowledgement.
constexpr std::uint32_t kAckExchanges = 2;

TEST_F(Reset, CreateRefusesNullAndDoesNotTestTheEntity) {
  Start(false);
  AXO_FbReset* r = nullptr;
  // Either null argument is refused, and the refusal must leave the caller's pointer as it was,
  // which the check for null after both calls shows.
  EXPECT_EQ(AXO_FbResetCreate(nullptr, &r), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_FbResetCreate(bench_.Registry(), nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(AXO_FbResetCreate(bench_.Registry(), &r), AXO_OK);
  // Copied out first: EXPECT_EQ takes its arguments by reference, and a field of a packed record
  // may lie off its alignment.
  const auto run = r->Run;
  EXPECT_EQ(run, (&Qel::FbExecuteRun<AXO_FbReset, AXO_Result>));
  AXO_FbResetRelease(r);
  AXO_FbResetRelease(nullptr);
}

// An axis that is not in ErrorStop leaves step 0 at once, so Done comes in the same Run as the
// rising edge, with no Busy seen in between.
TEST_F(Reset, AnAxisNotInErrorStopIsDoneInTheFirstRunAndABadHandleFails) {
  Start();
  ResetRunner h(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
  Make(h);
  h.Run(1);
  EXPECT_EQ(Shown(*h), "Done");
  // The comma runs the block before the record is read. This falling edge also matters for what
  // follows: the next Run(1) is a new rising edge, which resolves the handle again.
  EXPECT_EQ(Shown((h.Run(0), *h)), "");
  // A valid handle of the wrong kind: it names the drive, so resolving it as an axis yields
  // nothing.
  h->Axis = bench_.DriveHandle();
  h.Run(1);
  EXPECT_EQ(Shown(*h), "Error");
  EXPECT_EQ(h->ErrorID, AXO_E_NO_AXIS);
  h.Run(0);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
  EXPECT_TRUE(DriveUntouched(A()));
}

// Each row holds Reset at a different wait: cycleStarted still 0, stateCycles still 0, or too
// short a history for the motion check. In all three the block must stay Busy and request nothing,
// then finish by itself once cycles pass.
TEST_F(Reset, WaitsWithoutTouchingTheDrive) {
  struct Case {
    const char* text;
    std::uint32_t stepsBefore;  // cycles run before the axis is stopped
    bool stop;                  // ErrorStop entered before the first Run
    std::uint32_t stepsAfter;   // cycles after that, before the first Run
  };
  const Case cases[] = {
      {"before the axis's first cycle", 0, false, 0},
      {"in the cycle the axis entered ErrorStop", 30, true, 0},
      {"with too few positions to judge motion", 3, true, 1},
  };
  for (const Case& c : cases) {
    // A new bench without the usual thirty cycles, as the row's own counts decide how much history
    // the axis has.
    Start(false);
    Step(c.stepsBefore);
    ASSERT_EQ(A()->cycleStarted, c.stepsBefore > 0 ? 1u : 0u) << c.text;
    if (c.stop) {
      AxoAxisLockGuard lock(A());
      // The stop is entered by hand while the drive reports neither fault nor error, so after the
      // wait Reset has nothing to send and goes straight to Disabled.
      AxoAxisSetErrorStop(A(), AXO_E_DRIVE_FAULT);
    }
    Step(c.stepsAfter);
    if (c.stepsAfter > 0) {
      // Proves the row reaches the wait it is meant for: the axis stands still, yet with this
      // little history it is taken as moving.
      ASSERT_NE(AxoIsAxisMovingActual(A(), 20), 0u) << c.text;
    }
    ResetRunner h(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
    Make(h);
    h.Run(1);
    EXPECT_EQ(Shown(*h), "Busy") << c.text;
    EXPECT_TRUE(DriveUntouched(A())) << c.text;
    // Once it can judge, a reset with nothing to clear ends.
    for (std::uint32_t k = 0; k < 40 && h.States().mainState == 0; ++k) {
      Step();
      h.Run(1);
    }
    EXPECT_EQ(Shown(*h), "Done") << c.text;
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_DISABLED) << c.text;
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
  }
}

// Walks the full sequence with both a fault and an error pending: the steps go 0, 1, 2, 3, back to
// 0 and 1, then 4, 5, 6, 7, 8, and again 0, 1, 4 before Disabled. The test plays the drive's part
// by clearing its fault and error once the matching request is confirmed.
TEST_F(Reset, ClearsTheFaultThenPulsesTheErrorAcknowledgementAndEndsDisabled) {
  Start();
  ASSERT_EQ(QelDriveSimSetScripted(bench_.Drive(0), 1), QEL_DRIVE_SIM_OK);
  Script(kFaultReset, 2);
  Script(kErrorAcknowledge, kAckExchanges - 1);
  Faults(1, 1);
  Step(30);
  ASSERT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP);
  ASSERT_EQ(A()->errorId, AXO_E_DRIVE_FAULT);
  {
    AxoAxisLockGuard lock(A());
    // Non-zero on purpose: the zeros checked at the end can then only come from a reset made after
    // this point.
    A()->lagCounter = 4;
    A()->windowCounter = 2;
  }
  // Empties the messages of the start and the stop, so that the state change looked for at the end
  // belongs to this reset.
  KernelBench::Messages();  // drained
  ResetRunner h(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
  Make(h);
  std::int64_t disabledAt = -1;
  bool errorCleared = false;
  std::uint32_t resets = 0;
  // Block first, then one cycle: a request made in Run k goes out in the Step of the same pass,
  // and its confirmation is seen in Run k + 1.
  for (std::uint32_t k = 0; k < 200 && h.States().mainState == 0; ++k) {
    h.Run(1);
    // Taken between the Run and the Step, so it holds the index of the Run that disabled the axis.
    if (disabledAt < 0 && A()->state == AXO_AXIS_STATE_DISABLED) disabledAt = static_cast<std::int64_t>(k);
    // The fault reset level stays until the profile confirms it.
    const AxoDriveItem& reset = A()->driveOutput.faultReset;
    if (reset.request != 0) {
      EXPECT_EQ(reset.value, 1) << "run " << k;
      EXPECT_EQ(reset.request2, 1) << "run " << k;
      EXPECT_EQ(A()->driveOutput.errorAcknowledge.request, 0u) << "run " << k << ": the fault first";
    }
    Step();
    // The drive: a confirmed fault reset (a level, with both request bytes,
    // which the transfer log leaves out) clears the fault, a confirmed
    // acknowledgement the error.
    if (reset.request != 0 && reset.status == AXO_DRIVE_ITEM_VALID) {
      EXPECT_EQ(++resets, 1u) << "run " << k;
      Faults(0, 1);
    }
    // The error goes away as soon as the 1 is confirmed, while the 0 is still to be sent. When
    // step 8 has finished, the block reads no error and disables the axis instead of starting
    // another pulse.
    if (!errorCleared && !Transfers(kErrorAcknowledge).empty()) {
      Faults(0, 0);
      errorCleared = true;
    }
  }
  ASSERT_EQ(Shown(*h), "Done") << h->ErrorID;
  // The Run that disables the axis returns still Busy with the step set back to 0; the next one
  // finds the axis out of ErrorStop and reports Done. Rows holds one entry per Run, so its size
  // less one is the index of the last.
  EXPECT_EQ(static_cast<std::int64_t>(h.Rows().size()) - 1, disabledAt + 1) << "Done one Run after Disabled";
  EXPECT_EQ(A()->state, AXO_AXIS_STATE_DISABLED);
  EXPECT_EQ(A()->lagCounter, 0u);
  EXPECT_EQ(A()->windowCounter, 0u);
  EXPECT_EQ(resets, 1u);
  const std::vector<QelDriveSimTransfer> acks = Transfers(kErrorAcknowledge);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].value, 1);
  EXPECT_EQ(acks[1].value, 0);
  // Seen one Run after its confirmation; seven Runs later the 0 is asked
  // for, which the drive confirms in its second exchange.
  EXPECT_EQ(acks[1].cycle - acks[0].cycle, 7u + kAckExchanges);
  bool reported = false;
  for (const QelMessageRecord& m : KernelBench::Messages()) {
    const std::optional<StateChange> change = DecodeStateChange(m);
    // One matching change from this axis is enough; messages from other sources and other changes
    // are passed over.
    if (change && SourceName(m) == A()->name) reported = reported || (change->from == 1 && change->to == 2);
  }
  EXPECT_TRUE(reported) << "0x60000116 {1, 2, 0, 0}";
  h.Run(0);
  EXPECT_EQ(CheckFlags(h.Rows()), "");
}

// Each row raises only the condition whose output is refused, so the block goes directly to that
// transfer: a fault leads to step 3, an error without a fault to step 6.
TEST_F(Reset, AFailedTransferEndsItWithTheRequestLeft) {
  struct Case {
    const char* text;
    std::int32_t fault, error;
    std::uint32_t item;
    AXO_Result expected;
  };
  const Case cases[] = {
      {"fault reset refused", 1, 0, kFaultReset, AXO_E_DRIVE_FAULT},
      {"error acknowledgement refused", 0, 1, kErrorAcknowledge, AXO_E_DRIVE_ERROR},
  };
  for (const Case& c : cases) {
    Start();
    ASSERT_EQ(QelDriveSimSetScripted(bench_.Drive(0), 1), QEL_DRIVE_SIM_OK);
    // The refusal must be scripted before the block runs; the 1 lets one exchange pass before the
    // transfer fails.
    Script(c.item, 1, true);
    Faults(c.fault, c.error);
    Step(30);
    ASSERT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
    ResetRunner h(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
    Make(h);
    for (std::uint32_t k = 0; k < 50 && h.States().mainState == 0; ++k) {
      h.Run(1);
      Step();
    }
    EXPECT_EQ(Shown(*h), "Error") << c.text;
    EXPECT_EQ(h->ErrorID, c.expected) << c.text;
    const AxoDriveItem& item =
        c.item == kFaultReset ? A()->driveOutput.faultReset : A()->driveOutput.errorAcknowledge;
    // The block fails before the lines that withdraw the request, so both the request and its
    // value of 1 are still in the item.
    EXPECT_EQ(item.request, 1u) << c.text << ": left as it was";
    EXPECT_EQ(item.value, 1) << c.text;
    // A refused transfer never reaches the step that disables the axis, so the stop remains in
    // force.
    EXPECT_EQ(A()->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
    h.Run(0);
    EXPECT_EQ(CheckFlags(h.Rows()), "") << c.text;
  }
}

// ---- Read blocks ----

class Reads : public ::testing::Test {
 protected:
  // Gives each read test a powered axis in StandStill. One test also calls it directly to begin
  // again with a fresh bench.
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    ASSERT_EQ(A()->state, AXO_AXIS_STATE_STAND_STILL);
  }
  AxoAxis* A() { return bench_.Axis(0); }
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  // One helper for all read blocks: it needs only that the record has an Axis field, set after
  // Make has created the record.
  template <class T>
  void Make(BlockRunner<T>& h) {
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    h->Axis = bench_.Handle(0);
  }
  // A MoveVelocity at velocity (direction 0) on the axis.
  void Move(BlockRunner<AXO_FbMoveVelocity>& v, double velocity, std::uint32_t direction = 0) {
    ASSERT_EQ(v.Make(bench_.Registry()), AXO_OK);
    v->Axis = bench_.Handle(0);
    v->Velocity = velocity;
    v->Direction = direction;
    v->Acceleration = 500.0;
    v->Jerk = 5000.0;
    // The inputs are complete before this first Run, whose rising edge starts the move. The caller
    // must keep the runner alive for as long as it needs the block.
    v.Run(1);
  }
  AxisBench bench_;
};

template <class T>
using Runner = BlockRunner<T>;
// Declares a runner named after its block and pastes the same name into the record type and the
// create and release functions: READ_RUNNER(ReadStatus) gives a variable ReadStatus over
// AXO_FbReadStatus.
#define READ_RUNNER(Name) Runner<AXO_Fb##Name> Name(AXO_Fb##Name##Create, AXO_Fb##Name##Release, NoStates<AXO_Fb##Name>)

TEST_F(Reads, CreateRefusesNull) {
  // T is deduced from both function pointers, so pairing one block's create with another's release
  // does not compile.
  auto check = [this]<class T>(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*)) {
    T* r = nullptr;
    EXPECT_EQ(create(nullptr, &r), AXO_E_NULL_ARGUMENT);
    EXPECT_EQ(create(bench_.Registry(), nullptr), AXO_E_NULL_ARGUMENT);
    ASSERT_EQ(create(bench_.Registry(), &r), AXO_OK);
    const auto run = r->Run;
    // All read blocks share the enable-driven Run, unlike Reset, whose record carries the
    // execute-driven one.
    EXPECT_EQ(run, (&Qel::FbEnableRun<T, AXO_Result>));
    release(r);
    release(nullptr);
  };
  check(AXO_FbReadActualPositionCreate, AXO_FbReadActualPositionRelease);
  check(AXO_FbReadActualTorqueCreate, AXO_FbReadActualTorqueRelease);
  check(AXO_FbReadActualVelocityCreate, AXO_FbReadActualVelocityRelease);
  check(AXO_FbReadAxisErrorCreate, AXO_FbReadAxisErrorRelease);
  check(AXO_FbReadBoolParameterCreate, AXO_FbReadBoolParameterRelease);
  check(AXO_FbReadParameterCreate, AXO_FbReadParameterRelease);
  check(AXO_FbReadStatusCreate, AXO_FbReadStatusRelease);
  check(AXO_FbReadMotionStateCreate, AXO_FbReadMotionStateRelease);
  check(AXO_FbReadAxisInfoCreate, AXO_FbReadAxisInfoRelease);
  AXO_FbReadMotionState* m = nullptr;
  ASSERT_EQ(AXO_FbReadMotionStateCreate(bench_.Registry(), &m), AXO_OK);
  EXPECT_EQ(m->Source, 1u) << "actual values by default";
  AXO_FbReadMotionStateRelease(m);
}

// Compares four blocks with the axis's own fields after every cycle, without a new edge on Enable.
// Three must clear their value when Enable falls, while ReadParameter keeps its last one.
TEST_F(Reads, ActualValuesFollowTheDriveEveryRunAndClearWhenDisabled) {
  {
    // Wrapped into a small range, so the run crosses its end.
    AxoAxisLockGuard lock(A());
    A()->moduloEnabled = 1;
    A()->moduloStart = 0.0;
    A()->moduloEnd = 0.5;
  }
  READ_RUNNER(ReadActualPosition);
  READ_RUNNER(ReadActualVelocity);
  READ_RUNNER(ReadActualTorque);
  READ_RUNNER(ReadParameter);
  Make(ReadActualPosition);
  Make(ReadActualVelocity);
  Make(ReadActualTorque);
  Make(ReadParameter);
  // Reads the same quantity as ReadActualVelocity by another way, so both are checked against one
  // field.
  ReadParameter->ParameterNumber = AXO_PARAM_ActualVelocity;
  BlockRunner<AXO_FbMoveVelocity> v(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  Move(v, 10.0);
  bool wrapped = false;
  for (std::uint32_t k = 0; k < 300; ++k) {
    Step();
    // A new value in each pass, so an output left over from the Run before would not match.
    // Written after the Step, so that the cycle cannot replace it before the block reads it.
    A()->actualTorque = 0.25 * k;  // between the cycle and the Runs: the test's own value
    v.Run(1);
    ReadActualPosition.Run(1);
    ReadActualVelocity.Run(1);
    ReadActualTorque.Run(1);
    ReadParameter.Run(1);
    double expected = A()->actualPosition;
    // The field holds the position before folding. The expected value goes through the axis's own
    // folding function, which makes an exact comparison possible.
    AxoRecalculatePositionAccordingBelt(A(), &expected);
    // Records that the unfolded position went past the range's end at 0.5; otherwise the
    // comparison would hold without any folding.
    wrapped = wrapped || A()->actualPosition > 0.5;
    // The unary plus makes a copy of the packed field, since the assertion macros bind their
    // arguments by reference.
    ASSERT_EQ(+ReadActualPosition->Position, expected) << k;
    ASSERT_EQ(+ReadActualVelocity->Velocity, A()->actualVelocity) << k;
    ASSERT_EQ(+ReadActualTorque->Torque, 0.25 * k) << k;
    ASSERT_EQ(+ReadParameter->Value, A()->actualVelocity) << k;
    ASSERT_EQ(ReadActualPosition->Valid + ReadActualVelocity->Valid + ReadActualTorque->Valid + ReadParameter->Valid,
              4) << k;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_NEAR(+ReadActualVelocity->Velocity, 10.0, 1e-6);
  // Enable falls: values cleared, but ReadParameter keeps its value.
  ReadActualPosition.Run(0);
  ReadActualVelocity.Run(0);
  ReadActualTorque.Run(0);
  ReadParameter.Run(0);
  EXPECT_EQ(+ReadActualPosition->Position, 0.0);
  EXPECT_EQ(+ReadActualVelocity->Velocity, 0.0);
  EXPECT_EQ(+ReadActualTorque->Torque, 0.0);
  EXPECT_NEAR(+ReadParameter->Value, 10.0, 1e-6);
  // Valid is what tells a caller that the number still shown is no longer current.
  EXPECT_EQ(ReadParameter->Valid, 0u);
  for (const auto* rows : {&ReadActualPosition.Rows(), &ReadActualVelocity.Rows(), &ReadParameter.Rows()}) {
    EXPECT_EQ(CheckFlags(*rows), "");
  }
}

// Puts the axis into each state directly and looks at all flags of the record, so a second flag
// set by mistake fails as surely as a missing one.
TEST_F(Reads, ReadStatusShowsExactlyOneFlagPerState) {
  READ_RUNNER(ReadStatus);
  Make(ReadStatus);
  struct Case {
    std::uint32_t state;
    std::uint32_t flag;  // offset in the record
  };
  const Case cases[] = {
      {AXO_AXIS_STATE_ERROR_STOP, offsetof(AXO_FbReadStatus, ErrorStop)},
      {AXO_AXIS_STATE_DISABLED, offsetof(AXO_FbReadStatus, Disabled)},
      {AXO_AXIS_STATE_STOPPING, offsetof(AXO_FbReadStatus, Stopping)},
      {AXO_AXIS_STATE_HOMING, offsetof(AXO_FbReadStatus, Homing)},
      {AXO_AXIS_STATE_STAND_STILL, offsetof(AXO_FbReadStatus, StandStill)},
      {AXO_AXIS_STATE_DISCRETE_MOTION, offsetof(AXO_FbReadStatus, DiscreteMotion)},
      {AXO_AXIS_STATE_CONTINUOUS_MOTION, offsetof(AXO_FbReadStatus, ContinuousMotion)},
      {AXO_AXIS_STATE_SYNCHRONIZED_MOTION, offsetof(AXO_FbReadStatus, SynchronizedMotion)},
      {AXO_AXIS_STATE_DETACHED, offsetof(AXO_FbReadStatus, Detached)},
  };
  for (const Case& c : cases) {
    {
      AxoAxisLockGuard lock(A());
      // No cycle runs between this and the block's Run, so the forced state is the one the block
      // reads.
      AxoAxisSetState(A(), c.state);
    }
    ReadStatus.Run(1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(ReadStatus.Record());
    // Treats the flags as consecutive single bytes from ErrorStop to Detached. A field put between
    // them, or a wider flag type, would upset this scan.
    for (std::size_t at = offsetof(AXO_FbReadStatus, ErrorStop); at <= offsetof(AXO_FbReadStatus, Detached); ++at) {
      EXPECT_EQ(bytes[at], at == c.flag ? 1u : 0u) << "state " << c.state << ", byte " << at;
    }
    EXPECT_EQ(ReadStatus->Valid, 1u);
  }
  ReadStatus.Run(0);
  EXPECT_EQ(ReadStatus->Detached, 0u);
  EXPECT_EQ(CheckFlags(ReadStatus.Rows()), "");
}

// v and a -> the three motion flags; the rule reads a start from rest
// (v = 0) as accelerating in either direction.
TEST_F(Reads, ReadMotionStateFromVelocityAndAcceleration) {
  READ_RUNNER(ReadMotionState);
  Make(ReadMotionState);
  struct Case {
    double v, a;
    const char* expected;  // C constant, A accelerating, D decelerating; + positive, - negative
  };
  // Velocity and acceleration of like sign accelerate, of unlike sign decelerate. The tiny values
  // show the tolerance: 1e-9 with -5 still counts as a start from rest, yet gives a positive
  // direction, and an acceleration of 1e-9 counts as constant velocity. At exactly 0 neither
  // direction is set.
  const Case cases[] = {
      {0.0, 5.0, "A"},    {0.0, -5.0, "A"},   {1e-9, -5.0, "A+"}, {10.0, 5.0, "A+"},  {10.0, -5.0, "D+"},
      {-10.0, -5.0, "A-"}, {-10.0, 5.0, "D-"}, {10.0, 0.0, "C+"},  {-10.0, 1e-9, "C-"}, {0.0, 0.0, "C"},
  };
  auto shown = [](const AXO_FbReadMotionState& r) {
    std::string s;
    if (r.ConstantVelocity) s += 'C';
    if (r.Accelerating) s += 'A';
    if (r.Decelerating) s += 'D';
    if (r.PositiveDirection) s += '+';
    if (r.NegativeDirection) s += '-';
    return s;
  };
  for (const Case& c : cases) {
    for (const std::uint32_t source : {0u, 1u}) {
      {
        AxoAxisLockGuard lock(A());
        // The source not under test holds decoys. Read by mistake, the commanded ones would show
        // A+ and the actual ones D-, so rows such as C+ would fail.
        A()->commandedVelocity = source == 0 ? c.v : 99.0;
        A()->commandedAcceleration = source == 0 ? c.a : 99.0;
        A()->actualVelocity = source == 1 ? c.v : -99.0;
        A()->actualAcceleration = source == 1 ? c.a : 99.0;
      }
      ReadMotionState->Source = source;
      ReadMotionState.Run(1);
      EXPECT_EQ(shown(*ReadMotionState), c.expected) << "v " << c.v << ", a " << c.a << ", Source " << source;
      EXPECT_EQ(ReadMotionState->Valid, 1u);
    }
  }
  // Only 0 and 1 name a source. Anything from the rows before must be gone along with the refusal.
  ReadMotionState->Source = 2;
  ReadMotionState.Run(1);
  EXPECT_EQ(ReadMotionState->ErrorID, AXO_E_VALUE_SOURCE);
  EXPECT_EQ(shown(*ReadMotionState), "");
  EXPECT_EQ(CheckFlags(ReadMotionState.Rows()), "");
}

// Checks the same rule on values that the motion itself produces, where the table test wrote them
// by hand.
TEST_F(Reads, ReadMotionStateWhileAnAxisStartsFromRestAndBrakes) {
  for (const std::uint32_t direction : {0u, 1u}) {
    // The second direction needs an axis at rest again, so each pass starts the bench anew.
    SetUp();
    READ_RUNNER(ReadMotionState);
    Make(ReadMotionState);
    ReadMotionState->Source = 0;
    BlockRunner<AXO_FbMoveVelocity> v(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    Move(v, 10.0, direction);
    // Stops at the first cycle whose acceleration exceeds the tolerance, with either sign, as the
    // move may go either way. Five cycles are the limit for the move to begin.
    for (std::uint32_t k = 0; k < 5 && std::fabs(A()->commandedAcceleration) <= 1e-8; ++k) {
      Step();
      v.Run(1);
    }
    ReadMotionState.Run(1);
    EXPECT_EQ(ReadMotionState->Accelerating, 1u) << "direction " << direction << ": the first cycle";
    EXPECT_EQ(ReadMotionState->Decelerating, 0u) << "direction " << direction;
    // Braking is checked for direction 0 only; direction 1 is here for its start from rest.
    if (direction == 1) continue;
    for (std::uint32_t k = 0; k < 500 && v->InVelocity == 0; ++k) {
      Step();
      v.Run(1);
    }
    ASSERT_EQ(v->InVelocity, 1u);
    // Brakes to 0 from +10: decelerating, positive, by both sources (the
    // actual acceleration, from whole increments, reads 0 in some cycles).
    v.Run(0);
    v->Velocity = 0.0;
    v.Run(1);
    for (const std::uint32_t source : {0u, 1u}) {
      // A reference, not a copy: the loop below waits for the axis's field to change from cycle to
      // cycle.
      const double& acceleration = source == 0 ? A()->commandedAcceleration : A()->actualAcceleration;
      // Only the cycle runs here; the braking already commanded goes on without further Runs of
      // the block.
      for (std::uint32_t k = 0; k < 50 && !(acceleration < -1e-8); ++k) Step();
      ASSERT_LT(acceleration, -1e-8) << "Source " << source;
      ReadMotionState->Source = source;
      ReadMotionState.Run(1);
      EXPECT_EQ(ReadMotionState->Decelerating, 1u) << "Source " << source;
      EXPECT_EQ(ReadMotionState->PositiveDirection, 1u) << "Source " << source;
      EXPECT_EQ(ReadMotionState->Accelerating + ReadMotionState->ConstantVelocity, 0) << "Source " << source;
    }
  }
}

TEST_F(Reads, ReadParameterSetsValidAtOffset13) {
  READ_RUNNER(ReadParameter);
  Make(ReadParameter);
  ReadParameter->ParameterNumber = AXO_PARAM_ActualPosition;
  ReadParameter.Run(1);
  // Reads raw bytes instead of fields, so a shift in the record's layout shows even though code
  // using the field names would still compile.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(ReadParameter.Record());
  EXPECT_EQ(bytes[13], 1u) << "Valid";
  EXPECT_EQ(bytes[12], 0u) << "Busy";
  EXPECT_EQ(bytes[14], 0u) << "Error";
}

TEST_F(Reads, ReadAxisInfoIsBusyWhileAReadinessOrPowerTransferFails) {
  READ_RUNNER(ReadAxisInfo);
  Make(ReadAxisInfo);
  ReadAxisInfo.Run(1);
  EXPECT_EQ(ReadAxisInfo->Valid, 1u);
  EXPECT_EQ(ReadAxisInfo->PowerOn, 1u);
  // The drive's item is inverted: a value of 0 means ready.
  EXPECT_EQ(ReadAxisInfo->ReadyForPowerOn, A()->driveInput.powerOnReadiness.value == 0 ? 1u : 0u);
  // The numbers index forcedStatus, so each pass fails one transfer while the other stays as it
  // was.
  for (const std::uint32_t item : {5u, 6u}) {  // powerOnReadiness, actualPower
    QelDriveSimFaults f{};
    f.actualPower = 1;
    f.forcedStatus[item] = AXO_DRIVE_ITEM_FAILED;
    ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(0), &f), QEL_DRIVE_SIM_OK);
    // The forced status reaches the axis only with the next exchange, so a cycle must run before
    // the block looks.
    Step();
    ReadAxisInfo.Run(1);
    EXPECT_EQ(ReadAxisInfo->Busy, 1u) << "item " << item;
    EXPECT_EQ(ReadAxisInfo->Valid + ReadAxisInfo->Error + ReadAxisInfo->PowerOn + ReadAxisInfo->ReadyForPowerOn, 0)
        << "item " << item;
    // A failed transfer is treated as a wait, not as the block's error: Busy alone is set and no
    // code is given.
    EXPECT_EQ(ReadAxisInfo->ErrorID, AXO_OK);
  }
  const QelDriveSimFaults none{};
  // With the forced statuses gone, the block must become Valid again by itself, Enable having
  // stayed high throughout.
  ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(0), &none), QEL_DRIVE_SIM_OK);
  Step();
  ReadAxisInfo.Run(1);
  EXPECT_EQ(ReadAxisInfo->Valid, 1u);
  EXPECT_EQ(ReadAxisInfo->Busy, 0u);
}

TEST_F(Reads, ReadAxisErrorShowsTheStopCodeOnlyInErrorStop) {
  READ_RUNNER(ReadAxisError);
  Make(ReadAxisError);
  ReadAxisError.Run(1);
  // No stop is pending, which is a good answer and not a failure: Valid is set with the code at
  // OK.
  EXPECT_EQ(ReadAxisError->AxisErrorID, AXO_OK);
  EXPECT_EQ(ReadAxisError->Valid, 1u);
  {
    AxoAxisLockGuard lock(A());
    AxoAxisSetErrorStop(A(), AXO_E_POSITION_LAG);
  }
  ReadAxisError.Run(1);
  // The code passed to the stop comes out unchanged as AxisErrorID, apart from the block's own
  // ErrorID.
  EXPECT_EQ(ReadAxisError->AxisErrorID, AXO_E_POSITION_LAG);
  ReadAxisError.Run(0);
  EXPECT_EQ(ReadAxisError->AxisErrorID, AXO_OK);
  EXPECT_EQ(CheckFlags(ReadAxisError.Rows()), "");
}

// A handle that names no axis, and codes of the parameter functions: 'keep'
// the value outputs stay, 'clear' the flags are cleared.
TEST_F(Reads, BadInputGivesItsCodeWithValidClear) {
  READ_RUNNER(ReadActualPosition);
  READ_RUNNER(ReadActualTorque);
  READ_RUNNER(ReadActualVelocity);
  READ_RUNNER(ReadAxisError);
  READ_RUNNER(ReadBoolParameter);
  READ_RUNNER(ReadParameter);
  READ_RUNNER(ReadStatus);
  READ_RUNNER(ReadMotionState);
  READ_RUNNER(ReadAxisInfo);
  BlockRunner<AXO_FbMoveVelocity> v(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  Move(v, 10.0);
  Step(50);
  // Written after the last cycle, so the block reads exactly this value.
  A()->actualTorque = 3.0;
  Make(ReadActualPosition);
  Make(ReadActualTorque);
  Make(ReadActualVelocity);
  Make(ReadAxisError);
  Make(ReadBoolParameter);
  Make(ReadParameter);
  Make(ReadStatus);
  Make(ReadMotionState);
  Make(ReadAxisInfo);
  ReadBoolParameter->ParameterNumber = AXO_PARAM_PositionWindowMonitoring;
  ReadParameter->ParameterNumber = AXO_PARAM_ActualPosition;
  // Good values first.
  ReadActualPosition.Run(1);
  ReadActualTorque.Run(1);
  ReadActualVelocity.Run(1);
  ReadBoolParameter.Run(1);
  ReadParameter.Run(1);
  ReadStatus.Run(1);
  ReadMotionState.Run(1);
  ReadAxisInfo.Run(1);
  // The outputs must be set before the bad handle comes; otherwise kept and cleared ones could not
  // be told apart below.
  ASSERT_EQ(ReadStatus->ContinuousMotion, 1u);
  ASSERT_EQ(ReadMotionState->PositiveDirection, 1u);
  ASSERT_EQ(ReadBoolParameter->Valid, 1u);
  const double position = ReadActualPosition->Position, velocity = ReadActualVelocity->Velocity;
  const double parameter = ReadParameter->Value;  // copies: the packed fields may lie off their alignment
  const std::uint8_t flag = ReadBoolParameter->Value;
  const std::uint32_t bad = bench_.DriveHandle();
  // The full picture of a refusal: Error alone among the three flags, with the expected code.
  auto failed = [](const auto& r, AXO_Result code) {
    return r.Valid == 0 && r.Busy == 0 && r.Error == 1 && r.ErrorID == code;
  };
  // Enable stays high while the handles change, so the blocks must notice the bad one in an
  // ordinary Run, without an edge.
  ReadActualPosition->Axis = ReadActualTorque->Axis = ReadActualVelocity->Axis = ReadAxisError->Axis = bad;
  ReadBoolParameter->Axis = ReadParameter->Axis = ReadStatus->Axis = ReadMotionState->Axis = bad;
  ReadAxisInfo->Axis = bad;
  EXPECT_TRUE(failed((ReadActualPosition.Run(1), *ReadActualPosition), AXO_E_NO_AXIS));
  // The value outputs keep the last good reading, so a caller has to look at Valid before using
  // them.
  EXPECT_EQ(+ReadActualPosition->Position, position);
  EXPECT_TRUE(failed((ReadActualTorque.Run(1), *ReadActualTorque), AXO_E_NO_AXIS));
  EXPECT_EQ(+ReadActualTorque->Torque, 3.0);
  EXPECT_TRUE(failed((ReadActualVelocity.Run(1), *ReadActualVelocity), AXO_E_NO_AXIS));
  EXPECT_EQ(+ReadActualVelocity->Velocity, velocity);
  EXPECT_TRUE(failed((ReadAxisError.Run(1), *ReadAxisError), AXO_E_NO_AXIS));
  EXPECT_TRUE(failed((ReadBoolParameter.Run(1), *ReadBoolParameter), AXO_E_NO_AXIS));
  EXPECT_EQ(+ReadBoolParameter->Value, flag);
  EXPECT_TRUE(failed((ReadParameter.Run(1), *ReadParameter), AXO_E_NO_AXIS));
  EXPECT_EQ(+ReadParameter->Value, parameter);
  EXPECT_TRUE(failed((ReadStatus.Run(1), *ReadStatus), AXO_E_NO_AXIS));
  EXPECT_EQ(ReadStatus->ContinuousMotion, 0u) << "flags cleared";
  EXPECT_TRUE(failed((ReadMotionState.Run(1), *ReadMotionState), AXO_E_NO_AXIS));
  EXPECT_EQ(ReadMotionState->PositiveDirection + ReadMotionState->Accelerating + ReadMotionState->ConstantVelocity,
            0) << "flags cleared";
  EXPECT_TRUE(failed((ReadAxisInfo.Run(1), *ReadAxisInfo), AXO_E_NO_AXIS));
  // Parameter numbers outside the table: the parameter functions' codes.
  struct Case {
    std::uint32_t number;
    AXO_Result expected;
  };
  // Good handles again, so that the codes below can only come from the parameter number.
  ReadParameter->Axis = ReadBoolParameter->Axis = bench_.Handle(0);
  // Three numbers, three different refusals: ReadParameter must pass on the code it was given, not
  // one general code.
  for (const Case& c : {Case{0, AXO_E_NOT_SUPPORTED}, Case{25, AXO_E_PARAMETER_UNSUPPORTED},
                        Case{99, AXO_E_INVALID_VALUE}}) {
    ReadParameter->ParameterNumber = c.number;
    EXPECT_TRUE(failed((ReadParameter.Run(1), *ReadParameter), c.expected)) << c.number;
  }
  // The boolean reader refuses this number with the code that ReadParameter gives for 99.
  ReadBoolParameter->ParameterNumber = 5;
  EXPECT_TRUE(failed((ReadBoolParameter.Run(1), *ReadBoolParameter), AXO_E_INVALID_VALUE));
  for (const auto* rows : {&ReadActualPosition.Rows(), &ReadStatus.Rows(), &ReadParameter.Rows()}) {
    EXPECT_EQ(CheckFlags(*rows), "");
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
