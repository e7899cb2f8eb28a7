// The GroupDisable block: Standby to Disabled.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

// Disables a group that stands in Standby: the block resolves its group, checks the state, sets it
// Disabled and completes within the same Run; on a failed check it reports a code and leaves the
// group alone.
template <>
const AXO_FbGroupDisable fb_default<AXO_FbGroupDisable> = {0, 0, 0, 0, 0, AXO_OK,
                                                          Qel::FbExecuteRun<AXO_FbGroupDisable, AXO_Result>};

class FbGroupDisablePrivate final : public GroupExecuteFB<AXO_FbGroupDisable> {
 public:
  using GroupExecuteFB::GroupExecuteFB;

  void OnExecute() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    // Disabled counts as a wrong state too, so disabling twice fails the second time.
    if (AxoFbGroupState(g) != AXO_GROUP_STATE_STANDBY) return Fail(AXO_E_AXIS_NOT_IDLE);
    AxoGroupSetDisabled(g);
    Complete();
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupDisable)
