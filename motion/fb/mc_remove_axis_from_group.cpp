// The RemoveAxisFromGroup block: empties a slot; the group's last axis
// leaving dissolves the group.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

template <>
const AXO_FbRemoveAxisFromGroup fb_default<AXO_FbRemoveAxisFromGroup> = {
    0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbRemoveAxisFromGroup, AXO_Result>};

class FbRemoveAxisFromGroupPrivate final : public GroupExecuteFB<AXO_FbRemoveAxisFromGroup> {
 public:
  using GroupExecuteFB::GroupExecuteFB;

  void OnExecute() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    if (!AxoFbGroupIdle(AxoFbGroupState(g))) return Fail(AXO_E_GROUP_STATE);
    // The slot number is judged by the group function, whose result code becomes the block's
    // error.
    const AXO_Result removed = AxoAxesGroupRemoveAxis(g, record.IdentInGroup);
    if (removed != AXO_OK) return Fail(removed);
    // Reached only after a successful removal, so a refused one leaves the group standing. The
    // handle goes in by address because dissolving the group concerns the caller's record as well.
    AxoFbDropEmptyGroup(registry, &record.AxesGroup, g);
    Complete();
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(RemoveAxisFromGroup)
