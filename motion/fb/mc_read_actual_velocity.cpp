// The ReadActualVelocity block: the axis's actualVelocity as the motion cycle left it.
#include "fb/mc_fb_read.h"

namespace Qel::Axo {

template <>
const AXO_FbReadActualVelocity fb_default<AXO_FbReadActualVelocity> = {0, 0, 0, 0, 0, AXO_OK, 0.0,
                                                    Qel::FbEnableRun<AXO_FbReadActualVelocity, AXO_Result>};

class FbReadActualVelocityPrivate final
    : public ReadAxisValueFB<AXO_FbReadActualVelocity, &AxoAxis::actualVelocity> {
 public:
  using ReadAxisValueFB::ReadAxisValueFB;
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadActualVelocity)
