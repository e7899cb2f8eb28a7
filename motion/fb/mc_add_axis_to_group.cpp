// The AddAxisToGroup block: puts an axis into a group slot, making the group
// first when `AxesGroup` is 0.
#include <new>

#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo {

// Adds the axis to the group when Execute rises. OnExecute resolves the group handle, Add checks
// the axis first and the group second, and MakeGroup builds a group only for handle 0. handle_ and
// group_ carry the group between these steps, and handle_ goes back to AxesGroup whether the add
// succeeds or fails. Only after a successful add is the traveled length reset, under the group's
// lock.
template <>
const AXO_FbAddAxisToGroup fb_default<AXO_FbAddAxisToGroup> = {
    0, 0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbAddAxisToGroup, AXO_Result>};

class FbAddAxisToGroupPrivate final : public GroupExecuteFB<AXO_FbAddAxisToGroup> {
 public:
  using GroupExecuteFB::GroupExecuteFB;

  void OnExecute() override {
    handle_ = record.AxesGroup;
    group_ = handle_ != 0 ? Group() : nullptr;
    const AXO_Result result = Add();
    if (result != AXO_OK) {
      AxoFbDropEmptyGroup(registry, &handle_, group_);
      record.AxesGroup = handle_;
      group_ = nullptr;
      return Fail(result);
    }
    {
      const AxoGroupLockGuard lock(group_);
      group_->traveledLength = 0.0;
    }
    Complete();
  }

  void OnDisable() override {
    GroupExecuteFB::OnDisable();
    group_ = nullptr;
  }

 private:
  AXO_Result Add() {
    AXO_FbAddAxisToGroup& r = record;
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(registry);
    {
      // The checks of the axis, under the handles' section (no cycle lock
      // may be taken inside it).
      const AxoAxisAccess access(registry, r.Axis);
      AxoAxis* const a = access.axis();
      if (a == nullptr) return AXO_E_NO_AXIS;
      if (r.IdentInGroup >= AXO_EnvGetAxesCapacity(env)) return AXO_E_GROUP_SLOT;
      if (AxoAxisGetStateTS(a) != AXO_AXIS_STATE_STAND_STILL) return AXO_E_AXIS_NOT_IDLE;
      if (AxoAxisIsModulo(a) != 0) return AXO_E_INVALID_VALUE;
    }
    if (handle_ != 0) {
      if (group_ == nullptr) return AXO_E_NO_GROUP;
      if (!AxoFbGroupIdle(AxoFbGroupState(group_))) return AXO_E_GROUP_STATE;
    } else {
      const AXO_Result made = MakeGroup(env);
      if (made != AXO_OK) return made;
    }
    r.AxesGroup = handle_;
    // The first access ended with its scope, so the axis is looked up afresh: it may have gone
    // while the group was being checked or made. That failure also goes through OnExecute, which
    // then deals with a group just created.
    const AxoAxisAccess access(registry, r.Axis);
    if (access.axis() == nullptr) return AXO_E_NO_AXIS;
    return AxoAxesGroupAddAxis(group_, access.axis(), r.IdentInGroup);
  }

  // A new group attached under its own name.
  AXO_Result MakeGroup(AxoEnvEntity* env) {
    if (env == nullptr) return AXO_E_NOT_IN_REGISTRY;
    void* const memory = QelOsalMemAlloc(sizeof(AxoAxesGroup));
    if (memory == nullptr) return AXO_E_NO_MEMORY;
    auto* const g = new (memory) AxoAxesGroup{};
    AXO_Result result = AxoAxesGroupConstruct(g);
    std::uint32_t handle = 0;
    if (result == AXO_OK && QelRefRegistryAttachObject(registry, g, g->name, &handle) != 0) {
      result = AXO_E_NOT_IN_REGISTRY;
    }
    // Construct and attach share this exit: the group is destructed before its memory is freed,
    // and group_ and handle_ keep their null and 0.
    if (result != AXO_OK) {
      AxoAxesGroupDestruct(g);
      QelOsalMemFree(g);
      return result;
    }
    group_ = g;
    handle_ = handle;
    return AXO_OK;
  }

  std::uint32_t handle_ = 0;
  AxoAxesGroup* group_ = nullptr;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(AddAxisToGroup)
