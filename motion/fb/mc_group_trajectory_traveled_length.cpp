// The GroupTrajectoryTraveledLength block: the group's accumulated path
// length, read under the group buffer's lock (the cycle adds to it).
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group_trajectory.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupTrajectoryTraveledLength fb_default<AXO_FbGroupTrajectoryTraveledLength> = {
    0, 0, {}, 0.0, 0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<AXO_FbGroupTrajectoryTraveledLength, AXO_Result>};

class FbGroupTrajectoryTraveledLengthPrivate final : public GroupEnableFB<AXO_FbGroupTrajectoryTraveledLength> {
 public:
  using GroupEnableFB::GroupEnableFB;

  void EnableHandler() override {
    AxoAxesGroup* const g = Group();
    record.TraveledLength = 0.0;
    if (g == nullptr) return Failed(AXO_E_NO_GROUP);
    double length = 0.0;
    {
      const AxoGroupLockGuard lock(g);
      length = g->traveledLength;
    }
    Succeed();
    record.TraveledLength = length;
  }

  void OnDisable() override {
    GroupEnableFB::OnDisable();
    record.TraveledLength = 0.0;
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupTrajectoryTraveledLength)
