// The AddCircularToPath block: appends an arc through `AuxPoint` to
// `EndPoint` to a path.
#include "fb/mc_fb_path.h"

namespace Qel::Axo {

template <>
const AXO_FbAddCircularToPath fb_default<AXO_FbAddCircularToPath> = {
    0, 0, {}, {}, {}, 0.0, 0.0, 0.0, AXO_BUFFER_MODE_BUFFERED, 0, {}, 0, 0, 0, 0, AXO_OK,
    Qel::FbExecuteRun<AXO_FbAddCircularToPath, AXO_Result>};

inline AXO_MovePoint CircularPoint(const AXO_FbAddCircularToPath& r) {
  AXO_MovePoint p = AxoPathPoint(r, r.EndPoint, kPathCircular);
  for (int i = 0; i < 3; ++i) p.auxPoint[i] = r.AuxPoint[i];
  return p;
}

class FbAddCircularToPathPrivate final : public AddToPathFB<AXO_FbAddCircularToPath, CircularPoint> {
 public:
  using AddToPathFB::AddToPathFB;
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(AddCircularToPath)
