// The Detach block: asks the drive for its operating mode, waits for it and
// for the axis's first cycle, then records the state and the mode and puts
// the axis into Detached. Each start begins at the first step with the mode
// unknown, so a second run (on this or another axis) waits for its own drive.
#include "fb/mc_fb_admin.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbDetach fb_default<AXO_FbDetach> = {0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbDetach, AXO_Result>};

namespace {

bool Detachable(std::uint32_t state) {
  return state == AXO_AXIS_STATE_DISABLED || state == AXO_AXIS_STATE_STAND_STILL;
}

// 0 when the axis is the master of none; 266 when it is; 1207 when the query
// failed. Takes the environment's cycle lock: never under an axis lock.
AXO_Result NotAMaster(AxoEnvEntity* env, AxoAxis* a) {
  std::uint8_t linked = 0;
  if (AXO_EnvIsAxisLinked(env, a, &linked) != AXO_ENV_OK) return AXO_E_INVALID_VALUE;
  return linked != 0 ? AXO_E_AXIS_IS_MASTER : AXO_OK;
}

}  // namespace

class FbDetachPrivate final : public Qel::ExecuteFB<AXO_FbDetach, AXO_Result> {
 public:
  explicit FbDetachPrivate(QelRefRegistryEntity* entity) : ExecuteFB(fb_default<AXO_FbDetach>, entity), axis_(entity) {}

  void OnExecute() override {
    step_ = 0;
    driveMode_ = -1;
    AxoAxis* const a = axis_.Take(registry, record.Axis);
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    const std::uint32_t state = AxoAxisGetStateTS(a);
    if (state == AXO_AXIS_STATE_DETACHED) {
      Qel::FbRecord::ClearOutputs(record);
      record.Done = 1;
      mainState = kFbDone;
      return;
    }
    if (!Detachable(state)) return Fail(AXO_E_AXIS_NOT_IDLE);
    const AXO_Result master = NotAMaster(axis_.Env(), a);
    if (master != AXO_OK) return Fail(master);
  }

  void ExecuteHandler() override {
    AXO_FbDetach& r = record;
    AxoAxis* const a = axis_.Get();
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    Qel::FbRecord::ClearOutputs(r);
    r.Busy = 1;
    if (step_ == 0) {
      restartOnEdge = 0;  // a new edge does not restart the wait
      if (!ModeKnown(a)) return;
      step_ = 1;
    }
    // A link made while the block waited counts as at the start.
    const AXO_Result master = NotAMaster(axis_.Env(), a);
    if (master != AXO_OK) return Stop(master);
    const AxoAxisLockGuard lock(a);
    // The axis may have been started while the block waited: a moving axis
    // left without commands would never be stopped.
    if (!Detachable(a->state)) return Stop(AXO_E_AXIS_NOT_IDLE);
    a->detachState = a->state;
    a->detachApplicationMode = static_cast<std::uint32_t>(driveMode_);
    AxoAxisSetDetached(a);
    restartOnEdge = 1;
    r.Busy = 0;
    r.Done = 1;
    mainState = kFbDone;
  }

 private:
  // Step 0: asks for the mode; true once it is known and the axis has run a
  // cycle (the request is withdrawn then). The cycle exchanges the item
  // under the axis's lock.
  bool ModeKnown(AxoAxis* a) {
    const AxoAxisLockGuard lock(a);
    AxoDriveItem& mode = a->driveInput.applicationModeActual;
    mode.request = 1;
    if (driveMode_ < 1 && mode.status == AXO_DRIVE_ITEM_VALID) driveMode_ = mode.value;
    if (driveMode_ < 0 || __atomic_load_n(&a->cycleStarted, __ATOMIC_ACQUIRE) == 0) return false;
    mode.request = 0;
    return true;
  }

  void Stop(AXO_Result code) {
    restartOnEdge = 1;
    Fail(code);
  }

  AxoFbHeldAxis axis_;
  std::int32_t driveMode_ = -1;
  std::uint32_t step_ = 0;
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(Detach)
