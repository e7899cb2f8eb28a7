// The GroupReadConfiguration block: the registry handle of the axis in a
// group slot.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReadConfiguration fb_default<AXO_FbGroupReadConfiguration> = {
    0, 0, 0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<AXO_FbGroupReadConfiguration, AXO_Result>};

class FbGroupReadConfigurationPrivate final : public GroupEnableFB<AXO_FbGroupReadConfiguration> {
 public:
  using GroupEnableFB::GroupEnableFB;

  void EnableHandler() override {
    AXO_FbGroupReadConfiguration& r = record;
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Failed(AXO_E_NO_GROUP);
    // Held until return, so the slot checked below is still the one whose handle is read.
    const AxoGroupLockGuard lock(g);
    // The range test comes first because it guards the index: with maxAxes 3, slots 0 to 2 go on
    // and 3 fails here.
    if (r.IdentInGroup >= g->maxAxes || g->members == nullptr || g->members[r.IdentInGroup].axis == nullptr) {
      return Failed(AXO_E_GROUP_SLOT);
    }
    if (g->ContainsReleasedAxis()) return Failed(AXO_E_MEMBER_RELEASED);
    // 0 goes on to the read, 1 and 2 are known but not supported, and 3 or more is an invalid
    // coordinate system.
    if (r.CoordSystem > 2) return Failed(AXO_E_COORD_SYSTEM);
    if (r.CoordSystem != 0) return Failed(AXO_E_NOT_SUPPORTED);
    r.Axis = g->members[r.IdentInGroup].axis->handle;
    Succeed();
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReadConfiguration)
