// The MoveAbsolute block: a position move to `Position`, with the direction
// of a modulo axis in the command's mode word and `Deceleration` as its extra
// limit.
#include "motion_engine/axo_fb_move_absolute.h"

#include <atomic>

#include "fb/mc_fb_move.h"

namespace Qel::Axo {

// Drives one axis to a target position and keeps the running command in step with its inputs.
// OnExecute checks the record, copies it into members and attaches the command; ExecuteHandler
// then shows the command's state and sends an update when a compared input differs from its kept
// copy. The command's handlers take the axis into discrete motion and compute each step. The kept
// members are the link between the two sides, so they have to be filled before a command is
// attached or updated.
template <>
const AXO_FbMoveAbsolute fb_default<AXO_FbMoveAbsolute> = {
    0, 0, 0, {}, 0.0, 0.0, 0.0, 0.0, 0, AXO_BUFFER_MODE_ABORTING, 0.0, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbMoveAbsolute>};

class FbMoveAbsolutePrivate final : public MoveFB<AXO_FbMoveAbsolute> {
 public:
  explicit FbMoveAbsolutePrivate(QelRefRegistryEntity* entity) : MoveFB(fb_default<AXO_FbMoveAbsolute>, entity) {}

  void OnExecute() override {
    const AXO_FbMoveAbsolute& r = record;
    TakeAxis(r.Axis);
    // The range check and the attach below both work on the axis, so a missing one ends the start
    // here.
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    if (r.Direction > kFbDirectionMax) return Fail(AXO_E_DIRECTION);
    const AXO_Result inRange = AxoAxisCheckBeltOutOfRange(axis, r.Position);
    if (inRange != AXO_OK) return Fail(inRange);
    // Configuration reads the kept members, and the cycle may read target_ and bufferMode_ as soon
    // as the command is attached, so both are set first.
    Keep();
    bufferMode_ = r.BufferMode;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) Fail(attached);
  }

  void ExecuteHandler() override {
    if (ShowCommandState()) return;
    const AXO_FbMoveAbsolute& r = record;
    // An update needs a restart request, or both the block's continuousUpdate and the record's
    // ContinuousUpdate non-zero.
    if (restartRequest == 0 && (continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    if (const AXO_Result kept = KeptAxis(r.Axis); kept != AXO_OK) return Fail(kept);
    if (r.BufferMode != bufferMode_) return Fail(AXO_E_BUFFER_MODE_CHANGED);
    if (r.Direction == direction_ && AxoFbEqual(r.Position, position_) && AxoFbEqual(r.Velocity, velocity_) &&
        AxoFbEqual(r.Acceleration, acceleration_) && AxoFbEqual(r.Jerk, jerk_)) {
      return;
    }
    Keep();
    if (r.Direction > kFbDirectionMax) return Fail(AXO_E_DIRECTION);
    const AXO_Result inRange = AxoAxisCheckBeltOutOfRange(axis, r.Position);
    if (inRange != AXO_OK) return Fail(inRange);
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    if (updated != AXO_OK) Fail(updated);
  }

  AXO_Result CmdActiveHandler() override { return Activate(AxoAxisSetDiscreteMotion); }

  // AtTarget goes along as a plain function pointer, which is why it is static and gets the block
  // as an argument.
  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    return ProcessPosition(in, out, bufferMode_, AtTarget);
  }

 private:
  // The position is kept twice: position_ for comparing and configuring in the block's thread,
  // target_ for the cycle.
  void Keep() {
    const AXO_FbMoveAbsolute& r = record;
    position_ = r.Position;
    target_.store(r.Position, std::memory_order_relaxed);
    velocity_ = r.Velocity;
    acceleration_ = r.Acceleration;
    jerk_ = r.Jerk;
    direction_ = r.Direction;
  }

  AxoCommandCfgPart1 Configuration() const {
    AxoCommandCfgPart1 cfg = AxoFbMoveConfiguration(velocity_, acceleration_, jerk_, AXOM_MOVEMENT_LINEAR);
    cfg.position = position_;
    cfg.extraLimit = record.Deceleration;
    cfg.ext.mode = direction_;
    return cfg;
  }

  // On a modulo axis: the axis already holds the target (both wrapped into
  // the range), so the move ends without a trajectory, which with a fixed
  // direction would be a full period.
  static bool AtTarget(const MoveFB* base) {
    // The cast holds because only this class hands out AtTarget, together with its own object.
    const auto* self = static_cast<const FbMoveAbsolutePrivate*>(base);
    const AxoAxis* a = self->axis;
    if (AxoAxisIsModulo(a) == 0) return false;
    // The wrap works in place through a pointer, so it is given local copies and the axis keeps
    // its own value.
    double actual = a->actualPosition;
    double target = self->target_.load(std::memory_order_relaxed);
    AxoRecalculatePositionAccordingBelt(a, &actual);
    // The target is tried as given, then wrapped. If the wrap turns 360 into 0, an axis at 0 fails
    // the first test against 360 and passes the second.
    if (AxoFbEqual(actual, target)) return true;
    AxoRecalculatePositionAccordingBelt(a, &target);
    return AxoFbEqual(actual, target);
  }

  double position_ = 0.0;
  // The kept position as the cycle reads it: an update changes it while the
  // command runs.
  std::atomic<double> target_{0.0};
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  std::uint32_t direction_ = 0;
  // Not atomic although CmdProcessHandler reads it: it is written only before the attach, and an
  // update with another mode is refused.
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbMoveAbsoluteCreate(QelRefRegistryEntity* entity, AXO_FbMoveAbsolute** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbMoveAbsolutePrivate>(entity, record);
}

void AXO_FbMoveAbsoluteRelease(AXO_FbMoveAbsolute* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
