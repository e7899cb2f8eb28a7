// The GroupSetOverride block: while `Enable` is high, writes its factors into
// the group's command buffer, which rescales the queued group commands.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupSetOverride fb_default<AXO_FbGroupSetOverride> = {
    0, 0, 1.0, 1.0, 1.0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<AXO_FbGroupSetOverride, AXO_Result>};

class FbGroupSetOverridePrivate final : public Qel::EnableFB<AXO_FbGroupSetOverride, AXO_Result> {
 public:
  explicit FbGroupSetOverridePrivate(QelRefRegistryEntity* entity)
      : EnableFB(fb_default<AXO_FbGroupSetOverride>, entity) {}

  void EnableHandler() override {
    AXO_FbGroupSetOverride& r = record;
    AxoAxesGroup* const g = AxoFbResolveGroup(registry, r.AxesGroup);
    AXO_Result result = AXO_E_NO_GROUP;
    if (g != nullptr) {
      const AxoOverride factors{r.VelFactor, r.AccFactor, r.JerkFactor};
      // The buffer's entry point takes no lock; the cycle rescales under it.
      const AxoGroupLockGuard lock(g);
      result = AxoCommandBufferSetOverride(g->commandBuffer, &factors);
    }
    r.Enabled = result == AXO_OK ? 1 : 0;
    r.Busy = 0;
    r.Error = result != AXO_OK ? 1 : 0;
    r.ErrorID = result;
  }

  void OnDisable() override {
    EnableFB::OnDisable();
    record.Enabled = 0;
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupSetOverride)
