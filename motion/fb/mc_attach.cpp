// The Attach block: gathers the drive's fault, power and operating mode,
// waits until the drive stands, then brings the Detached axis back into the
// state it was detached from (or into ErrorStop 780 for a drive fault). One
// step per call, under the axis's lock: the cycle exchanges the drive items
// and writes the positions under it.
//
// The drive's values count by "non-zero": a fault, power or motion reported
// as a negative number is known and set, never taken for "not yet known" nor
// for standing still.
#include "fb/mc_fb_admin.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbAttach fb_default<AXO_FbAttach> = {0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbAttach, AXO_Result>};

class FbAttachPrivate final : public Qel::ExecuteFB<AXO_FbAttach, AXO_Result> {
 public:
  explicit FbAttachPrivate(QelRefRegistryEntity* entity) : ExecuteFB(fb_default<AXO_FbAttach>, entity), axis_(entity) {}

  void OnExecute() override {
    Forget();
    AxoAxis* const a = axis_.Take(registry, record.Axis);
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    if (AxoAxisGetStateTS(a) != AXO_AXIS_STATE_DETACHED) return Fail(AXO_E_AXIS_NOT_IDLE);
  }

  void OnDisable() override {
    ExecuteFB::OnDisable();
    Forget();
  }

  void ExecuteHandler() override {
    AXO_FbAttach& r = record;
    AxoAxis* const a = axis_.Get();
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    Qel::FbRecord::ClearOutputs(r);
    r.Busy = 1;
    const AxoAxisLockGuard lock(a);
    switch (step_) {
      case 0:
        return Gather(a);
      case 1:
        Indicate(a);
        if (moving_ <= 0) step_ = 2;
        return;
      case 2:
        return Restore(a);
      default:
        restartOnEdge = 1;
        r.Busy = 0;
        r.Done = 1;
        mainState = kFbDone;
        return;
    }
  }

 private:
  void Forget() {
    step_ = 0;
    fault_ = power_ = moving_ = driveMode_ = -1;
  }

  // 1 for a valid non-zero value, 0 for a valid 0, -1 for an item not valid.
  static std::int32_t Flag(const AxoDriveItem& item) {
    if (item.status != AXO_DRIVE_ITEM_VALID) return -1;
    return item.value != 0 ? 1 : 0;
  }

  // The standstill indicator of the drive's mode into moving_; an indicator
  // not valid (or a mode without one) keeps the last value.
  void Indicate(const AxoAxis* a) {
    const AxoDriveInputRecord& in = a->driveInput;
    std::int32_t now = -1;
    switch (driveMode_) {
      case AXO_APPLICATION_MODE_TORQUE:
        now = Flag(in.input11);
        break;
      case AXO_APPLICATION_MODE_VELOCITY:
        now = Flag(in.actualVelocityRaw);
        break;
      case AXO_APPLICATION_MODE_POSITION:
        // Too few positions to tell counts as moving.
        if (in.actualPositionRaw.status == AXO_DRIVE_ITEM_VALID) now = AxoIsAxisMovingActual(a, 20) != 0 ? 1 : 0;
        break;
      default:
        break;
    }
    if (now >= 0) moving_ = now;
  }

  // Step 0.
  void Gather(AxoAxis* a) {
    AxoDriveInputRecord& in = a->driveInput;
    if (fault_ < 0) fault_ = Flag(in.errorState);
    if (power_ < 0) power_ = Flag(in.actualPower);
    in.applicationModeActual.request = 1;
    if (driveMode_ < 1 && in.applicationModeActual.status == AXO_DRIVE_ITEM_VALID) {
      driveMode_ = in.applicationModeActual.value;
    }
    if (driveMode_ < 0) return;
    if (moving_ != 0) Indicate(a);
    if (fault_ < 0 || power_ < 0 || moving_ < 0) return;
    step_ = moving_ > 0 ? 1 : 2;
    in.applicationModeActual.request = 0;
  }

  // Step 2.
  void Restore(AxoAxis* a) {
    if (fault_ != 0) {
      restartOnEdge = 0;
      AxoAxisSetErrorStop(a, AXO_E_DRIVE_ERROR);
      step_ = 3;
      return;
    }
    if (static_cast<std::uint32_t>(driveMode_) != a->detachApplicationMode) return Stop(AXO_E_ATTACH_MODE);
    if (power_ == 0 && a->detachState == AXO_AXIS_STATE_DISABLED) {
      restartOnEdge = 0;
      AxoAxisSetDisabled(a);
      step_ = 3;
      return;
    }
    if (power_ != 0 && a->detachState == AXO_AXIS_STATE_STAND_STILL) {
      // The set-point starts where the drive stands: no jump.
      a->setPosition = a->actualPosition;
      a->commandedPosition = a->previousActualPosition;
      restartOnEdge = 0;
      AxoAxisSetStandStill(a);
      step_ = 3;
      return;
    }
    Stop(AXO_E_ATTACH_POWER);
  }

  void Stop(AXO_Result code) {
    restartOnEdge = 1;
    Fail(code);
  }

  AxoFbHeldAxis axis_;
  std::int32_t fault_ = -1;
  std::int32_t power_ = -1;
  std::int32_t moving_ = -1;
  std::int32_t driveMode_ = -1;
  std::uint32_t step_ = 0;
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(Attach)
