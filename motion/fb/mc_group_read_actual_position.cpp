// The GroupReadActualPosition block: each member's actual position (a slot
// without an axis keeps its entry), per axis or through the group's forward
// transform.
#include "fb/mc_fb_group_read.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReadActualPosition fb_default<AXO_FbGroupReadActualPosition> = {
    0, 0, 0, 0, 0, 0, AXO_OK, nullptr, Qel::FbEnableRun<AXO_FbGroupReadActualPosition, AXO_Result>};

class FbGroupReadActualPositionPrivate final
    : public GroupReadValueFB<AXO_FbGroupReadActualPosition, GroupValue::kPosition> {
 public:
  using GroupReadValueFB::GroupReadValueFB;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReadActualPosition)
