// The ReadParameter block: an axis parameter by number; the parameter
// function's refusal (1205, 1207, 309, 401, ...) is passed on. `Value` stays
// when `Enable` falls.
#include "fb/mc_fb_read.h"
#include "motion_engine/axo_axis.h"

namespace Qel::Axo {

template <>
const AXO_FbReadParameter fb_default<AXO_FbReadParameter> = {
    0, 0, {}, 0, 0, 0, 0, 0, AXO_OK, 0.0, Qel::FbEnableRun<AXO_FbReadParameter, AXO_Result>};

class FbReadParameterPrivate final : public ReadFB<AXO_FbReadParameter> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    double value = 0.0;
    const AXO_Result read =
        AXO_ReadParameterAxisRef(registry, record.Axis, static_cast<AXO_ParameterId>(record.ParameterNumber), &value);
    if (read != AXO_OK) return Failed(read);
    record.Value = value;
    Succeed();
  }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadParameter)
