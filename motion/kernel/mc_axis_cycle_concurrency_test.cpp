// Begin and Commit of four axes with locks on the periodic cycle while another
// thread writes their lag limit, maximum velocity and negative software limit
// and reads their actual position: each side holds the axis lock for its
// whole access, so ThreadSanitizer sees no race and no check trips on a value
// half written.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "axis_bench.h"
#include "kernel/mc_axis_cycle.h"

namespace Qel::Axo::Test {
namespace {

constexpr std::uint32_t kAxes = 4;
constexpr std::uint32_t kMoving = 2;  // axes 0 and 1; the others stand

// However slowly a loaded machine runs the cycle; only a hang reaches the
// bound.
bool WaitFor(AxisBench& bench, std::uint32_t state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    bool all = true;
    for (std::uint32_t i = 0; i < kAxes; ++i) all = all && AxoAxisGetStateTS(bench.Axis(i)) == state;
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(AxisCycleConcurrency, ParameterAccessMeetsTheCycleUnderTheAxisLock) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = kAxes;
  config.createLock = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  QelRefRegistryEntity* const registry = bench.Registry();
  for (std::uint32_t i = 0; i < kAxes; ++i) {
    ASSERT_EQ(AXO_WriteParameterAxisRef(registry, bench.Handle(i), AXO_PARAM_SoftLimitNegative, -200), AXO_OK);
    ASSERT_EQ(AXO_WriteParameterAxisRef(registry, bench.Handle(i), AXO_PARAM_SoftLimitPositive, 200), AXO_OK);
    ASSERT_EQ(AXO_WriteParameterAxisRef(registry, bench.Handle(i), AXO_PARAM_POSITIONAL_LIMITS, 2), AXO_OK);
    AxoAxis* const a = bench.Axis(i);
    AxoAxisLockGuard lock(a);
    a->driveOutput.targetPower.value = 1;
  }
  ASSERT_TRUE(WaitFor(bench, AXO_AXIS_STATE_STAND_STILL));
  // Moving axes with a set-point at rest: Commit checks them every cycle.
  for (std::uint32_t i = 0; i < kMoving; ++i) {
    AxoAxis* const a = bench.Axis(i);
    AxoAxisLockGuard lock(a);
    AxoAxisSetDiscreteMotion(a);
  }

  unsigned unexpected = 0;
  unsigned written = 0;
  std::thread writer([&] {
    double first = -1;
    // Bounded; ends once the cycle has run 50 times alongside.
    for (unsigned n = 0; n < 1000000; ++n) {
      for (std::uint32_t i = 0; i < kAxes; ++i) {
        const std::uint32_t h = bench.Handle(i);
        const AXO_Result lag = AXO_WriteParameterAxisRef(registry, h, AXO_PARAM_PositionLagValue, 1.0 + n % 3);
        const AXO_Result velocity = AXO_WriteParameterAxisRef(registry, h, AXO_PARAM_MaxVelocity, 100.0 + n % 2);
        const AXO_Result limit = AXO_WriteParameterAxisRef(registry, h, AXO_PARAM_SoftLimitNegative, -200.0 - n % 5);
        double position = 0;
        const AXO_Result read = AXO_ReadParameterAxisRef(registry, h, AXO_PARAM_ActualPosition, &position);
        const AXO_Result velocityExpected = i < kMoving ? AXO_E_AXIS_NOT_IDLE : AXO_OK;
        if (lag != AXO_OK || velocity != velocityExpected || limit != AXO_OK || read != AXO_OK) ++unexpected;
        ++written;
      }
      double cycles = 0;
      if (AXO_ReadParameterAxisRef(registry, bench.Handle(kAxes - 1), AXO_PARAM_StateCycles, &cycles) != AXO_OK) {
        ++unexpected;
        break;
      }
      if (first < 0) first = cycles;
      if (cycles >= first + 50) break;
    }
  });
  writer.join();
  EXPECT_EQ(unexpected, 0u);
  EXPECT_GT(written, 0u);
  for (std::uint32_t i = 0; i < kAxes; ++i) {
    EXPECT_EQ(AxoAxisGetStateTS(bench.Axis(i)), i < kMoving ? AXO_AXIS_STATE_DISCRETE_MOTION : AXO_AXIS_STATE_STAND_STILL)
        << i;
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
