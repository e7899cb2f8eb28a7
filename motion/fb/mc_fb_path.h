// What the two add blocks share: the checks of the path and the inputs, and
// the append of the point their record describes.
//
// Threads: as the execute blocks (motion_engine/axo_fb.h); the path is read
// and written in the block's thread.
#pragma once

#include <cstdint>

#include "fb/mc_data_table.h"
#include "fb/mc_fb_admin.h"
#include "fb/mc_fb_group_move.h"
#include "motion_engine/axo_fb_path.h"

namespace Qel::Axo {

// T's block builds its point with Point(); the rest is common.
template <class T, AXO_MovePoint (*Point)(const T&)>
class AddToPathFB : public Qel::ExecuteFB<T, AXO_Result> {
 public:
  explicit AddToPathFB(QelRefRegistryEntity* entity) : Qel::ExecuteFB<T, AXO_Result>(fb_default<T>, entity) {}

  // The path's capacity was reserved at its creation: the append never
  // allocates.
  void OnExecute() override {
    const T& r = this->record;
    AxoPathData* path = AxoDataResolve<AxoPathData>(this->registry, r.Path);
    if (path == nullptr) return this->Fail(AXO_E_NO_PATH);
    if (path->useCount != 0) return this->Fail(AXO_E_PATH_IN_USE);
    if (path->size == path->capacity) return this->Fail(AXO_E_PATH_FULL);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return this->Fail(AXO_E_BUFFER_MODE);
    if (r.TransitionMode > kFbTransitionModeMax) return this->Fail(AXO_E_FB_TRANSITION_MODE);
    // An aborting point starts a new path.
    if (r.BufferMode == AXO_BUFFER_MODE_ABORTING) path->size = 0;
    AxoFbEnd(*this, path->Append(Point(r)));
  }
};

// The point's fields that both add blocks fill alike.
template <class T>
AXO_MovePoint AxoPathPoint(const T& r, const double (&position)[3], std::uint32_t type) {
  AXO_MovePoint p{};
  for (int i = 0; i < 3; ++i) {
    p.position[i] = position[i];
    p.transitionParameter[i] = r.TransitionParameter[i];
  }
  p.pointType = type;
  p.velocity = r.Velocity;
  p.acceleration = r.Acceleration;
  p.deceleration = r.Jerk;  // the jerk limit, as the path blocks read it
  p.bufferMode = r.BufferMode;
  p.transitionMode = r.TransitionMode;
  return p;
}

// A point's movement types.
inline constexpr std::uint32_t kPathLinear = 1;
inline constexpr std::uint32_t kPathCircular = 2;

}  // namespace Qel::Axo
