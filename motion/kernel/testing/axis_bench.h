// Test support: the kernel's own environment with real axes on simulated
// drives. The bench creates the motion environment on the cycle runner
// (manual unless a period is given), puts a simulation drive-profile object
// into the registry under kDriveName with room for kDrives drives, and creates
// its axes with AXO_AxisRefCreate, axis i bound to drive i (attach data word
// i) under the name "Axis<i>". It sets the message ring to keep every
// severity and category; KernelBench::Messages reads it back.
//
// Not thread-safe: one test thread starts, steps and stops the bench; other
// threads may call the kernel's functions while it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "drive_simulation/drive_sim.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_env.h"
#include "motion_engine/axo_axis.h"

namespace Qel::Axo::Test {

struct AxisBenchConfig {
  std::uint32_t axes = 1;
  double cycleTimeS = 0.001;
  std::uint32_t periodUs = 0;  // 0: cycles run by Step
  std::uint8_t createLock = 0;
  std::uint8_t bufferLocks = 0;
  std::int32_t priority = 0;  // of the periodic cycle thread (SCHED_FIFO above 0 where permitted)
  std::int16_t commandSlots = 4;  // per command buffer
};

class AxisBench {
 public:
  static constexpr const char* kDriveName = "AxisBenchDrives";
  static constexpr std::uint32_t kDrives = 32;

  AxisBench() = default;
  ~AxisBench() { Stop(); }
  AxisBench(const AxisBench&) = delete;
  AxisBench& operator=(const AxisBench&) = delete;

  // 0, or the first refusal: the environment's result, 1000 + the drive
  // object's, 2000 + the registry's, or the axis creation's AXO_Result. A
  // failure leaves nothing behind.
  std::uint32_t Start(const AxisBenchConfig& config = {});
  // Releases the axes that are still there, the drives and the environment.
  void Stop();
  std::uint32_t Step(std::uint32_t cycles);

  // A configuration for drive data of the bench's profile: scales 1000,
  // limits 100 / 1000 / 10000, everything else off, position mode.
  AxoFullAxisConfiguration Configuration(const char* name, std::uint32_t data) const;

  AxoEnvEntity* Env() const { return env_; }
  QelRefRegistryEntity* Registry() const { return AXO_EnvToRefRegistry(env_); }
  QelDriveSim* Drives() const { return sim_; }
  std::uint32_t DriveHandle() const { return drive_handle_; }
  std::uint32_t Handle(std::uint32_t axis) const { return handles_[axis]; }
  std::uint32_t Axes() const { return static_cast<std::uint32_t>(handles_.size()); }
  // The axis of handle i, or null once released.
  AxoAxis* Axis(std::uint32_t axis) const;
  QelDriveSimDrive* Drive(std::uint32_t data) const { return QelDriveSimFind(sim_, data); }
  // Every axis powered and enabled both ways, as the power block leaves an
  // axis (under each axis's lock: the cycle may run).
  void PowerAll();
  // Forgets a handle the test released itself.
  void Forget(std::uint32_t axis) { handles_[axis] = 0; }
  // Takes over an axis the test created in place of axis i (released with
  // the others at Stop).
  void Replace(std::uint32_t axis, std::uint32_t handle) { handles_[axis] = handle; }

 private:
  AxoEnvEntity* env_ = nullptr;
  QelDriveSim* sim_ = nullptr;
  std::uint32_t drive_handle_ = 0;
  std::vector<std::uint32_t> handles_;
};

}  // namespace Qel::Axo::Test
