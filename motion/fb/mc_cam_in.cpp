// The CamIn block: wait for the master's start window, bring the slave onto
// the cam, then compute the slave's set-point from the master's position
// every cycle.
//
// Threads: the inputs, the table copy and the positions below are written in
// the block's thread before the attach (whose lock publishes them) and only
// read by the cycle afterwards; the period counters belong to the cycle once
// the command is attached; approaching, started and endOfProfile are shared
// (atomic). `Execute` is read in the cycle through std::atomic_ref.
#include <atomic>
#include <cmath>

#include "fb/mc_cam_table.h"
#include "fb/mc_fb_coupling.h"
#include "fb/mc_fb_move.h"
#include "motion_engine/axo_fb_cam.h"

namespace Qel::Axo {

template <>
const AXO_FbCamIn fb_default<AXO_FbCamIn> = {
    0, 0, 0, {}, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0, 0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK, 0, {},
    FbMotionRun<AXO_FbCamIn>};

namespace {

// |v| at most this is a standing master.
constexpr double kStandingVelocity = 0.0001;
// |a| above this is an accelerating master.
constexpr double kAccelerating = 0.01;

// a is a whole multiple of b: b x the fraction of a / b within the tolerance.
bool WholeMultiple(double a, double b) { return std::fabs(b * std::fmod(a / b, 1.0)) <= kFbTolerance; }

}  // namespace

class FbCamInPrivate final : public CouplingFB<AXO_FbCamIn> {
 public:
  explicit FbCamInPrivate(QelRefRegistryEntity* entity) : CouplingFB(fb_default<AXO_FbCamIn>, entity) {}
  // Released while busy: the command goes first, then the copy the cycle
  // reads (the base then unlinks a slave that still exists).
  ~FbCamInPrivate() override {
    DetachCommand();
    FreeTable();
  }

  void OnExecute() override {
    approaching_.store(0, std::memory_order_relaxed);
    const AXO_FbCamIn& r = record;
    if (!(r.MasterScaling > kFbTolerance)) return FailCam(AXO_E_MASTER_SCALING);
    if (!(r.SlaveScaling > kFbTolerance)) return FailCam(AXO_E_SLAVE_SCALING);
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return FailCam(AXO_E_BUFFER_MODE);
    if (r.MasterValueSource > 1) return FailCam(AXO_E_VALUE_SOURCE);
    in_ = Read();
    startDistance_ = in_.startDistance;
    TakeAxis(r.Slave);
    master_ = AxoFbResolveAxis(registry, r.Master);
    if (axis == nullptr || master_ == nullptr) return FailCam(AXO_E_NO_AXIS);
    if (master_ == axis) return FailCam(AXO_E_SAME_AXIS);
    if (r.BufferMode != AXO_BUFFER_MODE_ABORTING) return FailCam(AXO_E_NOT_SUPPORTED);
    cycle_ = AXO_EnvGetCycleTimeS(env_);
    const AxoCamTableSelected* selected = AxoCamTableSelectedResolveRef(registry, in_.camTable);
    if (selected == nullptr) return FailCam(AXO_E_CAM_SELECTED_NOT_FOUND);
    const AXO_Result code = Prepare(*selected);
    if (code != AXO_OK) return FailCam(code);
  }

  void OnDisable() override {
    CouplingFB::OnDisable();
    record.InSync = 0;
    record.EndOfProfile = 0;
    started_.store(0, std::memory_order_relaxed);
    endOfProfile_.store(0, std::memory_order_relaxed);
    standstillCount_ = 0;
    axis = nullptr;
    master_ = nullptr;
  }

  void ExecuteHandler() override {
    AXO_FbCamIn& r = record;
    r.InSync = started_.load(std::memory_order_relaxed);
    r.EndOfProfile = endOfProfile_.load(std::memory_order_relaxed);
    const std::uint32_t state = CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
        r.Busy = 1;
        r.Active = state == AXO_FB_CMD_ACTIVE ? 1 : 0;
        r.CommandAborted = 0;
        r.Error = 0;
        r.ErrorID = AXO_OK;
        break;
      case AXO_FB_CMD_DONE:
        // A table that is not periodic ended: InSync and EndOfProfile stay.
        r.Busy = 0;
        r.Active = 0;
        r.Error = 0;
        r.ErrorID = AXO_OK;
        mainState = kFbDone;
        return;
      case AXO_FB_CMD_ABORTED:
        ClearSync();
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        mainState = kFbDone;
        return;
      case AXO_FB_CMD_ERROR:
        return FailCam(commandError.load(std::memory_order_relaxed));
      default:
        return FailCam(AXO_E_COMMAND_STATE);
    }
    if (restartRequest != 0) {
      const AXO_Result changed = Changed();
      if (changed != AXO_OK) return FailCam(changed);
    }
    // Released axes are freed: nothing of them may be read.
    if (!Exists(axis)) return FailCam(AXO_E_SLAVE_AXIS_STATE);
    if (!Exists(master_)) return FailCam(AXO_E_MASTER_AXIS_STATE);
    AXO_Result valid = AxoIsSlaveAxisValidState(axis);
    if (valid == AXO_OK) valid = AxoIsMasterAxisValidState(master_);
    if (valid != AXO_OK) return FailCam(valid);
    if (approaching_.load(std::memory_order_relaxed) != 0 || started_.load(std::memory_order_relaxed) != 0 ||
        r.Active != 0) {
      return;
    }
    WaitForWindow();
  }

  void OnMainStateChanged() override {
    if (previousMainState != kFbBusy || axis == nullptr) return;
    Unlink();
    DetachCommand();
    FreeTable();
  }

  AXO_Result CmdActiveHandler() override { return Activate(); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (!Exists(master_)) return CycleError(AXO_E_MASTER_AXIS_STATE);
    const AXO_Result master = AxoIsMasterAxisValidState(master_);
    if (master != AXO_OK) return CycleError(master);
    if (AxoAxisGetStateTS(axis) != AXO_AXIS_STATE_SYNCHRONIZED_MOTION) return CycleError(AXO_E_SLAVE_AXIS_STATE);
    const Master m = Values();
    if (approaching_.load(std::memory_order_relaxed) != 0) return Approach(m, in, out);
    SetCommandState(AXO_FB_CMD_ACTIVE);
    if (master_->moduloEnabled != 0 && table_.Periodic == 0) {
      // A cam that is not periodic runs in its own period of the belt only.
      const double into = AxoFbModulo(m.previousPosition - master_->moduloStart, masterBeltLength_);
      if (AxoFbFloorIndex(into / scaledPeriod_) != static_cast<std::int32_t>(startBeltPeriod_)) {
        *out = *in;
        return AXO_FB_RUNNING;
      }
    }
    const double u = TablePosition(m.position);
    const Period period = PeriodOf(u);
    const std::int32_t n = period.number;
    const double into = period.into;
    bool end = false;
    const bool execute = std::atomic_ref<std::uint8_t>(record.Execute).load(std::memory_order_relaxed) != 0;
    const bool started = started_.load(std::memory_order_relaxed) != 0;
    if (endOfProfile_.load(std::memory_order_relaxed) != 0) {
      if (into > kFbTolerance) {
        periodNumber_ = n;
        periodInside_ = 1;
      }
      if (execute) {
        end = true;
      } else {
        endOfProfile_.store(0, std::memory_order_relaxed);
      }
    } else if (into <= kFbTolerance) {
      end = std::fabs(m.previousVelocity) > kFbTolerance && started;
    } else {
      end = periodInside_ != 0 && periodNumber_ != n && started;
      periodNumber_ = n;
      periodInside_ = 1;
    }
    if (end) {
      endOfProfile_.store(1, std::memory_order_relaxed);
      if (table_.Periodic == 0) {
        *out = *in;
        out->velocity.x = 0.0;
        out->acceleration.x = 0.0;
        SetCommandState(AXO_FB_CMD_DONE);
        return AXO_FB_FINISHED;
      }
    }
    double p = 0.0;
    const AXO_Result evaluated = AxoCamTableGetSlaveState(table_.table, &p, nullptr, nullptr, u);
    if (evaluated != AXO_OK) return CycleError(evaluated);
    double s = in_.slaveOffset + p * in_.slaveScaling + slaveStartOffset_;
    if (axis->moduloEnabled != 0) {
      const double length = axis->moduloEnd - axis->moduloStart;
      s += in->position.x - AxoFbModulo(in->position.x - axis->moduloStart, length);
    }
    *out = *in;
    out->position.x = s;
    out->velocity.x = (s - axis->setPosition) / cycle_;
    out->acceleration.x = (out->velocity.x - axis->setVelocity) / cycle_;
    started_.store(1, std::memory_order_relaxed);
    return end ? AXO_FB_DONE : AXO_FB_RUNNING;
  }

 private:
  struct Inputs {
    double masterOffset, slaveOffset, masterScaling, slaveScaling, startDistance, syncPosition;
    std::uint32_t source, camTable;
    AXO_BufferMode bufferMode;
  };
  // The master's values of this cycle and of the cycle before, by the value
  // source, with its state.
  struct Master {
    double position, velocity, acceleration;
    double previousPosition, previousVelocity;
    std::uint32_t state;
  };

  Inputs Read() const {
    const AXO_FbCamIn& r = record;
    return {r.MasterOffset,       r.SlaveOffset,       r.MasterScaling, r.SlaveScaling, r.MasterStartDistance,
            r.MasterSyncPosition, r.MasterValueSource, r.CamTableID,    r.BufferMode};
  }

  Master Values() const {
    const AxoAxis& a = *master_;
    if (in_.source == 1) {
      return {a.actualPosition,         a.actualVelocity,         a.actualAcceleration,
              a.previousActualPosition, a.previousActualVelocity, AxoAxisGetStateTS(master_)};
    }
    return {a.setPosition,       a.setVelocity,       a.setAcceleration,
            a.commandedPosition, a.commandedVelocity, AxoAxisGetStateTS(master_)};
  }
  // The same in the block's thread.
  Master ValuesNow() const {
    AxoFbAxisValuesLock lock(master_);
    return Values();
  }

  static bool Accelerating(const Master& m) {
    return m.state != AXO_AXIS_STATE_STAND_STILL && std::fabs(m.acceleration) > kAccelerating;
  }

  double TablePosition(double x) const { return (x - in_.masterOffset - masterStartOffset_) / in_.masterScaling; }

  // The cam period of table position u and the distance into it (0 on its
  // boundary).
  struct Period {
    std::int32_t number;
    double into;
  };
  Period PeriodOf(double u) const {
    return {AxoFbFloorIndex((u + kFbTolerance - front_) / tablePeriod_),
            tablePeriod_ * std::fmod(std::fabs(u - front_) / tablePeriod_, 1.0)};
  }
  // The master's period at x, and whether x lies inside it rather than on
  // its boundary.
  void PeriodAt(double x, std::int32_t* number, std::uint8_t* inside) const {
    const Period p = PeriodOf(TablePosition(x));
    *number = p.number;
    *inside = p.into > kFbTolerance ? 1 : 0;
  }

  // Start steps 5 to 19 once the record is found: the copy, the periods,
  // the belts, the sync and start positions and the link.
  AXO_Result Prepare(const AxoCamTableSelected& selected) {
    const Master m = ValuesNow();
    if (Accelerating(m)) return AXO_E_MASTER_ACCELERATING;
    const AXO_Result copied = AxoCamTableSelectedCopy(&table_, &selected);
    if (copied != AXO_OK) return copied;
    front_ = table_.table->breakpoints().front();
    const double back = table_.table->breakpoints().back();
    tablePeriod_ = back - front_;
    scaledPeriod_ = tablePeriod_ * in_.masterScaling;
    masterStartOffset_ = table_.MasterAbsolute != 0 ? 0.0 : m.previousPosition;
    {
      AxoFbAxisValuesLock lock(axis);
      slaveStartOffset_ = table_.SlaveAbsolute != 0 ? 0.0 : axis->commandedPosition;
    }
    masterBeltLength_ = master_->moduloEnd - master_->moduloStart;
    PeriodAt(m.position, &periodNumber_, &periodInside_);
    const AXO_Result belt = CheckBeltMode();
    if (belt != AXO_OK) return belt;
    const double sync = in_.syncPosition;
    if (std::fabs(sync) <= kFbTolerance) {
      masterSync_ = in_.masterOffset + front_ * in_.masterScaling + masterStartOffset_;
    } else {
      if (!(sync >= front_ && sync <= back)) return AXO_E_INVALID_VALUE;
      masterSync_ = in_.masterOffset + sync * in_.masterScaling + masterStartOffset_;
    }
    periodStep_ = masterBeltLength_;
    if (table_.Periodic != 0) {
      periodStep_ = scaledPeriod_;
      masterSync_ += periodNumber_ * scaledPeriod_;
    } else if (master_->moduloEnabled != 0) {
      const double p = m.previousPosition;
      masterSync_ += p - AxoFbModulo(p - master_->moduloStart, masterBeltLength_);
    }
    CorrectMasterSyncPos(m.previousVelocity);
    // The coupling starts only where the cam is at rest.
    double slope = 0.0, curvature = 0.0;
    if (AxoCamTableGetSlaveState(table_.table, nullptr, &slope, &curvature, sync) != AXO_OK ||
        std::fabs(slope) > kFbTolerance || std::fabs(curvature) > kFbTolerance) {
      return AXO_E_INVALID_VALUE;
    }
    startDistance_ *= in_.masterScaling;
    if (std::fabs(startDistance_) > kFbTolerance) {
      masterStart_ = masterSync_ - startDistance_;
    } else {
      masterStart_ = m.position;
      startDistance_ = masterSync_ - m.position;
    }
    const double p = m.position;
    if ((table_.Periodic != 0 || master_->moduloEnabled != 0) && std::fabs(startDistance_) > kFbTolerance) {
      const double n = std::ceil(std::fabs(p - masterStart_) / periodStep_);
      if (masterStart_ < p && p < masterSync_) {
        masterSync_ += n * periodStep_;
        masterStart_ += n * periodStep_;
      } else if (masterSync_ < p && p < masterStart_) {
        masterSync_ -= n * periodStep_;
        masterStart_ -= n * periodStep_;
      }
    }
    return Link(master_);
  }

  AXO_Result CheckBeltMode() {
    if (master_->moduloEnabled != 0) {
      if (!WholeMultiple(masterBeltLength_, scaledPeriod_)) return AXO_E_PERIOD_MISMATCH;
      const double c = in_.masterOffset + front_ * in_.masterScaling + masterStartOffset_;
      if (!WholeMultiple(c - master_->moduloStart, scaledPeriod_)) return AXO_E_SYNC_MISMATCH;
      startBeltPeriod_ = static_cast<std::uint32_t>(
          std::floor(AxoFbModulo(c - master_->moduloStart, masterBeltLength_) / scaledPeriod_));
    }
    if (axis->moduloEnabled == 0) return AXO_OK;
    const double length = axis->moduloEnd - axis->moduloStart;
    const auto& breakpoints = table_.table->breakpoints();
    double first = 0.0, last = 0.0, low = 0.0, high = 0.0;
    AXO_Result code = AxoCamTableGetSlaveState(table_.table, &first, nullptr, nullptr, breakpoints.front());
    if (code == AXO_OK) code = AxoCamTableGetSlaveState(table_.table, &last, nullptr, nullptr, breakpoints.back());
    if (code == AXO_OK) code = AxoCamTableComputeMinMaxSlaveValues(table_.table, &low, &high);
    if (code != AXO_OK) return code;
    const double rise = std::fabs((last - first) * in_.slaveScaling);
    if (rise > kFbTolerance && !WholeMultiple(length, rise)) return AXO_E_CAM_RISE;
    const double lowest = in_.slaveOffset + low * in_.slaveScaling + slaveStartOffset_;
    const double highest = in_.slaveOffset + high * in_.slaveScaling + slaveStartOffset_;
    const double base = lowest - AxoFbModulo(lowest - axis->moduloStart, length);
    if (highest > base + length) return AXO_E_SYNC_MISMATCH;
    if (rise > kFbTolerance && highest - lowest > rise) return AXO_E_CAM_RISE;
    return AXO_OK;
  }

  // Keeps a sync position on a period boundary on the side the master comes
  // from.
  void CorrectMasterSyncPos(double velocity) {
    if (master_->moduloEnabled == 0) return;
    const double sync = in_.syncPosition;
    const double back = front_ + tablePeriod_;
    if (std::fabs(sync - front_) > kFbTolerance && std::fabs(sync - back) > kFbTolerance) return;
    const std::int32_t k =
        AxoFbFloorIndex(AxoFbModulo(masterSync_ - master_->moduloStart, masterBeltLength_) / scaledPeriod_);
    const auto start = static_cast<std::int32_t>(startBeltPeriod_);
    if (velocity > 0.0 && k == start + 1) {
      masterSync_ -= scaledPeriod_;
    } else if (velocity < 0.0 && k == start) {
      masterSync_ += scaledPeriod_;
    }
  }

  // The start test of a waiting block, and the re-targeting of a missed
  // window.
  void WaitForWindow() {
    const Master m = ValuesNow();
    const double x = m.position;
    const double v = m.velocity;
    bool near = std::fabs(x - masterSync_) < master_->syncTolerance;
    std::int32_t number = 0;
    std::uint8_t inside = 0;
    PeriodAt(x, &number, &inside);
    if (inside == 0) near = near || std::fabs(x - (masterSync_ - scaledPeriod_)) < master_->syncTolerance;
    const bool standing = std::fabs(v) <= kStandingVelocity && near;
    if (!standing) standstillCount_ = 0;
    if ((v > 0.0 && startDistance_ > 0.0 && masterStart_ <= x && x < masterSync_) ||
        (v < 0.0 && startDistance_ < 0.0 && masterSync_ < x && x <= masterStart_) ||
        (std::fabs(v) <= kStandingVelocity && near && in_.startDistance == 0.0)) {
      return Start(m, true);
    }
    if (standing) {
      ++standstillCount_;
      if (standstillCount_ > 4) return Start(m, false);
    }
    const bool belt = master_->moduloEnabled != 0;
    if (table_.Periodic == 0 && !belt) return;
    if (belt) CorrectMasterSyncPos(m.previousVelocity);
    const double tolerance = axis->syncTolerance;
    double direction = 0.0;
    if (v > kStandingVelocity && x > masterSync_ + tolerance) direction = 1.0;
    if (v < -kStandingVelocity && x < masterSync_ - tolerance) direction = -1.0;
    if (direction == 0.0) return;
    const double step = direction * std::ceil(std::fabs(x - masterStart_) / periodStep_) * periodStep_;
    masterSync_ += step;
    masterStart_ = std::fabs(in_.startDistance) <= kFbTolerance ? x : masterStart_ + step;
    startDistance_ = masterSync_ - masterStart_;
  }

  // Queues the approach: a position move while the master stands, else a
  // synchronised arrival timed on the master's velocity.
  void Start(const Master& m, bool accelerationTest) {
    if (accelerationTest && Accelerating(m)) return FailCam(AXO_E_MASTER_ACCELERATING);
    const double v = m.velocity;
    double position = 0.0, slope = 0.0;
    const AXO_Result evaluated =
        AxoCamTableGetSlaveState(table_.table, &position, &slope, nullptr, TablePosition(masterSync_));
    if (evaluated != AXO_OK) return FailCam(evaluated);
    double target = in_.slaveOffset + position * in_.slaveScaling + slaveStartOffset_;
    AxoCommandCfgPart1 cfg{};
    double masterSetVelocity = 0.0;
    {
      AxoFbAxisValuesLock lock(axis);
      if (axis->moduloEnabled != 0) target = BeltTarget(target, v);
      cfg = AxoFbMoveConfiguration(axis->maxVelocity, axis->maxAcceleration, axis->maxJerk, AXOM_MOVEMENT_LINEAR);
    }
    {
      AxoFbAxisValuesLock lock(master_);
      masterSetVelocity = master_->setVelocity;
    }
    cfg.position = target;
    cfg.endVelocity = slope * v;
    // A master whose value-source velocity is 0 while it still moves (actual
    // values) gets the position move too: no arrival can be timed on it.
    if (std::fabs(masterSetVelocity) > kStandingVelocity && std::fabs(v) > kStandingVelocity) {
      cfg.ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
      cfg.ext.mode =
          AxoFbArrivalCycles(std::trunc(std::fabs(m.position - masterSync_) / (std::fabs(v) * cycle_)) + 1.0);
    }
    approaching_.store(1, std::memory_order_relaxed);
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, in_.bufferMode, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) {
      approaching_.store(0, std::memory_order_relaxed);
      FailCam(attached);
    }
  }

  // The slave's target in the belt period it is in, on the side the master
  // moves it to. Under the slave's values lock.
  double BeltTarget(double target, double v) const {
    const double length = axis->moduloEnd - axis->moduloStart;
    const double k = std::floor((axis->syncTolerance + axis->commandedPosition - axis->moduloStart) / length);
    double t = axis->moduloStart + k * length + target;
    if (std::fabs(target - length) <= kFbTolerance) t -= length;
    const double set = axis->setPosition;
    const double e = set - axis->moduloStart - k * length;
    if (std::fabs(v) <= kStandingVelocity) {
      if (length - e < e) t += length;
    } else if (v > 0.0 && set > t) {
      t += length;
    } else if (v < 0.0 && set < t) {
      t -= length;
    }
    return t;
  }

  // The approach's cycle: the trajectory; at its end the following starts
  // in the master's period of that moment.
  std::uint32_t Approach(const Master& m, const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    SetCommandState(AXO_FB_CMD_ACTIVE);
    const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
    if (step.status == AXO_FB_ERROR) return CycleError(step.code);
    if (step.status == AXO_FB_FINISHED) {
      approaching_.store(0, std::memory_order_relaxed);
      PeriodAt(m.position, &periodNumber_, &periodInside_);
    } else if (Accelerating(m)) {
      return CycleError(AXO_E_MASTER_ACCELERATING);
    }
    return AXO_FB_RUNNING;
  }

  // A new edge while busy: the first input that differs.
  AXO_Result Changed() const {
    const AXO_FbCamIn& r = record;
    if (!Exists(master_) || r.Master != master_->handle) return AXO_E_MASTER_CHANGED;
    if (const AXO_Result kept = KeptAxis(r.Slave, AXO_E_SLAVE_CHANGED); kept != AXO_OK) return kept;
    if (r.MasterOffset != in_.masterOffset) return AXO_E_MASTER_OFFSET_CHANGED;
    if (r.SlaveOffset != in_.slaveOffset) return AXO_E_SLAVE_OFFSET_CHANGED;
    if (r.MasterScaling != in_.masterScaling) return AXO_E_MASTER_SCALING_CHANGED;
    if (r.SlaveScaling != in_.slaveScaling) return AXO_E_SLAVE_SCALING_CHANGED;
    if (r.MasterStartDistance != in_.startDistance) return AXO_E_START_DISTANCE_CHANGED;
    if (r.MasterSyncPosition != in_.syncPosition) return AXO_E_MASTER_SYNC_CHANGED;
    if (r.MasterValueSource != in_.source) return AXO_E_VALUE_SOURCE_CHANGED;
    if (r.CamTableID != in_.camTable) return AXO_E_CAM_TABLE_CHANGED;
    if (r.BufferMode != in_.bufferMode) return AXO_E_BUFFER_MODE_CHANGED;
    return AXO_OK;
  }

  void ClearSync() {
    started_.store(0, std::memory_order_relaxed);
    endOfProfile_.store(0, std::memory_order_relaxed);
    record.InSync = 0;
    record.EndOfProfile = 0;
  }

  void FailCam(AXO_Result code) {
    ClearSync();
    Fail(code);
  }

  // Only once the command is detached: the cycle reads the copy.
  void FreeTable() {
    delete table_.table;
    table_.table = nullptr;
  }

  AxoAxis* master_ = nullptr;
  double cycle_ = 0.0;
  Inputs in_{};
  double startDistance_ = 0.0;  // working copy, axis units
  double masterStart_ = 0.0;
  double masterSync_ = 0.0;
  std::int32_t periodNumber_ = 0;
  std::uint8_t periodInside_ = 0;
  AxoCamTableSelected table_{};
  double front_ = 0.0;
  double tablePeriod_ = 0.0;
  double scaledPeriod_ = 0.0;
  double periodStep_ = 0.0;
  double masterBeltLength_ = 0.0;
  double masterStartOffset_ = 0.0;
  double slaveStartOffset_ = 0.0;
  std::uint32_t startBeltPeriod_ = 0;
  std::uint8_t standstillCount_ = 0;
  std::atomic<std::uint8_t> approaching_{0};
  std::atomic<std::uint8_t> started_{0};
  std::atomic<std::uint8_t> endOfProfile_{0};
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbCamInCreate(QelRefRegistryEntity* entity, AXO_FbCamIn** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbCamInPrivate>(entity, record);
}

void AXO_FbCamInRelease(AXO_FbCamIn* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
