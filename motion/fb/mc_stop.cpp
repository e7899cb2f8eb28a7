// The Stop block: a velocity command to 0 queued Aborting with the stopping
// policy. It puts the axis into Stopping when it starts and keeps it there,
// standing, while `Execute` stays high; it hands the axis over in StandStill
// once the axis is in position and `Execute` is low.
#include "fb/mc_stop.h"

#include <atomic>
#include <limits>

#include "fb/mc_fb_motion.h"

namespace Qel::Axo {

template <>
const AXO_FbStop fb_default<AXO_FbStop> = {0, 0, {}, 0.0, 0.0, 0, 0, 0, 0, AXO_OK, FbMotionRun<AXO_FbStop>};

class FbStopPrivate final : public MotionFB<AXO_FbStop> {
 public:
  explicit FbStopPrivate(QelRefRegistryEntity* entity) : MotionFB(fb_default<AXO_FbStop>, entity) {}

  void OnExecute() override {
    AXO_FbStop& r = record;
    TakeAxis(r.Axis);
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    deceleration_ = r.Deceleration;
    jerk_ = r.Jerk;
    // Published with the attach: the cycle may finish the braking before the
    // next Run.
    executeLevel_.store(r.Execute, std::memory_order_relaxed);
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result attached =
        AxoAxisAttachCommand(axis, &bufferable, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_STOPPING, &cfg);
    if (attached != AXO_OK) Fail(attached);
  }

  void OnDisable() override {
    MotionFB::OnDisable();
    axis = nullptr;
    executeLevel_.store(0, std::memory_order_relaxed);
  }

  void ExecuteHandler() override {
    AXO_FbStop& r = record;
    executeLevel_.store(r.Execute, std::memory_order_relaxed);
    if (ShowState() || restartRequest == 0) return;
    if (const AXO_Result kept = KeptAxis(r.Axis); kept != AXO_OK) return Fail(kept);
    // Stop re-sends on any change: no tolerance.
    if (r.Deceleration == deceleration_ && r.Jerk == jerk_) return;
    deceleration_ = r.Deceleration;
    jerk_ = r.Jerk;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    if (updated != AXO_OK) Fail(updated);
  }

  AXO_Result CmdActiveHandler() override {
    AxoAxisLockGuard lock(axis);
    switch (AxoAxisGetState(axis)) {
      case AXO_AXIS_STATE_ERROR_STOP:
      case AXO_AXIS_STATE_DISABLED:
      case AXO_AXIS_STATE_DETACHED:
        return AXO_E_AXIS_NOT_IDLE;
      default:
        AxoAxisSetStopping(axis);
        return AXO_OK;
    }
  }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (AxoAxisGetStateTS(axis) != AXO_AXIS_STATE_STOPPING) {
      CmdErrorHandler(AXO_E_AXIS_NOT_IDLE);
      return AXO_FB_ERROR;
    }
    const std::uint32_t state = CommandState();
    if (state == AXO_FB_CMD_DONE || state == AXO_FB_CMD_GOAL_HELD) {
      HoldAtRest(in, out);
      if (executeLevel_.load(std::memory_order_relaxed) != 0) return AXO_FB_RUNNING;
      return HandOver();
    }
    if (state == AXO_FB_CMD_QUEUED || state == AXO_FB_CMD_ACTIVE) {
      const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
      if (step.status == AXO_FB_ERROR) {
        CmdErrorHandler(step.code);
        return AXO_FB_ERROR;
      }
      if (step.status == AXO_FB_FINISHED) return Finish();
    } else {
      HoldAtRest(in, out);
    }
    if (state == AXO_FB_CMD_IN_POSITION_WAIT) return Finish();
    SetCommandState(AXO_FB_CMD_ACTIVE);
    return AXO_FB_RUNNING;
  }

  void Forget() {
    DetachCommand();
    OnDisable();
    record.Execute = 0;
    previousExecute = running = restartRequest = 0;
    mainState = previousMainState = kFbBusy;
    SetCommandState(AXO_FB_CMD_QUEUED);
  }

 private:
  // The outputs from commandState, read once. 3 (standing, held) adds `Done`
  // to what shows (`Busy`). True when the block has ended.
  bool ShowState() {
    AXO_FbStop& r = record;
    const std::uint32_t state = CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
      case AXO_FB_CMD_IN_POSITION_WAIT:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        return false;
      case AXO_FB_CMD_GOAL_HELD:
        r.Done = 1;
        return false;
      case AXO_FB_CMD_DONE:
        Qel::FbRecord::ClearOutputs(r);
        r.Done = 1;
        mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ABORTED:
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ERROR:
        Fail(commandError.load(std::memory_order_relaxed));
        return true;
      default:
        return false;
    }
  }

  // The braking has ended: wait for the in-position window, then hold the
  // axis while `Execute` is high, else hand it over.
  std::uint32_t Finish() {
    if (AxoAxisInPositionWindow(axis) == 0) {
      SetCommandState(AXO_FB_CMD_IN_POSITION_WAIT);
      return AXO_FB_RUNNING;
    }
    if (executeLevel_.load(std::memory_order_relaxed) != 0) {
      SetCommandState(AXO_FB_CMD_GOAL_HELD);
      return AXO_FB_RUNNING;
    }
    return HandOver();
  }

  std::uint32_t HandOver() {
    {
      AxoAxisLockGuard lock(axis);
      AxoAxisSetStandStill(axis);
    }
    SetCommandState(AXO_FB_CMD_DONE);
    return AXO_FB_FINISHED;
  }

  // The axis stands: hold the braking's last position. (Its last sample may
  // carry a trace of velocity or acceleration, which held for ever would keep
  // the axis "moving" and out of its in-position window.)
  static void HoldAtRest(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    *out = AXO_StateOfMotion3d{};
    out->position = in->position;
  }

  // A velocity move to 0 within the kept limits (the velocity limit as
  // Halt's: the axis's maximum).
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
  // `Execute` as the last Run saw it; read by the cycle.
  std::atomic<std::uint8_t> executeLevel_{0};
};

void AxoFbStopForget(AXO_FbStop* record) {
  if (record == nullptr) return;
  static_cast<FbStopPrivate*>(Qel::FunctionBlock<AXO_FbStop>::FromRecord(record))->Forget();
}

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbStopCreate(QelRefRegistryEntity* entity, AXO_FbStop** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbStopPrivate>(entity, record);
}

void AXO_FbStopRelease(AXO_FbStop* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
