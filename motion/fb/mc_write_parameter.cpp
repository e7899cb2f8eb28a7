// The WriteParameter block: one parameter write by number in the cycle of
// the edge; the write's own refusals are passed on.
#include "fb/mc_fb_admin.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbWriteParameter fb_default<AXO_FbWriteParameter> = {
    0, 0, {}, 0, 0.0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbWriteParameter, AXO_Result>};

class FbWriteParameterPrivate final : public Qel::ExecuteFB<AXO_FbWriteParameter, AXO_Result> {
 public:
  explicit FbWriteParameterPrivate(QelRefRegistryEntity* entity)
      : ExecuteFB(fb_default<AXO_FbWriteParameter>, entity) {}

  void ExecuteHandler() override {
    const AXO_FbWriteParameter& r = record;
    AxoFbEnd(*this, r.ExecutionMode != 0
                        ? AXO_E_NOT_SUPPORTED
                        : AXO_WriteParameterAxisRef(registry, r.Axis, static_cast<AXO_ParameterId>(r.ParameterNumber),
                                                    r.Value));
  }
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(WriteParameter)
