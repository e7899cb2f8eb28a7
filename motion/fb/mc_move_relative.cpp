// The MoveRelative block: a position move by `Distance`, which the command
// engine resolves against the axis position when the command starts.
#include "motion_engine/axo_fb_move_relative.h"

#include "fb/mc_fb_move.h"

namespace Qel::Axo {

// The initialisers are positional and must follow the record's field order. The last one is the
// Run entry, which ties the record to this block type.
template <>
const AXO_FbMoveRelative fb_default<AXO_FbMoveRelative> = {
    0, 0, 0, {}, 0.0, 0.0, 0.0, 0.0, AXO_BUFFER_MODE_ABORTING, 0.0, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveRelative>};

// OnExecute attaches the command and ExecuteHandler updates it. Both build it from the member
// copies of the inputs, so those members hold what was last sent.
class FbMoveRelativePrivate final : public MoveFB<AXO_FbMoveRelative> {
 public:
  explicit FbMoveRelativePrivate(QelRefRegistryEntity* entity) : MoveFB(fb_default<AXO_FbMoveRelative>, entity) {}

  void OnExecute() override {
    const AXO_FbMoveRelative& r = record;
    TakeAxis(r.Axis);
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    Keep();
    bufferMode_ = r.BufferMode;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) Fail(attached);
  }

  void ExecuteHandler() override {
    if (ShowCommandState()) return;
    const AXO_FbMoveRelative& r = record;
    // Without a new edge, inputs are looked at only while both the latched continuousUpdate and
    // the record's input are set; clearing either one stops the updates.
    if (restartRequest == 0 && (continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    if (const AXO_Result kept = KeptAxis(r.Axis); kept != AXO_OK) return Fail(kept);
    // CmdProcessHandler goes on using the mode given at the attach, so a different mode is refused
    // instead of being half applied.
    if (r.BufferMode != bufferMode_) return Fail(AXO_E_BUFFER_MODE_CHANGED);
    // The comparison is with the last values sent, not with those of the last cycle, so small
    // steps add up until they pass the tolerance. A change of Deceleration alone sends nothing.
    if (AxoFbEqual(r.Distance, distance_) && AxoFbEqual(r.Velocity, velocity_) &&
        AxoFbEqual(r.Acceleration, acceleration_) && AxoFbEqual(r.Jerk, jerk_)) {
      return;
    }
    // Must come before Configuration, which reads the kept values and would otherwise send the old
    // ones again.
    Keep();
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    if (updated != AXO_OK) Fail(updated);
  }

  AXO_Result CmdActiveHandler() override { return Activate(AxoAxisSetDiscreteMotion); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    return ProcessPosition(in, out, bufferMode_);
  }

 private:
  void Keep() {
    const AXO_FbMoveRelative& r = record;
    distance_ = r.Distance;
    velocity_ = r.Velocity;
    acceleration_ = r.Acceleration;
    jerk_ = r.Jerk;
  }

  AxoCommandCfgPart1 Configuration() const {
    AxoCommandCfgPart1 cfg = AxoFbMoveConfiguration(velocity_, acceleration_, jerk_, AXOM_MOVEMENT_LINEAR);
    cfg.relative = 1;
    cfg.position = distance_;
    // Read straight from the record, so a changed Deceleration travels with the next update that
    // another input causes.
    cfg.extraLimit = record.Deceleration;
    return cfg;
  }

  double distance_ = 0.0;
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbMoveRelativeCreate(QelRefRegistryEntity* entity, AXO_FbMoveRelative** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbMoveRelativePrivate>(entity, record);
}

void AXO_FbMoveRelativeRelease(AXO_FbMoveRelative* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
