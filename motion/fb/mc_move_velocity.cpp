// The MoveVelocity block: a velocity move to the signed velocity (`Velocity`,
// negated for `Direction` 1), held by extrapolation once reached until a
// later command aborts it.
#include "motion_engine/axo_fb_move_velocity.h"

#include <cmath>

#include "fb/mc_fb_move.h"

namespace Qel::Axo {

// The block works from private copies of its inputs. OnExecute checks the record, copies the
// motion values with Keep, builds a configuration from the copies and attaches one command to the
// axis. ExecuteHandler later compares the record with those copies and leaves the command alone,
// updates it in place or fails the block. Keep must therefore run before Configuration, which
// reads the copies and not the record.
template <>
const AXO_FbMoveVelocity fb_default<AXO_FbMoveVelocity> = {
    0, 0, 0, {}, 0.0, 0.0, 0.0, 0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveVelocity>};

class FbMoveVelocityPrivate final : public MoveFB<AXO_FbMoveVelocity> {
 public:
  // The cycle time of the extrapolation; without an environment Create fails
  // (259) before the block runs.
  explicit FbMoveVelocityPrivate(QelRefRegistryEntity* entity)
      : MoveFB(fb_default<AXO_FbMoveVelocity>, entity), cycleS_(AXO_EnvGetCycleTimeS(QelRefRegistryToAxoEnv(entity))) {}

  void OnExecute() override {
    const AXO_FbMoveVelocity& r = record;
    TakeAxis(r.Axis);
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    const AXO_Result direction = CheckDirection();
    if (direction != AXO_OK) return Fail(direction);
    Keep();
    bufferMode_ = r.BufferMode;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) Fail(attached);
  }

  void OnDisable() override {
    MoveFB::OnDisable();
    // InVelocity belongs to this block's record, so it is cleared here in addition to the base
    // class's own work.
    record.InVelocity = 0;
  }

  void ExecuteHandler() override {
    if (ShowHeldState(&AXO_FbMoveVelocity::InVelocity, false)) return;
    const AXO_FbMoveVelocity& r = record;
    // Without a restart request, new inputs count only while both the block's own continuousUpdate
    // and the record's present ContinuousUpdate are set.
    if (restartRequest == 0 && (continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    if (const AXO_Result kept = KeptAxis(r.Axis); kept != AXO_OK) return FailHeld(&AXO_FbMoveVelocity::InVelocity, kept);
    // The mode was used up when the command was attached and an update cannot carry a new one, so
    // a change is an error.
    if (r.BufferMode != bufferMode_) return FailHeld(&AXO_FbMoveVelocity::InVelocity, AXO_E_BUFFER_MODE_CHANGED);
    const AXO_Result direction = CheckDirection();
    if (direction != AXO_OK) return FailHeld(&AXO_FbMoveVelocity::InVelocity, direction);
    // Signed values are compared, so going from Velocity 10 with Direction 0 to Velocity -10 with
    // Direction 1 is no change: both mean +10.
    if (AxoFbEqual(Signed(), velocity_)) {
      if (CommandState() == AXO_FB_CMD_GOAL_HELD) {
        // The velocity is held: new limits apply to the next change only.
        if (!(r.Acceleration > 0.0)) return FailHeld(&AXO_FbMoveVelocity::InVelocity, AXO_E_ACCELERATION_LIMIT);
        // The negated comparison also refuses NaN. This branch returns without calling
        // AxoAxisUpdateCommand, so the limits have to be checked here before they are kept.
        if (!(r.Jerk > 0.0)) return FailHeld(&AXO_FbMoveVelocity::InVelocity, AXO_E_JERK_LIMIT);
        Keep();
        return;
      }
      // Same target, still on the way, same limits: the running command already does what is
      // asked.
      if (AxoFbEqual(r.Acceleration, acceleration_) && AxoFbEqual(r.Jerk, jerk_)) return;
    }
    // The command gets a new target or new limits on the way to it, so the old InVelocity must not
    // stay visible.
    record.InVelocity = 0;
    Keep();
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    if (updated != AXO_OK) FailHeld(&AXO_FbMoveVelocity::InVelocity, updated);
  }

  AXO_Result CmdActiveHandler() override { return Activate(AxoAxisSetContinuousMotion); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    return ProcessHeld(in, out, cycleS_, false, false);
  }

 private:
  // 1223 above 2; 1207 for the shortest way, which a velocity has not.
  AXO_Result CheckDirection() const {
    if (record.Direction > kFbDirectionMax) return AXO_E_DIRECTION;
    return record.Direction == kFbDirectionMax ? AXO_E_INVALID_VALUE : AXO_OK;
  }
  double Signed() const { return record.Direction == 1 ? -record.Velocity : record.Velocity; }

  void Keep() {
    velocity_ = Signed();
    acceleration_ = record.Acceleration;
    jerk_ = record.Jerk;
  }

  AxoCommandCfgPart1 Configuration() const {
    // The speed goes in as a magnitude and the sign travels in endVelocity alone: a kept velocity
    // of -10 gives 10 here and -10 below.
    AxoCommandCfgPart1 cfg = AxoFbMoveConfiguration(std::fabs(velocity_), acceleration_, jerk_, AXOM_MOVEMENT_VELOCITY);
    cfg.endVelocity = velocity_;
    return cfg;
  }

  double velocity_ = 0.0;  // signed
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  // The mode the command was attached with, kept to detect a later change.
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
  const double cycleS_;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbMoveVelocityCreate(QelRefRegistryEntity* entity, AXO_FbMoveVelocity** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbMoveVelocityPrivate>(entity, record);
}

void AXO_FbMoveVelocityRelease(AXO_FbMoveVelocity* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
