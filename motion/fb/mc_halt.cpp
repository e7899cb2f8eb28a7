// The Halt block: a velocity command to 0 on one axis, queued with the
// record's buffer mode, that waits for the in-position window when it was
// queued Aborting or Buffered.
#include "motion_engine/axo_fb_halt.h"

#include <limits>

#include "fb/mc_fb_motion.h"

namespace Qel::Axo {

template <>
const AXO_FbHalt fb_default<AXO_FbHalt> = {0, 0, {}, 0.0, 0.0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
                                           FbMotionRun<AXO_FbHalt>};

class FbHaltPrivate final : public MotionFB<AXO_FbHalt> {
 public:
  explicit FbHaltPrivate(QelRefRegistryEntity* entity) : MotionFB(fb_default<AXO_FbHalt>, entity) {}

  void OnExecute() override {
    AXO_FbHalt& r = record;
    TakeAxis(r.Axis);
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    deceleration_ = r.Deceleration;
    jerk_ = r.Jerk;
    bufferMode_ = r.BufferMode;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) Fail(attached);
  }

  void OnDisable() override {
    MotionFB::OnDisable();
    axis = nullptr;
  }

  void ExecuteHandler() override {
    if (ShowCommandState() || restartRequest == 0) return;
    AXO_FbHalt& r = record;
    if (const AXO_Result kept = KeptAxis(r.Axis); kept != AXO_OK) return Fail(kept);
    if (r.BufferMode != bufferMode_) return Fail(AXO_E_BUFFER_MODE_CHANGED);
    // Halt re-sends on any change: no tolerance.
    if (r.Deceleration == deceleration_ && r.Jerk == jerk_) return;
    deceleration_ = r.Deceleration;
    jerk_ = r.Jerk;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    if (updated != AXO_OK) Fail(updated);
  }

  AXO_Result CmdActiveHandler() override {
    // The check and the change in one step: a Stop or a Power may change the
    // state from the block's thread meanwhile.
    AxoAxisLockGuard lock(axis);
    switch (AxoAxisGetState(axis)) {
      case AXO_AXIS_STATE_ERROR_STOP:
      case AXO_AXIS_STATE_DISABLED:
      case AXO_AXIS_STATE_STOPPING:
      case AXO_AXIS_STATE_HOMING:
      case AXO_AXIS_STATE_DETACHED:
        return AXO_E_AXIS_NOT_IDLE;
      default:
        AxoAxisSetDiscreteMotion(axis);
        return AXO_OK;
    }
  }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (AxoAxisGetStateTS(axis) != AXO_AXIS_STATE_DISCRETE_MOTION) {
      CmdErrorHandler(AXO_E_AXIS_NOT_IDLE);
      return AXO_FB_ERROR;
    }
    bool finished = false;
    // A new transition (the start, or limits sent again) runs the braking anew.
    if (AxoFbMovableIsNewTransition(bufferable.movable) != 0) SetCommandState(AXO_FB_CMD_ACTIVE);
    if (CommandState() <= AXO_FB_CMD_ACTIVE) {
      const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
      if (step.status == AXO_FB_ERROR) {
        CmdErrorHandler(step.code);
        return AXO_FB_ERROR;
      }
      finished = step.status == AXO_FB_FINISHED;
    } else {
      // The trajectory has ended: hold the last set-point.
      *out = *in;
    }
    if (!finished && CommandState() != AXO_FB_CMD_IN_POSITION_WAIT) {
      SetCommandState(AXO_FB_CMD_ACTIVE);
      return AXO_FB_RUNNING;
    }
    if (bufferMode_ <= AXO_BUFFER_MODE_BUFFERED && AxoAxisInPositionWindow(axis) == 0) {
      SetCommandState(AXO_FB_CMD_IN_POSITION_WAIT);
      return AXO_FB_RUNNING;
    }
    SetCommandState(AXO_FB_CMD_DONE);
    return AXO_FB_FINISHED;
  }

 private:
  // A velocity move to 0 within the kept limits. The velocity limit is the
  // axis's maximum (the conversion cuts any larger value to it): an axis that
  // stands already gets a transition the velocity generator plans nothing
  // for, which goes to the fall-back processor, and that one refuses a
  // velocity limit of 0.
  AxoCommandCfgPart1 Configuration() const {
    AxoCommandCfgPart1 cfg{};
    cfg.velocityLimit = std::numeric_limits<double>::max();
    cfg.accelerationLimit = deceleration_;
    cfg.jerkLimit = jerk_;
    cfg.ext.movementType = AXOM_MOVEMENT_VELOCITY;
    return cfg;
  }

  double deceleration_ = 0.0;
  double jerk_ = 0.0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbHaltCreate(QelRefRegistryEntity* entity, AXO_FbHalt** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbHaltPrivate>(entity, record);
}

void AXO_FbHaltRelease(AXO_FbHalt* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
