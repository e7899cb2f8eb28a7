// MoveLinearAbsolute and MoveLinearRelative: a line of the group's path to
// `Position`, or by `Distance` from where the move starts.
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
class LinearMoveFB : public GroupPathMoveFB<T> {
 public:
  explicit LinearMoveFB(QelRefRegistryEntity* entity) : GroupPathMoveFB<T>(entity) {
    this->record.*Coords = this->Allocate(coords_);
    this->Allocate(target_);
  }

  void OnExecute() override {
    if (!this->StartChecks()) return;
    Keep();
    this->Append();
  }

  // Any coordinate or transition parameter, or a limit, beyond 1e-8, or
  // another transition mode is sent (`CoordSystem` is not compared).
  void ExecuteHandler() override {
    if (!this->UpdateWanted()) return;
    const T& r = this->record;
    if (this->Near(r.*Coords, target_) && this->Near(r.TransitionParameter, this->keptParameter_) &&
        r.TransitionMode == this->transitionMode_ && this->SameDynamics()) {
      return;
    }
    Keep();
    this->Update();
  }

 private:
  void Keep() {
    this->KeepArray(target_, this->record.*Coords);
    this->KeepCommon();
  }

  AxoCommandCfgPart4 Configuration() const override {
    AxoCommandCfgPart4 cfg = this->CommonConfiguration(AXOM_MOVEMENT_LINEAR, relative);
    cfg.target = target_.data();
    return cfg;
  }

  FbCoordinates coords_;  // the record's target array
  FbCoordinates target_;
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
