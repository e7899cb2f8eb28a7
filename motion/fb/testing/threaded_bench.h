// The axis bench as block threads meet it: the periodic cycle runs while
// other threads run blocks, so every axis is made under its own lock and its
// command buffer takes its locks. One place for the blocks' concurrency
// tests and their soak.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "axis_bench.h"

namespace Qel::Axo::Test {

// The cycle at 1 ms on its own thread (priority above 0: SCHED_FIFO where
// permitted).
inline AxisBenchConfig ThreadedBenchConfig(std::uint32_t axes, std::int32_t priority = 0) {
  AxisBenchConfig config;
  config.axes = axes;
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  config.priority = priority;
  return config;
}

// Every drive of the bench answers Power as a real one: scripted, it
// reports power attained (input item 7) `after` reads after being asked.
// Written under each axis's lock, as the running cycle reads the drive.
inline ::testing::AssertionResult ScriptPowerAttained(AxisBench& bench, std::uint32_t after) {
  for (std::uint32_t a = 0; a < bench.Axes(); ++a) {
    AxoAxisLockGuard lock(bench.Axis(a));
    if (QelDriveSimSetScripted(bench.Drive(a), 1) != QEL_DRIVE_SIM_OK) {
      return ::testing::AssertionFailure() << "drive " << a << " not scripted";
    }
    QelDriveSimItemScript attained{};
    attained.hasValue = 1;
    attained.value = 1;
    attained.valueAfter = after;
    if (QelDriveSimScriptInput(bench.Drive(a), 7, &attained) != QEL_DRIVE_SIM_OK) {
      return ::testing::AssertionFailure() << "drive " << a << " refused its power script";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace Qel::Axo::Test
