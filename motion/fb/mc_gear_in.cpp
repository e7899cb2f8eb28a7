// The GearIn block: link, ramp the slave to ratio x the master's velocity,
// then lock its position to the master's by the ratio.
#include "motion_engine/axo_fb_gear_in.h"

#include <atomic>
#include <cmath>

#include "fb/mc_fb_coupling.h"
#include "fb/mc_fb_move.h"

namespace Qel::Axo {

template <>
const AXO_FbGearIn fb_default<AXO_FbGearIn> = {
    0, 0, 0, 0, {}, 1, 1, 0, 0.0, 0.0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK, FbMotionRun<AXO_FbGearIn>};

class FbGearInPrivate final : public CouplingFB<AXO_FbGearIn> {
 public:
  explicit FbGearInPrivate(QelRefRegistryEntity* entity) : CouplingFB(fb_default<AXO_FbGearIn>, entity) {}

  void OnExecute() override {
    const AXO_FbGearIn& r = record;
    TakeAxis(r.Slave);
    master_ = AxoFbResolveAxis(registry, r.Master);
    if (axis == nullptr || master_ == nullptr) return Fail(AXO_E_NO_AXIS);
    if (master_ == axis) return Fail(AXO_E_SAME_AXIS);
    if (r.RatioNumerator == 0 || r.RatioDenominator == 0) return Fail(AXO_E_GEAR_RATIO);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    if (r.MasterValueSource > 1) return Fail(AXO_E_VALUE_SOURCE);
    const Inputs in = Read();
    AxoFbMasterValues s{};
    {
      AxoAxisLockGuard lock(master_);
      if (std::fabs(master_->commandedAcceleration) > kFbTolerance) return Fail(AXO_E_MASTER_ACCELERATING);
      Take(in);
      s = Source();
    }
    kept_ = in;
    bufferMode_ = r.BufferMode;
    locked_ = false;
    inputsChanged_.store(0, std::memory_order_relaxed);
    AXO_Result code = Link(master_);
    if (code == AXO_OK) {
      const AxoCommandCfgPart1 cfg = Ramp(s.velocity);
      code = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    }
    if (code != AXO_OK) Fail(code);
  }

  void OnDisable() override {
    CouplingFB::OnDisable();
    record.InGear = 0;
    locked_ = false;
  }

  void ExecuteHandler() override {
    if (ShowCouplingState(&AXO_FbGearIn::InGear)) return;
    const AXO_FbGearIn& r = record;
    if (restartRequest == 0 && (continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    if (!Exists(master_) || r.Master != master_->handle) return FailGear(AXO_E_MASTER_CHANGED);
    if (const AXO_Result kept = KeptAxis(r.Slave, AXO_E_SLAVE_CHANGED); kept != AXO_OK) return FailGear(kept);
    if (r.MasterValueSource != kept_.source) return FailGear(AXO_E_VALUE_SOURCE_CHANGED);
    if (r.BufferMode != bufferMode_) return FailGear(AXO_E_BUFFER_MODE_CHANGED);
    const Inputs in = Read();
    if (AxoFbEqual(kept_.Ratio(), in.Ratio()) && AxoFbEqual(kept_.acceleration, in.acceleration) &&
        AxoFbEqual(kept_.deceleration, in.deceleration)) {
      return;
    }
    kept_ = in;
    // Handed to the cycle under the slave's lock, which the cycle takes to
    // read them.
    AxoAxisLockGuard lock(axis);
    pending_ = in;
    inputsChanged_.store(1, std::memory_order_relaxed);
  }

  void OnMainStateChanged() override {
    if (previousMainState != kFbBusy) return;
    if (axis != nullptr) Unlink();
    DetachCommand();
  }

  AXO_Result CmdActiveHandler() override { return Activate(); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    // A released master is freed: nothing of it may be read.
    if (!Exists(master_)) return CycleError(AXO_E_MASTER_AXIS_STATE);
    const AXO_Result master = AxoIsMasterAxisValidState(master_);
    if (master != AXO_OK) return CycleError(master);
    if (AxoAxisGetStateTS(axis) != AXO_AXIS_STATE_SYNCHRONIZED_MOTION) return CycleError(AXO_E_SLAVE_AXIS_STATE);
    if (inputsChanged_.load(std::memory_order_relaxed) != 0) {
      Inputs next{};
      {
        AxoAxisLockGuard lock(axis);
        next = pending_;
        inputsChanged_.store(0, std::memory_order_relaxed);
      }
      if (next.numerator == 0 || next.denominator == 0 || next.source > 1) {
        return CycleError(AXO_E_MASTER_ACCELERATING);
      }
      Take(next);
      locked_ = false;
      const AxoCommandCfgPart1 cfg = Ramp(Source().velocity);
      if (AxoAxisUpdateCommand(axis, &bufferable, &cfg) != AXO_OK) return CycleError(AXO_E_MASTER_ACCELERATING);
    } else if (locked_) {
      const AxoFbMasterValues s = Source();
      *out = *in;
      out->position.x = slaveAtLock_ + (s.position - masterAtLock_) * ratio_;
      out->velocity.x = s.velocity * ratio_;
      out->acceleration.x = s.acceleration * ratio_;
      SetCommandState(AXO_FB_CMD_GOAL_HELD);
      return AXO_FB_DONE;
    }
    if (std::fabs(master_->commandedAcceleration) > kFbTolerance) return CycleError(AXO_E_MASTER_ACCELERATING);
    const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
    SetCommandState(AXO_FB_CMD_ACTIVE);
    if (step.status == AXO_FB_ERROR) return CycleError(AXO_E_SLAVE_AXIS_STATE);
    if (step.status != AXO_FB_FINISHED) return AXO_FB_RUNNING;
    locked_ = true;
    masterAtLock_ = Source().position;
    slaveAtLock_ = out->position.x;
    SetCommandState(AXO_FB_CMD_GOAL_HELD);
    return AXO_FB_DONE;
  }

 private:
  struct Inputs {
    std::int32_t numerator;
    std::uint32_t denominator;
    std::uint32_t source;
    double acceleration, deceleration;
    double Ratio() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
  };

  Inputs Read() const {
    const AXO_FbGearIn& r = record;
    return {r.RatioNumerator, r.RatioDenominator, r.MasterValueSource, r.Acceleration, r.Deceleration};
  }

  void FailGear(AXO_Result code) { FailCoupling(&AXO_FbGearIn::InGear, code); }

  // The cycle's copies: written before the attach or in the cycle.
  void Take(const Inputs& in) {
    ratio_ = in.Ratio();
    source_ = in.source;
    acceleration_ = in.acceleration;
    deceleration_ = in.deceleration;
  }

  // The master's values the slave follows: of the previous cycle, its
  // set-point (source 0) or its actual values (1).
  AxoFbMasterValues Source() const {
    const AxoAxis& m = *master_;
    if (source_ == 1) return {m.previousActualPosition, m.previousActualVelocity, m.previousActualAcceleration};
    return {m.commandedPosition, m.commandedVelocity, m.commandedAcceleration};
  }

  // The ramp: a velocity move to ratio x the master's velocity. The velocity
  // limit is the slave's maximum (cut to it anyway): a standing slave of a
  // standing master gets a transition the velocity generator plans nothing
  // for, and the fall-back processor that takes it refuses a limit of 0.
  AxoCommandCfgPart1 Ramp(double masterVelocity) const {
    AxoCommandCfgPart1 cfg =
        AxoFbMoveConfiguration(axis->maxVelocity, acceleration_, deceleration_, AXOM_MOVEMENT_VELOCITY);
    cfg.endVelocity = masterVelocity * ratio_;
    return cfg;
  }

  AxoAxis* master_ = nullptr;
  // Block thread: the inputs as last taken, compared by the update check.
  Inputs kept_{1, 1, 0, 0.0, 0.0};
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
  // Handed over under the slave's lock.
  Inputs pending_{1, 1, 0, 0.0, 0.0};
  std::atomic<std::uint8_t> inputsChanged_{0};
  // The cycle's (set before the attach, which publishes them).
  double ratio_ = 1.0;
  std::uint32_t source_ = 0;
  double acceleration_ = 0.0;
  double deceleration_ = 0.0;
  double masterAtLock_ = 0.0;
  double slaveAtLock_ = 0.0;
  bool locked_ = false;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbGearInCreate(QelRefRegistryEntity* entity, AXO_FbGearIn** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbGearInPrivate>(entity, record);
}

void AXO_FbGearInRelease(AXO_FbGearIn* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
