// Parameter reads and the kinematic helpers run where no heap may be
// touched: neither operator new nor the host's allocator is called.
#include <gtest/gtest.h>

#include <cmath>

#include "axis_bench.h"
#include "host_os/qel_osal.h"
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
  double sink = 0;

  const std::size_t before = qel_test::AllocationCount();
  QelOsalTestMarkAllocations();
  for (int round = 0; round < 100; ++round) {
    for (std::uint32_t n = 0; n <= 52; ++n) {
      double v = 0;
      (void)AXO_ReadParameterAxisRef(bench.Registry(), bench.Handle(0), static_cast<AXO_ParameterId>(n), &v);
      sink += v;
    }
    const AxoAxisKinematicState s{1.0 * round, 10.0, -50.0};
    const AxoAxisKinematicState next = AxoAxisStoppingState(&limits, &s, 0.001);
    sink += next.position + AxoAxisBrakingDistance(0.001, s.velocity, s.acceleration, 1000, 10000);
    sink += AxoAxisInPositionWindow(a) + AxoIsAxisMovingActual(a, 0);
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

}  // namespace
}  // namespace Qel::Axo::Test
