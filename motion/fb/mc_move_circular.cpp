// MoveCircularAbsolute, MoveCircularAbsoluteCont and MoveCircularRelative: an
// arc of the group's path through (or around) `AuxPoint` to `EndPoint`. While
// busy only the dynamics may change; the Cont block takes them every cycle.
#include "fb/mc_fb_group_move.h"
#include "motion_engine/axo_fb_group_motion.h"

namespace Qel::Axo {

// Runs arcs on an axes group through one template shared by three blocks, which differ in their
// record type and in whether coordinates are relative. OnExecute checks the choices, keeps copies
// of the inputs and appends the command; ExecuteHandler refuses changed geometry and sends changed
// dynamics. The command is configured from the kept copies, so writing to the record's arrays does
// not alter a running arc.
template <>
const AXO_FbMoveCircularAbsolute fb_default<AXO_FbMoveCircularAbsolute> = {
    0, 0, {}, AXO_CIRCULAR_MODE_BORDER, nullptr, nullptr, AXO_PATHCHOICE_CLOCKWISE, 0.0, 0.0, 0.0, 0,
    AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK, FbMotionRun<AXO_FbMoveCircularAbsolute>};
// The values are positional and must follow the record's field order; this record has two more
// fields than the other two just before its Run function.
template <>
const AXO_FbMoveCircularAbsoluteCont fb_default<AXO_FbMoveCircularAbsoluteCont> = {
    0, 0, {}, AXO_CIRCULAR_MODE_BORDER, nullptr, nullptr, AXO_PATHCHOICE_CLOCKWISE, 0.0, 0.0, 0.0, 0,
    AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK, 0, {},
    FbMotionRun<AXO_FbMoveCircularAbsoluteCont>};
template <>
const AXO_FbMoveCircularRelative fb_default<AXO_FbMoveCircularRelative> = {
    0, 0, {}, AXO_CIRCULAR_MODE_BORDER, nullptr, nullptr, AXO_PATHCHOICE_CLOCKWISE, 0.0, 0.0, 0.0, 0,
    AXO_BUFFER_MODE_ABORTING, 0, nullptr, 0, 0, 0, 0, 0, {}, AXO_OK, FbMotionRun<AXO_FbMoveCircularRelative>};

// The relative argument ends up in the command's configuration: 0 takes the points as absolute, 1
// as relative.
template <class T, std::uint8_t relative>
class CircularMoveFB : public GroupPathMoveFB<T> {
 public:
  // The record's two pointers lead into arrays the block owns, and users write coordinates through
  // them. The kept arrays are allocated here as well, but are not reachable from the record.
  explicit CircularMoveFB(QelRefRegistryEntity* entity) : GroupPathMoveFB<T>(entity) {
    this->record.AuxPoint = this->Allocate(aux_);
    this->record.EndPoint = this->Allocate(end_);
    this->Allocate(keptAux_);
    this->Allocate(keptEnd_);
  }

  void OnExecute() override {
    const T& r = this->record;
    if (!this->StartChecks()) return;
    // Compared unsigned: a negative mode or choice is out of range too.
    if (static_cast<std::uint32_t>(r.CircMode) > kFbCircularChoiceMax) return this->Fail(AXO_E_CIRC_MODE);
    if (static_cast<std::uint32_t>(r.PathChoice) > kFbCircularChoiceMax) return this->Fail(AXO_E_PATH_CHOICE);
    if (r.CoordSystem > kFbCircularChoiceMax) return this->Fail(AXO_E_COORD_SYSTEM);
    // Must come before Append, because Configuration reads only what was kept.
    Keep();
    this->Append();
  }

  void ExecuteHandler() override {
    if (!this->UpdateWanted()) return;
    // Tested before the dynamics, so a changed point is refused even when the dynamics are the
    // same, rather than passed over in silence.
    const AXO_Result refused = Refused();
    if (refused != AXO_OK) return this->Fail(refused);
    if (this->SameDynamics()) return;
    Keep();
    this->Update();
  }

 private:
  // The first input besides the dynamics that changed since the start, as
  // its code; 0 when none did.
  AXO_Result Refused() const {
    const T& r = this->record;
    // The order decides the code when several inputs changed: with a new CircMode and a new
    // EndPoint, the CircMode code is returned.
    if (r.CircMode != circMode_) return AXO_E_CIRC_MODE_CHANGED;
    if (!this->Same(r.AuxPoint, keptAux_)) return AXO_E_AUX_POINT_CHANGED;
    if (!this->Same(r.EndPoint, keptEnd_)) return AXO_E_END_POINT_CHANGED;
    if (!this->Same(r.TransitionParameter, this->keptParameter_)) return AXO_E_TRANSITION_PARAMETER_CHANGED;
    if (r.PathChoice != pathChoice_) return AXO_E_PATH_CHOICE_CHANGED;
    if (r.CoordSystem != this->coordSystem_) return AXO_E_COORD_SYSTEM_CHANGED;
    if (r.TransitionMode != this->transitionMode_) return AXO_E_TRANSITION_MODE_CHANGED;
    return AXO_OK;
  }

  // On an update the geometry copied here has just passed Refused as unchanged, so in effect only
  // the dynamics are new.
  void Keep() {
    const T& r = this->record;
    this->KeepArray(keptAux_, r.AuxPoint);
    this->KeepArray(keptEnd_, r.EndPoint);
    circMode_ = r.CircMode;
    pathChoice_ = r.PathChoice;
    this->KeepCommon();
  }

  // The configuration carries pointers, not coordinates. They point into members, so they stay
  // valid after this function returns.
  AxoCommandCfgPart4 Configuration() const override {
    AxoCommandCfgPart4 cfg = this->CommonConfiguration(AXOM_MOVEMENT_CIRCULAR, relative);
    cfg.target = keptEnd_.data();
    cfg.auxPoint = keptAux_.data();
    cfg.ext.mode = static_cast<std::uint32_t>(circMode_);
    cfg.ext.choice = static_cast<std::uint32_t>(pathChoice_);
    return cfg;
  }

  FbCoordinates aux_;  // the record's arrays
  FbCoordinates end_;
  FbCoordinates keptAux_;
  FbCoordinates keptEnd_;
  AXO_CircularMode circMode_ = AXO_CIRCULAR_MODE_BORDER;
  AXO_CircularPathchoice pathChoice_ = AXO_PATHCHOICE_CLOCKWISE;
};

class FbMoveCircularAbsolutePrivate final : public CircularMoveFB<AXO_FbMoveCircularAbsolute, 0> {
 public:
  using CircularMoveFB::CircularMoveFB;
};

class FbMoveCircularAbsoluteContPrivate final : public CircularMoveFB<AXO_FbMoveCircularAbsoluteCont, 0> {
 public:
  using CircularMoveFB::CircularMoveFB;
};

// The only one of the three with relative 1; the steps and checks are the same.
class FbMoveCircularRelativePrivate final : public CircularMoveFB<AXO_FbMoveCircularRelative, 1> {
 public:
  using CircularMoveFB::CircularMoveFB;
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(MoveCircularAbsolute)
AXO_FB_MOTION_EXPORTS(MoveCircularAbsoluteCont)
AXO_FB_MOTION_EXPORTS(MoveCircularRelative)
