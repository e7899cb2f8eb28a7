// The SetPosition block: redefines the axis's position through the axis's
// own SetAxisPosition, all in the cycle of the edge.
#include "fb/mc_fb_admin.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbSetPosition fb_default<AXO_FbSetPosition> = {
    0, 0, {}, 0.0, 0, {}, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbSetPosition, AXO_Result>};

class FbSetPositionPrivate final : public Qel::ExecuteFB<AXO_FbSetPosition, AXO_Result> {
 public:
  explicit FbSetPositionPrivate(QelRefRegistryEntity* entity) : ExecuteFB(fb_default<AXO_FbSetPosition>, entity) {}

  void ExecuteHandler() override {
    const AXO_FbSetPosition& r = record;
    AxoAxis* const a = AxoFbResolveAxis(registry, r.Axis);
    AxoFbEnd(*this, a == nullptr ? AXO_E_NO_AXIS
                                 : SetAxisPosition(a, registry, r.Relative, r.ExecutionMode, r.ShiftLimits, r.Position));
  }
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(SetPosition)
