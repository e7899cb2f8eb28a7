// Helpers of the group blocks (see mc_fb_group.h).
#include "fb/mc_fb_group.h"

#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo {

void AxoFbDissolveGroup(QelRefRegistryEntity* registry, std::uint32_t* handle, AxoAxesGroup* group) {
  if (group == nullptr) return;
  // The handle first, so no block finds the group while it is taken apart.
  (void)QelRefRegistryDetachObject(registry, *handle);
  *handle = 0;
  AxoAxesGroupDestruct(group);
  QelOsalMemFree(group);
}

void AxoFbDropEmptyGroup(QelRefRegistryEntity* registry, std::uint32_t* handle, AxoAxesGroup* group) {
  if (group != nullptr && AxoAxesGroupSize(group) == 0) AxoFbDissolveGroup(registry, handle, group);
}

}  // namespace Qel::Axo
