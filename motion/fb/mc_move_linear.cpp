// MoveLinearAbsolute and MoveLinearRelative: a line of the group's path to
// `Position`, or by `Distance` from where the move starts.
#include <cstring>

#include "fb/mc_fb_group_move.h"
#include "motion_engine/axo_fb_group_motion.h"

namespace Qel::Axo {

template <>
const AXO_FbMoveLinearAbsolute fb_default<AXO_FbMoveLinearAbsolute> = {
    0, 0, 0, {}, nullptr, 0.0, 0.0, 0.0, 0, AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveLinearAbsolute>};
template <>
const AXO_FbMoveLinearRelative fb_default<AXO_FbMoveLinearRelative> = {
    0, 0, {}, nullptr, 0.0, 0.0, 0.0, 0, AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveLinearRelative>};

// Coords: the record's target array; relative: 1 for MoveLinearRelative.
template <class T, double* T::*Coords, std::uint8_t relative>
class LinearMoveFB : public GroupMoveFB<T> {
 public:
  explicit LinearMoveFB(QelRefRegistryEntity* entity) : GroupMoveFB<T>(fb_default<T>, entity) {
    this->record.*Coords = this->Allocate(coords_);
    this->record.TransitionParameter = this->Allocate(parameter_);
    this->Allocate(target_);
    this->Allocate(keptParameter_);
  }

  void OnExecute() override {
    const T& r = this->record;
    if (!this->BindGroup()) return;
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return this->Fail(AXO_E_BUFFER_MODE);
    if (r.TransitionMode > kFbTransitionModeMax) return this->Fail(AXO_E_FB_TRANSITION_MODE);
    Keep();
    bufferMode_ = r.BufferMode;
    const AxoCommandCfgPart4 cfg = Configuration();
    const AXO_Result appended =
        AxoGroupAppendCommand(this->group, &this->bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (appended != AXO_OK) return this->Fail(appended);
    Qel::FbRecord::ClearOutputs(this->record);
    this->record.Busy = 1;
  }

  void ExecuteHandler() override {
    if (this->ShowGroupState(false)) return;
    const T& r = this->record;
    bool continuous = false;
    if constexpr (requires { r.ContinuousUpdate; }) continuous = this->continuousUpdate != 0 && r.ContinuousUpdate != 0;
    if (this->restartRequest == 0 && !continuous) return;
    if (!this->SameGroup()) return;
    if (r.BufferMode != bufferMode_) return this->Fail(AXO_E_BUFFER_MODE_CHANGED);
    if (!Changed()) return;
    Keep();
    const AxoCommandCfgPart4 cfg = Configuration();
    const AXO_Result updated = AxoGroupUpdateCommand(this->group, &this->bufferable, &cfg);
    if (updated != AXO_OK) this->Fail(updated);
  }

  AXO_Result CmdActiveHandler() override { return this->ActivateMove(); }
  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    return this->ProcessMove(in, out);
  }

 private:
  // Any coordinate or transition parameter, or a limit, beyond 1e-8, or
  // another transition mode (`CoordSystem` is not compared).
  bool Changed() const {
    const T& r = this->record;
    for (std::uint32_t i = 0; i < this->slots_; ++i) {
      if (!AxoFbEqual((r.*Coords)[i], target_.data()[i])) return true;
      if (!AxoFbEqual(r.TransitionParameter[i], keptParameter_.data()[i])) return true;
    }
    return r.TransitionMode != transitionMode_ || !AxoFbEqual(r.Velocity, velocity_) ||
           !AxoFbEqual(r.Acceleration, acceleration_) || !AxoFbEqual(r.Jerk, jerk_);
  }

  void Keep() {
    const T& r = this->record;
    if (this->slots_ != 0) {
      std::memcpy(target_.data(), r.*Coords, sizeof(double) * this->slots_);
      std::memcpy(keptParameter_.data(), r.TransitionParameter, sizeof(double) * this->slots_);
    }
    velocity_ = r.Velocity;
    acceleration_ = r.Acceleration;
    jerk_ = r.Jerk;
    coordSystem_ = r.CoordSystem;
    transitionMode_ = r.TransitionMode;
  }

  AxoCommandCfgPart4 Configuration() const {
    AxoCommandCfgPart4 cfg = AxoFbGroupConfiguration(velocity_, acceleration_, jerk_, AXOM_MOVEMENT_LINEAR);
    cfg.coordinateSystem = coordSystem_;
    cfg.relative = relative;
    cfg.target = target_.data();
    cfg.transitionMode = transitionMode_;
    cfg.transitionParameter = keptParameter_.data();
    return cfg;
  }

  FbCoordinates coords_;     // the record's target array
  FbCoordinates parameter_;  // the record's transition parameters
  FbCoordinates target_;
  FbCoordinates keptParameter_;
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  std::uint32_t coordSystem_ = 0;
  std::uint32_t transitionMode_ = 0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
};

class FbMoveLinearAbsolutePrivate final
    : public LinearMoveFB<AXO_FbMoveLinearAbsolute, &AXO_FbMoveLinearAbsolute::Position, 0> {
 public:
  using LinearMoveFB::LinearMoveFB;
};

class FbMoveLinearRelativePrivate final
    : public LinearMoveFB<AXO_FbMoveLinearRelative, &AXO_FbMoveLinearRelative::Distance, 1> {
 public:
  using LinearMoveFB::LinearMoveFB;
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(MoveLinearAbsolute)
AXO_FB_MOTION_EXPORTS(MoveLinearRelative)
