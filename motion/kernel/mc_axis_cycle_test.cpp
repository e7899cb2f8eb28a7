// The axis's Begin and Commit on simulated drives: the actual state from the
// drive (exact above 2^24 increments, across counter wraps), faults, power,
// lag, Detached; the set-point checks with their exact margins, the stopping
// ramp, the conversion into drive items by mode with feed-forwards and
// saturation; failed exchanges; non-finite set-points.
#include "kernel/mc_axis_cycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "command_bench.h"
#include "kinematic_verifier.h"
#include "kernel_bench.h"
#include "test_values.h"

namespace Qel::Axo::Test {
namespace {

using kernel_test::kNaN;
using kernel_test::kInf;
// The two ends at which velocities, torques and feed-forwards saturate. Positions do not saturate
// but run over from one end to the other: a target of 2^31 increments is expected as kMin32.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
// The setting TearDown puts back, under which the messages these tests look for get through. The
// tests that want a message held back lower the first value and keep the second.
constexpr std::uint32_t kAllSeverities = 0x70000000u;
constexpr std::uint32_t kAllCategories = 0x0FFFFF00u;

// One state of motion. The same shape serves as the new set-point and as the commanded state it is
// checked against, so a table row can give both.
struct SetPoint {
  double position;
  double velocity;
  double acceleration;
};

// One axis with its own lock on a simulated drive, cycles stepped by hand.
class AxisCycle : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests use a_ and drive_
  // without checking them again.
  void SetUp() override {
    AxisBenchConfig config;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    a_ = bench_.Axis(0);
    drive_ = bench_.Drive(0);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(drive_, nullptr);
  }
  // The message setting is changed through a free function, not through bench_, and one test ends
  // with a lowered threshold. Putting it back here also covers a test that an ASSERT leaves early.
  void TearDown() override { QelMessageBufferSetup(kAllSeverities, kAllCategories); }

  // Restarts the drive at raw; while the power is off the set-point follows
  // the drive, then the axis powers up: StandStill, messages drained.
  void PowerOnAt(std::int32_t raw, std::uint32_t lagCycles = 0) {
    // raw is the count the drive starts from. With the default lagCycles of 0 a target written in
    // one cycle is read back in the next, which the exact position tests count on.
    const QelDriveSimModel model{raw, lagCycles, 0.001, 1};
    ASSERT_EQ(QelDriveSimSetModel(drive_, &model), QEL_DRIVE_SIM_OK);
    a_->driveOutput.targetPower.value = 1;
    // Two cycles, because what one Commit writes reaches the axis in the next Begin at the
    // earliest: the first sends the power request, the second can see the power reported on.
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(a_->state, AXO_AXIS_STATE_STAND_STILL);
    KernelBench::Messages();
  }
  void Faults(const QelDriveSimFaults& f) { ASSERT_EQ(QelDriveSimSetFaults(drive_, &f), QEL_DRIVE_SIM_OK); }
  // Base for the other fault records. A record of zeros reports the power stage as off, so a test
  // that wants a single fault has to start from this one or it would test a power loss as well.
  static QelDriveSimFaults Powered() {
    QelDriveSimFaults f{};
    f.actualPower = 1;
    return f;
  }
  // Writes the set-point fields as a command buffer would; nothing is checked until Commit. Before
  // bench_.Step this is enough, since Begin copies the set-point into the commanded state. Before
  // a direct AxoAxisCommit the commanded state has to be given with Commanded as well.
  void Set(const SetPoint& s) {
    a_->setPosition = s.position;
    a_->setVelocity = s.velocity;
    a_->setAcceleration = s.acceleration;
  }
  // Sets the state from which Commit measures the step and from which it brakes in ErrorStop.
  // Useful only before a direct AxoAxisCommit: in a full step Begin overwrites it with the
  // set-point.
  void Commanded(const SetPoint& s) {
    a_->commandedPosition = s.position;
    a_->commandedVelocity = s.velocity;
    a_->commandedAcceleration = s.acceleration;
  }
  // The record the drive took last.
  const AxoDriveOutputRecord& Written() {
    // The newest record has the index count - 1, so at least one write must have happened; the
    // cycles in PowerOnAt see to that.
    const AxoDriveOutputRecord* r = QelDriveSimWrittenRecord(drive_, QelDriveSimWriteCount(drive_) - 1);
    EXPECT_NE(r, nullptr);
    // ASSERT cannot be used in a function that returns a value, so after the failed EXPECT the
    // axis's own record stands in and the reference stays valid.
    return r != nullptr ? *r : a_->driveOutput;
  }

  AxisBench bench_;
  // Both pointers are taken from bench_ in SetUp and hold for the one test, as the framework
  // builds a new fixture for each.
  AxoAxis* a_ = nullptr;
  QelDriveSimDrive* drive_ = nullptr;
};

// Compares whole items byte by byte, flags and status included, so a changed request fails as
// surely as a changed value. It suits items that were copied as part of a whole record, where the
// unused bytes are equal too.
bool SameItem(const AxoDriveItem& x, const AxoDriveItem& y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---- Begin ----

TEST_F(AxisCycle, BeginRequestsTheEveryCycleItemsAndKeepsValuesWhenTheReadFails) {
  EXPECT_EQ(AxoAxisBegin(nullptr), AXO_E_NULL_ARGUMENT);
  PowerOnAt(5000);
  for (std::uint32_t i = 0; i < AXO_DRIVE_INPUT_ITEMS; ++i) {
    // The requests left by PowerOnAt are cleared so that the flags found after Begin can come only
    // from this one call.
    AxoDriveInputItem(a_->driveInput, i).request = AxoDriveInputItem(a_->driveInput, i).request2 = 0;
  }
  a_->driveOutput.targetPower.request = a_->driveOutput.targetPower.request2 = 0;
  a_->cycleStarted = 0;
  const std::uint32_t held = a_->positionHistory->count;

  EXPECT_EQ(AxoAxisBegin(a_), AXO_OK);
  // Indexed by the item's place in the input record. Items 1, 7, 8 and 13 are not asked for by
  // Begin and must keep the 0 written above; the other ten must have both flags set. Items 9 and
  // 10 are the raw position and velocity, the same indices the forcedStatus entries use further
  // down.
  const bool everyCycle[AXO_DRIVE_INPUT_ITEMS] = {1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0};
  for (std::uint32_t i = 0; i < AXO_DRIVE_INPUT_ITEMS; ++i) {
    const AxoDriveItem& item = AxoDriveInputItem(a_->driveInput, i);
    EXPECT_EQ(item.request, everyCycle[i] ? 1 : 0) << "input item " << i;
    EXPECT_EQ(item.request2, everyCycle[i] ? 1 : 0) << "input item " << i;
  }
  // The power request is an output item, yet Begin is what renews it, so it is already set when
  // Commit writes the record.
  EXPECT_EQ(a_->driveOutput.targetPower.request, 1);
  EXPECT_EQ(a_->driveOutput.targetPower.request2, 1);
  EXPECT_EQ(a_->cycleStarted, 1);
  EXPECT_EQ(a_->positionHistory->count, held + 1);
  EXPECT_EQ(a_->positionHistory->At(a_->positionHistory->count - 1), a_->actualPosition);

  // The drive moves, but the read fails: the actual values stay.
  a_->actualAcceleration = 3.25;
  const double position = a_->actualPosition;
  const double velocity = a_->actualVelocity;
  QelDriveSimFaults f = Powered();
  // Some result other than 0. The drive's own number does not come through: Begin answers with its
  // own read error.
  f.readResult = 9;
  Faults(f);
  const QelDriveSimModel moved{9000, 0, 0.001, 1};
  ASSERT_EQ(QelDriveSimSetModel(drive_, &moved), QEL_DRIVE_SIM_OK);
  EXPECT_EQ(AxoAxisBegin(a_), AXO_E_DRIVE_READ);
  EXPECT_EQ(a_->actualPosition, position);
  EXPECT_EQ(a_->actualVelocity, velocity);
  EXPECT_EQ(a_->actualAcceleration, 3.25);
  // The input record keeps its contents too: it still holds 5000 although the drive now stands at
  // 9000.
  EXPECT_EQ(a_->driveInput.actualPositionRaw.value, 5000);
}

TEST_F(AxisCycle, BeginDerivesTheActualStateFromWhatTheDriveReports) {
  // Which of the two values is taken from the drive and which is worked out from the other. With
  // neither there is nothing to derive from, and the axis must stop.
  enum Expect { kFromItems, kVelocityByDifference, kPositionIntegrated, kNeither };
  struct Case {
    const char* text;
    std::uint8_t positionStatus;  // 0: valid
    std::uint8_t velocityStatus;
    Expect expect;
  };
  const Case cases[] = {
      {"position and velocity valid", 0, 0, kFromItems},
      {"velocity invalid: by difference", 0, AXO_DRIVE_ITEM_FAILED, kVelocityByDifference},
      {"position invalid: integrated", AXO_DRIVE_ITEM_FAILED, 0, kPositionIntegrated},
      {"neither valid", AXO_DRIVE_ITEM_FAILED, AXO_DRIVE_ITEM_FAILED, kNeither},
  };
  const double T = a_->cycleTimeS;
  for (const Case& c : cases) {
    // Each row begins from Disabled, since the row before may have ended in ErrorStop. The mode
    // goes back to position for the power-up because the previous row left the axis in velocity
    // mode.
    AxoAxisSetDisabled(a_);
    Faults(Powered());
    a_->defaultApplicationMode = AXO_APPLICATION_MODE_POSITION;
    PowerOnAt(1000);
    // Both offsets are set after the power-up and differ from each other, so leaving out either
    // shows in the expected position. They are in axis units, not in increments: a count of 1012
    // gives 1.012 + 2.5 + 0.25 = 3.762.
    a_->positionOffset = 2.5;
    a_->wrapOffset = 0.25;
    // Velocity mode: 3 units/s are 3 increments per cycle on the drive.
    a_->defaultApplicationMode = AXO_APPLICATION_MODE_VELOCITY;
    a_->setVelocity = 3.0;
    ASSERT_EQ(bench_.Step(4), 0u) << c.text;
    QelDriveSimFaults f = Powered();
    // The status is forced only after four good cycles. The row's single step therefore starts
    // from a steady 3 units per second, and p0 and v0 are values from a good read.
    f.forcedStatus[9] = c.positionStatus;
    f.forcedStatus[10] = c.velocityStatus;
    Faults(f);
    const double p0 = a_->actualPosition;
    const double v0 = a_->actualVelocity;
    ASSERT_EQ(bench_.Step(1), 0u) << c.text;

    const AxoDriveInputRecord& in = a_->driveInput;
    // Built with the scaling first and the two offsets after it, because the comparisons below ask
    // for the identical double and another order of the additions could round differently.
    const double position = static_cast<double>(in.actualPositionRaw.value) / 1000.0 + 2.5 + 0.25;
    const double velocity = static_cast<double>(in.actualVelocityRaw.value) / 1000.0;
    EXPECT_EQ(a_->previousActualPosition, p0) << c.text;
    EXPECT_EQ(a_->previousActualVelocity, v0) << c.text;
    switch (c.expect) {
      case kFromItems:
        EXPECT_EQ(a_->actualPosition, position) << c.text;
        EXPECT_EQ(a_->actualVelocity, 3.0) << c.text;
        break;
      case kVelocityByDifference:
        EXPECT_EQ(a_->actualPosition, position) << c.text;
        // Here the velocity comes from positions one cycle apart, (position - p0) / T, for example
        // 0.003 / 0.001. The subtraction leaves a rounding error that the division enlarges, hence
        // the exact check against the formula and only a near one against 3.0.
        EXPECT_EQ(a_->actualVelocity, (position - p0) / T) << c.text;
        EXPECT_NEAR(a_->actualVelocity, 3.0, 1e-6) << c.text;
        break;
      case kPositionIntegrated:
        EXPECT_EQ(a_->actualVelocity, velocity) << c.text;
        // The position advances from the last known one by the velocity just read. The raw
        // position in the record is ignored although the drive did fill in a number, since its
        // status says that it was not transferred.
        EXPECT_EQ(a_->actualPosition, p0 + velocity * T) << c.text;
        break;
      case kNeither:
        EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
        EXPECT_EQ(a_->errorId, AXO_E_NO_ACTUAL_VALUES) << c.text;
        // The old values are held, not zeroed, so the axis in ErrorStop still has its last known
        // position.
        EXPECT_EQ(a_->actualPosition, p0) << c.text;
        EXPECT_EQ(a_->actualVelocity, v0) << c.text;
        break;
    }
    // Holds in all four rows: the acceleration is not read from the drive here but taken from the
    // velocity change over one cycle. With neither value valid the velocity stays at v0 and the
    // result is 0.
    EXPECT_EQ(a_->actualAcceleration, (a_->actualVelocity - v0) / T) << c.text;
    if (c.expect != kNeither) {
      EXPECT_EQ(a_->state, AXO_AXIS_STATE_STAND_STILL) << c.text;
    }
  }
}

// Counts beyond 2^24 do not fit a 32-bit float: through one, positions would
// step by up to 128 increments and velocities lose their last digits.
TEST_F(AxisCycle, DriveValuesBeyond2To24ReachTheAxisExactly) {
  a_->positionScale = 1024;
  a_->velocityScale = 1024;
  // The 24 single increments run from just below 2^30 to 16 above it. Beyond 2^30 neighbouring
  // 32-bit floats are 128 apart, so a detour through one would show as a position that stands
  // still. The scale of 1024 keeps the division exact.
  const std::int32_t start = (1 << 30) - 8;
  PowerOnAt(start);
  for (std::int32_t k = 1; k <= 24; ++k) {
    a_->setPosition = static_cast<double>(start + k) / 1024;
    ASSERT_EQ(bench_.Step(1), 0u);
    // Read in this cycle: the count written in the one before.
    ASSERT_EQ(a_->driveInput.actualPositionRaw.value, start + k - 1) << k;
    EXPECT_EQ(a_->actualPosition, static_cast<double>(start + k - 1) / 1024) << k;
  }
  EXPECT_EQ(a_->state, AXO_AXIS_STATE_STAND_STILL);

  a_->defaultApplicationMode = AXO_APPLICATION_MODE_VELOCITY;
  // 2^24 + 1 is the first whole number a 32-bit float cannot hold; it would come back as 2^24.
  a_->setVelocity = static_cast<double>((1 << 24) + 1) / 1024;
  // Two cycles: the first writes the velocity target, the second reads it back.
  ASSERT_EQ(bench_.Step(2), 0u);
  ASSERT_EQ(a_->driveInput.actualVelocityRaw.value, (1 << 24) + 1);
  EXPECT_EQ(a_->actualVelocity, static_cast<double>((1 << 24) + 1) / 1024);
}

// The counter repeats every 2^32 increments: a wrap adds exactly one period,
// and the raw target is the drive's own count.
TEST_F(AxisCycle, CounterWrapKeepsThePositionLinearAndTheTargetOnTheCount) {
  a_->positionScale = 1024;
  a_->velocityScale = 1024;
  // 500 increments below the wrap. At 7 per cycle the count passes 2^31 in the 72nd cycle (504
  // increments), so both directions cross the wrap well inside their 160 cycles.
  const std::int64_t start = (std::int64_t{1} << 31) - 500;
  PowerOnAt(static_cast<std::int32_t>(start));
  // Folds the linear count into the 32-bit counter by dropping whole periods: 2^31 + 4 becomes
  // -2147483644. Going through the unsigned type is what takes the count modulo 2^32.
  auto count = [](std::int64_t n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(n)); };
  std::int64_t n = start;
  bool wrapped = false;
  for (const std::int64_t step : {7, -7}) {
    for (int k = 0; k < 160; ++k) {
      n += step;
      a_->setPosition = static_cast<double>(n) / 1024;
      // Keeps the velocity in step with the position: 7 increments are 7 / 1024 units, divided by
      // the cycle time to give units per second.
      a_->setVelocity = static_cast<double>(step) / 1024 / a_->cycleTimeS;
      ASSERT_EQ(bench_.Step(1), 0u);
      ASSERT_EQ(a_->driveInput.actualPositionRaw.value, count(n - step)) << n;
      // n - step is the count of the cycle before, also in the first cycle after the turn. The
      // position has to follow the 64-bit count, so a missed or doubled wrap shows as an error of
      // 2^32 / 1024 = 4194304 units.
      EXPECT_EQ(a_->actualPosition, static_cast<double>(n - step) / 1024) << n;
      EXPECT_EQ(Written().targetPositionRaw.value, count(n)) << n;
      wrapped = wrapped || a_->wrapOffset != 0.0;
    }
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(n, start);
  // Exactly 0, not merely near it: one period is a whole number of units at this scale, so adding
  // and then removing it leaves no remainder.
  EXPECT_EQ(a_->wrapOffset, 0.0) << "back below the wrap";
}

TEST_F(AxisCycle, PowerLossPutsTheSetPointAtTheActualPositionAndDisablesTheAxis) {
  struct Case {
    const char* text;
    std::uint32_t state;
    double setVelocity;
    std::uint32_t threshold;
    bool message;
    std::uint32_t after;
  };
  // The message needs a moving state and a set-point velocity together, and a threshold that lets
  // it through; rows three and four each lack one of the first two. The change to Disabled depends
  // on none of this. ErrorStop alone is kept, so a power loss cannot serve as a way round the
  // reset.
  const Case cases[] = {
      {"moving", AXO_AXIS_STATE_DISCRETE_MOTION, 5.0, kAllSeverities, true, AXO_AXIS_STATE_DISABLED},
      {"moving, message filtered", AXO_AXIS_STATE_DISCRETE_MOTION, 5.0, 0x30000000u, false,
       AXO_AXIS_STATE_DISABLED},
      {"moving state at rest", AXO_AXIS_STATE_CONTINUOUS_MOTION, 0.0, kAllSeverities, false,
       AXO_AXIS_STATE_DISABLED},
      {"standing with a moving set-point", AXO_AXIS_STATE_STAND_STILL, 5.0, kAllSeverities, false,
       AXO_AXIS_STATE_DISABLED},
      {"ErrorStop is kept", AXO_AXIS_STATE_ERROR_STOP, 5.0, kAllSeverities, false, AXO_AXIS_STATE_ERROR_STOP},
  };
  for (const Case& c : cases) {
    AxoAxisSetDisabled(a_);
    Faults(Powered());
    PowerOnAt(1000);
    // ErrorStop is entered through its own function so that it carries an error number. This row
    // is last, and the check after the loop relies on it to show that the number outlives the
    // power loss.
    if (c.state == AXO_AXIS_STATE_ERROR_STOP) {
      AxoAxisSetErrorStop(a_, AXO_E_POSITION_LAG);
    } else {
      AxoAxisSetState(a_, c.state);
    }
    a_->setVelocity = c.setVelocity;
    a_->setAcceleration = 0.0;
    // The drive reports its power off while the axis still requests it: a loss from outside, not a
    // commanded power-off.
    Faults(QelDriveSimFaults{});
    QelMessageBufferSetup(c.threshold, kAllCategories);
    // Drained after the threshold has changed and right before the step, so what is counted below
    // comes from that one cycle.
    KernelBench::Messages();
    ASSERT_EQ(bench_.Step(1), 0u) << c.text;
    QelMessageBufferSetup(kAllSeverities, kAllCategories);

    EXPECT_EQ(a_->state, c.after) << c.text;
    // With the set-point moved onto the actual position, a later power-up starts with no distance
    // to make up. The velocity and acceleration have to go to 0 with it, or the axis would seem to
    // move while it has no power.
    EXPECT_EQ(a_->setPosition, a_->actualPosition) << c.text;
    EXPECT_EQ(a_->setVelocity, 0.0) << c.text;
    EXPECT_EQ(a_->setAcceleration, 0.0) << c.text;
    EXPECT_EQ(a_->actualVelocity, 0.0) << c.text;
    EXPECT_EQ(a_->actualAcceleration, 0.0) << c.text;
    const std::vector<QelMessageRecord> m = WithCode(0x40000159u);
    ASSERT_EQ(m.size(), c.message ? 1u : 0u) << c.text;
    if (c.message) {
      EXPECT_EQ(DecodeText(m[0]), "Disabling power while moving detected!");
      EXPECT_EQ(SourceName(m[0]), "Axis0");
    }
  }
  EXPECT_EQ(a_->errorId, AXO_E_POSITION_LAG);
}

TEST_F(AxisCycle, DriveFaultAndErrorStopTheAxis) {
  struct Case {
    const char* text;
    std::int32_t fault;
    std::int32_t error;
    std::uint8_t faultStatus;  // 0: valid
    AXO_Result expected;       // 0: the axis stands on
  };
  // Any value other than 0 counts, negative ones too, as the error of -3 shows. The fault is
  // looked at before the error, so with both present its number is the one kept. The last row has
  // a fault value whose item status is failed, and such a value must not stop the axis.
  const Case cases[] = {
      {"fault", 1, 0, 0, AXO_E_DRIVE_FAULT},
      {"error", 0, -3, 0, AXO_E_DRIVE_ERROR},
      {"both: the fault is first", 7, 7, 0, AXO_E_DRIVE_FAULT},
      {"a fault not transferred counts not", 1, 0, AXO_DRIVE_ITEM_FAILED, AXO_OK},
  };
  for (const Case& c : cases) {
    AxoAxisSetDisabled(a_);
    Faults(Powered());
    PowerOnAt(1000);
    QelDriveSimFaults f = Powered();
    f.faultState = c.fault;
    f.errorState = c.error;
    // Input item 0 is the fault state. The other items keep a good status, so the last row differs
    // from the first in this alone.
    f.forcedStatus[0] = c.faultStatus;
    Faults(f);
    ASSERT_EQ(bench_.Step(1), 0u) << c.text;
    if (c.expected == AXO_OK) {
      EXPECT_EQ(a_->state, AXO_AXIS_STATE_STAND_STILL) << c.text;
    } else {
      EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
      EXPECT_EQ(a_->errorId, c.expected) << c.text;
    }
  }
}

TEST_F(AxisCycle, LagBeyondItsLimitForTheTimeoutStopsAMovingAxis) {
  a_->lagMonitoring = 1;
  a_->lagLimit = 0.5;
  a_->lagTimeoutCycles = 3;
  // The rows move the set-point by 1 unit within a cycle of 1 ms, 1000 units per second. Such a
  // jump is what the dynamics check is there to catch, so it is off and the lag alone can stop the
  // axis.
  a_->dynamicsCheckOff = 1;
  // The drive answers 15 cycles late, so it stays where it was.
  PowerOnAt(1000, QEL_DRIVE_SIM_MAX_LAG);
  const double p0 = a_->actualPosition;
  // Begin compares the actual position with the set-point sent a cycle earlier.
  struct Case {
    const char* text;
    double offset;  // of the set-point before the cycle
    bool moving;
    std::uint32_t counter;
    bool stopped;
  };
  // The counter lags one row behind the offsets. The row that sets the set-point back still counts
  // to 2, because Begin sees the offset of 1 from the row before. The next row sees the 0 and
  // restarts the count, although its own offset is 1 again. Three more cycles away then give 1, 2
  // and 3, and 3 reaches lagTimeoutCycles. The whole table is shorter than the drive's delay, so
  // the actual position stays at p0 throughout.
  const Case cases[] = {
      {"standing", 1, false, 0, false},
      {"standing 1 away: not watched", 1, false, 0, false},
      {"moving, 1 away", 1, true, 1, false},
      {"set back, the one sent before still away", 0, true, 2, false},
      {"back within: restarts", 1, true, 0, false},
      {"1 cycle away", 1, true, 1, false},
      {"2 cycles away again", 1, true, 2, false},
      {"the timeout", 1, true, 3, true},
  };
  for (const Case& c : cases) {
    // The last row leaves the state alone: the axis is already moving from the row before, and the
    // stop must come from the counter.
    if (!c.stopped) AxoAxisSetState(a_, c.moving ? AXO_AXIS_STATE_DISCRETE_MOTION : AXO_AXIS_STATE_STAND_STILL);
    a_->setPosition = p0 + c.offset;
    ASSERT_EQ(bench_.Step(1), 0u) << c.text;
    EXPECT_EQ(a_->actualPosition, p0) << c.text;
    EXPECT_EQ(a_->lagCounter, c.counter) << c.text;
    const std::uint32_t state = c.moving ? AXO_AXIS_STATE_DISCRETE_MOTION : AXO_AXIS_STATE_STAND_STILL;
    EXPECT_EQ(a_->state, c.stopped ? AXO_AXIS_STATE_ERROR_STOP : state) << c.text;
  }
  EXPECT_EQ(a_->errorId, AXO_E_POSITION_LAG);
  const std::vector<QelMessageRecord> m = WithCode(0x30000149u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(DecodeCode(m[0]), AXO_E_POSITION_LAG);
}

TEST_F(AxisCycle, DetachedAxisIsReadButNeitherWatchedNorWritten) {
  PowerOnAt(1000);
  AxoAxisSetDetached(a_);
  // A limit this small would be exceeded at once by a watched axis, as the drive moves 4 units
  // away below.
  a_->lagMonitoring = 1;
  a_->lagLimit = 0.001;
  // The set-point and the commanded position differ on purpose. Begin normally copies one into the
  // other, so a commanded position that is still 7 shows that a detached axis skips this step.
  a_->setPosition = 9;
  a_->commandedPosition = 7;
  const std::uint32_t previous = a_->previousState;
  const std::uint64_t writes = QelDriveSimWriteCount(drive_);
  QelDriveSimFaults f = Powered();
  f.faultState = 1;
  f.errorState = 1;
  f.powerInhibit = 1;
  Faults(f);
  const QelDriveSimModel moved{5000, 0, 0.001, 1};
  ASSERT_EQ(QelDriveSimSetModel(drive_, &moved), QEL_DRIVE_SIM_OK);
  ASSERT_EQ(bench_.Step(3), 0u);
  // The count of 5000 at 1000 increments per unit. Reading goes on while detached, so the actual
  // position is current when the axis is attached again.
  EXPECT_EQ(a_->actualPosition, 5.0) << "read";
  EXPECT_EQ(a_->state, AXO_AXIS_STATE_DETACHED);
  EXPECT_EQ(a_->previousState, previous);
  EXPECT_EQ(a_->commandedPosition, 7.0);
  EXPECT_EQ(a_->lagCounter, 0u);
  EXPECT_EQ(QelDriveSimWriteCount(drive_), writes) << "not written";
  // The cycles in the state are counted although nothing is written to the drive.
  EXPECT_EQ(a_->stateCycles, 3u);

  f.readResult = 4;
  Faults(f);
  // One more failed read than the limit of three, so an axis that was watched would have stopped
  // by now.
  ASSERT_EQ(bench_.Step(4), 0u);
  EXPECT_EQ(a_->state, AXO_AXIS_STATE_DETACHED) << "failed reads are not watched either";
  EXPECT_TRUE(WithCode(AXO_MSG_DRIVE_EXCHANGE_FAILED).empty());
}

// ---- Failed exchanges ----

TEST_F(AxisCycle, FailedExchangesStopTheAxisAfterThreeInARow) {
  struct Case {
    const char* text;
    bool write;
    const char* cycles;  // F a failed exchange, . a good one
    AXO_Result stop;     // 0: the axis stands on
    std::size_t messages;
  };
  // The count of failures starts again after a good exchange: FF.FF gives 1, 2, 0, 1, 2 and does
  // not reach 3, yet it holds two runs and so posts two messages. FFF is one run with one message,
  // and its third failure stops the axis. Reads and writes report different results.
  const Case cases[] = {
      {"two failed reads", false, "FF", AXO_OK, 1},
      {"three failed reads", false, "FFF", AXO_E_DRIVE_READ, 1},
      {"a good read between", false, "FF.FF", AXO_OK, 2},
      {"three failed writes", true, "FFF", AXO_E_DRIVE_WRITE, 1},
      {"a good write between", true, "FF.FF.", AXO_OK, 2},
  };
  for (const Case& c : cases) {
    AxoAxisSetDisabled(a_);
    Faults(Powered());
    // Its good cycles also end a run of failures that the row before left open. Without them the
    // two failures of the first row would count toward the second. It drains the messages as well.
    PowerOnAt(1000);
    for (const char* p = c.cycles; *p != 0; ++p) {
      QelDriveSimFaults f = Powered();
      (c.write ? f.writeResult : f.readResult) = *p == 'F' ? 6 : 0;
      Faults(f);
      // The step itself still answers 0 when an exchange fails; the failure shows in the axis's
      // state and in the message.
      ASSERT_EQ(bench_.Step(1), 0u) << c.text;
    }
    if (c.stop == AXO_OK) {
      EXPECT_EQ(a_->state, AXO_AXIS_STATE_STAND_STILL) << c.text;
    } else {
      EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
      EXPECT_EQ(a_->errorId, c.stop) << c.text;
    }
    const std::vector<QelMessageRecord> m = WithCode(AXO_MSG_DRIVE_EXCHANGE_FAILED);
    ASSERT_EQ(m.size(), c.messages) << c.text;
    for (const QelMessageRecord& r : m) {
      EXPECT_EQ(DecodeCode(r), c.write ? AXO_E_DRIVE_WRITE : AXO_E_DRIVE_READ) << c.text;
      EXPECT_EQ(SourceName(r), "Axis0") << c.text;
    }
  }
}

TEST_F(AxisCycle, CommitResultsAndStateCycles) {
  EXPECT_EQ(AxoAxisCommit(nullptr), AXO_E_NULL_ARGUMENT);
  PowerOnAt(1000);
  const std::uint32_t cycles = a_->stateCycles;
  // Commit is called without a Begin in between, which shows that Commit is the one that counts
  // the cycles in the state.
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);
  EXPECT_EQ(a_->stateCycles, cycles + 2);
  AxoAxisSetDiscreteMotion(a_);
  ASSERT_EQ(bench_.Step(3), 0u);
  EXPECT_EQ(a_->stateCycles, 3u) << "since the change";

  QelDriveSimFaults f = Powered();
  f.writeResult = 2;
  Faults(f);
  // A single failed write is reported at once in the result, even though it takes a run of three
  // to stop the axis.
  EXPECT_EQ(AxoAxisCommit(a_), AXO_E_DRIVE_WRITE);
  Faults(Powered());
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);

  // Comes last because it takes the drive away from the axis. From here on both phases report a
  // failed exchange instead of passing over the missing profile.
  ASSERT_EQ(AxoTerminatePrimaryDriveRef(&a_->driveBinding), 0u);
  EXPECT_EQ(AxoAxisCommit(a_), AXO_E_DRIVE_WRITE) << "no primary profile";
  EXPECT_EQ(AxoAxisBegin(a_), AXO_E_DRIVE_READ) << "no primary profile";
}

// ---- Set-point checks ----

// T and the limits are powers of two, so each margin row sits exactly on its
// boundary: the row at it fails, the next double inside passes.
TEST_F(AxisCycle, CommitChecksMovingSetPointsAgainstDirectionDynamicsAndLimits) {
  constexpr double T = 0.0009765625;
  constexpr double V = 64;
  constexpr double A = 512;
  constexpr double J = 8192;
  constexpr std::uint32_t D = AXO_AXIS_STATE_DISCRETE_MOTION;
  constexpr std::uint32_t S = AXO_AXIS_STATE_STAND_STILL;
  // The next double toward zero, so it steps inside a bound of either sign.
  auto in = [](double x) { return std::nextafter(x, 0.0); };
  // These three bounds carry a margin of one percent: 64.64 for the velocity, 517.12 for the
  // acceleration and 8.08 for the change of acceleration in a cycle. The rows for checks b and e
  // use plain bounds, 512 / 1024 = 0.5 and 8192 / 1024 = 8.
  const double vA = 1.01 * V;
  const double aD = 1.01 * A;
  const double aF = 1.01 * T * J;

  // What a row changes from the normal setup; the assignments at the top of the loop turn it into
  // settings of the axis. The last value combines two, because the software limits have to hold
  // even with the dynamics checks off.
  enum Tweak { kNone, kNoPositive, kNoNegative, kTorqueNoDirection, kChecksOff, kLimits, kChecksOffLimits };
  struct Case {
    const char* text;
    std::uint32_t state, previous;
    SetPoint commanded, set;
    Tweak tweak;
    AXO_Result expected;
  };
  // Each pair a to f is built to trip one check alone. In c the step of 0.063125 means 64.64 units
  // per second; the velocity of 64.25 stays below the bound of a and is only 0.39 off the step,
  // inside b's 0.5. A value on its bound is refused. 1297 is a disabled direction, 284 the
  // dynamics and 260 a software limit. From 99.9 at 10 units per second a stop limited by the jerk
  // takes about 0.35 units and so ends past 100.
  const Case cases[] = {
      {"0.0001 with positive disabled", D, D, {0, 0.0001, 0}, {0.0001 * T, 0.0001, 0}, kNoPositive, 0},
      {"0.00011 with positive disabled", D, D, {0, 0.00011, 0}, {0.00011 * T, 0.00011, 0}, kNoPositive, 1297},
      {"-0.00011 with negative disabled", D, D, {0, -0.00011, 0}, {-0.00011 * T, -0.00011, 0}, kNoNegative, 1297},
      {"-0.00011 with positive disabled", D, D, {0, -0.00011, 0}, {-0.00011 * T, -0.00011, 0}, kNoPositive, 0},
      {"torque mode is never refused", D, D, {0, 5, 0}, {5 * T, 5, 0}, kTorqueNoDirection, 0},

      {"a: |v| exactly 1.01 maxVelocity", D, D, {0, vA, 0}, {vA * T, vA, 0}, kNone, 284},
      {"a: just inside", D, D, {0, in(vA), 0}, {in(vA) * T, in(vA), 0}, kNone, 0},
      {"b: v off the step by exactly T maxAcceleration", D, D, {0, 0.5, 0}, {0, 0.5, 0}, kNone, 284},
      {"b: just inside", D, D, {0, in(0.5), 0}, {0, in(0.5), 0}, kNone, 0},
      {"c: step exactly 1.01 T maxVelocity", D, D, {0, 64.25, 0}, {1.01 * T * V, 64.25, 0}, kNone, 284},
      {"c: just inside", D, D, {0, 64.25, 0}, {in(1.01 * T * V), 64.25, 0}, kNone, 0},
      {"d: |a| exactly 1.01 maxAcceleration", D, D, {0, 0, aD}, {aD * T * T, aD * T, aD}, kNone, 284},
      {"d: just inside", D, D, {0, 0, in(aD)}, {in(aD) * T * T, in(aD) * T, in(aD)}, kNone, 0},
      {"e: a off the velocity change by exactly T maxJerk", D, D, {0, 0, 8}, {0, 0, 8}, kNone, 284},
      {"e: just inside", D, D, {0, 0, in(8)}, {0, 0, in(8)}, kNone, 0},
      {"f: a change of exactly 1.01 T maxJerk", D, D, {0, 0, 0}, {0, aF * T, aF}, kNone, 284},
      {"f: just inside", D, D, {0, 0, 0}, {0, in(aF) * T, in(aF)}, kNone, 0},
      {"NaN position", D, D, {0, 0, 0}, {kNaN, 0, 0}, kNone, 284},
      {"NaN velocity", D, D, {0, 0, 0}, {0, kNaN, 0}, kNone, 284},
      {"NaN acceleration", D, D, {0, 0, 0}, {0, 0, kNaN}, kNone, 284},
      {"NaN with the checks off", D, D, {0, 0, 0}, {0, kNaN, 0}, kChecksOff, 284},
      {"checks off: far beyond the dynamics", D, D, {0, 0, 0}, {50, 0, 0}, kChecksOffLimits, 0},
      {"checks off: the limits still hold", D, D, {0, 0, 0}, {150, 0, 0}, kChecksOffLimits, 260},

      {"beyond +, heading back", D, D, {150, -1, 0}, {150 - T, -1, 0}, kLimits, 0},
      {"beyond +, standing", D, D, {150, 0, 0}, {150, 0, 0}, kLimits, 260},
      {"beyond -, heading back", D, D, {-150, 1, 0}, {-150 + T, 1, 0}, kLimits, 0},
      {"at rest on the limit", D, D, {100, 0, 0}, {100, 0, 0}, kLimits, 260},
      {"braking carries past the limit", D, D, {99.9 - 10 * T, 10, 0}, {99.9, 10, 0}, kLimits, 260},
      {"braking away from the limit", D, D, {99.9 + 10 * T, -10, 0}, {99.9, -10, 0}, kLimits, 0},

      {"StandStill is not checked", S, S, {0, 0, 0}, {10, 1000, 0}, kLimits, 0},
      {"a moving previous state is", S, D, {0, 0, 0}, {10, 1000, 0}, kNone, 284},
  };
  // The power-up comes before the cycle time is changed. From then on the test calls Commit
  // directly and steps the bench no more, so the axis's value need not match the bench's period.
  PowerOnAt(0);
  a_->cycleTimeS = T;
  a_->maxVelocity = V;
  a_->maxAcceleration = A;
  a_->maxJerk = J;
  for (const Case& c : cases) {
    a_->enablePositive = c.tweak != kNoPositive && c.tweak != kTorqueNoDirection;
    a_->enableNegative = c.tweak != kNoNegative && c.tweak != kTorqueNoDirection;
    // Mode 1 is torque and mode 3 position. In the torque row both directions are disabled, and
    // the set-point must still pass.
    a_->defaultApplicationMode = c.tweak == kTorqueNoDirection ? 1 : 3;
    a_->dynamicsCheckOff = c.tweak == kChecksOff || c.tweak == kChecksOffLimits;
    a_->softLimitsMode = c.tweak == kLimits || c.tweak == kChecksOffLimits ? 2 : 0;
    a_->softLimitNegative = -100;
    a_->softLimitPositive = 100;
    // The fields are written directly because a row needs its own pair of current and previous
    // state. Either one being a moving state is enough for the checks, as the last row shows.
    a_->state = c.state;
    a_->previousState = c.previous;
    a_->errorId = 0;
    Commanded(c.commanded);
    Set(c.set);
    KernelBench::Messages();
    // The result stays 0 in the failing rows too; a refused set-point shows in the state, the
    // error number and the message.
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;

    const std::vector<QelMessageRecord> m = WithCode(0x20000135u);
    if (c.expected == 0) {
      EXPECT_EQ(a_->state, c.state) << c.text;
      EXPECT_TRUE(m.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
    EXPECT_EQ(a_->errorId, c.expected) << c.text;
    ASSERT_EQ(m.size(), 1u) << c.text;
    // Taken from the row and not from the axis, because Commit may replace the set-point after
    // refusing it. The message has to carry the values as they were when the check failed.
    const double report[9] = {c.set.position,       c.set.velocity,       c.set.acceleration,
                              c.commanded.position, c.commanded.velocity, c.commanded.acceleration,
                              V,                    A,                    J};
    ASSERT_EQ(m[0].length, sizeof report) << c.text;
    // Compared as bytes, since a NaN is not equal to itself and the NaN rows would fail a
    // comparison of doubles.
    EXPECT_EQ(std::memcmp(m[0].payload, report, sizeof report), 0) << c.text << ": nine doubles in order";
  }

  // Below its threshold the message is not built; the stop stands.
  QelMessageBufferSetup(0x10000000u, kAllCategories);
  a_->state = a_->previousState = D;
  a_->softLimitsMode = 0;
  Commanded({0, 0, 0});
  // Twice the maximum velocity, 128 against a bound of 64.64, so the set-point is surely refused.
  Set({0, 2 * V, 0});
  KernelBench::Messages();
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);
  EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_TRUE(KernelBench::Messages().empty());
}

TEST_F(AxisCycle, ErrorStopBrakesFromTheCommandedStateWhilePowered) {
  PowerOnAt(0);
  const AxoAxisLimits limits{a_->maxVelocity, a_->maxAcceleration, a_->maxJerk};
  const double T = a_->cycleTimeS;

  // One Commit: powered it brakes from the commanded state, unpowered the
  // set-point stays.
  AxoAxisSetErrorStop(a_, AXO_E_POSITION_LAG);
  // The previous state is ErrorStop as well, so this is an axis that has been stopping for a while
  // and not one in its first cycle after a moving state.
  a_->previousState = AXO_AXIS_STATE_ERROR_STOP;
  Commanded({1, 20, -5});
  Set({5, 7, 1});
  // Commit goes by the power reported in the input record. No Begin runs between these calls, so
  // the value written here stands until it is changed below.
  a_->driveInput.actualPower.value = 0;
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);
  EXPECT_EQ(a_->setPosition, 5.0);
  EXPECT_EQ(a_->setVelocity, 7.0);
  EXPECT_EQ(a_->setAcceleration, 1.0);
  a_->driveInput.actualPower.value = 1;
  // Equal to the commanded state and unlike the set-point of {5, 7, 1}. The result therefore shows
  // which of the two the ramp starts from.
  const AxoAxisKinematicState from{1, 20, -5};
  const AxoAxisKinematicState first = AxoAxisStoppingState(&limits, &from, T);
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);
  EXPECT_EQ(a_->setPosition, first.position);
  EXPECT_EQ(a_->setVelocity, first.velocity);
  EXPECT_EQ(a_->setAcceleration, first.acceleration);

  // Through the cycle from 50 units/s: every step within the limits, to rest.
  const double p0 = a_->actualPosition;
  // Only the set-point is needed, as Begin copies it into the commanded state before Commit brakes
  // from there. In this way each cycle goes on from the set-point of the last one.
  Set({p0, 50, 0});
  AxoAxisKinematicState expected{p0, 50, 0};
  int cycles = 0;
  // The loop ends on an exact 0 for both values, so the ramp has to land on rest and not merely
  // come near it. The bound of 400 turns a ramp that does not end into a failed check instead of a
  // hang.
  while (cycles < 400 && !(a_->setVelocity == 0.0 && a_->setAcceleration == 0.0)) {
    const double v = a_->setVelocity;
    const double acc = a_->setAcceleration;
    const double p = a_->setPosition;
    ASSERT_EQ(bench_.Step(1), 0u);
    ++cycles;
    // The reference runs through the same function from its own previous result, not from the
    // axis, so a deviation in one cycle is not carried into what the next one is compared with.
    expected = AxoAxisStoppingState(&limits, &expected, T);
    ASSERT_EQ(a_->setPosition, expected.position) << cycles;
    ASSERT_EQ(a_->setVelocity, expected.velocity) << cycles;
    ASSERT_EQ(a_->setAcceleration, expected.acceleration) << cycles;
    // The small factor allows for rounding in the last digits and for nothing more.
    EXPECT_LE(std::fabs(a_->setAcceleration), limits.maxAcceleration * (1 + 1e-12)) << cycles;
    EXPECT_LE(std::fabs(a_->setAcceleration - acc), limits.maxJerk * T * (1 + 1e-12)) << cycles;
    EXPECT_GE(a_->setVelocity, 0.0) << cycles << ": no reversal";
    EXPECT_LE(a_->setVelocity, v) << cycles;
    EXPECT_GE(a_->setPosition, p) << cycles;
  }
  EXPECT_GT(cycles, 10);
  EXPECT_LT(cycles, 400) << "reaches rest";
  EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_EQ(a_->errorId, AXO_E_POSITION_LAG);
}

// A command that does not watch the axis's state runs on through an error
// stop to its end (seen on a starved bus: three reads lost in a row). Its
// end leaves the axis in ErrorStop with its error, and the set-points keep
// to the stopping ramp: never the command's end written as one jump.
TEST_F(AxisCycle, AnErrorStopOutlastsTheCommandRunningOnThroughIt) {
  struct Case {
    const char* text;
    int failedReads;  // then a drive fault for one cycle when 0
    AXO_Result stop;
  };
  const Case cases[] = {
      {"three reads lost", 3, AXO_E_DRIVE_READ},
      {"a drive fault for one cycle", 0, AXO_E_DRIVE_FAULT},
  };
  constexpr double kTarget = 2.0;
  for (const Case& c : cases) {
    AxoAxisSetDisabled(a_);
    Faults(Powered());
    PowerOnAt(0);
    bench_.PowerAll();
    TestRequester move(bench_.Env());
    // Given back on every way out: the axis outlives the requester.
    struct Detach {
      AxoAxis* axis;
      AxoFbBufferable* command;
      // Declared after move, so it is destroyed first and the command leaves the axis while it
      // still exists. This holds on the early returns of a failed ASSERT as well.
      ~Detach() { AxoAxisDetachCommand(axis, command); }
    } detach{a_, move.Bufferable()};
    const AxoCommandCfgPart1 cfg = MoveTo(kTarget, 10, 100, 1000);
    AxoAxisSetDiscreteMotion(a_);  // as a move block's start does
    ASSERT_EQ(AxoAxisAttachCommand(a_, move.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg),
              AXO_OK)
        << c.text;
    std::vector<AxisSample> samples;
    // An ASSERT inside the lambda leaves only the lambda. The callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a failure ends the test too.
    auto step = [&] {
      ASSERT_EQ(bench_.Step(1), 0u);
      samples.push_back({a_->setPosition, a_->setVelocity, a_->setAcceleration, a_->state,
                         a_->driveOutput.targetPositionRaw.request == 1, a_->driveOutput.targetPositionRaw.value});
    };
    // Long enough for the move to be under way, short enough that it has not finished; the next
    // check makes sure of it.
    for (int k = 0; k < 50; ++k) ASSERT_NO_FATAL_FAILURE(step()) << c.text;
    ASSERT_TRUE(AxoIsMovingState(a_->state)) << c.text;
    QelDriveSimFaults f = Powered();
    if (c.failedReads > 0) {
      f.readResult = 6;
    } else {
      f.faultState = 1;
    }
    Faults(f);
    // Runs three cycles for the lost reads and one for the drive fault, whose count in the table
    // is 0.
    for (int k = 0; k < std::max(c.failedReads, 1); ++k) ASSERT_NO_FATAL_FAILURE(step()) << c.text;
    // The drive is healthy again before the command goes on. From here nothing but the ErrorStop
    // itself keeps the axis from following the command.
    Faults(Powered());
    ASSERT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
    // The command's own plan reaches its end (it is not told of the stop).
    for (int k = 0; k < 2000 && move.goalCall.load() == 0; ++k) ASSERT_NO_FATAL_FAILURE(step()) << c.text;
    ASSERT_NE(move.goalCall.load(), 0u) << c.text << ": the command ran to its end";
    // A few cycles beyond the end of the command, so that a jump written just after it would be
    // among the samples.
    for (int k = 0; k < 10; ++k) ASSERT_NO_FATAL_FAILURE(step()) << c.text;
    EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text << ": only a reset leaves it";
    EXPECT_EQ(a_->errorId, c.stop) << c.text;
    // Looks at the samples from the first cycle of the move to the last, so the change from the
    // command's set-points to the ramp is checked as well. An empty text means that nothing was
    // found.
    EXPECT_EQ(VerifyAxis(samples, {a_->maxVelocity, a_->maxAcceleration, a_->maxJerk}, a_->cycleTimeS,
                         a_->positionScale),
              "")
        << c.text;
    EXPECT_EQ(samples.back().velocity, 0.0) << c.text;
    // The command's end would stand at 2.0. Resting below half of that rules out both a completed
    // move and a late jump to the target.
    EXPECT_LT(samples.back().position, kTarget / 2) << c.text << ": at rest where the ramp ended";
  }
}

// The copy the blocks read: the set-point as Commit leaves it (its own
// stopping ramp included), never one the buffer wrote since.
TEST_F(AxisCycle, CommitPublishesTheSetPointItLeaves) {
  PowerOnAt(0);
  AXO_StateOfMotion3d fromBuffer{};
  fromBuffer.position.x = 1;
  fromBuffer.velocity.x = 2;
  fromBuffer.acceleration.x = 3;
  // Stands for the command buffer, which writes the set-point between Begin and Commit. The
  // published copy must not change yet, or the blocks could see a set-point that Commit goes on to
  // replace.
  AxoSetStateToAxis(a_, &fromBuffer);
  EXPECT_EQ(a_->publishedSetPoint.velocity, 0.0) << "not before Commit";
  EXPECT_FALSE(AxoIsPublishedSetPointMoving(a_));
  // ErrorStop makes Commit put its own ramp in place of the buffer's {1, 2, 3}, so a copy taken
  // too early would differ from the axis's set-point.
  AxoAxisSetErrorStop(a_, AXO_E_POSITION_LAG);
  Commanded({1, 20, -5});
  EXPECT_EQ(AxoAxisCommit(a_), AXO_OK);
  EXPECT_NE(a_->setVelocity, 2.0) << "braking from the commanded state";
  EXPECT_EQ(a_->publishedSetPoint.position, a_->setPosition);
  EXPECT_EQ(a_->publishedSetPoint.velocity, a_->setVelocity);
  EXPECT_EQ(a_->publishedSetPoint.acceleration, a_->setAcceleration);
  EXPECT_TRUE(AxoIsPublishedSetPointMoving(a_));
}

// ---- Output ----

TEST_F(AxisCycle, PositionModeWritesTheCounterAndTheTruncatedVelocity) {
  struct Case {
    const char* text;
    double scale, offset, position;
    double velocity;
    std::int32_t raw, rawVelocity;
  };
  // The raw target is (position - offset) x scale, cut toward zero and then taken modulo 2^32: (10
  // - 2.5) x 1000 = 7500, and 4294967301 = 2^32 + 5 gives 5. With a scale of 1 the position is the
  // count itself. The velocity keeps its own scale, 1.2345 x 1000 = 1234.5, cut to 1234.
  const Case cases[] = {
      {"zero", 1000, 0, 0, 0, 0, 0},
      {"1.5 units", 1000, 0, 1.5, 1.2345, 1500, 1234},
      {"-1.5 units", 1000, 0, -1.5, -1.2345, -1500, -1234},
      {"with an offset", 1000, 2.5, 10, 2, 7500, 2000},
      {"fraction toward zero", 1024, 0, 3.5 / 1024, 0, 3, 0},
      {"negative fraction toward zero", 1024, 0, -3.5 / 1024, 0, -3, 0},
      {"2^31 - 1", 1, 0, 2147483647.0, 0, kMax32, 0},
      {"2^31 wraps to -2^31", 1, 0, 2147483648.0, 0, kMin32, 0},
      {"-2^31", 1, 0, -2147483648.0, 0, kMin32, 0},
      {"-2^31 - 1 wraps to 2^31 - 1", 1, 0, -2147483649.0, 0, kMax32, 0},
      {"a period and 5", 1, 0, 4294967301.0, 0, 5, 0},
      {"three periods less 7", 1, 0, 3 * 4294967296.0 - 7, 0, -7, 0},
  };
  PowerOnAt(0);
  for (const Case& c : cases) {
    a_->positionScale = c.scale;
    a_->positionOffset = c.offset;
    // Both flags of the torque target are set beforehand, so the 0 found below shows that position
    // mode takes the request back and does not just leave it unset.
    a_->driveOutput.targetTorqueRaw.request = a_->driveOutput.targetTorqueRaw.request2 = 1;
    Set({c.position, c.velocity, 0});
    // The jumps of whole counter periods get through because the axis is in StandStill, where the
    // dynamics are not checked.
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;
    const AxoDriveOutputRecord& out = a_->driveOutput;
    EXPECT_EQ(out.targetPositionRaw.value, c.raw) << c.text;
    EXPECT_EQ(out.targetVelocityRaw.value, c.rawVelocity) << c.text;
    EXPECT_EQ(out.targetPositionRaw.request + out.targetPositionRaw.request2, 2) << c.text;
    EXPECT_EQ(out.targetVelocityRaw.request + out.targetVelocityRaw.request2, 2) << c.text;
    EXPECT_EQ(out.targetTorqueRaw.request + out.targetTorqueRaw.request2, 0) << c.text;
    EXPECT_EQ(Written().targetPositionRaw.value, c.raw) << c.text << ": on the drive";
  }
}

TEST_F(AxisCycle, TheModeChoosesTheTargetItemsAndTheFeedForwardsFollow) {
  struct Case {
    const char* text;
    std::uint32_t mode;
    std::uint8_t velocityFF, torqueFF;
    bool position, velocity, torque;
    int velocityFFRequest, torqueFFRequest;  // -1: untouched
  };
  // Position mode sends the velocity target along with the position. The velocity feed-forward is
  // withdrawn in torque mode even when it is switched on. For a mode outside 1 to 3 the targets
  // are withdrawn but the feed-forwards are not touched: their flags stay as they were, which is
  // what -1 stands for.
  const Case cases[] = {
      {"position", 3, 1, 1, true, true, false, 1, 1},
      {"velocity", 2, 1, 1, false, true, false, 1, 1},
      {"torque clears the velocity feed-forward", 1, 1, 1, false, false, true, 0, 1},
      {"feed-forwards off", 3, 0, 0, true, true, false, 0, 0},
      {"mode 0 writes no target", 0, 1, 1, false, false, false, -1, -1},
      {"mode 4 writes no target", 4, 1, 1, false, false, false, -1, -1},
  };
  PowerOnAt(0);
  a_->torqueKp = 1;
  // Together with the factors of 1 this gives both feed-forwards a value other than 77: 12 for the
  // velocity and 18 for the torque.
  a_->feedConstant = 1e5;
  a_->loadInertia = a_->torqueFactor = a_->torqueDivisor1 = a_->torqueDivisor2 = 1;
  Set({1, 2, 30});
  AxoDriveItem AxoDriveOutputRecord::*const items[] = {
      &AxoDriveOutputRecord::targetPositionRaw, &AxoDriveOutputRecord::targetVelocityRaw,
      &AxoDriveOutputRecord::targetTorqueRaw, &AxoDriveOutputRecord::velocityFeedForwardRaw,
      &AxoDriveOutputRecord::torqueFeedForwardRaw};
  for (const Case& c : cases) {
    // Puts a mark of 77 and both request flags into each item. Afterwards a withdrawn item has
    // cleared flags and still 77, an untouched one has both unchanged, and a requested one has its
    // flags set.
    for (auto item : items) a_->driveOutput.*item = {77, 0, {}, 1, 1, {}};
    a_->defaultApplicationMode = c.mode;
    a_->velocityFeedForward = c.velocityFF;
    a_->torqueFeedForward = c.torqueFF;
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;
    const AxoDriveOutputRecord& out = a_->driveOutput;
    const bool targets[] = {c.position, c.velocity, c.torque};
    for (int i = 0; i < 3; ++i) {
      const AxoDriveItem& item = out.*items[i];
      EXPECT_EQ(item.request, targets[i] ? 1 : 0) << c.text << " target " << i;
      EXPECT_EQ(item.request2, targets[i] ? 1 : 0) << c.text << " target " << i;
      if (!targets[i]) {
        EXPECT_EQ(item.value, 77) << c.text << " target " << i;
      }
    }
    const int feeds[] = {c.velocityFFRequest, c.torqueFFRequest};
    for (int i = 0; i < 2; ++i) {
      const AxoDriveItem& item = out.*items[3 + i];
      EXPECT_EQ(item.request, feeds[i] < 0 ? 1 : feeds[i]) << c.text << " feed-forward " << i;
      EXPECT_EQ(item.request2, feeds[i] < 0 ? 1 : feeds[i]) << c.text << " feed-forward " << i;
      if (feeds[i] != 1) {
        EXPECT_EQ(item.value, 77) << c.text << " feed-forward " << i;
      }
    }
  }
}

// Both formulas divide by feedConstant x 1e-7, and the torque also by two divisors. A divisor of
// 1e-8 or less gives 0 in place of a huge or infinite number. The feed constant takes both results
// with it, while a tiny divisor 1 or 2 affects the torque alone and leaves the 12 of the velocity.
TEST_F(AxisCycle, FeedForwardsInDriveUnits) {
  struct Case {
    const char* text;
    double velocity, acceleration;
    double feedConstant, loadInertia, factor, divisor1, divisor2;
    std::int32_t velocityFF, torqueFF;
  };
  // Velocity: v x 0.001 x 60 / (feedConstant x 1e-7) revolutions per minute.
  // Torque: a x 0.001f x 2 pi x loadInertia / (feedConstant x 1e-7) x
  // factor / (divisor1 x divisor2). Both truncated.
  const Case cases[] = {
      // 2 x 0.06 / 0.01 = 12; 100 x 0.001 x 2 pi x 2 / 0.01 = 40 pi = 125.66.
      {"plain", 2, 100, 1e5, 2, 10, 2, 5, 12, 125},
      // -3.7 x 0.06 / 0.025 = -8.88; -0.25 x 2 pi x 0.75 / 0.025 x 3 / 2 = -70.69.
      {"negative, toward zero", -3.7, -250, 2.5e5, 0.75, 3, 0.5, 4, -8, -70},
      // 1e6 - 0.02 with an exact 0.001; the single-precision one lifts it past 1e6.
      {"single-precision millisecond", 0, 1591549.4, 1e5, 1, 1, 1, 1, 0, 1000000},
      {"feed constant x 1e-7 at 1e-8", 2, 100, 0.1, 2, 10, 2, 5, 0, 0},
      {"feed constant x 1e-7 below", 2, 100, 0.05, 2, 10, 2, 5, 0, 0},
      {"divisor 1 at 1e-8", 2, 100, 1e5, 2, 10, 1e-8, 5, 12, 0},
      {"divisor 2 below", 2, 100, 1e5, 2, 10, 2, -1e-9, 12, 0},
  };
  PowerOnAt(0);
  a_->velocityFeedForward = a_->torqueFeedForward = 1;
  for (const Case& c : cases) {
    a_->feedConstant = c.feedConstant;
    a_->loadInertia = c.loadInertia;
    a_->torqueFactor = c.factor;
    a_->torqueDivisor1 = c.divisor1;
    a_->torqueDivisor2 = c.divisor2;
    Set({0, c.velocity, c.acceleration});
    // The axis stands, so the large accelerations in the table are converted and not refused.
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;
    EXPECT_EQ(a_->driveOutput.velocityFeedForwardRaw.value, c.velocityFF) << c.text;
    EXPECT_EQ(a_->driveOutput.torqueFeedForwardRaw.value, c.torqueFF) << c.text;
    EXPECT_EQ(Written().torqueFeedForwardRaw.value, c.torqueFF) << c.text << ": on the drive";
  }
}

TEST_F(AxisCycle, TorqueModeRunsTheIncrementalVelocityController) {
  // u += Kp (e - e1) + Ki e + Kd (e - 2 e1 + e2), e = set - actual velocity.
  struct Case {
    double setVelocity, actualVelocity;
    double torque;
    std::int32_t raw;
  };
  // The rows are consecutive cycles and cannot be reordered: the output and the last two errors
  // carry over from one to the next. The gains and velocities have short binary fractions, so the
  // torque can be compared exactly. The raw value is the torque cut toward zero, 2.75 to 2 and
  // -4.125 to -4.
  const Case cases[] = {
      {1, 0, 2.75, 2},      // 0 + 2 x 1 + 0.5 x 1 + 0.25 x 1
      {2, 0.5, 4.375, 4},   // 2.75 + 2 x 0.5 + 0.75 + 0.25 x (1.5 - 2)
      {2, 1.5, 2.25, 2},    // 4.375 + 2 x (-1) + 0.25 + 0.25 x (0.5 - 3 + 1)
      {0, 2, -4.125, -4},   // 2.25 + 2 x (-2.5) - 1 + 0.25 x (-2 - 1 + 1.5)
  };
  PowerOnAt(0);
  a_->defaultApplicationMode = AXO_APPLICATION_MODE_TORQUE;
  a_->torqueKp = 2;
  a_->torqueKi = 0.5;
  a_->torqueKd = 0.25;
  int cycle = 0;
  for (const Case& c : cases) {
    ++cycle;
    const double previous = a_->torqueCommand;
    a_->setVelocity = c.setVelocity;
    // Set by hand, as there is no Begin to derive it; a full step would replace it with the value
    // read from the drive.
    a_->actualVelocity = c.actualVelocity;
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << cycle;
    EXPECT_EQ(a_->torqueCommand, c.torque) << cycle;
    EXPECT_EQ(a_->torqueCommandPrevious, previous) << cycle;
    EXPECT_EQ(a_->velocityError, c.setVelocity - c.actualVelocity) << cycle;
    EXPECT_EQ(a_->driveOutput.targetTorqueRaw.value, c.raw) << cycle;
    EXPECT_EQ(Written().targetTorqueRaw.value, c.raw) << cycle << ": on the drive";
  }
}

// Values beyond the 32-bit range go out as its ends, never as whatever a
// cast of them happens to give (UBSan watches these rows).
TEST_F(AxisCycle, ConversionsSaturateAtTheInt32Range) {
  struct Case {
    const char* text;
    std::uint32_t mode;
    double velocity, acceleration, kp;
    std::int32_t velocityRaw, torqueRaw, velocityFF, torqueFF;
  };
  // The velocity target is the velocity x 1000, so 3e6 gives 3e9, above 2^31 - 1, and goes out as
  // kMax32. A 0 in a target column belongs to an item that the row's mode does not write. A
  // controller output of NaN has no nearest end and becomes 0.
  const Case cases[] = {
      {"above", 3, 3e6, 1e9, 1, kMax32, 0, kMax32, kMax32},
      {"below", 2, -3e6, -1e9, 1, kMin32, 0, kMin32, kMin32},
      {"2^31 after scaling", 2, 2147483.648, 0, 1, kMax32, 0, kMax32, 0},
      {"-2^31 - 1 after scaling", 2, -2147483.649, 0, 1, kMin32, 0, kMin32, 0},
      {"controller above", 1, 1e3, 0, 1e12, 0, kMax32, 0, 0},
      {"controller below", 1, -1e3, 0, 1e12, 0, kMin32, 0, 0},
      {"controller NaN", 1, 1, 0, kNaN, 0, 0, 0, 0},
  };
  PowerOnAt(0);
  a_->velocityFeedForward = a_->torqueFeedForward = 1;
  // 6e5 revolutions per minute for each unit per second.
  a_->feedConstant = 1;
  a_->loadInertia = a_->torqueFactor = a_->torqueDivisor1 = a_->torqueDivisor2 = 1;
  for (const Case& c : cases) {
    AxoDriveOutputRecord& out = a_->driveOutput;
    // Items that a mode does not write keep their old value, so without this the 0 expected there
    // could be a number left by the row before.
    out.targetVelocityRaw.value = out.targetTorqueRaw.value = out.velocityFeedForwardRaw.value = 0;
    // The controller adds to its last output, so its memory is cleared too. Each row's torque then
    // comes from its own gain and velocity alone.
    a_->torqueCommand = a_->velocityError = a_->velocityErrorPrevious = 0;
    a_->defaultApplicationMode = c.mode;
    a_->torqueKp = c.kp;
    a_->actualVelocity = 0;
    Set({0, c.velocity, c.acceleration});
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;
    EXPECT_EQ(out.targetVelocityRaw.value, c.velocityRaw) << c.text;
    EXPECT_EQ(out.targetTorqueRaw.value, c.torqueRaw) << c.text;
    EXPECT_EQ(out.velocityFeedForwardRaw.value, c.velocityFF) << c.text;
    EXPECT_EQ(out.torqueFeedForwardRaw.value, c.torqueFF) << c.text;
  }
}

// A set-point that has no value in drive units stops the axis and is never
// written: the target items keep what the drive got last.
TEST_F(AxisCycle, NonFiniteSetPointIsNeverWrittenInAnyState) {
  struct Case {
    const char* text;
    std::uint32_t state;
    std::int32_t power;
    std::uint32_t mode;
    SetPoint set;
  };
  // The rows cover each of the three values, each mode and states in which the dynamics are not
  // checked. The position of 1e306 is finite by itself, but x 1000 it passes the largest double,
  // about 1.8e308, and becomes infinite. The test must therefore be made on the scaled value as
  // well.
  const Case cases[] = {
      {"StandStill, NaN position", AXO_AXIS_STATE_STAND_STILL, 1, 3, {kNaN, 0, 0}},
      {"StandStill, infinite velocity", AXO_AXIS_STATE_STAND_STILL, 1, 2, {0, kInf, 0}},
      {"StandStill, NaN acceleration, torque", AXO_AXIS_STATE_STAND_STILL, 1, 1, {0, 0, kNaN}},
      {"StandStill, increments beyond a double", AXO_AXIS_STATE_STAND_STILL, 1, 3, {1e306, 0, 0}},
      {"Disabled, -infinite position", AXO_AXIS_STATE_DISABLED, 0, 3, {-kInf, 0, 0}},
      {"DiscreteMotion, NaN velocity", AXO_AXIS_STATE_DISCRETE_MOTION, 1, 3, {0, kNaN, 0}},
      {"ErrorStop unpowered, NaN position", AXO_AXIS_STATE_ERROR_STOP, 0, 3, {kNaN, 1, 0}},
      {"ErrorStop powered, NaN velocity, torque", AXO_AXIS_STATE_ERROR_STOP, 1, 1, {0, kNaN, 0}},
  };
  PowerOnAt(0);
  // With both feed-forwards on and their factors set, a bad velocity or acceleration has a path
  // into those items too and not just into the targets.
  a_->velocityFeedForward = a_->torqueFeedForward = 1;
  a_->feedConstant = 1e5;
  a_->loadInertia = a_->torqueFactor = a_->torqueDivisor1 = a_->torqueDivisor2 = 1;
  a_->torqueKp = 1;
  AxoDriveItem AxoDriveOutputRecord::*const items[] = {
      &AxoDriveOutputRecord::targetPositionRaw, &AxoDriveOutputRecord::targetVelocityRaw,
      &AxoDriveOutputRecord::targetTorqueRaw, &AxoDriveOutputRecord::velocityFeedForwardRaw,
      &AxoDriveOutputRecord::torqueFeedForwardRaw};
  for (const Case& c : cases) {
    // A good set-point first, in the row's mode.
    a_->state = a_->previousState = AXO_AXIS_STATE_STAND_STILL;
    a_->errorId = 0;
    a_->defaultApplicationMode = c.mode;
    a_->driveInput.actualPower.value = 1;
    // The commanded state stays at {1.5, 2, 0} for the second Commit, as no Begin runs in between.
    // It is both the last set-point written and the one the axis has to return to.
    Commanded({1.5, 2, 0});
    Set({1.5, 2, 0});
    ASSERT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;
    // A copy of the whole record, which is what makes the byte comparison with SameItem below
    // valid.
    const AxoDriveOutputRecord before = a_->driveOutput;

    a_->state = a_->previousState = c.state;
    a_->errorId = c.state == AXO_AXIS_STATE_ERROR_STOP ? AXO_E_POSITION_LAG : 0;
    a_->driveInput.actualPower.value = c.power;
    Set(c.set);
    const std::uint64_t writes = QelDriveSimWriteCount(drive_);
    KernelBench::Messages();
    EXPECT_EQ(AxoAxisCommit(a_), AXO_OK) << c.text;
    // The write itself is not left out, so other items such as the power request still reach the
    // drive, and the target items go out with their last good contents.
    EXPECT_EQ(QelDriveSimWriteCount(drive_), writes + 1) << c.text << ": the rest of the record goes out";
    for (auto item : items) {
      EXPECT_TRUE(SameItem(a_->driveOutput.*item, before.*item)) << c.text;
      EXPECT_TRUE(SameItem(Written().*item, before.*item)) << c.text << ": on the drive";
    }
    EXPECT_EQ(a_->state, AXO_AXIS_STATE_ERROR_STOP) << c.text;
    // An axis already in ErrorStop keeps its first error; the bad set-point does not replace the
    // cause of the stop. The message is still posted in that case.
    EXPECT_EQ(a_->errorId, c.state == AXO_AXIS_STATE_ERROR_STOP ? AXO_E_POSITION_LAG : AXO_E_DYNAMICS_LIMIT)
        << c.text;
    EXPECT_EQ(WithCode(0x20000135u).size(), 1u) << c.text;
    EXPECT_EQ(a_->setPosition, 1.5) << c.text << ": back to the last one written";
    // Still 2.0 even in the powered ErrorStop row: in this cycle the set-point is only put back,
    // and the ramp does not take its first step yet.
    EXPECT_EQ(a_->setVelocity, 2.0) << c.text;
  }

  // The next cycle brakes from there.
  a_->defaultApplicationMode = AXO_APPLICATION_MODE_POSITION;
  // The last row ended powered, in ErrorStop and in torque mode. With position mode set, this step
  // shows that targets are requested again as soon as the set-point is finite.
  ASSERT_EQ(bench_.Step(1), 0u);
  EXPECT_TRUE(std::isfinite(a_->setPosition));
  EXPECT_EQ(a_->driveOutput.targetPositionRaw.request, 1);
}

}  // namespace
}  // namespace Qel::Axo::Test
