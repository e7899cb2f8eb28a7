// Helpers shared by the function blocks (see mc_fb_motion.h).
#include "fb/mc_fb_motion.h"

#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo {

// Look up registry handles for the blocks and give back typed pointers, null when the handle does
// not name such an object.
AxoAxis* AxoFbResolveAxis(QelRefRegistryEntity* registry, std::uint32_t handle) {
  return AxoAxisFromObject(QelRefRegistryAt(registry, handle));
}

AxoAxesGroup* AxoFbResolveGroup(QelRefRegistryEntity* registry, std::uint32_t handle) {
  auto* group = static_cast<AxoAxesGroup*>(QelRefRegistryAt(registry, handle));
  // The null test comes first because kind is read through the pointer.
  return group != nullptr && group->kind == AXO_GROUP_KIND ? group : nullptr;
}

}  // namespace Qel::Axo
