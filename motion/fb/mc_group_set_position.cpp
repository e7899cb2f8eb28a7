// The GroupSetPosition block: redefines the position of every member, slot
// by slot, setting the changed ones back when one fails.
#include <cstring>

#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupSetPosition fb_default<AXO_FbGroupSetPosition> = {
    0, 0, nullptr, 0, 0, 0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<AXO_FbGroupSetPosition, AXO_Result>};

class FbGroupSetPositionPrivate final : public GroupExecuteFB<AXO_FbGroupSetPosition> {
 public:
  explicit FbGroupSetPositionPrivate(QelRefRegistryEntity* entity) : GroupExecuteFB(entity) {
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(entity);
    if (env == nullptr) {
      record.ErrorID = AXO_E_NOT_IN_REGISTRY;
      return;
    }
    slots_ = AXO_EnvGetGroupMaxAxesCount(env);
    const std::size_t bytes = slots_ * sizeof(double);
    record.Position = static_cast<double*>(QelOsalMemAlloc(bytes));
    saved_ = static_cast<double*>(QelOsalMemAlloc(bytes));
    if (record.Position == nullptr || saved_ == nullptr) {
      record.ErrorID = AXO_E_NO_MEMORY;
      return;
    }
    std::memset(record.Position, 0, bytes);
    std::memset(saved_, 0, bytes);
  }

  ~FbGroupSetPositionPrivate() override {
    QelOsalMemFree(record.Position);
    QelOsalMemFree(saved_);
  }

  void OnExecute() override {
    const AXO_FbGroupSetPosition& r = record;
    if (r.CoordSystem > 2) return Fail(AXO_E_COORD_SYSTEM);
    if (r.CoordSystem != 0) return Fail(AXO_E_NOT_SUPPORTED);
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    if (AxoFbGroupHasReleased(g)) return Fail(AXO_E_MEMBER_RELEASED);
    // Not under the group's lock: SetAxisPosition takes the cycle lock.
    const std::uint32_t slots = g->maxAxes < slots_ ? g->maxAxes : slots_;
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      AxoAxis* const a = AxoFbGroupMember(g, slot);
      if (a == nullptr) continue;
      {
        const AxoAxisLockGuard lock(a);
        saved_[slot] = a->actualPosition;
      }
      const AXO_Result set = SetAxisPosition(a, registry, r.Relative, 0, r.ShiftLimits, r.Position[slot]);
      if (set != AXO_OK) {
        SetBack(g, slot);
        return Fail(set);
      }
    }
    Complete();
  }

 private:
  // The slots before failed, the last changed first. Only the first slot's
  // failure is reported (ErrorStop with its code); later ones go unseen.
  void SetBack(AxoAxesGroup* g, std::uint32_t failed) {
    for (std::uint32_t slot = failed; slot-- > 0;) {
      AxoAxis* const a = AxoFbGroupMember(g, slot);
      if (a == nullptr) continue;
      const AXO_Result back = SetAxisPosition(a, registry, 0, 0, record.ShiftLimits, saved_[slot]);
      if (back != AXO_OK && slot == 0) AxoGroupSetErrorstop(g, back);
    }
  }

  double* saved_ = nullptr;  // each member's position before the change
  std::uint32_t slots_ = 0;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupSetPosition)
