// MoveCircularAbsolute, MoveCircularAbsoluteCont and MoveCircularRelative: an
// arc of the group's path through (or around) `AuxPoint` to `EndPoint`. While
// busy only the dynamics may change; the Cont block takes them every cycle.
#include <cstring>

#include "fb/mc_fb_group_move.h"
#include "motion_engine/axo_fb_group_motion.h"

namespace Qel::Axo {

template <>
const AXO_FbMoveCircularAbsolute fb_default<AXO_FbMoveCircularAbsolute> = {
    0, 0, {}, AXO_CIRCULAR_MODE_BORDER, nullptr, nullptr, AXO_PATHCHOICE_CLOCKWISE, 0.0, 0.0, 0.0, 0,
    AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK, FbMotionRun<AXO_FbMoveCircularAbsolute>};
template <>
const AXO_FbMoveCircularAbsoluteCont fb_default<AXO_FbMoveCircularAbsoluteCont> = {
    0, 0, {}, AXO_CIRCULAR_MODE_BORDER, nullptr, nullptr, AXO_PATHCHOICE_CLOCKWISE, 0.0, 0.0, 0.0, 0,
    AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK, 0, {},
    FbMotionRun<AXO_FbMoveCircularAbsoluteCont>};
template <>
const AXO_FbMoveCircularRelative fb_default<AXO_FbMoveCircularRelative> = {
    0, 0, {}, AXO_CIRCULAR_MODE_BORDER, nullptr, nullptr, AXO_PATHCHOICE_CLOCKWISE, 0.0, 0.0, 0.0, 0,
    AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK, FbMotionRun<AXO_FbMoveCircularRelative>};

template <class T, std::uint8_t relative>
class CircularMoveFB : public GroupMoveFB<T> {
 public:
  explicit CircularMoveFB(QelRefRegistryEntity* entity) : GroupMoveFB<T>(fb_default<T>, entity) {
    this->record.AuxPoint = this->Allocate(aux_);
    this->record.EndPoint = this->Allocate(end_);
    this->record.TransitionParameter = this->Allocate(parameter_);
    this->Allocate(keptAux_);
    this->Allocate(keptEnd_);
    this->Allocate(keptParameter_);
  }

  void OnExecute() override {
    const T& r = this->record;
    if (!this->BindGroup()) return;
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return this->Fail(AXO_E_BUFFER_MODE);
    if (r.TransitionMode > kFbTransitionModeMax) return this->Fail(AXO_E_FB_TRANSITION_MODE);
    // Compared unsigned: a negative mode or choice is out of range too.
    if (static_cast<std::uint32_t>(r.CircMode) > kFbCircularChoiceMax) return this->Fail(AXO_E_CIRC_MODE);
    if (static_cast<std::uint32_t>(r.PathChoice) > kFbCircularChoiceMax) return this->Fail(AXO_E_PATH_CHOICE);
    if (r.CoordSystem > kFbCircularChoiceMax) return this->Fail(AXO_E_COORD_SYSTEM);
    Keep();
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
    const AXO_Result refused = Refused();
    if (refused != AXO_OK) return this->Fail(refused);
    if (AxoFbEqual(r.Velocity, velocity_) && AxoFbEqual(r.Acceleration, acceleration_) && AxoFbEqual(r.Jerk, jerk_)) {
      return;
    }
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
  bool SameArray(const double* now, const FbCoordinates& kept) const {
    return this->slots_ == 0 || std::memcmp(now, kept.data(), sizeof(double) * this->slots_) == 0;
  }

  // The first input besides the dynamics that changed since the start, as
  // its code; 0 when none did.
  AXO_Result Refused() const {
    const T& r = this->record;
    if (r.BufferMode != bufferMode_) return AXO_E_BUFFER_MODE_CHANGED;
    if (r.CircMode != circMode_) return AXO_E_CIRC_MODE_CHANGED;
    if (!SameArray(r.AuxPoint, keptAux_)) return AXO_E_AUX_POINT_CHANGED;
    if (!SameArray(r.EndPoint, keptEnd_)) return AXO_E_END_POINT_CHANGED;
    if (!SameArray(r.TransitionParameter, keptParameter_)) return AXO_E_TRANSITION_PARAMETER_CHANGED;
    if (r.PathChoice != pathChoice_) return AXO_E_PATH_CHOICE_CHANGED;
    if (r.CoordSystem != coordSystem_) return AXO_E_COORD_SYSTEM_CHANGED;
    if (r.TransitionMode != transitionMode_) return AXO_E_TRANSITION_MODE_CHANGED;
    return AXO_OK;
  }

  void Keep() {
    const T& r = this->record;
    if (this->slots_ != 0) {
      std::memcpy(keptAux_.data(), r.AuxPoint, sizeof(double) * this->slots_);
      std::memcpy(keptEnd_.data(), r.EndPoint, sizeof(double) * this->slots_);
      std::memcpy(keptParameter_.data(), r.TransitionParameter, sizeof(double) * this->slots_);
    }
    circMode_ = r.CircMode;
    pathChoice_ = r.PathChoice;
    velocity_ = r.Velocity;
    acceleration_ = r.Acceleration;
    jerk_ = r.Jerk;
    coordSystem_ = r.CoordSystem;
    bufferMode_ = r.BufferMode;
    transitionMode_ = r.TransitionMode;
  }

  AxoCommandCfgPart4 Configuration() const {
    AxoCommandCfgPart4 cfg = AxoFbGroupConfiguration(velocity_, acceleration_, jerk_, AXOM_MOVEMENT_CIRCULAR);
    cfg.coordinateSystem = coordSystem_;
    cfg.relative = relative;
    cfg.target = keptEnd_.data();
    cfg.auxPoint = keptAux_.data();
    cfg.transitionMode = transitionMode_;
    cfg.transitionParameter = keptParameter_.data();
    cfg.ext.mode = static_cast<std::uint32_t>(circMode_);
    cfg.ext.choice = static_cast<std::uint32_t>(pathChoice_);
    return cfg;
  }

  FbCoordinates aux_;  // the record's arrays
  FbCoordinates end_;
  FbCoordinates parameter_;
  FbCoordinates keptAux_;
  FbCoordinates keptEnd_;
  FbCoordinates keptParameter_;
  AXO_CircularMode circMode_ = AXO_CIRCULAR_MODE_BORDER;
  AXO_CircularPathchoice pathChoice_ = AXO_PATHCHOICE_CLOCKWISE;
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  std::uint32_t coordSystem_ = 0;
  std::uint32_t transitionMode_ = 0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
};

class FbMoveCircularAbsolutePrivate final : public CircularMoveFB<AXO_FbMoveCircularAbsolute, 0> {
 public:
  using CircularMoveFB::CircularMoveFB;
};

class FbMoveCircularAbsoluteContPrivate final : public CircularMoveFB<AXO_FbMoveCircularAbsoluteCont, 0> {
 public:
  using CircularMoveFB::CircularMoveFB;
};

class FbMoveCircularRelativePrivate final : public CircularMoveFB<AXO_FbMoveCircularRelative, 1> {
 public:
  using CircularMoveFB::CircularMoveFB;
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(MoveCircularAbsolute)
AXO_FB_MOTION_EXPORTS(MoveCircularAbsoluteCont)
AXO_FB_MOTION_EXPORTS(MoveCircularRelative)
