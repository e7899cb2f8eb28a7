// What the group blocks share: the lock guard of a group, its state read
// under that lock, the group's dissolution, and the two block bases with
// their reports and exports.
//
// Locking: a group's fields that the cycle writes (state, errorId, the
// members' set values, the buffer's flags) are read under the group
// buffer's lock, and a member's actual values under the axis's lock, in
// that order. The kernel's operations that take the environment's cycle
// lock (group construction and destruction, SetAxisPosition) are called
// without the group's. Members change only through the blocks' own thread.
#pragma once

#include <cstdint>

#include "fb/mc_fb_motion.h"
#include "host_os/qel_osal.h"
#include "kernel/mc_buffer.h"

namespace Qel::Axo {

// Holds the group buffer's lock for a scope (nothing without one).
class AxoGroupLockGuard {
 public:
  explicit AxoGroupLockGuard(const AxoAxesGroup* group)
      : handle_(group->commandBuffer != nullptr && group->commandBuffer->lock != nullptr ? *group->commandBuffer->lock
                                                                                        : 0) {
    QelOsalCSEnter(handle_);
  }
  ~AxoGroupLockGuard() { QelOsalCSLeave(handle_); }
  AxoGroupLockGuard(const AxoGroupLockGuard&) = delete;
  AxoGroupLockGuard& operator=(const AxoGroupLockGuard&) = delete;

 private:
  QelOsalHandle handle_;
};

inline std::uint32_t AxoFbGroupState(const AxoAxesGroup* group) {
  const AxoGroupLockGuard lock(group);
  return group->state;
}

inline bool AxoFbGroupIdle(std::uint32_t state) {
  return state == AXO_GROUP_STATE_DISABLED || state == AXO_GROUP_STATE_STANDBY;
}

inline bool AxoFbGroupHasReleased(const AxoAxesGroup* group) {
  const AxoGroupLockGuard lock(group);
  return group->ContainsReleasedAxis();
}

// The axis of a slot that holds a valid one, else null.
inline AxoAxis* AxoFbGroupMember(const AxoAxesGroup* group, std::uint32_t slot) {
  if (group->members == nullptr || slot >= group->maxAxes) return nullptr;
  const AxoAxesGroupMember& m = group->members[slot];
  return m.valid != 0 ? m.axis : nullptr;
}

// Detaches the handle, takes the group out of the environment and apart, and
// frees its record; *handle becomes 0. Null does nothing.
void AxoFbDissolveGroup(QelRefRegistryEntity* registry, std::uint32_t* handle, AxoAxesGroup* group);
// Dissolves the group when no slot holds an axis.
void AxoFbDropEmptyGroup(QelRefRegistryEntity* registry, std::uint32_t* handle, AxoAxesGroup* group);

// An edge-triggered group block.
template <class T>
class GroupExecuteFB : public Qel::ExecuteFB<T, AXO_Result> {
 public:
  explicit GroupExecuteFB(QelRefRegistryEntity* entity) : Qel::ExecuteFB<T, AXO_Result>(fb_default<T>, entity) {}

 protected:
  // `Done` 1, the other flags and `ErrorID` 0; the block ends done.
  void Complete() {
    Qel::FbRecord::ClearOutputs(this->record);
    this->record.Done = 1;
    this->mainState = kFbDone;
  }
  AxoAxesGroup* Group() const { return AxoFbResolveGroup(this->registry, this->record.AxesGroup); }
};

// A level-triggered group block.
template <class T>
class GroupEnableFB : public Qel::EnableFB<T, AXO_Result> {
 public:
  explicit GroupEnableFB(QelRefRegistryEntity* entity) : Qel::EnableFB<T, AXO_Result>(fb_default<T>, entity) {}

 protected:
  void Succeed() {
    Qel::FbRecord::ClearOutputs(this->record);
    this->record.Valid = 1;
  }
  void Failed(AXO_Result code) { Qel::FbRecord::SetError(this->record, code); }
  AxoAxesGroup* Group() const { return AxoFbResolveGroup(this->registry, this->record.AxesGroup); }
};

// AXO_Fb<Name>Create and Release of a group block.
#define AXO_FB_GROUP_EXPORTS(Name)                                                                 \
  extern "C" AXO_Result AXO_Fb##Name##Create(QelRefRegistryEntity* entity, AXO_Fb##Name** record) { \
    return Qel::Axo::AxoFbCreate<Qel::Axo::Fb##Name##Private>(entity, record);                   \
  }                                                                                                \
  extern "C" void AXO_Fb##Name##Release(AXO_Fb##Name* record) { Qel::Axo::AxoFbRelease(record); }

}  // namespace Qel::Axo
