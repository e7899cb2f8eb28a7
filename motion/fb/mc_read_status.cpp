// The ReadStatus block: one flag for the axis state, read under the axis
// lock.
#include "fb/mc_fb_read.h"

namespace Qel::Axo {

// Turns the axis state into one-hot flags: each enabled Run clears the nine, looks up the axis and
// sets the flag of its current state, and disabling clears them again.
template <>
const AXO_FbReadStatus fb_default<AXO_FbReadStatus> = {0, 0, 0, 0, 0, AXO_OK, 0, 0, 0, 0, 0, 0, 0, 0, 0, {},
                                                      Qel::FbEnableRun<AXO_FbReadStatus, AXO_Result>};

class FbReadStatusPrivate final : public ReadFB<AXO_FbReadStatus> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    // Held until the method returns, so a release cannot free the axis while its state is read.
    const AxoAxisAccess access(registry, record.Axis);
    AxoAxis* const a = access.axis();
    // Comes before the null check, so a failed Run shows no flag from an earlier one; after
    // StandStill turns to DiscreteMotion, only DiscreteMotion is 1.
    ClearStates();
    if (a == nullptr) return Failed(AXO_E_NO_AXIS);
    AXO_FbReadStatus& r = record;
    switch (AxoAxisGetStateTS(a)) {
      case AXO_AXIS_STATE_ERROR_STOP: r.ErrorStop = 1; break;
      case AXO_AXIS_STATE_DISABLED: r.Disabled = 1; break;
      case AXO_AXIS_STATE_STOPPING: r.Stopping = 1; break;
      case AXO_AXIS_STATE_HOMING: r.Homing = 1; break;
      case AXO_AXIS_STATE_STAND_STILL: r.StandStill = 1; break;
      case AXO_AXIS_STATE_DISCRETE_MOTION: r.DiscreteMotion = 1; break;
      case AXO_AXIS_STATE_CONTINUOUS_MOTION: r.ContinuousMotion = 1; break;
      case AXO_AXIS_STATE_SYNCHRONIZED_MOTION: r.SynchronizedMotion = 1; break;
      case AXO_AXIS_STATE_DETACHED: r.Detached = 1; break;
      // A state without a flag leaves all nine at 0, yet the Run still succeeds.
      default: break;
    }
    Succeed();
  }

  void OnDisable() override {
    ReadFB::OnDisable();
    ClearStates();
  }

 private:
  void ClearStates() {
    AXO_FbReadStatus& r = record;
    r.ErrorStop = r.Disabled = r.Stopping = r.Homing = r.StandStill = 0;
    r.DiscreteMotion = r.ContinuousMotion = r.SynchronizedMotion = r.Detached = 0;
  }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadStatus)
