// The axis administration blocks on the bench: axes in position, velocity
// and torque mode on scripted drives, powered by Power blocks. Detach and
// Attach as one table of scenarios (the drive moved, still turning, a fault,
// a changed mode or power) and a Detach block run twice on two axes;
// SetPosition shifting an axis without moving its drive; SetOverride
// reaching a running move; TouchProbe's conversion, window and probe
// hand-back; the parameter writes read back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "block_runner.h"
#include "fb/mc_power.h"
#include "kernel/mc_buffer.h"
#include "kernel_bench.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_read.h"

namespace Qel::Axo::Test {
namespace {

// A handle that names nothing: registry handles only grow within the
// process, so a small number may name an object another test made.
constexpr std::uint32_t kAdminNoHandle = 0xBAD0BADu;

// The drive model and VerifyAxis get the same step, so recorded positions and their derivatives
// are judged on one time base. 300 cycles are 0.3 s.
constexpr double kT = 0.001;
// Expected() divides by it: a latch 50007 increments away lies 50.007 units away.
constexpr double kScale = 1000.0;  // the bench's increments per unit
// Twice the velocity, acceleration and jerk that the override test asks of its move (50, 500 and
// 5000).
constexpr KinematicLimits kLimits{100.0, 1000.0, 10000.0};

// Bench axes: 0 position, 1 velocity, 2 torque mode, 3 position (spare).
constexpr std::uint32_t kPosition = 0, kVelocity = 1, kTorque = 2, kSpare = 3;
// Indexed by bench axis, so a change of the axis numbers above must be made here too. Start
// scripts these modes into the drives, and the Detach tests compare them with the mode the axis
// kept.
constexpr std::uint32_t kModes[] = {AXO_APPLICATION_MODE_POSITION, AXO_APPLICATION_MODE_VELOCITY,
                                    AXO_APPLICATION_MODE_TORQUE, AXO_APPLICATION_MODE_POSITION};

// Drive input items by number.
constexpr std::uint32_t kModeItem = 1, kErrorItem = 2, kPowerItem = 6, kVelocityItem = 10, kStandstillItem = 11,
                        kLatchItem = 13;
// Outputs are numbered apart from inputs: kStandstillItem is 11 as well. This one belongs to
// QelDriveSimScriptOutput, the others to QelDriveSimScriptInput.
constexpr std::uint32_t kProbeControlItem = 11;  // output

using Detach = BlockRunner<AXO_FbDetach>;
using Attach = BlockRunner<AXO_FbAttach>;
using SetPosition = BlockRunner<AXO_FbSetPosition>;
using SetOverride = BlockRunner<AXO_FbSetOverride>;
using TouchProbe = BlockRunner<AXO_FbTouchProbe>;
using PowerRunner = BlockRunner<AXO_FbPower>;

// Create and Release are template arguments, so each block type has a default constructor and a
// test can declare a fresh block per table row. The record itself does not exist before Make.
template <class T, AXO_Result (*Create)(QelRefRegistryEntity*, T**), void (*Release)(T*)>
struct OneShot : BlockRunner<T> {
  OneShot() : BlockRunner<T>(Create, Release, ExecuteStates<T>) {}
};
using DetachBlock = OneShot<AXO_FbDetach, AXO_FbDetachCreate, AXO_FbDetachRelease>;
using AttachBlock = OneShot<AXO_FbAttach, AXO_FbAttachCreate, AXO_FbAttachRelease>;
using SetPositionBlock = OneShot<AXO_FbSetPosition, AXO_FbSetPositionCreate, AXO_FbSetPositionRelease>;
using TouchProbeBlock = OneShot<AXO_FbTouchProbe, AXO_FbTouchProbeCreate, AXO_FbTouchProbeRelease>;
using WriteParameterBlock = OneShot<AXO_FbWriteParameter, AXO_FbWriteParameterCreate, AXO_FbWriteParameterRelease>;
using WriteBoolBlock =
    OneShot<AXO_FbWriteBoolParameter, AXO_FbWriteBoolParameterCreate, AXO_FbWriteBoolParameterRelease>;
// Driven by Enable rather than by an Execute edge, hence NoStates and a type of its own beside the
// OneShot aliases.
struct SetOverrideBlock : SetOverride {
  SetOverrideBlock() : SetOverride(AXO_FbSetOverrideCreate, AXO_FbSetOverrideRelease, NoStates<AXO_FbSetOverride>) {}
};

// Holds a bench of four powered axes and the blocks that must run before each cycle. The members
// are public because Couple and the lambdas of the case tables work on the fixture from outside.
class Admin : public ::testing::Test {
 public:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // A fresh bench: axis 0's drive starts at startRaw; every axis powered by
  // its Power block (runs_ runs them before every cycle) and standing.
  void Start(std::int32_t startRaw = 0) {
    // SetUp has already started a bench when a table row calls Start again, so the old one is
    // taken down first. On a new fixture there is nothing to clear yet.
    Stop();
    AxisBenchConfig config;
    config.axes = 4;
    config.bufferLocks = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    // The mode is part of the axis configuration, so axes 1 and 2 are released and made again.
    // This comes before the Power blocks, which store the axis handle.
    Recreate(kVelocity, AXO_APPLICATION_MODE_VELOCITY, 0.0);
    Recreate(kTorque, AXO_APPLICATION_MODE_TORQUE, 1.0);
    QelDriveSimModel model{startRaw, 0, kT, 1};
    ASSERT_EQ(QelDriveSimSetModel(D(kPosition), &model), QEL_DRIVE_SIM_OK);
    for (std::uint32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(QelDriveSimSetScripted(D(i), 1), QEL_DRIVE_SIM_OK);
      Script(i, kModeItem, static_cast<std::int32_t>(kModes[i]));
      powers_.emplace_back();
      auto p = std::make_unique<PowerRunner>(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
      ASSERT_EQ(p->Make(bench_.Registry()), AXO_OK);
      (*p)->Axis = bench_.Handle(i);
      (*p)->Enable = (*p)->EnablePositive = (*p)->EnableNegative = 1;
      // The lambda keeps a raw pointer, because the unique_ptr moves into powers_ below while the
      // runner stays where it is. An entry of runs_ must therefore go before its runner in powers_
      // does.
      PowerRunner* raw = p.get();
      runs_.push_back([raw] { raw->Run(); });
      powers_.back() = std::move(p);
    }
    // Ends as soon as all four axes stand. After 100 cycles it gives up, and the checks below name
    // the axis that failed and its error.
    for (int k = 0; k < 100 && !AllIn(AXO_AXIS_STATE_STAND_STILL); ++k) Cycle();
    for (std::uint32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(A(i)->state, AXO_AXIS_STATE_STAND_STILL)
          << "axis " << i << ": " << A(i)->errorId;
    }
    Cycle(30);  // a full position history
    (void)KernelBench::Messages();
  }
  void Stop() {
    // The entries of runs_ point into powers_, so they go first. The Power blocks then go before
    // the bench whose registry they were made in.
    runs_.clear();
    powers_.clear();
    bench_.Stop();
  }
  // Axis i again, in another mode.
  void Recreate(std::uint32_t i, std::uint32_t mode, double kp) {
    // The old axis is released and forgotten before its successor is made on the same index, and
    // Replace gives the bench the new handle. An H(i) or A(i) fetched before this call names the
    // released axis and must be fetched again.
    ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(i)), AXO_OK);
    bench_.Forget(i);
    const std::string name = "Axis" + std::to_string(i);
    AxoFullAxisConfiguration c = bench_.Configuration(name.c_str(), i);
    c.applicationMode = mode;
    c.torqueKp = kp;
    std::uint32_t handle = 0;
    ASSERT_EQ(AXO_AxisRefCreate(&handle, &c, 1, bench_.Registry()), AXO_OK);
    bench_.Replace(i, handle);
  }
  bool AllIn(std::uint32_t state) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (A(i)->state != state) return false;
    }
    return true;
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  QelDriveSimDrive* D(std::uint32_t i) { return bench_.Drive(i); }
  std::uint32_t H(std::uint32_t i) { return bench_.Handle(i); }
  // The input item reports value after confirmAfter requested exchanges.
  void Script(std::uint32_t axis, std::uint32_t item, std::int32_t value, std::uint32_t confirmAfter = 0,
              bool fail = false) {
    QelDriveSimItemScript s{};
    s.hasValue = 1;
    s.value = value;
    s.confirmAfter = confirmAfter;
    s.fail = fail ? 1 : 0;
    ASSERT_EQ(QelDriveSimScriptInput(D(axis), item, &s), QEL_DRIVE_SIM_OK);
  }
  // The blocks of runs_, then n cycles, each recorded when a recorder is
  // given.
  void Cycle(std::uint32_t n = 1, CycleRecorder* recorder = nullptr) {
    for (std::uint32_t k = 0; k < n; ++k) {
      // The blocks run ahead of the step, so what they command is there for the cycle of the same
      // round. The recorder comes last and sees the state after the step.
      for (auto& run : runs_) run();
      ASSERT_EQ(bench_.Step(1), 0u);
      if (recorder != nullptr) recorder->Record();
    }
  }
  // The drive's power as the Power block leaves it.
  void PowerByHand(std::uint32_t i, std::int32_t on) {
    // The value on is 0 or 1 and goes to the target power and to both direction enables alike.
    // PowerOff comes here for an axis whose Power block was removed, since nothing else would
    // withdraw its power.
    AxoAxisLockGuard lock(A(i));
    A(i)->driveOutput.targetPower.value = on;
    A(i)->enablePositive = A(i)->enableNegative = static_cast<std::uint8_t>(on);
  }
  // Power off (Disabled, actual power 0).
  void PowerOff(std::uint32_t i) {
    // Clearing Enable does nothing by itself. The Power block sees it when Cycle next runs the
    // entries of runs_.
    if (powers_[i]) {
      (*powers_[i])->Enable = 0;
    } else {
      PowerByHand(i, 0);
    }
    for (int k = 0; k < 200 && A(i)->state != AXO_AXIS_STATE_DISABLED; ++k) Cycle();
    ASSERT_EQ(A(i)->state, AXO_AXIS_STATE_DISABLED);
    // The axis state may change ahead of the drive's own report, so a few more cycles pass before
    // the actual power is checked.
    Cycle(5);
    ASSERT_EQ(A(i)->driveInput.actualPower.value, 0);
  }
  // Runs the one-shot block and a cycle until it ends; the runs it took.
  template <class T>
  std::uint32_t RunToEnd(BlockRunner<T>& b, std::uint32_t runs, const std::function<void(std::uint32_t)>& each = {}) {
    // The callback comes before the Run with the same index, and a Cycle follows only while the
    // block is busy. A block that ends in its first Run thus returns 1 with no cycle passed. A
    // result equal to runs is ambiguous: the block ended in the last Run or is still busy, so
    // callers check for a smaller count or look at Busy.
    for (std::uint32_t k = 0; k < runs; ++k) {
      if (each) each(k);
      if (b.Run(1).mainState != kFbBusy) return k + 1;
      Cycle();
    }
    return runs;
  }
  template <class T>
  void Make(BlockRunner<T>& b, std::uint32_t axis) {
    ASSERT_EQ(b.Make(bench_.Registry()), AXO_OK);
    b->Axis = H(axis);
  }
  void SetState(std::uint32_t axis, std::uint32_t state) {
    // Forces the state without any command, which is how tests imitate a moving or synchronized
    // axis. The cycle works on the same axis, hence the lock. Tests that go on with the same bench
    // put StandStill back.
    AxoAxisLockGuard lock(A(axis));
    AxoAxisSetState(A(axis), state);
  }

  // Declared first and so destroyed last, after the blocks made in its registry.
  AxisBench bench_;
  std::vector<std::unique_ptr<PowerRunner>> powers_;
  // Cycle runs these in order. The last entry that Start adds belongs to the spare axis, which is
  // why tests drop that Power block with pop_back. A lambda added by a test may refer to a local
  // block and must be removed before that block is destroyed.
  std::vector<std::function<void()>> runs_;
};

// ---- Detach and Attach ----

struct DetachAttachCase {
  const char* text;
  std::uint32_t axis;
  bool powered;  // detached from StandStill, else from Disabled
  // What the drive does while the axis is detached, and how it comes to
  // rest (null: at rest already).
  std::function<void(Admin&)> meanwhile;
  // Called before the Run with index minRuns, so the first minRuns Runs see the drive unsettled.
  std::function<void(Admin&)> settle;
  std::function<void(Admin&)> midway;  // half-way through the wait (null: nothing)
  std::uint32_t minRuns;  // Attach still busy after this many runs
  std::uint32_t state;    // after the Attach
  AXO_Result error;       // of the Attach, 0 for Done
};

using DetachAttach = Admin;

// Each row takes a fresh bench through one full round: detach, a second Detach on the detached
// axis, a change at the drive, five cycles, then Attach. Rows that should end in StandStill also
// have the motion after the Attach recorded and verified.
TEST_F(DetachAttach, ScenariosOfOneTable) {
  const std::vector<DetachAttachCase> cases = {
      {"position, StandStill: the drive was moved by hand",
       kPosition, true,
       [](Admin& t) {
         // The drive now stands at 5000 increments, 5 units from where the axis left it. The
         // checks after the Attach require the set-point to take over that place instead of
         // pulling the drive back.
         QelDriveSimModel m{5000, 0, kT, 1};
         ASSERT_EQ(QelDriveSimSetModel(t.D(kPosition), &m), QEL_DRIVE_SIM_OK);
       },
       nullptr, nullptr, 40, AXO_AXIS_STATE_STAND_STILL, AXO_OK},
      {"velocity, StandStill: the drive still turns", kVelocity, true,
       [](Admin& t) { t.Script(kVelocity, kVelocityItem, 300); },
       [](Admin& t) { t.Script(kVelocity, kVelocityItem, 0); }, nullptr, 20,
       AXO_AXIS_STATE_STAND_STILL, AXO_OK},
      {"velocity, StandStill: the drive reverses, then stops", kVelocity, true,
       [](Admin& t) { t.Script(kVelocity, kVelocityItem, 300); },
       [](Admin& t) { t.Script(kVelocity, kVelocityItem, 0); },
       [](Admin& t) { t.Script(kVelocity, kVelocityItem, -300); }, 20,
       AXO_AXIS_STATE_STAND_STILL, AXO_OK},
      {"torque, Disabled: the drive reports motion", kTorque, false,
       [](Admin& t) { t.Script(kTorque, kStandstillItem, 1); },
       [](Admin& t) { t.Script(kTorque, kStandstillItem, 0); }, nullptr, 20,
       AXO_AXIS_STATE_DISABLED, AXO_OK},
      {"position, Disabled", kSpare, false, nullptr, nullptr, nullptr, 0, AXO_AXIS_STATE_DISABLED, AXO_OK},
      {"a drive fault: ErrorStop 780 and Done", kPosition, true,
       [](Admin& t) { t.Script(kPosition, kErrorItem, 1); }, nullptr, nullptr, 0,
       AXO_AXIS_STATE_ERROR_STOP, AXO_OK},
      {"the drive's mode changed", kVelocity, true,
       [](Admin& t) { t.Script(kVelocity, kModeItem, AXO_APPLICATION_MODE_POSITION); },
       nullptr, nullptr, 0, AXO_AXIS_STATE_DETACHED, AXO_E_ATTACH_MODE},
      {"power lost while detached from StandStill", kPosition, true,
       [](Admin& t) { t.Script(kPosition, kPowerItem, 0); }, nullptr, nullptr, 0,
       AXO_AXIS_STATE_DETACHED, AXO_E_ATTACH_POWER},
      {"power came while detached from Disabled", kTorque, false,
       [](Admin& t) { t.Script(kTorque, kPowerItem, 1); }, nullptr, nullptr, 0,
       AXO_AXIS_STATE_DETACHED, AXO_E_ATTACH_POWER},
  };
  for (const DetachAttachCase& c : cases) {
    SCOPED_TRACE(c.text);
    Start();
    if (!c.powered) PowerOff(c.axis);
    // Taken after the optional PowerOff, so it is StandStill or Disabled. The axis must remember
    // exactly this state in detachState.
    const std::uint32_t from = A(c.axis)->state;
    // The drive reports its mode after three requests.
    Script(c.axis, kModeItem, static_cast<std::int32_t>(kModes[c.axis]), 3);
    DetachBlock detach;
    Make(detach, c.axis);
    // With confirmAfter 3 the first Run places the request, three cycles exchange it, and the
    // fourth Run is the earliest that can see the mode. A count below 4 would mean that Detach did
    // not wait for the drive.
    EXPECT_GE(RunToEnd(detach, 50), 4u) << "waited for the drive's mode";
    ASSERT_EQ(detach->Done, 1u) << detach->ErrorID;
    EXPECT_EQ(A(c.axis)->state, AXO_AXIS_STATE_DETACHED);
    // The axis keeps the state and the mode it was detached in. The later rows change the drive's
    // mode or power in between, and Attach must then refuse and leave the axis Detached.
    EXPECT_EQ(A(c.axis)->detachState, from);
    EXPECT_EQ(A(c.axis)->detachApplicationMode, kModes[c.axis]);
    EXPECT_EQ(A(c.axis)->driveInput.applicationModeActual.request, 0u) << "the request withdrawn";
    EXPECT_EQ(CheckFlags(detach.Rows()), "");

    // Detached already: Done in the edge's Run.
    DetachBlock again;
    Make(again, c.axis);
    EXPECT_EQ(again.Run(1).done, 1u);

    if (c.meanwhile) c.meanwhile(*this);
    Cycle(5);
    AttachBlock attach;
    Make(attach, c.axis);
    // For the reversing drive minRuns is 20: before Run index 10 the velocity turns from 300 to
    // -300, and before index 20 it becomes 0. Runs 1 to 20 must therefore stay busy, and the
    // Attach ends in Run 21 at the earliest. An Attach that took the change of sign for a stop
    // would end too soon.
    const std::uint32_t runs = RunToEnd(attach, 400, [&](std::uint32_t k) {
      if (k == c.minRuns / 2 && c.midway) c.midway(*this);
      if (k == c.minRuns && c.settle) c.settle(*this);
    });
    EXPECT_GE(runs, c.minRuns + 1) << "waited while the drive moved";
    // RunToEnd returns its limit on a timeout, so a smaller number proves that the Attach ended.
    EXPECT_LT(runs, 400u);
    EXPECT_EQ(attach->ErrorID, c.error);
    EXPECT_EQ(attach->Done, c.error == AXO_OK ? 1u : 0u);
    EXPECT_EQ(A(c.axis)->state, c.state);
    EXPECT_EQ(CheckFlags(attach.Rows()), "");
    // A drive fault does not fail the Attach: the block reports Done, and the error shows on the
    // axis, which is now in ErrorStop.
    if (c.state == AXO_AXIS_STATE_ERROR_STOP) {
      EXPECT_EQ(A(c.axis)->errorId, AXO_E_DRIVE_ERROR);
    }
    // The remaining checks need a powered axis at rest. Rows that end Disabled, Detached or in
    // ErrorStop stop here.
    if (c.state != AXO_AXIS_STATE_STAND_STILL) continue;

    // The set-point starts where the drive is: no jump, and the drive's
    // target is its actual position.
    CycleRecorder rec(bench_);
    Cycle(30, &rec);
    EXPECT_EQ(VerifyAxis(rec.Samples(c.axis), kLimits, kT, kModes[c.axis] == 3 ? kScale : 0.0), "");
    EXPECT_NEAR(A(c.axis)->setPosition, A(c.axis)->actualPosition, 1e-9);
    if (c.axis == kPosition) {
      // The front sample is from the first cycle after the Attach, so even the very first target
      // must be 5000. A later sample could hide a jump that had already settled.
      EXPECT_EQ(rec.Samples(kPosition).front().targetRaw, 5000);
      EXPECT_EQ(A(kPosition)->driveInput.actualPositionRaw.value, 5000);
    }
  }
}

// One pair of blocks serves both axes in turn. If Detach kept the mode confirmed for the first
// axis, it would end too early on the second, whose drive again needs five exchanges and so at
// least six Runs.
TEST_F(DetachAttach, ASecondRunOfOneBlockWaitsForItsOwnAxisAndMode) {
  DetachBlock detach;
  AttachBlock attach;
  for (const std::uint32_t axis : {kPosition, kVelocity}) {
    SCOPED_TRACE(axis);
    Script(axis, kModeItem, static_cast<std::int32_t>(kModes[axis]), 5);
    // The record is made on the first pass only. The second pass changes nothing but Axis, so
    // whatever the block keeps inside is still there.
    if (detach.Record() == nullptr) Make(detach, axis);
    detach->Axis = H(axis);
    EXPECT_GE(RunToEnd(detach, 50), 6u) << "waited for this drive's mode";
    ASSERT_EQ(detach->Done, 1u) << detach->ErrorID;
    EXPECT_EQ(A(axis)->detachApplicationMode, kModes[axis]);
    // Execute has to fall between the passes, or the next Run(1) would be no new edge and would
    // not start on the other axis.
    detach.Run(0);
    Cycle();
    if (attach.Record() == nullptr) Make(attach, axis);
    attach->Axis = H(axis);
    RunToEnd(attach, 100);
    EXPECT_EQ(attach->Done, 1u) << attach->ErrorID;
    EXPECT_EQ(A(axis)->state, AXO_AXIS_STATE_STAND_STILL);
    attach.Run(0);
  }
}


// The first script puts the confirmation a million exchanges away, so Detach stays busy while the
// axis is switched to DiscreteMotion. The second script confirms at once. Detach now has the mode
// it waited for, yet it must check the state again, refuse, and withdraw its request from the
// drive.
TEST_F(DetachAttach, AnAxisStartedWhileDetachWaitsStaysInService) {
  Script(kPosition, kModeItem, AXO_APPLICATION_MODE_POSITION, 1000000);
  DetachBlock detach;
  Make(detach, kPosition);
  EXPECT_EQ(detach.Run(1).busy, 1u);
  Cycle();
  SetState(kPosition, AXO_AXIS_STATE_DISCRETE_MOTION);
  Script(kPosition, kModeItem, AXO_APPLICATION_MODE_POSITION);
  Cycle();
  EXPECT_EQ(detach.Run(1).errorId, AXO_E_AXIS_NOT_IDLE);
  EXPECT_EQ(A(kPosition)->state, AXO_AXIS_STATE_DISCRETE_MOTION);
  EXPECT_EQ(A(kPosition)->driveInput.applicationModeActual.request, 0u);
  SetState(kPosition, AXO_AXIS_STATE_STAND_STILL);
}

TEST_F(DetachAttach, DetachWaitsForTheAxissFirstCycle) {
  // The Power block holds the handle of the axis about to be released, so it goes first, and its
  // entry in runs_ goes before the runner it points to.
  runs_.pop_back();  // the spare axis's Power block
  powers_.back().reset();
  Recreate(kSpare, AXO_APPLICATION_MODE_POSITION, 0.0);
  DetachBlock detach;
  Make(detach, kSpare);
  // Without a Cycle nothing is exchanged with the drive. Three Runs in a row must stay busy with
  // the request standing, and the first cycle afterwards is enough for Done.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(detach.Run(1).busy, 1u) << "no cycle yet";
  EXPECT_EQ(A(kSpare)->driveInput.applicationModeActual.request, 1u);
  Cycle();
  EXPECT_EQ(detach.Run(1).done, 1u);
  EXPECT_EQ(A(kSpare)->state, AXO_AXIS_STATE_DETACHED);
  // The new axis has no Power block and was never powered, so Disabled is the state to remember.
  EXPECT_EQ(A(kSpare)->detachState, AXO_AXIS_STATE_DISABLED);
}

// ---- Create and Release ----

template <class T>
void ExpectCreateAndRelease(QelRefRegistryEntity* e, AXO_Result (*create)(QelRefRegistryEntity*, T**),
                            void (*release)(T*), void (*run)(T*)) {
  // The made-up pointer is compared and never followed. It shows that a refused Create leaves the
  // caller's variable alone, which a null start value could not tell from a variable set to null.
  T* const untouched = reinterpret_cast<T*>(0x1234);
  T* r = untouched;
  EXPECT_EQ(create(nullptr, &r), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(r, untouched);
  EXPECT_EQ(create(e, nullptr), AXO_E_NULL_ARGUMENT);
  ASSERT_EQ(create(e, &r), AXO_OK);
  void (*const entry)(T*) = r->Run;  // packed: read by value
  EXPECT_EQ(entry, run);
  EXPECT_EQ(r->ErrorID, AXO_OK);
  release(r);
  release(nullptr);
}

// Each record must carry the Run entry of its kind. SetOverride expects FbEnableRun, the other
// blocks FbExecuteRun.
TEST_F(Admin, CreateAndRelease) {
  QelRefRegistryEntity* e = bench_.Registry();
  ExpectCreateAndRelease(e, AXO_FbDetachCreate, AXO_FbDetachRelease, FbExecuteRun<AXO_FbDetach, AXO_Result>);
  ExpectCreateAndRelease(e, AXO_FbAttachCreate, AXO_FbAttachRelease, FbExecuteRun<AXO_FbAttach, AXO_Result>);
  ExpectCreateAndRelease(e, AXO_FbSetPositionCreate, AXO_FbSetPositionRelease,
                         FbExecuteRun<AXO_FbSetPosition, AXO_Result>);
  ExpectCreateAndRelease(e, AXO_FbSetOverrideCreate, AXO_FbSetOverrideRelease,
                         FbEnableRun<AXO_FbSetOverride, AXO_Result>);
  ExpectCreateAndRelease(e, AXO_FbTouchProbeCreate, AXO_FbTouchProbeRelease,
                         FbExecuteRun<AXO_FbTouchProbe, AXO_Result>);
  ExpectCreateAndRelease(e, AXO_FbWriteParameterCreate, AXO_FbWriteParameterRelease,
                         FbExecuteRun<AXO_FbWriteParameter, AXO_Result>);
  ExpectCreateAndRelease(e, AXO_FbWriteBoolParameterCreate, AXO_FbWriteBoolParameterRelease,
                         FbExecuteRun<AXO_FbWriteBoolParameter, AXO_Result>);
  AXO_FbSetOverride* o = nullptr;
  // The helper has released its record, so the default factors are read from a new one. They must
  // be 1.0, since a block enabled with untouched inputs should not slow the axis.
  ASSERT_EQ(AXO_FbSetOverrideCreate(e, &o), AXO_OK);
  EXPECT_TRUE(o->VelFactor == 1.0 && o->AccFactor == 1.0 && o->JerkFactor == 1.0) << "factors 1.0";
  AXO_FbSetOverrideRelease(o);
}

// ---- Refused starts ----

struct GearBlock : BlockRunner<AXO_FbGearIn> {
  GearBlock() : BlockRunner(AXO_FbGearInCreate, AXO_FbGearInRelease) {}
};

// Axis 0 becomes the master of axis 3 through a running GearIn.
void Couple(Admin& t, GearBlock& g) {
  ASSERT_EQ(g.Make(t.bench_.Registry()), AXO_OK);
  g->Master = t.H(kPosition);
  g->Slave = t.H(kSpare);
  g->RatioNumerator = 1;
  g->RatioDenominator = 1;
  g->Acceleration = 500.0;
  g->Deceleration = 5000.0;
  // The lambda refers to the caller's GearBlock, so the caller must clear runs_ before that block
  // goes out of scope.
  t.runs_.push_back([&g] { g.Run(1); });
  std::uint8_t linked = 0;
  // The link appears only once GearIn has run along with some cycles. The loop allows 20 of them
  // and asks the environment after each.
  for (int k = 0; k < 20 && linked == 0; ++k) {
    t.Cycle();
    ASSERT_EQ(AXO_EnvIsAxisLinked(t.bench_.Env(), t.A(kPosition), &linked), AXO_ENV_OK);
  }
  ASSERT_EQ(linked, 1u);
}

TEST_F(Admin, RefusedStartsReportInTheEdgesRunAndClearWhenExecuteFalls) {
  enum Block { kDetach, kAttach, kSetPosition };
  struct Case {
    const char* text;
    Block block;
    std::function<void(Admin&, GearBlock&)> setup;
    std::function<void(AXO_FbSetPosition&)> input;
    AXO_Result code;
  };
  // It changes nothing on the axis. Its use is to be non-null: together with AXO_E_NO_AXIS it
  // marks the rows that run on kAdminNoHandle instead of axis 0.
  const auto unknown = [](Admin&, GearBlock&) {};
  const auto moving = [](Admin& t, GearBlock&) { t.SetState(kPosition, AXO_AXIS_STATE_DISCRETE_MOTION); };
  const std::vector<Case> cases = {
      {"Detach of no axis", kDetach, unknown, nullptr, AXO_E_NO_AXIS},
      {"Attach of no axis", kAttach, unknown, nullptr, AXO_E_NO_AXIS},
      {"SetPosition of no axis", kSetPosition, unknown, nullptr, AXO_E_NO_AXIS},
      {"Detach of a moving axis", kDetach, moving, nullptr, AXO_E_AXIS_NOT_IDLE},
      {"SetPosition of a moving axis", kSetPosition, moving, nullptr, AXO_E_AXIS_NOT_IDLE},
      {"Attach of an axis not detached", kAttach, nullptr, nullptr, AXO_E_AXIS_NOT_IDLE},
      {"Detach of a master", kDetach, Couple, nullptr, AXO_E_AXIS_IS_MASTER},
      {"SetPosition of a master", kSetPosition, Couple, nullptr, AXO_E_AXIS_IS_MASTER},
      {"SetPosition with ExecutionMode 1", kSetPosition, nullptr,
       [](AXO_FbSetPosition& r) { r.ExecutionMode = 1; }, AXO_E_NOT_SUPPORTED},
      {"SetPosition outside the modulo range", kSetPosition,
       [](Admin& t, GearBlock&) {
         // The modulo range is set before the flag that needs it. With an end of 360 the requested
         // position 400 lies outside and must be refused.
         QelRefRegistryEntity* e = t.bench_.Registry();
         ASSERT_EQ(AXO_WriteParameterAxisRef(e, t.H(kPosition), AXO_PARAM_ModuloEnd, 360.0), AXO_OK);
         ASSERT_EQ(AXO_WriteParameterAxisRef(e, t.H(kPosition), AXO_PARAM_Modulo, 1.0), AXO_OK);
       },
       [](AXO_FbSetPosition& r) { r.Position = 400.0; }, AXO_E_MODULO_POSITION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Start();
    GearBlock gear;
    if (c.setup) c.setup(*this, gear);
    const std::uint32_t handle = c.setup && c.code == AXO_E_NO_AXIS ? kAdminNoHandle : H(kPosition);
    // Read after the setup, so for the moving rows it is DiscreteMotion. The refused block must
    // leave even this forced state as it is.
    const std::uint32_t before = A(kPosition)->state;
    // Serves Detach and Attach, which need only the handle. The second Run with Execute still high
    // and the one with Execute low add rows, so CheckFlags can judge how the error is held and
    // then cleared.
    const auto check = [&](auto& b) {
      ASSERT_EQ(b.Make(bench_.Registry()), AXO_OK);
      b->Axis = handle;
      const RunRow row = b.Run(1);
      EXPECT_EQ(row.error, 1u);
      EXPECT_EQ(row.errorId, c.code);
      b.Run(1);
      b.Run(0);
      EXPECT_EQ(CheckFlags(b.Rows()), "");
      EXPECT_EQ(A(kPosition)->state, before) << "the axis untouched";
    };
    if (c.block == kDetach) {
      DetachBlock b;
      check(b);
    } else if (c.block == kAttach) {
      AttachBlock b;
      check(b);
    } else {
      SetPositionBlock b;
      ASSERT_EQ(b.Make(bench_.Registry()), AXO_OK);
      if (c.input) c.input(*b);
      // No cycle runs between this reading and the comparison, so the two doubles must match
      // exactly. Any difference would come from the refused block.
      const double position = A(kPosition)->actualPosition;
      b->Axis = handle;
      EXPECT_EQ(b.Run(1).errorId, c.code);
      EXPECT_EQ(b->Error, 1u);
      EXPECT_EQ(A(kPosition)->actualPosition, position) << "not shifted";
    }
    // Couple's lambda refers to gear, which is destroyed at the end of this pass. The next Start
    // fills runs_ again.
    runs_.clear();
  }
}

// ---- SetPosition ----

TEST_F(Admin, SetPositionShiftsTheAxisWithoutMovingItsDrive) {
  AxoAxis* const a = A(kPosition);
  SetPositionBlock set;
  Make(set, kPosition);
  CycleRecorder rec(bench_);
  Cycle(5, &rec);
  // The drive's target before the shift. Five units are 5000 increments, so a shift that leaked
  // through to the drive would stand out in the samples below.
  const std::int32_t raw = rec.Samples(kPosition).back().targetRaw;
  const double p0 = a->actualPosition;
  set->Relative = 1;
  set->Position = 5.0;
  EXPECT_EQ(set.Run(1).done, 1u) << "in the edge's Run";
  // The samples from before the shift are dropped. Kept, they would put a step of 5 units into the
  // record, and VerifyAxis would take it for motion.
  rec.Clear();
  Cycle(20, &rec);
  EXPECT_NEAR(a->actualPosition, p0 + 5.0, 1e-9);
  EXPECT_NEAR(a->setPosition, p0 + 5.0, 1e-9);
  EXPECT_NEAR(a->commandedPosition, p0 + 5.0, 1e-9);
  EXPECT_NEAR(a->actualPosition - a->setPosition, 0.0, 1e-9) << "no lag";
  for (const AxisSample& s : rec.Samples(kPosition)) EXPECT_EQ(s.targetRaw, raw) << "the drive stays";
  EXPECT_EQ(VerifyAxis(rec.Samples(kPosition), kLimits, kT, 0.0), "");
  set.Run(0);

  // Absolute 0: the read block shows 0 in the next cycle.
  BlockRunner<AXO_FbReadActualPosition> read(AXO_FbReadActualPositionCreate, AXO_FbReadActualPositionRelease,
                                              NoStates<AXO_FbReadActualPosition>);
  Make(read, kPosition);
  set->Relative = 0;
  set->Position = 0.0;
  EXPECT_EQ(set.Run(1).done, 1u);
  Cycle();
  read.Run(1);
  EXPECT_EQ(read->Valid, 1u);
  EXPECT_NEAR(read->Position, 0.0, 1e-9);
  set.Run(0);
  EXPECT_EQ(CheckFlags(set.Rows()), "");

  // Beyond the software limits: the warning without ShiftLimits, the limits
  // moved with it.
  QelRefRegistryEntity* e = bench_.Registry();
  ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kPosition), AXO_PARAM_SoftLimitPositive, 10.0), AXO_OK);
  ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kPosition), AXO_PARAM_SoftLimitNegative, -10.0), AXO_OK);
  ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kPosition), AXO_PARAM_POSITIONAL_LIMITS, 2.0), AXO_OK);
  (void)KernelBench::Messages();
  for (const std::uint8_t shift : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(shift));
    // First 50 without ShiftLimits: the limit stays at 10 and the warning is due. Then 70 with
    // ShiftLimits: the position changes by 20, so the positive limit goes from 10 to 30. The new
    // position is still beyond that limit, but no warning is expected this time.
    set->Position = shift != 0 ? 70.0 : 50.0;
    set->ShiftLimits = shift;
    EXPECT_EQ(set.Run(1).done, 1u);
    set.Run(0);
    std::vector<std::string> texts;
    for (const QelMessageRecord& m : KernelBench::Messages()) {
      // Only records with this code are counted, so other messages do not disturb the test. A text
      // that cannot be decoded is still counted, as "?", and then fails the comparison.
      if (m.code == 0x5FFFFFFFu) texts.push_back(DecodeText(m).value_or("?"));
    }
    if (shift == 0) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], "FbSetPosition resulted in position that is beyond axis limits.");
    } else {
      EXPECT_TRUE(texts.empty());
      double limit = 0.0;
      ASSERT_EQ(AXO_ReadParameterAxisRef(e, H(kPosition), AXO_PARAM_SoftLimitPositive, &limit), AXO_OK);
      EXPECT_NEAR(limit, 30.0, 1e-9) << "moved by 70 - 50";
    }
  }
}

// ---- SetOverride ----

TEST_F(Admin, OverrideReachesTheRunningMoveStaysAndFollowsTheAxisInput) {
  BlockRunner<AXO_FbMoveAbsolute> move(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  Make(move, kPosition);
  // Far enough for the move to outlast the test. Reaching 50 takes 0.2 s and 5 units, so 0.3 s
  // cover about 10. The next 0.3 s add less than 15 and the last 0.1 s about 2.5, well short of
  // 200.
  move->Position = A(kPosition)->actualPosition + 200.0;
  move->Velocity = 50.0;
  move->Acceleration = 500.0;
  move->Deceleration = 500.0;
  move->Jerk = 5000.0;
  runs_.push_back([&move] { move.Run(1); });
  CycleRecorder rec(bench_);
  Cycle(300, &rec);
  ASSERT_NEAR(A(kPosition)->setVelocity, 50.0, 1e-9);

  SetOverrideBlock ovr;
  Make(ovr, kPosition);
  ovr->VelFactor = 0.5;
  EXPECT_EQ(ovr.Run(1).error, 0u);
  EXPECT_EQ(ovr->Enabled, 1u);
  EXPECT_EQ(ovr->Busy, 1u);
  Cycle(1, &rec);
  // A single cycle after the Run the velocity has already left 50, so the factor acts on the move
  // in progress and not just on the next command.
  EXPECT_LT(A(kPosition)->setVelocity, 50.0 - 1e-9) << "at once";
  for (int k = 0; k < 300; ++k) {
    ovr.Run(1);
    Cycle(1, &rec);
  }
  // 50 times the factor 0.5. The 300 cycles leave time for a slowdown within the move's own
  // acceleration and jerk.
  EXPECT_NEAR(A(kPosition)->setVelocity, 25.0, 1e-6);
  // Enable low clears the block's outputs only. The factor remains in the axis's command buffer,
  // so the move goes on at 25 for the next 100 cycles.
  ovr.Run(0);
  EXPECT_EQ(ovr->Enabled + ovr->Busy + ovr->Error, 0);
  Cycle(100, &rec);
  EXPECT_NEAR(A(kPosition)->setVelocity, 25.0, 1e-6) << "the factors stay";
  EXPECT_EQ(A(kPosition)->commandBuffer->override.velocity, 0.5);
  EXPECT_EQ(VerifyAxis(rec.Samples(kPosition), kLimits, kT, kScale), "");

  // Another axis while enabled: the factors go there.
  ovr->VelFactor = 0.8;
  ovr->AccFactor = 0.6;
  ovr.Run(1);
  // Axis changes while Enable stays high, so there is no new edge to rely on. The next Run must
  // notice the other handle and write the factors there.
  ovr->Axis = H(kVelocity);
  ovr.Run(1);
  EXPECT_EQ(ovr->Enabled, 1u) << ovr->ErrorID;
  EXPECT_EQ(A(kVelocity)->commandBuffer->override.velocity, 0.8);
  EXPECT_EQ(A(kVelocity)->commandBuffer->override.acceleration, 0.6);
  ovr.Run(0);
  // The entry refers to move, a local of this test, and so goes before it.
  runs_.clear();
}

TEST_F(Admin, OverrideRefusals) {
  struct Case {
    const char* text;
    double vel, acc, jerk;
    std::function<void(Admin&, AXO_FbSetOverride&)> setup;
    AXO_Result code;
  };
  // A VelFactor of 0 gets AXO_E_NOT_SUPPORTED, while a 0 in either of the other factors is an
  // invalid value. 1.01 and -0.1 lie just outside the range on either side.
  const std::vector<Case> cases = {
      {"VelFactor 0", 0.0, 1.0, 1.0, nullptr, AXO_E_NOT_SUPPORTED},
      {"AccFactor 0", 1.0, 0.0, 1.0, nullptr, AXO_E_INVALID_VALUE},
      {"JerkFactor 0", 1.0, 1.0, 0.0, nullptr, AXO_E_INVALID_VALUE},
      {"VelFactor above 1", 1.5, 1.0, 1.0, nullptr, AXO_E_INVALID_VALUE},
      {"VelFactor below 0", -0.1, 1.0, 1.0, nullptr, AXO_E_INVALID_VALUE},
      {"AccFactor above 1", 1.0, 1.01, 1.0, nullptr, AXO_E_INVALID_VALUE},
      {"no axis", 0.5, 1.0, 1.0, [](Admin&, AXO_FbSetOverride& r) { r.Axis = kAdminNoHandle; }, AXO_E_NO_AXIS},
      {"an axis in SynchronizedMotion", 0.5, 1.0, 1.0,
       [](Admin& t, AXO_FbSetOverride&) { t.SetState(kSpare, AXO_AXIS_STATE_SYNCHRONIZED_MOTION); },
       AXO_E_SLAVE_OVERRIDDEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetOverrideBlock ovr;
    Make(ovr, kSpare);
    ovr->VelFactor = c.vel;
    ovr->AccFactor = c.acc;
    ovr->JerkFactor = c.jerk;
    if (c.setup) c.setup(*this, *ovr);
    // Enable stays high for a second Run: the refusal must be reported again, with neither Enabled
    // nor Busy showing in between.
    for (int k = 0; k < 2; ++k) {
      const RunRow row = ovr.Run(1);
      EXPECT_EQ(row.error, 1u);
      EXPECT_EQ(row.errorId, c.code);
      EXPECT_EQ(ovr->Enabled + row.busy, 0);
    }
    // Read from the spare axis itself, also in the row whose block names no axis. A refused block
    // must not have written even its valid factors.
    const AxoOverride& f = A(kSpare)->commandBuffer->override;
    EXPECT_TRUE(f.velocity == 1.0 && f.acceleration == 1.0 && f.jerk == 1.0) << "unchanged";
    ovr.Run(0);
    EXPECT_EQ(ovr->Error + ovr->ErrorID, 0u);
    // The rows share one bench, so the state forced by the last row is undone here for whichever
    // row follows.
    SetState(kSpare, AXO_AXIS_STATE_STAND_STILL);
  }
}

// The held axis released from the blocks' thread: the next Run sees it gone
// (ASan would see a read of its memory).
TEST_F(Admin, OverrideOfAReleasedAxisGives1205) {
  SetOverrideBlock ovr;
  Make(ovr, kSpare);
  ovr->VelFactor = 0.5;
  ovr.Run(1);
  ASSERT_EQ(ovr->Enabled, 1u);
  runs_.pop_back();  // the spare axis's Power block goes first
  powers_.back().reset();
  // The block has just used this axis and its Axis input still carries the old handle. The cycle
  // below then runs without the axis, before the block is run again.
  ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), H(kSpare)), AXO_OK);
  bench_.Forget(kSpare);
  Cycle();
  const RunRow row = ovr.Run(1);
  EXPECT_EQ(row.error, 1u);
  EXPECT_EQ(row.errorId, AXO_E_NO_AXIS);
  EXPECT_EQ(ovr->Enabled, 0u);
}

// ---- TouchProbe ----

class Probe : public Admin {
 public:
  // The latch reports count after confirmAfter armed exchanges.
  void Latch(std::int32_t count, std::uint32_t confirmAfter = 2, bool fail = false) {
    // The script can be replaced while a block is busy, and the window test uses this to change
    // the latch under a running probe.
    Script(kPosition, kLatchItem, count, confirmAfter, fail);
  }
  void Arm(TouchProbeBlock& p, std::uint8_t windowOnly = 0, double first = 0.0, double last = 0.0,
           std::uint32_t axis = kPosition) {
    // Fills the inputs only; the probe is armed by the first Run(1). TriggerInput is the value
    // that should later appear in the drive's probe control output.
    Make(p, axis);
    p->TriggerInput = 0x11;
    p->WindowOnly = windowOnly;
    p->FirstPosition = first;
    p->LastPosition = last;
  }
  // The probe items of the axis are free.
  bool Free(std::uint32_t axis = kPosition) {
    const AxoAxis* a = A(axis);
    // Both directions count: the control output and the latch input each have a request, and a
    // block that gives the probe back must withdraw both.
    return a->driveOutput.touchProbeControl.request == 0 && a->driveInput.touchProbeLatch.request == 0;
  }
  // A latch at `distance` increments from the actual raw position, as the
  // axis converts it.
  double Expected(std::int32_t distance) {
    // Valid only while the axis stands, since it builds on the present actual position. The result
    // is not wrapped, so the modulo rows wrap it themselves.
    const AxoAxis* a = A(kPosition);
    return a->actualPosition + distance / kScale;
  }
};

TEST_F(Probe, RecordsTheLatchAsTheAxisConvertsItsActualPosition) {
  // Near 2^30 a 32-bit float rounds to multiples of 128 increments.
  constexpr std::int32_t kNear = (1 << 30) - 50000;
  // The latch comes at kNear + 50007, which is 2^30 + 7. A 32-bit float would round that to 2^30
  // and lose 7 increments, or 0.007 units, far more than the tolerance of 1e-9.
  Start(kNear);
  SetPositionBlock shift;
  Make(shift, kPosition);
  for (const bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "after SetPosition" : "near 2^30");
    if (shifted) {
      shift->Relative = 1;
      shift->Position = 123.456;
      ASSERT_EQ(shift.Run(1).done, 1u);
      shift.Run(0);
      Cycle();
    }
    const std::int32_t raw = A(kPosition)->driveInput.actualPositionRaw.value;
    // SetPosition shifts the axis and not the drive, so the raw position is the same in both
    // passes. The second pass therefore differs only in the shift of 123.456 that the recorded
    // position has to include.
    ASSERT_EQ(raw, kNear);
    Latch(raw + 50007);
    TouchProbeBlock p;
    Arm(p);
    RunToEnd(p, 20);
    ASSERT_EQ(p->Done, 1u) << p->ErrorID;
    EXPECT_NEAR(p->RecordedPosition, Expected(50007), 1e-9);
    // The control value is still in the output after the probe was given back; only the requests
    // are withdrawn.
    EXPECT_EQ(A(kPosition)->driveOutput.touchProbeControl.value, 0x11);
    EXPECT_TRUE(Free()) << "given back";
    p.Run(0);
    EXPECT_EQ(CheckFlags(p.Rows()), "");
  }
}

// First a latch outside the window keeps the block re-arming, then the script changes to one
// inside and the same busy block must end with that position.
TEST_F(Probe, WindowsReArmUntilAPositionInside) {
  struct Case {
    const char* text;
    bool modulo;
    double first, last;  // relative to the axis's position (modulo: absolute)
    std::int32_t outside, inside;  // latches, in increments from the actual raw position
  };
  // The modulo rows start at position 0 with a range of 360 and the window from 350 over 0 to 10.
  // In the second row 20000 increments give 20, outside, and 5000 give 5, inside. In the third,
  // -15000 give -15, which wraps to 345 and is outside, while -5000 wrap to 355 and are inside.
  const std::vector<Case> cases = {
      {"a plain window", false, 1.0, 2.0, 5000, 1500},
      {"a wrapped window on a modulo axis", true, 350.0, 10.0, 20000, 5000},
      {"a wrapped window, the latch below its end", true, 350.0, 10.0, 345000 - 360000, -5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Start();
    if (c.modulo) {
      QelRefRegistryEntity* e = bench_.Registry();
      ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kPosition), AXO_PARAM_ModuloEnd, 360.0), AXO_OK);
      ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kPosition), AXO_PARAM_Modulo, 1.0), AXO_OK);
    }
    const double base = c.modulo ? 0.0 : A(kPosition)->actualPosition;
    const std::int32_t raw = A(kPosition)->driveInput.actualPositionRaw.value;
    Latch(raw + c.outside);
    TouchProbeBlock p;
    Arm(p, 1, base + c.first, base + c.last);
    // The latch is confirmed after two exchanges, so 30 Runs see it several times over. A result
    // of 30 could also mean an end in the last Run, hence the check of Busy that follows.
    EXPECT_EQ(RunToEnd(p, 30), 30u) << "outside: re-armed, still busy";
    EXPECT_EQ(p->Busy, 1u);
    EXPECT_EQ(A(kPosition)->driveInput.touchProbeLatch.request2, 1u) << "the window-only flag";
    Latch(raw + c.inside);
    RunToEnd(p, 20);
    ASSERT_EQ(p->Done, 1u) << p->ErrorID;
    double expected = Expected(c.inside);
    // Expected() gives -5 in the third row, but the axis counts from 0 to 360, so the value is
    // wrapped to 355 before it is compared.
    if (c.modulo) AxoRecalculatePositionAccordingBelt(A(kPosition), &expected);
    EXPECT_NEAR(p->RecordedPosition, expected, 1e-9);
    p.Run(0);
    EXPECT_EQ(CheckFlags(p.Rows()), "");
  }
}

TEST_F(Probe, TheProbeIsGivenBackOnRestartAndRelease) {
  Latch(0, 1000000);  // never latches
  TouchProbeBlock first;
  Arm(first);
  RunToEnd(first, 10);
  // Ten Runs without a latch: there is no timeout within them, and the block holds the probe that
  // the second block will ask for.
  EXPECT_EQ(first->Busy, 1u) << "no latch: busy";
  // Execute low before a latch, then a new edge: it arms again.
  first.Run(0);
  Cycle();
  EXPECT_EQ(first.Run(1).busy, 1u);
  EXPECT_EQ(first->ErrorID, AXO_OK);
  // A second block meets the armed probe.
  TouchProbeBlock second;
  Arm(second);
  EXPECT_EQ(second.Run(1).errorId, AXO_E_PROBE_BUSY);
  // The refused block needs Execute low once, so that its next Run(1) is a new edge and asks for
  // the probe again.
  second.Run(0);
  // Released busy: the probe is free for the second.
  first.Destroy();
  EXPECT_TRUE(Free());
  EXPECT_EQ(second.Run(1).busy, 1u);
  EXPECT_EQ(second->ErrorID, AXO_OK);
}

TEST_F(Probe, Refusals) {
  struct Case {
    const char* text;
    std::uint8_t windowOnly;
    double first, last;
    std::function<void(Probe&)> drive;
    AXO_Result code;
  };
  // Equal bounds make an empty window, even with a latch ready. From 5 to 1 is refused on this
  // linear axis, although a modulo axis takes such an order as a wrapped window.
  const std::vector<Case> cases = {
      {"an empty window", 1, 5.0, 5.0, [](Probe& t) { t.Latch(1000); }, AXO_E_PROBE_WINDOW_EMPTY},
      {"a reversed window on a linear axis", 1, 5.0, 1.0, nullptr, AXO_E_PROBE_WINDOW_ORDER},
      {"the latch transfer failed", 0, 0.0, 0.0, [](Probe& t) { t.Latch(1000, 1, true); }, AXO_E_PROBE_LATCH},
      {"the control transfer failed", 0, 0.0, 0.0,
       [](Probe& t) {
         // The latch is put out of reach, so only the failing control transfer can end the block.
         t.Latch(1000, 1000000);
         QelDriveSimItemScript s{};
         s.fail = 1;
         ASSERT_EQ(QelDriveSimScriptOutput(t.D(kPosition), kProbeControlItem, &s), QEL_DRIVE_SIM_OK);
       },
       AXO_E_PROBE_CONTROL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Start();
    if (c.drive) c.drive(*this);
    TouchProbeBlock p;
    Arm(p, c.windowOnly, c.first, c.last);
    RunToEnd(p, 20);
    EXPECT_EQ(p->Error, 1u);
    EXPECT_EQ(p->ErrorID, c.code);
    // A block that ends with an error must free the probe just as a finished one does, and the
    // same holds for the window rows that are refused.
    EXPECT_TRUE(Free()) << "given back";
    p.Run(0);
    EXPECT_EQ(CheckFlags(p.Rows()), "");
  }
  TouchProbeBlock p;
  Arm(p);
  // Arm has set the handle of axis 0, so it is replaced afterwards. The inputs are otherwise
  // acceptable, which leaves the handle as the thing refused.
  p->Axis = kAdminNoHandle;
  EXPECT_EQ(p.Run(1).errorId, AXO_E_NO_AXIS);
}

// ---- Parameter writes ----

TEST_F(Admin, ParameterWritesReadBack) {
  QelRefRegistryEntity* e = bench_.Registry();
  struct Case {
    const char* text;
    std::uint32_t number;
    double value;
    std::uint32_t mode;
    AXO_Result code;
  };
  const std::vector<Case> cases = {
      {"the velocity limit", AXO_PARAM_MaxVelocity, 80.0, 0, AXO_OK},
      {"the positive software limit", AXO_PARAM_SoftLimitPositive, 500.0, 0, AXO_OK},
      {"ExecutionMode 1", AXO_PARAM_MaxVelocity, 70.0, 1, AXO_E_NOT_SUPPORTED},
      {"a read-only parameter", AXO_PARAM_ActualVelocity, 1.0, 0, AXO_E_PARAMETER_READ_ONLY},
  };
  BlockRunner<AXO_FbReadParameter> read(AXO_FbReadParameterCreate, AXO_FbReadParameterRelease,
                                        NoStates<AXO_FbReadParameter>);
  Make(read, kSpare);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteParameterBlock w;
    Make(w, kSpare);
    w->ParameterNumber = c.number;
    w->Value = c.value;
    w->ExecutionMode = c.mode;
    const RunRow row = w.Run(1);
    EXPECT_EQ(row.errorId, c.code);
    EXPECT_EQ(row.done, c.code == AXO_OK ? 1u : 0u);
    w.Run(0);
    EXPECT_EQ(CheckFlags(w.Rows()), "");
    // A refused write has no new value to look for, so the row ends with its error code and flags.
    if (c.code != AXO_OK) continue;
    read->ParameterNumber = c.number;
    read.Run(1);
    const double shown = read->Value;  // packed: read by value
    // The value is stored and returned without any arithmetic expected on it, so the comparison is
    // exact.
    EXPECT_EQ(shown, c.value);
    double value = 0.0;
    ASSERT_EQ(AXO_ReadParameterAxisRef(e, H(kSpare), static_cast<AXO_ParameterId>(c.number), &value), AXO_OK);
    EXPECT_EQ(value, c.value);
  }
  WriteParameterBlock w;
  Make(w, kSpare);
  // The number and the value keep their defaults here; the unknown handle must be what is
  // reported.
  w->Axis = kAdminNoHandle;
  EXPECT_EQ(w.Run(1).errorId, AXO_E_NO_AXIS);
}

TEST_F(Admin, BoolParameterWritesTakeTheFlagNumbersOnly) {
  QelRefRegistryEntity* e = bench_.Registry();
  // Parameters of the modulo and window flags need their ranges first.
  ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kSpare), AXO_PARAM_ModuloEnd, 360.0), AXO_OK);
  ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kSpare), AXO_PARAM_PositionWindowValue, 0.01), AXO_OK);
  ASSERT_EQ(AXO_WriteParameterAxisRef(e, H(kSpare), AXO_PARAM_PositionLagValue, 1.0), AXO_OK);
  struct Case {
    std::uint32_t number;
    AXO_Result code;  // the parameter's own answer for the flag numbers
  };
  // The first eight numbers are flags and get whatever the parameter itself answers: 4, 7 and 35
  // are accepted, the others are refused for reasons of their own. The last four are no flags and
  // get AXO_E_INVALID_VALUE.
  const std::vector<Case> cases = {
      {2, AXO_E_NOT_SUPPORTED},         {3, AXO_E_NOT_SUPPORTED},
      {4, AXO_OK},                      {7, AXO_OK},
      {31, AXO_E_PARAMETER_UNSUPPORTED}, {32, AXO_E_PARAMETER_UNSUPPORTED},
      {35, AXO_OK},                     {36, AXO_E_PARAMETER_READ_ONLY},
      {1, AXO_E_INVALID_VALUE},         {5, AXO_E_INVALID_VALUE},
      {22, AXO_E_INVALID_VALUE},        {50, AXO_E_INVALID_VALUE},
  };
  BlockRunner<AXO_FbReadBoolParameter> read(AXO_FbReadBoolParameterCreate, AXO_FbReadBoolParameterRelease,
                                            NoStates<AXO_FbReadBoolParameter>);
  Make(read, kSpare);
  for (const Case& c : cases) {
    // Writing 1 and then 0 makes the second write a real change, so a write without effect cannot
    // pass both. It also leaves each accepted flag off for the rows that follow.
    for (const std::uint8_t value : {1, 0}) {
      SCOPED_TRACE(std::to_string(c.number) + " := " + std::to_string(value));
      WriteBoolBlock w;
      Make(w, kSpare);
      w->ParameterNumber = c.number;
      w->Value = value;
      EXPECT_EQ(w.Run(1).errorId, c.code);
      if (c.code != AXO_OK) continue;
      read->ParameterNumber = c.number;
      read.Run(1);
      EXPECT_EQ(read->Value, value);
      // -1 is neither flag value, so a read that leaves the variable alone fails the comparison.
      double raw = -1.0;
      ASSERT_EQ(AXO_ReadParameterAxisRef(e, H(kSpare), static_cast<AXO_ParameterId>(c.number), &raw), AXO_OK);
      EXPECT_EQ(raw, value);
    }
  }
  WriteBoolBlock w;
  Make(w, kSpare);
  // 4 is accepted in the table above, so ExecutionMode 1 is the only ground for the refusal.
  w->ParameterNumber = 4;
  w->ExecutionMode = 1;
  EXPECT_EQ(w.Run(1).errorId, AXO_E_NOT_SUPPORTED);
  WriteBoolBlock lost;
  Make(lost, kSpare);
  lost->Axis = kAdminNoHandle;
  // 1 is no flag number and would give AXO_E_INVALID_VALUE on a known axis. The expected
  // AXO_E_NO_AXIS therefore shows which check comes first.
  lost->ParameterNumber = 1;
  EXPECT_EQ(lost.Run(1).errorId, AXO_E_NO_AXIS) << "the handle before the number";
}

}  // namespace
}  // namespace Qel::Axo::Test
