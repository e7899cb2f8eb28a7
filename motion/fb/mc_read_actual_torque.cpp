// The ReadActualTorque block: the axis's actualTorque as the motion cycle left it.
#include "fb/mc_fb_read.h"

namespace Qel::Axo {

template <>
const AXO_FbReadActualTorque fb_default<AXO_FbReadActualTorque> = {0, 0, 0, 0, 0, AXO_OK, 0.0,
                                                    Qel::FbEnableRun<AXO_FbReadActualTorque, AXO_Result>};

class FbReadActualTorquePrivate final
    : public ReadAxisValueFB<AXO_FbReadActualTorque, &AxoAxis::actualTorque> {
 public:
  using ReadAxisValueFB::ReadAxisValueFB;
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadActualTorque)
