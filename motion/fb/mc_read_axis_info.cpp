// The ReadAxisInfo block: the drive's power-on readiness and actual power
// from the axis's drive-input items; a failed transfer of either shows
// `Busy` until a later one succeeds.
#include "fb/mc_fb_read.h"

namespace Qel::Axo {

template <>
const AXO_FbReadAxisInfo fb_default<AXO_FbReadAxisInfo> = {0, 0, 0, 0, 0, AXO_OK, 0, 0, {},
                                                          Qel::FbEnableRun<AXO_FbReadAxisInfo, AXO_Result>};

class FbReadAxisInfoPrivate final : public ReadFB<AXO_FbReadAxisInfo> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    const AxoAxisAccess access(registry, record.Axis);
    const AxoAxis* const a = access.axis();
    if (a == nullptr) return Failed(AXO_E_NO_AXIS);
    AxoDriveItem readiness{};
    AxoDriveItem power{};
    {
      // The drive read fills them under it, in Begin.
      const AxoAxisLockGuard lock(a);
      readiness = a->driveInput.powerOnReadiness;
      power = a->driveInput.actualPower;
    }
    AXO_FbReadAxisInfo& r = record;
    if (readiness.status == AXO_DRIVE_ITEM_FAILED || power.status == AXO_DRIVE_ITEM_FAILED) {
      ClearValues();
      Qel::FbRecord::ClearOutputs(r);
      r.Busy = 1;
      return;
    }
    r.ReadyForPowerOn = readiness.value == 0 ? 1 : 0;
    r.PowerOn = power.value == 1 ? 1 : 0;
    Succeed();
  }

  void OnDisable() override {
    ReadFB::OnDisable();
    ClearValues();
  }

 private:
  void ClearValues() { record.ReadyForPowerOn = record.PowerOn = 0; }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadAxisInfo)
