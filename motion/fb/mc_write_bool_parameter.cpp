// The WriteBoolParameter block: one flag parameter (2, 3, 4, 7, 31, 32, 35,
// 36) written as 0.0 or 1.0 in the cycle of the edge; other numbers 1207.
#include "fb/mc_fb_admin.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbWriteBoolParameter fb_default<AXO_FbWriteBoolParameter> = {
    0, 0, {}, 0, 0, {}, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbWriteBoolParameter, AXO_Result>};

class FbWriteBoolParameterPrivate final : public Qel::ExecuteFB<AXO_FbWriteBoolParameter, AXO_Result> {
 public:
  explicit FbWriteBoolParameterPrivate(QelRefRegistryEntity* entity)
      : ExecuteFB(fb_default<AXO_FbWriteBoolParameter>, entity) {}

  void ExecuteHandler() override {
    const AXO_FbWriteBoolParameter& r = record;
    AXO_Result result = AXO_E_NOT_SUPPORTED;
    if (r.ExecutionMode == 0) {
      // The handle first: a wrong one is 1205 whatever the number.
      result = AxoFbResolveAxis(registry, r.Axis) == nullptr
                   ? AXO_E_NO_AXIS
                   : AXO_WriteBoolParameterAxisRef(registry, r.Axis, static_cast<AXO_ParameterId>(r.ParameterNumber),
                                                   r.Value);
    }
    AxoFbEnd(*this, result);
  }
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(WriteBoolParameter)
