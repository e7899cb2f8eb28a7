// The ReadActualPosition block: axis parameter 14, the actual position (on a
// modulo axis wrapped into the range).
#include "fb/mc_fb_read.h"
#include "motion_engine/axo_axis.h"

namespace Qel::Axo {

template <>
const AXO_FbReadActualPosition fb_default<AXO_FbReadActualPosition> = {
    0, 0, 0, 0, 0, AXO_OK, 0.0, Qel::FbEnableRun<AXO_FbReadActualPosition, AXO_Result>};

class FbReadActualPositionPrivate final : public ReadFB<AXO_FbReadActualPosition> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    double position = 0.0;
    const AXO_Result read = AXO_ReadParameterAxisRef(registry, record.Axis, AXO_PARAM_ActualPosition, &position);
    if (read != AXO_OK) return Failed(read);
    record.Position = position;
    Succeed();
  }

  void OnDisable() override {
    ReadFB::OnDisable();
    record.Position = 0.0;
  }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadActualPosition)
