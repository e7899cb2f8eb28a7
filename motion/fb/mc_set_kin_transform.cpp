// The SetKinTransform block: hands the caller's transform table to the group
// (the group keeps the pointer).
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

template <>
const AXO_FbSetKinTransform fb_default<AXO_FbSetKinTransform> = {
    0, 0, nullptr, 0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbSetKinTransform, AXO_Result>};

class FbSetKinTransformPrivate final : public GroupExecuteFB<AXO_FbSetKinTransform> {
 public:
  using GroupExecuteFB::GroupExecuteFB;

  void OnExecute() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    AxoKinTransform* const table = record.KinTransform;
    if (table == nullptr || table->forward == nullptr || table->inverse == nullptr) return Fail(AXO_E_NULL_ARGUMENT);
    if (record.ExecutionMode != 0) return Fail(AXO_E_NOT_SUPPORTED);
    {
      // The cycle reads the pointer under this lock.
      const AxoGroupLockGuard lock(g);
      if (!AxoFbGroupIdle(g->state)) return Fail(AXO_E_AXIS_NOT_IDLE);
      g->kinTransform = table;
    }
    Complete();
  }
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(SetKinTransform)
