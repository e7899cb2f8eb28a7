// The MoveContinuousRelative block: by `Distance`, arriving with
// `EndVelocity`, which it then holds (mc_move_continuous.h).
#include "fb/mc_move_continuous.h"

namespace Qel::Axo {

// Supplies the start values, the concrete class and the C entry points for the relative form of
// the shared continuous move. The record has no Position, so the template reads Distance, skips
// the target checks and uses 0 as direction.
template <>
const AXO_FbMoveContinuousRelative fb_default<AXO_FbMoveContinuousRelative> = {
    0, 0, 0, {}, 0.0, 0.0, 0.0, 0.0, 0.0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveContinuousRelative>};

class FbMoveContinuousRelativePrivate final : public FbMoveContinuous<AXO_FbMoveContinuousRelative> {
 public:
  using FbMoveContinuous::FbMoveContinuous;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbMoveContinuousRelativeCreate(QelRefRegistryEntity* entity, AXO_FbMoveContinuousRelative** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbMoveContinuousRelativePrivate>(entity, record);
}

// Takes records made by the matching Create.
void AXO_FbMoveContinuousRelativeRelease(AXO_FbMoveContinuousRelative* record) {
  Qel::Axo::AxoFbReleaseMotion(record);
}

}  // extern "C"
