// The ReadMotionState block: constant velocity, speeding up or slowing down,
// and the direction, from the actual (Source 1) or commanded (Source 0)
// velocity and acceleration.
#include <cmath>

#include "fb/mc_fb_read.h"

namespace Qel::Axo {

template <>
const AXO_FbReadMotionState fb_default<AXO_FbReadMotionState> = {
    0, 0, {}, 1, 0, 0, 0, 0, AXO_OK, 0, 0, 0, 0, 0, {}, Qel::FbEnableRun<AXO_FbReadMotionState, AXO_Result>};

class FbReadMotionStatePrivate final : public ReadFB<AXO_FbReadMotionState> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    const AxoAxisAccess access(registry, record.Axis);
    const AxoAxis* const a = access.axis();
    ClearStates();
    if (a == nullptr) return Failed(AXO_E_NO_AXIS);
    if (record.Source > 1) return Failed(AXO_E_VALUE_SOURCE);
    double v = 0.0;
    double acc = 0.0;
    {
      // Begin writes both pairs under it.
      const AxoAxisLockGuard lock(a);
      v = record.Source == 1 ? a->actualVelocity : a->commandedVelocity;
      acc = record.Source == 1 ? a->actualAcceleration : a->commandedAcceleration;
    }
    AXO_FbReadMotionState& r = record;
    const bool constant = std::fabs(acc) <= kFbTolerance;
    // The speed grows when v and a share a sign, and when the axis starts
    // from rest in either direction.
    const bool accelerating = !constant && (v * acc > 0.0 || std::fabs(v) <= kFbTolerance);
    r.ConstantVelocity = constant ? 1 : 0;
    r.Accelerating = accelerating ? 1 : 0;
    r.Decelerating = !constant && !accelerating ? 1 : 0;
    r.PositiveDirection = v > 0.0 ? 1 : 0;
    r.NegativeDirection = v < 0.0 ? 1 : 0;
    Succeed();
  }

  void OnDisable() override {
    ReadFB::OnDisable();
    ClearStates();
  }

 private:
  void ClearStates() {
    AXO_FbReadMotionState& r = record;
    r.ConstantVelocity = r.Accelerating = r.Decelerating = r.PositiveDirection = r.NegativeDirection = 0;
  }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadMotionState)
