// What the axis administration blocks share: an axis a block keeps from one
// Run to the next, and the test that it is still there.
//
// Threads: Get asks the environment under its cycle lock, so it is called
// before the block takes an axis's or a command buffer's lock (the cycle
// holds its cycle lock while it takes those). It is exact for axes released
// from the thread that runs the blocks; a release from another thread between
// Get and the use is the host's fault, as for every block.
#pragma once

#include <cstdint>

#include "fb/mc_fb_motion.h"

namespace Qel::Axo {

class AxoFbHeldAxis {
 public:
  explicit AxoFbHeldAxis(QelRefRegistryEntity* registry) : env_(QelRefRegistryToAxoEnv(registry)) {}

  // Resolves handle and holds the axis; null (nothing held) when it names
  // no axis.
  AxoAxis* Take(QelRefRegistryEntity* registry, std::uint32_t handle) {
    axis_ = AxoFbResolveAxis(registry, handle);
    handle_ = handle;
    return axis_;
  }
  // The held axis while it is in the environment under the handle it was
  // taken by; otherwise null, and nothing is held any more.
  AxoAxis* Get() {
    if (axis_ != nullptr && (AxoEnvIsAxisExist(env_, axis_) == 0 || axis_->handle != handle_)) axis_ = nullptr;
    return axis_;
  }
  void Drop() { axis_ = nullptr; }
  std::uint32_t Handle() const { return handle_; }
  AxoEnvEntity* Env() const { return env_; }

 private:
  AxoEnvEntity* env_;
  AxoAxis* axis_ = nullptr;
  std::uint32_t handle_ = 0;
};

// Ends a one-shot block: `Done` for 0, else `Error` with the code.
template <class T>
void AxoFbEnd(Qel::ExecuteFB<T, AXO_Result>& block, AXO_Result result) {
  if (result != AXO_OK) return block.Fail(result);
  Qel::FbRecord::ClearOutputs(block.record);
  block.record.Done = 1;
  block.mainState = kFbDone;
}

// AXO_Fb<Name>Create and Release of an administration block.
#define AXO_FB_ADMIN_EXPORTS(Name)                                                                  \
  extern "C" AXO_Result AXO_Fb##Name##Create(QelRefRegistryEntity* entity, AXO_Fb##Name** record) { \
    return Qel::Axo::AxoFbCreate<Qel::Axo::Fb##Name##Private>(entity, record);                    \
  }                                                                                                 \
  extern "C" void AXO_Fb##Name##Release(AXO_Fb##Name* record) { Qel::Axo::AxoFbRelease(record); }

}  // namespace Qel::Axo
