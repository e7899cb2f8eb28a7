// The SetOverride block: while `Enable` is high, writes its factors into the
// axis's command buffer in every Run; the buffer rescales the queued
// commands, the running one too. The factors stay when `Enable` falls.
//
// Locks: the buffer's entry point takes none, and the cycle rescales and
// runs the movables under the buffer's lock, so the block holds that lock,
// and inside it the axis's for the state test (buffer first, as everywhere).
// The held axis is checked to be still there before it is read: a released
// axis's memory is never touched.
#include "fb/mc_fb_admin.h"
#include "fb/mc_fb_coupling.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbSetOverride fb_default<AXO_FbSetOverride> = {
    0, 0, {}, 1.0, 1.0, 1.0, 0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<AXO_FbSetOverride, AXO_Result>};

class FbSetOverridePrivate final : public Qel::EnableFB<AXO_FbSetOverride, AXO_Result> {
 public:
  explicit FbSetOverridePrivate(QelRefRegistryEntity* entity)
      : EnableFB(fb_default<AXO_FbSetOverride>, entity), axis_(entity) {}

  void EnableHandler() override {
    AXO_FbSetOverride& r = record;
    AxoAxis* a = axis_.Get();
    if (a == nullptr || axis_.Handle() != r.Axis) a = axis_.Take(registry, r.Axis);
    const AXO_Result result = a == nullptr ? AXO_E_NO_AXIS : Apply(a);
    r.Enabled = result == AXO_OK ? 1 : 0;
    r.Busy = r.Enabled;
    r.Error = result != AXO_OK ? 1 : 0;
    r.ErrorID = result;
  }

  void OnDisable() override {
    EnableFB::OnDisable();
    record.Enabled = 0;
    axis_.Drop();
  }

 private:
  AXO_Result Apply(AxoAxis* a) {
    const AXO_FbSetOverride& r = record;
    const AxoOverride factors{r.VelFactor, r.AccFactor, r.JerkFactor};
    const AxoFbBufferLockGuard buffer(a);
    {
      const AxoAxisLockGuard lock(a);
      if (a->state == AXO_AXIS_STATE_SYNCHRONIZED_MOTION) return AXO_E_SLAVE_OVERRIDDEN;
    }
    return AxoCommandBufferSetOverride(a->commandBuffer, &factors);
  }

  AxoFbHeldAxis axis_;
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(SetOverride)
