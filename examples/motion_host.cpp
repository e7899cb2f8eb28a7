// A host of the motion engine: the environment on a manual cycle processor,
// one axis on a simulation drive, a Power and a MoveAbsolute block run once
// per cycle until the axis stands at its target.
#include <cstdio>

#include "cycle_runner/qel_cycle_proc.h"
#include "drive_simulation/drive_sim.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_env.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_power.h"
#include "object_registry/qel_ref_registry.h"

int main() {
  AxoEnvEntity* env = nullptr;  // cycle processor argument 0: a cycle runs on each QelCycleProcStep
  if (AXO_EnvCreate(&env, 0, 4, 4, 0, 0, 0.001) != AXO_ENV_OK) return 1;
  QelRefRegistryEntity* registry = AXO_EnvToRefRegistry(env);
  QelDriveSim* sim = nullptr;  // the host's simulation drive profile with one drive
  uint32_t drives = 0, axis = 0;
  QelDriveSimCreate(1, 4, &sim);
  QelRefRegistryAttachObject(registry, QelDriveSimProfile(sim), "Drives", &drives);
  AxoFullAxisConfiguration c{};
  std::snprintf(c.name, sizeof c.name, "X");
  c.positionScale = c.velocityScale = 1000.0;  // increments per mm
  c.maxVelocity = 100.0, c.maxAcceleration = 1000.0, c.maxJerk = 10000.0;
  c.applicationMode = AXO_APPLICATION_MODE_POSITION, c.primaryProfile.handle = drives;
  AXO_Result rc = AXO_AxisRefCreate(&axis, &c, 0, registry);  // attaches drive 0 (data 0)
  QelDriveSimSetScripted(QelDriveSimFind(sim, 0), 1);           // answers item by item, as a drive does
  AXO_FbPower* power = nullptr;  // the blocks, run by the host once per cycle
  AXO_FbMoveAbsolute* move = nullptr;
  if (rc == AXO_OK) rc = AXO_FbPowerCreate(registry, &power);
  if (rc == AXO_OK) rc = AXO_FbMoveAbsoluteCreate(registry, &move);
  if (rc == AXO_OK) {
    power->Axis = move->Axis = axis;
    power->Enable = power->EnablePositive = power->EnableNegative = 1;
    move->Position = 25.0, move->Velocity = 50.0, move->Jerk = 5000.0;
    move->Acceleration = move->Deceleration = 500.0;
    for (int cycle = 0; cycle < 5000 && !move->Done && !move->Error; ++cycle) {
      power->Run(power);
      move->Execute = power->Status;  // once the drive is powered
      move->Run(move);
      QelCycleProcStep(AXO_EnvToCycleProc(env), 1);  // Begin, Commit, Compute
    }
  }
  double position = 0;
  AXO_ReadParameterAxisRef(registry, axis, AXO_PARAM_CommandedPosition, &position);
  const bool done = move != nullptr && move->Done != 0;
  std::printf("result %u, MoveAbsolute Done %u, commanded position %.3f\n", rc, done, position);
  AXO_FbMoveAbsoluteRelease(move);
  AXO_FbPowerRelease(power);
  if (axis != 0) AXO_AxisRefRelease(registry, axis);
  QelRefRegistryDetachObject(registry, drives);
  QelDriveSimRelease(sim);
  AXO_EnvRelease(env);
  return done ? 0 : 1;
}
