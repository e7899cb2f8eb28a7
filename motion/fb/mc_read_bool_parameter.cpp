// The ReadBoolParameter block: a boolean axis parameter by number; the
// parameter function's refusal is passed on. `Value` stays when `Enable`
// falls.
#include "fb/mc_fb_read.h"
#include "motion_engine/axo_axis.h"

namespace Qel::Axo {

template <>
const AXO_FbReadBoolParameter fb_default<AXO_FbReadBoolParameter> = {
    0, 0, {}, 0, 0, 0, 0, 0, AXO_OK, 0, {}, Qel::FbEnableRun<AXO_FbReadBoolParameter, AXO_Result>};

class FbReadBoolParameterPrivate final : public ReadFB<AXO_FbReadBoolParameter> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    std::uint8_t value = 0;
    const AXO_Result read = AXO_ReadBoolParameterAxisRef(
        registry, record.Axis, static_cast<AXO_ParameterId>(record.ParameterNumber), &value);
    if (read != AXO_OK) return Failed(read);
    record.Value = value;
    Succeed();
  }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadBoolParameter)
