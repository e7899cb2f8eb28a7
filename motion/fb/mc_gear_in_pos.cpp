// The GearInPos block: the slave reaches its sync position when the master
// reaches its own, then follows the master's changes x ratio.
//
// Threads: the phase logic of the block's thread runs under the slave's
// buffer lock, which the cycle holds while it calls the handlers, so the
// working targets, the attach flag and the handed-over inputs are never used
// by both at once; phase, start sync and in sync are also read for the
// outputs (atomic). The master's values are read under its buffer lock.
#include <atomic>
#include <cmath>

#include "fb/mc_fb_coupling.h"
#include "fb/mc_fb_move.h"
#include "motion_engine/axo_fb_gear_in_pos.h"

namespace Qel::Axo {

// Couples a slave axis to a master in two stages: an approach that brings both to their sync
// positions together, then a lock that adds the master's change of each cycle, times the ratio, to
// the slave. OnExecute checks the inputs, places the targets and the start window and picks a
// first phase. ExecuteHandler then moves the phase on in the block's thread and issues the slave's
// commands, while CmdProcessHandler runs them in the cycle and switches to the lock when an
// approach finishes. A new ratio or new limits travel through pending_ and are applied in the
// cycle.
template <>
const AXO_FbGearInPos fb_default<AXO_FbGearInPos> = {
    0, 0, 0, {}, 1, 1, 0, 0.0, 0.0, 0, 0.0, 0.0, 0.0, 0.0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbGearInPos>};

// Holds the sync positions and the start distance twice. The members ending in Input_ keep the
// values as given, for the change check and the modulo tests; the working ones are shifted by
// whole periods as the axes turn, so the two sets must not be exchanged.
class FbGearInPosPrivate final : public CouplingFB<AXO_FbGearInPos> {
 public:
  explicit FbGearInPosPrivate(QelRefRegistryEntity* entity) : CouplingFB(fb_default<AXO_FbGearInPos>, entity) {}

  // Runs the start in two locked parts with Link between them. The first counts the turns and sets
  // the targets; the second reads the values again, since the axes can have moved while the lock
  // was free, and then places the start window and picks phase 1, 3 or 4.
  void OnExecute() override {
    const AXO_FbGearInPos& r = record;
    TakeAxis(r.Slave);
    master_ = AxoFbResolveAxis(registry, r.Master);
    if (axis == nullptr || master_ == nullptr) return FailPos(AXO_E_NO_AXIS);
    if (master_ == axis) return FailPos(AXO_E_SAME_AXIS);
    if (r.RatioNumerator == 0 || r.RatioDenominator == 0) return FailPos(AXO_E_GEAR_RATIO);
    // Comes after the test for zero numerator and denominator because Take divides them into
    // ratio_, which the modulo tests and every later command use.
    Take(Read());
    masterTarget_ = masterTargetInput_ = r.MasterSyncPosition;
    slaveTarget_ = slaveTargetInput_ = r.SlaveSyncPosition;
    bufferMode_ = r.BufferMode;
    syncMode_ = r.SyncMode;
    source_ = r.MasterValueSource;
    startDistance_ = startDistanceInput_ = r.MasterStartDistance;
    attached_ = false;
    inputsChanged_.store(0, std::memory_order_relaxed);
    {
      AxoFbBufferLockGuard lock(axis);
      const Values s = Snapshot();
      const AXO_Result modulo = StartModulo(s);
      if (modulo != AXO_OK) return FailPos(modulo);
    }
    if (syncMode_ > 1) return FailPos(AXO_E_SYNC_MODE);
    if (!(velocity_ > 0.0)) return FailPos(AXO_E_VELOCITY_LIMIT);
    if (source_ > 1) return FailPos(AXO_E_VALUE_SOURCE);
    if (bufferMode_ > AXO_BUFFER_MODE_BLENDING_HIGH) return FailPos(AXO_E_BUFFER_MODE);
    if (bufferMode_ != AXO_BUFFER_MODE_ABORTING) return FailPos(AXO_E_NOT_SUPPORTED);
    AXO_Result code = Link(master_);
    if (code != AXO_OK) return FailPos(code);
    cycle_ = AXO_EnvGetCycleTimeS(env_);
    AxoFbBufferLockGuard lock(axis);
    const Values s = Snapshot();
    const double p = s.p.position;
    // A start distance of 0 opens the window at the master's present position: with the target at
    // 100 and the master at 30 it runs from 30 to 100 and the distance becomes 70. A given
    // distance of 20 makes it run from 80 to 100. The sign of startDistance_ is the direction the
    // master has to come from.
    if (startDistance_ == 0.0) {
      startPosition_ = p;
      startDistance_ = masterTarget_ - p;
    } else {
      startPosition_ = masterTarget_ - startDistance_;
    }
    if (master_->moduloEnabled != 0 && std::fabs(startDistance_) > kFbTolerance) {
      // Already inside the window: the next turn's.
      const double n = std::ceil(std::fabs(p - startPosition_) / masterPeriod_) * masterPeriod_;
      // With a period of 360, a window from 80 to 100 and the master at 90, n is ceil(10 / 360) *
      // 360 = 360 and the window moves to 440 to 460, so the approach gets its full start
      // distance. The second branch does the same downwards for a negative distance.
      if (startPosition_ < p && p < masterTarget_) {
        masterTarget_ += n;
        startPosition_ += n;
      } else if (masterTarget_ < p && p < startPosition_) {
        masterTarget_ -= n;
        startPosition_ -= n;
      }
    }
    // A master already standing at its sync position never crosses the window, so the slave is
    // simply positioned. No command is attached here; ExecuteHandler attaches the first one when
    // it handles phase 3.
    if (MasterIsInSyncPos(s) && std::fabs(s.masterSetVelocity) <= kFbTolerance) {
      phase_.store(3, std::memory_order_relaxed);
      return;
    }
    AxoCommandCfgPart1 cfg = AxoFbMoveConfiguration(velocity_, acceleration_, deceleration_, AXOM_MOVEMENT_VELOCITY);
    code = ApplyAxisCommand(cfg);
    if (code != AXO_OK) return FailPos(code);
    // A slave that already stands at its target needs no approach and waits in phase 4. Otherwise
    // phase 1 waits for the master to enter the window, and the command attached above is later
    // updated in place.
    const bool there = std::fabs(s.slaveSetPosition - slaveTarget_) <= axis->syncTolerance &&
                       std::fabs(s.slaveSetVelocity) <= kFbTolerance;
    phase_.store(there ? 4 : 1, std::memory_order_relaxed);
  }

  // Clears the state that OnExecute does not set itself. A startSync_ left at 1 would make phase 2
  // of the next run return without issuing its command, and a left-over inSync_ would make the
  // cycle follow the master without an approach.
  void OnDisable() override {
    CouplingFB::OnDisable();
    record.StartSync = 0;
    record.InSync = 0;
    inSync_.store(0, std::memory_order_relaxed);
    startSync_.store(0, std::memory_order_relaxed);
    attached_ = false;
    phase_.store(0, std::memory_order_relaxed);
    standstill_ = 0;
  }

  // Rebuilds the outputs from the command state first, so an abort or an error from the cycle is
  // reported before either axis is touched. Both axes must still exist before the slave's lock is
  // taken and the phase logic reads them. Branches that return skip Retarget; those that break
  // reach it.
  void ExecuteHandler() override {
    AXO_FbGearInPos& r = record;
    r.StartSync = 0;
    r.InSync = 0;
    const std::uint32_t state = CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        break;
      case AXO_FB_CMD_ACTIVE:
      case AXO_FB_CMD_GOAL_HELD:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        r.Active = 1;
        r.StartSync = startSync_.load(std::memory_order_relaxed);
        r.InSync = inSync_.load(std::memory_order_relaxed);
        break;
      case AXO_FB_CMD_ABORTED:
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        mainState = kFbDone;
        return;
      case AXO_FB_CMD_ERROR:
        return FailPos(commandError.load(std::memory_order_relaxed));
      default:
        return FailPos(AXO_E_UNKNOWN_COMMAND_STATE);
    }
    if (!Exists(axis)) return FailPos(AXO_E_SLAVE_AXIS_STATE);
    if (!Exists(master_)) return FailPos(AXO_E_MASTER_AXIS_STATE);
    AxoFbBufferLockGuard lock(axis);
    if (restartRequest != 0) {
      const AXO_Result changed = Changed();
      if (changed != AXO_OK) return FailPos(changed);
      // Only the ratio and the limits may change while busy; Changed has refused the rest. They
      // are parked in pending_ and not taken here, because the cycle has to change ratio, phase
      // and command in one step.
      pending_ = Read();
      inputsChanged_.store(1, std::memory_order_relaxed);
    }
    const Values s = Snapshot();
    const bool masterStanding = std::fabs(s.masterSetVelocity) <= kFbTolerance;
    const bool masterAtRest = masterStanding && std::fabs(s.masterSetAcceleration) <= kFbTolerance;
    switch (phase_.load(std::memory_order_relaxed)) {
      case 1: {
        // Counts calls in a row with the master at rest in its sync position and starts again at 0
        // on a miss. The fifth call switches to phase 3, whose positioning command goes out on the
        // next call.
        standstill_ = MasterIsInSyncPos(s) && masterAtRest ? static_cast<std::uint8_t>(standstill_ + 1) : 0;
        if (standstill_ > 4) {
          phase_.store(3, std::memory_order_relaxed);
          break;
        }
        const double p = s.p.position;
        const bool towards =
            (s.p.velocity > 0.0 && startDistance_ >= 0.0) || (s.p.velocity < 0.0 && startDistance_ < 0.0);
        // The product is positive outside the window, whichever end is larger: for 80 to 100, a
        // master at 90 gives 10 * -10 = -100 and is inside, one at 110 gives 30 * 10 = 300 and is
        // not. The ends count as inside. The master must also move towards the target.
        if ((p - startPosition_) * (p - masterTarget_) > 0.0 || masterStanding || !towards) break;
        phase_.store(2, std::memory_order_relaxed);
        // The approach has to start in this call, because its number of arrival cycles is worked
        // out from the snapshot already taken.
        [[fallthrough]];
      }
      case 2:
        // startSync_ marks the approach command as issued, so it goes out once; later calls leave
        // the running approach and its targets alone.
        if (startSync_.load(std::memory_order_relaxed) != 0) return;
        startSync_.store(1, std::memory_order_relaxed);
        if (const AXO_Result code = ApplyAxisCommand(ToCommandCfg(AXOM_MOVEMENT_SYNCHRONISED, s)); code != AXO_OK) {
          return FailPos(code);
        }
        break;
      case 3:
        if (startSync_.load(std::memory_order_relaxed) != 0) {
          // The slave was sent to a fixed position on the ground that the master stands, so a
          // master that starts moving before the lock ends the block with an error.
          if (masterStanding) return;
          return FailPos(AXO_E_MASTER_MOVING);
        }
        startSync_.store(1, std::memory_order_relaxed);
        if (const AXO_Result code = ApplyAxisCommand(ToCommandCfg(AXOM_MOVEMENT_LINEAR, s)); code != AXO_OK) {
          return FailPos(code);
        }
        break;
      case 4:
        // The slave has to stay at its target while it waits. Once the master rests at its sync
        // position, setting startSync_ is enough: the cycle turns the next finished step into the
        // lock, with no new command.
        if (std::fabs(s.slaveSetVelocity) > kFbTolerance) return FailPos(AXO_E_SLAVE_MOVING);
        if (MasterIsInSyncPos(s) && masterAtRest) {
          startSync_.store(1, std::memory_order_relaxed);
          return;
        }
        break;
      default:
        break;
    }
    Retarget(s);
  }

  void OnMainStateChanged() override {
    if (previousMainState != kFbBusy || axis == nullptr) return;
    Unlink();
    DetachCommand();
  }

  AXO_Result CmdActiveHandler() override { return Activate(); }

  // Runs in the cycle under the slave's buffer lock. It checks the axes, applies handed-over
  // inputs, then either steps the planned movement or follows the master. The inputs come before
  // the inSync_ test because a new ratio can clear that flag, and the slave must then be stepped
  // by the new command in this same cycle.
  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (!Exists(master_)) return CycleError(AXO_E_MASTER_AXIS_STATE);
    const AXO_Result master = AxoIsMasterAxisValidState(master_);
    if (master != AXO_OK) return CycleError(master);
    if (AxoAxisGetStateTS(axis) != AXO_AXIS_STATE_SYNCHRONIZED_MOTION) return CycleError(AXO_E_SLAVE_AXIS_STATE);
    // An approach is planned from one master velocity, so the master must not accelerate until the
    // lock is reached. After that startSync_ is 0 and the master's acceleration is passed on to
    // the slave.
    if (startSync_.load(std::memory_order_relaxed) != 0 && std::fabs(master_->setAcceleration) > kFbTolerance) {
      return CycleError(AXO_E_MASTER_ACCELERATING);
    }
    if (inputsChanged_.load(std::memory_order_relaxed) != 0) {
      inputsChanged_.store(0, std::memory_order_relaxed);
      const AXO_Result changed = OnInputsChanged();
      if (changed != AXO_OK) return CycleError(changed);
    }
    if (inSync_.load(std::memory_order_relaxed) == 0) {
      const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
      SetCommandState(AXO_FB_CMD_ACTIVE);
      if (step.status == AXO_FB_ERROR) return CycleError(step.code);
      if (step.status != AXO_FB_FINISHED) return AXO_FB_RUNNING;
      // A movement can also finish while the block still waits for the window; that holds the goal
      // but is no lock. With startSync_ set, the finished step ends the approach, and following
      // begins in the next cycle.
      if (startSync_.load(std::memory_order_relaxed) != 0) {
        inSync_.store(1, std::memory_order_relaxed);
        startSync_.store(0, std::memory_order_relaxed);
        phase_.store(5, std::memory_order_relaxed);
      }
      SetCommandState(AXO_FB_CMD_GOAL_HELD);
      return AXO_FB_DONE;
    }
    const AxoAxis& m = *master_;
    const bool actual = source_ == 1;
    // The lock works on changes since the previous cycle, not on absolute positions, so the slave
    // goes on from where the approach left it without a jump. With a ratio of 2, a master going
    // from 10.0 to 10.5 moves the slave by 1.0.
    const double dp = actual ? m.actualPosition - m.previousActualPosition : m.setPosition - m.commandedPosition;
    const double dv = actual ? m.actualVelocity - m.previousActualVelocity : m.setVelocity - m.commandedVelocity;
    const double da =
        actual ? m.actualAcceleration - m.previousActualAcceleration : m.setAcceleration - m.commandedAcceleration;
    *out = *in;
    out->position.x = in->position.x + dp * ratio_;
    out->velocity.x = in->velocity.x + dv * ratio_;
    out->acceleration.x = in->acceleration.x + da * ratio_;
    SetCommandState(AXO_FB_CMD_GOAL_HELD);
    return AXO_FB_DONE;
  }

 private:
  struct Inputs {
    std::int32_t numerator;
    std::uint32_t denominator;
    double velocity, acceleration, deceleration;
    double Ratio() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
  };
  // P (the master's values by the source), Q (the crossed previous
  // position), the master's set-point velocity and acceleration and the
  // slave's set-point values.
  struct Values {
    AxoFbMasterValues p;
    double q;
    double masterSetVelocity, masterSetAcceleration;
    double slaveSetPosition, slaveSetVelocity, slavePreviousSetVelocity, slavePreviousActualPosition;
  };

  Inputs Read() const {
    const AXO_FbGearInPos& r = record;
    return {r.RatioNumerator, r.RatioDenominator, r.Velocity, r.Acceleration, r.Deceleration};
  }
  void Take(const Inputs& in) {
    ratio_ = in.Ratio();
    velocity_ = in.velocity;
    acceleration_ = in.acceleration;
    deceleration_ = in.deceleration;
  }

  // Under the slave's buffer lock (or in the cycle); takes each axis's
  // values lock in turn.
  Values Snapshot() const {
    Values s{};
    {
      AxoFbAxisValuesLock lock(axis);
      s.slaveSetPosition = axis->setPosition;
      s.slaveSetVelocity = axis->setVelocity;
      s.slavePreviousSetVelocity = axis->commandedVelocity;
      s.slavePreviousActualPosition = axis->previousActualPosition;
    }
    AxoFbAxisValuesLock lock(master_);
    const AxoAxis& m = *master_;
    if (source_ == 1) {
      s.p = {m.actualPosition, m.actualVelocity, m.actualAcceleration};
      s.q = m.commandedPosition;
    } else {
      s.p = {m.setPosition, m.setVelocity, m.setAcceleration};
      s.q = m.previousActualPosition;
    }
    s.masterSetVelocity = m.setVelocity;
    s.masterSetAcceleration = m.setAcceleration;
    return s;
  }

  // Start steps 3 and 4: the turns, the modulo tests, the targets.
  AXO_Result StartModulo(const Values& s) {
    if (master_->moduloEnabled != 0) {
      masterPeriod_ = master_->moduloEnd - master_->moduloStart;
      masterTurns_ = AxoFbFloorIndex((master_->syncTolerance + s.q - master_->moduloStart) / masterPeriod_);
    }
    if (axis->moduloEnabled != 0) {
      slavePeriod_ = axis->moduloEnd - axis->moduloStart;
      slaveTurns_ =
          AxoFbFloorIndex((axis->syncTolerance + s.slavePreviousActualPosition - axis->moduloStart) / slavePeriod_);
    }
    const AXO_Result checked = CheckModulo(masterTargetInput_, slaveTargetInput_, ratio_);
    if (checked != AXO_OK || master_->moduloEnabled == 0) return checked;
    masterTarget_ += masterTurns_ * masterPeriod_;
    SlaveTargetRules(s);
    return AXO_OK;
  }

  // 351 mixed modulo flags; for two modulo axes 352 the periods, 354 the
  // ranges, 353 the correspondence of the two sync positions.
  AXO_Result CheckModulo(double masterSync, double slaveSync, double ratio) const {
    const bool m = master_->moduloEnabled != 0;
    const bool s = axis->moduloEnabled != 0;
    if (m != s) return AXO_E_MODULO_MIXED;
    if (!m) return AXO_OK;
    const double pm = master_->moduloEnd - master_->moduloStart;
    const double ps = axis->moduloEnd - axis->moduloStart;
    if (std::fabs(ps - std::fabs(ratio) * pm) > kFbTolerance) return AXO_E_PERIOD_MISMATCH;
    if (!(masterSync >= master_->moduloStart && masterSync <= master_->moduloEnd) ||
        !(slaveSync >= axis->moduloStart && slaveSync <= axis->moduloEnd)) {
      return AXO_E_SYNC_RANGE;
    }
    if (std::fabs((slaveSync - axis->moduloStart) - (masterSync - master_->moduloStart) * std::fabs(ratio)) >
        kFbTolerance) {
      return AXO_E_SYNC_MISMATCH;
    }
    return AXO_OK;
  }

  bool MasterIsInSyncPos(const Values& s) const {
    const double tolerance = master_->syncTolerance;
    bool near = std::fabs(s.p.position - masterTarget_) < tolerance;
    // The end of one turn and the start of the next are the same place. With a period of 360 from
    // 0, a tolerance of 0.1 and a target of 1080, a master at 720.05 is just past a turn's start,
    // so it is also compared with 1080 - 360 = 720 and counts as in position.
    if (master_->moduloEnabled != 0 && !near &&
        std::fmod((s.q - master_->moduloStart) / masterPeriod_, 1.0) * masterPeriod_ <= tolerance) {
      near = std::fabs(s.p.position - (masterTarget_ - masterPeriod_)) < tolerance;
    }
    return near;
  }

  // Works the slave's target out afresh from the input on each call, so the period shifts below do
  // not add up over repeated calls. It needs slavePeriod_ and slaveTurns_ from StartModulo, hence
  // modulo axes.
  void SlaveTargetRules(const Values& s) {
    const double ps = slavePeriod_;
    const double v = s.p.velocity;
    slaveTarget_ = slaveTargetInput_ + slaveTurns_ * ps;
    // A sync position equal to the period is taken as the start of the turn: with a period of 360
    // and two turns, 360 gives 1080 and then 720.
    if (std::fabs(slaveTargetInput_ - ps) <= kFbTolerance) slaveTarget_ -= ps;
    if (std::fabs(v) > kFbTolerance) {
      if (v > 0.0 && s.slaveSetPosition > slaveTarget_) {
        slaveTarget_ += ps;
      } else if (v < 0.0 && s.slaveSetPosition < slaveTarget_) {
        slaveTarget_ -= ps;
      }
    } else {
      // With a standing master, e is the slave's place within its starting turn, and the nearer
      // turn boundary decides: with a period of 360, e = 200 is more than the remaining 160, so
      // the next turn's target is used.
      const double e = (s.slaveSetPosition - axis->moduloStart) - slaveTurns_ * ps;
      if (e > ps - e) slaveTarget_ += ps;
    }
    const double w = s.slavePreviousSetVelocity;
    if (w < 0.0 && v > 0.0) slaveTarget_ -= ps;
    if (w > 0.0 && v < 0.0) slaveTarget_ += ps;
    if (syncMode_ == 1) {
      const double x = v * ratio_;
      if (x > kFbTolerance) {
        slaveTarget_ += ps;
      } else if (x < kFbTolerance) {
        slaveTarget_ -= ps;
      }
    }
  }

  // The tail: a modulo master that passed its target before the approach
  // began is targeted at the next turn.
  void Retarget(const Values& s) {
    if (startSync_.load(std::memory_order_relaxed) != 0 || master_->moduloEnabled == 0) return;
    SlaveTargetRules(s);
    const double p = s.p.position;
    const double n = std::ceil(std::fabs((p - startPosition_) / masterPeriod_)) * masterPeriod_;
    double step = 0.0;
    if (s.p.velocity > 0.0 && p > masterTarget_) {
      step = n;
    } else if (s.p.velocity < 0.0 && p < masterTarget_) {
      step = -n;
    } else {
      return;
    }
    masterTarget_ += step;
    // With a window from 80 to 100, a period of 360 and the master at 110, the target becomes 460.
    // A given start distance moves the window along, to 440 to 460; without one it opens at the
    // master's position, 110, and the distance becomes 350.
    startPosition_ = std::fabs(startDistanceInput_) > kFbTolerance ? startPosition_ + step : p;
    startDistance_ = masterTarget_ - startPosition_;
  }

  // The slave's command of a movement type. An arrival needs a moving
  // master: against one within the tolerance of 0 the slave is positioned.
  AxoCommandCfgPart1 ToCommandCfg(std::uint32_t type, const Values& s) const {
    AxoCommandCfgPart1 cfg = AxoFbMoveConfiguration(velocity_, acceleration_, deceleration_, type);
    cfg.endVelocity = s.p.velocity * ratio_;
    if (type == AXOM_MOVEMENT_VELOCITY) return cfg;
    cfg.position = slaveTarget_;
    if (type == AXOM_MOVEMENT_SYNCHRONISED) {
      // Also keeps the division below away from a velocity of 0. For a moving master, mode carries
      // the cycles left until it arrives: 10.05 units at 100 per second and a cycle of 0.001 s
      // give 100.5, rounded up to 101.
      if (std::fabs(s.p.velocity) <= kFbTolerance) {
        cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
      } else {
        cfg.ext.mode =
            AxoFbArrivalCycles(std::ceil(std::fabs((masterTarget_ - s.p.position) / (s.p.velocity * cycle_))));
      }
    }
    return cfg;
  }

  // The first command of a run is attached and later ones update it. attached_ is set only on
  // success, so after a failed attach no update is tried on a command the axis does not hold.
  AXO_Result ApplyAxisCommand(const AxoCommandCfgPart1& cfg) {
    if (!attached_) {
      const AXO_Result r = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
      attached_ = r == AXO_OK;
      return r;
    }
    return AxoAxisUpdateCommand(axis, &bufferable, &cfg);
  }

  // In the cycle: the handed-over ratio and limits.
  AXO_Result OnInputsChanged() {
    const Inputs in = pending_;
    const Values s = Snapshot();
    std::uint32_t type = 0;
    const std::uint32_t phase = phase_.load(std::memory_order_relaxed);
    if (in.numerator != 0 && in.denominator != 0 && std::fabs(ratio_ - in.Ratio()) <= kFbTolerance) {
      if (AxoFbEqual(in.velocity, velocity_) && AxoFbEqual(in.acceleration, acceleration_) &&
          AxoFbEqual(in.deceleration, deceleration_)) {
        return AXO_OK;
      }
      Take(in);
      if (phase == 3) type = AXOM_MOVEMENT_LINEAR;
      if (phase == 6) type = AXOM_MOVEMENT_VELOCITY;
      if (phase == 2) type = AXOM_MOVEMENT_SYNCHRONISED;
    } else {
      if (in.numerator == 0 || in.denominator == 0) return AXO_E_GEAR_RATIO;
      // The sync positions and periods must also fit the new ratio. On modulo axes a clearly
      // different magnitude fails here, since 1/2 fits periods of 360 and 180 but 1 does not; a
      // change of sign passes.
      const AXO_Result modulo = CheckModulo(masterTargetInput_, slaveTargetInput_, in.Ratio());
      if (modulo != AXO_OK) return modulo;
      if (!(in.velocity > 0.0)) return AXO_E_VELOCITY_LIMIT;
      if (!(in.acceleration > 0.0)) return AXO_E_ACCELERATION_LIMIT;
      if (!(in.deceleration > 0.0)) return AXO_E_JERK_LIMIT;
      Take(in);
      if (phase == 2) type = AXOM_MOVEMENT_SYNCHRONISED;
      if (phase == 3) type = AXOM_MOVEMENT_LINEAR;
      // The lock adds only velocity changes, so a new ratio alone would leave the slave's velocity
      // as it was: at a steady master velocity of 10, going from 1 to 2 must bring the slave from
      // 10 to 20. Phase 6 does this with a velocity command and then locks at whatever position
      // the slave has reached.
      if (phase == 5) {
        // The slave first matches the new velocity, then locks again.
        inSync_.store(0, std::memory_order_relaxed);
        startSync_.store(1, std::memory_order_relaxed);
        phase_.store(6, std::memory_order_relaxed);
      }
      if (phase == 5 || phase == 6) type = AXOM_MOVEMENT_VELOCITY;
    }
    if (type == 0) return AXO_OK;
    return ApplyAxisCommand(ToCommandCfg(type, s));
  }

  // A new edge while busy: the first input that differs.
  AXO_Result Changed() const {
    const AXO_FbGearInPos& r = record;
    if (r.Master != master_->handle) return AXO_E_MASTER_CHANGED;
    if (const AXO_Result kept = KeptAxis(r.Slave, AXO_E_SLAVE_CHANGED); kept != AXO_OK) return kept;
    if (r.MasterSyncPosition != masterTargetInput_) return AXO_E_MASTER_SYNC_CHANGED;
    if (r.SlaveSyncPosition != slaveTargetInput_) return AXO_E_SLAVE_SYNC_CHANGED;
    if (r.MasterStartDistance != startDistanceInput_) return AXO_E_START_DISTANCE_CHANGED;
    if (r.MasterValueSource != source_) return AXO_E_VALUE_SOURCE_CHANGED;
    if (r.SyncMode != syncMode_) return AXO_E_SYNC_MODE_CHANGED;
    if (r.BufferMode != bufferMode_) return AXO_E_BUFFER_MODE_CHANGED;
    return AXO_OK;
  }

  // Clears StartSync itself because FailCoupling is handed just the InSync member.
  void FailPos(AXO_Result code) {
    record.StartSync = 0;
    FailCoupling(&AXO_FbGearInPos::InSync, code);
  }

  AxoAxis* master_ = nullptr;
  double cycle_ = 0.0;
  double startPosition_ = 0.0;
  // Both turn counts are fixed at the start; later turns are added to the targets, not counted
  // here.
  std::int32_t masterTurns_ = 0;
  std::int32_t slaveTurns_ = 0;
  // The periods are set only for modulo axes, and the divisions by masterPeriod_ stand behind a
  // test of that flag.
  double masterPeriod_ = 0.0;
  double slavePeriod_ = 0.0;
  double ratio_ = 1.0;
  // 0 is idle, 1 waits for the master to enter the window, 2 is the timed approach to a moving
  // master, 3 positions the slave for a standing one, 4 waits with the slave already at its
  // target, 5 is the lock and 6 matches the velocity after a ratio change.
  std::atomic<std::uint32_t> phase_{0};
  std::uint8_t standstill_ = 0;
  std::uint32_t source_ = 0;
  double masterTarget_ = 0.0;
  double masterTargetInput_ = 0.0;
  double slaveTarget_ = 0.0;
  double slaveTargetInput_ = 0.0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
  std::uint32_t syncMode_ = 0;
  double startDistance_ = 0.0;
  double startDistanceInput_ = 0.0;
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double deceleration_ = 0.0;
  std::atomic<std::uint8_t> inSync_{0};
  std::atomic<std::uint8_t> startSync_{0};
  bool attached_ = false;
  std::atomic<std::uint8_t> inputsChanged_{0};
  Inputs pending_{1, 1, 0.0, 0.0, 0.0};  // handed to the cycle under the slave's buffer lock
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbGearInPosCreate(QelRefRegistryEntity* entity, AXO_FbGearInPos** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbGearInPosPrivate>(entity, record);
}

void AXO_FbGearInPosRelease(AXO_FbGearInPos* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
