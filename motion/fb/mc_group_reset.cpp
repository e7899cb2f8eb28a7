// The GroupReset block: takes a group out of ErrorStop by running a Reset
// block on every member, then puts the group into Standby. A group in any
// other state is done at once.
//
// The members' Reset blocks are made at Create, one per group slot, in an
// array of the host allocator; they run in this block's Run. A group reset
// that failed leaves some of them with `Execute` high, so every start
// lowers it first: each member's Reset then sees its own rising edge.
#include <cstring>

#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_reset.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupReset fb_default<AXO_FbGroupReset> = {0, 0, 0, 0, 0, AXO_OK,
                                                      Qel::FbExecuteRun<AXO_FbGroupReset, AXO_Result>};

class FbGroupResetPrivate final : public GroupExecuteFB<AXO_FbGroupReset> {
 public:
  explicit FbGroupResetPrivate(QelRefRegistryEntity* entity) : GroupExecuteFB(entity) {
    const std::uint32_t slots = AXO_EnvGetGroupMaxAxesCount(QelRefRegistryToAxoEnv(entity));
    if (slots == 0) return;  // no environment: every group lookup fails
    resets_ = static_cast<AXO_FbReset**>(QelOsalMemAlloc(slots * sizeof(AXO_FbReset*)));
    if (resets_ == nullptr) {
      record.ErrorID = AXO_E_NO_MEMORY;
      return;
    }
    std::memset(resets_, 0, slots * sizeof(AXO_FbReset*));
    for (; slots_ < slots; ++slots_) {
      if (AXO_FbResetCreate(entity, &resets_[slots_]) != AXO_OK) {
        record.ErrorID = AXO_E_NO_MEMORY;
        return;
      }
    }
  }

  ~FbGroupResetPrivate() override {
    for (std::uint32_t i = 0; i < slots_; ++i) AXO_FbResetRelease(resets_[i]);
    QelOsalMemFree(resets_);
  }

  void OnExecute() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    group_ = g;
    settled_ = false;
    // A new edge for member blocks that a failed reset left high (outside
    // the group's lock: a Reset takes the axis handles' section).
    LowerMembers();
    {
      const AxoGroupLockGuard lock(g);
      if (g->ContainsReleasedAxis()) return Fail(AXO_E_MEMBER_RELEASED);
      if (g->state != AXO_GROUP_STATE_ERROR_STOP) return Complete();
      for (std::uint32_t slot = 0; slot < slots_; ++slot) {
        const AxoAxis* const a = AxoFbGroupMember(g, slot);
        resets_[slot]->Axis = a != nullptr ? a->handle : 0;
        resets_[slot]->Execute = a != nullptr ? 1 : 0;
      }
    }
    restartOnEdge = 0;  // no restart while the members reset
  }

  void ExecuteHandler() override {
    if (settled_) return Finish();
    Qel::FbRecord::ClearOutputs(record);
    record.Busy = 1;
    bool busy = false;
    for (std::uint32_t slot = 0; slot < slots_; ++slot) {
      AXO_FbReset* const reset = resets_[slot];
      if (reset->Execute == 0) continue;
      reset->Run(reset);
      if (reset->Error != 0) {
        restartOnEdge = 1;
        return Fail(reset->ErrorID);
      }
      busy = busy || reset->Busy != 0;
    }
    settled_ = !busy;
  }

  void OnDisable() override {
    GroupExecuteFB::OnDisable();
    group_ = nullptr;
    settled_ = false;
  }

 private:
  // The run after every member's Reset was done.
  void Finish() {
    restartOnEdge = 1;
    LowerMembers();
    Complete();
    AxoGroupSetStandby(group_);
  }

  void LowerMembers() {
    for (std::uint32_t slot = 0; slot < slots_; ++slot) {
      resets_[slot]->Execute = 0;
      resets_[slot]->Run(resets_[slot]);
    }
  }

  AXO_FbReset** resets_ = nullptr;
  std::uint32_t slots_ = 0;  // reset blocks made
  AxoAxesGroup* group_ = nullptr;
  bool settled_ = false;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupReset)
