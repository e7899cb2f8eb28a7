// The UngroupAllAxes block: empties every slot and dissolves the group.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

template <>
const AXO_FbUngroupAllAxes fb_default<AXO_FbUngroupAllAxes> = {0, 0, 0, 0, 0, AXO_OK,
                                                              Qel::FbExecuteRun<AXO_FbUngroupAllAxes, AXO_Result>};

class FbUngroupAllAxesPrivate final : public GroupExecuteFB<AXO_FbUngroupAllAxes> {
 public:
  using GroupExecuteFB::GroupExecuteFB;

  void OnExecute() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    if (!AxoFbGroupIdle(AxoFbGroupState(g))) return Fail(AXO_E_GROUP_STATE);
    // Empty slots answer 1208, which says nothing here.
    for (std::uint32_t slot = 0; slot < g->maxAxes; ++slot) (void)AxoAxesGroupRemoveAxis(g, slot);
    AxoFbDissolveGroup(registry, &record.AxesGroup, g);
    Complete();
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(UngroupAllAxes)
