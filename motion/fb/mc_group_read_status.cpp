// The GroupReadStatus block: one flag for the group state, the buffer's
// in-position flag, and whether the members' set motion is constant, speeding
// up or slowing down.
#include <cmath>

#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReadStatus fb_default<AXO_FbGroupReadStatus> = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<AXO_FbGroupReadStatus, AXO_Result>};

class FbGroupReadStatusPrivate final : public GroupEnableFB<AXO_FbGroupReadStatus> {
 public:
  using GroupEnableFB::GroupEnableFB;

  void EnableHandler() override {
    AXO_FbGroupReadStatus& r = record;
    ClearStates();
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Failed(AXO_E_NO_GROUP);
    const AxoGroupLockGuard lock(g);
    r.ConstantVelocity = 1;
    switch (g->state) {
      case AXO_GROUP_STATE_ERROR_STOP: r.GroupErrorStop = 1; break;
      case AXO_GROUP_STATE_DISABLED: r.GroupDisabled = 1; break;
      case AXO_GROUP_STATE_STOPPING: r.GroupStopping = 1; break;
      case AXO_GROUP_STATE_HOMING: r.GroupHoming = 1; break;
      case AXO_GROUP_STATE_STANDBY: r.GroupStandby = 1; break;
      case AXO_GROUP_STATE_MOVING: r.GroupMoving = 1; break;
      default: break;
    }
    r.InPosition = g->commandBuffer != nullptr ? g->commandBuffer->finished : 0;
    if (g->ContainsReleasedAxis()) return Failed(AXO_E_MEMBER_RELEASED);
    ReadMotion(g);
    Succeed();
  }

  void OnDisable() override {
    GroupEnableFB::OnDisable();
    ClearStates();
  }

 private:
  // From the members' set values as the last cycle published them (a
  // member's own buffer writes the live ones without the locks held here).
  // The speed grows when the summed velocity x acceleration is above 0, and
  // when the group starts from rest; it falls only when that sum is below 0.
  void ReadMotion(const AxoAxesGroup* g) {
    bool constant = true;
    bool atRest = true;
    double s = 0.0;
    for (std::uint32_t slot = 0; slot < g->maxAxes; ++slot) {
      const AxoAxis* const a = AxoFbGroupMember(g, slot);
      if (a == nullptr) continue;
      const AxoAxisLockGuard lock(a);
      const AxoAxisKinematicState& set = a->publishedSetPoint;
      constant = constant && std::fabs(set.acceleration) <= kFbTolerance;
      atRest = atRest && std::fabs(set.velocity) <= kFbTolerance;
      s += set.velocity * set.acceleration;
    }
    AXO_FbGroupReadStatus& r = record;
    r.ConstantVelocity = constant ? 1 : 0;
    if (constant) return;
    const bool accelerating = s > 0.0 || atRest;
    r.Accelerating = accelerating ? 1 : 0;
    r.Decelerating = !accelerating && s < 0.0 ? 1 : 0;
  }

  void ClearStates() {
    AXO_FbGroupReadStatus& r = record;
    r.GroupMoving = r.GroupHoming = r.GroupErrorStop = r.GroupStandby = r.GroupStopping = r.GroupDisabled = 0;
    r.ConstantVelocity = r.Accelerating = r.Decelerating = r.InPosition = 0;
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReadStatus)
