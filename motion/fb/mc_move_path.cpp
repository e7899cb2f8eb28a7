// The MovePath block: runs a path on an axes group through five
// MoveLinearAbsolute and five MoveCircularAbsolute blocks of its own, one
// segment fed per Run, at most four started and not finished. It queues no
// command of its own; its inner blocks run inside its Run, in its thread.
#include <algorithm>
#include <array>
#include <utility>

#include "fb/mc_fb_path.h"
#include "motion_engine/axo_fb_group_motion.h"

namespace Qel::Axo {

// Three coordinates of a point go into arrays of groupMaxAxes elements.
static_assert(AXO_ENV_GROUP_MAX_AXES >= 3, "a path point's three coordinates fit a group's slots");

template <>
const AXO_FbMovePath fb_default<AXO_FbMovePath> = {0,       0, 0, {}, 0, AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0,
                                                   0,       {}, AXO_OK, FbMotionRun<AXO_FbMovePath>};

class FbMovePathPrivate final : public GroupMoveFB<AXO_FbMovePath> {
 public:
  static constexpr std::uint32_t kBlocks = 5;
  // Segments started and not finished at most.
  static constexpr std::uint32_t kInFlight = 4;

  explicit FbMovePathPrivate(QelRefRegistryEntity* entity) : GroupMoveFB(fb_default<AXO_FbMovePath>, entity) {
    record.TransitionParameter = Allocate(parameter_);
    for (std::uint32_t i = 0; i < kBlocks && record.ErrorID == AXO_OK; ++i) {
      AXO_Result made = AXO_FbMoveLinearAbsoluteCreate(entity, &linear_[i]);
      if (made == AXO_OK) made = AXO_FbMoveCircularAbsoluteCreate(entity, &circular_[i]);
      if (made != AXO_OK) Fail(made);
    }
  }

  ~FbMovePathPrivate() override {
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      AXO_FbMoveLinearAbsoluteRelease(linear_[i]);
      AXO_FbMoveCircularAbsoluteRelease(circular_[i]);
    }
  }

  void OnExecute() override {
    const AXO_FbMovePath& r = record;
    if (!BindGroup()) return;
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    if (r.TransitionMode > kFbTransitionModeMax) return Fail(AXO_E_FB_TRANSITION_MODE);
    if (r.CoordSystem > kFbCircularChoiceMax) return Fail(AXO_E_COORD_SYSTEM);
    AxoPathData* path = AxoDataResolve<AxoPathData>(registry, r.Path);
    if (path == nullptr) return Refuse(AXO_E_NOT_IN_REGISTRY);
    if (path->size == 0) return Refuse(AXO_E_INVALID_VALUE);
    for (std::uint32_t i = 0; i < path->size; ++i) {
      const AXO_MovePoint& p = path->entries[i];
      if ((p.pointType != kPathLinear && p.pointType != kPathCircular) || p.velocity < 0.0 || p.acceleration < 0.0 ||
          p.deceleration < 0.0) {
        return Fail(AXO_E_INVALID_VALUE);
      }
    }
    path_.Take(path);
    Qel::FbRecord::ClearOutputs(record);
    record.Busy = 1;
  }

  void ExecuteHandler() override {
    if (ShowGroupState(false)) return;
    if (!Scan()) return;
    if (!Feed()) return;
    AXO_FbMovePath& r = record;
    if (activeSeen_ != 0) {
      Qel::FbRecord::ClearOutputs(r);
      r.Busy = 1;
      r.Active = 1;
    }
    ForEach([this](auto* b) {
      if (b->Done != 0 || b->CommandAborted != 0 || b->Error != 0) b->Execute = 0;
      if (b->Done != 0) ++finishedCount_;
      b->Run(b);
    });
    if (finishedCount_ == nextIndex_) {
      SetCommandState(AXO_FB_CMD_DONE);
      Qel::FbRecord::ClearOutputs(r);
      r.Done = 1;
      mainState = kFbDone;
    }
  }

  // The inner blocks are let go: each runs once with `Execute` low (a
  // finished one clears, a busy one goes on to its command's end), and the
  // path is free again.
  void OnDisable() override {
    Qel::FbRecord::ClearOutputs(record);
    ForEach([](auto* b) {
      b->Execute = 0;
      b->Run(b);
    });
    path_.Drop();
    finishedCount_ = 0;
    nextIndex_ = 0;
    activeSeen_ = 0;
  }

 private:
  // The start refused with commandState 5.
  void Refuse(AXO_Result code) {
    SetCommandState(AXO_FB_CMD_ERROR);
    Fail(code);
  }

  // Linear 0, circular 0, linear 1, ... circular 4.
  template <class F>
  void ForEach(F f) {
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      f(linear_[i]);
      f(circular_[i]);
    }
  }

  // What an inner block shows that decides MovePath's outputs.
  enum class Shown { Nothing, Active, Error, Aborted };
  template <class T>
  static Shown ShownBy(const T* b) {
    if (b->Active != 0) return Shown::Active;
    if (b->Error != 0) return Shown::Error;
    return b->CommandAborted != 0 ? Shown::Aborted : Shown::Nothing;
  }

  // The first inner block that is active, failed or aborted decides; false
  // when MovePath ended.
  bool Scan() {
    AXO_FbMovePath& r = record;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      for (const auto& [shown, code] : {std::pair{ShownBy(linear_[i]), linear_[i]->ErrorID},
                                       std::pair{ShownBy(circular_[i]), circular_[i]->ErrorID}}) {
        switch (shown) {
          case Shown::Active:
            activeSeen_ = 1;
            return true;
          case Shown::Error:
            Fail(code);
            return false;
          case Shown::Aborted:
            Qel::FbRecord::ClearOutputs(r);
            r.CommandAborted = 1;
            mainState = kFbDone;
            return false;
          case Shown::Nothing:
            break;
        }
      }
    }
    if (r.Active != 0) activeSeen_ = 1;
    return true;
  }

  // Starts the next segment on an idle block of its kind; false when none
  // is idle (257, MovePath ended).
  bool Feed() {
    AXO_FbMovePath& r = record;
    const AxoPathData* path = path_.get();
    if (r.Done != 0 || r.CommandAborted != 0 || r.Error != 0 || path == nullptr || nextIndex_ >= path->size ||
        nextIndex_ - finishedCount_ >= kInFlight) {
      return true;
    }
    SetCommandState(AXO_FB_CMD_QUEUED);
    r.Busy = 1;
    const AXO_MovePoint& p = path->entries[nextIndex_];
    const bool first = nextIndex_ == 0;
    if (p.pointType == kPathLinear) {
      AXO_FbMoveLinearAbsolute* b = Idle(linear_);
      if (b == nullptr) return NoIdleBlock();
      Fill(*b, p, first);
      std::copy_n(p.position, 3, b->Position);
    } else {
      AXO_FbMoveCircularAbsolute* b = Idle(circular_);
      if (b == nullptr) return NoIdleBlock();
      Fill(*b, p, first);
      b->CircMode = AXO_CIRCULAR_MODE_BORDER;
      std::copy_n(p.position, 3, b->EndPoint);
      std::copy_n(p.auxPoint, 3, b->AuxPoint);
    }
    ++nextIndex_;
    return true;
  }

  bool NoIdleBlock() {
    SetCommandState(AXO_FB_CMD_ERROR);
    Fail(AXO_E_NULL_ARGUMENT);
    ++nextIndex_;
    return false;
  }

  template <class T>
  static T* Idle(const std::array<T*, kBlocks>& blocks) {
    for (T* b : blocks) {
      if (b->Done == 0 && b->Busy == 0 && b->Active == 0 && b->CommandAborted == 0 && b->Error == 0) return b;
    }
    return nullptr;
  }

  // The fields both kinds take; the first segment's blending is MovePath's.
  template <class T>
  void Fill(T& b, const AXO_MovePoint& p, bool first) const {
    const AXO_FbMovePath& r = record;
    b.AxesGroup = r.AxesGroup;
    b.Velocity = p.velocity;
    b.Acceleration = p.acceleration;
    b.Jerk = p.deceleration;
    b.CoordSystem = r.CoordSystem;
    b.BufferMode = first ? r.BufferMode : static_cast<AXO_BufferMode>(p.bufferMode);
    b.TransitionMode = first ? r.TransitionMode : p.transitionMode;
    std::copy_n(first ? r.TransitionParameter : p.transitionParameter, 3, b.TransitionParameter);
    b.Execute = 1;
  }

  FbCoordinates parameter_;  // the record's transition parameters
  std::array<AXO_FbMoveLinearAbsolute*, kBlocks> linear_{};
  std::array<AXO_FbMoveCircularAbsolute*, kBlocks> circular_{};
  AxoDataHold<AxoPathData> path_;
  std::uint32_t finishedCount_ = 0;
  std::uint32_t nextIndex_ = 0;
  std::uint8_t activeSeen_ = 0;
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(MovePath)
