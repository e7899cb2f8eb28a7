// The GroupEnable block: Disabled to Standby, every member at StandStill.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupEnable fb_default<AXO_FbGroupEnable> = {0, 0, 0, 0, 0, AXO_OK,
                                                        Qel::FbExecuteRun<AXO_FbGroupEnable, AXO_Result>};

class FbGroupEnablePrivate final : public GroupExecuteFB<AXO_FbGroupEnable> {
 public:
  using GroupExecuteFB::GroupExecuteFB;

  void OnExecute() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    {
      // Held while the members are read: a release waits for it.
      const AxoGroupLockGuard lock(g);
      if (g->ContainsReleasedAxis()) return Fail(AXO_E_MEMBER_RELEASED);
      if (AxoAxesGroupSize(g) == 0) return Fail(AXO_E_GROUP_EMPTY);
      for (std::uint32_t slot = 0; slot < g->maxAxes; ++slot) {
        AxoAxis* const a = AxoFbGroupMember(g, slot);
        if (a != nullptr && AxoAxisGetStateTS(a) != AXO_AXIS_STATE_STAND_STILL) return Fail(AXO_E_AXIS_NOT_IDLE);
      }
      if (g->state != AXO_GROUP_STATE_DISABLED) return Fail(AXO_E_AXIS_NOT_IDLE);
    }
    AxoGroupSetStandby(g);
    Complete();
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupEnable)
