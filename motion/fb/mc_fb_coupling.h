// What the coupling blocks (GearIn, CombineAxes) share beyond MotionFB: the
// environment their links live in, the activation test of the slave, the
// test that a held axis still exists, the unlink, and the output mapping of
// their command states (3: coupled, shown as `InGear` / `InSync`).
//
// Threads: as mc_fb_motion.h. Activate runs in the cycle with the command
// buffer's lock held; Exists takes the environment's cycle lock, which is
// re-entrant and already held by the cycle, so it answers exactly in the
// cycle, and in the block's thread for axes released from that thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "fb/mc_fb_motion.h"
#include "kernel/mc_buffer.h"

namespace Qel::Axo {

// Holds the lock of an axis's command buffer for a scope (nothing without
// one): the cycle writes the axis's set-point values under it. Taken before
// the axis's own lock, never inside it.
class AxoFbBufferLockGuard {
 public:
  explicit AxoFbBufferLockGuard(const AxoAxis* axis)
      : handle_(axis->commandBuffer != nullptr && axis->commandBuffer->lock != nullptr ? *axis->commandBuffer->lock
                                                                                        : 0) {
    QelOsalCSEnter(handle_);
  }
  ~AxoFbBufferLockGuard() { QelOsalCSLeave(handle_); }
  AxoFbBufferLockGuard(const AxoFbBufferLockGuard&) = delete;
  AxoFbBufferLockGuard& operator=(const AxoFbBufferLockGuard&) = delete;

 private:
  QelOsalHandle handle_;
};

// Holds an axis's buffer lock, then its own, for reading its values in the
// block's thread: the cycle writes the set-point values under the first and
// the actual and previous values (Begin) under the second. Never taken
// while another axis's own lock is held.
class AxoFbAxisValuesLock {
 public:
  explicit AxoFbAxisValuesLock(AxoAxis* axis) : buffer_(axis), axis_(axis) {}

 private:
  AxoFbBufferLockGuard buffer_;
  AxoAxisLockGuard axis_;
};

template <class T>
class CouplingFB : public MotionFB<T> {
 public:
  // A busy block that is released takes its link with it: otherwise its
  // master would refuse SetPosition and Detach (266) for good.
  ~CouplingFB() override {
    this->DetachCommand();
    if (linked_) Unlink();
  }

 protected:
  using MotionFB<T>::axis;

  CouplingFB(const T& seed, QelRefRegistryEntity* entity)
      : MotionFB<T>(seed, entity), env_(QelRefRegistryToAxoEnv(entity)) {}

  bool Exists(AxoAxis* a) const { return a != nullptr && AxoEnvIsAxisExist(env_, a) != 0; }

  // Links master to the slave: 347 when refused.
  AXO_Result Link(AxoAxis* master) {
    if (AXO_EnvLinkAxes(env_, master, axis) != AXO_ENV_OK) return AXO_E_LINK_REFUSED;
    linked_ = true;
    return AXO_OK;
  }
  // Removes every master of the slave (whoever linked them), when the slave
  // still exists.
  void Unlink() {
    if (Exists(axis)) AXO_EnvUnlinkAxis(env_, axis);
    linked_ = false;
  }

  // The command starts: 1123 for an overridden slave, 264 for a slave state
  // that refuses the coupling, else SynchronizedMotion; the test and the
  // change in one step under the slave's lock.
  AXO_Result Activate() {
    AxoAxisLockGuard lock(axis);
    if (AxoIsAxisOverrided(axis)) return AXO_E_SLAVE_OVERRIDDEN;
    const AXO_Result state = AxoIsSlaveAxisValidState(axis);
    if (state != AXO_OK) return state;
    AxoAxisSetSynchronizedMotion(axis);
    return AXO_OK;
  }

  // The outputs from commandState (`coupled` cleared first, every flag not
  // named 0): 0 `Busy`; 1 `Busy`, `Active`; 3 with `coupled`; 2 done; 4
  // `CommandAborted`; 5 `Error` with the code; any other `Error` 270. True
  // when the block has ended.
  bool ShowCouplingState(std::uint8_t T::*coupled) {
    T& r = this->record;
    r.*coupled = 0;
    const std::uint32_t state = this->CommandState();
    Qel::FbRecord::ClearOutputs(r);
    switch (state) {
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
      case AXO_FB_CMD_GOAL_HELD:
        r.Busy = 1;
        r.Active = state != AXO_FB_CMD_QUEUED ? 1 : 0;
        r.*coupled = state == AXO_FB_CMD_GOAL_HELD ? 1 : 0;
        return false;
      case AXO_FB_CMD_DONE:
        this->mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ABORTED:
        r.CommandAborted = 1;
        this->mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ERROR:
        FailCoupling(coupled, this->commandError.load(std::memory_order_relaxed));
        return true;
      default:
        FailCoupling(coupled, AXO_E_UNKNOWN_COMMAND_STATE);
        return true;
    }
  }

  // The standard error report, `coupled` cleared with the other flags.
  void FailCoupling(std::uint8_t T::*coupled, AXO_Result code) {
    this->record.*coupled = 0;
    this->Fail(code);
  }

  // The error report of the cycle: through CmdErrorHandler, result 3.
  std::uint32_t CycleError(AXO_Result code) {
    this->CmdErrorHandler(code);
    return AXO_FB_ERROR;
  }

  AxoEnvEntity* const env_;
  bool linked_ = false;  // this block linked the slave and has not unlinked it since
};

// A synchronised arrival's cycle count from its quotient: at least 1, at
// most 2^32 - 1 (a quotient that is not finite, or too large for the count,
// would make the conversion undefined).
inline std::uint32_t AxoFbArrivalCycles(double cycles) {
  constexpr double kMax = 4294967295.0;
  if (!(cycles >= 1.0)) return 1;
  if (cycles >= kMax) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(cycles);
}

// a modulo b in [0, b) (b > 0): the floating remainder, plus b when negative.
inline double AxoFbModulo(double a, double b) {
  const double m = std::fmod(a, b);
  return m < 0.0 ? m + b : m;
}

// floor(x) as a period or turn index, saturated to the index's range.
inline std::int32_t AxoFbFloorIndex(double x) {
  const double f = std::floor(x);
  if (!(f > -2147483648.0)) return INT32_MIN;
  if (f >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(f);
}

// The first coordinate of a master's values.
struct AxoFbMasterValues {
  double position, velocity, acceleration;
};

}  // namespace Qel::Axo
