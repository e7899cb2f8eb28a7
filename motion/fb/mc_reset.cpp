// The Reset block: a fault reset, then an error acknowledgement through the
// axis's drive items, then Disabled. One step per cycle under the axis's
// lock (the cycle reads and writes the same items and the state).
#include "motion_engine/axo_fb_reset.h"

#include "fb/mc_fb_motion.h"

namespace Qel::Axo {

template <>
const AXO_FbReset fb_default<AXO_FbReset> = {0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbReset, AXO_Result>};

class FbResetPrivate final : public Qel::ExecuteFB<AXO_FbReset, AXO_Result> {
 public:
  explicit FbResetPrivate(QelRefRegistryEntity* entity) : ExecuteFB(fb_default<AXO_FbReset>, entity) {}

  void OnExecute() override {
    if (AxoFbResolveAxis(registry, record.Axis) == nullptr) return Fail(AXO_E_NO_AXIS);
    resetStep_ = 0;
  }

  void ExecuteHandler() override {
    AXO_FbReset& r = record;
    // Resolved anew, and kept from being released, while the step runs.
    const AxoAxisAccess access(registry, r.Axis);
    AxoAxis* const a = access.axis();
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    Qel::FbRecord::ClearOutputs(r);
    r.Busy = 1;
    // Set by the cycle: read atomically from the block's thread.
    if (__atomic_load_n(&a->cycleStarted, __ATOMIC_ACQUIRE) == 0) return;  // nothing to judge before the first cycle
    const AxoAxisLockGuard lock(a);
    Step(a);
  }

 private:
  void Step(AxoAxis* a) {
    AxoDriveItem& faultReset = a->driveOutput.faultReset;
    AxoDriveItem& acknowledge = a->driveOutput.errorAcknowledge;
    switch (resetStep_) {
      case 0:
        if (AxoAxisGetState(a) != AXO_AXIS_STATE_ERROR_STOP) {
          record.Busy = 0;
          record.Done = 1;
          mainState = 1;
          return;
        }
        // Not in the cycle the axis stopped, nor while it still moves or
        // its stopping ramp runs: Disabled ends the ramp, and a slow one
        // (which the drive's actual values may not show) would leave its
        // last velocity in the set-point.
        if (a->stateCycles == 0 || AxoIsAxisMovingActual(a, 20) != 0 || AxoIsPublishedSetPointMoving(a)) return;
        [[fallthrough]];
      case 1:
        if (a->driveInput.faultState.status != AXO_DRIVE_ITEM_VALID) return;
        if (a->driveInput.faultState.value != 0) {
          resetStep_ = 2;
          return;
        }
        return Acknowledge(a);
      case 2:
        faultReset.value = 1;  // a level, held until confirmed
        faultReset.request = 1;
        faultReset.request2 = 1;
        resetStep_ = 3;
        return;
      case 3:
        if (faultReset.status == AXO_DRIVE_ITEM_FAILED) return Fail(AXO_E_DRIVE_FAULT);
        if (faultReset.status == AXO_DRIVE_ITEM_VALID) {
          faultReset.request = 0;
          faultReset.request2 = 0;
          faultReset.value = 0;
          resetStep_ = 0;
        }
        return;
      case 4:
        return Acknowledge(a);
      case 5:
        acknowledge.value = 1;
        acknowledge.request = 1;
        resetStep_ = 6;
        return;
      case 6:
      case 8:
        if (acknowledge.status == AXO_DRIVE_ITEM_FAILED) return Fail(AXO_E_DRIVE_ERROR);
        if (acknowledge.status == AXO_DRIVE_ITEM_VALID) {
          acknowledge.request = 0;
          acknowledge.value = 0;
          // The pulse: 0 goes out some cycles after the 1 was confirmed.
          pulseCycles_ = 7;
          resetStep_ = resetStep_ == 6 ? 7 : 0;
        }
        return;
      case 7:
        if (--pulseCycles_ > 0) return;
        acknowledge.value = 0;
        acknowledge.request = 1;
        resetStep_ = 8;
        return;
      default:
        resetStep_ = 0;
        return;
    }
  }

  // Step 4: a drive error is acknowledged by a pulse; without one the axis
  // is reset.
  void Acknowledge(AxoAxis* a) {
    resetStep_ = 4;
    if (a->driveInput.errorState.status != AXO_DRIVE_ITEM_VALID) return;
    if (a->driveInput.errorState.value != 0) {
      resetStep_ = 5;
      return Step(a);
    }
    resetStep_ = 0;
    AxoAxisSetDisabled(a);
    a->lagCounter = 0;
    a->windowCounter = 0;
  }

  std::uint32_t resetStep_ = 0;
  std::int32_t pulseCycles_ = 0;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbResetCreate(QelRefRegistryEntity* entity, AXO_FbReset** record) {
  return Qel::Axo::AxoFbCreate<Qel::Axo::FbResetPrivate>(entity, record);
}

void AXO_FbResetRelease(AXO_FbReset* record) { Qel::Axo::AxoFbRelease(record); }

}  // extern "C"
