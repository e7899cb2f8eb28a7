// The GroupReadActualVelocity block: each member's actual velocity (0 for a
// slot without an axis), per axis or through the group's forward transform,
// and their length, the path velocity.
#include "fb/mc_fb_group_read.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReadActualVelocity fb_default<AXO_FbGroupReadActualVelocity> = {
    0, 0, 0, 0, 0, 0, AXO_OK, nullptr, 0.0, Qel::FbEnableRun<AXO_FbGroupReadActualVelocity, AXO_Result>};

class FbGroupReadActualVelocityPrivate final
    : public GroupReadValueFB<AXO_FbGroupReadActualVelocity, GroupValue::kVelocity> {
 public:
  using GroupReadValueFB::GroupReadValueFB;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReadActualVelocity)
