// The GroupReadActualAcceleration block: each member's actual acceleration
// (0 for a slot without an axis), per axis or through the group's forward
// transform, and their length, the path acceleration.
#include "fb/mc_fb_group_read.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReadActualAcceleration fb_default<AXO_FbGroupReadActualAcceleration> = {
    0, 0, 0, 0, 0, 0, AXO_OK, nullptr, 0.0, Qel::FbEnableRun<AXO_FbGroupReadActualAcceleration, AXO_Result>};

class FbGroupReadActualAccelerationPrivate final
    : public GroupReadValueFB<AXO_FbGroupReadActualAcceleration, GroupValue::kAcceleration> {
 public:
  using GroupReadValueFB::GroupReadValueFB;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReadActualAcceleration)
