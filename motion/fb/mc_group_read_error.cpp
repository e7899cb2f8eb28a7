// The GroupReadError block: the group's error code while it is in ErrorStop.
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReadError fb_default<AXO_FbGroupReadError> = {0, 0, 0, 0, 0, AXO_OK, 0,
                                                              Qel::FbEnableRun<AXO_FbGroupReadError, AXO_Result>};

class FbGroupReadErrorPrivate final : public GroupEnableFB<AXO_FbGroupReadError> {
 public:
  using GroupEnableFB::GroupEnableFB;

  void EnableHandler() override {
    AxoAxesGroup* const g = Group();
    record.GroupErrorID = 0;
    if (g == nullptr) return Failed(AXO_E_NO_GROUP);
    {
      const AxoGroupLockGuard lock(g);
      // A group out of ErrorStop may keep its last code: it is not shown.
      if (g->state == AXO_GROUP_STATE_ERROR_STOP) record.GroupErrorID = g->errorId;
    }
    Succeed();
  }

  void OnDisable() override {
    GroupEnableFB::OnDisable();
    record.GroupErrorID = 0;
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReadError)
