// The PathSelect block: copies the points of `SourcePath` into `Path`
// within its reserved capacity.
#include <cstring>

#include "fb/mc_fb_path.h"

namespace Qel::Axo {

template <>
const AXO_FbPathSelect fb_default<AXO_FbPathSelect> = {0, 0, 0, 0, {}, 0, 0, 0, 0, 0, AXO_OK,
                                                      Qel::FbExecuteRun<AXO_FbPathSelect, AXO_Result>};

class FbPathSelectPrivate final : public Qel::ExecuteFB<AXO_FbPathSelect, AXO_Result> {
 public:
  explicit FbPathSelectPrivate(QelRefRegistryEntity* entity) : ExecuteFB(fb_default<AXO_FbPathSelect>, entity) {}

  void OnExecute() override {
    const AXO_FbPathSelect& r = record;
    // The group is only checked; the copy does not use it.
    if (AxoFbResolveGroup(registry, r.AxesGroup) == nullptr) return Fail(AXO_E_NO_GROUP);
    const AxoPathData* source = AxoDataResolve<AxoPathData>(registry, r.SourcePath);
    AxoPathData* path = AxoDataResolve<AxoPathData>(registry, r.Path);
    if (source == nullptr || path == nullptr) return Fail(AXO_E_NO_PATH);
    if (source->size > path->capacity) return Fail(AXO_E_PATH_FULL);
    if (path->useCount != 0) return Fail(AXO_E_PATH_IN_USE);
    if (source != path && source->size != 0) {
      std::memcpy(path->entries, source->entries, sizeof(AXO_MovePoint) * source->size);
    }
    path->size = source->size;
    AxoFbEnd(*this, AXO_OK);
  }
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(PathSelect)
