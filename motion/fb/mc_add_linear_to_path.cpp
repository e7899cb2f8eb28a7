// The AddLinearToPath block: appends a line to `Position` to a path.
#include "fb/mc_fb_path.h"

namespace Qel::Axo {

template <>
const AXO_FbAddLinearToPath fb_default<AXO_FbAddLinearToPath> = {
    0, 0, {}, {}, 0.0, 0.0, 0.0, AXO_BUFFER_MODE_BUFFERED, 0, {}, 0, 0, 0, 0, AXO_OK,
    Qel::FbExecuteRun<AXO_FbAddLinearToPath, AXO_Result>};

inline AXO_MovePoint LinearPoint(const AXO_FbAddLinearToPath& r) { return AxoPathPoint(r, r.Position, kPathLinear); }

class FbAddLinearToPathPrivate final : public AddToPathFB<AXO_FbAddLinearToPath, LinearPoint> {
 public:
  using AddToPathFB::AddToPathFB;
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(AddLinearToPath)
