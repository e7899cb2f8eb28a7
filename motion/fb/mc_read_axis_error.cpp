// The ReadAxisError block: the code an axis in ErrorStop was stopped with,
// 0 in every other state; state and code read together under the axis lock.
#include "fb/mc_fb_read.h"

namespace Qel::Axo {

template <>
const AXO_FbReadAxisError fb_default<AXO_FbReadAxisError> = {0, 0, 0, 0, 0, AXO_OK, AXO_OK,
                                                            Qel::FbEnableRun<AXO_FbReadAxisError, AXO_Result>};

class FbReadAxisErrorPrivate final : public ReadFB<AXO_FbReadAxisError> {
 public:
  using ReadFB::ReadFB;

  void EnableHandler() override {
    const AxoAxisAccess access(registry, record.Axis);
    AxoAxis* const a = access.axis();
    if (a == nullptr) return Failed(AXO_E_NO_AXIS);
    {
      const AxoAxisLockGuard lock(a);
      record.AxisErrorID = AxoAxisGetState(a) == AXO_AXIS_STATE_ERROR_STOP ? a->errorId : AXO_OK;
    }
    Succeed();
  }

  void OnDisable() override {
    ReadFB::OnDisable();
    record.AxisErrorID = AXO_OK;
  }
};

}  // namespace Qel::Axo

AXO_FB_READ_EXPORTS(ReadAxisError)
