// The bench with the kernel's environment and axes (see axis_bench.h).
#include "axis_bench.h"

#include <cstdio>
#include <cstring>

#include "message_ring/message_ring.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {

// Builds in order of dependence: the registry belongs to the environment, the drive object is
// attached to that registry, and the axes need the resulting handle in their configuration.
// Calling it on a running bench takes the old one down first.
std::uint32_t AxisBench::Start(const AxisBenchConfig& config) {
  Stop();
  QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
  // Messages left by an earlier bench of the same program are not this one's
  // (a batch ends with one 0; a second 0 means the ring is empty).
  QelMessageRecord m;
  while (QelMessageBufferGet(&m) == 1 || QelMessageBufferGet(&m) == 1) {
  }
  const AxoEnvResult env = AXO_EnvCreate(&env_, config.periodUs, config.commandSlots, 2, config.bufferLocks, config.priority, config.cycleTimeS);
  if (env != AXO_ENV_OK) {
    // Nothing has been built on the environment yet, so clearing the pointer is enough, and Stop
    // will not try to release it.
    env_ = nullptr;
    return env;
  }
  const std::uint32_t drives = QelDriveSimCreate(kDrives, 4, &sim_);
  if (drives != QEL_DRIVE_SIM_OK) {
    Stop();
    return 1000 + drives;
  }
  const std::uint32_t attached = QelRefRegistryAttachObject(Registry(), QelDriveSimProfile(sim_), kDriveName,
                                                            &drive_handle_);
  if (attached != QEL_REF_REGISTRY_OK) {
    Stop();
    return 2000 + attached;
  }
  for (std::uint32_t i = 0; i < config.axes; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Axis%u", i);
    const AxoFullAxisConfiguration c = Configuration(name, i);
    std::uint32_t handle = 0;
    const AXO_Result created = AXO_AxisRefCreate(&handle, &c, config.createLock, Registry());
    if (created != AXO_OK) {
      Stop();
      return created;
    }
    // Kept only after a successful creation, so when a later axis is refused Stop releases exactly
    // those made before it.
    handles_.push_back(handle);
  }
  return 0;
}

// Undoes Start in reverse. The environment goes last because Registry() is derived from it. The
// members are reset on the way, so a second call finds no axes, handle or environment left to
// release.
void AxisBench::Stop() {
  // Through the kernel's release, newest first, as a host takes its axes down.
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
    // A 0 marks an axis the test has already released and reported through Forget.
    if (*it != 0) AXO_AxisRefRelease(Registry(), *it);
  }
  handles_.clear();
  if (drive_handle_ != 0) QelRefRegistryDetachObject(Registry(), drive_handle_);
  drive_handle_ = 0;
  QelDriveSimRelease(sim_);
  sim_ = nullptr;
  if (env_ != nullptr) AXO_EnvRelease(env_);
  env_ = nullptr;
}

std::uint32_t AxisBench::Step(std::uint32_t cycles) { return QelCycleProcStep(AXO_EnvToCycleProc(env_), cycles); }

// Needs the drive handle from Start to bind to the bench's drives; the empty initialisation leaves
// the fields not named here at zero.
AxoFullAxisConfiguration AxisBench::Configuration(const char* name, std::uint32_t data) const {
  AxoFullAxisConfiguration c{};
  std::snprintf(c.name, sizeof c.name, "%s", name);
  c.positionScale = 1000.0;
  c.velocityScale = 1000.0;
  c.maxVelocity = 100.0;
  c.maxAcceleration = 1000.0;
  c.maxJerk = 10000.0;
  c.applicationMode = AXO_APPLICATION_MODE_POSITION;
  std::snprintf(c.primaryProfile.name, sizeof c.primaryProfile.name, "%s", kDriveName);
  c.primaryProfile.handle = drive_handle_;
  c.primaryProfile.data = data;
  return c;
}

AxoAxis* AxisBench::Axis(std::uint32_t axis) const {
  // Guards the index; a handle in range still goes through the registry lookup.
  if (axis >= handles_.size()) return nullptr;
  return AxoAxisFromObject(QelRefRegistryAt(Registry(), handles_[axis]));
}

void AxisBench::PowerAll() {
  for (std::uint32_t i = 0; i < handles_.size(); ++i) {
    AxoAxis* a = Axis(i);
    if (a == nullptr) continue;
    // Held for one axis at a time and released at the end of the pass, so a running cycle may see
    // some axes powered before others.
    AxoAxisLockGuard lock(a);
    a->driveOutput.targetPower.value = 1;
    a->enablePositive = a->enableNegative = 1;
  }
}

}  // namespace Qel::Axo::Test
