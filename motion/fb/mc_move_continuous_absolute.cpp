// The MoveContinuousAbsolute block: to `Position`, arriving with
// `EndVelocity`, which it then holds (mc_move_continuous.h).
#include "fb/mc_move_continuous.h"

namespace Qel::Axo {

// Supplies the start values, the concrete class and the C entry points for the absolute form of
// the shared continuous move. The record has a Position, which makes the template take its
// absolute branches, with the direction and modulo-range checks.
template <>
const AXO_FbMoveContinuousAbsolute fb_default<AXO_FbMoveContinuousAbsolute> = {
    0, 0, 0, {}, 0.0, 0.0, 0.0, 0.0, 0.0, 0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveContinuousAbsolute>};

class FbMoveContinuousAbsolutePrivate final : public FbMoveContinuous<AXO_FbMoveContinuousAbsolute> {
 public:
  using FbMoveContinuous::FbMoveContinuous;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbMoveContinuousAbsoluteCreate(QelRefRegistryEntity* entity, AXO_FbMoveContinuousAbsolute** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbMoveContinuousAbsolutePrivate>(entity, record);
}

// Takes records made by the matching Create.
void AXO_FbMoveContinuousAbsoluteRelease(AXO_FbMoveContinuousAbsolute* record) {
  Qel::Axo::AxoFbReleaseMotion(record);
}

}  // extern "C"
