// MoveContinuousAbsolute and MoveContinuousRelative: a position move that
// arrives with `EndVelocity` and then holds it. One template; the absolute
// block has `Position` and `Direction` (with the modulo-range check), the
// relative one `Distance` and relative 1 in its configuration.
#pragma once

#include <atomic>

#include "fb/mc_fb_move.h"
#include "motion_engine/axo_fb_move_continuous.h"

namespace Qel::Axo {

template <class T>
class FbMoveContinuous : public MoveFB<T> {
 public:
  static constexpr bool kAbsolute = requires(T r) { r.Position; };

  explicit FbMoveContinuous(QelRefRegistryEntity* entity) : MoveFB<T>(fb_default<T>, entity) {}

  void OnExecute() override {
    const T& r = this->record;
    this->TakeAxis(r.Axis);
    if (this->axis == nullptr) return this->Fail(AXO_E_NO_AXIS);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return this->Fail(AXO_E_BUFFER_MODE);
    const AXO_Result checked = CheckTarget();
    if (checked != AXO_OK) return this->Fail(checked);
    Keep();
    bufferMode_ = r.BufferMode;
    const AxoCommandCfgPart1 cfg = Configuration();
    // Read before the attach, after which the cycle may use it.
    cycleS_ = AXO_EnvGetCycleTimeS(QelRefRegistryToAxoEnv(this->registry));
    const AXO_Result attached =
        AxoAxisAttachCommand(this->axis, &this->bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) this->Fail(attached);
  }

  void OnDisable() override {
    MoveFB<T>::OnDisable();
    this->record.InEndVelocity = 0;
  }

  void ExecuteHandler() override {
    if (this->ShowHeldState(&T::InEndVelocity, true)) return;
    const T& r = this->record;
    if (this->restartRequest == 0 && (this->continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    if (const AXO_Result kept = this->KeptAxis(r.Axis); kept != AXO_OK) return this->FailHeld(&T::InEndVelocity, kept);
    if (r.BufferMode != bufferMode_) return this->FailHeld(&T::InEndVelocity, AXO_E_BUFFER_MODE_CHANGED);
    const AXO_Result checked = CheckTarget();
    if (checked != AXO_OK) return this->FailHeld(&T::InEndVelocity, checked);
    if (AxoFbEqual(Target(), target_) && AxoFbEqual(r.EndVelocity, endVelocity_)) {
      const std::uint32_t state = this->CommandState();
      if (state == AXO_FB_CMD_GOAL_HELD || state == AXO_FB_CMD_IN_POSITION_WAIT) {
        // At (or waiting at) the goal: new limits apply to the next change only.
        if (!(r.Velocity > 0.0)) return this->FailHeld(&T::InEndVelocity, AXO_E_VELOCITY_LIMIT);
        if (!(r.Acceleration > 0.0)) return this->FailHeld(&T::InEndVelocity, AXO_E_ACCELERATION_LIMIT);
        if (!(r.Jerk > 0.0)) return this->FailHeld(&T::InEndVelocity, AXO_E_JERK_LIMIT);
        Keep();
        return;
      }
      if (AxoFbEqual(r.Velocity, velocity_) && AxoFbEqual(r.Acceleration, acceleration_) &&
          AxoFbEqual(r.Jerk, jerk_) && Direction() == direction_) {
        return;
      }
    }
    Keep();
    this->record.InEndVelocity = 0;
    const AxoCommandCfgPart1 cfg = Configuration();
    const AXO_Result updated = AxoAxisUpdateCommand(this->axis, &this->bufferable, &cfg);
    if (updated != AXO_OK) this->FailHeld(&T::InEndVelocity, updated);
  }

  AXO_Result CmdActiveHandler() override { return this->Activate(AxoAxisSetContinuousMotion); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    return this->ProcessHeld(in, out, cycleS_, true, waitForWindow_.load(std::memory_order_relaxed));
  }

 private:
  double Target() const {
    if constexpr (kAbsolute) {
      return this->record.Position;
    } else {
      return this->record.Distance;
    }
  }
  std::uint32_t Direction() const {
    if constexpr (kAbsolute) {
      return this->record.Direction;
    } else {
      return 0;
    }
  }
  // 1223 a `Direction` above 2, the modulo-range check of `Position`.
  AXO_Result CheckTarget() const {
    if constexpr (kAbsolute) {
      if (this->record.Direction > kFbDirectionMax) return AXO_E_DIRECTION;
      return AxoAxisCheckBeltOutOfRange(this->axis, this->record.Position);
    } else {
      return AXO_OK;
    }
  }

  void Keep() {
    const T& r = this->record;
    target_ = Target();
    endVelocity_ = r.EndVelocity;
    waitForWindow_.store(r.EndVelocity == 0.0 && r.BufferMode <= AXO_BUFFER_MODE_BUFFERED, std::memory_order_relaxed);
    velocity_ = r.Velocity;
    acceleration_ = r.Acceleration;
    jerk_ = r.Jerk;
    direction_ = Direction();
  }

  AxoCommandCfgPart1 Configuration() const {
    AxoCommandCfgPart1 cfg = AxoFbMoveConfiguration(velocity_, acceleration_, jerk_, AXOM_MOVEMENT_LINEAR);
    cfg.relative = kAbsolute ? 0 : 1;
    cfg.position = target_;
    cfg.endVelocity = endVelocity_;
    cfg.ext.mode = direction_;
    return cfg;
  }

  double target_ = 0.0;
  double endVelocity_ = 0.0;
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  std::uint32_t direction_ = 0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
  double cycleS_ = 0.0;
  // Arriving at rest with BufferMode 0 or 1: the goal waits for the
  // in-position window. Read by the cycle; an update changes it while the
  // command runs.
  std::atomic<bool> waitForWindow_{false};
};

}  // namespace Qel::Axo
