// Parameter reads, the kinematic helpers and the axes' Begin and Commit run
// where no heap may be touched: neither operator new nor the host's allocator
// is called.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "axis_bench.h"
#include "host_os/qel_osal.h"
#include "kernel/mc_axis_cycle.h"
#include "qel_test_support/counting_allocator.h"

namespace Qel::Axo::Test {
namespace {

TEST(AxisAllocation, ReadsAndKinematicsAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 2;
  config.createLock = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  AxoAxis* a = bench.Axis(0);
  a->windowMonitoring = 1;
  a->windowSize = 1;
  a->windowCycles = 3;
  a->moduloEnabled = 1;
  a->moduloEnd = 360;
  const AxoAxisLimits limits{a->maxVelocity, a->maxAcceleration, a->maxJerk};
  // Summing the results keeps the calls from being optimised away, and the closing check fails if
  // one of them turns NaN or infinite.
  double sink = 0;

  const std::size_t before = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  for (int round = 0; round < 100; ++round) {
    // Results are ignored, so a refused number is fine: v starts at 0, and if left untouched it
    // adds nothing.
    for (std::uint32_t n = 0; n <= 52; ++n) {
      double v = 0;
      (void)AXO_ReadParameterAxisRef(bench.Registry(), bench.Handle(0), static_cast<AXO_ParameterId>(n), &v);
      sink += v;
    }
    const AxoAxisKinematicState s{1.0 * round, 10.0, -50.0};
    const AxoAxisKinematicState next = AxoAxisStoppingState(&limits, &s, 0.001);
    sink += next.position + AxoAxisBrakingDistance(0.001, s.velocity, s.acceleration, 1000, 10000);
    sink += AxoAxisInPositionWindow(a) + AxoIsAxisMovingActual(a, 0);
    // Runs from 0 down to -990, so the wrap has to cross several ranges; with moduloStart at 0,
    // -500 becomes 220.
    double p = -10.0 * round;
    AxoRecalculatePositionAccordingBelt(a, &p);
    sink += p;
    std::uint8_t linked = 0;
    (void)AXO_EnvIsAxisLinked(bench.Env(), a, &linked);
    sink += linked + (a->IsMySlave(bench.Axis(1)) ? 1 : 0);
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  EXPECT_TRUE(std::isfinite(sink));
}

TEST(AxisAllocation, TenThousandCyclesOfEightAxesAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 8;
  config.createLock = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  // The first cycle's Commit sends the power request; a later Begin reads the power back and takes
  // the axis from Disabled to StandStill, hence two steps.
  for (std::uint32_t i = 0; i < config.axes; ++i) bench.Axis(i)->driveOutput.targetPower.value = 1;
  ASSERT_EQ(bench.Step(2), 0u);
  // Every path of the cycle: standing, moving with soft limits and lag
  // watched, velocity and torque modes with feed-forwards, braking in
  // ErrorStop, a drive whose reads fail.
  for (std::uint32_t i = 0; i < config.axes; ++i) {
    AxoAxis* a = bench.Axis(i);
    ASSERT_EQ(a->state, AXO_AXIS_STATE_STAND_STILL) << i;
    a->softLimitsMode = 2;
    a->softLimitNegative = -1000;
    a->softLimitPositive = 1000;
    a->lagMonitoring = 1;
    a->lagLimit = 1;
    a->lagTimeoutCycles = 10;
    a->velocityFeedForward = a->torqueFeedForward = 1;
    // A feedConstant of 1 gives a feed of 1e-7, above the 1e-8 below which the feed-forwards skip
    // their divisions and send 0.
    a->feedConstant = a->loadInertia = a->torqueFactor = a->torqueDivisor1 = a->torqueDivisor2 = 1;
    a->torqueKp = 1;
  }
  AxoAxisSetDiscreteMotion(bench.Axis(1));
  bench.Axis(2)->defaultApplicationMode = AXO_APPLICATION_MODE_VELOCITY;
  // In StandStill the set-point checks are skipped, so this velocity stays and is converted every
  // cycle.
  bench.Axis(2)->setVelocity = 1;
  bench.Axis(3)->defaultApplicationMode = AXO_APPLICATION_MODE_TORQUE;
  bench.Axis(3)->setVelocity = 1;
  AxoAxisSetErrorStop(bench.Axis(4), AXO_E_POSITION_LAG);
  // Begin copies this into commandedVelocity, from which Commit brakes while the drive has power.
  bench.Axis(4)->setVelocity = 50;
  QelDriveSimFaults unreadable{};
  unreadable.actualPower = 1;
  unreadable.readResult = 5;
  ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(5), &unreadable), QEL_DRIVE_SIM_OK);
  // Begin copies the NaN into commandedPosition too, so after the refused Commit the fallback
  // cannot use the last written set-point and takes the actual position at rest.
  bench.Axis(6)->setPosition = std::numeric_limits<double>::quiet_NaN();

  // Commit adds one per cycle and a state change restarts the count, so the last check also proves
  // axis 0 never left its state.
  const std::uint32_t cycles = bench.Axis(0)->stateCycles;
  const std::size_t before = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  ASSERT_EQ(bench.Step(10000), 0u);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
  EXPECT_EQ(bench.Axis(1)->state, AXO_AXIS_STATE_DISCRETE_MOTION);
  // ErrorStop keeps its first code, so these show what stopped each axis, not a later failure.
  EXPECT_EQ(bench.Axis(5)->errorId, AXO_E_DRIVE_READ);
  EXPECT_EQ(bench.Axis(6)->errorId, AXO_E_DYNAMICS_LIMIT);
  EXPECT_EQ(bench.Axis(0)->stateCycles, cycles + 10000);
}

}  // namespace
}  // namespace Qel::Axo::Test
