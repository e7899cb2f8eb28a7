// What the single-axis move blocks share beyond MotionFB: the start check of
// the axis state, the position pattern of the process handler (with the
// modulo short cut of MoveAbsolute), the held-goal handler of MoveVelocity
// and the continuous moves, and the output mapping of those three.
//
// Threads: as mc_fb_motion.h. The Cmd... helpers run in the cycle's thread
// with the command buffer's lock held; the others in the block's thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "fb/mc_fb_motion.h"

namespace Qel::Axo {

template <class T>
class MoveFB : public MotionFB<T> {
 protected:
  using MotionFB<T>::MotionFB;
  using MotionFB<T>::axis;
  using MotionFB<T>::bufferable;

  // The command starts: 265 for an axis state that refuses a move, else the
  // axis takes the block's state. The check and the change in one step under
  // the axis lock: a Stop, a Power or a read block on another thread uses the
  // state meanwhile.
  AXO_Result Activate(void (*enter)(AxoAxis*)) {
    AxoAxisLockGuard lock(axis);
    switch (AxoAxisGetState(axis)) {
      case AXO_AXIS_STATE_ERROR_STOP:
      case AXO_AXIS_STATE_DISABLED:
      case AXO_AXIS_STATE_STOPPING:
      case AXO_AXIS_STATE_HOMING:
      case AXO_AXIS_STATE_DETACHED:
        return AXO_E_AXIS_NOT_IDLE;
      default:
        enter(axis);
        return AXO_OK;
    }
  }

  // The axis left the state the command put it in: 265 and the command ends.
  bool LeftState(std::uint32_t required) {
    if (AxoAxisGetStateTS(axis) == required) return false;
    this->CmdErrorHandler(AXO_E_AXIS_NOT_IDLE);
    return true;
  }

  // The process handler of the position moves (DiscreteMotion): the
  // trajectory, then (BufferMode 0 or 1) the in-position window, then done.
  // reached, when given, is asked when a transition starts on a standing
  // axis; true ends the command at once (MoveAbsolute's modulo short cut).
  std::uint32_t ProcessPosition(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out, AXO_BufferMode mode,
                                bool (*reached)(const MoveFB*) = nullptr) {
    if (LeftState(AXO_AXIS_STATE_DISCRETE_MOTION)) return AXO_FB_ERROR;
    bool finished = false;
    const bool fresh = AxoFbMovableIsNewTransition(bufferable.movable) != 0;
    if (fresh) this->SetCommandState(AXO_FB_CMD_ACTIVE);
    if (this->CommandState() <= AXO_FB_CMD_ACTIVE) {
      // Only a standing axis at the start of a transition: ended while it
      // moves, the set-point would stop short of the target (the actual
      // position is quantised and lags) with its velocity left as it was.
      const bool standing = std::fabs(in->velocity.x) <= kFbTolerance && std::fabs(in->acceleration.x) <= kFbTolerance;
      if (fresh && standing && reached != nullptr && reached(this)) {
        *out = *in;
        this->SetCommandState(AXO_FB_CMD_DONE);
        return AXO_FB_FINISHED;
      }
      const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
      if (step.status == AXO_FB_ERROR) {
        this->CmdErrorHandler(step.code);
        return AXO_FB_ERROR;
      }
      finished = step.status == AXO_FB_FINISHED;
    } else {
      HoldAtRest(in, out);
    }
    if (!finished && this->CommandState() != AXO_FB_CMD_IN_POSITION_WAIT) {
      this->SetCommandState(AXO_FB_CMD_ACTIVE);
      return AXO_FB_RUNNING;
    }
    if (mode <= AXO_BUFFER_MODE_BUFFERED && AxoAxisInPositionWindow(axis) == 0) {
      this->SetCommandState(AXO_FB_CMD_IN_POSITION_WAIT);
      return AXO_FB_RUNNING;
    }
    this->SetCommandState(AXO_FB_CMD_DONE);
    return AXO_FB_FINISHED;
  }

  // The process handler of MoveVelocity and the continuous moves
  // (ContinuousMotion). Once the trajectory has reached its goal the block
  // holds the velocity by extrapolation (result 1: a buffered successor may
  // start). continuous: the block may wait for the in-position window
  // (commandState 6), which it does when waitForWindow is set (the
  // continuous moves with end velocity 0 and BufferMode 0 or 1).
  std::uint32_t ProcessHeld(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out, double cycleS, bool continuous,
                            bool waitForWindow) {
    if (LeftState(AXO_AXIS_STATE_CONTINUOUS_MOTION)) return AXO_FB_ERROR;
    if (AxoFbMovableIsNewTransition(bufferable.movable) == 0) {
      switch (this->CommandState()) {
        case AXO_FB_CMD_QUEUED:
        case AXO_FB_CMD_ACTIVE:
          break;
        case AXO_FB_CMD_GOAL_HELD:
          *out = *in;
          out->position.x += in->velocity.x * cycleS;
          out->position.y += in->velocity.y * cycleS;
          out->position.z += in->velocity.z * cycleS;
          return AXO_FB_DONE;
        case AXO_FB_CMD_IN_POSITION_WAIT:
          if (continuous) {
            HoldAtRest(in, out);  // waiting only with end velocity 0
            return Held(waitForWindow);
          }
          [[fallthrough]];
        default:
          // Never set by these blocks: start over on the trajectory.
          *out = *in;
          this->SetCommandState(AXO_FB_CMD_ACTIVE);
          return AXO_FB_RUNNING;
      }
    }
    this->SetCommandState(AXO_FB_CMD_ACTIVE);
    const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
    if (step.status == AXO_FB_ERROR) {
      this->CmdErrorHandler(step.code);
      return AXO_FB_ERROR;
    }
    if (step.status == AXO_FB_FINISHED) return Held(waitForWindow);
    return AXO_FB_RUNNING;
  }

  // The outputs of MoveVelocity and the continuous moves from commandState:
  // `held` (InVelocity, InEndVelocity) only in commandState 3; never `Done`;
  // a state the block never expects (2; 6 unless continuous) ends it with
  // 267. True when the block has ended.
  bool ShowHeldState(std::uint8_t T::*held, bool continuous) {
    T& r = this->record;
    const std::uint32_t state = this->CommandState();
    switch (state) {
      case AXO_FB_CMD_IN_POSITION_WAIT:
        if (!continuous) break;
        [[fallthrough]];
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
      case AXO_FB_CMD_GOAL_HELD:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        r.Active = state != AXO_FB_CMD_QUEUED ? 1 : 0;
        r.*held = state == AXO_FB_CMD_GOAL_HELD ? 1 : 0;
        return false;
      case AXO_FB_CMD_ABORTED:
        r.*held = 0;
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        this->mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ERROR:
        FailHeld(held, this->commandError.load(std::memory_order_relaxed));
        return true;
      default:
        break;
    }
    FailHeld(held, AXO_E_COMMAND_STATE);
    return true;
  }

  // The standard error report, `held` cleared with the other flags.
  void FailHeld(std::uint8_t T::*held, AXO_Result code) {
    this->record.*held = 0;
    this->Fail(code);
  }

 private:
  // The trajectory has ended at rest: hold its last position. (Its last
  // sample may carry a trace of acceleration, which held for ever would keep
  // the axis out of its in-position window.)
  static void HoldAtRest(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    *out = AXO_StateOfMotion3d{};
    out->position = in->position;
  }

  std::uint32_t Held(bool waitForWindow) {
    if (waitForWindow && AxoAxisInPositionWindow(axis) == 0) {
      this->SetCommandState(AXO_FB_CMD_IN_POSITION_WAIT);
      return AXO_FB_RUNNING;
    }
    this->SetCommandState(AXO_FB_CMD_GOAL_HELD);
    return AXO_FB_DONE;
  }
};

// The configuration every move starts from: the limits, the rest zero.
inline AxoCommandCfgPart1 AxoFbMoveConfiguration(double velocity, double acceleration, double jerk,
                                                 std::uint32_t movementType) {
  AxoCommandCfgPart1 cfg{};
  cfg.velocityLimit = velocity;
  cfg.accelerationLimit = acceleration;
  cfg.jerkLimit = jerk;
  cfg.ext.movementType = movementType;
  return cfg;
}

// The largest `Direction` of a position move (2: the shortest way).
inline constexpr std::uint32_t kFbDirectionMax = 2;

}  // namespace Qel::Axo
