// The CombineAxes block: link both masters, ramp the slave to the combined
// velocity with its own maxima, then integrate the combination of this
// cycle's master values.
#include "motion_engine/axo_fb_combine_axes.h"

#include <atomic>
#include <cmath>

#include "fb/mc_fb_coupling.h"
#include "fb/mc_fb_move.h"

namespace Qel::Axo {

template <>
const AXO_FbCombineAxes fb_default<AXO_FbCombineAxes> = {
    0, 0, 0, 0, 0, {}, 0, 1, 1, 1, 1, 0, 0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbCombineAxes>};

class FbCombineAxesPrivate final : public CouplingFB<AXO_FbCombineAxes> {
 public:
  explicit FbCombineAxesPrivate(QelRefRegistryEntity* entity) : CouplingFB(fb_default<AXO_FbCombineAxes>, entity) {}

  void OnExecute() override {
    const AXO_FbCombineAxes& r = record;
    TakeAxis(r.Slave);
    master1_ = AxoFbResolveAxis(registry, r.Master1);
    master2_ = AxoFbResolveAxis(registry, r.Master2);
    if (axis == nullptr || master1_ == nullptr || master2_ == nullptr) return Fail(AXO_E_NO_AXIS);
    if (master1_ == axis || master2_ == axis || master1_ == master2_) return Fail(AXO_E_SAME_AXIS);
    const AXO_Result ratios = CheckRatios();
    if (ratios != AXO_OK) return Fail(ratios);
    if (r.CombineMode > 1) return Fail(AXO_E_COMBINE_MODE);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    if (r.MasterValueSourceM1 > 1 || r.MasterValueSourceM2 > 1) return Fail(AXO_E_VALUE_SOURCE);
    if (r.BufferMode != AXO_BUFFER_MODE_ABORTING) return Fail(AXO_E_NOT_SUPPORTED);
    params_ = kept_ = Inputs();
    source1_ = r.MasterValueSourceM1;
    source2_ = r.MasterValueSourceM2;
    AXO_Result code = Link(master1_);
    if (code == AXO_OK) code = Link(master2_);
    if (code != AXO_OK) return Fail(code);
    ramping_.store(1, std::memory_order_relaxed);
    const AxoCommandCfgPart1 cfg = Ramp(params_);
    code = AxoAxisAttachCommand(axis, &bufferable, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg);
    if (code != AXO_OK) Fail(code);
  }

  void OnDisable() override {
    CouplingFB::OnDisable();
    record.InSync = 0;
    axis = master1_ = master2_ = nullptr;
  }

  void ExecuteHandler() override {
    // Ramping is ended by the cycle, not here: after an update the state
    // seen here is the previous ramp's until the cycle takes the new one,
    // and ending the ramp on it would apply the new combination at once.
    if (ShowCouplingState(&AXO_FbCombineAxes::InSync)) return;
    const AXO_FbCombineAxes& r = record;
    if (restartRequest == 0 && (continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    if (!Exists(master1_) || r.Master1 != master1_->handle) return FailSync(AXO_E_MASTER_CHANGED);
    if (!Exists(master2_) || r.Master2 != master2_->handle) return FailSync(AXO_E_MASTER_CHANGED);
    if (const AXO_Result kept = KeptAxis(r.Slave, AXO_E_SLAVE_CHANGED); kept != AXO_OK) return FailSync(kept);
    if (r.MasterValueSourceM1 != source1_ || r.MasterValueSourceM2 != source2_) {
      return FailSync(AXO_E_VALUE_SOURCE_CHANGED);
    }
    if (r.BufferMode != AXO_BUFFER_MODE_ABORTING) return FailSync(AXO_E_BUFFER_MODE_CHANGED);
    const Params next = Inputs();
    if (AxoFbEqual(next.ratio1, kept_.ratio1) && AxoFbEqual(next.ratio2, kept_.ratio2) && next.sign == kept_.sign) {
      return;
    }
    const AXO_Result ratios = CheckRatios();
    if (ratios != AXO_OK) return FailSync(ratios);
    // The masters' values are read under their own locks, before the
    // slave's buffer lock is taken.
    const AxoCommandCfgPart1 cfg = Ramp(next);
    kept_ = next;
    record.InSync = 0;
    AXO_Result updated = AXO_OK;
    {
      // The new ratios, ramping and the new ramp in one step under the lock
      // the cycle processes the slave's command with: it never sees the
      // ratios without their ramp.
      AxoFbBufferLockGuard buffer(axis);
      {
        // The cycle reads them under the slave's lock.
        AxoAxisLockGuard lock(axis);
        params_ = next;
      }
      ramping_.store(1, std::memory_order_relaxed);
      updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    }
    if (updated != AXO_OK) FailSync(updated);
  }

  // Leaving busy (an abort, an error, a failed start) unlinks the slave.
  void OnMainStateChanged() override {
    if (previousMainState != kFbBusy) return;
    if (axis != nullptr) Unlink();
    DetachCommand();
  }

  AXO_Result CmdActiveHandler() override { return Activate(); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    // A released master is freed: nothing of it may be read.
    if (!Exists(master1_) || !Exists(master2_)) return CycleError(AXO_E_MASTER_AXIS_STATE);
    AXO_Result master = AxoIsMasterAxisValidState(master1_);
    if (master == AXO_OK) master = AxoIsMasterAxisValidState(master2_);
    if (master != AXO_OK) return CycleError(master);
    if (AxoAxisGetStateTS(axis) != AXO_AXIS_STATE_SYNCHRONIZED_MOTION) return CycleError(AXO_E_SLAVE_AXIS_STATE);
    SetCommandState(AXO_FB_CMD_ACTIVE);
    Params p{};
    {
      AxoAxisLockGuard lock(axis);
      p = params_;
    }
    if (ramping_.load(std::memory_order_relaxed) == 0) {
      const AxoFbMasterValues c = Combined(p);
      *out = *in;
      out->velocity.x = c.velocity;
      out->position.x = axis->commandedPosition + AXO_EnvGetCycleTimeS(env_) * c.velocity;
      out->acceleration.x = c.acceleration;
      SetCommandState(AXO_FB_CMD_GOAL_HELD);
      return AXO_FB_DONE;
    }
    if (std::fabs(master1_->setAcceleration) > kFbTolerance || std::fabs(master2_->setAcceleration) > kFbTolerance) {
      return CycleError(AXO_E_MASTER_ACCELERATING);
    }
    const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
    if (step.status == AXO_FB_ERROR) return CycleError(step.code);
    if (step.status != AXO_FB_FINISHED) return AXO_FB_RUNNING;
    // Combining from the next cycle on. Under the buffer lock an update
    // takes too, so the ramp that finished is the one of the current ratios.
    ramping_.store(0, std::memory_order_relaxed);
    SetCommandState(AXO_FB_CMD_GOAL_HELD);
    return AXO_FB_DONE;
  }

 private:
  struct Params {
    double ratio1, ratio2;
    double sign;  // +1 add, -1 subtract
  };

  void FailSync(AXO_Result code) { FailCoupling(&AXO_FbCombineAxes::InSync, code); }

  // 342: a zero denominator, or both numerators 0.
  AXO_Result CheckRatios() const {
    const AXO_FbCombineAxes& r = record;
    if (r.GearRatioDenominatorM1 == 0 || r.GearRatioDenominatorM2 == 0) return AXO_E_GEAR_RATIO;
    if (r.GearRatioNumeratorM1 == 0 && r.GearRatioNumeratorM2 == 0) return AXO_E_GEAR_RATIO;
    return AXO_OK;
  }

  // The record's ratios and sign (any mode but 0 subtracts).
  Params Inputs() const {
    const AXO_FbCombineAxes& r = record;
    auto ratio = [](std::int32_t n, std::int32_t d) {
      return d == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(d);
    };
    return {ratio(r.GearRatioNumeratorM1, r.GearRatioDenominatorM1),
            ratio(r.GearRatioNumeratorM2, r.GearRatioDenominatorM2), r.CombineMode == 0 ? 1.0 : -1.0};
  }

  // This cycle's values of a master: its set-point (source 0) or its actual
  // values (1).
  static AxoFbMasterValues Values(const AxoAxis& m, std::uint32_t source) {
    if (source == 1) return {m.actualPosition, m.actualVelocity, m.actualAcceleration};
    return {m.setPosition, m.setVelocity, m.setAcceleration};
  }

  static AxoFbMasterValues Combine(const Params& p, const AxoFbMasterValues& s1, const AxoFbMasterValues& s2) {
    return {0.0, s1.velocity * p.ratio1 + p.sign * p.ratio2 * s2.velocity,
            s1.acceleration * p.ratio1 + p.sign * p.ratio2 * s2.acceleration};
  }
  AxoFbMasterValues Combined(const Params& p) const {
    return Combine(p, Values(*master1_, source1_), Values(*master2_, source2_));
  }

  // A velocity move to the combined velocity within the slave's maxima; each
  // master's values read under the locks the cycle writes them under (its
  // buffer's for the set-point, its own for the actual values).
  AxoCommandCfgPart1 Ramp(const Params& p) const {
    auto locked = [](const AxoAxis* m, std::uint32_t source) {
      AxoFbBufferLockGuard buffer(m);
      AxoAxisLockGuard lock(m);
      return Values(*m, source);
    };
    const AxoFbMasterValues c = Combine(p, locked(master1_, source1_), locked(master2_, source2_));
    AxoCommandCfgPart1 cfg =
        AxoFbMoveConfiguration(axis->maxVelocity, axis->maxAcceleration, axis->maxJerk, AXOM_MOVEMENT_VELOCITY);
    cfg.endVelocity = c.velocity;
    return cfg;
  }

  AxoAxis* master1_ = nullptr;
  AxoAxis* master2_ = nullptr;
  std::uint32_t source1_ = 0;
  std::uint32_t source2_ = 0;
  Params kept_{1.0, 1.0, 1.0};    // block thread: as last taken
  Params params_{1.0, 1.0, 1.0};  // the cycle's, changed under the slave's lock
  std::atomic<std::uint8_t> ramping_{0};
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbCombineAxesCreate(QelRefRegistryEntity* entity, AXO_FbCombineAxes** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbCombineAxesPrivate>(entity, record);
}

void AXO_FbCombineAxesRelease(AXO_FbCombineAxes* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
