// The Unsync block (GearOut, CamOut): the axis's own maintain-velocity
// command, queued aborting, ends its coupling.
#include "motion_engine/axo_fb_unsync.h"

#include "fb/mc_fb_coupling.h"
#include "fb/mc_fb_move.h"

namespace Qel::Axo {

template <>
const AXO_FbUnsync fb_default<AXO_FbUnsync> = {0, 0, 0, 0, 0, AXO_OK, FbExecuteRun<AXO_FbUnsync, AXO_Result>};

template <class T>
class FbUnSyncPrivate final : public Qel::ExecuteFB<T, AXO_Result> {
 public:
  explicit FbUnSyncPrivate(QelRefRegistryEntity* entity) : Qel::ExecuteFB<T, AXO_Result>(fb_default<T>, entity) {}

  void OnExecute() override {
    AxoAxis* const a = AxoFbResolveAxis(this->registry, this->record.Axis);
    if (a == nullptr) return this->Fail(AXO_E_NO_AXIS);
    // The set-point velocity is written by the cycle under the buffer's
    // lock, the state under the axis's; the buffer's comes first, and the
    // attach (which takes it again) runs outside the axis's.
    AxoFbBufferLockGuard buffer(a);
    AxoCommandCfgPart1 cfg{};
    {
      AxoAxisLockGuard lock(a);
      if (AxoAxisGetState(a) != AXO_AXIS_STATE_SYNCHRONIZED_MOTION) return this->Fail(AXO_E_AXIS_NOT_IDLE);
      cfg = AxoFbMoveConfiguration(a->maxVelocity, a->maxAcceleration, a->maxJerk, AXOM_MOVEMENT_VELOCITY);
      cfg.endVelocity = a->setVelocity;
    }
    const AXO_Result attached =
        AxoAxisAttachCommand(a, &a->maintainVelocity, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) return this->Fail(attached);
    axis_ = a;
  }

  void ExecuteHandler() override {
    T& r = this->record;
    Qel::FbRecord::ClearOutputs(r);
    if (axis_ != nullptr) {
      r.Busy = 1;
      axis_ = nullptr;
      return;
    }
    r.Done = 1;
    this->mainState = kFbDone;
  }

 private:
  AxoAxis* axis_ = nullptr;  // set from the start to the first handler call
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbUnsyncCreate(QelRefRegistryEntity* entity, AXO_FbUnsync** record) {
  return Qel::Axo::AxoFbCreate<Qel::Axo::FbUnSyncPrivate<AXO_FbUnsync>>(entity, record);
}

void AXO_FbUnsyncRelease(AXO_FbUnsync* record) { Qel::Axo::AxoFbRelease(record); }

AXO_Result AXO_FbGearOutCreate(QelRefRegistryEntity* entity, AXO_FbUnsync** record) {
  return AXO_FbUnsyncCreate(entity, record);
}

void AXO_FbGearOutRelease(AXO_FbUnsync* record) { AXO_FbUnsyncRelease(record); }

AXO_Result AXO_FbCamOutCreate(QelRefRegistryEntity* entity, AXO_FbUnsync** record) {
  return AXO_FbUnsyncCreate(entity, record);
}

void AXO_FbCamOutRelease(AXO_FbUnsync* record) { AXO_FbUnsyncRelease(record); }

}  // extern "C"
